// What the targets that play the SAP container share: a container that answers every request
// with the run's input (and stops answering after 16 requests in a run, so that a walk over
// replies that name themselves again ends), no container process, the two accounts of
// DATA\sapacc.dat and a module object made ready for one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/be_container_access.h"
#include "transport/be_container_reqs.h"
#include "objects/kestrio.h"
#include "fuzz/fuzz_support.h"

namespace fuzzsap {

inline std::string g_reply;
inline int g_requests = 0;
constexpr int kMaxRequests = 16;

class ReplyAccessor : public RemoteAccessorInterface {
public:
    ReplyAccessor() : RemoteAccessorInterface("0", "invoke", "localhost", "/CmService") {}
    int call(const char*, const char*, ULVError*) override { return ++g_requests <= kMaxRequests ? 0 : 1; }
    std::string getResponse() override { return g_requests <= kMaxRequests ? g_reply : std::string(); }
};

inline int no_launch(const char* const*) { return 0; }

// Once per process: the answering container, the accounts and the module's bin folder.
inline void install(fuzzsupport::Sandbox& box) {
    BE_set_container_launcher(&no_launch);
    BE_set_accessor_factory([] { return std::unique_ptr<RemoteAccessorInterface>(new ReplyAccessor()); });
    box.write("DATA/sapacc.dat",
              "[XBP20ACC]\nXBP_VERSION XBP20\nSAPR3-USER U\n[XBP10ACC]\nXBP_VERSION XBP10\nSAPR3-USER U\n");
    box.write("DATA/SAP.dat", "CM_DIR " + box.agent() + "/cm/SAP/bin\n");
}

// The sandbox, with install done on the first call.
inline fuzzsupport::Sandbox& sandbox() {
    auto& box = fuzzsupport::Sandbox::get();
    static const bool ready = (install(box), true);
    (void)ready;
    return box;
}

// Per run: what the container answers.
inline void answer(const std::uint8_t* data, std::size_t size) {
    g_reply = fuzzsupport::as_text(data, size);
    g_requests = 0;
}

template <class T>
std::unique_ptr<Kestrio> make(const char* account, const char* version) {
    std::unique_ptr<Kestrio> k(new T());
    k->SetAccount(account);
    k->SetOwner("batch01");
    k->SetClient("200");
    k->SetXbpVer(version);
    k->SetAppVer("R3");
    k->SetOrderno("00042");
    k->SetRunno("3");
    return k;
}

}  // namespace fuzzsap

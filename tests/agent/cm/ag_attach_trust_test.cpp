// What the attach loads: only libraries in trusted folders, and once loaded a module stays
// mapped, so that code of it that threads still hold never runs in unmapped memory.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/os/os_proc.h"
#include "tests/support/trace_tap.h"

namespace {

namespace fs = std::filesystem;

class AgAttachTrustTest : public ::testing::Test {
protected:
    AgAttachTrustTest() {
        OS_PROC_set_prod_dir(tap_.dir().path().c_str());
        tap_.dir().write("DATA/MSGTBL.dat", "0009 %s\n");
    }
    ~AgAttachTrustTest() override { OS_PROC_set_prod_dir(""); }

    int daily_lines(const std::string& part) const {
        const std::string log = tap_.dir().daily_log();
        int n = 0;
        for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    }

    testsupport::TraceTap tap_{4};
    ULVError err_{};
};

TEST_F(AgAttachTrustTest, ALibraryInAFolderOthersMayWriteIsRefusedUnloaded) {
    const std::string open = tap_.dir().path() + "/open";
    fs::create_directory(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    fs::copy_file(std::string(FAKECM_DIR) + "/marker_cm.so", open + "/marker_cm.so");
    const std::string why = open + " is writable by group or others";

    for (int attempt = 0; attempt < 2; ++attempt) {
        BeHandle* h = nullptr;
        EXPECT_EQ(AG_ATTACH_attach("marker_cm", open.c_str(), &h, &err_, nullptr), 2);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err_.code, 1);
        EXPECT_EQ(std::string(err_.text),
                  "Failed to Attach BE Library " + open + "\\marker_cm.DLL, error:'library refused: " + why + "'");
    }
    EXPECT_TRUE(tap_.contains("AG_ATTACH_attach: ERROR: control module library '" + open + "/marker_cm.so' refused: " +
                              why));
    // The daily log says it once for the path, however often it is refused.
    EXPECT_EQ(daily_lines("control module library " + open + "/marker_cm.so refused: " + why), 1);
    // Not loaded: its constructor never ran and the process does not have it.
    EXPECT_FALSE(tap_.dir().exists("marker_cm.loaded"));
    EXPECT_EQ(::dlopen((open + "/marker_cm.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);

    // Where nobody else may write, the same library is loaded (and fails as no module).
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    BeHandle* h = nullptr;
    EXPECT_EQ(AG_ATTACH_attach("marker_cm", open.c_str(), &h, &err_, nullptr), 2);
    EXPECT_NE(std::string(err_.text).find("Failed to resolve function ULVAPI_Init"), std::string::npos) << err_.text;
    EXPECT_TRUE(tap_.dir().exists("marker_cm.loaded"));
}

// A request thread runs a module whose thread_local objects have destructors; the module is
// detached, another library fails to attach, and only then the request thread ends: its
// thread-exit destructors still find the module's code.
TEST_F(AgAttachTrustTest, ThreadExitCodeOfADetachedModuleSurvivesAFailedAttach) {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    bool may_end = false;
    int thread_rc = 0;
    std::thread request([&] {
        ULVError err{};
        BeHandle* h = nullptr;
        int rc = AG_ATTACH_attach("tls_cm", FAKECM_DIR, &h, &err, nullptr);
        if (rc == 1) {
            ObjectMethods job{};
            rc = AG_ATTACH_resolve(h, "JOB", &job, &err) == 1 && job.Action(nullptr, "RUN", nullptr, nullptr, &err) == 0
                     ? 1
                     : 3;
            AG_ATTACH_detach(h, &err);
        }
        std::unique_lock<std::mutex> lock(m);
        thread_rc = rc;
        ran = true;
        cv.notify_all();
        cv.wait(lock, [&] { return may_end; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ran; });
    }
    ASSERT_EQ(thread_rc, 1);

    BeHandle* broken = nullptr;
    EXPECT_EQ(AG_ATTACH_attach("marker_cm", FAKECM_DIR, &broken, &err_, nullptr), 2);
    EXPECT_EQ(broken, nullptr);

    {
        std::lock_guard<std::mutex> lock(m);
        may_end = true;
    }
    cv.notify_all();
    request.join();

    // Both stay mapped, the failed one too; the request thread's destructor ran in the module.
    void* tls = ::dlopen(FAKECM_DIR "/tls_cm.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(tls, nullptr);
    auto ended = reinterpret_cast<int (*)()>(::dlsym(tls, "tls_cm_threads_ended"));
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended(), 1);
    ::dlclose(tls);
    void* marker = ::dlopen(FAKECM_DIR "/marker_cm.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(marker, nullptr);
    if (marker != nullptr) ::dlclose(marker);
}

}  // namespace

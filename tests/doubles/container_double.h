// A double of the SAP container process: a TCP server on 127.0.0.1 (ephemeral port) that reads
// one request per connection up to " \r\n\r\n", parses it with its own XML parser, records it
// and answers from a script keyed by ACTION (or the BAPI name of a BAPI request) and call
// order, then closes the connection. Written from the wire format; it shares no code with the
// module's renderer or reader. As SAP does, it refuses every XBP function ("BAPI_XBP_*") whose
// EXTERNAL_USER_NAME (or I_EXTERNAL_USER_NAME) is missing or empty, before any script or
// responder is asked: an SAP error "Import parameter EXTERNAL_USER_NAME is missing or empty".
//
// The port is bound at construction but accepts connections only after listen(), so a test can
// show a silent port and let the fake container script "start" it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/platform/plat_clock.h"

namespace testsupport {

struct ContainerReply {
    enum Mode {
        kAnswer,      // the text below
        kClose,       // close without a reply
        kGarbage,     // bytes that are not XML
        kOtherRoot,   // a well-formed reply with another root element
    };
    Mode mode = kAnswer;
    std::string text;        // kAnswer: the whole reply
    int delay_ms = 0;        // wait this long before answering (real time, in the double's thread)
    bool callback = true;    // write cm/SAP/TEMP/<requestID> first when the body carries a requestID
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One child of BODY/BAPI/Import: a Parameter (name, value) or a Collection (name, fields).
struct RequestImport {
    bool collection = false;
    std::string name;
    std::string value;
    Pairs fields;
};

// One BODY/BAPI/Table: its rows, each the Parameters of one Collection.
struct RequestTable {
    std::string name;
    std::vector<Pairs> rows;
};

struct RecordedRequest {
    std::string raw;           // the bytes received, terminator included
    bool well_formed = false;  // parsed as XML
    std::string parse_error;
    std::string encoding;      // the prolog's encoding
    std::string action;        // HEADER/ACTION
    std::string destination;   // HEADER/DESTINATION
    std::string bapi;          // BODY/BAPI name attribute
    std::string request_id;    // BODY/requestID, when present
    std::map<std::string, std::string> params;   // BODY/BAPI/Import Parameters (name -> value)
    bool has_import = false;                     // BODY/BAPI/Import is there
    std::vector<RequestImport> imports;          // BODY/BAPI/Import children in document order
    std::vector<RequestTable> tables;            // BODY/BAPI/Table elements in document order
    // Every element of BODY other than BAPI, in order (name, text). Element texts are as the
    // XML parser gives them, runs of white space condensed; raw keeps the exact bytes.
    Pairs body;
    std::string orderno;       // BODY/orderno, when present
    std::string runno;         // BODY/runno, when present
    std::string dbglvl;        // BODY/DBGLVL, when present
    // Shapes the container would not expect: unknown elements, Parameters without a name or
    // value, body elements with markup inside, elements after the envelope's parts.
    std::vector<std::string> oddities;

    // BAPI name of a BAPI request, else the action: the key the scripts use.
    const std::string& key() const { return action == "BAPI" ? bapi : action; }
    // The import Parameters in order (collections left out).
    Pairs import_params() const;
    // The fields of the import Collection of that name; null when there is none.
    const Pairs* collection(const std::string& name) const;
    const RequestTable* table(const std::string& name) const;
    // The text of the first BODY element of that name; null when there is none.
    const std::string* body_value(const std::string& name) const;
};

// The double's parser of a request text (the terminator, when there, is dropped first). It
// never fails: a text that is no envelope gives well_formed false and the parser's reason.
RecordedRequest parse_container_request(const std::string& raw);

class ContainerDouble {
public:
    // agent_dir: the OS path below which the callback files are written.
    explicit ContainerDouble(std::string agent_dir);
    ~ContainerDouble();
    ContainerDouble(const ContainerDouble&) = delete;
    ContainerDouble& operator=(const ContainerDouble&) = delete;

    int port() const { return port_; }
    void listen();
    bool listening() const { return listening_.load(); }
    // The container goes down: connections to its port are refused until listen() starts it
    // again on the same port. Requests already answered stay recorded.
    void stop();

    // Replies for one key by call order; the last one repeats.
    void script(const std::string& key, std::vector<ContainerReply> replies);
    void set_default(ContainerReply reply);
    // A hook asked first for every recorded request (on the double's thread); no answer falls
    // back to the script. Replaced by the next call; an empty function removes it.
    using Responder = std::function<std::optional<ContainerReply>(const RecordedRequest&)>;
    void set_responder(Responder responder);

    std::vector<RecordedRequest> requests() const;
    int connections() const { return connections_.load(); }   // probes included
    // Waits (in real time, at most 5 s) until every connection made so far has been handled:
    // a sleep hook calls it so that the double acts before the sleep returns.
    void wait_idle();

private:
    void serve();
    void handle(int fd);
    ContainerReply pick(const RecordedRequest& req);

    std::string agent_dir_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> listening_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, std::vector<ContainerReply>> script_;
    std::map<std::string, std::size_t> calls_;
    ContainerReply default_;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
    bool busy_ = false;
    std::condition_variable idle_cv_;
};

// ---- The double's own reply builder (escaping of its own).
std::string container_escape(const std::string& text);
// "<VEXACM><HEADER>..</HEADER><BODY>" body "</BODY></VEXACM>"
std::string container_reply(const std::string& body);
// A CMError reply; a negative code leaves Code out.
std::string container_error_reply(int code, const std::string& message);

class BapiReplyBuilder {
public:
    explicit BapiReplyBuilder(std::string bapi) : bapi_(std::move(bapi)) {}
    BapiReplyBuilder& param(const std::string& name, const std::string& value);
    BapiReplyBuilder& param_without_value(const std::string& name);
    BapiReplyBuilder& collection(const std::string& name, const Pairs& pairs);
    // A table inside Export (location 1) or beside it (location 0).
    BapiReplyBuilder& table(const std::string& name, const std::vector<Pairs>& rows, int location);
    std::string str() const;

private:
    static std::string params(const Pairs& pairs);
    std::string bapi_;
    std::string exports_;
    std::string tables_;
};

// ---- The fake container script and the clock hook.
// Writes <cm_dir>/kestriobe.cmd: it appends "<action> <level>" to record_path.
void write_fake_container_script(const std::string& cm_dir, const std::string& record_path);
// Runs the script (argv[0] in the module's path form) and waits for it: a launcher for
// BE_set_container_launcher that makes starts deterministic. 0, or an error number.
int run_container_script_and_wait(const char* const* argv);

// A fake clock whose sleeps call a hook first (safe for several threads); the hook lets the
// double act (e.g. start listening) and the sleep returns at once.
class HookedClock : public plat::FakeClock {
public:
    void sleep_ms(std::int64_t ms) override;
    std::function<void(std::int64_t)> on_sleep;
    std::vector<std::int64_t> sleeps() const;

private:
    mutable std::mutex mu_;
    std::vector<std::int64_t> sleeps_;
};

}  // namespace testsupport

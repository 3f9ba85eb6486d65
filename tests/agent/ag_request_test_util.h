// What the listener and request-thread tests share: recording handlers installed through the
// handler table, records built in memory, a request thread run in a forked child on one end
// of a socket pair whose other end the test's router double holds, and the set-ups of a test
// that runs one request handler in the agent's own process and of one that runs the
// command-line client's main functions.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/captured_main.h"
#include "tests/support/child_process.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace agreq {

// Calls the recording handlers saw, in order, with the result each is to give.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> calls;
    int rc = 1;
    int submit_after_ping = 0;
    int child_fd = -1;   // in a forked child: each call is also written to the parent
    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
        if (child_fd >= 0) {
            std::string l = "call " + call + "\n";
            ssize_t n = ::write(child_fd, l.data(), l.size());
            (void)n;
        }
    }
    // As a test starts: no calls, every handler succeeding, no order after a ping, no parent.
    void reset() {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        rc = 1;
        submit_after_ping = 0;
        child_fd = -1;
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

inline Recorder& recorder() {
    static Recorder r;
    return r;
}

inline int answer(const char* name, ULVError* err) {
    const int rc = recorder().rc;
    if (rc != 1) {
        err->code = 7;
        std::snprintf(err->text, sizeof err->text, "%s could not do it", name);
    }
    return rc;
}

inline std::string submit_mutex_state() {
    char name[512] = "";
    OS_IPC_create_upgrade_mutex_name("submit", name, sizeof name);
    OS_IPC_MUTEX m{};
    const int rc = OS_IPC_mutex_create(&m, name);
    OS_IPC_mutex_close(m);
    return rc == 59 ? "held" : "free";
}

inline AG_MAIN_HANDLERS recording_handlers() {
    AG_MAIN_HANDLERS h{};
    h.newday = [](DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, const char* diff, ULVError* e) {
        recorder().add(std::string("newday ") + diff);
        return answer("newday", e);
    };
    h.ping = [](DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, int* after, ULVError* e) {
        recorder().add("ping");
        *after = recorder().submit_after_ping;
        return answer("ping", e);
    };
    h.submit = [](DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError* e, int refused) {
        recorder().add("submit mutex=" + submit_mutex_state() + " refused=" + std::to_string(refused));
        return answer("submit", e);
    };
    h.trace = [](DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError* e) {
        recorder().add("trace");
        return answer("trace", e);
    };
    h.admin = [](DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError* e) {
        recorder().add("admin");
        return answer("admin", e);
    };
    h.general = [](DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError* e, int, ULVLIST_handle_typ* pending) {
        recorder().add("general parts=" + std::to_string(pending != nullptr ? ULVLIST_count(pending) : -1));
        return answer("general", e);
    };
    h.dwnsys = [](DSECT_HEADER*, DSECT*, BeConnection* c, OS_COMM_SESSION*, ULVError* e) {
        recorder().add(std::string("dwnsys") + (c != nullptr ? " connected" : ""));
        return answer("dwnsys", e);
    };
    h.syshnd = [](DSECT_HEADER*, DSECT*, BeConnection* c, OS_COMM_SESSION*, ULVError* e) {
        recorder().add(std::string("syshnd") + (c != nullptr ? " connected" : ""));
        return answer("syshnd", e);
    };
    h.killjob = [](DSECT_HEADER*, DSECT*, BeConnection* c, OS_COMM_SESSION*, ULVError* e) {
        recorder().add(std::string("killjob") + (c != nullptr ? " connected" : ""));
        return answer("killjob", e);
    };
    h.shout = [](DSECT_HEADER*, DSECT*, BeConnection* c, OS_COMM_SESSION*, ULVError* e) {
        recorder().add(std::string("shout") + (c != nullptr ? " connected" : ""));
        return answer("shout", e);
    };
    h.jcldoc = [](DSECT_HEADER*, DSECT*, const char* cm, const char* type, OS_COMM_SESSION*, ULVError* e) {
        recorder().add(std::string("jcldoc ") + cm + "/" + type);
        return answer("jcldoc", e);
    };
    return h;
}

// A record of the type with variables "name=value".
inline DSECT record(int type, const std::vector<std::pair<std::string, std::string>>& vars = {}) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = type;
    std::snprintf(d.version, sizeof d.version, "13");
    for (const auto& [name, value] : vars) DSECT_ONE_append_dsect_var(&d, name.c_str(), value.c_str(), DF_VAR3);
    return d;
}

inline DSECT_HEADER header(const char* sid = "R ", const char* mid = "R", const char* qrnhost = "qrnsrv",
                           const char* appl_type = "OS") {
    DSECT_HEADER h;
    DSECT_ONE_init_header(&h, "13", "CM", sid, mid, "L", "100001200005", 7, "agentA", qrnhost, "", appl_type, "1.0");
    std::snprintf(h.timestmp, sizeof h.timestmp, "20231114221320");
    return h;
}

// The packed text of a record, for messages sent on the wire.
inline std::string packed(const DSECT& d) {
    int size = 0;
    DSECT_ONE_evallen(&d, &size);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    DSECT_ONE_pack(&d, out.data(), size + 1);
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// A plain session of the request-thread kind on a connected socket.
inline OS_COMM_SESSION session_on(int fd, const char* sender_ip = "127.0.0.1", int error = 0) {
    OS_COMM_SESSION s{};
    s.sock = fd;
    s.mode = OS_COMM_SERVER;
    s.proc = OS_COMM_PROC_REQUEST;
    s.timeout = 5;
    s.error = error;
    std::snprintf(s.sender_ip, sizeof s.sender_ip, "%s", sender_ip);
    return s;
}

// In a forked child: starts up as the listener process does, runs a request thread on fd and
// waits (at most 20 s) until the thread closed it. The recording handlers report to the parent.
// A refusal thread (AG_MAIN_answer_refusal) gets a session from 127.0.0.2 refused (44).
inline int run_request_thread_in_child(testsupport::Child& c, const std::string& agent_dir, int fd,
                                       int session_error = 0,
                                       void* (*routine)(void*) = AG_MAIN_handle_request) {
    OS_PROC_set_prod_dir(agent_dir.c_str());
    if (OS_PROC_init("AG", 0, nullptr) != 1) return 10;
    recorder().child_fd = c.to_parent_fd();
    const AG_MAIN_HANDLERS h = recording_handlers();
    AG_MAIN_set_handlers_for_test(&h);
    const bool refusal = routine == AG_MAIN_answer_refusal;
    OS_COMM_SESSION s = session_on(fd, refusal ? "127.0.0.2" : "127.0.0.1",
                                   refusal ? OS_COMM_NOT_AUTHORIZED : session_error);
    if (refusal) ::fcntl(fd, F_SETFL, O_NONBLOCK);   // as an accepted session is
    if (OS_COMM_fork(routine, nullptr, &s, OS_COMM_PROC_REQUEST) != 2) return 11;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::fcntl(fd, F_GETFD) != -1) {
        if (std::chrono::steady_clock::now() > until) return 12;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c.write_line("closed");
    return 0;
}

// The listener's loop as a child process runs it: the runtime's handlers with duty passes that
// do nothing, and a shutdown request that ends the loop instead of stopping a service.
inline int run_listener_loop() {
    AG_MAIN_HANDLERS h{};
    h.duty_pass = [](int*, int*, int*) {};
    AG_MAIN_set_handlers_for_test(&h);
    OS_PROC_daemon_hooks d{};
    d.shutdown_agent_service = [] { OS_PROC_set_shutdown(1); };
    OS_PROC_set_daemon_hooks(&d);
    return AG_MAIN_loop(0, nullptr);
}

// A test of one request handler run in the agent's process (testsupport::agent_process) with a
// trace tap of its own and the tables of its agent directory: the attach cache is started (and
// its modules let go afterwards), and session_ is a session of the request-thread kind on one
// end of a socket pair whose other end the listener-peer double peer_ reads.
class HandlerTest : public ::testing::Test {
protected:
    HandlerTest() {
        testsupport::agent_process(tap_.dir());
        AG_ATTACH_find_init();
        peer_fd_ = peer_.pair();
        session_ = session_on(peer_fd_);
    }
    ~HandlerTest() override {
        AG_ATTACH_find_disconnect(1);
        if (peer_fd_ >= 0) ::close(peer_fd_);
    }
    std::string daily() const { return tap_.dir().daily_log(); }

    testsupport::TraceTap tap_{4};
    testsupport::ConfigTables tables_{tap_.dir()};
    testsupport::ListenerPeerDouble peer_;
    int peer_fd_ = -1;
    OS_COMM_SESSION session_{};
    ULVError err_{};
};

// The command-line client run in the test's process (testsupport::agent_process as "qrncli")
// with a trace tap of its own at level 1 and the tables of its agent directory: CONFIG gives
// that directory as AGENT_DIR and CLI as the module (CM_APPL_TYPE). run() calls one of the
// client's main functions on its options, as the program qrncli hands them over.
class ClientTest : public ::testing::Test {
protected:
    ClientTest() {
        testsupport::agent_process(tap_.dir(), "qrncli");
        tables_.set("CONFIG", {{"AGENT_DIR", tap_.dir().path()}, {"CM_APPL_TYPE", "CLI"}});
    }
    ~ClientTest() override { OS_PROC_set_prod_dir(""); }

    static testsupport::CapturedRun run(const std::function<int(int, char**)>& main, std::vector<std::string> args) {
        args.insert(args.begin(), "qrncli");
        return testsupport::run_captured(main, std::move(args));
    }

    testsupport::TraceTap tap_{1};
    testsupport::ConfigTables tables_{tap_.dir()};
};

}  // namespace agreq

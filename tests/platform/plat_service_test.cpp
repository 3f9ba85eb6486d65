// The service control stand-in: its database in the key store, a real service process started,
// controlled and stopped across processes, and the in-process fake.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_service.h"
#include "runtime/platform/plat_state.h"
#include "tests/platform/service_host.h"
#include "tests/support/agent_dir.h"

namespace {

// These two variables carry a test's settings into the service process, which inherits them: the
// service name, whose presence also turns the host test on, and the state root, so that both
// processes use the same database.
constexpr const char* kHostNameEnv = "QRN_TEST_PLAT_SERVICE";
constexpr const char* kHostRootEnv = "QRN_TEST_PLAT_SERVICE_ROOT";

// ---- The service program: this test binary started by the manager, running only the test
// PlatServiceHost.Serve. It reports RUNNING and stops on the stop control.

void host_main(int, char** argv) {
    // The dispatcher passes the service name as argv[0], and the handler is registered under it
    // before the service settles down to wait for its stop.
    plat::service_control().register_handler(argv[0], service_host::handler);
    service_host::run_until_stopped();
}

}  // namespace

// In an ordinary run the name variable is absent and this test is skipped. When the manager starts
// the binary with a filter for this test, it takes over the starter's state root, runs the
// dispatcher until the service ends, and leaves the process without returning to the test
// framework.
TEST(PlatServiceHost, Serve) {
    const char* name = std::getenv(kHostNameEnv);
    if (name == nullptr) GTEST_SKIP() << "runs only as the service the stand-in tests start";
    // This process's own empty root gives way to the starter's.
    if (const char* own = std::getenv(plat::kStateRootEnv)) ::rmdir(own);
    ::setenv(plat::kStateRootEnv, std::getenv(kHostRootEnv), 1);
    std::uint32_t rc = plat::service_control().run_dispatcher(name, host_main);
    // _exit does not flush the stdio buffers, so output still held there would be lost without
    // this.
    std::fflush(nullptr);
    ::_exit(rc == 0 ? 0 : 3);
}

namespace {

std::string self_path() {
    char buf[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length. A failure
    // gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Tests here act as the service manager's client, while the service is a second process running
// this same binary. Both sides meet only through the state root and the service's state directory,
// so changes of state have to be polled.
class PlatServiceLinux : public ::testing::Test {
protected:
    // The state root must already be in the environment here. It is copied to a second variable
    // because the service process begins with a root of its own.
    void SetUp() override { ::setenv(kHostRootEnv, std::getenv(plat::kStateRootEnv), 1); }
    void TearDown() override {
        // A service left running by a failed test is ended here.
        for (const std::string& name : started_) {
            std::ifstream in(plat::service_state_dir(name) + "/pid");
            long pid = 0;
            // The pid must be positive, since kill with 0 or a negative number would reach a
            // process group, possibly the test's own. A missing or empty file gives no number and
            // is passed over.
            if (in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        // Only the services started take the stand-in's part: this process never again.
        ::unsetenv(kHostNameEnv);
        ::unsetenv(kHostRootEnv);
    }

    // The service's program is this test binary, with the filter that leaves only the host test to
    // run.
    plat::ServiceConfig host_config() const {
        plat::ServiceConfig c;
        c.display_name = "Stand-in Test";
        c.argv = {self_path(), "--gtest_filter=PlatServiceHost.Serve"};
        c.account = "agent";
        return c;
    }

    // The name variable has to be set before the start, as the new process inherits the
    // environment of that moment. The name is noted even if the start then fails, so that TearDown
    // can end whatever did come up.
    std::uint32_t start(const std::string& name) {
        ::setenv(kHostNameEnv, name.c_str(), 1);
        started_.push_back(name);
        return sc.start_service(name);
    }

    // Polls the status (another process changes it) until it has the state.
    bool wait_state(const std::string& name, std::uint32_t state, plat::ServiceStatus* out = nullptr) {
        plat::ServiceStatus s;
        // At least 20 s in all (2000 times 10 ms) before giving up. A failed query counts as not
        // there yet, and out is written only on success.
        for (int i = 0; i < 2000; ++i) {
            if (sc.query_status(name, &s) == 0 && s.state == state) {
                if (out != nullptr) *out = s;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    long pid_of(const std::string& name) {
        std::ifstream in(plat::service_state_dir(name) + "/pid");
        // Stays 0 when the file is missing or holds no number, which callers must rule out before
        // they signal the pid.
        long pid = 0;
        in >> pid;
        return pid;
    }

    testsupport::AgentDir dir;
    plat::ServiceControl& sc = plat::service_control();
    std::vector<std::string> started_;
};

TEST_F(PlatServiceLinux, DatabaseKeepsTheArgumentVectorAndRefusesBadRequests) {
    plat::ServiceConfig c;
    c.display_name = "Quarnel Extractor";
    // Blanks inside the arguments make the difference visible: joined and split again, these three
    // would come back as five.
    c.argv = {"/opt/my agent/exe/p_qrnxt", "service", "two words"};
    c.type = plat::kServiceOwnProcess | plat::kServiceInteractive;
    c.account = "agentuser";
    ASSERT_EQ(sc.create_service("qrnxt_prod", c), 0u);
    EXPECT_EQ(sc.create_service("QRNXT_PROD", c), plat::kErrServiceExists);   // names ignore case

    plat::ServiceConfig back;
    ASSERT_EQ(sc.query_config("qrnxt_prod", &back), 0u);
    EXPECT_EQ(back.argv, c.argv);   // never joined into one command string
    EXPECT_EQ(back.display_name, "Quarnel Extractor");
    EXPECT_EQ(back.account, "agentuser");
    // 272 is 16 for a service with its own process plus 256 for the interactive flag.
    EXPECT_EQ(back.type, 272u);
    // The test never sets a start type, so this is the default of ServiceConfig.
    EXPECT_EQ(back.start_type, plat::kServiceAutoStart);

    plat::ServiceStatus s;
    ASSERT_EQ(sc.query_status("qrnxt_prod", &s), 0u);
    EXPECT_EQ(s.state, plat::kServiceStopped);
    // A service that exists but is stopped is not active. That is a different error from the one
    // for an unknown name below.
    EXPECT_EQ(sc.control_service("qrnxt_prod", plat::kServiceControlStop, nullptr), plat::kErrServiceNotActive);

    EXPECT_EQ(sc.open_service("nosuch"), plat::kErrServiceDoesNotExist);
    EXPECT_EQ(sc.start_service("nosuch"), plat::kErrServiceDoesNotExist);
    EXPECT_EQ(sc.control_service("nosuch", plat::kServiceControlStop, nullptr), plat::kErrServiceDoesNotExist);
    EXPECT_EQ(sc.delete_service("nosuch"), plat::kErrServiceDoesNotExist);
    // A service's name also leads to its state directory, so separators, a way up to the parent,
    // and an empty name are refused.
    EXPECT_EQ(sc.create_service("a\\b", c), plat::kErrInvalidName);
    EXPECT_EQ(sc.create_service("../up", c), plat::kErrInvalidName);
    EXPECT_EQ(sc.create_service("", c), plat::kErrInvalidName);
    plat::ServiceConfig empty_arg = c;
    // An empty argument is refused when the service is created, and the name must then remain
    // unknown.
    empty_arg.argv.push_back("");
    EXPECT_EQ(sc.create_service("other", empty_arg), plat::kErrInvalidParameter);
    EXPECT_EQ(sc.open_service("other"), plat::kErrServiceDoesNotExist);   // nothing half made

    // The empty name stands for this machine, the only one that can be opened here.
    EXPECT_EQ(sc.open_manager(""), 0u);
    EXPECT_EQ(sc.open_manager("some-remote-node"), plat::kErrBadNetPath);

    ASSERT_EQ(sc.delete_service("qrnxt_prod"), 0u);
    EXPECT_EQ(sc.open_service("qrnxt_prod"), plat::kErrServiceDoesNotExist);
}

TEST_F(PlatServiceLinux, ServiceStartsStopsFromAnotherProcessAndReadsStoppedWhenKilled) {
    ASSERT_EQ(sc.create_service("svc_cycle", host_config()), 0u);
    ASSERT_EQ(start("svc_cycle"), 0u);
    plat::ServiceStatus s;
    ASSERT_TRUE(wait_state("svc_cycle", plat::kServiceRunning, &s));
    EXPECT_EQ(s.controls_accepted, plat::kServiceAcceptStop | plat::kServiceAcceptShutdown);
    EXPECT_EQ(sc.start_service("svc_cycle"), plat::kErrServiceAlreadyRunning);
    // The service accepts only stop and shutdown, so a pause is refused and the service runs on
    // for the steps below.
    EXPECT_EQ(sc.control_service("svc_cycle", plat::kServiceControlPause, nullptr), plat::kErrServiceInvalidControl);

    // The directory of the service is the agent account's own.
    struct stat st {};
    ASSERT_EQ(::stat(plat::service_state_dir("svc_cycle").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The stop comes from another process, as a module inside the agent host sends it.
    pid_t sender = ::fork();
    // The forked child leaves through _exit, or it would go on running the remaining tests as a
    // second copy of the test program.
    if (sender == 0) {
        std::uint32_t rc = plat::service_control().control_service("svc_cycle", plat::kServiceControlStop, nullptr);
        ::_exit(rc == 0 ? 0 : 1);
    }
    int wst = 0;
    ASSERT_EQ(::waitpid(sender, &wst, 0), sender);
    EXPECT_EQ(WEXITSTATUS(wst), 0);
    // The sender's success only tells that the control was delivered. The service reports its stop
    // by itself, so the state is polled, and an orderly stop gives exit code 0.
    ASSERT_TRUE(wait_state("svc_cycle", plat::kServiceStopped, &s));
    EXPECT_EQ(s.win32_exit_code, 0u);
    EXPECT_EQ(sc.control_service("svc_cycle", plat::kServiceControlStop, nullptr), plat::kErrServiceNotActive);

    // Started again and killed: the kernel drops its lock, so it reads as stopped.
    ASSERT_EQ(start("svc_cycle"), 0u);
    ASSERT_TRUE(wait_state("svc_cycle", plat::kServiceRunning));
    long pid = pid_of("svc_cycle");
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(wait_state("svc_cycle", plat::kServiceStopped, &s));
    // The killed service could not report its end, so the error code is what tells this stop from
    // the orderly one above, which gave 0.
    EXPECT_EQ(s.win32_exit_code, plat::kErrServiceProcessAborted);
}

TEST_F(PlatServiceLinux, ProgramsThatAreNoServiceFailToStart) {
    plat::ServiceConfig quits = host_config();
    // /bin/true ends at once without ever calling the dispatcher, so the start itself must fail
    // and the service must read as stopped.
    quits.argv = {"/bin/true"};
    ASSERT_EQ(sc.create_service("svc_quits", quits), 0u);
    EXPECT_EQ(start("svc_quits"), plat::kErrServiceProcessAborted);
    plat::ServiceStatus s;
    ASSERT_EQ(sc.query_status("svc_quits", &s), 0u);
    EXPECT_EQ(s.state, plat::kServiceStopped);

    plat::ServiceConfig missing = host_config();
    // Creating a service does not check that its program exists, so the error appears only at the
    // start.
    missing.argv = {dir.path() + "/EXE/no_such_program"};
    ASSERT_EQ(sc.create_service("svc_missing", missing), 0u);
    EXPECT_EQ(start("svc_missing"), plat::kErrFileNotFound);

    // A program run by hand, not by the manager, cannot become the service.
    ::unsetenv("QRN_SERVICE_START");
    EXPECT_EQ(sc.run_dispatcher("svc_quits", host_main), plat::kErrServiceNoDispatcher);
}

// ---- The fake -----------------------------------------------------------------------------------

plat::FakeServiceControl* g_fake = nullptr;

// Anything but a stop is answered with RUNNING, which is also the right reply to an interrogation.
// Handlers are plain functions without a context argument, so they reach the fake through g_fake.
void fake_handler(std::uint32_t control) {
    plat::ServiceStatus s;
    s.state = control == plat::kServiceControlStop ? plat::kServiceStopped : plat::kServiceRunning;
    g_fake->set_status(s);
}

void fake_main(int, char** argv) {
    // The handler has to be in place before the first report, because that report makes the test
    // inject its controls.
    g_fake->register_handler(argv[0], fake_handler);
    plat::ServiceStatus s;
    s.state = plat::kServiceRunning;
    g_fake->set_status(s);
}

TEST(PlatServiceFake, RecordsReportsAndServesInjectedControls) {
    plat::FakeServiceControl fake;
    g_fake = &fake;
    fake.on_report = [&fake](const plat::ServiceStatus& s) {
        // The count limits the injection to the first report. The interrogation is answered with
        // RUNNING too, and without the check that answer would inject both controls again. The
        // sequence is RUNNING from fake_main, RUNNING for the interrogation, STOPPED for the stop:
        // three reports.
        if (s.state == plat::kServiceRunning && fake.reports().size() == 1) {
            fake.inject_control(plat::kServiceControlInterrogate);
            fake.inject_control(plat::kServiceControlStop);
        }
    };
    EXPECT_EQ(fake.run_dispatcher("svc", fake_main), 0u);
    std::vector<plat::ServiceStatus> r = fake.reports();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].state, plat::kServiceRunning);
    EXPECT_EQ(r[1].state, plat::kServiceRunning);   // the interrogation
    EXPECT_EQ(r[2].state, plat::kServiceStopped);

    // A result set beforehand is what run_dispatcher returns, so a failing dispatcher can be
    // tested without a real manager.
    fake.dispatcher_result = plat::kErrServiceNoDispatcher;
    EXPECT_EQ(fake.run_dispatcher("svc", fake_main), plat::kErrServiceNoDispatcher);
    // The fake is a local object, so the global pointer must not outlive this test.
    g_fake = nullptr;
}

}  // namespace

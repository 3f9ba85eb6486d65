// The service control manager of the platform layer.
//
// One interface serves both sides: the manager side (install, remove, start, send a control,
// query a service's status and configuration) and the service side (the dispatcher that the
// service program's main thread runs, the control handler, the status reports). Three
// implementations: the Linux stand-in below; the mapping onto systemd (plat_systemd.h), which
// service_control() picks where systemd runs and which keeps the stand-in's records beside its
// units; and FakeServiceControl, an in-process fake that records the status reports and lets a
// test inject controls.
//
// The Linux stand-in keeps its service database in the key store (HKLM
// "SYSTEM\CurrentControlSet\Services\<name>": display name, the argument vector as a
// multi-string, never one command string, type, start type, error control and account). Each
// service has a directory of its own under the state root ("services/<name>", 0700) with
//   pid      the process id and its start time, written when the service is started
//   status   the last status record ("state controls win32 specific checkpoint hint pid")
//   running  a lock file the service process holds while its dispatcher runs
//   control  the control socket (Unix domain, 0600) the dispatcher listens on
// A service runs while its lock is held (the kernel drops the lock of a dead process, so a
// crashed service reads as stopped), or while it is being started. Controls reach the
// dispatcher through the socket only from the same account or root; the dispatcher answers
// with the status before the handler runs, so a sender never waits for the handler's work.
// SIGTERM to the service process (a system shutdown, the service manager's stop) is the stop
// control: the dispatcher hands it to the handler as soon as the service accepts a stop.
//
// Results are Windows codes: 0 success, 2 the program cannot be started, 5 access denied,
// 53 a remote node, 87 bad argument, 123 bad service name, 1052 control not accepted, 1053 no
// answer in time, 1056 already running, 1060 no such service, 1061 cannot accept controls
// now, 1062 not running, 1063 the process was not started by the manager, 1067 the service
// process ended while starting, 1073 the service exists.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum ServiceState : std::uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
    kServiceContinuePending = 5,
    kServicePausePending = 6,
    kServicePaused = 7,
};

enum ServiceControlCode : std::uint32_t {
    kServiceControlStop = 1,
    kServiceControlPause = 2,
    kServiceControlContinue = 3,
    kServiceControlInterrogate = 4,
    kServiceControlShutdown = 5,
};

enum : std::uint32_t {
    kServiceAcceptStop = 1,
    kServiceAcceptPauseContinue = 2,
    kServiceAcceptShutdown = 4,
};

enum : std::uint32_t {
    kServiceOwnProcess = 16,
    kServiceInteractive = 256,
    kServiceAutoStart = 2,
    kServiceDemandStart = 3,
    kServiceErrorNormal = 1,
    kServiceSpecificError = 1066,   // the win32 exit code that says "see the specific code"
};

struct ServiceStatus {
    std::uint32_t type = kServiceOwnProcess;
    std::uint32_t state = kServiceStopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
};

struct ServiceConfig {
    std::string display_name;
    std::vector<std::string> argv;   // the program (an OS path) and its arguments
    std::uint32_t type = kServiceOwnProcess;
    std::uint32_t start_type = kServiceAutoStart;
    std::uint32_t error_control = kServiceErrorNormal;
    std::string account;             // the account the service runs as
    // Where and with what the service's program runs when a manager other than its starter
    // starts it (systemd): its current directory (an OS path) and "NAME=value" entries of its
    // environment. The stand-in starts the program in its starter's directory and environment
    // and keeps neither.
    std::string working_dir;
    std::vector<std::string> environment;
};

// Set for the program a manager starts as a service: the name of the service it is to serve. A
// program run by hand, without it, cannot become the service (1063).
inline constexpr const char* kServiceStartEnv = "QRN_SERVICE_START";

// The service routine the dispatcher starts on a thread of its own (argv[0] is the service
// name), and the control handler it calls on its own thread.
using ServiceMainFn = void (*)(int argc, char** argv);
using ServiceHandlerFn = void (*)(std::uint32_t control);

class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // ---- Manager side.
    // Opens the manager of a node ("" or null: this host). Another host: 53.
    virtual std::uint32_t open_manager(std::string_view node) = 0;
    virtual std::uint32_t create_service(std::string_view name, const ServiceConfig& config) = 0;
    virtual std::uint32_t delete_service(std::string_view name) = 0;
    // 0 when the service exists.
    virtual std::uint32_t open_service(std::string_view name) = 0;
    // Starts the service's program and waits until its dispatcher runs.
    virtual std::uint32_t start_service(std::string_view name) = 0;
    // Sends a control; *status (optional) gets the status the service answered with.
    virtual std::uint32_t control_service(std::string_view name, std::uint32_t control, ServiceStatus* status) = 0;
    virtual std::uint32_t query_status(std::string_view name, ServiceStatus* status) = 0;
    virtual std::uint32_t query_config(std::string_view name, ServiceConfig* config) = 0;

    // ---- Service side.
    // Runs the dispatcher on the calling thread: starts main on a thread of its own and calls
    // the registered handler for every control, until the service reports STOPPED (then 0).
    // 1063 when this process was not started as that service.
    virtual std::uint32_t run_dispatcher(std::string_view name, ServiceMainFn main) = 0;
    virtual std::uint32_t register_handler(std::string_view name, ServiceHandlerFn handler) = 0;
    virtual std::uint32_t set_status(const ServiceStatus& status) = 0;

    // The running program's image path (OS path), as the manager would start it.
    virtual std::string own_image_path() = 0;

    // Whether the manager starts an installed service by itself (at boot). The stand-in does
    // not: it keeps the records, and a service runs only when asked to start.
    virtual bool starts_services() { return false; }

    // Why the calling thread's last failed call failed, where the code alone does not say it (a
    // value a unit file cannot carry, what systemctl answered); "" otherwise.
    virtual std::string last_fault() { return ""; }
};

// The implementation in force: the one a test put in place, else the systemd mapping where
// systemd runs (systemd_runs(), plat_systemd.h), else the Linux stand-in. Asked anew each time.
ServiceControl& service_control();
// Puts another implementation in place (nullptr: the choice above). Not owned.
void set_service_control(ServiceControl* control);
// The Linux stand-in itself, whatever service_control() picks (the systemd mapping keeps its
// records and runs its dispatcher).
ServiceControl& linux_service_control();

// Ends the process at once with the code, after flushing the C streams; other threads end with
// it and no exit handler runs (a stopped service's threads may still be at work).
[[noreturn]] void service_process_exit(int code);

// The Linux stand-in's directory of a service (OS path; made, 0700).
std::string service_state_dir(std::string_view name);

// Test setting of the Linux stand-in: the longest it waits for a started service's dispatcher
// and for the answer to a control (milliseconds, through the clock seam; default 30,000).
void set_service_wait_ms_for_tests(std::int64_t ms);

// ---- The in-process fake.
//
// Its database is a map; start_service marks a service RUNNING and control_service STOP marks
// it STOPPED (nothing is started). run_dispatcher starts main on a thread and then serves the
// controls a test injects, on the calling thread, until the service reports STOPPED; a control
// waits while the service has reported nothing yet or START_PENDING. Every
// status report is recorded and handed to on_report (on the reporting thread, without a lock
// held, so on_report may inject controls).
class FakeServiceControl : public ServiceControl {
public:
    std::uint32_t open_manager(std::string_view node) override;
    std::uint32_t create_service(std::string_view name, const ServiceConfig& config) override;
    std::uint32_t delete_service(std::string_view name) override;
    std::uint32_t open_service(std::string_view name) override;
    std::uint32_t start_service(std::string_view name) override;
    std::uint32_t control_service(std::string_view name, std::uint32_t control, ServiceStatus* status) override;
    std::uint32_t query_status(std::string_view name, ServiceStatus* status) override;
    std::uint32_t query_config(std::string_view name, ServiceConfig* config) override;
    std::uint32_t run_dispatcher(std::string_view name, ServiceMainFn main) override;
    std::uint32_t register_handler(std::string_view name, ServiceHandlerFn handler) override;
    std::uint32_t set_status(const ServiceStatus& status) override;
    std::string own_image_path() override { return image_path; }

    // Queues a control for the dispatcher (any thread).
    void inject_control(std::uint32_t control);
    std::vector<ServiceStatus> reports() const;
    std::vector<std::string> log() const;   // "create NAME", "start NAME", "control NAME 1", ...

    std::string image_path = "/opt/agent/exe/p_qrnxt";
    std::function<void(const ServiceStatus&)> on_report;
    // Failures to act out (0: none).
    std::uint32_t dispatcher_result = 0;
    std::uint32_t register_result = 0;
    std::uint32_t status_result = 0;
    std::uint32_t start_result = 0;

private:
    struct Entry {
        ServiceConfig config;
        ServiceStatus status;
    };
    std::mutex report_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Entry> services_;   // by lower-cased name
    std::deque<std::uint32_t> controls_;
    std::vector<ServiceStatus> reports_;
    std::vector<std::string> log_;
    ServiceHandlerFn handler_ = nullptr;
    std::string dispatched_;
    bool stopped_ = false;
};

}  // namespace plat

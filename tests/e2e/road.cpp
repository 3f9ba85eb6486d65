#include "tests/e2e/road.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/test_hooks.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_service.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/agent_dir.h"
#include "tests/support/free_port.h"

namespace fs = std::filesystem;

namespace e2e {

namespace w = testsupport::sched_wire;
using testsupport::SchedMessage;

namespace {

constexpr const char* kAgentEnv = "ZAD2A_SETENV_MORVEX_AGENT_NAME";
constexpr const char* kAccountPassword = "Road-Secret-71";   // must never reach a log

int free_port() { return testsupport::free_loopback_port(); }

std::string request(const std::string& records, const std::string& agent_name) {
    testsupport::RequestFields req;
    req.appl_type = "SAP";
    req.qrnhost = "127.0.0.1";
    req.agent_name = agent_name;
    req.records = records;
    return testsupport::framed_request(req);
}

std::string setvar(const std::string& name, const std::string& value) {
    return w::record(14, w::var(name, 3) + w::var(value, 4));
}

// An order record of version 13: the SAP job's settings as its variables.
std::string order_record(const RoadJob& job) {
    using testsupport::RequestAttrs;
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"%%SAPR3-ACCOUNT", job.account},
        {"%%SAPR3-JOB_MODE", "CREATE"},
        {"%%SAPR3-JOBNAME", job.jobname},
        {"%%SAPR3-SPOOL", "*SYSOUT"},
        {"%%" + RequestAttrs::step_name(1, "STEP_TYPE"), "A"},
        {"%%" + RequestAttrs::step_name(1, "PROGRAM"), "RSPARAM"},
        {"%%" + RequestAttrs::step_name(2, "STEP_TYPE"), "A"},
        {"%%" + RequestAttrs::step_name(2, "PROGRAM"), "BTCTEST"},
    };
    std::string setvars;
    for (const auto& [n, v] : vars) setvars += setvar(n, v);
    const std::string runno = job.with_runno ? w::number(std::atol(job.runno.c_str()), 5) : std::string(5, ' ');
    const std::string fields = w::var(job.jobname, 2) + w::var(job.jobname, 2) + "J" + w::var("", 3) + w::var("", 3) +
                               w::var("", 3) + w::var("ops", 2) + w::fixed(job.orderno, 5) + runno + " " +
                               w::var("", 3) + w::number(0, 5) + "N" + w::var("", 5) + w::var("", 3) + w::var("", 2) +
                               "N" + "N" + w::var("", 4) + w::var("", 2) + "N" + w::var("", 5) + "000" +
                               w::number(static_cast<long>(vars.size()), 4) + setvars + "0000" + w::var("", 4) +
                               w::var("", 4);
    return w::record(12, fields);
}

std::string download_record(const RoadJob& job, const std::string& procid) {
    const std::string fields = w::fixed(job.orderno, 5) + w::number(std::atol(job.runno.c_str()), 5) +
                               w::var(job.jobname, 2) + w::var(job.jobname, 2) + "J" + w::var(procid, 2) + " " +
                               w::var("", 3) + w::number(0, 5) + "N" + w::var("", 5) + w::var("", 3) + w::var("", 2) +
                               "N" + w::var("", 4) + w::number(0, 6) + w::number(0, 6);
    return w::record(2, fields);
}

// A value as the system may show it: private ones as "Private Data".
std::string shown(const char* name, const std::string& value) {
    return ULVAPI_UTILS_traceable_value(nullptr, name, value.c_str());
}

// A track record listing one job: the job-started record of its order and run number.
std::string track_record(const RoadJob& job) {
    ULVLIST_handle_typ params;
    ULVLIST_init(&params);
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"DSECT_TYPE", "11"}, {"PROCID", "1"},    {"TASKTYPE", "J"},        {"ORDERNO", job.orderno},
        {"RUNNO", job.runno}, {"JOBSTATUS", "S"}, {"START_TIME", "20260101000000"}, {"DSECT_SETVAR_COUNT", "0"}};
    for (const auto& [k, v] : vars) GM_PARAM_list_append(&params, k.c_str(), v.c_str());
    DSECT d;
    DSECT_ONE_init(&d);
    std::string listed;
    if (DSECT_APPL_create("13", &params, &d) == 1) {
        int size = 0;
        DSECT_ONE_evallen(&d, &size);
        listed.assign(static_cast<std::size_t>(size) + 1, '\0');
        DSECT_ONE_pack(&d, listed.data(), size + 1);
        listed.resize(static_cast<std::size_t>(size));
    }
    DSECT_ONE_delete(&d);
    GM_PARAM_list_clear(&params);
    return w::record(16, "A" + w::number(1, 5) + listed);
}

// The variables of a job-state record (record 7 the job ended, 11 the job started) of a message.
std::map<std::string, std::string> record_vars(const SchedMessage& m, const std::string& text) {
    std::map<std::string, std::string> out;
    DSECT d;
    DSECT_ONE_init(&d);
    if (DSECT_ONE_unpack(m.version.c_str(), &d, text.data(), text.data() + text.size()) == 1) {
        for (const DSECT_VAR& v : d.vars) out[v.name] = v.value();
    }
    DSECT_ONE_delete(&d);
    return out;
}

std::string value_of(const std::map<std::string, std::string>& vars, const char* key) {
    const auto it = vars.find(key);
    return it == vars.end() ? std::string("-") : it->second;
}

// The job file's name: "<orderno>_<run in base 36, four digits>.dsect".
std::string job_file_name(const RoadJob& job) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    long run = std::atol(job.runno.c_str());
    std::string b36;
    do {
        b36.insert(b36.begin(), digits[run % 36]);
        run /= 36;
    } while (run > 0);
    while (b36.size() < 4) b36.insert(b36.begin(), '0');
    return job.orderno + "_" + b36 + ".dsect";
}

}  // namespace

namespace {
std::atomic<bool> g_interrupted{false};
}  // namespace

std::string sap_state_meaning(const std::string& letter) {
    static const std::map<std::string, std::string> kMeaning = {
        {"P", "scheduled"}, {"S", "released (waiting to start)"}, {"Y", "ready"},  {"R", "running"},
        {"F", "finished"},  {"A", "aborted"},                     {"I", "intercepted"}, {"N", "disappeared"}};
    const auto it = kMeaning.find(letter);
    return it == kMeaning.end() ? "unknown" : it->second;
}

std::string jobstatus_meaning(const std::string& jobstatus) {
    static const std::map<std::string, std::string> kMeaning = {{"2", "ordered, being submitted"},
                                                                {"3", "not submitted (failed)"},
                                                                {"4", "submitted, not ended"},
                                                                {"5", "ended"},
                                                                {"7", "state unknown"}};
    const auto it = kMeaning.find(jobstatus);
    return it == kMeaning.end() ? "unknown" : it->second;
}

void Road::interrupt() { g_interrupted.store(true); }

bool Road::interrupted() { return g_interrupted.load(); }

RoadPrograms RoadPrograms::built() { return {P_QRNAG_PATH, P_QRNXT_PATH, e2e::example_agent_dir(), e2e::build_tree()}; }

bool Road::eventually(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (interrupted() || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

Road::Road(std::ostream& report, RoadPrograms programs) : out_(report), programs_(std::move(programs)) {
    if (const char* old = std::getenv(kAgentEnv)) {
        had_agent_env_ = true;
        old_agent_env_ = old;
    }
    ::setenv(kAgentEnv, "Default", 1);
    // The road's daemons live under a platform root of their own, so the service's stop sequence
    // stops them for real; stop_cm records its detached run for the stop step to show.
    ::setenv(agent_programs::kTestHooksEnv, agent_programs::kHookRecordStopCm, 1);
    setup_ = std::make_unique<testsupport::SapContainerSetup>();
    model_ = std::make_unique<testsupport::SapJobModel>(setup_->container());
    model_->serve_job_logs(setup_->path());
    model_->serve_definitions();
    model_->serve_spool_lists();
    model_->serve_selection();
    server_ = std::make_unique<testsupport::RoadSchedulerDouble>();
    configure();
}

Road::~Road() {
    // Whatever still runs of the road ends now; then the service records go.
    for (int pid : road_processes()) ::kill(pid, SIGKILL);
    eventually([&] { return road_processes().empty(); }, 10);
    if (extractor_installed_) run_program({programs_.extractor, "remove", "Default"}, dir() + "/road_programs.out");
    if (listener_installed_) plat::service_control().delete_service("qrnag");
    server_.reset();
    model_.reset();
    setup_.reset();
    ::unsetenv(agent_programs::kTestHooksEnv);
    if (had_agent_env_) {
        ::setenv(kAgentEnv, old_agent_env_.c_str(), 1);
    } else {
        ::unsetenv(kAgentEnv);
    }
}

void Road::line(const std::string& text) { out_ << text << "\n" << std::flush; }

void Road::stage(const std::string& name) {
    stage_name_ = name;
    stage_begun_ = std::chrono::steady_clock::now();
    line("== " + name);
}

long long Road::stage_ms() const {
    const auto spent = std::chrono::steady_clock::now() - stage_begun_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
}

std::string Road::since_stage() const {
    char text[32];
    std::snprintf(text, sizeof text, "+%.1f s", static_cast<double>(stage_ms()) / 1000.0);
    return text;
}

void Road::end_stage() { line("   (" + stage_name_ + ": " + std::to_string(stage_ms()) + " ms)"); }

bool Road::fail(const std::string& step, const std::string& reason) {
    if (failed_step_.empty()) {
        failed_step_ = step;
        reason_ = reason;
    }
    return false;
}

namespace {

// One value the run puts over the example agent directory: a key of a table file (in a section
// of it, or anywhere when section is empty) or, for an XML file, an element.
struct Setting {
    std::string file;
    std::string section;
    std::string key;
    std::string value;
};

}  // namespace

void Road::configure() {
    const std::string& path = dir();
    // The directory is the example agent directory as a user sets it up, nothing else: the
    // tables and folders that the SAP set-up made in it go first.
    std::error_code ec;
    fs::remove_all(path + "/DATA", ec);
    fs::remove_all(path + "/cm", ec);
    if (!prepare_example_agent(programs_.example_agent, programs_.build_tree, path, &prepared_)) {
        setup_error_ = prepared_;
        return;
    }
    listener_port_ = free_port();
    const std::string server = std::to_string(server_->port());
    // Only the run's ports, the account's password and quicker timings go over it (the README's
    // "The main job" lists each).
    const std::vector<Setting> settings = {
        {"DATA/CONFIG.dat", "", "AGCMNDATA", std::to_string(listener_port_)},
        {"DATA/CONFIG.dat", "", "ATCMNDATA", server},
        {"DATA/CONFIG.dat", "", "UTCMNDATA", server},
        {"DATA/CONFIG.dat", "", "TRACKER_EVENT_PORT", std::to_string(free_port())},
        {"cm/SAP/data/QRNSAP_container_conf.xml", "", "Port", std::to_string(setup_->container().port())},
        {"DATA/sapacc.dat", "XBP20ACC", "SAPR3-PASSWD", kAccountPassword},
        {"DATA/CONFIG.dat", "", "TCP_IP_TIMEOUT", "2"},
        {"DATA/CONFIG.dat", "", "UTTIMEOUT", "10"},
        {"DATA/CONFIG.dat", "", "COMMRETSLP", "1"},
        {"DATA/CONFIG.dat", "", "COMMRETCNT", "2"},
        {"DATA/CONFIG.dat", "", "EVENT_TIMEOUT", "1"},
        {"DATA/CONFIG.dat", "", "TRACKER_STARTUP_DELAY", "1"},
        {"DATA/CONFIG.dat", "", "OS_PROC_WAIT_FOR_PROCESS", "0"},
        {"DATA/CONFIG.dat", "", "WAIT_TIME_BEFORE_SOCKET_CLOSE", "0"},
        {"DATA/CONFIG.dat", "", "AVAILABILITY_INTERVAL", "3600"},
        {"DATA/CONFIG.dat", "", "COLLECTOR_INTERVAL", "3600"},
        {"cm/SAP/data/xt_cfg.dat", "GEN_XT_PARAMS", "INTERVAL_TIME", "0"},
    };
    for (const Setting& s : settings) {
        const std::string text = read_file(path + "/" + s.file);
        setup_->agent().dir().write(s.file, s.file.ends_with(".xml") ? with_element(text, s.key, s.value)
                                                                      : with_value(text, s.section, s.key, s.value));
    }
    agent_name_ = table_value("DATA/CONFIG.dat", "LOGICAL_AGENT_NAME");
    setup_->answer("VIRTUAL_BAPI_FOR_CONNECT_TEST",
                   testsupport::BapiReplyBuilder("VIRTUAL_BAPI_FOR_CONNECT_TEST").str());
}

// ---------------------------------------------------------------- reading what the road left

std::string Road::daily_log() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir() + "/DAILYLOG", ec)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) all += read_file(n);
    return all;
}

std::vector<std::string> Road::daily_lines(int code, const std::string& part) const {
    // A line: date, time, the code as a number, the thread, the message.
    std::vector<std::string> out;
    std::istringstream in(daily_log());
    for (std::string l; std::getline(in, l);) {
        std::istringstream fields(l);
        std::string date, time, number;
        fields >> date >> time >> number;
        if (number == std::to_string(code) && l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
}

std::string Road::table_value(const std::string& table, const std::string& key) const {
    std::istringstream in(read_file(dir() + "/" + table));
    for (std::string l; std::getline(in, l);) {
        if (l.compare(0, key.size(), key) != 0 || l.size() <= key.size() || l[key.size()] != ' ') continue;
        const std::size_t at = l.find_first_not_of(' ', key.size());
        return at == std::string::npos ? std::string() : l.substr(at);
    }
    return "";
}

std::string Road::traces() const { return testsupport::read_trace_files(dir()); }

std::map<std::string, std::string> Road::job_file(const std::string& folder, const RoadJob& job) const {
    std::map<std::string, std::string> out;
    std::istringstream in(read_file(dir() + "/" + folder + "/" + job_file_name(job)));
    for (std::string l; std::getline(in, l);) {
        const std::string key = l.substr(0, l.find(' '));
        const std::size_t at = key.size() < 35 ? 36 : key.size() + 1;
        out[key] = l.size() > at ? l.substr(at) : "";
    }
    return out;
}

bool Road::job_file_exists(const std::string& folder, const RoadJob& job) const {
    return fs::exists(dir() + "/" + folder + "/" + job_file_name(job));
}

int Road::tracker_pid() const {
    const auto started = daily_lines(53, " AT started");
    if (started.empty()) return 0;
    const std::size_t at = started.back().find("process ");
    return at == std::string::npos ? 0 : std::atoi(started.back().c_str() + at + 8);
}

int Road::messages_of(const RoadJob& job, int record_type) const {
    int n = 0;
    for (const auto& m : server_->received()) {
        for (const auto& r : m.message.records) {
            if (r.first == record_type && r.second.find(job.orderno) != std::string::npos) {
                ++n;
                break;
            }
        }
    }
    return n;
}

std::vector<int> Road::road_processes() {
    std::vector<int> pids;
    const std::string mark = std::string(testsupport::kRunDirEnv) + "=" + testsupport::run_dir();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::atoi(name.c_str());
        if (pid == ::getpid()) continue;
        // A zombie of ours is reaped; one of another parent is gone already.
        const std::string stat = read_file("/proc/" + name + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
            ::waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        for (std::string var; std::getline(in, var, '\0');) {
            if (var == mark) {
                pids.push_back(pid);
                break;
            }
        }
    }
    return pids;
}

std::string Road::keep_copy() const {
    char tmpl[] = "/tmp/qrn_mainjob_kept_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "";
    // Regular files, folders and links; sockets and lock files of the platform root are left out.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path to = fs::path(tmpl) / fs::relative(it->path(), dir(), ec);
        std::error_code one;
        if (it->is_symlink(one)) {
            fs::copy_symlink(it->path(), to, one);
        } else if (it->is_directory(one)) {
            fs::create_directories(to, one);
        } else if (it->is_regular_file(one)) {
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, one);
        }
    }
    return tmpl;
}

// Waits for a service to stop and says so in one line: stopped, or its state when it did not.
bool Road::stop_service_line(const char* name, const char* what, int seconds, const std::string& how) {
    unsigned state = 0;
    const bool stopped =
        eventually([&] { return service_state(name, &state) && state == plat::kServiceStopped; }, seconds);
    static const char* const kWords[] = {"unknown",      "stopped",   "still starting", "still stopping",
                                         "still running", "resuming", "pausing",        "paused"};
    const char* words = state < sizeof kWords / sizeof kWords[0] ? kWords[state] : kWords[0];
    line("   " + since_stage() + " service " + name + " (" + what + "): " +
         (stopped ? "stopped" + how : "not stopped after " + std::to_string(seconds) + " s, " + words));
    return stopped;
}

bool Road::service_state(const char* name, unsigned* state) const {
    plat::ServiceStatus status;
    if (plat::service_control().query_status(name, &status) != 0) return false;
    *state = status.state;
    return true;
}

std::vector<std::string> Road::files_in(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir() + "/" + folder, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file(ec) && name[0] != '.') names.push_back(folder + "/" + name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void Road::halt() {
    // Not through eventually(): that gives up at once after the interrupt.
    const auto wait = [](const std::function<bool()>& done, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };
    if (listener_installed_) {
        setup_->agent().dir().write("TEMP/AGSHUT", "");
        for (const char* service : {"qrnag", "qrnxt"}) {
            unsigned state = 0;
            if (!service_state(service, &state)) continue;
            const bool stopped =
                wait([&] { return service_state(service, &state) && state == plat::kServiceStopped; }, 20);
            line(std::string("   service ") + service + ": " + (stopped ? "stopped" : "did not stop, killed"));
        }
    }
    wait([&] { return road_processes().empty(); }, 10);
    const std::vector<int> left = road_processes();
    for (int pid : left) ::kill(pid, SIGKILL);
    if (!left.empty()) line("   " + std::to_string(left.size()) + " process(es) of the run killed");
    wait([&] { return road_processes().empty(); }, 10);
}

// ---------------------------------------------------------------- the steps

bool Road::start() {
    static const char* const kStep = "start";
    stage("1. start");
    line("   agent directory: " + dir());
    if (!setup_error_.empty()) return fail(kStep, "the example agent directory could not be set up: " + setup_error_);
    line("   made from " + programs_.example_agent + " by its prepare.sh:");
    std::istringstream prepared(prepared_);
    for (std::string l; std::getline(prepared, l);) line("   | " + l);
    line("   ports: listener " + std::to_string(listener_port_) + ", server " + std::to_string(server_->port()) +
         ", SAP container " + std::to_string(setup_->container().port()));
    const std::string out = dir() + "/road_programs.out";
    if (run_program({programs_.listener, "install"}, out) != 0)
        return fail(kStep, "the listener could not be installed as service qrnag: " + read_file(out));
    listener_installed_ = true;
    if (OS_SERVICE_start_service("qrnag") != 1) {
        return fail(kStep, ::geteuid() == 0 ? "the service qrnag did not start"
                                            : "the service qrnag did not start: services run only under an "
                                              "administrator (root)");
    }
    if (!eventually([&] { return !daily_lines(19).empty(); }, 30))
        return fail(kStep, "the listener wrote no start line (0019)");
    line("   listener: " + daily_lines(19).front());
    if (!eventually([&] { return !daily_lines(40, "AG started AT").empty(); }, 30))
        return fail(kStep, "the listener's first duty pass did not start the tracker (0040)");
    if (!eventually([&] { return !daily_lines(53).empty(); }, 30))
        return fail(kStep, "the tracker wrote no start line (0053)");
    line("   tracker: " + daily_lines(53).front());
    if (run_program({programs_.extractor, "install", "Default"}, out) != 0)
        return fail(kStep, "p_qrnxt install Default failed: " + read_file(out));
    extractor_installed_ = true;
    if (OS_SERVICE_start_service("qrnxt") != 1) {
        return fail(kStep, ::geteuid() == 0 ? "the service qrnxt did not start"
                                            : "the service qrnxt did not start: services run only under an "
                                              "administrator (root)");
    }
    const bool up = eventually(
        [&] {
            return fs::exists(dir() + "/cm/SAP/data/xt_pid.dat") &&
                   table_value("DATA/SAP.dat", "START_EXTRACTOR") == "Y";
        },
        30);
    if (!up) return fail(kStep, "the extractor did not mark its start (xt_pid.dat, START_EXTRACTOR Y)");
    for (const char* service : {"qrnag", "qrnxt"}) {
        plat::ServiceConfig cfg;
        std::string args;
        if (plat::service_control().query_config(service, &cfg) == 0) {
            for (const std::string& a : cfg.argv) args += " " + a;
        }
        line(std::string("   service ") + service + ":" + args);
    }
    line("   extractor: pid " + read_file(dir() + "/cm/SAP/data/xt_pid.dat"));
    end_stage();
    return true;
}

bool Road::ping() {
    testsupport::ListenerPeerDouble peer;
    if (!peer.connect(listener_port_)) return fail("ping", "no connection to the listener");
    DSECT d;
    DSECT_APPL_create_ping("13", &d);
    int size = 0;
    DSECT_ONE_evallen(&d, &size);
    std::string records(static_cast<std::size_t>(size) + 1, '\0');
    DSECT_ONE_pack(&d, records.data(), size + 1);
    records.resize(static_cast<std::size_t>(size));
    DSECT_ONE_delete(&d);
    peer.send(request(records, agent_name_));
    SchedMessage answer;
    if (!peer.read(&answer)) return fail("ping", "the listener did not answer the ping");
    line("   ping: the listener answered");
    return true;
}

std::vector<SchedMessage> Road::order(const RoadJob& job) { return exchange(order_record(job)); }

std::vector<SchedMessage> Road::download(const RoadJob& job, const std::string& procid) {
    return exchange(download_record(job, procid));
}

// One request on a connection of its own: the answers up to the last one.
std::vector<SchedMessage> Road::exchange(const std::string& record) {
    std::vector<SchedMessage> got;
    testsupport::ListenerPeerDouble peer;
    if (!peer.connect(listener_port_)) return got;
    peer.send(request(record, agent_name_));
    SchedMessage m;
    while (peer.read(&m, 30000)) {
        got.push_back(m);
        if (m.last == "L") break;
    }
    peer.closed_by_agent(10000);
    return got;
}

std::map<std::string, std::string> Road::track(const RoadJob& job, int* record_type) {
    std::map<std::string, std::string> out;
    *record_type = 0;
    testsupport::ListenerPeerDouble peer;
    if (!peer.connect(listener_port_)) return out;
    peer.send(request(track_record(job), agent_name_));
    SchedMessage m;
    while (peer.read(&m, 30000)) {
        for (const auto& [type, text] : m.records) {
            if (type != 7 && type != 11) continue;
            *record_type = type;
            out = record_vars(m, text);
        }
        if (m.last == "L") break;
    }
    peer.closed_by_agent(10000);
    return out;
}

bool Road::wait_job_end(const RoadJob& job, JobSeen* seen) {
    const bool ended = eventually(
        [&] { return job_file_exists("BACKUP", job) && !job_file_exists("STATUS", job); }, 60);
    seen->sent = daily_lines(30, "Job " + job.jobname + " (order " + job.orderno + ",");
    const auto backup = job_file("BACKUP", job);
    auto value = [&](const char* k) {
        auto it = backup.find(k);
        return it == backup.end() ? std::string() : it->second;
    };
    seen->procid = value("PROCID");
    seen->start_time = value("START_TIME");
    seen->jobstatus = value("JOBSTATUS");
    seen->exitcode = value("EXITCODE");
    seen->exitmsg = value("EXITMSG");
    if (!ended) return fail("job end", "the job did not end (no BACKUP file, or its STATUS file stayed)");
    return true;
}

bool Road::extraction() {
    static const char* const kStep = "extraction";
    auto ordered = [&] {
        for (const auto& r : server_->received()) {
            if (testsupport::RoadSchedulerDouble::utility_text(r.message).rfind("qrnorder", 0) == 0 && r.answer == "Y")
                return true;
        }
        return false;
    };
    if (!eventually(ordered, 75)) return fail(kStep, "no qrnorder reached the server");
    auto confirmed = [&] {
        for (const auto& r : setup_->requests()) {
            if (r.key() == "BAPI_XBP_CONFIRM_JOB") return true;
        }
        return false;
    };
    if (!eventually(confirmed, 30)) return fail(kStep, "the extracted job was not confirmed in SAP");
    auto extractor_confirmations = [&] {
        int n = 0;
        for (const auto& c : model_->confirmations()) n += c.orderno.empty() ? 1 : 0;
        return n;
    };
    if (!eventually([&] { return extractor_confirmations() > 0; }, 30))
        return fail(kStep, "the SAP job model recorded no confirmation of the extractor");
    for (const auto& c : model_->confirmations()) {
        if (c.orderno.empty()) line("   SAP confirmation: job count " + c.count + ", type " + c.type);
    }
    const auto activity = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir() + "/PROCLOG", ec)) {
            if (e.path().filename().string().rfind("xt_log_", 0) == 0) all += read_file(e.path().string());
        }
        return all;
    };
    if (!eventually([&] { return activity().find("The following job was ordered and confirmed:") != std::string::npos; },
                    30))
        return fail(kStep, "the activity log does not say that the job was ordered and confirmed");
    for (const auto& r : server_->received()) {
        const std::string text = testsupport::RoadSchedulerDouble::utility_text(r.message);
        if (text.rfind("qrnorder", 0) == 0) line("   command: " + text + " -> " + r.answer);
    }
    return true;
}

bool Road::stop() {
    static const char* const kStep = "stop";
    stage("6. stop");
    setup_->agent().dir().write("TEMP/AGSHUT", "");
    if (!eventually([&] { return !daily_lines(52).empty(); }, 30))
        return fail(kStep, "the listener did not take the shutdown signal (0052)");
    line("   " + since_stage() + " listener: " + daily_lines(52).front());
    if (!stop_service_line("qrnag", "the agent's listener", 60)) return fail(kStep, "the service qrnag did not stop");
    if (!eventually([&] { return read_file(dir() + "/stop_cm.record").find("ended") != std::string::npos; }, 30))
        return fail(kStep, "EXE\\stop_cm.exe did not run to its end");
    // The record holds "started <pid>" for each run and "ended <result>" for each that ended.
    std::istringstream record(read_file(dir() + "/stop_cm.record"));
    int runs = 0;
    for (std::string l; std::getline(record, l);) runs += l.rfind("started ", 0) == 0;
    line("   " + since_stage() + " stop_cm.exe (stops the control modules): ran to its end (" + std::to_string(runs) +
         " runs: the stop of each service starts it); the SAP module's stop runs the container's stop script "
         "and waits 5 s for it");
    // Most of the stage: the extractor ends its cycle, then waits 5 s after its sync mark before it
    // clears its marks (a fixed wait of the extractor's stop).
    if (!stop_service_line("qrnxt", "the extractor p_qrnxt", 30,
                           "; it ended its cycle, wrote cm\\SAP\\data\\xt_sync and waited 5 s before "
                           "clearing its marks"))
        return fail(kStep, "the service qrnxt did not stop");
    // A sanitized program checks its heap as it exits, which takes a while on a busy machine.
    if (!eventually([&] { return road_processes().empty(); }, 60)) {
        std::string alive;
        for (int pid : road_processes()) {
            std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            alive += " " + std::to_string(pid) + " (" + command + ")";
        }
        return fail(kStep, "processes of the road are still alive:" + alive);
    }
    if (fs::exists(dir() + "/cm/SAP/data/xt_pid.dat")) return fail(kStep, "xt_pid.dat was left behind");
    if (table_value("DATA/SAP.dat", "START_EXTRACTOR") != "N")
        return fail(kStep, "START_EXTRACTOR is not N after the stop");
    for (const std::string& l : daily_lines(20)) line("   " + l);
    end_stage();
    return true;
}

bool Road::run_main() {
    if (!start()) return false;
    stage("2. ping and order");
    if (!ping()) return false;
    RoadJob job;
    const auto ordered_at = std::chrono::steady_clock::now();
    const auto answer = order(job);
    if (answer.empty()) return fail("order", "the listener did not answer the order");
    line("   order " + shown("ORDERNO", job.orderno) + " run " + shown("RUNNO", job.runno) + " of " +
         shown("JOBNAME", job.jobname) + ": the listener took it");
    end_stage();
    stage("3. job started and ended");
    JobSeen seen;
    summary_.orderno = job.orderno;
    summary_.runno = job.runno;
    summary_.jobname = job.jobname;
    const bool ended = wait_job_end(job, &seen);
    summary_.count = seen.procid;
    summary_.jobstatus = seen.jobstatus;
    summary_.exitcode = seen.exitcode;
    summary_.exitmsg = seen.exitmsg;
    if (!ended) return false;
    summary_.job_ended = true;
    line("   SAP job count: " + shown("PROCID", seen.procid));
    // The job's state messages as the server saw them, with their time since the order went out:
    // one for each state the tracker found in SAP (released, active, finished).
    for (const auto& m : server_->received()) {
        for (const auto& r : m.message.records) {
            if ((r.first != 7 && r.first != 11) || r.second.find(job.orderno) == std::string::npos) continue;
            const auto vars = record_vars(m.message, r.second);
            const std::string status = value_of(vars, "JOBSTATUS");
            const std::string sap = value_of(vars, "%%SAPR3-STATUS");
            const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(m.at - ordered_at);
            line("   +" + std::to_string(after.count()) + " ms at the server: " +
                 (r.first == 7 ? "the job's end" : "the job's state") + ": JOBSTATUS " +
                 shown("JOBSTATUS", status) + " (" + jobstatus_meaning(status) + ")" +
                 (sap == "-" ? "" : ", in SAP " + sap) + "; " + (m.answer == "C" ? "confirmed" : "not confirmed"));
        }
    }
    line("   ended: JOBSTATUS " + shown("JOBSTATUS", seen.jobstatus) + " (" + jobstatus_meaning(seen.jobstatus) +
         "), exit code " + shown("EXITCODE", seen.exitcode) + " (" + shown("EXITMSG", seen.exitmsg) + ")");
    line("   daily log:");
    for (const std::string& l : seen.sent) line("   | " + l);
    const auto sap_job = model_->job(seen.procid);
    if (!sap_job) return fail("job end", "the SAP job model holds no job " + seen.procid);
    std::string states;
    for (const std::string& st : sap_job->states) states += (states.empty() ? "" : ", ") + st;
    summary_.jobname = sap_job->name;
    summary_.states = sap_job->states;
    line("   SAP job " + sap_job->name + " " + sap_job->count + ": states " + states);
    end_stage();
    stage("4. output and track request");
    const auto output = download(job, seen.procid);
    std::string text;
    for (const auto& m : output) {
        for (const auto& r : m.records) {
            if (r.first == 17) text += w::text_of(r.second, m.version);
        }
    }
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) line("   | " + l);
    // The job log first, then the spool lines of each step in step order.
    std::size_t log_end = 0;
    for (const std::string& l : testsupport::SapJobModel::job_log(*sap_job)) {
        const std::size_t at = text.find(l);
        if (at == std::string::npos) return fail("output", "the job log line '" + l + "' did not arrive");
        log_end = std::max(log_end, at + l.size());
    }
    std::size_t spool_at = log_end;
    int spool_count = 0;
    for (int step = 1; step <= static_cast<int>(sap_job->steps.size()); ++step) {
        for (const std::string& l : testsupport::SapJobModel::spool_lines(*sap_job, step)) {
            const std::size_t at = text.find(l, spool_at);
            if (at == std::string::npos) {
                return fail("output", text.find(l) == std::string::npos
                                          ? "the spool line '" + l + "' did not arrive"
                                          : "the spool line '" + l + "' came out of order (before the job log's end "
                                                                     "or an earlier spool line)");
            }
            spool_at = at + l.size();
            ++spool_count;
        }
    }
    if (spool_count == 0) return fail("output", "SAP's job wrote no spool lines to check");
    line("   spool lines: " + std::to_string(spool_count) + " of " + std::to_string(sap_job->steps.size()) +
         " steps, after the job log");
    int type = 0;
    const auto tracked = track(job, &type);
    const std::string tracked_status = value_of(tracked, "JOBSTATUS");
    line(std::string("   track request: answered with ") +
         (type == 7 ? "the job's end" : type == 11 ? "the job's start" : "nothing about the job") + ", JOBSTATUS " +
         shown("JOBSTATUS", tracked_status) + " (" + jobstatus_meaning(tracked_status) + "), exit code " +
         shown("EXITCODE", value_of(tracked, "EXITCODE")));
    if (type != 7 || tracked.count("JOBSTATUS") == 0 || tracked.at("JOBSTATUS") != seen.jobstatus)
        return fail("track request", "the ended job's state did not come back from BACKUP");
    if (job_file_exists("STATUS", job)) return fail("track request", "the job's STATUS file is back");
    end_stage();
    stage("5. extraction");
    if (!extraction()) return false;
    end_stage();
    if (!stop()) return false;
    // Nothing private in any log.
    const std::string logs = traces() + daily_log();
    if (logs.find(kAccountPassword) != std::string::npos)
        return fail("logs", "the account's password is in the clear in a log");
    return true;
}

}  // namespace e2e

// SAP jobs ordered at once by the scheduler-server double through the agent's real processes (the
// listener service, its tracker, the SAP module against the container double's job model), up to
// their job-ended messages; 100, 1,000 and 10,000 jobs. Figures:
//   jobs_per_s            jobs ended per second, from the first order to the last job-ended message
//   p50_ended_ms/p99_..   time from a job's order to its job-ended message at the server
//   p50_started_ms        the same to its first job-started message
//   agent_cpu_ms_per_job  CPU (user + system, /proc/<pid>/stat) of the agent's processes from the
//                         first order to the last job-ended message, per job; and per process:
//                         listener_cpu_ms_per_job, tracker_cpu_ms_per_job, extractor_cpu_ms_per_job
//   <process>_hwm_mb      peak resident memory (VmHWM) of each of the agent's processes
//   in_flight_peak        the most jobs ordered and not yet ended at one time
//   mb_per_1000_in_flight growth of the agent's resident memory (sum of the peaks less the sum at
//                         the first order) per 1,000 jobs at the peak in flight; at 100 jobs it is
//                         mostly the one-off growth of the first order (the module loaded, its
//                         first connection), as the CPU per job at 100 holds that first order's cost
//   tracker_wait_share    the share of the road's time the tracker spent off the CPU (its waits
//                         between passes and its pauses): where it is high, the tracker's wait
//                         sets the pace
// Baseline in the same run: the same jobs driven in-process through the host double (SUBMIT,
// TRACK until ended, STATISTICS) against the same container double; its CPU per job is that of
// the driving thread (the module's work: what the agent's processes do for a job) and that of the
// whole process (with the container double's threads).
//
// Every wait is bounded: the road gives up when no job ended for two minutes, or after 60 s plus
// one second per job. 10,000 jobs take several minutes (run it alone with
// --benchmark_filter=BM_RoadJobs/10000).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/be_connection.h"
#include "runtime/dsect/dsect_one.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_container_setup.h"
#include "tests/e2e/road.h"

namespace {

using Clock = std::chrono::steady_clock;

// "J" and the job's number in four base-36 digits: an order number of five characters.
std::string orderno_of(int i) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s = "J0000";
    for (int at = 4; at >= 1; --at, i /= 36) s[static_cast<std::size_t>(at)] = digits[i % 36];
    return s;
}

// The job's number back from its order number; -1 for another.
int number_of(const std::string& orderno) {
    if (orderno.size() != 5 || orderno[0] != 'J') return -1;
    int n = 0;
    for (std::size_t at = 1; at < 5; ++at) {
        const char c = orderno[at];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        n = n * 36 + d;
    }
    return n;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One process of the agent as /proc shows it.
struct ProcSample {
    std::string name;            // its command name
    long long ticks = 0;         // user + system CPU, in clock ticks
    long long hwm_kb = 0;        // VmHWM
    long long rss_kb = 0;        // VmRSS
};

bool sample_proc(int pid, ProcSample* out) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_file(base + "/stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    out->name = stat.substr(open + 1, close - open - 1);
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int f = 3; f <= 15 && rest >> field; ++f) {
        if (f == 14) utime = std::atoll(field.c_str());
        if (f == 15) stime = std::atoll(field.c_str());
    }
    out->ticks = utime + stime;
    std::istringstream status(read_file(base + "/status"));
    for (std::string l; std::getline(status, l);) {
        if (l.rfind("VmHWM:", 0) == 0) out->hwm_kb = std::atoll(l.c_str() + 6);
        if (l.rfind("VmRSS:", 0) == 0) out->rss_kb = std::atoll(l.c_str() + 6);
    }
    return true;
}

// The agent's processes (every process the road started), sampled now and then: CPU from the
// first sample on, and the peak resident memory of each; a process that ends between two samples
// keeps what its last sample saw.
class AgentWatch {
public:
    explicit AgentWatch(e2e::Road& road) : road_(road) {}

    void sample() {
        for (int pid : road_.road_processes()) {
            ProcSample s;
            if (!sample_proc(pid, &s)) continue;
            std::lock_guard<std::mutex> g(mu_);
            auto it = procs_.find(pid);
            if (it == procs_.end()) {
                // A process found before the first order counts from there; a later one from its start.
                Seen seen;
                seen.first = s;
                if (started_) seen.first.ticks = 0, seen.first.rss_kb = 0;
                it = procs_.emplace(pid, seen).first;
            }
            it->second.last = s;
        }
    }
    void mark_start() {
        sample();
        std::lock_guard<std::mutex> g(mu_);
        started_ = true;
    }

    struct Figures {
        std::map<std::string, double> cpu_s;      // by kind of process
        std::map<std::string, double> hwm_mb;     // by kind: the largest of its processes
        double cpu_total_s = 0;
        double rss_at_start_mb = 0;
        double hwm_total_mb = 0;
        double tracker_cpu_s = 0;
    };
    Figures figures() const {
        Figures f;
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& [pid, seen] : procs_) {
            const std::string kind = kind_of(seen.last.name);
            if (kind.empty()) continue;
            const double cpu = static_cast<double>(seen.last.ticks - seen.first.ticks) / tick;
            f.cpu_s[kind] += cpu;
            f.cpu_total_s += cpu;
            f.hwm_mb[kind] = std::max(f.hwm_mb[kind], static_cast<double>(seen.last.hwm_kb) / 1024.0);
            f.hwm_total_mb += static_cast<double>(seen.last.hwm_kb) / 1024.0;
            f.rss_at_start_mb += static_cast<double>(seen.first.rss_kb) / 1024.0;
        }
        return f;
    }

    // The agent's kinds of process: its listener, its tracker, its extractor; others of the road
    // (the stop program, the container script) are not the agent's.
    static std::string kind_of(const std::string& name) {
        if (name.find("listener") != std::string::npos || name.find("qrnag") != std::string::npos) return "listener";
        if (name.find("P_QRNAT") != std::string::npos || name.find("tracker") != std::string::npos ||
            name.find("qrnat") != std::string::npos)
            return "tracker";
        if (name.find("p_qrnxt") != std::string::npos || name.find("qrnxt") != std::string::npos) return "extractor";
        return "";
    }

private:
    struct Seen {
        ProcSample first;
        ProcSample last;
    };
    e2e::Road& road_;
    mutable std::mutex mu_;
    std::map<int, Seen> procs_;
    bool started_ = false;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[at];
}

// The order number of a job-state record; "" when it cannot be read.
std::string orderno_in(const std::string& version, const std::string& text) {
    DSECT d;
    DSECT_ONE_init(&d);
    std::string orderno;
    if (DSECT_ONE_unpack(version.c_str(), &d, text.data(), text.data() + text.size()) == 1) {
        for (const DSECT_VAR& v : d.vars) {
            if (std::strcmp(v.name, "ORDERNO") == 0) orderno = v.value();
        }
    }
    DSECT_ONE_delete(&d);
    return orderno;
}

constexpr int kOrderThreads = 4;   // orders go out on this many connections at a time

void BM_RoadJobs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::ostringstream report;
        e2e::Road road(report);
        if (!road.start()) {
            state.SkipWithError(("the road did not start: " + road.reason()).c_str());
            return;
        }
        std::vector<Clock::time_point> ordered(static_cast<std::size_t>(n));
        std::vector<Clock::time_point> started(static_cast<std::size_t>(n));
        std::vector<Clock::time_point> ended(static_cast<std::size_t>(n));
        std::vector<bool> has_started(static_cast<std::size_t>(n), false);
        std::vector<bool> has_ended(static_cast<std::size_t>(n), false);
        std::atomic<int> orders_out{0};
        std::atomic<int> ended_count{0};
        std::atomic<int> in_flight_peak{0};
        std::atomic<int> unanswered{0};
        AgentWatch watch(road);
        watch.mark_start();

        // The sampler: the agent's processes once a second, and the jobs in flight.
        std::mutex stop_mu;
        std::condition_variable stop_cv;
        bool stop = false;
        std::thread sampler([&] {
            std::unique_lock<std::mutex> lock(stop_mu);
            while (!stop_cv.wait_for(lock, std::chrono::seconds(1), [&] { return stop; })) {
                lock.unlock();
                watch.sample();
                lock.lock();
            }
        });

        state.ResumeTiming();
        const Clock::time_point begun = Clock::now();
        std::atomic<int> next{0};
        std::vector<std::thread> orderers;
        for (int t = 0; t < std::min(kOrderThreads, n); ++t) {
            orderers.emplace_back([&] {
                for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
                    e2e::RoadJob job;
                    job.orderno = orderno_of(i);
                    ordered[static_cast<std::size_t>(i)] = Clock::now();
                    if (road.order(job).empty()) unanswered.fetch_add(1);
                    const int flying = orders_out.fetch_add(1) + 1 - ended_count.load();
                    for (int peak = in_flight_peak.load(); flying > peak && !in_flight_peak.compare_exchange_weak(peak, flying);) {
                    }
                }
            });
        }
        // Every job's job-ended message at the server, read as the messages come.
        std::size_t seen = 0;
        Clock::time_point last_progress = Clock::now();
        const Clock::time_point give_up = begun + std::chrono::seconds(60 + n);
        bool done = false;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto fresh = road.server().received_since(seen);
            seen += fresh.size();
            for (const auto& m : fresh) {
                for (const auto& [type, text] : m.message.records) {
                    if (type != 7 && type != 11) continue;
                    const int i = number_of(orderno_in(m.message.version, text));
                    if (i < 0 || i >= n) continue;
                    const auto at = static_cast<std::size_t>(i);
                    if (type == 11 && !has_started[at]) {
                        has_started[at] = true;
                        started[at] = m.at;
                    } else if (type == 7 && !has_ended[at]) {
                        has_ended[at] = true;
                        ended[at] = m.at;
                        ended_count.fetch_add(1);
                        last_progress = Clock::now();
                    }
                }
            }
            done = ended_count.load() >= n;
            const Clock::time_point now = Clock::now();
            if (!done && (now > give_up || now - last_progress > std::chrono::seconds(120))) break;
        }
        for (std::thread& t : orderers) t.join();
        Clock::time_point finished = begun;
        for (int i = 0; i < n; ++i) {
            if (has_ended[static_cast<std::size_t>(i)]) finished = std::max(finished, ended[static_cast<std::size_t>(i)]);
        }
        state.PauseTiming();
        {
            std::lock_guard<std::mutex> g(stop_mu);
            stop = true;
        }
        stop_cv.notify_all();
        sampler.join();
        watch.sample();
        if (!done) {
            const std::string why = "only " + std::to_string(ended_count.load()) + " of " + std::to_string(n) +
                                    " jobs ended in time (" + std::to_string(unanswered.load()) + " orders unanswered)";
            state.SkipWithError(why.c_str());
            road.stop();
            return;
        }
        std::vector<double> to_started;
        std::vector<double> to_ended;
        for (int i = 0; i < n; ++i) {
            const auto at = static_cast<std::size_t>(i);
            to_ended.push_back(ms(ended[at] - ordered[at]));
            if (has_started[at]) to_started.push_back(ms(started[at] - ordered[at]));
        }
        const double seconds = ms(finished - begun) / 1000.0;
        const AgentWatch::Figures f = watch.figures();
        state.counters["jobs_per_s"] = n / seconds;
        state.counters["p50_ended_ms"] = percentile(to_ended, 0.50);
        state.counters["p99_ended_ms"] = percentile(to_ended, 0.99);
        state.counters["p50_started_ms"] = percentile(to_started, 0.50);
        state.counters["agent_cpu_ms_per_job"] = f.cpu_total_s * 1000.0 / n;
        for (const auto& [kind, cpu] : f.cpu_s) state.counters[kind + "_cpu_ms_per_job"] = cpu * 1000.0 / n;
        for (const auto& [kind, mb] : f.hwm_mb) state.counters[kind + "_hwm_mb"] = mb;
        state.counters["in_flight_peak"] = in_flight_peak.load();
        state.counters["mb_per_1000_in_flight"] =
            in_flight_peak.load() > 0 ? (f.hwm_total_mb - f.rss_at_start_mb) * 1000.0 / in_flight_peak.load() : 0;
        const auto tracker = f.cpu_s.find("tracker");
        if (tracker != f.cpu_s.end() && seconds > 0)
            state.counters["tracker_wait_share"] = 1.0 - std::min(1.0, tracker->second / seconds);
        road.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RoadJobs)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double thread_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The baseline: the same jobs through the host double in this process, one after the other.
void BM_InProcessJobs(benchmark::State& state) {
    using testsupport::OutputAttrs;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::SapContainerSetup setup;
        testsupport::SapJobModel model{setup.container()};
        model.serve_definitions();
        setup.agent().sap("QRN_MIXED_CASE", "N");
        setup.agent().sap("ENABLE_TRACK", "Y");
        setup.answer("VIRTUAL_BAPI_FOR_CONNECT_TEST",
                     testsupport::BapiReplyBuilder("VIRTUAL_BAPI_FOR_CONNECT_TEST").str());
        testsupport::KestrioHost host(e2e::RoadPrograms::built().build_tree + "/sapmod/libKestrio.so");
        auto action = host.fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
        if (!host.loaded() || action == nullptr) {
            state.SkipWithError("the library did not load");
            return;
        }
        state.ResumeTiming();
        const Clock::time_point begun = Clock::now();
        const double thread_begun = thread_cpu_s();
        const double process_begun = process_cpu_s();
        for (int i = 0; i < n; ++i) {
            testsupport::RequestAttrs request;
            request.job(orderno_of(i), "1")
                .add("REQTYPE", "SUBMIT")
                .add("SAPR3-ACCOUNT", "XBP20ACC")
                .add("SAPR3-JOB_MODE", "CREATE")
                .add("TASKTYPE", "J")
                .add("SAPR3-JOBNAME", "ROADJOB")
                .step(1, {{"STEP_TYPE", "A"}, {"PROGRAM", "RSPARAM"}})
                .step(2, {{"STEP_TYPE", "A"}, {"PROGRAM", "BTCTEST"}});
            testsupport::HostConnection conn{{"LOAD_BALANCING", "NONE"}};
            ULVError err{};
            if (host.methods().Connect(nullptr, conn.get(), request.get(), &err) != 0) {
                state.SkipWithError(err.text);
                return;
            }
            OutputAttrs submitted{OutputAttrs::submit_rooms()};
            action(conn.get(), "SUBMIT", request.get(), submitted.get(), &err);
            for (int pass = 0; pass < 10; ++pass) {
                OutputAttrs out{OutputAttrs::track_rooms()};
                action(conn.get(), "TRACK", request.get(), out.get(), &err);
                if (out.value("JOBSTATUS") == "5") break;
            }
            OutputAttrs stats{OutputAttrs::stats_rooms("", submitted.value("PROCID"))};
            action(conn.get(), "STATISTICS", request.get(), stats.get(), &err);
            host.methods().Disconnect(conn.get(), &err);
        }
        state.counters["jobs_per_s"] = n / (ms(Clock::now() - begun) / 1000.0);
        state.counters["ms_per_job"] = ms(Clock::now() - begun) / n;
        state.counters["driver_cpu_ms_per_job"] = (thread_cpu_s() - thread_begun) * 1000.0 / n;
        state.counters["process_cpu_ms_per_job"] = (process_cpu_s() - process_begun) * 1000.0 / n;
    }
}
BENCHMARK(BM_InProcessJobs)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

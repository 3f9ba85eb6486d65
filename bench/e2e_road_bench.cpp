// SAP jobs ordered at once by the scheduler-server double through the agent's real processes (the
// listener service, its tracker, the SAP module against the container double's job model), up to
// their job-ended messages; 10, 100 and 1,000 jobs. Figures: jobs per second, and per job the
// time from its order to its job-started and to its job-ended message at the server. Baseline in
// the same run: the same jobs driven in-process through the host double (SUBMIT, TRACK until
// ended, STATISTICS) against the same container double. The tracker's event wait sets the pace of
// the road; the ratio to the baseline is reported, not bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "be_connection.h"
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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
        std::vector<e2e::RoadJob> jobs(static_cast<std::size_t>(n));
        std::map<std::string, Clock::time_point> ordered;
        for (int i = 0; i < n; ++i) jobs[static_cast<std::size_t>(i)].orderno = orderno_of(i);
        state.ResumeTiming();
        const Clock::time_point begun = Clock::now();
        for (const e2e::RoadJob& job : jobs) {
            ordered[job.orderno] = Clock::now();
            road.order(job);
        }
        // Every job's job-ended message at the server.
        auto ended = [&] {
            int count = 0;
            for (const auto& m : road.server().received()) {
                for (const auto& r : m.message.records) count += r.first == 7 ? 1 : 0;
            }
            return count >= n;
        };
        const bool done = e2e::Road::eventually(ended, 60 + n);
        const Clock::time_point finished = Clock::now();
        state.PauseTiming();
        if (!done) {
            state.SkipWithError("not every job ended in time");
            road.stop();
            return;
        }
        double to_started = 0;
        double to_ended = 0;
        std::map<std::string, bool> seen_start;
        for (const auto& m : road.server().received()) {
            for (const auto& r : m.message.records) {
                if (r.first != 7 && r.first != 11) continue;
                for (const auto& [orderno, at] : ordered) {
                    if (r.second.find(orderno) == std::string::npos) continue;
                    if (r.first == 7) {
                        to_ended += ms(m.at - at);
                    } else if (!seen_start[orderno]) {
                        seen_start[orderno] = true;
                        to_started += ms(m.at - at);
                    }
                    break;
                }
            }
        }
        state.counters["jobs_per_s"] = n / (ms(finished - begun) / 1000.0);
        state.counters["order_to_started_ms"] = to_started / n;
        state.counters["order_to_ended_ms"] = to_ended / n;
        state.counters["ms_per_job"] = ms(finished - begun) / n;
        road.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RoadJobs)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        testsupport::KestrioHost host(e2e::RoadPrograms::built().kestrio);
        auto action = host.fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
        if (!host.loaded() || action == nullptr) {
            state.SkipWithError("the library did not load");
            return;
        }
        state.ResumeTiming();
        const Clock::time_point begun = Clock::now();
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
    }
}
BENCHMARK(BM_InProcessJobs)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

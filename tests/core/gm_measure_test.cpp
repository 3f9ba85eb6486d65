// Measurements: call statistics, the CSV file and its rotation, the metric files of SaaS mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/gm_measure.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_net.h"
#include "runtime/platform/plat_thread.h"
#include "tests/doubles/json_check.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// Checks what measurements leave on disk, down to the exact text. Timed calls go in as start and
// end pairs and are gathered per function and action until a flush writes them as CSV lines; ready
// records go straight to the CSV file and, in SaaS mode, to a JSON file in METRIC as well. The
// fixture fixes the clock, host name, time zone and agent directory so that results can be
// predicted. A test changes settings by rewriting a table, which also drops the loaded copy.
constexpr std::int64_t kMeasureMarch5 = 1709631007;   // 2024-03-05 09:30:07 UTC
const std::string kHeader =
    "date,time,start_date,start_time,end_date,end_time,measure type,calc type,unit,number_of_measures,value,"
    "proc name,process_id,thread_id,version,comments\n";

// Gives the host name in mixed case, so the metric test can see it turned into lower case; the
// address lookups report failure with 1.
class FixedHost : public plat::Resolver {
public:
    int host_name(std::string& out) override {
        out = "HOST-One";
        return 0;
    }
    int lookup(const std::string&, int, std::vector<plat::NetAddr>&) override { return 1; }
    int name_of(const plat::NetAddr&, bool, std::string&) override { return 1; }
    std::string error_text(int) override { return "none"; }
};

class MeasureTest : public ::testing::Test {
protected:
    MeasureTest() : clock_(kMeasureMarch5) {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        OS_PROC_set_name("qrnag");
        OS_PROC_set_prod_dir(".");
        OS_PROC_set_thread_name("WK1");
        config();
        GM_MEASURE_reset_for_tests();   // the version of this test's CONFIG, not a test's before
        GM_MEASURE_init();
        plat::set_resolver(&host_);
    }
    ~MeasureTest() override {
        // The destructor body runs before host_ is destroyed, so the platform is not left with a
        // pointer to a dead resolver.
        plat::set_resolver(nullptr);
        GM_PARAM_clear();
    }
    // CONFIG with the agent version and the given key/value pairs.
    void config(const std::vector<std::pair<std::string, std::string>>& pairs = {}) {
        // FIX_NUMBER goes in each time because the file is replaced as a whole; without it a test
        // that changes a setting would lose the agent version.
        std::string text = line("FIX_NUMBER", "9.0.21.100");
        for (const auto& [k, v] : pairs) text += line(k, v);
        table("CONFIG", text);
    }
    static std::string line(const std::string& key, const std::string& value) {
        // The value starts after 35 columns and one blank: FIX_NUMBER (10 characters) gets 25 + 1
        // blanks. A key may have at most 35 characters, as the subtraction is unsigned.
        return key + std::string(35 - key.size(), ' ') + " " + value + "\n";
    }
    void table(const std::string& name, const std::string& content) {
        tap_.dir().write("DATA/" + name + ".dat", content);
        GM_PARAM_clear();
    }
    std::string csv_rel(const char* suffix = "") const {
        return "MEASURE/qrnag_" + std::to_string(plat::thread_id()) + suffix + ".csv";
    }
    static std::string agent_version() {
        char v[GM_PARAM_GET_SIZE] = "";
        GM_PARAM_get_agent_version(v, sizeof v);
        return v;
    }
    std::string csv() const { return tap_.dir().read(csv_rel()); }
    // The lines after the header.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = csv();
        std::size_t pos = text.find('\n');
        while (pos != std::string::npos && pos + 1 < text.size()) {
            // For a last line without a newline nl is npos: substr then takes the rest and the
            // loop ends.
            std::size_t nl = text.find('\n', pos + 1);
            out.push_back(text.substr(pos + 1, nl - pos - 1));
            pos = nl;
        }
        return out;
    }
    void call(const char* fn, const char* action, int ms) {
        // 0 opens the pair and 1 closes it; the fake clock moves by ms in between, so the measured
        // time is exactly ms.
        GM_MEASURE_function_calls(0, 0, fn, action);
        clock_->advance_ms(ms);
        GM_MEASURE_function_calls(1, 0, fn, action);
    }
    std::vector<std::string> metric_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error_code form a missing METRIC folder gives an empty list instead of an
        // exception.
        for (const auto& e : std::filesystem::directory_iterator(tap_.dir().path() + "/METRIC", ec)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }
    // total is the sum over count measures, not the average: a total of 10 with a count of 4 is
    // reported as 2.5.
    static GM_MEASURE_record record(int count, double total, const char* name) {
        GM_MEASURE_record r{};
        r.number_of_measures = count;
        std::snprintf(r.start_time, sizeof r.start_time, "093000");
        std::snprintf(r.start_date, sizeof r.start_date, "20240305");
        std::snprintf(r.end_time, sizeof r.end_time, "093007");
        std::snprintf(r.end_date, sizeof r.end_date, "20240305");
        r.measure_type = GM_MEASURE_TYPE_IO;
        r.calc_type = GM_MEASURE_CALC_AVERAGE;
        r.unit = GM_MEASURE_UNIT_MS;
        r.total = total;
        std::snprintf(r.name, sizeof r.name, "%s", name);
        return r;
    }

    testsupport::TraceTap tap_{5};
    testsupport::ScopedFakeClock clock_;
    FixedHost host_;
};

// Two pairs give an AVERAGE line, (10 + 30) / 2 = 20.00, and a single pair a TOTAL line. The 47 ms
// that pass stay within one second, so each time column reads 093007.
TEST_F(MeasureTest, TwoPairsAverageOnePairTotal) {
    call("RFC_READ", "get", 10);
    call("RFC_READ", "get", 30);
    call("BAPI_X", "run", 7);
    GM_MEASURE_write_all_func_stats();
    const std::string pid = std::to_string(plat::process_id());
    const std::string version = agent_version();
    EXPECT_EQ(csv(), kHeader +
                         "20240305,093007,20240305,093007,20240305,093007,FUNC_CALL,AVERAGE,ms,2,\"20.00\",\"qrnag\"," +
                         pid + ",\"WK1\",\"" + version + "\",\"Call RFC_READ action get\"\n" +
                         "20240305,093007,20240305,093007,20240305,093007,FUNC_CALL,TOTAL,ms,1,\"7.00\",\"qrnag\"," +
                         pid + ",\"WK1\",\"" + version + "\",\"Call BAPI_X action run\"\n");
    // The list was emptied: a second flush writes nothing more.
    GM_MEASURE_write_all_func_stats();
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(MeasureTest, CmCallsAndAnEndWithoutStart) {
    GM_MEASURE_function_calls(0, 1, "CM", "submit");
    clock_->advance_ms(5);
    GM_MEASURE_function_calls(1, 1, "CM", "submit");
    GM_MEASURE_function_calls(1, 0, "LONE", "end");   // a record with count 0: skipped at the flush
    GM_MEASURE_write_all_func_stats();
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find(",CM_CALL,TOTAL,ms,1,\"5.00\","), std::string::npos) << lines()[0];
    EXPECT_TRUE(tap_.contains("GM_MEASURE_write_all_func_stats Error no stats in measurement list, nothing to write "));
}

TEST_F(MeasureTest, FunctionCallsSettingUpperNOnly) {
    // With N the call is still timed and traced, but no CSV line follows. config() is enough to
    // switch: the setting is looked up again without a new GM_MEASURE_init.
    config({{"MEASURE_FUNCTION_CALLS", "N"}});
    call("F", "a", 3);
    GM_MEASURE_write_all_func_stats();
    EXPECT_FALSE(tap_.dir().exists(csv_rel()));
    EXPECT_TRUE(tap_.contains("GM_MEASURE_function_calls: Call to F with action a, took 3"));
    config({{"MEASURE_FUNCTION_CALLS", "n"}});
    call("F", "a", 3);
    GM_MEASURE_write_all_func_stats();
    EXPECT_EQ(lines().size(), 1u);
}

// The clock stands at 59002 ms after the second call, below the minute, and at 61003 ms when the
// third ends. That end is added before the flush, hence the count of 3.
TEST_F(MeasureTest, FirstFlushAfterAboutAMinute) {
    call("F", "a", 1);
    clock_->advance_ms(59000);
    call("F", "a", 1);
    EXPECT_FALSE(tap_.dir().exists(csv_rel()));
    clock_->advance_ms(2000);
    call("F", "a", 1);   // more than 60 s after the period began
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find(",AVERAGE,ms,3,\"1.00\","), std::string::npos);
}

TEST_F(MeasureTest, ZeroCountCreatesOnlyTheHeader) {
    // A record without measures is no error: the result is 1 and the total of 5 is left out.
    EXPECT_EQ(GM_MEASURE_write_stats(record(0, 5, "x")), 1);
    EXPECT_EQ(csv(), kHeader);
}

TEST_F(MeasureTest, RotationAfterTheLineThatPassesTheLimit) {
    config({{"LIMIT_LOG_FILE_SIZE", "1"}, {"LIMIT_LOG_VERSIONS", "3"}});
    // Header, filler and newline make 1048567 bytes, 9 short of the 1 MB limit (1048576), so one
    // more line passes it. That line goes into the old file before the rotation, which is why _01
    // contains it.
    tap_.dir().write(csv_rel(), kHeader + std::string(1048576 - kHeader.size() - 10, 'x') + "\n");
    EXPECT_EQ(GM_MEASURE_write_stats(record(1, 1, "small")), 1);
    const std::string rotated = tap_.dir().read(csv_rel("_01"));
    EXPECT_GT(rotated.size(), 1048576u);
    EXPECT_NE(rotated.find("\"small\"\n"), std::string::npos);
    EXPECT_FALSE(tap_.dir().exists(csv_rel()));
    // The next line starts a new file with its header.
    EXPECT_EQ(GM_MEASURE_write_stats(record(1, 1, "next")), 1);
    EXPECT_EQ(csv().rfind(kHeader, 0), 0u);
}

TEST_F(MeasureTest, NoMetricOutsideSaasOrWithUploaderOff) {
    EXPECT_EQ(GM_MEASURE_write_stats(record(2, 4, "io")), 1);
    config({{"INSTALL_CATEGORY", "NEW"}, {"ENABLE_UPLOADER", "N"}});
    EXPECT_EQ(GM_MEASURE_write_stats(record(2, 4, "io")), 1);
    EXPECT_TRUE(metric_files().empty());
}

TEST_F(MeasureTest, SaasMetricIsValidJsonWithEscapedStrings) {
    config({{"INSTALL_CATEGORY", "NEW"}, {"LOGICAL_AGENT_NAME", ""}, {"PHYSICAL_UNIQUE_AGENT_NAME", "Agent-7"}});
    // The quote and backslash must be escaped in the JSON. strings() returns them decoded, so the
    // comparison below uses the plain characters.
    table("SAASCONF", line("SAAS_TENANT_NAME", "Acme\"Corp\\East"));
    EXPECT_EQ(GM_MEASURE_write_stats(record(4, 10, "Daily IO")), 1);
    const std::vector<std::string> files = metric_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].substr(files[0].size() - 5), ".json");
    const std::string json = tap_.dir().read("METRIC/" + files[0]);
    testdoubles::JsonCheck check;
    ASSERT_TRUE(check.valid(json)) << json;
    const std::vector<std::string>& s = check.strings();
    auto has = [&](const std::string& v) { return std::find(s.begin(), s.end(), v) != s.end(); };
    // wk1 comes from the thread name and io from the measure type.
    EXPECT_TRUE(has("morvex.dba.metrics.agent.wk1.io"));
    EXPECT_TRUE(has("rate"));
    EXPECT_TRUE(has("host-one"));
    EXPECT_TRUE(has("tenant_name:acme\"corp\\east"));
    EXPECT_TRUE(has("container_type:agent"));
    EXPECT_TRUE(has("qrn_agent_name:Agent-7"));   // the physical name as it stands
    EXPECT_TRUE(has("qrn_agent_hostname:agent-7"));
    EXPECT_TRUE(has("startdate:20240305"));
    EXPECT_TRUE(has("starttime:093000"));
    EXPECT_TRUE(has("endtime:093007"));
    EXPECT_TRUE(has("number_of_measures:4"));
    EXPECT_TRUE(has("version:" + agent_version()));
    EXPECT_TRUE(has("comments:daily io"));
    // 10 / 4 with six decimals, at the fake clock's second.
    EXPECT_NE(json.find("\"points\": [[1709631007,2.500000]],"), std::string::npos) << json;
    EXPECT_EQ(json.rfind("{\"series\":[{\"metric\": \"morvex.dba.metrics.agent.wk1.io\",", 0), 0u);
}

TEST_F(MeasureTest, TagTable) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"DS", "ag"},   {"AG_CHECK_DISK_FREE_SPACE", "ag"}, {"qrnagmain", "ag"}, {"AGX", "ag"},
        {"ATW1", "atw"}, {"QRNAS", "as"}, {"AS2", "as"}, {"qrnlg", "lg"}, {"LG", "lg"}, {"WK1", "wk1"},
    };
    // Known process names share a short tag, in either case and with a suffix: AGX gives ag and
    // AS2 gives as. WK1 matches none; the call still returns 1, gives the name in lower case and
    // leaves a trace.
    for (const auto& [name, tag] : cases) {
        OS_PROC_set_thread_name(name);
        char out[40];
        EXPECT_EQ(gm_measure_get_metric_proc_tag(out), 1);
        EXPECT_STREQ(out, tag) << name;
    }
    EXPECT_TRUE(tap_.contains("gm_measure_get_metric_proc_tag: Tag for process name 'WK1' is not found."));
}

}  // namespace

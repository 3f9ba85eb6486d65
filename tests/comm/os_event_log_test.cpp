// The event log writer on the platform's stand-ins: events as lines of their source's file,
// source registration as values of its key in the key store.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/comm/os_event.h"
#include "runtime/platform/plat_eventlog.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// The text of a file of the platform state (OS path); empty when missing.
std::string read_log_file(const std::string& path) {
    std::string out;
    // A file that cannot be opened gives empty text, so a missing log shows up as a mismatch with
    // the expected line.
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// One event and where it must end up. The source is what the caller passes and file_source names
// the log that must receive the line; they differ where the writer falls back to its default
// source.
struct EventCase {
    const char* name;
    std::string source;      // "" for none
    std::uint32_t id;
    std::uint16_t type;
    const char* file_source;
    const char* line;        // the line after its time stamp
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// The clock stands at 1700000000, which is why each expected line starts with 2023-11-14 22:13:20.
class EventLogWrite : public ::testing::TestWithParam<EventCase> {
protected:
    testsupport::TraceTap tap{3};
    testsupport::ScopedFakeClock clock{1700000000};
};

TEST_P(EventLogWrite, OneLineUnderItsSource) {
    const EventCase& c = GetParam();
    // An empty source stands for "none given" and is passed on as a null pointer.
    OS_EVENT_writeMessageToEventLog("job 12 ended", c.source.empty() ? nullptr : c.source.c_str(), c.id, c.type);
    const std::string text = read_log_file(plat::event_log_file(c.file_source));
    // Compares the whole file, so a second line would fail as well. Three cases write to the log
    // of MyApp, so each has to start without the lines of the others.
    EXPECT_EQ(text, std::string("2023-11-14 22:13:20\t") + c.line + "\n");
}

// Shows the fallbacks: no source or one of 600 characters goes to ZA_Rirar, the unknown type 3 is
// written as ERROR, and id 0 becomes 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventLogWrite,
    ::testing::Values(EventCase{"Given", "MyApp", 77, OS_EVENT_LOG_WARNING, "MyApp", "WARNING\t77\tjob 12 ended"},
                      EventCase{"NoSource", "", 5, OS_EVENT_LOG_INFORMATION, "ZA_Rirar", "INFORMATION\t5\tjob 12 ended"},
                      EventCase{"SourceTooLong", std::string(600, 's'), 5, OS_EVENT_LOG_SUCCESS, "ZA_Rirar",
                                "SUCCESS\t5\tjob 12 ended"},
                      EventCase{"UnknownTypeIsAnError", "MyApp", 5, 3, "MyApp", "ERROR\t5\tjob 12 ended"},
                      EventCase{"IdZeroIsTen", "MyApp", 0, OS_EVENT_LOG_AUDIT_FAILURE, "MyApp",
                                "AUDIT_FAILURE\t10\tjob 12 ended"}),
    [](const ::testing::TestParamInfo<EventCase>& i) { return std::string(i.param.name); });

class EventLogRegister : public ::testing::Test {
protected:
    // Everything but the event file is fixed, so a repeated call can change one value at most.
    // Returns 1 on success and 2 on failure.
    int prepare(const char* event_file) {
        return OS_EVENT_prepareRegistryForWriteMessageToEventLog("MyApp", 3, "C:\\cat.dll", event_file);
    }
    // Returns the value's type, or 0 when the key opens but the value cannot be read; if the key
    // does not open, the open's error code comes back. The data are the raw bytes as stored, so a
    // number has to be copied out by the caller.
    std::uint32_t get(const char* name, std::string& data) {
        plat::RegKey* key = nullptr;
        std::uint32_t rc = plat::reg_open(plat::Hive::LocalMachine, kKey, plat::kKeyRead, &key);
        if (rc != 0) return rc;
        char buf[512] = {};
        std::uint32_t size = sizeof buf;
        std::uint32_t type = 0;
        rc = plat::reg_get_value(key, name, &type, buf, &size);
        plat::reg_close(key);
        data.assign(buf, size);
        return rc == 0 ? type : 0;
    }
    // Ends in the source name that prepare passes; the two must stay the same, or get would look
    // at another key.
    static constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MyApp";
    testsupport::TraceTap tap{3};
};

TEST_F(EventLogRegister, WritesTheFourValuesOnceAndRewritesOnlyWhatChanged) {
    ASSERT_EQ(prepare("C:\\msg.dll"), 1);
    EXPECT_TRUE(tap.contains("Key not found."));
    std::string data;
    EXPECT_EQ(get("TypesSupported", data), plat::kRegDword);
    std::uint32_t types = 0;
    // Stops the test on a wrong size, so that the memcpy below cannot read past the end of the
    // data.
    ASSERT_EQ(data.size(), sizeof types);
    std::memcpy(&types, data.data(), sizeof types);
    EXPECT_EQ(types, 7u);
    EXPECT_EQ(get("CategoryCount", data), plat::kRegDword);
    EXPECT_EQ(get("EventMessageFile", data), plat::kRegSz);
    // Compared through c_str, which ends at the first NUL, so a terminator stored with the value
    // makes no difference.
    EXPECT_EQ(data.c_str(), std::string("C:\\msg.dll"));

    // Drops the first run's messages, as the loop below takes any line with "successfully" for a
    // write. A repeat with equal values must find the key and write nothing.
    tap.clear();
    ASSERT_EQ(prepare("C:\\msg.dll"), 1);
    EXPECT_TRUE(tap.contains("Key already exists."));
    for (const std::string& line : tap.all()) {
        EXPECT_EQ(line.find("successfully"), std::string::npos) << line;
    }

    tap.clear();
    ASSERT_EQ(prepare("C:\\other.dll"), 1);
    int written = 0;
    // Adds 1 for each line that reports a write. A total of 1 proves that only the event file was
    // rewritten and the other values were left alone.
    for (const std::string& line : tap.all()) written += line.find("successfully") != std::string::npos;
    EXPECT_EQ(written, 1);
    EXPECT_TRUE(tap.contains("EventMessageFile value successfully updated."));
    EXPECT_EQ(get("EventMessageFile", data), plat::kRegSz);
    EXPECT_EQ(data.c_str(), std::string("C:\\other.dll"));
}

TEST_F(EventLogRegister, AKeyThatCannotBeOpenedOrMadeFails) {
    // The denial comes first while the key does not exist, so making it fails. Once the key has
    // been made, the second denial reaches the other path, where opening it fails. Both return 2,
    // and the messages tell them apart.
    plat::reg_test_deny_access(plat::Hive::LocalMachine, kKey, true);
    EXPECT_EQ(prepare("C:\\msg.dll"), 2);
    EXPECT_TRUE(tap.contains("Error adding key. Error: 5"));
    plat::reg_test_deny_access(plat::Hive::LocalMachine, kKey, false);
    ASSERT_EQ(prepare("C:\\msg.dll"), 1);
    plat::reg_test_deny_access(plat::Hive::LocalMachine, kKey, true);
    EXPECT_EQ(prepare("C:\\msg.dll"), 2);
    EXPECT_TRUE(tap.contains("Error opening key. Error: 5"));
    // Lifts the denial set above, which belongs to the key store and not to this fixture.
    plat::reg_test_reset();
}

}  // namespace

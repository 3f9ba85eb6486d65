// Host details: the rhdetails file written and read back, the reader's edge cases, the Host
// element rendered for the machine details reply, the answer lines of a control module,
// the collection interval and the cycle's targets.
#include "runtime/agent/services/ag_collect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_machine.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// Thread starts asked for by the collection cycle, as thread name, blank and data. The two texts
// below are what the resolver hook answers, and a test may change them before it saves a file.
std::vector<std::string> g_collect_forks;
std::string g_host_part;
std::string g_domain;

class Collect : public testing::Test {
protected:
    testsupport::ScopedFakeClock clock;
    testsupport::TraceTap tap;
    testsupport::ConfigTables config{tap.dir()};

    Collect() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        // Writing this file makes the rhdetails folder that the tests save to and read from.
        tap.dir().write("DATA/rhdetails/keep", "");
        g_collect_forks.clear();
        g_host_part = "host1";
        g_domain = "example.com";
        AG_COLLECT_SPEC_HOOKS h{};
        // Answers with the test's own host and domain instead of asking the machine's name
        // service, so the expected file texts hold on any machine. The sizes passed in bound what
        // is written to the caller's buffers.
        h.resolve = [](char*, int, const char*, char* host, int host_size, char* domain, int domain_size) {
            std::snprintf(host, host_size, "%s", g_host_part.c_str());
            std::snprintf(domain, domain_size, "%s", g_domain.c_str());
            return 1;
        };
        // The thread function is not run, so a thread started here never reports its end. The
        // cycle test relies on this to see a second start skipped.
        h.fork = [](const void* data, OS_PROC_thread_fn, const char* name) {
            g_collect_forks.push_back(std::string(name) + " " + static_cast<const char*>(data));
            return 1;
        };
        AG_COLLECT_set_spec_hooks_for_test(&h);
    }
    ~Collect() override {
        AG_COLLECT_set_spec_hooks_for_test(nullptr);
        OS_PROC_set_prod_dir("");
    }
    // NumSockets, OsVer and some other fields stay zero or empty on purpose: the round trip test
    // needs them to show that such fields get no line in the file.
    static HostDetails_Record sample() {
        HostDetails_Record r{};
        std::snprintf(r.PhysicalHostName, sizeof r.PhysicalHostName, "sap01");
        std::snprintf(r.OsType, sizeof r.OsType, "Linux");
        std::snprintf(r.CpuArch, sizeof r.CpuArch, "x86_64");
        r.NumCpu = 8;
        std::snprintf(r.CompType, sizeof r.CompType, "SAP_AS");
        std::snprintf(r.CompUsage, sizeof r.CompUsage, "AppServer");
        std::snprintf(r.ApplType, sizeof r.ApplType, "SAP");
        std::snprintf(r.Account, sizeof r.Account, "100");
        std::snprintf(r.FipsState, sizeof r.FipsState, "Off");
        return r;
    }
};

// The path is given with backslashes relative to the product directory and ends up as
// DATA/rhdetails/x.txt. ResolvedHostName is not in the sample; the save call asks the resolver for
// it. LastUpdate can be compared as fixed text because the clock is fake.
TEST_F(Collect, FileRoundTripLeavesOutEmptyLines) {
    const HostDetails_Record r = sample();
    ASSERT_EQ(GM_COLLECT_saveHostData("DATA\\rhdetails\\x.txt", &r), 1);
    EXPECT_EQ(tap.dir().read("DATA/rhdetails/x.txt"),
              "PhysicalHostName sap01\nResolvedHostName host1.example.com\nOsType Linux\nCpuArch x86_64\nNumCpu 8\n"
              "CompType SAP_AS\nCompUsage AppServer\nApplType SAP\nAccount 100\nFipsState Off\nLastUpdate "
              "20231114221320\n");
    HostDetails_Record back;
    ASSERT_EQ(GM_COLLECT_readHostData("DATA\\rhdetails\\x.txt", &back), 1);
    EXPECT_STREQ(back.ResolvedHostName, "host1.example.com");
    EXPECT_EQ(back.NumCpu, 8);
    // The file has no NumSockets line, and a missing number reads back as 0, so leaving out the
    // line loses nothing.
    EXPECT_EQ(back.NumSockets, 0);
    EXPECT_STREQ(back.Account, "100");
}

// The line member ends with a newline, so a match covers the end of the value. Without it,
// "ResolvedHostName ag" would also be found in a line that goes on with ".corp.net".
struct CollectResolveCase {
    const char* label;
    const char* host;
    const char* domain;
    const char* line;
};

class CollectResolve : public Collect, public testing::WithParamInterface<CollectResolveCase> {};

TEST_P(CollectResolve, ResolvedNameJoinsHostAndDomainOnce) {
    g_host_part = GetParam().host;
    g_domain = GetParam().domain;
    HostDetails_Record r = sample();
    std::snprintf(r.CompUsage, sizeof r.CompUsage, "QrnAgentHost");
    ASSERT_EQ(GM_COLLECT_saveHostData("DATA\\rhdetails\\a.txt", &r), 1);
    EXPECT_NE(tap.dir().read("DATA/rhdetails/a.txt").find(GetParam().line), std::string::npos);
}

// The domain is added with one dot unless the host already ends with it: "ag" and "corp.net" give
// ag.corp.net, and "ag.corp.net" stays as it is. An empty domain adds nothing, not even the dot.
INSTANTIATE_TEST_SUITE_P(Cases, CollectResolve,
                         testing::Values(CollectResolveCase{"Joined", "ag", "corp.net", "ResolvedHostName ag.corp.net\n"},
                                         CollectResolveCase{"AlreadyQualified", "ag.corp.net", "corp.net",
                                                     "ResolvedHostName ag.corp.net\n"},
                                         CollectResolveCase{"NoDomain", "ag", "", "ResolvedHostName ag\n"}),
                         [](const testing::TestParamInfo<CollectResolveCase>& i) { return std::string(i.param.label); });

// Exactly one blank parts the key from its value, so the second blank before Linux belongs to the
// value, while blanks and CR at the end are cut. Of two NumCpu lines the last one counts. Keys are
// compared with their case, so numsockets is passed over and NumSockets stays 0.
TEST_F(Collect, ReaderEdgeCases) {
    tap.dir().write("DATA/rhdetails/r.txt",
                    "OsType  Linux\r\nCpuArch\nNumCpu 4\nNumCpu 6\nnumsockets 2\nLastUpdate 1\nOsVer 5.10   \n");
    HostDetails_Record r;
    ASSERT_EQ(GM_COLLECT_readHostData("DATA\\rhdetails\\r.txt", &r), 1);
    EXPECT_STREQ(r.OsType, " Linux");
    EXPECT_STREQ(r.CpuArch, "");
    EXPECT_EQ(r.NumCpu, 6);
    EXPECT_EQ(r.NumSockets, 0);
    EXPECT_STREQ(r.OsVer, "5.10");
    // A file that cannot be opened gives 0 from the reader; AG_COLLECT_format_response turns the
    // same case into 2.
    EXPECT_EQ(GM_COLLECT_readHostData("DATA\\rhdetails\\missing.txt", &r), 0);
}

// The resolved names are split at "|" and trimmed. Each gets an element in PhysicalHostNames, and
// the first one, a.x, is repeated as the single PhysicalHostName. The node name is escaped for
// XML, and a number missing from the file gives an empty element, not 0.
TEST_F(Collect, HostElementWithSeveralPhysicalNames) {
    tap.dir().write("DATA/rhdetails/h.txt",
                    "ResolvedHostName a.x | b.x\nCompType QRN_Agent\nCompUsage QrnAgentHost\nOsType Linux\n"
                    "NumCpu 2\nFipsState Off\n");
    std::string xml;
    ASSERT_EQ(AG_COLLECT_format_response("agentA", "node<1>", "DATA\\rhdetails\\h.txt", &xml), 1);
    EXPECT_EQ(xml,
              "<Host><RelatedComponentKey><CompType>QRN_Agent</CompType><CompUsage>QrnAgentHost</CompUsage>"
              "<QrnName>agentA</QrnName><NodeID>node&lt;1&gt;</NodeID></RelatedComponentKey><Specification>"
              "<PhysicalHostNames><PhysicalHostName>a.x</PhysicalHostName><PhysicalHostName>b.x</PhysicalHostName>"
              "</PhysicalHostNames><PhysicalHostName>a.x</PhysicalHostName><OsType>Linux</OsType><OsVer></OsVer>"
              "<CpuArch></CpuArch><NumCpu>2</NumCpu><NumSockets></NumSockets><AdditionalAttributes>"
              "</AdditionalAttributes><FIPS_state>Off</FIPS_state></Specification></Host>");
    EXPECT_EQ(AG_COLLECT_format_response("agentA", "", "DATA\\rhdetails\\none.txt", &xml), 2);
}

// The Host elements of a listing read while no file-layer line is wanted (each file whole) are
// those the file layer's line reader gives, for files that test its line rules: CR LF and lone
// CRs, lines cut into 511-character pieces (a piece may start a field of its own), NULs, a
// file too large to be read whole, XML specials.
TEST_F(Collect, HostFilesOfAListingReadAsTheLineReaderReadsThem) {
    const std::string piece(505, 'v');   // "OsVer " and these fill one 511-character piece
    // One line of 70,000 characters and a short field after it, 70,012 bytes in all. The OsType at
    // the end shows whether reading went on to the end of the file.
    const std::string big = std::string(70000, 'x') + "\nOsType Big\n";
    // Lengths matter here. In Pieces, "OsVer " and 505 characters fill 511, so "CpuArch cut"
    // starts a new piece and counts as a field. In CrLfAcrossAPiece, 6 and 504 characters and the
    // CR make 511, which leaves the LF to the next piece. Nuls passes its length of 48, since a
    // plain C string would end at the first NUL.
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"Sample", "PhysicalHostName sap01\nResolvedHostName a.x | b.x|\nNodeID n1\nOsType Linux\nOsVer 6.1\n"
                   "Platform p\nCpuArch x86_64\nNumCpu 8\nNumSockets 2\nCompType SAP_AS\nCompUsage App\n"
                   "ApplType SAP\nAccount 100\nAdditionalAttributes aa\nFipsState Off\nLastUpdate 20261214\n"},
        {"Empty", ""},
        {"LineEnds", "OsType  Linux\r\nCpuArch x\r\r\nOsVer a\rb\nNumCpu 12abc\r\nFipsState On\r"},
        {"Pieces", "OsVer " + piece + "CpuArch cut\nOsType " + std::string(600, 'o') + "\nAccount " +
                       std::string(502, 'a') + "\r\nApplType t\n"},
        {"CrLfAcrossAPiece", "OsVer " + std::string(504, 'w') + "\r\nCpuArch after\n"},
        {"Nuls", std::string("OsType Li\0nux\nCpuArch c\nOsVer v\n\0\nAccount never\n", 48)},
        {"Specials", "OsType <a&b>\"c'\t\nCompType   \nCompUsage x  y  \nNumCpu -3\nOsType second\n"},
        {"TooLargeToReadWhole", big},
    };
    // Takes out the fixture's resolver and thread starter and puts an empty set of hooks in their
    // place for the comparison.
    AG_COLLECT_SPEC_HOOKS none{};
    AG_COLLECT_set_spec_hooks_for_test(&none);
    for (const auto& c : cases) {
        tap.dir().write(std::string("DATA/rhdetails/") + c.label + ".txt", c.text);
        const std::string path = std::string("DATA\\rhdetails\\") + c.label + ".txt";
        std::string by_lines;
        // The reference text, made while the trace levels still let the file layer's lines
        // through. The levels are lowered after it for the second reading.
        ASSERT_EQ(AG_COLLECT_format_response("agentA", "node<1>", path.c_str(), &by_lines), 1) << c.label;
        OS_DIAG_set_debug_level(1);
        OS_DIAG_set_buffered_level(0);
        // Text that is already in the string must survive: the listing appends its Host element,
        // so the expected result is this mark followed by the reference.
        std::string whole = "<kept/>";
        AG_COLLECT_HOST_FILES files;
        EXPECT_EQ(files.format_response("agentA", "node<1>", path.c_str(), &whole), 1) << c.label;
        // The levels go back up before the comparison, so the next case makes its reference text
        // under the same conditions as the first.
        OS_DIAG_set_debug_level(6);
        OS_DIAG_set_buffered_level(5);
        EXPECT_EQ(whole, "<kept/>" + by_lines) << c.label;
    }
}

// A listing whose folder has a key in the registry reads each file whose table key is there
// from the key, as the file layer does; a missing file gives the reader's lines at level 1.
TEST_F(Collect, HostFilesOfAListingFollowTheRegistryAndReportMissingFiles) {
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "A1", 1);
    // Both files exist on disk but only h1 gets a key below. The result then tells for each file
    // whether it was read from the registry or from the disk.
    tap.dir().write("DATA/rhdetails/h1.txt", "OsType FromDisk\n");
    tap.dir().write("DATA/rhdetails/h2.txt", "OsType AlsoDisk\n");
    char key_path[OS_FILE_KEY_PATH_SIZE];
    char key_name[OS_FILE_SUBKEY_SIZE];
    ASSERT_EQ(OS_FILE_reg_filename2key("DATA\\rhdetails\\h1.txt", key_path, key_name), 1);
    plat::RegKey* key = nullptr;
    ASSERT_EQ(plat::reg_create(plat::Hive::LocalMachine, key_path, plat::kKeyAll, &key), 0u);
    // The text line is stored as the name of the value, with an empty string as its data. Read
    // back as a line it is name, "=" and data, that is "OsType FromKey=", which is why the element
    // checked below holds "FromKey=".
    ASSERT_EQ(plat::reg_set_value(key, "OsType FromKey", plat::kRegSz, "", 1), 0u);
    plat::reg_close(key);

    OS_DIAG_set_debug_level(1);
    OS_DIAG_set_buffered_level(0);
    // Drops the lines written during the setup. The comparison at the end is exact, so any earlier
    // line would make it fail.
    tap.clear();
    AG_COLLECT_HOST_FILES files;
    std::string xml;
    EXPECT_EQ(files.format_response("agentA", "", "DATA\\rhdetails\\h1.txt", &xml), 1);
    EXPECT_EQ(files.format_response("agentA", "", "DATA\\rhdetails\\h2.txt", &xml), 1);
    EXPECT_EQ(files.format_response("agentA", "", "DATA\\rhdetails\\gone.txt", &xml), 2);
    AG_COLLECT_HOST_FILES on_disk;   // a listing after the folder's key is gone
    // Empties the registry, so the missing file is now looked for with no key for the folder. The
    // report must be the same as with the key.
    plat::reg_test_reset();
    EXPECT_EQ(on_disk.format_response("agentA", "", "DATA\\rhdetails\\gone.txt", &xml), 2);
    // Copied before the levels are raised again, so the list holds just what the five readings
    // wrote.
    const std::vector<std::string> lines = tap.all();
    OS_DIAG_set_debug_level(6);
    OS_DIAG_set_buffered_level(5);
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    EXPECT_NE(xml.find("<OsType>FromKey=</OsType>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<OsType>AlsoDisk</OsType>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("FromDisk"), std::string::npos) << xml;
    const std::vector<std::string> missing = {
        "GM_COLLECT_readHostData   Cannot open rhdetails file",
        "AG_COLLECT_format_response: Failed to retrieve data from DATA\\rhdetails\\gone.txt"};
    // Two missing files with two lines each make four. Since the whole list is compared, this also
    // proves that reading h1 and h2 wrote nothing at level 1.
    std::vector<std::string> twice = missing;
    twice.insert(twice.end(), missing.begin(), missing.end());
    EXPECT_EQ(lines, twice);
}

// These three values form the file name, SAP_100_app%2f1.txt, with the slash of the host name
// escaped. If one is missing there is no name to save under; the second call has no Account and
// returns 2.
TEST_F(Collect, AnswerLinesNeedApplTypeAccountAndHost) {
    EXPECT_EQ(ag_collect_save_CM_data("<ApplType>SAP</ApplType><Account>100</Account>"
                                      "<PhysicalHostName>app/1</PhysicalHostName><NumCpu>4</NumCpu>"),
              1);
    EXPECT_NE(tap.dir().read("DATA/rhdetails/SAP_100_app%2f1.txt").find("NumCpu 4"), std::string::npos);
    EXPECT_EQ(ag_collect_save_CM_data("<ApplType>SAP</ApplType><PhysicalHostName>h</PhysicalHostName>"), 2);
}

// The control module's LIST data stream (the module answers the scripted lines): every
// line is saved, the last one arriving with the end of the stream included.
TEST_F(Collect, ModuleAnswersAreReadThroughItsListStreamToTheEnd) {
    testsupport::BindingModule cm;
    config.set("FAKE", "CM_LIB_NAME", "scripted_cm");
    config.set("FAKE", "CM_DIR", FAKECM_DIR);
    // Three accounts give three files. NumCpu is only in the first line, to check that the content
    // is saved as well as the name.
    cm.script({.list_lines = {"<ApplType>SAP</ApplType><Account>100</Account><PhysicalHostName>app1</PhysicalHostName>"
                              "<NumCpu>4</NumCpu>",
                              "<ApplType>SAP</ApplType><Account>200</Account><PhysicalHostName>app2</PhysicalHostName>",
                              "<ApplType>SAP</ApplType><Account>300</Account><PhysicalHostName>app3</PhysicalHostName>"}});
    EXPECT_EQ(ag_collect_cm_work("FAKE"), 1);
    EXPECT_NE(tap.dir().read("DATA/rhdetails/SAP_100_app1.txt").find("NumCpu 4\n"), std::string::npos);
    EXPECT_TRUE(tap.dir().exists("DATA/rhdetails/SAP_200_app2.txt"));
    EXPECT_TRUE(tap.dir().exists("DATA/rhdetails/SAP_300_app3.txt"));
    const std::string calls = tap.dir().read("FAKECM.calls");
    EXPECT_NE(calls.find("LIST_DATA_OPEN TEXT=<QRNAG><HEADER><ACTION>QRNAG_GET_APP_SERVER_CPU_SPECS</ACTION>"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find(" OPEN_MODE=READ\n"), std::string::npos);
    std::size_t reads = 0;
    // Counts the reads. Three are expected for three lines: the last line comes together with the
    // end of the stream, so it has to be saved at that point and no fourth read follows.
    for (auto p = calls.find("LIST_DATA_READ NAVIGATE=NEXT"); p != std::string::npos;
         p = calls.find("LIST_DATA_READ", p + 1))
        ++reads;
    EXPECT_EQ(reads, 3u);
    EXPECT_NE(calls.find("LIST_DATA_CLOSE"), std::string::npos);

    // A stream that cannot be opened is neither read nor closed.
    cm.script({.list_open_rc = 7});
    // Empties the record of calls. The calls of the first run include reads and a close, which
    // would spoil the checks that the failed run has none.
    tap.dir().write("FAKECM.calls", "");
    EXPECT_EQ(ag_collect_cm_work("FAKE"), 2);
    const std::string failed = tap.dir().read("FAKECM.calls");
    EXPECT_EQ(failed.find("LIST_DATA_READ"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("LIST_DATA_CLOSE"), std::string::npos) << failed;
    // The module's own error text has to reach the trace, since the return value 2 does not say
    // what went wrong.
    EXPECT_TRUE(tap.contains("fake module: LIST open failed"));
}

TEST_F(Collect, AgentHostFileIsNamedAfterTheAgentAndTakesTheMachineTexts) {
    // The agent's name becomes part of the file name, giving AGENT_agentA.txt.
    config.set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
    ASSERT_EQ(ag_collect_agent_host_work(), 1);
    HostDetails_Record r;
    ASSERT_EQ(GM_COLLECT_readHostData("DATA\\rhdetails\\AGENT_agentA.txt", &r), 1);
    OS_PROC_machine_details m{};
    // The machine is asked a second time and its answers are compared with the file, so the test
    // holds on any system without fixed texts.
    OS_PROC_gather_machine_details(&m);
    EXPECT_STREQ(r.CompType, "QRN_Agent");
    EXPECT_STREQ(r.CompUsage, "QrnAgentHost");
    EXPECT_STREQ(r.Platform, m.os_name);
    EXPECT_STREQ(r.CpuArch, m.cpu_arch);
    EXPECT_STREQ(r.OsType, m.os_type);
    EXPECT_STREQ(r.FipsState, "Off");
}

// The value is the setting's text, null for a setting that is left out, and minutes is the result
// expected for it.
struct CollectIntervalCase {
    const char* label;
    const char* value;
    int minutes;
};

class CollectInterval : public Collect, public testing::WithParamInterface<CollectIntervalCase> {};

TEST_P(CollectInterval, OutOfRangeGives240) {
    if (GetParam().value != nullptr) config.set("CONFIG", "CPU_SPEC_INTERVAL", GetParam().value);
    EXPECT_EQ(GM_COLLECT_getCpuSpecInterval(), GetParam().minutes);
}

// Values from 0 to 10080 minutes, which is seven days, are taken as they are; -5 and 10081 give
// 240. A text that is not a number reads as 0, and 0 is within the range, so "x" gives 0 and not
// the default.
INSTANTIATE_TEST_SUITE_P(Cases, CollectInterval,
                         testing::Values(CollectIntervalCase{"Missing", nullptr, 240}, CollectIntervalCase{"Zero", "0", 0},
                                         CollectIntervalCase{"NotANumber", "x", 0}, CollectIntervalCase{"Negative", "-5", 240},
                                         CollectIntervalCase{"TooLong", "10081", 240}, CollectIntervalCase{"Week", "10080", 10080}),
                         [](const testing::TestParamInfo<CollectIntervalCase>& i) { return std::string(i.param.label); });

TEST_F(Collect, CycleStartsTheHostAndTheMeasuringModulesThenWaits) {
    // Blanks around the names are trimmed and the empty entry at the end is passed over. OS is
    // started as the host thread. Of the rest only SAP starts, because "Y" does not count as
    // switched on for ORA, and UNIX and NOPE have no such setting.
    config.set("CONFIG", "CMLIST", " SAP | OS |UNIX| ORA |NOPE|");
    config.set_sub("APPLMAP", "APPLTYPE", "OS", "UNIX");
    config.set("SAP", "IS_CM_USAGE_MEASURE_ENABLED", "1");
    config.set("ORA", "IS_CM_USAGE_MEASURE_ENABLED", "Y");
    AG_COLLECT_get_specs();
    EXPECT_EQ(g_collect_forks, (std::vector<std::string>{"AG_COLLECT_gather_machine_details OS",
                                                 "AG_COLLECT_get_one_cm_specs SAP"}));
    // One minute short of the default 240, so the cycle is not due and the list stays at two
    // entries. The next minute makes it due.
    clock->advance_ms(239 * 60 * 1000);
    AG_COLLECT_get_specs();
    EXPECT_EQ(g_collect_forks.size(), 2u);
    clock->advance_ms(60 * 1000);
    AG_COLLECT_get_specs();   // the earlier threads still run (the test's starter never ends them)
    EXPECT_EQ(g_collect_forks.size(), 2u);
    EXPECT_TRUE(tap.contains("still runs, skipped"));
}

}  // namespace

// Machine details of the hosts and ON-statement locators through the general-request handler: the
// handler runs on one end of a socket pair and the listener-peer double reads the confirmation and
// the replies on the other; host details and job files are fixtures of the test's agent directory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/services/ag_collect.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/services/ag_general_machine.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_general_test_util.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::ConfigTables;
using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;
using testsupport::TraceTap;
using agreq::agent_request;

using agreq::packed;

class GeneralMachineTest : public ::testing::Test {
public:
    GeneralMachineTest() {
        OS_PROC_set_name("qrnag");
        OS_PROC_set_prod_dir(tap_.dir().path().c_str());
        tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
        tables_.set("CONFIG", "CM_APPL_TYPE", "OS");
        peer_fd_ = peer_.pair();
        session_ = agreq::session_on(peer_fd_);
    }
    ~GeneralMachineTest() override { AG_GENERAL_set_agent_handlers(nullptr); }

    // The confirmation and the reply texts up to LAST; the parts are kept in parts_.
    std::string answer_to(const std::string& request, int expected_rc = 1) {
        const agreq::GeneralReply r = agreq::ask_general(&session_, peer_, request, &err_);
        parts_ = r.parts;
        lasts_ = r.lasts;
        if (expected_rc < 0) {
            EXPECT_NE(r.rc, 1);
        } else {
            EXPECT_EQ(r.rc, expected_rc) << err_.text;
        }
        return r.text;
    }

    // A host-details file named name whose OsType is os (no host name: nothing is resolved).
    void host_file(const std::string& name, const std::string& os) {
        HostDetails_Record rec{};
        std::snprintf(rec.OsType, sizeof rec.OsType, "%s", os.c_str());
        const std::string path = "DATA\\rhdetails\\" + name;
        ASSERT_EQ(GM_COLLECT_saveHostData(path.c_str(), &rec), 1);
    }

    // The run's record file BACKUP\00001_0001.dsect with the given keys.
    void record_file(const std::vector<std::pair<std::string, std::string>>& keys) {
        tap_.dir().write("BACKUP/.keep", "");
        ULVLIST_handle_typ list{};
        ULVLIST_init(&list);
        for (const auto& k : keys) GM_PARAM_list_append(&list, k.first.c_str(), k.second.c_str());
        ASSERT_EQ(GM_PARAM_list_save(&list, "BACKUP\\00001_0001.dsect"), 1);
        GM_PARAM_list_clear(&list);
    }
    // The run's ON-statement file: one record per statement/code pair.
    void onstmt_file(const std::vector<std::pair<std::string, std::string>>& statements) {
        tap_.dir().write("ONSTMT/.keep", "");
        std::string text;
        int number = 1;
        for (const auto& s : statements) {
            DSECT d;
            DSECT_ONE_init(&d);
            d.type = DSECT_TYPE_ONSTMT;
            char n[16];
            std::snprintf(n, sizeof n, "%02d", number++);
            DSECT_ONE_append_dsect_var(&d, "DSECT_ON_NUMBER", n, DF_I2);
            DSECT_ONE_append_dsect_var(&d, "ONSTMT", s.first.c_str(), DF_VAR3);
            DSECT_ONE_append_dsect_var(&d, "ONCODE", s.second.c_str(), DF_VAR3);
            text += packed(d);
            DSECT_ONE_delete(&d);
        }
        DSECT_MSG msg{text.data(), static_cast<int>(text.size())};
        ASSERT_EQ(AG_DSECT_file_write("ONSTMT\\00001_0001.dsect", &msg), 1);
    }
    std::string locator(const std::string& orderno = "00001", const std::string& runno = "1", int rc = 1) {
        return answer_to(agent_request("GET_ONSTMT_LOCATOR_REQUEST",
                                       "<ORDERNO>" + orderno + "</ORDERNO><RUNNO>" + runno + "</RUNNO>"),
                         rc);
    }

    TraceTap tap_{4};
    ConfigTables tables_{tap_.dir()};
    ListenerPeerDouble peer_;
    int peer_fd_ = -1;
    OS_COMM_SESSION session_{};
    ULVError err_{};
    std::vector<std::string> parts_;
    std::vector<std::string> lasts_;
};

// ---------------------------------------------------------------- machine details of the hosts

TEST_F(GeneralMachineTest, MissingOrEmptyHostDirectoryAnswersOneLastPart) {
    const std::string missing = answer_to(agent_request("GET_MACHINE_SPEC_REQUEST"), 2);
    EXPECT_NE(missing.find("<GET_MACHINE_SPEC_response></GET_MACHINE_SPEC_response></BODY></VEXACM>"),
              std::string::npos)
        << missing;
    EXPECT_EQ(parts_.size(), 1u);

    tap_.dir().write("DATA/rhdetails/.keep", "");
    std::filesystem::remove(tap_.dir().path() + "/DATA/rhdetails/.keep");
    const std::string empty = answer_to(agent_request("GET_MACHINE_SPEC_REQUEST"));
    EXPECT_NE(empty.find("<GET_MACHINE_SPEC_response><Hosts></Hosts></GET_MACHINE_SPEC_response></BODY></VEXACM>"),
              std::string::npos)
        << empty;
    EXPECT_EQ(parts_.size(), 1u);
}

// Host elements far beyond one part: every part but the last holds exactly one part's size and the
// parts joined are the whole document with one Host per file.
TEST_F(GeneralMachineTest, ManyHostsAreStreamedInExactParts) {
    tap_.dir().write("DATA/rhdetails/.keep", "");
    std::filesystem::remove(tap_.dir().path() + "/DATA/rhdetails/.keep");
    std::string expected_hosts;
    for (int i = 0; i < 150; ++i) {
        const std::string name = "host" + std::to_string(i);
        host_file(name, "Linux-" + std::string(200, static_cast<char>('a' + i % 26)));
    }
    const std::string all = answer_to(agent_request("GET_MACHINE_SPEC_REQUEST", "", "<Name>srv</Name>"));
    ASSERT_GT(parts_.size(), 2u);
    for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
        EXPECT_EQ(parts_[i].size(), AG_GENERAL_HOSTS_PART) << i;
        EXPECT_EQ(lasts_[i], " ") << i;
    }
    EXPECT_EQ(lasts_.back(), "L");
    EXPECT_EQ(all.rfind("<?xml", 0), 0u);
    EXPECT_NE(all.find("<GET_MACHINE_SPEC_response><Hosts><Host"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 52), "</Hosts></GET_MACHINE_SPEC_response></BODY></VEXACM>");
    std::size_t hosts = 0;
    for (std::size_t at = all.find("<Host "); at != std::string::npos; at = all.find("<Host ", at + 1)) ++hosts;
    for (std::size_t at = all.find("<Host>"); at != std::string::npos; at = all.find("<Host>", at + 1)) ++hosts;
    EXPECT_EQ(hosts, 150u);
    for (int i = 0; i < 150; i += 37) {
        EXPECT_NE(all.find("Linux-" + std::string(200, static_cast<char>('a' + i % 26))), std::string::npos) << i;
    }

    // Without trace lines wanted each file is read whole: the same parts.
    const std::vector<std::string> traced = parts_;
    const agreq::GeneralReply quiet =
        agreq::ask_general(&session_, peer_, agent_request("GET_MACHINE_SPEC_REQUEST", "", "<Name>srv</Name>"), &err_,
                           2000, {}, [] {
                               OS_DIAG_set_debug_level(0);
                               OS_DIAG_set_buffered_level(0);
                           });
    EXPECT_EQ(quiet.rc, 1);
    EXPECT_EQ(quiet.parts, traced);
    EXPECT_EQ(quiet.text, all);
}

// ---------------------------------------------------------------- ON-statement locators

TEST_F(GeneralMachineTest, LocatorAnswersStatementsWithCoordinatesOfTheMatchedOnes) {
    record_file({{"DSECT_ON_MATCH", "YNY"},
                 {"ONSTMT_LOCATOR_1", "3||5"},
                 {"ONSTMT_LOCATOR_2", "9|9|9|9|9|9|9|9|9|9|9|9"}});
    onstmt_file({{"*ERR<*", "OK"}, {"WARN", "NOTOK"}});
    const std::string r = locator();
    const char* const expected =
        "<GET_ONSTMT_LOCATOR_response><ONSTMT_LIST>"
        "<ONSTMT><NUM>1</NUM><MATCH>Y</MATCH><ONSTMT_CASE_SENSITIVE>Y</ONSTMT_CASE_SENSITIVE>"
        "<STMT><TEXT>*ERR&lt;*</TEXT><FROMLINE>3</FROMLINE><TOLINE>5</TOLINE><FROMLINEMATCH>3</FROMLINEMATCH>"
        "<TOLINEMATCH>5</TOLINEMATCH><FROMPOSMATCH>1</FROMPOSMATCH><TOPOSMATCH>200</TOPOSMATCH></STMT>"
        "<CODE><TEXT>OK</TEXT><FROMLINE></FROMLINE><TOLINE></TOLINE><FROMLINEMATCH></FROMLINEMATCH>"
        "<TOLINEMATCH></TOLINEMATCH><FROMPOSMATCH>1</FROMPOSMATCH><TOPOSMATCH>1</TOPOSMATCH></CODE></ONSTMT>"
        "<ONSTMT><NUM>2</NUM><MATCH>N</MATCH><ONSTMT_CASE_SENSITIVE>Y</ONSTMT_CASE_SENSITIVE>"
        "<STMT><TEXT>WARN</TEXT></STMT><CODE><TEXT>NOTOK</TEXT></CODE></ONSTMT>"
        "<ONSTMT><NUM>3</NUM><MATCH>Y</MATCH><ONSTMT_CASE_SENSITIVE>Y</ONSTMT_CASE_SENSITIVE>"
        "<STMT><TEXT></TEXT><FROMLINE></FROMLINE><TOLINE></TOLINE><FROMLINEMATCH></FROMLINEMATCH>"
        "<TOLINEMATCH></TOLINEMATCH><FROMPOSMATCH>1</FROMPOSMATCH><TOPOSMATCH>200</TOPOSMATCH></STMT>"
        "<CODE><TEXT></TEXT><FROMLINE></FROMLINE><TOLINE></TOLINE><FROMLINEMATCH></FROMLINEMATCH>"
        "<TOLINEMATCH></TOLINEMATCH><FROMPOSMATCH>1</FROMPOSMATCH><TOPOSMATCH>1</TOPOSMATCH></CODE></ONSTMT>"
        "</ONSTMT_LIST></GET_ONSTMT_LOCATOR_response></BODY></VEXACM>";
    EXPECT_NE(r.find(expected), std::string::npos) << r;
}

TEST_F(GeneralMachineTest, LocatorKeepsAllTwelveCoordinatesInOrder) {
    record_file({{"DSECT_ON_MATCH", "Y"}, {"ONSTMT_LOCATOR_1", "1|2|3|4|5|6 |7|8|9|10|11|12|13"}});
    onstmt_file({{"S", "C"}});
    const std::string r = locator("00001", "0001");
    EXPECT_NE(r.find("<STMT><TEXT>S</TEXT><FROMLINE>1</FROMLINE><TOLINE>2</TOLINE><FROMLINEMATCH>3</FROMLINEMATCH>"
                     "<TOLINEMATCH>4</TOLINEMATCH><FROMPOSMATCH>5</FROMPOSMATCH><TOPOSMATCH>6</TOPOSMATCH></STMT>"
                     "<CODE><TEXT>C</TEXT><FROMLINE>7</FROMLINE><TOLINE>8</TOLINE><FROMLINEMATCH>9</FROMLINEMATCH>"
                     "<TOLINEMATCH>10</TOLINEMATCH><FROMPOSMATCH>11</FROMPOSMATCH><TOPOSMATCH>12</TOPOSMATCH>"),
              std::string::npos)
        << r;
}

TEST_F(GeneralMachineTest, CaseSensitivitySettingIsEchoedNormalised) {
    record_file({{"DSECT_ON_MATCH", "N"}});
    onstmt_file({{"S", "C"}});
    struct Case {
        const char* setting;
        const char* echoed;
    };
    for (const Case& c : {Case{"no", "NO"}, Case{"abc", "YBC"}, Case{nullptr, "Y"}}) {
        SCOPED_TRACE(c.echoed);
        if (c.setting != nullptr) {
            tables_.set("CONFIG", "ONSTMT_CASE_SENSITIVE", c.setting);
        } else {
            tables_.set("CONFIG", "ONSTMT_CASE_SENSITIVE", "");
        }
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
        const std::string r = locator();
        EXPECT_NE(r.find(std::string("<ONSTMT_CASE_SENSITIVE>") + c.echoed + "</ONSTMT_CASE_SENSITIVE>"),
                  std::string::npos)
            << r;
    }
}

TEST_F(GeneralMachineTest, LocatorFailuresAnswerTheExceptionDocument) {
    struct Case {
        const char* name;
        std::function<void(GeneralMachineTest*)> setup;
        std::string orderno;
        std::string message;
    };
    const std::string file = "ONSTMT\\00001_0001.dsect";
    const Case cases[] = {
        {"no record file", [](GeneralMachineTest*) {}, "00001",
         "Error loading the job's information. OnStmt locator request cannot be processed"},
        {"an order number that leaves the job folders",
         [](GeneralMachineTest* t) { t->record_file({{"DSECT_ON_MATCH", "Y"}}); }, "..\\..\\x",
         "Error loading the job's information. OnStmt locator request cannot be processed"},
        {"no statements matched", [](GeneralMachineTest* t) { t->record_file({{"DSECT_ON_MATCH", ""}}); }, "00001",
         "No OnStmt exist for this job"},
        {"no ON-statement file", [](GeneralMachineTest* t) { t->record_file({{"DSECT_ON_MATCH", "Y"}}); }, "00001",
         "Required ONSTMT file '" + file + "' not found. Request cannot be processed"},
        {"an ON-statement file that is not framed",
         [](GeneralMachineTest* t) {
             t->record_file({{"DSECT_ON_MATCH", "Y"}});
             t->tap_.dir().write("ONSTMT/00001_0001.dsect", "garbage");
         },
         "00001", "Cannot read ONSTMT file '" + file + "'. Request cannot be processed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tap_.dir().path() + "/BACKUP");
        std::filesystem::remove_all(tap_.dir().path() + "/ONSTMT");
        c.setup(this);
        const std::string r = locator(c.orderno, "1", -1);
        EXPECT_NE(r.find("<Error><Code>AGT7911</Code><Message>" + c.message +
                         "</Message><Source>QRN_AGENT</Source><Severity>E</Severity>"),
                  std::string::npos)
            << r;
        EXPECT_EQ(r.find("ONSTMT_LIST"), std::string::npos);
    }
}

}   // namespace

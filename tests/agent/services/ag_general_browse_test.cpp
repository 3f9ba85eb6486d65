// Remote browse through the general-request handler against the browse module double: the
// handler runs beside the listener-peer double, which reads the confirmation and the parts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/services/ag_general_browse.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_general_test_util.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/security_module.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;
using testsupport::TraceTap;

using testsupport::BrowseModule;

struct Body {
    std::string target = "hostB";
    std::string via = "agentA";
    std::string protocol = "S";
    std::string run_as = "dom\\alice";
    std::string path = "/data";
    std::string max = "10";
    std::string extra = "<PASSWORD_KEY>secret1</PASSWORD_KEY><SSH_PORT_NUMBER>22</SSH_PORT_NUMBER>";
};

std::string browse_request(const std::string& action, const Body& b) {
    return agreq::agent_request(action, "<TARGET>" + b.target + "</TARGET><VIA>" + b.via + "</VIA><RH_CONN_PROTOCOL>" +
                                            b.protocol + "</RH_CONN_PROTOCOL><RUN_AS>" + b.run_as + "</RUN_AS><PATH>" +
                                            b.path + "</PATH><MAX_ENTRIES>" + b.max + "</MAX_ENTRIES>" + b.extra);
}

class BrowseTest : public ::testing::Test {
protected:
    BrowseTest() {
        OS_PROC_set_name("qrnag");
        sec_.config().set("CONFIG", "CM_APPL_TYPE", "SAP");
        sec_.config().set("CONFIG", "CMLIST", "SAP");
        sec_.config().scripted_module("SAP");
        sec_.config().set("SAP", "DOMAIN", "dom");
        tap_.dir().write("TEMP/.keep", "");
        AG_ATTACH_find_init();
        peer_fd_ = peer_.pair();
        session_ = agreq::session_on(peer_fd_);
    }
    ~BrowseTest() override { AG_ATTACH_find_disconnect(1); }

    // The reply parts up to LAST; the handler's result in rc_.
    std::string browse(const std::string& action, const Body& b) {
        const agreq::GeneralReply r = agreq::ask_general(&session_, peer_, browse_request(action, b), &err_, 3000, {},
                                                         [this] {
                                                             if (!quiet_) return;
                                                             OS_DIAG_set_debug_level(0);
                                                             OS_DIAG_set_buffered_level(0);
                                                         });
        rc_ = r.rc;
        parts_ = r.parts;
        return r.text;
    }
    std::string first(const Body& b = Body{}) { return browse("REMOTEBROWSEFIRST_REQUEST", b); }

    TraceTap tap_{4};
    testsupport::SecurityModule sec_{tap_.dir()};
    BrowseModule module_;
    ListenerPeerDouble peer_;
    int peer_fd_ = -1;
    OS_COMM_SESSION session_{};
    ULVError err_{};
    int rc_ = 0;
    std::vector<std::string> parts_;
    bool quiet_ = false;   // the handler's thread wants no trace line
};

std::string error_of(const std::string& code, const std::string& message) {
    return "<Error><Code>" + code + "</Code><Message>" + message +
           "</Message><Source>QRN_AGENT</Source><Severity>E</Severity><ExtendedMessage></ExtendedMessage></Error>"
           "</BODY></VEXACM>";
}

TEST_F(BrowseTest, RequestsThatCannotBeBrowsedAnswerCodeTwo) {
    struct Case {
        const char* name;
        Body body;
        std::string message;
    };
    Body no_via;
    no_via.via = "a";
    Body no_target;
    no_target.target = "";
    Body no_protocol;
    no_protocol.protocol = "";
    Body bad_protocol;
    bad_protocol.protocol = "X";
    Body no_owner;
    no_owner.run_as = "";
    Body zero_max;
    zero_max.max = "0";
    Body climbing;
    climbing.target = "..\\..\\x";
    const Case cases[] = {
        {"no via agent", no_via, "Via Agent was not supplied."},
        {"no target", no_target, "Target was not supplied."},
        {"no protocol", no_protocol, "No connection protocol was supplied for Remote Host: hostB."},
        {"unknown protocol", bad_protocol, "Unknown connection protocol: X for Remote Host hostB."},
        {"no owner", no_owner, "Run As was not supplied."},
        {"no entries allowed", zero_max, "Invalid value for MAX_ENTRIES parameter 0"},
        {"a target leaving TEMP", climbing, "Unable to build user file type."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = first(c.body);
        EXPECT_EQ(rc_, 2);
        EXPECT_NE(r.find("<BODY><TARGET>" + c.body.target + "</TARGET>"), std::string::npos) << r;
        EXPECT_NE(r.find(error_of("2", c.message)), std::string::npos) << r;
        EXPECT_EQ(r.find("_response>"), std::string::npos) << r;
    }
}

TEST_F(BrowseTest, ModuleReceivesTheBrowseAttributesAndEntriesAreListed) {
    FakeBrowseScript s;
    std::snprintf(s.entries, sizeof s.entries, "%s",
                  "0|a<b.txt|12|20261201|\n1|sub|0|20261130|\n2|System|||C:|fixed\n");
    module_.script(s);
    Body b;
    b.target = "agentA";   // the agent itself: protocol U
    b.protocol = "";
    const std::string r = first(b);
    EXPECT_EQ(rc_, 1) << r;
    EXPECT_EQ(module_.attrs(),
              "OWNER=dom\\alice\nCONNECTION_PROTOCOL=U\nTARGET_MACHINE=agentA\nSSH_PORT_NUMBER=22\nPASS_KEY_FLAG=\n"
              "PASSWORD_KEY=secret1\nKEY_PASSPHRASE=\nSSH_ENC_ALG=\nSSH_COMPRESSION=\nPATH=/data\nFILTER=*\n"
              "ACTION=REMOTEBROWSEFIRST_REQUEST\n");
    EXPECT_NE(r.find("<REMOTEBROWSEFIRST_response><TARGET>agentA</TARGET><VIA>agentA</VIA><RH_CONN_PROTOCOL>"
                     "</RH_CONN_PROTOCOL><PATH>/data</PATH><LIST><FILE><NAME>a&lt;b.txt</NAME><SIZE>12</SIZE>"
                     "<MODIFIED_DATE>20261201</MODIFIED_DATE></FILE><FOLDER><NAME>sub</NAME><SIZE>0</SIZE>"
                     "<MODIFIED_DATE>20261130</MODIFIED_DATE></FOLDER><DRIVE><NAME>C:</NAME><TYPE>fixed</TYPE>"
                     "<LABEL>System</LABEL></DRIVE></LIST></REMOTEBROWSEFIRST_response></BODY></VEXACM>"),
              std::string::npos)
        << r;
    // The password file names the domain and user and holds no secret in the clear.
    const std::string file = "TEMP/RBfile_agentA_dom_alice";
    ASSERT_TRUE(tap_.dir().exists(file));
    EXPECT_EQ(tap_.dir().read(file).find("secret1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((tap_.dir().path() + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BrowseTest, AnEmptyPathAnswersTheDirectoryTheModuleResolved) {
    FakeBrowseScript s;
    std::snprintf(s.resolved_path, sizeof s.resolved_path, "/home/alice");
    module_.script(s);
    Body b;
    b.path = "";
    const std::string r = first(b);
    EXPECT_EQ(rc_, 1);
    EXPECT_NE(module_.attrs().find("PATH=.\n"), std::string::npos);
    EXPECT_NE(r.find("<PATH>/home/alice</PATH><LIST></LIST></REMOTEBROWSEFIRST_response>"), std::string::npos) << r;
}

TEST_F(BrowseTest, MaxEntriesCutsFilesButNotDrivesWithAWarning) {
    FakeBrowseScript s;
    std::snprintf(s.entries, sizeof s.entries, "%s", "2|L|||C:|fixed\n2|M|||D:|cd\n");
    s.generated = 5;
    s.name_length = 3;
    module_.script(s);
    Body b;
    b.max = "2";
    const std::string r = first(b);
    EXPECT_EQ(rc_, 1);
    std::size_t files = 0;
    for (std::size_t at = r.find("<FILE>"); at != std::string::npos; at = r.find("<FILE>", at + 1)) ++files;
    EXPECT_EQ(files, 2u);
    EXPECT_NE(r.find("<DRIVE><NAME>D:</NAME>"), std::string::npos);
    EXPECT_NE(r.find("</LIST><Error><Code>2</Code><Message>Number of Entries 5 exceeds max limit 2, first 2 entries "
                     "returned, please narrow your search by using the filter field</Message><Source>QRN_AGENT"
                     "</Source><Severity>W</Severity>"),
              std::string::npos)
        << r;
}

TEST_F(BrowseTest, OwnerFormsShareOnePasswordFileReadByContinuations) {
    module_.script(FakeBrowseScript{});
    Body cont;
    cont.extra = "";
    const std::string missing = browse("REMOTEBROWSECONT_REQUEST", cont);
    EXPECT_EQ(rc_, 2);
    EXPECT_NE(missing.find(error_of("2", "Unable to open file for read.")), std::string::npos) << missing;

    Body b;
    b.run_as = "alice@dom";
    first(b);
    EXPECT_EQ(rc_, 1);
    EXPECT_TRUE(tap_.dir().exists("TEMP/RBfile_hostB_dom_alice"));
    const std::string r = browse("REMOTEBROWSECONT_REQUEST", cont);   // dom\alice, no secrets carried
    EXPECT_EQ(rc_, 1) << r;
    EXPECT_NE(module_.attrs().find("OWNER=alice@dom\n"), std::string::npos) << module_.attrs();
    EXPECT_NE(module_.attrs().find("PASSWORD_KEY=secret1\nKEY_PASSPHRASE=\n"), std::string::npos);
    EXPECT_NE(module_.attrs().find("SSH_PORT_NUMBER=22\n"), std::string::npos);

    Body bare;
    bare.run_as = "alice";   // the domain of the module's table
    first(bare);
    EXPECT_EQ(rc_, 1);
}

// Without trace lines wanted, a first request writes over the earlier file of its target and
// owner only where that leaves what deleting and creating it would: whatever was there before
// (longer lines, a file others may read, a second name of another file, a link to another file),
// the file afterwards is the owner's alone and holds exactly the new lines, and nothing else
// changed.
TEST_F(BrowseTest, AFirstRequestLeavesOnlyItsOwnPasswordFile) {
    module_.script(FakeBrowseScript{});
    const std::string file = tap_.dir().path() + "/TEMP/RBfile_hostB_dom_alice";
    const std::string other = tap_.dir().path() + "/TEMP/other";
    const struct {
        const char* label;
        std::function<void()> before;
    } cases[] = {
        {"LongerLines",
         [&] {
             Body longer;
             longer.extra = "<PASSWORD_KEY>" + std::string(600, 'p') + "</PASSWORD_KEY><SSH_ENC_ALG>" +
                            std::string(300, 'e') + "</SSH_ENC_ALG>";
             first(longer);
         }},
        {"OthersMayRead",
         [&] {
             tap_.dir().write("TEMP/RBfile_hostB_dom_alice", "old\n");
             ::chmod(file.c_str(), 0640);
         }},
        {"SecondName",
         [&] {
             tap_.dir().write("TEMP/other", "keep\n");
             ::chmod(other.c_str(), 0600);
             ::link(other.c_str(), file.c_str());
         }},
        {"Link", [&] {
             tap_.dir().write("TEMP/other", "keep\n");
             ::chmod(other.c_str(), 0600);
             ::symlink(other.c_str(), file.c_str());
         }},
    };
    Body cont;
    cont.extra = "";
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        std::filesystem::remove(other);
        c.before();
        quiet_ = true;
        first();
        EXPECT_EQ(rc_, 1) << c.label;
        const std::string r = browse("REMOTEBROWSECONT_REQUEST", cont);
        quiet_ = false;
        EXPECT_EQ(rc_, 1) << c.label << r;
        EXPECT_NE(module_.attrs().find("PASSWORD_KEY=secret1\nKEY_PASSPHRASE=\nSSH_ENC_ALG=\n"), std::string::npos)
            << c.label << module_.attrs();
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.label;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.label;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.label;
        EXPECT_EQ(st.st_nlink, 1u) << c.label;
        const std::string text = tap_.dir().read("TEMP/RBfile_hostB_dom_alice");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << c.label;
        EXPECT_EQ(text.back(), '\n') << c.label;
        if (std::filesystem::exists(other)) {
            EXPECT_EQ(tap_.dir().read("TEMP/other"), "keep\n") << c.label;
        }
    }
}

TEST_F(BrowseTest, AModuleFailureAnswersItsCodeAndText) {
    FakeBrowseScript s;
    s.open_rc = 17;
    module_.script(s);
    const std::string r = first();
    EXPECT_EQ(rc_, 2);
    EXPECT_NE(r.find(error_of("17", "fake browse: cannot list the directory")), std::string::npos) << r;
}

// Every part but the last ends where the next entry would reach the buffer's size with the
// usual headroom (or with its own size, when larger), and no earlier: plain names, names whose
// escaped entry just passes the headroom, and the longest names of escaped characters.
TEST_F(BrowseTest, PartsAreCutBeforeTheFirstEntryThatWouldNotFit) {
    const struct {
        int count;
        int length;
        char c;
    } cases[] = {{1000, 24, 'f'}, {120, 150, '&'}, {30, 511, '"'}};
    for (const auto& c : cases) {
        FakeBrowseScript s;
        s.generated = c.count;
        s.name_length = c.length;
        s.name_char = c.c;
        module_.script(s);
        Body b;
        b.max = "100000";
        const std::string all = first(b);
        ASSERT_EQ(rc_, 1) << c.length;
        ASSERT_GT(parts_.size(), 2u) << c.length;
        const auto fits = [](std::size_t text, std::size_t entry) {
            return text + std::max<std::size_t>(800, entry) < AG_GENERAL_BROWSE_PART;
        };
        for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
            const std::string& part = parts_[i];
            const std::string& next = parts_[i + 1];
            ASSERT_EQ(next.rfind("<FILE>", 0), 0u) << c.length << " part " << i;
            const std::size_t next_entry = next.find("</FILE>") + 7;
            const std::size_t last = part.rfind("<FILE>");
            ASSERT_NE(last, std::string::npos);
            EXPECT_FALSE(fits(part.size(), next_entry)) << c.length << " part " << i;
            EXPECT_TRUE(fits(last, part.size() - last)) << c.length << " part " << i;
        }
        std::size_t files = 0;
        for (std::size_t at = all.find("<FILE>"); at != std::string::npos; at = all.find("<FILE>", at + 1)) ++files;
        EXPECT_EQ(files, static_cast<std::size_t>(c.count)) << c.length;
    }
}

// The text of a field as the answer carries it.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\t': out += "&#9;"; break;
        case '\r': out += "&#13;"; break;
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string file_xml(const std::string& tag, const std::string& name, const std::string& size,
                     const std::string& date) {
    return "<" + tag + "><NAME>" + escaped(name) + "</NAME><SIZE>" + escaped(size) + "</SIZE><MODIFIED_DATE>" +
           escaped(date) + "</MODIFIED_DATE></" + tag + ">";
}

// The whole answer, part by part: a part goes out before the entry that would bring it to the
// buffer's size with the usual headroom (or with the entry's own size, when larger), and before
// the closing tags when they would not fit.
std::vector<std::string> expected_parts(const std::vector<std::string>& entries, const std::string& after_list) {
    std::string text = "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><QRN_Agent>agentA</QRN_Agent>"
                       "<ACTION>REMOTEBROWSEFIRST_REQUEST</ACTION></HEADER><BODY><REMOTEBROWSEFIRST_response>"
                       "<TARGET>hostB</TARGET><VIA>agentA</VIA><RH_CONN_PROTOCOL>S</RH_CONN_PROTOCOL>"
                       "<PATH>/data</PATH><LIST>";
    std::vector<std::string> parts;
    for (const std::string& e : entries) {
        if (text.size() + std::max<std::size_t>(800, e.size()) >= AG_GENERAL_BROWSE_PART) {
            parts.push_back(text);
            text.clear();
        }
        text += e;
    }
    if (text.size() + std::strlen("REMOTEBROWSEFIRST_response") + 50 >= AG_GENERAL_BROWSE_PART) {
        parts.push_back(text);
        text.clear();
    }
    parts.push_back(text + "</LIST>" + after_list + "</REMOTEBROWSEFIRST_response></BODY></VEXACM>");
    return parts;
}

// The answer is exactly the expected text, part for part: names with characters to escape,
// names of the longest length, empty fields, an empty folder, entries over many parts and a
// listing cut at the limit.
TEST_F(BrowseTest, TheAnswerIsExactlyTheExpectedText) {
    std::string long_name;
    for (int i = 0; long_name.size() < 511; ++i) long_name += "&<>\"'x\t"[i % 7];
    const std::string awkward = std::string("0|a<b>&\"c'\td.txt|12|20261201|\n") + "1|x&y\r|0|20261130|\n" +
                                "2|L\"1'|||C:|<fixed>\n" + "0|" + long_name + "|4096|20261202|\n" + "0|nosize|||\n" +
                                "1|\x01\xe9t\xe9|7|20261203|\n";
    const std::vector<std::string> awkward_xml = {
        file_xml("FILE", "a<b>&\"c'\td.txt", "12", "20261201"),
        file_xml("FOLDER", "x&y\r", "0", "20261130"),
        "<DRIVE><NAME>C:</NAME><TYPE>&lt;fixed&gt;</TYPE><LABEL>L&quot;1'</LABEL></DRIVE>",
        file_xml("FILE", long_name, "4096", "20261202"),
        file_xml("FILE", "nosize", "", ""),
        file_xml("FOLDER", "\x01\xe9t\xe9", "7", "20261203"),
    };
    const auto generated = [](int count, int length, char c) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(file_xml("FILE", std::string(static_cast<std::size_t>(length), c), std::to_string(i),
                                   "20261214031500"));
        return out;
    };
    const auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* label;
        std::string entries;
        int count;
        int length;
        char c;
        std::string max;
        std::vector<std::string> xml;
        std::string after_list;
    } cases[] = {
        {"awkward names", awkward, 0, 0, 'f', "10", awkward_xml, ""},
        {"empty folder", "", 0, 0, 'f', "10", {}, ""},
        {"many parts", awkward, 2500, 60, '&', "100000", joined(awkward_xml, generated(2500, 60, '&')), ""},
        {"entries above the headroom", "", 120, 150, '<', "100000", generated(120, 150, '<'), ""},
        {"plain names", "", 3000, 24, 'f', "100000", generated(3000, 24, 'f'), ""},
        {"cut at the limit", "", 5, 3, 'f', "3", generated(3, 3, 'f'),
         "<Error><Code>2</Code><Message>Number of Entries 5 exceeds max limit 3, first 3 entries returned, please "
         "narrow your search by using the filter field</Message><Source>QRN_AGENT</Source><Severity>W</Severity>"
         "<ExtendedMessage></ExtendedMessage></Error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeBrowseScript s;
        std::snprintf(s.entries, sizeof s.entries, "%s", c.entries.c_str());
        s.generated = c.count;
        s.name_length = c.length;
        s.name_char = c.c;
        module_.script(s);
        Body b;
        b.max = c.max;
        first(b);
        EXPECT_EQ(rc_, 1);
        const std::vector<std::string> want = expected_parts(c.xml, c.after_list);
        ASSERT_EQ(parts_.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(parts_[i], want[i]) << "part " << i;
    }
}

// Names that grow six-fold when escaped never push a part beyond the buffer.
TEST_F(BrowseTest, LongEscapedNamesNeverOverflowAPart) {
    FakeBrowseScript s;
    s.generated = 40;
    s.name_length = 511;
    s.name_char = '"';
    module_.script(s);
    Body b;
    b.max = "100";
    const std::string r = first(b);
    EXPECT_EQ(rc_, 1);
    ASSERT_GT(parts_.size(), 1u);
    for (const std::string& p : parts_) EXPECT_LT(p.size(), AG_GENERAL_BROWSE_PART);
    std::size_t files = 0;
    for (std::size_t at = r.find("<FILE>"); at != std::string::npos; at = r.find("<FILE>", at + 1)) ++files;
    EXPECT_EQ(files, 40u);
    EXPECT_NE(r.find("</LIST></REMOTEBROWSEFIRST_response></BODY></VEXACM>"), std::string::npos);
}

}   // namespace

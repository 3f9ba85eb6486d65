// The certificate expiry date through the general-request handler, with a key-generation script
// double that records its arguments and standard input and prints the scripted output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "runtime/agent/ag_general.h"
#include "runtime/agent/ag_handlers.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/security_module.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;
using testsupport::TraceTap;

// Stands in for the key-generation tool and trades plain files with the test in its own directory.
// It empties argv and appends each argument in brackets, so argument boundaries and empty
// arguments stay visible, then copies its standard input to stdin and prints the file out. The
// exit code is read from the file code, or is 0 while that file does not exist.
const char kKeygen[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    ": > \"$dir/argv\"\n"
    "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$dir/argv\"; done\n"
    "cat > \"$dir/stdin\"\n"
    "cat \"$dir/out\"\n"
    "exit $(cat \"$dir/code\" 2>/dev/null || echo 0)\n";

// Each test gets a fresh agent directory, configuration and socket pair; expiry() scripts the
// double's output and answer() carries one request through the handler, leaving its result in rc_.
class CertTest : public ::testing::Test {
protected:
    CertTest() {
        OS_PROC_set_name("qrnag");
        sec_.config().set("CONFIG", "CM_APPL_TYPE", "OS");
        sec_.config().set("CONFIG", "COMMOPT", "SSL=Y");
        tap_.dir().write("EXE/keygen.bat", kKeygen);
        ::chmod((tap_.dir().path() + "/EXE/keygen.bat").c_str(), 0700);
        tap_.dir().write("DATA/SSL/config/.keep", "");
        tap_.dir().write("DATA/SecurityPolicy/site/server.dat", "keyfile agent.p12\nkdb_keystore PKCS12\n");
        // The encrypted form replaces the password in the same buffer, hence a buffer far larger
        // than the text; the limit of 2047 keeps the last byte for the terminator.
        std::string pw(2048, '\0');
        std::snprintf(pw.data(), pw.size(), "%s", "ks-Secret9");
        EXPECT_EQ(GM_SCRTY_encrypt(0, pw.data(), 2047), 1);
        sec_.config().set("PASSWRDS", "*SSL_KEYSTORE", pw.c_str());
        peer_fd_ = peer_.pair();
        session_ = agreq::session_on(peer_fd_);
    }

    std::string answer(const std::string& action) {
        const std::string request =
            "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><QRN_Agent>agentA</QRN_Agent><ACTION>" +
            action + "</ACTION></HEADER><BODY></BODY></VEXACM>";
        // The handler needs a thread of its own because this thread has to read the other end of
        // the socket pair meanwhile. The lambda captures by reference, so request must outlive the
        // join below.
        std::thread handler([&] {
            DSECT d;
            DSECT_ONE_init(&d);
            d.type = DSECT_TYPE_GENERAL_REQUEST;
            std::snprintf(d.version, sizeof d.version, "13");
            DSECT_ONE_append_dsect_var(&d, "XMLBUF", request.c_str(), DF_VAR5);
            DSECT_HEADER h = agreq::header("G ", "R", "qrnsrv", "SAP");
            ULVError err{};
            rc_ = AG_GENERAL_handle_request(&h, &d, &session_, &err, 0, nullptr);
            DSECT_ONE_delete(&d);
        });
        std::string all;
        SchedMessage m;
        bool confirmed = false;
        // Messages up to and including the confirmation (mid "C") add nothing to the reply. The
        // loop ends at the part flagged "L", or when a read gives nothing within 15 seconds.
        while (peer_.read(&m, 15000)) {
            if (!confirmed) {
                confirmed = m.mid == "C";
                continue;
            }
            for (const auto& r : m.records) {
                if (r.first == 17) all += testsupport::sched_wire::text_of(r.second, m.version);
            }
            if (m.last == "L") break;
        }
        // rc_ is written on the handler's thread, so it may be read only after this join.
        handler.join();
        EXPECT_TRUE(confirmed);
        return all;
    }
    // The output file must be in place before the request, as the double prints it during the
    // handler's call.
    std::string expiry(const std::string& output) {
        tap_.dir().write("EXE/out", output);
        return answer("QRNAG_GET_CERT_EXPIRE_DATE_REQUEST");
    }

    // Declared before sec_, which is built from this tap's directory and so must be destroyed
    // first.
    TraceTap tap_{6};
    testsupport::SecurityModule sec_{tap_.dir()};
    ListenerPeerDouble peer_;
    int peer_fd_ = -1;
    OS_COMM_SESSION session_{};
    int rc_ = 0;
};

// The Error element is left open on purpose: the text is searched for as a substring, whatever
// follows Source.
std::string exception_of(const std::string& code, const std::string& message) {
    return "<Error><Code>" + code + "</Code><Message>" + message + "</Message><Source>QRN_AGENT</Source>";
}

TEST_F(CertTest, ExpiryDateIsReadFromTheScriptWithThePasswordOnItsInput) {
    const std::string r = expiry("subject=x\nnotAfter=Dec 14 03:15:00 2027 GMT\n");
    EXPECT_EQ(rc_, 1);
    EXPECT_NE(r.find("<QRNAG_GET_CERT_EXPIRE_DATE_response><EXPIRE_DATE>Dec 14 03:15:00 2027 GMT</EXPIRE_DATE>"
                     "</QRNAG_GET_CERT_EXPIRE_DATE_response>"),
              std::string::npos)
        << r;
    // The password is not among the arguments; it arrives on standard input with a line feed. The
    // double only records the backslash path and never opens it.
    EXPECT_EQ(tap_.dir().read("EXE/argv"), "[expdate][1][" + tap_.dir().path() +
                                               "\\DATA\\SSL\\CERT\\agent.p12][-][N]");
    EXPECT_EQ(tap_.dir().read("EXE/stdin"), "ks-Secret9\n");
    EXPECT_FALSE(tap_.contains("ks-Secret9"));
}

TEST_F(CertTest, ExpiryDateOutputsAndFailures) {
    struct Case {
        const char* name;
        std::string output;
        std::string expected;
    };
    const std::string long49(49, '9');
    // The longest accepted date has 49 characters: 49 nines come back whole, one more gives the
    // "too long" error. A missing notAfter and an empty one give different messages.
    const Case cases[] = {
        {"CRLF line end", "notAfter=Jan 1 2030\r\nmore\r\n", "<EXPIRE_DATE>Jan 1 2030</EXPIRE_DATE>"},
        {"49 characters", "notAfter=" + long49 + "\n", "<EXPIRE_DATE>" + long49 + "</EXPIRE_DATE>"},
        {"50 characters", "notAfter=" + long49 + "9\n", exception_of("AGT7921", "Value of expire date is too long.")},
        {"no date", "nothing here\n", exception_of("AGT7921", "Failed to get expire date.")},
        {"an empty date before a line end", "notAfter=\nx\n",
         exception_of("AGT7921", "Failed to extract expire date from stdout.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = expiry(c.output);
        EXPECT_NE(r.find(c.expected), std::string::npos) << r;
    }
    // The code file stays for every later run in this directory, so this case comes last. The
    // output holds a valid date, leaving exit code 4 as the only cause of the error.
    tap_.dir().write("EXE/code", "4\n");
    EXPECT_NE(expiry("notAfter=x\n").find(exception_of(
                  "AGT7921", "Failed to execute command for getting certificate expire date.")),
              std::string::npos);
}

TEST_F(CertTest, SslMustBeThePrimaryOption) {
    // The first entry decides: SSL=N is refused although SSL=Y follows it.
    sec_.config().set("CONFIG", "COMMOPT", "SSL=N|SSL=Y");
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    const std::string r = expiry("notAfter=x\n");
    EXPECT_EQ(rc_, 2);
    EXPECT_NE(r.find(exception_of("AGT7920", "Agent is not working in SSL, the request is supported only when "
                                             "Agent is working in SSL.")),
              std::string::npos)
        << r;
}

}   // namespace

// The certificate expiry date through the general-request handler, with a key-generation script
// double that records its arguments and standard input and prints the scripted output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_general_test_util.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/security_module.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;
using testsupport::TraceTap;

// The key tool: records its arguments and input, writes the scripted number of request and key
// files (files "csrs", "keys"; one each when absent) and the request text of the file "csr".
const char kKeyTool[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    ": > \"$dir/tool_argv\"\n"
    "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$dir/tool_argv\"; done\n"
    "cat > \"$dir/tool_stdin\"\n"
    "[ \"$1\" = -keystore ] && exit 0\n"
    "ssl=\"$dir/../DATA/SSL\"\n"
    "mkdir -p \"$ssl/certificate_requests\" \"$ssl/private_keys\"\n"
    "n=$(cat \"$dir/csrs\" 2>/dev/null || echo 1); i=0\n"
    "while [ $i -lt $n ]; do cp \"$dir/csr\" \"$ssl/certificate_requests/agent$i.csr\"; i=$((i+1)); done\n"
    "n=$(cat \"$dir/keys\" 2>/dev/null || echo 1); i=0\n"
    "while [ $i -lt $n ]; do echo key > \"$ssl/private_keys/agent$i.key\"; i=$((i+1)); done\n"
    "exit 0\n";

// The key-generation script: for -keyoutput writes the file "passwd" to the named file.
const char kKeygen[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    ": > \"$dir/argv\"\n"
    "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$dir/argv\"; done\n"
    "cat > \"$dir/stdin\"\n"
    "if [ \"$1\" = -keyoutput ]; then cp \"$dir/passwd\" \"$(printf '%s' \"$2\" | tr '\\\\' /)\"; exit 0; fi\n"
    "if [ \"$1\" = pkmatchcert ]; then [ -f \"$dir/noequal\" ] || echo Equal; exit 0; fi\n"
    "if [ \"$1\" = pkcs12 ]; then p=$(printf '%s' \"$6\" | tr '\\\\' /); cp \"$dir/p12\" \"$p\"; cat \"$(printf '%s' \"$5\" | tr '\\\\' /)\" > \"$dir/chain_seen\"; exit 0; fi\n"
    "cat \"$dir/out\"\n"
    "exit $(cat \"$dir/code\" 2>/dev/null || echo 0)\n";

// Each test gets its own agent directory in which the two scripts stand in for the real key tools.
// The handler runs over a socket pair, and the tests judge it by its reply, by the argument and
// input files the scripts leave in EXE, and by the files it writes under DATA.
class CertTest : public ::testing::Test {
protected:
    CertTest() {
        OS_PROC_set_name("qrnag");
        sec_.config().set("CONFIG", "CM_APPL_TYPE", "OS");
        sec_.config().set("CONFIG", "COMMOPT", "SSL=Y");
        // A freshly written file is not executable, so each script gets its mode set right after
        // the write; without it the handler could not run the script as a program.
        tap_.dir().write("EXE/keygen.bat", kKeygen);
        ::chmod((tap_.dir().path() + "/EXE/keygen.bat").c_str(), 0700);
        tap_.dir().write("EXE/qrnkeytool.bat", kKeyTool);
        ::chmod((tap_.dir().path() + "/EXE/qrnkeytool.bat").c_str(), 0700);
        // The generated password starts with a small a here, while the tests expect QbcdefGH== at
        // the key tool and in the table. The differing first character shows that the handler
        // changes the password before it uses it.
        tap_.dir().write("EXE/passwd", "abcdefGH==\n");
        tap_.dir().write("EXE/p12", "PKCS12");
        // The request text ends without a line feed, so the closing &#10; expected in the reply
        // must come from the handler and not from the file.
        tap_.dir().write("EXE/csr", "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----");
        tap_.dir().write("DATA/SSL/config/.keep", "");
        // The keyfile entry supplies the file name that ends the path in the expiry test,
        // DATA\SSL\CERT\agent.p12.
        tap_.dir().write("DATA/SecurityPolicy/site/server.dat", "keyfile agent.p12\nkdb_keystore PKCS12\n");
        // The encryption works in place and its result may be longer than the ten characters of
        // plain text, so the buffer has 2,048 bytes and the call is told 2,047, which leaves room
        // for the terminating null.
        std::string pw(2048, '\0');
        std::snprintf(pw.data(), pw.size(), "%s", "ks-Secret9");
        EXPECT_EQ(GM_SCRTY_encrypt(0, pw.data(), 2047), 1);
        // c_str() hands over the text up to the first null byte, so the unused rest of the buffer
        // does not reach the table.
        sec_.config().set("PASSWRDS", "*SSL_KEYSTORE", pw.c_str());
        peer_fd_ = peer_.pair();
        session_ = agreq::session_on(peer_fd_);
    }

    // Sends one agent request and returns the reply text. The handler's result goes to rc_, so a
    // test must read rc_ before it asks again; the error text is dropped, because these tests look
    // at failures through the reply.
    std::string answer(const std::string& action, const std::string& body = "") {
        ULVError err{};
        const agreq::GeneralReply r =
            agreq::ask_general(&session_, peer_, agreq::agent_request(action, body), &err, 15000);
        rc_ = r.rc;
        return r.text;
    }
    // Sets what the key-generation script prints for a command it has no branch of its own for,
    // such as expdate, and then asks for the date.
    std::string expiry(const std::string& output) {
        tap_.dir().write("EXE/out", output);
        return answer("QRNAG_GET_CERT_EXPIRE_DATE_REQUEST");
    }

    // The declaration order matters: sec_ is built on the directory of tap_, and members are
    // constructed from top to bottom and destroyed in reverse.
    TraceTap tap_{6};
    testsupport::SecurityModule sec_{tap_.dir()};
    ListenerPeerDouble peer_;
    int peer_fd_ = -1;
    OS_COMM_SESSION session_{};
    int rc_ = 0;
};

// The text stops after Source and leaves the Error element open, so a match says nothing about the
// severity and extended message that follow.
std::string exception_of(const std::string& code, const std::string& message) {
    return "<Error><Code>" + code + "</Code><Message>" + message + "</Message><Source>QRN_AGENT</Source>";
}

// The output has a line before the notAfter line, so the date must be searched for and not taken
// from the start.
TEST_F(CertTest, ExpiryDateIsReadFromTheScriptWithThePasswordOnItsInput) {
    const std::string r = expiry("subject=x\nnotAfter=Dec 14 03:15:00 2027 GMT\n");
    EXPECT_EQ(rc_, 1);
    EXPECT_NE(r.find("<QRNAG_GET_CERT_EXPIRE_DATE_response><EXPIRE_DATE>Dec 14 03:15:00 2027 GMT</EXPIRE_DATE>"
                     "</QRNAG_GET_CERT_EXPIRE_DATE_response>"),
              std::string::npos)
        << r;
    // The script puts each argument in brackets, which makes the boundaries between arguments
    // visible. The lone dash is what the command line shows, while the password arrives on
    // standard input.
    EXPECT_EQ(tap_.dir().read("EXE/argv"), "[expdate][1][" + tap_.dir().path() +
                                               "\\DATA\\SSL\\CERT\\agent.p12][-][N]");
    EXPECT_EQ(tap_.dir().read("EXE/stdin"), "ks-Secret9\n");
    // The password must not appear in the trace either, as that would disclose it just as an
    // argument would.
    EXPECT_FALSE(tap_.contains("ks-Secret9"));
}

TEST_F(CertTest, ExpiryDateOutputsAndFailures) {
    struct Case {
        const char* name;
        std::string output;
        std::string expected;
    };
    // This is the longest date that is accepted; the case after it adds one more 9 to reach 50
    // characters and is refused.
    const std::string long49(49, '9');
    // The last two cases differ in what is absent: without notAfter= there is no date to find,
    // while notAfter= followed directly by a line feed is found but yields nothing, and each has
    // its own message.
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
    // The script exits with the number in this file. Its output still holds a valid notAfter line,
    // so only the exit status 4 can cause the failure.
    tap_.dir().write("EXE/code", "4\n");
    EXPECT_NE(expiry("notAfter=x\n").find(exception_of(
                  "AGT7921", "Failed to execute command for getting certificate expire date.")),
              std::string::npos);
}

TEST_F(CertTest, SslMustBeThePrimaryOption) {
    // The first of the options separated by bars decides: SSL=Y in second place does not count as
    // working in SSL.
    sec_.config().set("CONFIG", "COMMOPT", "SSL=N|SSL=Y");
    // The fixture has already set COMMOPT to SSL=Y, so the table is loaded again by force to make
    // the request see the new value.
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    const std::string r = expiry("notAfter=x\n");
    EXPECT_EQ(rc_, 2);
    EXPECT_NE(r.find(exception_of("AGT7920", "Agent is not working in SSL, the request is supported only when "
                                             "Agent is working in SSL.")),
              std::string::npos)
        << r;
}

// A complete and valid subject, which the failure cases alter in one place each. The &amp; in the
// organization checks that values are unescaped before they go into the configuration file.
const char kSubject[] =
    "<COUNTRY>DE</COUNTRY><STATE_PROVINCE>Bavaria</STATE_PROVINCE><CITY_LOCALITY>Munich</CITY_LOCALITY>"
    "<ORGANIZATION>Acme &amp; Co</ORGANIZATION><ORGANIZATION_UNIT>Ops</ORGANIZATION_UNIT>"
    "<EMAIL_ADDRESS>ops@example.com</EMAIL_ADDRESS>";

TEST_F(CertTest, SigningRequestWritesTheConfigurationAndAnswersTheRequestText) {
    // The common name is not part of the request body; it is taken from this parameter and appears
    // as CN = agentA.
    sec_.config().set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
    const std::string r = answer("QRNAG_GET_CSR_REQUEST", kSubject);
    EXPECT_EQ(rc_, 1) << r;
    EXPECT_NE(r.find("<QRNAG_GET_CSR_response><CSR>-----BEGIN CERTIFICATE REQUEST-----&#10;MIIB&#10;-----END "
                     "CERTIFICATE REQUEST-----&#10;</CSR></QRNAG_GET_CSR_response>"),
              std::string::npos)
        << r;
    // The whole file is compared, since the key tool reads it as its configuration and both
    // section names and field order are part of the result.
    EXPECT_EQ(tap_.dir().read("DATA/SSL/config/csr_params_auto.cfg"),
              "[req]\ndistinguished_name = dn\ndefault_bits = 2048\nprompt = no\ndefault_md = sha256\n\n[ dn ]\n"
              "C = DE\nST = Bavaria\nL = Munich\nO = Acme & Co\nOU = Ops\nCN = agentA\nemailAddress = ops@example.com\n");
    // The key tool numbers its files from 0, so a single request and key are agent0.csr and
    // agent0.key. Their names are recorded here for the later deployment.
    EXPECT_EQ(tap_.dir().read("DATA/SSL/config/current_ssl_info"), "CSR_FILE agent0.csr\nPK_FILE agent0.key\n");
    // The generated password passes through this file in clear text, so it must be gone once the
    // request is answered.
    EXPECT_FALSE(tap_.dir().exists("DATA/SSL/config/passwd_auto.key"));
    // The password reaches the key tool on its input only, and is kept encrypted.
    EXPECT_EQ(tap_.dir().read("EXE/tool_stdin"), "QbcdefGH==\n");
    EXPECT_EQ(tap_.dir().read("EXE/tool_argv").find("QbcdefGH"), std::string::npos);
    EXPECT_NE(tap_.dir().read("EXE/tool_argv").find("[-create_csr][-password][-][-conf_file]"), std::string::npos);
    EXPECT_FALSE(tap_.contains("QbcdefGH"));
    // The handler has stored a new password during the request, so the table is read again before
    // the look-up.
    GM_PARAM_load("PASSWRDS", GM_PARAM_LOAD_FORCE);
    char stored[GM_PARAM_GET_SIZE] = "";
    ASSERT_EQ(GM_PARAM_get("PASSWRDS", "*SSL_CERT_AUTO_DEPLOY_USER", stored), 1);
    // Decryption also works in place, and the length passed leaves the last byte for the
    // terminating null.
    ASSERT_EQ(GM_SCRTY_decrypt(0, stored, sizeof stored - 1), 1);
    EXPECT_STREQ(stored, "QbcdefGH==");
}

TEST_F(CertTest, SigningRequestFailures) {
    struct Case {
        const char* name;
        std::string body;
        // A file written by one case stays for the next ones. The last case therefore still has
        // EXE/csrs at 2, but reports the password failure, because the password is generated
        // before the request files are counted.
        const char* file;       // a script file to write first
        const char* content;
        std::string message;
    };
    // Cuts the whole ORGANIZATION_UNIT element, tags included, out of the valid subject.
    const std::string no_unit = std::string(kSubject).replace(std::string(kSubject).find("<ORGANIZATION_UNIT>"),
                                                              std::string("<ORGANIZATION_UNIT>Ops</ORGANIZATION_UNIT>").size(),
                                                              "");
    // Unescaped, this value would end its line in the configuration file and begin a section of
    // its own, so the handler must refuse it instead of writing it.
    const std::string line_feed =
        std::string(kSubject).replace(std::string(kSubject).find("Munich"), 6, "Munich&#10;[ extra ]");
    const Case cases[] = {
        {"missing unit", no_unit, nullptr, nullptr, "ORGANIZATION_UNIT is a mandatory field for CSR request."},
        {"a line feed in a value", line_feed, nullptr, nullptr,
         "CITY_LOCALITY contains characters that are not allowed in a CSR request."},
        {"two request files", kSubject, "EXE/csrs", "2", "Too many CSR files found, expecting only one."},
        {"an empty password file", kSubject, "EXE/passwd", "",
         "Failed to execute command for generating random password."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file != nullptr) tap_.dir().write(c.file, c.content);
        const std::string r = answer("QRNAG_GET_CSR_REQUEST", c.body);
        EXPECT_EQ(rc_, 2);
        EXPECT_NE(r.find(exception_of("AGT7922", c.message)), std::string::npos) << r;
    }
    // The clear-text password file must not remain after failures either, including those that
    // occur once it has been written.
    EXPECT_FALSE(tap_.dir().exists("DATA/SSL/config/passwd_auto.key"));
}

TEST_F(CertTest, ASignedCertificateIsCheckedPackedAndDeployed) {
    // Deployment builds on what a signing request leaves behind: the private key, the record of
    // the current file names and the stored password. This request must therefore succeed first.
    ASSERT_EQ(answer("QRNAG_GET_CSR_REQUEST", kSubject).find("<CSR>") !=
                  std::string::npos,
              true);
    // With 12,000 characters in one line, the chain shows that long values arrive uncut.
    const std::string chain = "-----BEGIN CERTIFICATE-----\n" + std::string(12000, 'c') + "\n-----END CERTIFICATE-----\n";
    std::string escaped_chain = chain;
    // The certificate carries its line feeds as &#10; and the chain carries them as they are; both
    // must end up as plain line feeds in the files.
    const std::string body = "<CERT>-----BEGIN CERTIFICATE-----&#10;AAAA&#10;-----END CERTIFICATE-----&#10;</CERT>"
                             "<CA_CHAIN>" + escaped_chain + "</CA_CHAIN>";
    // This path must appear as the value of -passwkey on the key tool's command line.
    sec_.config().set("CONFIG", "PASSWKEY_FILE", "/keys/pw.bin");
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    const std::string r = answer("QRNAG_SET_CERT_REQUEST", body);
    EXPECT_EQ(rc_, 1) << r;
    EXPECT_NE(r.find("<QRNAG_SET_CERT_response><MESSAGE>Certificate deployed successfully</MESSAGE>"),
              std::string::npos)
        << r;
    EXPECT_EQ(tap_.dir().read("DATA/SSL/certificate_requests/signed_cert.pem"),
              "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    // For pkcs12 the script copies the file named by its fifth argument to chain_seen, which
    // preserves the chain the handler passed, whatever becomes of the handler's own file.
    EXPECT_EQ(tap_.dir().read("EXE/chain_seen"), chain);
    // The tool's record is emptied at the start of each run, so it holds the -keystore call made
    // by the deployment and not the earlier -create_csr call.
    const std::string argv = tap_.dir().read("EXE/tool_argv");
    EXPECT_NE(argv.find("[-keystore]["), std::string::npos) << argv;
    EXPECT_NE(argv.find("cert.p12][-password][-][-passwkey][/keys/pw.bin]"), std::string::npos) << argv;
    // The password is the one stored by the signing request, decrypted again and passed on
    // standard input.
    EXPECT_EQ(tap_.dir().read("EXE/tool_stdin"), "QbcdefGH==\n");
    EXPECT_EQ(argv.find("QbcdefGH"), std::string::npos);
}

TEST_F(CertTest, DeploymentFailures) {
    struct Case {
        const char* name;
        const char* file;
        const char* content;
        std::string body;
        std::string message;
    };
    const std::string good = "<CERT>x</CERT><CA_CHAIN>y</CA_CHAIN>";
    // The order of the cases matters: the first needs a directory in which no password has been
    // stored yet, and the others need one.
    const Case cases[] = {
        {"no stored password", nullptr, nullptr, good, "Failed to read password from password file."},
        {"no chain", "", "", "<CERT>x</CERT><CA_CHAIN></CA_CHAIN>",
         "CA_CHAIN is a mandatory field for deploying certificate request."},
        {"a certificate of another key", "EXE/noequal", "", good, "Signed certificate does not match with the private key."},
        {"an empty PKCS12 file", "EXE/p12", "", good, "Failed to create PKCS12 file."},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            // The marker of the case about another key is removed before each later case;
            // otherwise the script would keep withholding Equal and the PKCS12 case would fail for
            // the wrong reason.
            std::filesystem::remove(tap_.dir().path() + "/EXE/noequal");
            // A null or empty file name means that the case needs no file.
            if (c.file != nullptr && c.file[0] != '\0') tap_.dir().write(c.file, c.content);
        }
        const std::string r = answer("QRNAG_SET_CERT_REQUEST", c.body);
        EXPECT_EQ(rc_, 2);
        EXPECT_NE(r.find(exception_of("AGT7923", c.message)), std::string::npos) << r;
        if (first) {
            // Once the missing password has been reported, a signing request stores one, so the
            // remaining cases get past that check and reach their own failures.
            answer("QRNAG_GET_CSR_REQUEST", kSubject);
            ASSERT_EQ(rc_, 1);
            first = false;
        }
    }
}

}   // namespace

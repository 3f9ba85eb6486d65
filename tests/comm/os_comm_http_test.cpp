// Local HTTP to the Java process against its double: the request bytes, the outcome texts, the
// failures, the time-out of a process that never closes, buffer sizes and the table save's
// "refreshAll" through the real defaults of the table hooks.
#include <cstring>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "tests/comm/comm_test_util.h"
#include "tests/doubles/java_double.h"
#include "tests/doubles/proc_double.h"

namespace {

using testsupport::JavaDouble;

constexpr const char* kKey = "QRN.AGENT.JAVA.PORT";
// Follows the request line directly, hence the leading blank. It ends after one header line, so a
// test can add either the empty line that closes the head or a Content-Length line first.
constexpr const char* kHeaders = " HTTP/1.1\r\nHost: localhost\r\nConnection: Close\r\n";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class CommHttp : public commtest::CommTest {
protected:
    // Null hooks select the defaults, which the table save test needs to reach the real refresh
    // request.
    CommHttp() { GM_PARAM_set_hooks(nullptr); }
    // Puts the double's port where the request looks it up; a test calls it before its first
    // request.
    void use(const JavaDouble& java) { params.set("JAVACONF", kKey, java.port_text()); }
    int request(const char* text, char* body = nullptr, int body_length = 0, std::size_t body_size = 0) {
        return OS_COMM_http_request(kKey, text, body, body_length, body_size, response, sizeof response);
    }
    // Shared by the requests of one test; each check reads it before the next request overwrites
    // it.
    char response[4096] = "";
};

// The poll hook is given a plain function without arguments, so the double has to be reached
// through a global. It is set only while the time-out test runs.
JavaDouble* g_java = nullptr;
void wait_for_answer() { g_java->wait_answered(); }

TEST_F(CommHttp, ARequestWithoutBodyGoesOutExactlyAndTheAnswerComesBackWithThePort) {
    JavaDouble java(JavaDouble::Behaviour::answer_and_close);
    use(java);
    EXPECT_EQ(request("POST /admin/services/shutdown"), 1);
    ASSERT_EQ(java.requests().size(), 1u);
    EXPECT_EQ(java.requests()[0], std::string("POST /admin/services/shutdown") + kHeaders + "\r\n");
    // Without a body buffer the response text ends with the port; with one, as in the next test,
    // it ends with just a blank and a line feed.
    EXPECT_EQ(std::string(response), kAnswer + " on port " + java.port_text() + " \n");
}

TEST_F(CommHttp, ARequestWithBodyCarriesItsLengthAndGetsTheAnswersBodyBack) {
    JavaDouble java(JavaDouble::Behaviour::answer_and_close);
    use(java);
    // The buffer works both ways: it holds the bytes to send and then receives the body of the
    // answer. The length 5 says what is sent, the size 64 what may come back.
    char body[64] = "hello";
    EXPECT_EQ(request("POST /admin/services/set2default", body, 5, sizeof body), 1);
    ASSERT_EQ(java.requests().size(), 1u);
    // The length counts the five bytes of "hello" and not the line end sent after them.
    EXPECT_EQ(java.requests()[0],
              std::string("POST /admin/services/set2default") + kHeaders + "Content-Length: 5\r\n\r\nhello\r\n");
    EXPECT_STREQ(body, "ok");
    EXPECT_EQ(std::string(response), kAnswer + " \n");

    // Both outputs are cut to fit with their terminator: two bytes take "o" of "ok", and sixteen
    // take the first fifteen characters of the answer. The call still returns 1.
    char small_body[2] = "x";
    char small_response[16];
    EXPECT_EQ(OS_COMM_http_request(kKey, "POST /x", small_body, 1, sizeof small_body, small_response,
                                   sizeof small_response),
              1);
    EXPECT_STREQ(small_body, "o");
    EXPECT_EQ(std::string(small_response), kAnswer.substr(0, 15));
}

TEST_F(CommHttp, EveryRequestOfTheAgentPassesAndOtherRequestLinesAreRefusedUnsent) {
    JavaDouble java(JavaDouble::Behaviour::answer_and_close);
    use(java);
    const char* const good[] = {"GET /admin/config/refreshAll", "POST /admin/services/set2default",
                                "POST /admin/services/shutdown", "POST /admin/services/destroy/ssh-courier",
                                "GET /ar/route/source_ip_by_siid/AB12"};
    for (const char* r : good) EXPECT_EQ(request(r), 1) << r;
    EXPECT_EQ(OS_COMM_check_java_proc_health(kKey, response, sizeof response), 1);
    EXPECT_EQ(java.requests().back(), std::string("GET /admin/health/status") + kHeaders + "\r\n");
    // Five requests from the list and the health check make six connections.
    EXPECT_EQ(java.connections(), 6);

    // Each line breaks the form in its own way: a line break inside or at the end, a lower-case
    // method, two blanks, no path, a blank in the path, or nothing at all.
    const char* const bad[] = {"GET /x\r\nX-Other: y", "get /x", "GET  /x", "GET", "GET /a b", "GET /x\n", ""};
    for (const char* r : bad) {
        EXPECT_EQ(request(r), 2) << r;
        EXPECT_EQ(std::string(response), "Invalid request line: not sent \n");
    }
    // Still six, so the refused lines did not even open a connection.
    EXPECT_EQ(java.connections(), 6);
}

TEST_F(CommHttp, AMissingPortKeySendsNothing) {
    JavaDouble java(JavaDouble::Behaviour::answer_and_close);
    // The table does hold an entry, just not under the wanted key, so the failure is that of the
    // key.
    params.set("JAVACONF", "OTHER", java.port_text());
    EXPECT_EQ(request("GET /admin/health/status"), 2);
    EXPECT_EQ(std::string(response), "Failed to get parameter QRN.AGENT.JAVA.PORT from table JAVACONF \n");
    EXPECT_EQ(java.connections(), 0);
}

TEST_F(CommHttp, AProcessThatIsDownOrSaysNothingGives48) {
    const std::string closed = std::to_string(commtest::closed_port());
    params.set("JAVACONF", kKey, closed);
    EXPECT_EQ(request("GET /admin/health/status"), OS_COMM_PORT_BUSY);
    EXPECT_EQ(std::string(response), "Failed to initialize communication with Java process on port " + closed +
                                         ". Agent might be down \n");

    // This time the connection succeeds and ends without a byte. The return code is the same as
    // for a closed port, so only the response text tells the two cases apart.
    JavaDouble java(JavaDouble::Behaviour::close_at_once);
    use(java);
    EXPECT_EQ(request("GET /admin/health/status"), OS_COMM_PORT_BUSY);
    EXPECT_EQ(std::string(response), "Failed to read message on port " + java.port_text() + " \n");
}

TEST_F(CommHttp, AProcessThatNeverClosesEndsTheReadAtTheTimeOut) {
    JavaDouble java(JavaDouble::Behaviour::answer_keep_open);
    use(java);
    g_java = &java;
    // The hook blocks until the double has answered. Without this wait the simulated time could
    // run out before the answer has arrived, and the result would depend on thread timing.
    plat::set_poll_for_tests(true, wait_for_answer);
    const auto before = clock->now().sec;
    // Running into the time-out after data has arrived still counts as success: the answer is
    // returned as if the peer had closed.
    EXPECT_EQ(request("GET /admin/health/status"), 1);
    // Measured on the test's clock, which moves by the full 60 seconds of the read time-out.
    EXPECT_EQ(clock->now().sec - before, 60);
    EXPECT_EQ(std::string(response), kAnswer + " on port " + java.port_text() + " \n");
    // The double is destroyed at the end of this test, so the global must not keep its address.
    g_java = nullptr;
}

TEST_F(CommHttp, RefreshAllCopiesTheRegistryTablesBeforeConnecting) {
    JavaDouble java(JavaDouble::Behaviour::answer_and_close);
    use(java);
    EXPECT_EQ(request("GET /admin/config/refreshAll"), 1);
    // Positions are stored plus one, so that 0 can mean "not found". The loop keeps the last copy
    // line but the first connect line, which makes the comparison below hold for each copy line in
    // the trace.
    std::size_t copy_at = 0;
    std::size_t connect_at = 0;
    const std::vector<std::string> lines = tap.all();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("call OS_FILE_copy_registry_to_files() before refreshAll call") != std::string::npos) {
            copy_at = i + 1;
        }
        if (connect_at == 0 && lines[i].find("Connect retry number 1") != std::string::npos) connect_at = i + 1;
    }
    EXPECT_NE(copy_at, 0u);
    EXPECT_LT(copy_at, connect_at);
}

TEST_F(CommHttp, ATableSaveTellsTheRunningJavaProcessToRefresh) {
    JavaDouble java(JavaDouble::Behaviour::answer_and_close);
    use(java);
    params.set("CONFIG", "A", "1");
    GM_PARAM_set("CONFIG", "A", "2");
    EXPECT_EQ(GM_PARAM_save("CONFIG"), 1);
    EXPECT_EQ(java.connections(), 0);   // not running: no request

    // The save takes the Java process for running when the mutex of this name exists. A child
    // process holds it here.
    char name[512] = "";
    getObjectName(name, "Global\\%s_%s_existence_test", "qrnagj", sizeof name);
    testsupport::ProcDouble running({std::string("mutex:") + name, "ready", "wait"});
    // The save must not start before the child has the mutex, or it would again find nothing
    // running and send no request.
    ASSERT_TRUE(running.wait_for("ready"));
    GM_PARAM_set("CONFIG", "A", "3");
    EXPECT_EQ(GM_PARAM_save("CONFIG"), 1);
    ASSERT_EQ(java.requests().size(), 1u);
    EXPECT_EQ(java.requests()[0], std::string("GET /admin/config/refreshAll") + kHeaders + "\r\n");
    EXPECT_EQ(running.finish(), 0);
}

}  // namespace

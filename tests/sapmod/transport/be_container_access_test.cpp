// The container accessor against the double: configuration file and its backup, container
// start through the fake script, retries through the sleep seam, callback files, conversion
// and the container lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transport/be_container_access.h"
#include "transport/be_container_owner.h"
#include "transport/be_container_reqs.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "tests/sapmod/container_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/other_account.h"

namespace {

using testsupport::ContainerReply;

// Sets the text alone; the other fields of the reply keep their defaults.
ContainerReply answer(const std::string& text) {
    ContainerReply r;
    r.text = text;
    return r;
}

// The reply expected from the double when a test sets none of its own.
const std::string kOk = testsupport::container_reply("<REQUEST_RESULT>OK</REQUEST_RESULT>");

// Adds one-line calls of the accessor to the fixture that supplies the directory, the
// configuration, the recording clock and the container double. The last error and reply are kept
// as members, so a test can look at them after the result.
class ContainerAccessTest : public sapmodtest::ContainerFixture {
protected:
    int call(const std::string& request, const char* id = "req1") {
        // A new accessor for each call, so nothing kept in the object carries over. Port 38180 is
        // only the fallback: the port in the configuration file replaces it, and that is how the
        // call reaches the double.
        RemoteAccessor accessor("38180", "invoke", "localhost", "/CmService");
        int rc = accessor.call(id, request.c_str(), &err);
        // Fetched after a failure too, so the member does not keep the reply of an earlier call.
        response = accessor.getResponse();
        return rc;
    }
    std::string conf() { return dir.read("cm/SAP/data/QRNSAP_container_conf.xml"); }
    ULVError err{};
    std::string response;
    const std::string request = "<VEXACM><BODY>x</BODY></VEXACM>";
};

TEST_F(ContainerAccessTest, ListeningContainerAnswersWithoutStart) {
    dbl.listen();
    ASSERT_EQ(call(request), 0) << err.text;
    EXPECT_EQ(response, kOk);
    auto reqs = dbl.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The accessor ends each request with a blank and an empty line, which the expected text has
    // to include.
    EXPECT_EQ(reqs[0].raw, request + " \r\n\r\n");
    EXPECT_EQ(dir.read("script_record.txt"), "");
    EXPECT_TRUE(clock.sleeps().empty());
}

// A reply far larger than any single read comes back byte for byte, whatever the pieces the
// connection delivers it in.
TEST_F(ContainerAccessTest, LargeReplyComesBackWhole) {
    dbl.listen();
    std::string pad;
    // Steps through the letters by 7 and shifts by one more every 1023 characters: position 1023
    // holds 'm' where the plain step would give 'l'. Pieces that are swapped or repeated therefore
    // do not line up with the original.
    for (int i = 0; i < 700001; ++i) pad += static_cast<char>('a' + (i * 7 + i / 1023) % 26);
    const std::string big = testsupport::container_reply("<DATA>" + pad + "</DATA>");
    dbl.set_default(answer(big));
    ASSERT_EQ(call(request), 0) << err.text;
    EXPECT_EQ(response.size(), big.size());
    // Compared as a truth value, so that a failure does not print two texts of 700,000 characters.
    EXPECT_TRUE(response == big);
}

// The double does not listen until the script has run, so the first connection fails and causes
// the start.
TEST_F(ContainerAccessTest, SilentPortStartsTheContainerThroughTheScript) {
    cfg.set("CONFIG", "DBGLVL", "3");
    write_conf(std::to_string(dbl.port()), "3", "999");
    ASSERT_EQ(call(request), 0) << err.text;
    // The script is given the debug level as its second argument; without a DBGLVL the other tests
    // record "start 0".
    EXPECT_EQ(dir.read("script_record.txt"), "start 3\n");
    // Only the wait after the start appears. The next connection succeeds, so the pause between
    // retries is not used.
    EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>{5000});
    EXPECT_EQ(dbl.requests().size(), 1u);
}

TEST_F(ContainerAccessTest, ConnectionRetriesSleepWholeSeconds) {
    // The script still runs and is recorded, but the double stays silent, so every retry is used
    // up.
    start_listens = false;
    OS_DIAG_open("PROCLOG\\retries.log", "RETRIES");
    struct Case {
        const char* sleep_ms;
        std::int64_t pause;
    } cases[] = {{"999", 0}, {"2500", 2000}};
    // The pause is cut down to whole seconds: 999 ms gives 0 and 2500 ms gives 2000. Each case
    // expects the 5000 ms after the start, then one pause for each of the three retries.
    for (const auto& c : cases) {
        write_conf(std::to_string(dbl.port()), "3", c.sleep_ms);
        testsupport::HookedClock local;
        // The fixture's hook is taken over, so a sleep still does what the fixture arranged while
        // this clock keeps a record for the one case.
        local.on_sleep = clock.on_sleep;
        plat::set_clock_source(&local);
        ULVError e{};
        RemoteAccessor accessor("38180", "invoke", "localhost", "/CmService");
        EXPECT_EQ(accessor.call("id", request.c_str(), &e), 1);
        EXPECT_EQ(e.code, 1);
        EXPECT_STREQ(e.text, "Failed to connect to Kestrio. Maximum connection retries reached (RecoveryMaxRetry).");
        EXPECT_EQ(local.sleeps(), (std::vector<std::int64_t>{5000, c.pause, c.pause, c.pause})) << c.sleep_ms;
        // The fixture's clock must be back before the local one goes out of scope, or the runtime
        // would keep a pointer to a destroyed object.
        plat::set_clock_source(&clock);
    }
    EXPECT_EQ(dir.read("script_record.txt"), "start 0\nstart 0\n");
    // The reason names no place; the trace beside it names the port, its file and the script.
    OS_DIAG_close();
    const std::string trace = dir.read("PROCLOG/retries.log");
    EXPECT_NE(trace.find("no answer from the container at localhost port " + std::to_string(dbl.port()) +
                         " (the port of "),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("\\..\\data\\QRNSAP_container_conf.xml; the start script "), std::string::npos) << trace;
    EXPECT_NE(trace.find("\\kestriobe.cmd)"), std::string::npos) << trace;
}

// While the container is down another account (a child that becomes nobody) holds its port on
// this machine. The module's requests fail as to a container that does not answer, and not a byte
// of them reaches the holder; the trace names the port and the account, and so does the daily
// log, once for both requests. Named as the container's account (CONTAINER_ACCOUNT of
// DATA\SAP.dat), the same holder gets the next request: its answer counts the requests it got.
TEST_F(ContainerAccessTest, APortHeldByAnotherAccountGetsNoRequestUnlessItIsTheContainersAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another account";
    // The warning is given once for a port and account, and that memory outlasts a test; cleared
    // here so the count below starts from nothing.
    BE_container_owner_reset_for_tests();
    // Supplies the message text, with %s for the sentence, that the daily log line is built from.
    cfg.set("MSGTBL", "0009", "WARNING %s");
    OS_PROC_set_prod_dir(dir.path().c_str());
    start_listens = false;
    testsupport::Child holder([](testsupport::Child& c) {
        // The account is changed before the socket is made, so that the socket belongs to nobody
        // and not to root. The return values 10, 11 and 12 tell which step failed.
        if (!testsupport::become(testsupport::nobody())) return 10;
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        // No port is set in the address, so the system picks a free one and getsockname tells
        // which.
        if (::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 16) != 0 ||
            ::getsockname(l, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return 11;
        // Sent only once the socket listens, so the parent cannot try the port too early.
        c.write_line(std::to_string(ntohs(at.sin_port)));
        for (int requests = 0;;) {
            const int s = ::accept(l, nullptr, nullptr);
            if (s < 0) return 12;
            std::string got;
            char buf[4096];
            // Reads until the empty line that ends a request, or until the other side closes.
            for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
                got.append(buf, static_cast<std::size_t>(n));
            // A connection that brings no bytes is neither counted nor answered. The number in the
            // reply therefore says how many connections delivered data, not how many were opened.
            if (!got.empty()) {
                const std::string reply = "<reply requests='" + std::to_string(++requests) + "'/>";
                ::send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(s);
        }
    });
    const std::string port = holder.read_line();
    write_conf(port, "2", "0");
    OS_DIAG_open("PROCLOG\\held.log", "HELD");
    // Two calls, because one could not show that the warning is written only once.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call(request), 1);
        EXPECT_STREQ(err.text, "Failed to connect to Kestrio. Maximum connection retries reached (RecoveryMaxRetry).");
    }
    OS_DIAG_close();
    const std::string said = "The SAP container's port " + port +
                             " of this machine is held by the account 'nobody' (uid 65534), not by root, the agent's "
                             "account (uid 0) or the container's account (no account is named by CONTAINER_ACCOUNT of "
                             "DATA\\SAP.dat): the module sends it no request.";
    const std::string trace = dir.read("PROCLOG/held.log");
    EXPECT_NE(trace.find(said), std::string::npos) << trace;
    const std::string log = dir.daily_log();
    EXPECT_NE(log.find("WARNING " + said), std::string::npos) << log;
    // The first and the last match are at the same place, so there is exactly one.
    EXPECT_EQ(log.find("WARNING " + said), log.rfind("WARNING " + said)) << "once for the port and the account";

    // Read at the next request: neither the holder nor the module is restarted in between.
    cfg.set("SAP", "CONTAINER_ACCOUNT", "nobody");
    ASSERT_EQ(call(request), 0) << err.text;
    // A count of 1 proves that the two refused calls sent the holder no data.
    EXPECT_EQ(response, "<reply requests='1'/>") << "the first request the holder got";
    OS_PROC_set_prod_dir("");
}

// With a retry count of 0 the container is still started, but the request itself is never tried.
// The error is therefore the one about requests, not the one about connections.
TEST_F(ContainerAccessTest, NoRetriesSendsNothing) {
    write_conf(std::to_string(dbl.port()), "0", "0");
    EXPECT_EQ(call(request), 1);
    EXPECT_STREQ(err.text, "Failed to connect to Kestrio. Maximum requests retries reached (RecoveryMaxRetry).");
    EXPECT_EQ(dir.read("script_record.txt"), "start 0\n");
    EXPECT_TRUE(dbl.requests().empty());
}

TEST_F(ContainerAccessTest, ClosesWithoutReplyAreRetriedThenFail) {
    dbl.listen();
    write_conf(std::to_string(dbl.port()), "3", "2000");
    // One entry is enough for all three attempts, as the last one of a script goes on being used.
    dbl.script("", {{ContainerReply::kClose, "", 0, true}});
    EXPECT_EQ(call(request), 1);
    EXPECT_STREQ(err.text, "Failed to connect to Kestrio. Maximum requests retries reached (RecoveryMaxRetry).");
    EXPECT_EQ(dbl.requests().size(), 3u);
    // A pause follows every failed attempt, the last included, and there is no 5000 because the
    // container was already listening.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{2000, 2000, 2000}));
}

// The container has received the request when the connection closes, and gets the same bytes a
// second time. A request may thus reach it more than once, and the caller is not told.
TEST_F(ContainerAccessTest, LostReplyIsSentAgain) {
    dbl.listen();
    dbl.script("", {{ContainerReply::kClose, "", 0, true}, answer(kOk)});
    ASSERT_EQ(call(request), 0) << err.text;
    EXPECT_EQ(response, kOk);
    auto reqs = dbl.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].raw, reqs[1].raw);
}

TEST_F(ContainerAccessTest, CallbackFileIsAwaitedAndDeleted) {
    dbl.listen();
    // The recorded sleep returns at once, so the hook waits for the double to finish instead;
    // without it the accessor could look for the callback file before it is written.
    clock.on_sleep = [this](std::int64_t) { dbl.wait_idle(); };
    // Used only to make a request with an id; the call itself goes through the fixture's accessor.
    ContRequestBAPIBasic bapi("ACC", "BAPI_X", true);
    std::string text;
    bapi.toXml(text);
    const std::string callback_file = std::string("cm/SAP/TEMP/") + bapi.requestId();

    cfg.set("SAP", "ENABLE_CALLBACK", "0");
    ASSERT_EQ(call(text, bapi.requestId()), 0) << err.text;
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(dir.exists(callback_file));   // not awaited, so left alone
    // Removed so that the second half cannot find the file left by the first.
    std::remove((dir.path() + "/" + callback_file).c_str());

    cfg.set("SAP", "ENABLE_CALLBACK", "2");
    ASSERT_EQ(call(text, bapi.requestId()), 0) << err.text;
    // Its absence shows that the wait took place: the double wrote the file and the accessor
    // deleted it after finding it.
    EXPECT_FALSE(dir.exists(callback_file));
}

TEST_F(ContainerAccessTest, RequestsWithoutRequestIdDoNotWaitForACallback) {
    // A general body carries no requestID, so the container can write no callback file for it:
    // the request goes through at once, while a BAPI request still waits for its file.
    dbl.listen();
    clock.on_sleep = [this](std::int64_t) { dbl.wait_idle(); };
    cfg.set("SAP", "ENABLE_CALLBACK", "2");
    cfg.set("CONFIG", "I18N", "LATIN-1");
    ContRequestGeneral general("LIST");
    ULVError e{};
    EXPECT_EQ(general.perform(&e, 0), 0) << e.text;
    EXPECT_EQ(dbl.requests().size(), 1u);
    // A pause of 50 ms is taken as the sign of a wait for a callback file.
    for (auto ms : clock.sleeps()) EXPECT_NE(ms, 50);

    ContRequestBAPIBasic bapi("ACC", "BAPI_X", true);
    ULVError e2{};
    EXPECT_EQ(bapi.perform(&e2, 0), 0) << e2.text;
    // The double writes the callback file; the client awaited it, so it deleted it.
    EXPECT_FALSE(dir.exists(std::string("cm/SAP/TEMP/") + bapi.requestId()));
}

TEST_F(ContainerAccessTest, Latin1IsSentAsUtf8WhenTheModeAsks) {
    dbl.listen();
    cfg.set("CONFIG", "AGENT_DIR", dir.path());
    // The conversion to UTF-8 needs this directory for its locales.
    dir.write("exe/locale/keep", "");
    const std::string latin = "<VEXACM><BODY>caf\xE9</BODY></VEXACM>";
    struct Case {
        const char* i18n;
        // Only the first mode converts, E9 becoming C3 A9. With LATIN-1 and CJK the bytes go out
        // as they came. The mode is read for each call, so one fixture can go through all three.
        std::string sent;
    } cases[] = {{"OTHER", "<VEXACM><BODY>caf\xC3\xA9</BODY></VEXACM>"}, {"LATIN-1", latin}, {"CJK", latin}};
    for (const auto& c : cases) {
        cfg.set("CONFIG", "I18N", c.i18n);
        ASSERT_EQ(call(latin), 0) << err.text;
        EXPECT_EQ(dbl.requests().back().raw, c.sent + " \r\n\r\n") << c.i18n;
    }
}

TEST_F(ContainerAccessTest, DamagedConfigurationIsRestoredFromItsBackup) {
    dbl.listen();
    const std::string good = "<Configuration><Port>" + std::to_string(dbl.port()) +
                             "</Port><RecoveryMaxRetry>3</RecoveryMaxRetry></Configuration>";
    dir.write("cm/SAP/data/QRNSAP_container_conf_backup.xml", good + "\n");
    struct Case {
        const char* what;
        std::string damaged;
    } cases[] = {{"empty", ""},
                 {"no Port", "<Configuration><ContainerHost>localhost</ContainerHost></Configuration>\n"},
                 {"100,000 characters", "<Configuration><Port>1</Port>" + std::string(100000, 'x') + "</Configuration>\n"}};
    for (const auto& c : cases) {
        dir.write("cm/SAP/data/QRNSAP_container_conf.xml", c.damaged);
        ASSERT_EQ(call(request), 0) << c.what << ": " << err.text;
        // The file itself is repaired, byte for byte from the backup, and not just the values used
        // for this call.
        EXPECT_EQ(conf(), good + "\n") << c.what;
    }
}

// The configuration read for one request serves the next ones while its file stays the same;
// a file changed in any way is read again at the next request, a damaged one restored from
// its backup first. Every version of the file gets a time of its own: two writes within one
// tick of the file system's clock would otherwise look alike.
TEST_F(ContainerAccessTest, AChangedConfigurationIsReadAgainAtTheNextRequest) {
    dbl.listen();
    testsupport::ContainerDouble other(dir.path());
    other.listen();
    const std::string rel = "cm/SAP/data/QRNSAP_container_conf.xml";
    const std::string path = dir.path() + "/" + rel;
    // The port is the only difference between versions, so the double that gets the request tells
    // which version was used.
    auto text_for = [](int port) {
        return "<Configuration><Port>" + std::to_string(port) + "</Port><RecoveryMaxRetry>3</RecoveryMaxRetry></Configuration>\n";
    };
    long stamp = 1700000000;
    // Gives the file a fixed time and moves on by ten seconds for the next one. ASSERT_EQ needs a
    // function returning void, and on failure it leaves just this lambda, not the test.
    auto set_time = [&](const std::string& file) {
        const timespec times[2] = {{stamp, 0}, {stamp, 0}};
        stamp += 10;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"rewritten in place",
         [&](const std::string& text) {
             dir.write(rel, text);
             set_time(path);
         }},
        {"replaced by a rename",
         [&](const std::string& text) {
             dir.write(rel + ".new", text);
             // The renamed file keeps the time of its own writing, which differs from the fixed
             // stamps, so no time is set here.
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        {"damaged, then restored from its backup",
         [&](const std::string& text) {
             // The backup names the other port, so the request can arrive there only if the
             // restored text was read.
             dir.write("cm/SAP/data/QRNSAP_container_conf_backup.xml", text);
             dir.write(rel, "");
             set_time(path);
         }},
    };
    for (const auto& c : cases) {
        dir.write(rel, text_for(dbl.port()));
        set_time(path);
        // Both doubles go on counting through all cases, so the checks compare differences.
        const std::size_t to_first = dbl.requests().size(), to_other = other.requests().size();
        ASSERT_EQ(call(request), 0) << c.what << ": " << err.text;
        // The second call finds the file unchanged and must still reach the first double.
        ASSERT_EQ(call(request), 0) << c.what << ": " << err.text;
        EXPECT_EQ(dbl.requests().size(), to_first + 2) << c.what;

        c.change(text_for(other.port()));
        // A single call after the change has to arrive at the other double, with none going to the
        // old port first.
        ASSERT_EQ(call(request), 0) << c.what << ": " << err.text;
        EXPECT_EQ(other.requests().size(), to_other + 1) << c.what;
        EXPECT_EQ(dbl.requests().size(), to_first + 2) << c.what;
    }
}

// The reason follows the common opening of the connection error, and the call ends before any
// request is sent.
TEST_F(ContainerAccessTest, DamagedConfigurationWithoutBackupFailsWithTheReason) {
    dbl.listen();
    dir.write("cm/SAP/data/QRNSAP_container_conf.xml", "");
    EXPECT_EQ(call(request), 1);
    EXPECT_EQ(err.code, 1);
    EXPECT_STREQ(err.text, "Failed to connect to Kestrio. backup file doesn't exist");
    EXPECT_TRUE(dbl.requests().empty());
}

TEST_F(ContainerAccessTest, BackupWithoutPortKeepsTheDefaultPort) {
    // The double is not on 38180: the call cannot reach it, although it listens.
    dbl.listen();
    dir.write("cm/SAP/data/QRNSAP_container_conf.xml", "");
    // The retry count is taken from this backup: a count of 1 gives one pause after the 5000 ms of
    // the start. The port is not in it, so the accessor's own 38180 stays, and the test needs that
    // port to be free on the machine.
    dir.write("cm/SAP/data/QRNSAP_container_conf_backup.xml",
              "<Configuration><RecoveryMaxRetry>1</RecoveryMaxRetry></Configuration>\n");
    EXPECT_EQ(call(request), 1);
    EXPECT_STREQ(err.text, "Failed to connect to Kestrio. Maximum connection retries reached (RecoveryMaxRetry).");
    EXPECT_TRUE(dbl.requests().empty());
    EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{5000, 3000}));   // the default pause
}

// The missing setting does no harm until the container has to be started: the default port does
// not answer, and then there is no directory to find the script in.
TEST_F(ContainerAccessTest, MissingCmDirUsesDefaultsAndCannotStart) {
    cfg.erase("SAP", "CM_DIR");
    EXPECT_EQ(call(request), 1);
    EXPECT_STREQ(err.text, "Failed to connect to Kestrio. cannot get CM_DIR");
}

TEST_F(ContainerAccessTest, TwoThreadsStartTheContainerOnce) {
    std::vector<int> rcs(2, -1);
    std::vector<std::thread> threads;
    // Each thread has its own accessor and error record and writes its own slot of a vector sized
    // beforehand, so the test itself needs no lock.
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([this, i, &rcs] {
            ULVError e{};
            RemoteAccessor accessor("38180", "invoke", "localhost", "/CmService");
            rcs[static_cast<std::size_t>(i)] = accessor.call("id", request.c_str(), &e);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(rcs, (std::vector<int>{0, 0}));
    // One start for two requests: the thread that comes second finds the container running.
    EXPECT_EQ(dir.read("script_record.txt"), "start 0\n");
    EXPECT_EQ(dbl.requests().size(), 2u);
}

TEST(ContainerTextCheckTest, CMErrorInTheText) {
    testsupport::AgentDir dir;
    struct Case {
        std::string reply;
        int rc;
        int code;
        std::string text;
    } cases[] = {
        {"<VEXACM><BODY/></VEXACM>", 1, 0, ""},
        {"<VEXACM><CMError><Code>12</Code><Message>m</Message></CMError></VEXACM>", 1, 12, "m"},
        {"<VEXACM><CMError><Code>x</Code><Message>" + std::string(1200, 'a') + "</Message></CMError></VEXACM>", 2,
         9999, std::string(998, 'a')},
        {"<VEXACM><CMError><Code>4</Code></CMError></VEXACM>", 1, 4,
         "No error message received, or error parsing error message"},
    };
    for (const auto& c : cases) {
        ULVError e{};
        // Set to a value no case expects, so a reply without an error must be seen to reset the
        // code to 0.
        e.code = 77;
        be_container_check_returned_error(c.reply.c_str(), &e);
        EXPECT_EQ(e.code, c.code) << c.reply.substr(0, 60);
        EXPECT_EQ(std::string(e.text), c.text);
    }
}

TEST(ContainerLoaderTest, LinesAreTrimmedJoinedAndBounded) {
    testsupport::AgentDir dir;
    // The byte order mark and the blanks, tabs and carriage returns at the line ends are dropped,
    // but the blank before "two" stays. The lines are joined with nothing between them: "one", "
    // two" and "three" make "one twothree".
    dir.write("TEMP/f.txt", "\xEF\xBB\xBFone  \t\r\n two\t\nthree\n");
    char buf[64] = {};
    EXPECT_EQ(BE_load_file_to_string("TEMP\\f.txt", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "one twothree");
    char small[8] = {};
    // Eight bytes hold seven characters and the terminator, so the text stops after "one two".
    EXPECT_EQ(BE_load_file_to_string("TEMP\\f.txt", small, sizeof small), 2);
    EXPECT_STREQ(small, "one two");
    // The same result as for a text that was cut, so the result alone does not tell a missing file
    // from a long one.
    EXPECT_EQ(BE_load_file_to_string("TEMP\\none.txt", small, sizeof small), 2);
}

// The reply's trace hides private values whatever their quotes.
TEST_F(ContainerAccessTest, ReplyTraceHidesSingleQuotedPrivateParameters) {
    OS_DIAG_open("PROCLOG\\reply.log", "REPLY");
    // Raised so that the reply's text gets into the trace; otherwise there would be nothing to
    // look for.
    OS_DIAG_set_debug_level(5);
    dbl.listen();
    // Covers a parameter in single quotes, one in double quotes, and an element with a tab before
    // the closing bracket of its tag.
    dbl.set_default(answer(testsupport::container_reply(
        "<Parameter name='PASSWORD' value='pwSingle'/><Parameter name=\"SAPR3-PASSWD\" value=\"pwDouble\"/>"
        "<KEY_PASSPHRASE\t>pwElement</KEY_PASSPHRASE>")));
    ASSERT_EQ(call(request), 0) << err.text;
    OS_DIAG_close();
    const std::string trace = dir.read("PROCLOG/reply.log");
    // The replacement keeps the quotes of the original, and finding it shows that the reply was
    // traced at all.
    EXPECT_NE(trace.find("value='Private Data'"), std::string::npos) << trace;
    for (const char* secret : {"pwSingle", "pwDouble", "pwElement"}) EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
}

// Whatever holds the container's port may answer anything. A reply nested past the bound (the
// XML reader would recurse once per level) or larger than the size bound is refused as a failed
// attempt: every attempt is made, the trace says why, nothing crashes or grows without end.
TEST_F(ContainerAccessTest, HostileRepliesAreRefusedAsFailedAttempts) {
    struct Case {
        const char* name;
        std::string reply;
        const char* traced;
    };
    std::string deep = "<VEXACM>";
    // The levels are never closed, so the depth has to be noticed while reading, not from a
    // finished document.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    std::string big = testsupport::container_reply("<DATA>");
    // One byte over the bound, the smallest size that must be refused.
    big.resize(BE_CONTAINER_REPLY_MAX_BYTES + 1, 'x');
    const Case cases[] = {
        {"deep", deep, "nested deeper than 256 levels"},
        {"oversize", std::move(big), "Reply refused: more than 67108864 bytes"},
    };
    OS_DIAG_open("PROCLOG\\reply.log", "REPLY");
    OS_DIAG_set_debug_level(2);
    // Two attempts and no pause, so each case expects exactly two more requests at the double.
    write_conf(std::to_string(dbl.port()), "2", "0");
    dbl.listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dbl.set_default(answer(c.reply));
        const std::size_t before = dbl.requests().size();
        EXPECT_EQ(call(request), 1);
        EXPECT_STREQ(err.text, "Failed to connect to Kestrio. Maximum requests retries reached (RecoveryMaxRetry).");
        EXPECT_EQ(dbl.requests().size() - before, 2u);
        // Read while the trace is still open, because the second case goes on writing to it.
        const std::string trace = dir.read("PROCLOG/reply.log");
        EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
        EXPECT_NE(trace.find("TRY: 2 of 2"), std::string::npos) << trace;
    }
    OS_DIAG_close();
}

}  // namespace

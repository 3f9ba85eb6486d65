// SSL sessions end to end: the security policy in the test's key store, the security-
// configuration and session module doubles in its agent directory, certificates made at test
// time, and server and client as two threads on 127.0.0.1 (one run with a peer written directly
// on libssl, so the wire is real TLS).
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/comm/inhouse/morvex_loader.h"
#include "runtime/comm/os_comm_ssl.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/comm/comm_test_util.h"
#include "tests/doubles/proc_double.h"
#include "tests/support/test_pki.h"

namespace fs = std::filesystem;

namespace {

// A text distinctive enough to search for: the tests look for it in the trace and in the SSL log,
// where it must not appear. It is 41 bytes long, the count the server's outcome starts with.
const std::string kPayload = "job 4711 ran: secret-looking payload text";

std::string key_path(const char* table) {
    char path[OS_FILE_KEY_PATH_SIZE] = {};
    EXPECT_EQ(OS_FILE_build_registry_path(path, table), 1);
    return path;
}

// Creates the key if needed and stores a text value. The size passed is one more than the length,
// so that the closing zero is stored too. A failed assertion returns from this helper only, and
// the test itself runs on.
void put(const std::string& key, const std::string& name, const std::string& value) {
    plat::RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_create(plat::Hive::LocalMachine, key, plat::kKeyAll, &k), 0u);
    ASSERT_EQ(plat::reg_set_value(k, name, plat::kRegSz, value.c_str(), static_cast<std::uint32_t>(value.size() + 1)),
              0u);
    plat::reg_close(k);
}

// A file that cannot be opened gives an empty string and no error, so a check that some text is
// absent needs another check that the log has content.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The list resolver records what it was asked: clients on several threads take turns.
class LockedResolver : public commtest::ListResolver {
public:
    int lookup_hints(const char* host, const char* service, int family, int flags,
                     std::vector<plat::NetAddr>& out) override {
        // The base class notes the host and flags of each look-up in its own fields, so the lock
        // covers the whole call.
        std::lock_guard<std::mutex> lock(mutex_);
        return ListResolver::lookup_hints(host, service, family, flags, out);
    }

private:
    std::mutex mutex_;
};

// Gives each test a product directory of its own with the module doubles, fresh certificates and a
// working "site" policy. Tests change single policy or parameter values before they open a handle,
// since a profile, once built, is used again without reading the policy.
class SslSession : public commtest::CommTest {
protected:
    SslSession() {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "A1", 1);   // the agent instance the keys lie under
        const std::string root = tap.dir().path();
        OS_PROC_set_prod_dir(root.c_str());
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/certs");
        ::chmod((root + "/bin").c_str(), 0755);
        for (const char* m : {"morvexcfg.so", "pryn_session.so"}) {
            // The doubles are copied into the directory that the policy's bindir64 names, so the
            // modules are loaded from there as in a real agent.
            fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/" + m, root + "/bin/" + m);
            ::chmod((root + "/bin/" + m).c_str(), 0755);
        }
        pki = testsupport::make_test_pki(root + "/certs");
        log = root + "/ssl.log";
        site = key_path("SecurityPolicy\\site");
        // The last separator is a backslash although the directory was made with a slash, so the
        // stored path has to be converted before a module can be loaded from it.
        put(site + "\\common", "bindir64", root + "\\bin");
        put(site + "\\common", "ca_file", pki.ca);
        put(site + "\\common", "ssl_log", log);
        put(site + "\\server", "cert_file", pki.server_cert);
        put(site + "\\server", "key_file", pki.server_key);
        // The name the client expects in the server's certificate; it matches the CN=localhost
        // that the trace test checks.
        put(site + "\\client", "peer_name", "localhost");
        params.set("CONFIG", "COMMOPT", "SSL=Y");
        params.set("CONFIG", "JAVA_AR", "N");
        params.set("CONFIG", "PERSISTENT_CONNECTION", "N");
        // Ten seconds is also the length of the server's handshake time-out that the silent-peer
        // test measures.
        params.set("CONFIG", "TCP_IP_TIMEOUT", "10");
        res.ips = {"127.0.0.1"};
        plat::set_resolver(&res);
    }
    ~SslSession() override {
        // Profiles are kept for the whole process. Without this the next test would get one built
        // from this test's directory and certificates.
        os_comm_ssl_forget_profiles_for_tests();
        // The resolver is a member of this fixture, so it is uninstalled while the object still
        // exists.
        plat::set_resolver(nullptr);
        ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    }

    // A listening server handle of the main thread on an ephemeral port.
    std::string listen(OS_COMM_HANDLE& h, int proc = OS_COMM_PROC_LISTENER) {
        // Port 0 lets the system choose a free port, and the real number is then read back from
        // the socket.
        std::string port = "0";
        EXPECT_EQ(OS_COMM_init(OS_COMM_SERVER, proc, "127.0.0.1", port.data(), &h, 8), 1);
        return std::to_string(commtest::port_of(static_cast<int>(h.sock)));
    }

    // A client on its own thread: connects, sends the payload, reads the reply; the outcome.
    std::future<std::string> client(const std::string& port, int proc = OS_COMM_PROC_TRACKER) {
        // Port and process kind are captured by value, because the thread goes on after this
        // function has returned.
        return std::async(std::launch::async, [port, proc] {
            OS_COMM_HANDLE h{};
            std::string p = port;
            if (OS_COMM_init(OS_COMM_CLIENT, proc, "127.0.0.1", p.data(), &h) != 1) return std::string("init failed");
            return converse(h);
        });
    }

    // The rest of a client's conversation on its own thread, from a handle already connected.
    static std::future<std::string> client_on(OS_COMM_HANDLE h) {
        // The thread works on its own copy of the handle and shuts the socket through it. The
        // caller must not use or shut its copy afterwards.
        return std::async(std::launch::async, [h]() mutable { return converse(h); });
    }

    // A client's conversation on a connected handle: the handshake, the payload out, the reply
    // in; the handle is shut after it.
    static std::string converse(OS_COMM_HANDLE& h) {
        // The outcome is a line of results: "tls 1 5 done." means an SSL session, a write that
        // returned 1, a read that returned 5, and the reply itself. One comparison in the test
        // then covers the whole conversation.
        OS_COMM_SESSION s{};
        if (OS_COMM_sess_open(&h, &s) != 1) {
            // A handle whose session failed to open is still connected, so it is shut here as
            // well. The close also ends the server's wait for this client.
            OS_COMM_shut(&h);
            return "open failed";
        }
        std::string out = s.ssl_established != 0 ? "tls " : "plain ";
        out += std::to_string(OS_COMM_sess_write(&s, kPayload.data(), static_cast<int>(kPayload.size())));
        char reply[6] = {};
        out += " " + std::to_string(OS_COMM_sess_read(&s, reply, 5)) + " " + reply;
        OS_COMM_sess_close(&s);
        OS_COMM_shut(&h);
        return out;
    }

    // The server's side of one conversation: reads the payload and answers "done.".
    std::string serve(OS_COMM_HANDLE& h) {
        // A good run gives "41 payload 1 tls". A failed handshake gives a text that starts with
        // "-1 other", without a write result, because nothing is answered after a failed read.
        OS_COMM_SESSION s{};
        if (OS_COMM_sess_open(&h, &s) != 1) return "open failed";
        std::string got(kPayload.size(), '\0');
        // On the server the handshake runs inside this first read and not in OS_COMM_sess_open, so
        // a failed handshake shows up here as -1.
        int n = OS_COMM_sess_read(&s, got.data(), static_cast<int>(got.size()));
        std::string out = std::to_string(n) + (n > 0 && got == kPayload ? " payload" : " other");
        if (n > 0) out += " " + std::to_string(OS_COMM_sess_write(&s, "done.", 5));
        // The flag is taken after the read, which sets it through the handshake, and before the
        // close, which clears it.
        out += s.ssl_established != 0 ? " tls" : " plain";
        OS_COMM_sess_close(&s);
        return out;
    }

    // A client written directly on libssl (with a certificate when cert is not empty): sends the
    // payload and reads the answer; the outcome.
    std::future<std::string> libssl_peer(const std::string& port, const std::string& cert, const std::string& key) {
        // Captures the fixture for its certificate paths, so the test must collect the future
        // before the fixture goes away.
        return std::async(std::launch::async, [this, port, cert, key] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            SSL_CTX_load_verify_locations(ctx, pki.ca.c_str(), nullptr);
            // The peer really verifies the server: the chain must lead to the test CA, and the
            // host name set below must match. "connected" therefore proves more than an encrypted
            // channel.
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            if (!cert.empty()) {
                SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
                SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
            }
            int fd = commtest::connect_plain("127.0.0.1", std::stoi(port));
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            SSL_set1_host(ssl, "localhost");
            std::string out = SSL_connect(ssl) == 1 ? "connected" : "refused";
            if (out == "connected") {
                SSL_write(ssl, kPayload.data(), static_cast<int>(kPayload.size()));
                char reply[6] = {};
                out += " " + std::to_string(SSL_read(ssl, reply, 5)) + " " + reply;
                SSL_shutdown(ssl);
            }
            // SSL_set_fd does not hand the descriptor over to the SSL object, so freeing that
            // object leaves the socket open and it is closed separately.
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::close(fd);
            return out;
        });
    }

    void script(int block_steps, int fail_step, int fail_terminate) {
        // RTLD_NOLOAD finds the module only if it is loaded already, so this works only once a
        // profile or session has brought it in. The settings then reach the very copy that the
        // sessions use.
        void* h = dlopen((std::string(tap.dir().path()) + "/bin/pryn_session.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(h, nullptr);
        reinterpret_cast<void (*)(int, int, int)>(dlsym(h, "pryn_double_script"))(block_steps, fail_step, fail_terminate);
        // Gives back only the reference taken by the dlopen above; the module stays loaded for its
        // other users.
        dlclose(h);
    }

    LockedResolver res;
    testsupport::TestPki pki;
    std::string log;
    std::string site;
    OS_COMM_HANDLE server{};
};

TEST_F(SslSession, DataGoesBothWaysCertificatesAreTracedAndPayloadIsNot) {
    std::string port = listen(server);
    // The profile is built while the listening handle is opened, before any client connects.
    ASSERT_NE(server.ssl_profile, nullptr);
    auto peer = client(port);
    // The server runs on the test's own thread and the client on another, because each side of a
    // handshake waits for the other.
    EXPECT_EQ(serve(server), std::to_string(kPayload.size()) + " payload 1 tls");
    EXPECT_EQ(peer.get(), "tls 1 5 done.");
    EXPECT_TRUE(tap.contains("PRYN Profile created."));
    EXPECT_TRUE(tap.contains("cert subject /O=Kestrio Test/CN=localhost"));
    EXPECT_TRUE(tap.contains("cert issuer /O=Kestrio Test/CN=Test CA"));
    EXPECT_TRUE(tap.contains("cert valid from "));
    EXPECT_TRUE(tap.contains("OS_COMM_sess_ssl_accept: SSL session established"));
    EXPECT_FALSE(tap.contains(kPayload));
    const std::string written = read_file(log);
    // Finding the byte count shows that the log was written and read, which gives meaning to the
    // next check that the payload is missing from it.
    EXPECT_NE(written.find("read " + std::to_string(kPayload.size()) + " bytes"), std::string::npos);
    EXPECT_EQ(written.find(kPayload), std::string::npos);
}

TEST_F(SslSession, ASecondServerHandleReusesTheProfileWithoutReadingThePolicy) {
    std::string port = listen(server);
    PRYN_PROFILE* first = server.ssl_profile;
    put(site + "\\common", "bindir64", "C:\\nowhere");   // would fail if read again
    OS_COMM_HANDLE second{};
    listen(second);
    // The same pointer, not just an equal profile, shows that the second handle shares the first
    // one's.
    EXPECT_EQ(second.ssl_profile, first);
    EXPECT_TRUE(tap.contains("SSL profile for server already initialized."));
    OS_COMM_shut(&second);
}

TEST_F(SslSession, AServerOfAnotherCaFailsTheClientAndNothingRunsPlain) {
    // Replaced before the server handle is opened, because the profile takes its certificate from
    // the policy at that moment.
    put(site + "\\server", "cert_file", pki.other_server_cert);
    put(site + "\\server", "key_file", pki.other_server_key);
    std::string port = listen(server);
    auto peer = client(port);
    std::string served = serve(server);
    EXPECT_EQ(peer.get(), "open failed");
    // A match at position 0 means the text starts with "-1 ": the server's read failed as well, so
    // no payload got through in either form.
    EXPECT_EQ(served.rfind("-1 ", 0), 0u) << served;
    EXPECT_TRUE(tap.contains("OS_COMM_sess_read: Failed in SSL accept."));
}

TEST_F(SslSession, APeerOnLibsslTalksToTheServer) {
    std::string port = listen(server);
    // Without a certificate of its own the peer is still accepted, since the site policy does not
    // ask for one.
    auto peer = libssl_peer(port, "", "");
    EXPECT_EQ(serve(server), std::to_string(kPayload.size()) + " payload 1 tls");
    EXPECT_EQ(peer.get(), "connected 5 done.");
}

TEST_F(SslSession, TwoServerSessionsAcceptedAtOnce) {
    std::string port = listen(server);
    // Both clients connect from this thread, one after the other: every client handle takes the
    // machine-wide profile mutex, even for the profile already built, and on the fake clock a
    // thread that finds it held gives up at once instead of waiting its 5 seconds. Both
    // connections then wait in the listen queue, and both handshakes run at once.
    OS_COMM_HANDLE ha{};
    OS_COMM_HANDLE hb{};
    std::string pa = port;
    std::string pb = port;
    ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", pa.data(), &ha), 1);
    ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", pb.data(), &hb), 1);
    auto a = client_on(ha);
    auto b = client_on(hb);
    OS_COMM_SESSION s1{};
    OS_COMM_SESSION s2{};
    // Both connections are accepted before either is read. As the server's handshake waits for the
    // first read, the two reads on two threads then shake hands side by side.
    ASSERT_EQ(OS_COMM_sess_open(&server, &s1), 1);
    ASSERT_EQ(OS_COMM_sess_open(&server, &s2), 1);
    auto other = std::async(std::launch::async, [&] {
        std::string got(kPayload.size(), '\0');
        int n = OS_COMM_sess_read(&s2, got.data(), static_cast<int>(got.size()));
        if (n > 0) OS_COMM_sess_write(&s2, "done.", 5);
        return n;
    });
    std::string got(kPayload.size(), '\0');
    int n = OS_COMM_sess_read(&s1, got.data(), static_cast<int>(got.size()));
    if (n > 0) OS_COMM_sess_write(&s1, "done.", 5);
    EXPECT_EQ(n, static_cast<int>(kPayload.size()));
    // Waiting for the second thread here matters, as it works on s2 by reference and that session
    // is closed below.
    EXPECT_EQ(other.get(), static_cast<int>(kPayload.size()));
    EXPECT_EQ(a.get(), "tls 1 5 done.");
    EXPECT_EQ(b.get(), "tls 1 5 done.");
    OS_COMM_sess_close(&s1);
    OS_COMM_sess_close(&s2);
}

// Plays the server's part by hand where other tests call serve, because the module has to be told
// to fail after the answer is written and before the session is closed.
TEST_F(SslSession, AFailingTerminateIsTracedAndTheCloseGoesOn) {
    std::string port = listen(server);
    auto peer = client(port);
    OS_COMM_SESSION s{};
    ASSERT_EQ(OS_COMM_sess_open(&server, &s), 1);
    std::string got(kPayload.size(), '\0');
    ASSERT_EQ(OS_COMM_sess_read(&s, got.data(), static_cast<int>(got.size())), static_cast<int>(kPayload.size()));
    ASSERT_EQ(OS_COMM_sess_write(&s, "done.", 5), 1);
    // The third argument makes the module's terminate call fail. The close still returns 1 and
    // clears the session's SSL flag, so a failed goodbye does not leave the session marked as
    // established.
    script(0, 0, 1);
    EXPECT_EQ(OS_COMM_sess_close(&s), 1);
    EXPECT_TRUE(tap.contains("PRYN_Terminate: Unable to close session"));
    EXPECT_EQ(s.ssl_established, 0);
    EXPECT_EQ(peer.get(), "tls 1 5 done.");
    // The setting lives in the loaded module and not in the session, so it is put back once the
    // client has finished too.
    script(0, 0, 0);
}

TEST_F(SslSession, ASilentTcpPeerFailsTheClientAfter20Rounds) {
    // The listener completes the TCP connection but never answers the handshake, so OS_COMM_init
    // succeeds and the failure comes when the session is opened.
    commtest::Listener silent;
    plat::set_poll_for_tests(true);
    std::string port = silent.port_text();
    ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", port.data(), &handle), 1);
    const std::int64_t slept = clock->slept_ms();
    EXPECT_EQ(OS_COMM_sess_open(&handle, &session), 2);
    EXPECT_TRUE(tap.contains("os_comm_sess_ssl_connect: reached max retries number."));
    // Twenty rounds of 6000 ms make 120000 ms, all of it slept on the fake clock.
    EXPECT_EQ(clock->slept_ms() - slept, 20 * 6000);
}

TEST_F(SslSession, ASilentTcpPeerFailsTheServerAtItsTimeOut) {
    std::string port = listen(server);
    plat::set_poll_for_tests(true);
    peer = commtest::connect_plain("127.0.0.1", std::stoi(port));
    OS_COMM_SESSION s{};
    // Opening succeeds although the peer says nothing, because on the server it only accepts the
    // connection. The failure comes with the first read.
    ASSERT_EQ(OS_COMM_sess_open(&server, &s), 1);
    char buffer[4];
    const std::int64_t slept = clock->slept_ms();
    EXPECT_EQ(OS_COMM_sess_read(&s, buffer, 4), -1);
    EXPECT_TRUE(tap.contains("OS_COMM_sess_ssl_accept: SSL session failed."));
    // The whole wait is the ten seconds of the fixture's TCP_IP_TIMEOUT, unlike the client's fixed
    // rounds in the test before.
    EXPECT_EQ(clock->slept_ms() - slept, 10 * 1000);
    OS_COMM_sess_close(&s);
}

TEST_F(SslSession, RemoteUtilitiesUseTheirOwnPolicyAndItsClientCertificateRule) {
    // With SSL switched off in COMMOPT, the profile checked below shows that remote utilities do
    // not depend on that switch.
    params.set("CONFIG", "COMMOPT", "SSL=N");
    const std::string ru = key_path("SecurityPolicy\\RU");
    // Only the certificate rule is put under RU. The module directory and the certificates are set
    // under site alone, so the working session at the end shows that RU falls back on site for
    // them.
    put(ru + "\\server", "require_client_cert", "Y");
    std::string port = listen(server, OS_COMM_PROC_REMOTE_UTILITY);
    ASSERT_NE(server.ssl_profile, nullptr);
    auto refused = client(port, OS_COMM_PROC_REMOTE_UTILITY);
    EXPECT_EQ(serve(server).rfind("-1 ", 0), 0u);
    // With TLS 1.3 the client may finish its side before the server checks its certificate: it
    // gets no answer either way.
    EXPECT_NE(refused.get(), "tls 1 5 done.");

    // The refused session left nothing behind in the module: the next connection (likely on the
    // same socket number) shakes hands afresh.
    auto accepted = libssl_peer(port, pki.client_cert, pki.client_key);
    EXPECT_EQ(serve(server), std::to_string(kPayload.size()) + " payload 1 tls");
    EXPECT_EQ(accepted.get(), "connected 5 done.");
}

TEST_F(SslSession, ProfileMutexHeldElsewhereTimesOut) {
    testsupport::ProcDouble holder({"own:MORVEX_Protect_SSL", "ready", "wait"});
    // The other process must own the mutex before the server starts. Without this wait the server
    // might take it first and the test would fail by chance.
    ASSERT_TRUE(holder.wait_for("ready"));
    std::string port = "0";
    EXPECT_EQ(OS_COMM_init(OS_COMM_SERVER, OS_COMM_PROC_LISTENER, "127.0.0.1", port.data(), &server, 8), 2);
    EXPECT_TRUE(tap.contains("exiting WAIT_TIMEOUT on mutex"));
    // The holder is released only after the checks, so the mutex is held during the whole attempt.
    holder.finish();
}

TEST_F(SslSession, CommoptTurnedOffMakesTheNextThreadPlain) {
    std::string port = listen(server);
    // No connection is needed: the check works on the session's profile pointer, and the socket is
    // only marked as absent.
    OS_COMM_SESSION s{};
    s.sock = OS_COMM_NO_SOCKET;
    s.mode = OS_COMM_SERVER;
    struct Row {
        const char* commopt;
        bool had_profile;
        bool has_profile;
    };
    // In order: a session with a profile keeps it while SSL is on, loses it when SSL is off, stays
    // without one while SSL is off, and gets one when SSL is turned on.
    const Row rows[] = {{"SSL=Y", true, true}, {"SSL=N", true, false}, {"SSL=N", false, false}, {"SSL=Y", false, true}};
    for (const Row& r : rows) {
        params.set("CONFIG", "COMMOPT", r.commopt);
        s.ssl_profile = r.had_profile ? server.ssl_profile : nullptr;
        EXPECT_EQ(os_comm_checkSslMode(&s, OS_COMM_PROC_LISTENER), 1) << r.commopt;
        EXPECT_EQ(s.ssl_profile != nullptr, r.has_profile) << r.commopt << " " << r.had_profile;
    }
    // Compares only the sign of the result with the order of the socket numbers, so the exact
    // value the function returns does not matter.
    EXPECT_EQ(ssl_handle_Compare(&s.sock, &server.sock) < 0, s.sock < server.sock);
}

TEST_F(SslSession, KeystorePasswordComesFromTheServerPolicy) {
    const std::string ag = key_path("SecurityPolicy\\AG");
    // The AG policy holds nothing but the password here, so the module directory has to come from
    // the site policy.
    put(ag + "\\server", "keystore_password", "k3y-st0re");
    char buffer[OS_COMM_KEYSTORE_PASSWORD_SIZE] = {};
    EXPECT_EQ(OS_COMM_get_keystore_password(buffer), 1);
    EXPECT_STREQ(buffer, "k3y-st0re");
    // The password may reach the caller's buffer but not the trace.
    EXPECT_FALSE(tap.contains("k3y-st0re"));
    // Unlike a server handle, which reuses its finished profile, each password request reads the
    // policy again. A wrong directory therefore makes the second call fail, although the first one
    // succeeded.
    put(site + "\\common", "bindir64", "C:\\nowhere");
    EXPECT_EQ(OS_COMM_get_keystore_password(buffer), 2);
}

}  // namespace

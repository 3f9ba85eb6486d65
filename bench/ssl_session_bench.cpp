// Bytes both ways through an established SSL session of the session layer (the session module
// double over OpenSSL, certificates made at start-up): OS_COMM_sess_write then OS_COMM_sess_read
// of the same count while a peer thread echoes them, against SSL_write / SSL_read of the same
// bytes with the same cipher on a connected socket pair. Target: within 1.3x of the baseline.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_comm_ssl.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/test_pki.h"

namespace fs = std::filesystem;

namespace {

// Opens and closes the key for each single value, so calls need no shared handle. The stored
// length is size() + 1 to keep the terminating NUL: "localhost" goes in as 10 bytes. If the key
// cannot be created, the value is left out without a report.
void put(const std::string& key, const std::string& name, const std::string& value) {
    plat::RegKey* k = nullptr;
    if (plat::reg_create(plat::Hive::LocalMachine, key, plat::kKeyAll, &k) != 0) return;
    plat::reg_set_value(k, name, plat::kRegSz, value.c_str(), static_cast<std::uint32_t>(value.size() + 1));
    plat::reg_close(k);
}

// The agent directory with the two module doubles, the certificates and the SSL policy.
struct Setup {
    testsupport::AgentDir agent;
    // Must stay declared after agent: members are constructed in declaration order, and this one
    // is built from agent.
    testsupport::ConfigTables params{agent};
    testsupport::TestPki pki;
    Setup() {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "A1", 1);
        const std::string root = agent.path();
        OS_PROC_set_prod_dir(root.c_str());
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/certs");
        ::chmod((root + "/bin").c_str(), 0755);
        for (const char* m : {"morvexcfg.so", "pryn_session.so"}) {
            fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/" + m, root + "/bin/" + m);
            ::chmod((root + "/bin/" + m).c_str(), 0755);
        }
        pki = testsupport::make_test_pki(root + "/certs");
        char site[OS_FILE_KEY_PATH_SIZE] = {};
        OS_FILE_build_registry_path(site, "SecurityPolicy\\site");
        const std::string s = site;
        put(s + "\\common", "bindir64", root + "\\bin");
        put(s + "\\common", "ca_file", pki.ca);
        put(s + "\\server", "cert_file", pki.server_cert);
        put(s + "\\server", "key_file", pki.server_key);
        put(s + "\\client", "peer_name", "localhost");
        params.set("CONFIG", "COMMOPT", "SSL=Y");
        params.set("CONFIG", "JAVA_AR", "N");
        params.set("CONFIG", "PERSISTENT_CONNECTION", "N");
        OS_DIAG_set_debug_level(0);
    }
};

// The static is built on the first call only, so repeated runs of both benchmarks share one
// directory and one set of certificates.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_SslSessionEcho(benchmark::State& state) {
    setup();
    const int size = static_cast<int>(state.range(0));
    OS_COMM_HANDLE server{};
    // Port 0 asks for a free port; the number actually given is read back from the listening
    // socket below.
    std::string port = "0";
    if (OS_COMM_init(OS_COMM_SERVER, OS_COMM_PROC_LISTENER, "127.0.0.1", port.data(), &server, 8) != 1) {
        state.SkipWithError("no SSL server");
        return;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(static_cast<int>(server.sock), reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order. Port 40000 is stored as bytes 9C 40, which a
    // little-endian machine would read as 16540 without ntohs.
    std::string client_port = std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port));
    // The handshake needs both ends active at once, so the client runs on its own thread. It
    // captures by value and keeps its own handle and session, sharing only the connection with the
    // timed side.
    std::thread peer([client_port, size] {
        OS_COMM_HANDLE h{};
        OS_COMM_SESSION s{};
        std::string p = client_port;
        if (OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", p.data(), &h) != 1 ||
            OS_COMM_sess_open(&h, &s) != 1) {
            return;
        }
        std::string buf(static_cast<std::size_t>(size), '\0');
        // The read reports a byte count, the write reports 1 for success. The loop ends at the
        // first read that does not deliver the full size, as when the timed side has closed its
        // session.
        while (OS_COMM_sess_read(&s, buf.data(), size) == size && OS_COMM_sess_write(&s, buf.data(), size) == 1) {
        }
        OS_COMM_sess_close(&s);
        OS_COMM_shut(&h);
    });
    OS_COMM_SESSION in{};
    const std::string data(static_cast<std::size_t>(size), 'd');
    std::string back(static_cast<std::size_t>(size), '\0');
    if (OS_COMM_sess_open(&server, &in) != 1) {
        state.SkipWithError("no SSL session");
    } else {
        for (auto _ : state) {
            // The two ends take turns: the peer writes only after it has the whole message, and
            // this side reads only after its write is complete. So even at 1 MiB they do not both
            // block writing into full socket buffers.
            if (OS_COMM_sess_write(&in, data.data(), size) != 1 || OS_COMM_sess_read(&in, back.data(), size) != size) {
                state.SkipWithError("echo failed");
                break;
            }
        }
        OS_COMM_sess_close(&in);
    }
    OS_COMM_shut(&server);
    peer.join();
    // Each iteration moves size bytes out and size bytes back: 1,000 iterations at 1,024 bytes
    // count as 2,048,000.
    state.SetBytesProcessed(state.iterations() * 2 * size);
}

// A connected pair of loopback TCP sockets, as the sessions use (Nagle and all).
bool tcp_pair(int fds[2]) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(l);
        return false;
    }
    // The address now holds the port that getsockname filled in. One thread can connect before it
    // accepts because the kernel completes the connection in the listen backlog; accept is skipped
    // after a failed connect, where it would wait for nobody.
    fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fds[0] = ok ? ::accept(l, nullptr, nullptr) : -1;
    ::close(l);
    return ok && fds[0] >= 0;
}

// Baseline: the same echo straight on libssl over a connected TCP pair, handshake done before
// timing.
void BM_PlainSslEcho(benchmark::State& state) {
    Setup& s = setup();
    const int size = static_cast<int>(state.range(0));
    int fds[2];
    if (!tcp_pair(fds)) {
        state.SkipWithError("no socket pair");
        return;
    }
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(sctx, s.pki.server_cert.c_str());
    SSL_CTX_use_PrivateKey_file(sctx, s.pki.server_key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(cctx, s.pki.ca.c_str(), nullptr);
    // With this the client's handshake fails unless the server's chain verifies against the test
    // CA; SSL_set1_host in the peer adds the check of the name.
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    // An SSL object takes its certificate and key from the context when it is created, so both are
    // loaded before this.
    SSL* server = SSL_new(sctx);
    SSL_set_fd(server, fds[0]);
    // Captures by reference, so fds, cctx and size must outlive the thread: the join comes before
    // anything it uses is freed or closed.
    std::thread peer([&] {
        SSL* client = SSL_new(cctx);
        SSL_set_fd(client, fds[1]);
        SSL_set1_host(client, "localhost");
        if (SSL_connect(client) == 1) {
            std::string buf(static_cast<std::size_t>(size), '\0');
            for (;;) {
                int got = 0;
                // One SSL_read returns at most one TLS record, 16 KiB of data, so a 100 KiB
                // message takes at least 7 reads.
                while (got < size) {
                    int r = SSL_read(client, buf.data() + got, size - got);
                    if (r <= 0) break;
                    got += r;
                }
                if (got < size || SSL_write(client, buf.data(), size) != size) break;
            }
        }
        SSL_free(client);
    });
    const std::string data(static_cast<std::size_t>(size), 'd');
    std::string back(static_cast<std::size_t>(size), '\0');
    if (SSL_accept(server) != 1) {
        state.SkipWithError("no handshake");
    } else {
        for (auto _ : state) {
            if (SSL_write(server, data.data(), size) != size) break;
            int got = 0;
            while (got < size) {
                int r = SSL_read(server, back.data() + got, size - got);
                if (r <= 0) break;
                got += r;
            }
        }
    }
    // The close notice, then the socket shutdown, end a peer still waiting in SSL_read or in the
    // handshake; without them the join could wait forever.
    SSL_shutdown(server);
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    SSL_free(server);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(state.iterations() * 2 * size);
}

// Real time is used because half of the echo runs on the peer thread, which the timed thread's CPU
// time would not include. The sizes are 1 KiB, 10 KiB, 100 KiB and 1 MiB.
BENCHMARK(BM_SslSessionEcho)->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_PlainSslEcho)->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

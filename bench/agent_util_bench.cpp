// Agent utilities against the scheduler-server double on loopback, each with its baseline in
// plain code against the same double:
//   - a qrnorder run through AG_UTIL_main (CONFIG reload, command text, a new session, the
//     request, the answer) against a bare loop of connect, a hand-made framed request, reading
//     the answer and closing. The bare loop also does, in plain code, the work every run must
//     do and a hand-made loop would otherwise skip: the reload of CONFIG (a look for a pending
//     audit log, which matches its name in any case, then the table read whole) and the look-up
//     of the server's name ("127.0.0.1" is looked up as "localhost");
//   - a 10 MB TEXT answer over many messages collected into the output text, against reading
//     the same frames into one string.
// Target: each within 2x of its baseline.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime/agent/util/ag_util.h"
#include "runtime/core/os_diag.h"
#include "tests/doubles/sched_server_double.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

using testsupport::SchedMessage;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;
namespace wire = testsupport::sched_wire;

constexpr int kRoundTrips = 1000;
constexpr int kRepetitions = 5;
constexpr int kLongAnswers = 10;
constexpr std::size_t kLongText = 10u * 1024u * 1024u;
constexpr std::size_t kTextPiece = 32000;

struct Root {
    testsupport::AgentDir agent;
    testsupport::ConfigTables params{agent};
    Root() {
        params.set("CONFIG", "COMMOPT", "SSL=N");
        params.set("CONFIG", "UTTIMEOUT", "30");
        params.set("CONFIG", "PROTOCOL_VERSION", "13");
        params.set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
        params.set("CONFIG", "JAVA_AR", "N");
        params.set("CONFIG", "QRNSHOST", "127.0.0.1");
        params.set("CONFIG", "DBGLVL", "0");
        params.set("CONFIG", "UTDBGLVL", "0");
        // The rest of an agent's connection settings, so that no lookup misses.
        params.set("CONFIG", "PERSISTENT_CONNECTION", "N");
        params.set("CONFIG", "AR_UT_COMM_PORT", "7105");
        params.set("CONFIG", "ATCMNDATA", "7006");
        params.set("CONFIG", "QRNPERMHOSTS", "127.0.0.1");
        params.set("CONFIG", "COMMRETCNT", "1");
        params.set("CONFIG", "COMMRETSLP", "1");
        params.set_sub("APPLMAP", "APPLTYPE", "OS", "OS");
    }
};
Root& root() {
    static Root r;
    return r;
}

// The request a utility sends, made by hand: a header and one UTILACT record.
std::string hand_made_request(const std::string& command) {
    // Value-initialised: every byte set before the fields are, which g++ 12 at -O3 otherwise took
    // for read unset while it copied into the short strings' inline buffers.
    SchedMessage to{};
    to.version = "13";
    to.appid = "CM";
    to.sid = "U ";
    to.siid = "100001200005";
    to.seq = 0;
    to.agent_name = "agentA";
    to.qrnhost = "127.0.0.1";
    std::string text = wire::header(to, "R", "T", 1) +
                       wire::record(19, wire::var("user", 2) + wire::var("agentA", 2) + wire::var(command, 5));
    return wire::framed(text);
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The work of a CONFIG reload in plain code: is an audit log waiting (a miss under the exact
// name is followed by a case-blind look through DATA), then the table read whole.
void plain_config_reload() {
    struct stat st;
    if (::stat("DATA/CONFAUDT", &st) != 0) {
        if (DIR* d = ::opendir("DATA")) {
            while (dirent* e = ::readdir(d)) benchmark::DoNotOptimize(::strcasecmp(e->d_name, "CONFAUDT"));
            ::closedir(d);
        }
    }
    static char buffer[8192];
    const int fd = ::open("DATA/CONFIG.dat", O_RDONLY);
    if (fd < 0) std::abort();
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

// The server's address the way a session finds it: a look-up of "localhost" for the port.
int connect_looked_up(int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo("localhost", service.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

bool read_n(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One framed message's text into body; false at the end of the stream.
bool read_frame(int fd, std::string& body) {
    char frame[11] = {};
    if (!read_n(fd, frame, 10)) return false;
    std::size_t len = std::strtoul(frame + 2, nullptr, 16);
    body.resize(len);
    return read_n(fd, body.data(), len);
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
    }
}

// ---- (a) qrnorder round trips --------------------------------------------------------------------

void BM_UtilityOrderRoundTrip(benchmark::State& state) {
    root();
    OS_DIAG_set_debug_level(0);
    SchedServerDouble server({SchedStep::read(), SchedStep::utilresp(0, "Yes, ordered")}, kRoundTrips);
    root().params.set("CONFIG", "UTCMNDATA", server.port_text());
    std::string args[] = {"qrnorder", "-SCHEDTAB", "TAB1", "-JOBNAME", "JOB1", "-ODATE", "ODAT"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    char out[4096];
    for (auto _ : state) {
        if (AG_UTIL_main(static_cast<int>(argv.size()), argv.data(), out, sizeof out) != AG_UTIL_RC_OK) {
            state.SkipWithError("the order failed");
            break;
        }
    }
    server.join();
}
// The machine's other work moves single runs a lot: both sides report the median of repetitions.
BENCHMARK(BM_UtilityOrderRoundTrip)
    ->Iterations(kRoundTrips)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_Baseline_BareRoundTrip(benchmark::State& state) {
    root();
    SchedServerDouble server({SchedStep::read(), SchedStep::utilresp(0, "Yes, ordered")}, kRoundTrips);
    const std::string request =
        hand_made_request("qrnorder \"-SCHEDTAB\" \"TAB1\" \"-JOBNAME\" \"JOB1\" \"-ODATE\" \"ODAT\"");
    std::string answer;
    for (auto _ : state) {
        plain_config_reload();
        int fd = connect_looked_up(server.port());
        if (fd < 0) {
            state.SkipWithError("no connection");
            break;
        }
        send_all(fd, request);
        bool ok = read_frame(fd, answer);
        ::close(fd);
        if (!ok) {
            state.SkipWithError("no answer");
            break;
        }
    }
    server.join();
}
BENCHMARK(BM_Baseline_BareRoundTrip)
    ->Iterations(kRoundTrips)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// ---- (b) a 10 MB TEXT answer -----------------------------------------------------------------------

const std::string& long_text() {
    static const std::string text = [] {
        std::string t;
        t.reserve(kLongText);
        for (int i = 0; t.size() < kLongText; ++i) t += "output line " + std::to_string(i) + "\n";
        t.resize(kLongText);
        return t;
    }();
    return text;
}

void BM_UtilityLongTextAnswer(benchmark::State& state) {
    root();
    OS_DIAG_set_debug_level(0);
    SchedServerDouble server({SchedStep::read(), SchedStep::text_chunks(long_text(), kTextPiece)}, kLongAnswers);
    root().params.set("CONFIG", "UTCMNDATA", server.port_text());
    for (auto _ : state) {
        std::size_t size = AG_UTIL_OUT_SIZE;
        char* text = static_cast<char*>(std::calloc(size, 1));
        ag_util_exec_sized("qrnwhy \"-ORDERID\" \"00012\"", &text, &size, "", 1);
        bool whole = text != nullptr && std::strlen(text) == kLongText;
        std::free(text);
        if (!whole) {
            state.SkipWithError("the text is not whole");
            break;
        }
    }
    server.join();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLongText));
}
BENCHMARK(BM_UtilityLongTextAnswer)->Iterations(kLongAnswers)->Unit(benchmark::kMillisecond);

void BM_Baseline_ReadFramesIntoOneString(benchmark::State& state) {
    root();
    SchedServerDouble server({SchedStep::read(), SchedStep::text_chunks(long_text(), kTextPiece)}, kLongAnswers);
    const std::string request = hand_made_request("qrnwhy \"-ORDERID\" \"00012\"");
    std::string body;
    for (auto _ : state) {
        int fd = connect_to(server.port());
        if (fd < 0) {
            state.SkipWithError("no connection");
            break;
        }
        send_all(fd, request);
        std::string all;
        // Each message: the header record (its length at 2..5), then the TEXT record, whose
        // VAR5 value follows its six-character prefix; the header's LAST flag is at 6+24.
        while (read_frame(fd, body)) {
            std::size_t header_len = 6 + std::strtoul(body.substr(2, 4).c_str(), nullptr, 10);
            char last = body[6 + 14 + 2 + 2 + 2 + 1];
            std::size_t at = header_len + 6;
            std::size_t n = std::strtoul(body.substr(at, 5).c_str(), nullptr, 10);
            all.append(body, at + 5, n);
            if (last == 'L') break;
        }
        ::close(fd);
        if (all.size() != kLongText) {
            state.SkipWithError("the text is not whole");
            break;
        }
    }
    server.join();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLongText));
}
BENCHMARK(BM_Baseline_ReadFramesIntoOneString)->Iterations(kLongAnswers)->Unit(benchmark::kMillisecond);

}  // namespace

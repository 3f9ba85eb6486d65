// RemoteAccessor::call against the container double (small requests; 1 MB and 20 MB replies)
// against what every request must do at least: the probe (a connect and close, which decides
// whether the container must be started) and a connect / send / read-to-end exchange with the
// same server.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "transport/be_container_access.h"
#include "bench/container_bench_util.h"

namespace {

// Both benchmarks send one small request to a server double on loopback and take in its reply,
// whose padding is as long as the benchmark argument says. One goes through RemoteAccessor, the
// other drives the sockets itself, with one connection closed unused and a second that carries the
// request. Each builds its own Site and sets the reply before the timed loop, so the set-up is not
// measured.
const std::string kRequest = "<VEXACM><HEADER><ACTION>PING</ACTION></HEADER><BODY/></VEXACM>";

void set_reply(containerbench::Site& site, std::size_t size) {
    testsupport::ContainerReply r;
    std::string pad(size, 'p');
    r.text = testsupport::container_reply("<DATA>" + pad + "</DATA>");
    site.dbl.set_default(r);
}

void BM_AccessorCall(benchmark::State& state) {
    containerbench::Site site;
    set_reply(site, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ULVError err{};
        RemoteAccessor a("38180", "invoke", "localhost", "/CmService");
        // SkipWithError does not leave the body: after a failed call the line below still runs
        // once, and the loop ends at its next step.
        if (a.call("id", kRequest.c_str(), &err) != 0) state.SkipWithError(err.text);
        benchmark::DoNotOptimize(a.getResponse().size());
    }
}

void BM_ProbeAndExchange(benchmark::State& state) {
    containerbench::Site site;
    set_reply(site, static_cast<std::size_t>(state.range(0)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(site.dbl.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string wire = kRequest + " \r\n\r\n";
    for (auto _ : state) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(probe);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
        std::string reply;
        char buf[65536];
        // No length is looked for in the reply: it ends when the server closes the connection and
        // recv returns 0, or when recv fails with -1.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        benchmark::DoNotOptimize(reply.size());
    }
}

BENCHMARK(BM_AccessorCall)->Arg(64)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeAndExchange)->Arg(64)->Iterations(1000)->Unit(benchmark::kMicrosecond);
// The padding here is 1048576 and 20971520 bytes, and the library picks the number of iterations
// instead of the fixed 1000.
BENCHMARK(BM_AccessorCall)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeAndExchange)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

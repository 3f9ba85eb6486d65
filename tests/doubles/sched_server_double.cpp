/*
 * Plays a scripted scheduler server on a loopback TCP port and keeps the messages it was sent. A
 * background thread accepts one connection after another and runs the whole script on each: read
 * steps parse and store a message, and most other steps build a reply from the header of the last
 * message read. A frame is "a ", eight hex digits of length and a text made of records, each with
 * a two-digit type and a four-character length. The sched_wire functions build and take apart
 * these pieces and serve the tests as well. The results are shared with the test's thread under
 * mutex_; call join() before reading them to see the complete run.
 */
#include "tests/doubles/sched_server_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

// Bounds each single wait in milliseconds, for a connection as well as for data, so a client that
// never shows up cannot hang the thread forever.
constexpr int kWaitMs = 10000;

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A closed connection also counts as readable; the recv() that follows then reports the end.
    return ::poll(&p, 1, kWaitMs) > 0;
}

// Exactly n bytes, or false when the peer closed or nothing came for kWaitMs.
bool read_n(int fd, std::string& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
        if (!wait_readable(fd)) return false;
        char buf[65536];
        // Never asks for more than is still missing, so the bytes of a following frame stay in the
        // socket for the next read.
        std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t r = ::recv(fd, buf, want, 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process. The loop is needed because send() may take only
        // part of the bytes.
        ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
    }
}

// Length of the rest of a record: four decimal digits, or four base-26 letters (a = 0).
long record_rest(const std::string& s, std::size_t at) {
    if (s.size() < at + 6) return -1;
    long v = 0;
    // The first character decides the notation for all four, and a mix gives -1. "0123" is 123;
    // "aouq" is 14*676 + 20*26 + 16 = 10000, the first length that no longer fits four digits.
    bool letters = s[at + 2] >= 'a' && s[at + 2] <= 'z';
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        char c = s[i];
        if (letters) {
            if (c < 'a' || c > 'z') return -1;
            v = v * 26 + (c - 'a');
        } else {
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
    }
    return v;
}

// Reads consecutive fields of one record. The first field that would pass end clears ok, and every
// later take() then returns "", so the caller can read all fields and check ok once. It refers to
// the text without owning it.
struct Cursor {
    const std::string& s;
    std::size_t pos;
    std::size_t end;
    bool ok = true;
    std::string take(std::size_t n) {
        if (!ok || pos + n > end) {
            ok = false;
            return "";
        }
        std::string v = s.substr(pos, n);
        pos += n;
        return v;
    }
    // A field with its own length in front: var(2) on "05HOST1" reads 05 and returns "HOST1".
    std::string var(int digits) {
        std::string len = take(static_cast<std::size_t>(digits));
        if (!ok) return "";
        return take(static_cast<std::size_t>(std::atoi(len.c_str())));
    }
};

void parse(SchedMessage& m) {
    const std::string& t = m.text;
    // A text that does not begin with a header record leaves header_ok as it was, and so do the
    // checks below that return early.
    if (t.size() < 6 || t.compare(0, 2, "01") != 0) return;
    long rest = record_rest(t, 0);
    if (rest < 0 || static_cast<std::size_t>(rest) + 6 > t.size()) return;
    // The end is that of the header record, so a wrong field length cannot run into the records
    // behind it.
    Cursor c{t, 6, static_cast<std::size_t>(rest) + 6};
    m.timestmp = c.take(14);
    m.version = c.take(2);
    m.appid = c.take(2);
    m.sid = c.take(2);
    m.mid = c.take(1);
    m.last = c.take(1);
    m.siid = c.take(12);
    std::string seq = c.take(6);
    m.agent_name = c.var(2);
    m.qrnhost = c.var(2);
    // The header's tail depends on the version. Versions are two-character strings, so comparing
    // them as text orders them like numbers.
    if (m.version == "04" || m.version == "05") m.task_class = c.var(2);
    if (m.version >= "06") {
        m.appl_type = c.var(2);
        m.appl_version = c.var(2);
    }
    if (!c.ok) return;
    m.seq = std::atoi(seq.c_str());
    m.header_ok = true;
    std::size_t at = static_cast<std::size_t>(rest) + 6;
    while (at + 6 <= t.size()) {
        long r = record_rest(t, at);
        // Stops at the first malformed or cut-off record and keeps those before it.
        if (r < 0 || at + 6 + static_cast<std::size_t>(r) > t.size()) break;
        // The stored text includes the six-character head, which text_of() expects to skip. The
        // header record itself is not listed.
        m.records.emplace_back(std::atoi(t.substr(at, 2).c_str()), t.substr(at, 6 + static_cast<std::size_t>(r)));
        at += 6 + static_cast<std::size_t>(r);
    }
}

}  // namespace

namespace sched_wire {

// The qualified name is needed: a plain parse(m) would find this function again and recurse
// without end.
void parse(SchedMessage& m) { testsupport::parse(m); }

// The length counts the text without the ten characters of the frame: 300 bytes give "a 0000012c".
std::string framed(const std::string& text) {
    char frame[16];
    std::snprintf(frame, sizeof frame, "a %08zx", text.size());
    return frame + text;
}

std::string record(int type, const std::string& fields) {
    char head[8];
    std::size_t n = fields.size();
    if (n <= 9999) {
        std::snprintf(head, sizeof head, "%02d%04zu", type, n);
    } else {
        char letters[5] = {};
        // Fills from the last letter backwards, the reverse of record_rest(): 10000 bytes of type
        // 17 begin with "17aouq".
        for (int i = 3; i >= 0; --i) {
            letters[i] = static_cast<char>('a' + n % 26);
            n /= 26;
        }
        std::snprintf(head, sizeof head, "%02d%s", type, letters);
    }
    return head + fields;
}

// Cuts or pads with blanks to exactly width characters, so the fields after it keep their
// positions.
std::string fixed(const std::string& text, std::size_t width) {
    std::string v = text.substr(0, width);
    v.resize(width, ' ');
    return v;
}

std::string number(long value, int width) {
    char buf[32];
    // The width is a minimum. A value with more digits is written in full and shifts what follows,
    // so it has to fit; var() likewise needs a text whose length fits its digits.
    std::snprintf(buf, sizeof buf, "%0*ld", width, value);
    return buf;
}

std::string var(const std::string& text, int digits) { return number(static_cast<long>(text.size()), digits) + text; }

// Writes the fields in the order parse() reads them, so both must change together. Apart from mid,
// last, seq and the constant timestamp, the values echo the message being answered.
std::string header(const SchedMessage& to, const std::string& mid, const std::string& last, int seq) {
    const std::string version = to.version.empty() ? "13" : to.version;
    std::string f = "20231114221320" + fixed(version, 2) + fixed(to.appid, 2) + fixed(to.sid, 2) + fixed(mid, 1) +
                    fixed(last, 1) + fixed(to.siid, 12) + number(seq, 6) + var(to.agent_name, 2) +
                    var(to.qrnhost, 2);
    if (version == "04" || version == "05") f += var(to.task_class, 2);
    if (version >= "06") f += var(to.appl_type, 2) + var(to.appl_version, 2);
    return record(1, f);
}

// Takes a record with its head, as parse() stores it. The text's own length starts at offset 6 and
// has five digits from version 05 on, four before.
std::string text_of(const std::string& rec, const std::string& version) {
    const std::size_t digits = version >= "05" ? 5 : 4;
    if (rec.size() < 6 + digits) return "";
    std::size_t n = static_cast<std::size_t>(std::atol(rec.substr(6, digits).c_str()));
    return rec.substr(6 + digits, n);
}

int Fields::number() {
    const int n = at < record.size() ? std::atoi(record.substr(at, 4).c_str()) : 0;
    // Advances even when nothing is left, so reads past the end keep giving 0 or "" instead of
    // throwing.
    at += 4;
    return n;
}

std::string Fields::var4() {
    const std::size_t n = static_cast<std::size_t>(number());
    std::string s = at < record.size() ? record.substr(at, n) : "";
    at += n;
    return s;
}

}  // namespace sched_wire

namespace {

// A socket bound to a free port of 127.0.0.1; its port in *port.
int bound_socket(int* port) {
    // The port stays zero in the address, so the system picks a free one, which getsockname() then
    // reports. The socket is not set to listen.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// Keeps the port bound without listening, so that connecting to it is refused while no other
// socket can be given the port. No thread is started.
SchedServerDouble::SchedServerDouble(Refusing) { listen_fd_ = bound_socket(&port_); }

SchedServerDouble::SchedServerDouble(std::vector<SchedStep> script, int connections)
    : script_(std::move(script)), connections_wanted_(connections) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and the members run() uses are set. A client may
    // connect as soon as the constructor returns, even before the thread reaches accept().
    thread_ = std::thread([this] { run(); });
}

SchedServerDouble::~SchedServerDouble() {
    // The thread still uses the listening socket, so it must have ended before the socket is
    // closed.
    join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void SchedServerDouble::join() {
    if (thread_.joinable()) thread_.join();
}

std::vector<SchedMessage> SchedServerDouble::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int SchedServerDouble::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

int SchedServerDouble::incomplete_reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return incomplete_;
}

void SchedServerDouble::run() {
    for (int i = 0; i < connections_wanted_; ++i) {
        // A wait that runs out ends the whole run, including the connections still expected.
        if (!wait_readable(listen_fd_)) return;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        {
            // The lock is released before play(), which takes the same mutex itself.
            std::lock_guard<std::mutex> lock(mutex_);
            ++accepted_;
        }
        play(fd);
        ::close(fd);
    }
}

void SchedServerDouble::play(int fd) {
    SchedMessage last_read;
    for (const SchedStep& step : script_) {
        switch (step.kind) {
            case SchedStep::kRead: {
                SchedMessage m;
                std::string body;
                // The text is read only after a complete frame head with the right prefix; its
                // length is the hexadecimal number behind "a ".
                bool whole = read_n(fd, m.frame, 10) && m.frame.compare(0, 2, "a ") == 0 &&
                             read_n(fd, m.text, std::strtoul(m.frame.substr(2).c_str(), nullptr, 16));
                // Locked after the blocking reads, so the accessors do not have to wait for the
                // peer.
                std::lock_guard<std::mutex> lock(mutex_);
                if (!whole) {
                    // A peer that closes or stays quiet where the script expects a message counts
                    // here too, and the rest of the script is skipped for this connection.
                    ++incomplete_;
                    return;
                }
                parse(m);
                received_.push_back(m);
                last_read = m;
                break;
            }
            case SchedStep::kConfirm:
                send_all(fd, sched_wire::framed(sched_wire::header(last_read, step.mid, step.last, last_read.seq + 1)));
                break;
            case SchedStep::kError:
                send_all(fd, sched_wire::framed(
                                 sched_wire::header(last_read, "E", step.last, last_read.seq + 1) +
                                 sched_wire::record(4, sched_wire::number(step.code, 6) + sched_wire::var(step.text, 3))));
                break;
            case SchedStep::kText: {
                // The width of the length field follows the peer's version, by the same rule
                // text_of() uses for reading.
                const int digits = last_read.version >= "05" ? 5 : 4;
                send_all(fd, sched_wire::framed(sched_wire::header(last_read, "D", step.last, last_read.seq + 1) +
                                                sched_wire::record(17, sched_wire::var(step.text, digits))));
                break;
            }
            case SchedStep::kUtilResp: {
                const int digits = last_read.version >= "05" ? 5 : 4;
                const std::string code = std::to_string(step.code);
                // The first character of the text doubles as the status. The code gets a one-digit
                // length, so 12 is sent as "212".
                const std::string status = step.text.substr(0, 1);
                send_all(fd, sched_wire::framed(sched_wire::header(last_read, "D", step.last, last_read.seq + 1) +
                                                sched_wire::record(20, sched_wire::fixed(status, 1) +
                                                                           sched_wire::var(code, 1)) +
                                                sched_wire::record(17, sched_wire::var(step.text, digits))));
                break;
            }
            case SchedStep::kSend:
                // Sends the text as it stands, without frame or header. A split of 0, or one at or
                // past the end, sends it in one piece.
                if (step.split > 0 && step.split < step.text.size()) {
                    send_all(fd, step.text.substr(0, step.split));
                    // Two receives on the agent's side: the second part comes a moment later.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    send_all(fd, step.text.substr(step.split));
                } else {
                    send_all(fd, step.text);
                }
                break;
            case SchedStep::kRecords: {
                // The step's records must already carry their heads; only the header and the frame
                // are added.
                std::string body = sched_wire::header(last_read, "D", step.last, last_read.seq + 1);
                for (const std::string& r : step.records) body += r;
                send_all(fd, sched_wire::framed(body));
                break;
            }
            case SchedStep::kTextChunks: {
                const int digits = last_read.version >= "05" ? 5 : 4;
                const std::size_t piece = step.split > 0 ? step.split : step.text.size();
                int seq = last_read.seq;
                std::string out;
                // Each piece becomes a message of its own with the next sequence number. Ten bytes
                // with split 4 give pieces of 4, 4 and 2; the first two carry a blank as last and
                // the third carries step.last. An empty text sends nothing.
                for (std::size_t at = 0; at < step.text.size(); at += piece) {
                    const bool final = at + piece >= step.text.size();
                    out += sched_wire::framed(sched_wire::header(last_read, "D", final ? step.last : " ", ++seq) +
                                              sched_wire::record(17, sched_wire::var(step.text.substr(at, piece),
                                                                                     digits)));
                    // Collects frames up to about 1 MiB before sending, which spares one send per
                    // small piece; the final piece flushes the rest.
                    if (out.size() >= (1u << 20) || final) {
                        send_all(fd, out);
                        out.clear();
                    }
                }
                break;
            }
            case SchedStep::kDelay: {
                pollfd p{fd, POLLIN, 0};
                // Waits at most step.code milliseconds, and less if data arrives earlier. The peek
                // leaves that data for the next read step.
                if (::poll(&p, 1, step.code) > 0) {
                    char c;
                    if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;   // the agent closed first
                }
                break;
            }
            case SchedStep::kClose:
                return;
            case SchedStep::kSilence: {
                std::string drop;
                // Discards whatever comes and answers nothing, until the peer closes or sends
                // nothing for kWaitMs.
                while (read_n(fd, drop, 1)) {
                }
                return;
            }
        }
    }
}

}  // namespace testsupport

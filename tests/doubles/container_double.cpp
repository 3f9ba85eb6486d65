#include "tests/doubles/container_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <tinyxml.h>

#include "runtime/platform/plat_fs.h"

namespace testsupport {

namespace {

// The five bytes that end a request: handle() reads until it sees them, and
// parse_container_request() cuts them off before parsing.
const char kTerminator[] = " \r\n\r\n";

// A missing element, an empty one and one that starts with markup all give "", so callers need no
// null check.
std::string text_of(TiXmlElement* e) {
    const char* t = e != nullptr ? e->GetText() : nullptr;
    return t != nullptr ? t : "";
}

bool named(const TiXmlElement* e, const char* name) { return std::strcmp(e->Value(), name) == 0; }

// The Parameters of a Collection (a request's import structure or a table row).
Pairs read_fields(TiXmlElement* coll, const std::string& where, std::vector<std::string>& odd) {
    Pairs out;
    for (TiXmlElement* p = coll->FirstChildElement(); p != nullptr; p = p->NextSiblingElement()) {
        const char* n = p->Attribute("name");
        const char* v = p->Attribute("value");
        // Whatever is not a complete Parameter is noted under its path and left out, and the
        // fields after it are still read.
        if (!named(p, "Parameter") || n == nullptr || v == nullptr) {
            odd.push_back(where + "/" + p->Value());
            continue;
        }
        out.emplace_back(n, v);
    }
    return out;
}

// Expects one Import and then the Tables. What breaks that order is noted and not read: a Table
// ahead of the Import gives the oddity "BAPI/Table", a second Import gives "BAPI/Import".
void read_bapi(TiXmlElement* bapi, RecordedRequest& r) {
    if (const char* n = bapi->Attribute("name")) r.bapi = n;
    bool import_seen = false;
    for (TiXmlElement* c = bapi->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        if (named(c, "Import") && !import_seen) {
            import_seen = r.has_import = true;
            const char* in = c->Attribute("name");
            if (in == nullptr || std::strcmp(in, "INPUT") != 0) r.oddities.push_back("BAPI/Import name");
            for (TiXmlElement* p = c->FirstChildElement(); p != nullptr; p = p->NextSiblingElement()) {
                const char* n = p->Attribute("name");
                RequestImport item;
                item.name = n != nullptr ? n : "";
                if (named(p, "Parameter") && n != nullptr && p->Attribute("value") != nullptr) {
                    item.value = p->Attribute("value");
                    // For a repeated name this lookup keeps the last value, while r.imports keeps
                    // each occurrence in request order. Collections do not enter the lookup.
                    r.params[item.name] = item.value;
                } else if (named(p, "Collection") && n != nullptr) {
                    item.collection = true;
                    item.fields = read_fields(p, "BAPI/Import/Collection", r.oddities);
                } else {
                    r.oddities.push_back(std::string("BAPI/Import/") + p->Value());
                    continue;
                }
                r.imports.push_back(std::move(item));
            }
        } else if (named(c, "Table") && import_seen) {
            RequestTable t;
            if (const char* n = c->Attribute("name")) t.name = n;
            for (TiXmlElement* row = c->FirstChildElement(); row != nullptr; row = row->NextSiblingElement()) {
                const char* rn = row->Attribute("name");
                if (!named(row, "Collection") || rn == nullptr || std::strcmp(rn, "Collection") != 0)
                    r.oddities.push_back(std::string("BAPI/Table/") + row->Value());
                else
                    t.rows.push_back(read_fields(row, "BAPI/Table/Collection", r.oddities));
            }
            r.tables.push_back(std::move(t));
        } else {
            r.oddities.push_back(std::string("BAPI/") + c->Value());
        }
    }
    if (!import_seen) r.oddities.push_back("BAPI without Import");
}

}  // namespace

Pairs RecordedRequest::import_params() const {
    Pairs out;
    for (const RequestImport& i : imports)
        if (!i.collection) out.emplace_back(i.name, i.value);
    return out;
}

// The pointer leads into this record and is null when no collection has the name.
// ContainerDouble::requests() hands out copies, so the copy must be kept for as long as the
// pointer is used.
const Pairs* RecordedRequest::collection(const std::string& name) const {
    for (const RequestImport& i : imports)
        if (i.collection && i.name == name) return &i.fields;
    return nullptr;
}

const RequestTable* RecordedRequest::table(const std::string& name) const {
    for (const RequestTable& t : tables)
        if (t.name == name) return &t;
    return nullptr;
}

const std::string* RecordedRequest::body_value(const std::string& name) const {
    for (const auto& [n, v] : body)
        if (n == name) return &v;
    return nullptr;
}

// Judges a request in two grades. well_formed means that the text parsed and its root is VEXACM;
// departures from the expected layout below the root go into oddities while reading goes on. On a
// return before that, parse_error holds the reason and the fields not reached keep their defaults.
RecordedRequest parse_container_request(const std::string& raw) {
    RecordedRequest r;
    r.raw = raw;
    std::string text = raw;
    if (text.size() >= 5 && text.compare(text.size() - 5, 5, kTerminator) == 0) text.resize(text.size() - 5);
    TiXmlDocument doc;
    // The legacy encoding makes TinyXML take the bytes as they are, whatever the declaration
    // names, so values outside ASCII are recorded as they were sent.
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc.Error()) {
        r.parse_error = doc.ErrorDesc();
        return r;
    }
    for (TiXmlNode* n = doc.FirstChild(); n != nullptr; n = n->NextSibling())
        if (TiXmlDeclaration* d = n->ToDeclaration()) r.encoding = d->Encoding();
    TiXmlElement* root = doc.RootElement();
    if (root == nullptr || !named(root, "VEXACM")) {
        r.parse_error = root == nullptr ? "no root element" : std::string("root ") + root->Value();
        return r;
    }
    r.well_formed = true;
    TiXmlElement* header = root->FirstChildElement();
    TiXmlElement* b = header != nullptr ? header->NextSiblingElement() : nullptr;
    // The first two elements are judged by position and then looked up by name if they are wrong.
    // With BODY ahead of HEADER both checks add an oddity, yet both elements are found and read.
    if (header == nullptr || !named(header, "HEADER")) {
        r.oddities.push_back("no HEADER first");
        header = root->FirstChildElement("HEADER");
    }
    if (b == nullptr || !named(b, "BODY")) {
        r.oddities.push_back("no BODY after HEADER");
        b = root->FirstChildElement("BODY");
    } else if (b->NextSiblingElement() != nullptr) {
        r.oddities.push_back(std::string("after BODY: ") + b->NextSiblingElement()->Value());
    }
    if (header != nullptr) {
        TiXmlElement* a = header->FirstChildElement();
        TiXmlElement* d = a != nullptr ? a->NextSiblingElement() : nullptr;
        if (a == nullptr || !named(a, "ACTION") || d == nullptr || !named(d, "DESTINATION") ||
            d->NextSiblingElement() != nullptr)
            r.oddities.push_back("HEADER is not ACTION, DESTINATION");
        r.action = text_of(header->FirstChildElement("ACTION"));
        r.destination = text_of(header->FirstChildElement("DESTINATION"));
    }
    if (b == nullptr) return r;
    bool bapi_seen = false;
    for (TiXmlElement* c = b->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        if (named(c, "BAPI") && !bapi_seen) {
            bapi_seen = true;
            read_bapi(c, r);
            continue;
        }
        // text_of() would drop nested markup without a trace, so it is noted here. A second BAPI
        // element ends up here too and is not read as a call.
        if (c->FirstChildElement() != nullptr) r.oddities.push_back(std::string("markup in BODY/") + c->Value());
        r.body.emplace_back(c->Value(), text_of(c));
    }
    if (const std::string* v = r.body_value("requestID")) r.request_id = *v;
    if (const std::string* v = r.body_value("orderno")) r.orderno = *v;
    if (const std::string* v = r.body_value("runno")) r.runno = *v;
    if (const std::string* v = r.body_value("DBGLVL")) r.dbglvl = *v;
    return r;
}

namespace {

void send_text(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        // send may take part of the text, hence the loop. MSG_NOSIGNAL turns a client that has
        // already hung up into an error return; the signal would otherwise end the test process.
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

namespace {

// A socket bound to 127.0.0.1 and the port (0: one the system picks), not yet listening. The
// address may be bound again while connections the double closed linger, so that a stopped
// double starts again on its port.
int bound_socket(int port) {
    // Closed on exec, so that a program the test starts does not inherit the socket and keep the
    // port taken after the double has closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

}  // namespace

// Binding here without listening makes the port known before listen(), while a client that
// connects early is refused. The system picks the port, and port_ keeps it so that stop() can bind
// the same one again.
ContainerDouble::ContainerDouble(std::string agent_dir) : agent_dir_(std::move(agent_dir)) {
    default_.text = container_reply("<REQUEST_RESULT>OK</REQUEST_RESULT>");
    listen_fd_ = bound_socket(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

ContainerDouble::~ContainerDouble() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    // The thread polls the descriptors closed below, so it must have ended first.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ContainerDouble::listen() {
    // The exchange makes a second call do nothing, so there is one serving thread at most. The
    // socket listens before the thread starts, so a client connecting as soon as this returns is
    // queued, not refused.
    if (listening_.exchange(true)) return;
    ::listen(listen_fd_, 64);
    thread_ = std::thread([this] { serve(); });
}

// Ends the serving thread, after the connection it may be handling, and then refuses clients while
// keeping the port: the listening socket is closed and a new one is bound to port_ without
// listening. A later listen() goes on from there with the same scripts and records.
void ContainerDouble::stop() {
    if (!listening_.exchange(false)) return;
    (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    // serve() leaves the wake byte in the pipe. Unread, it would end the thread of the next
    // listen() at once.
    char drained = 0;
    (void)!::read(wake_[0], &drained, 1);
    ::close(listen_fd_);
    listen_fd_ = bound_socket(port_);
}

// Keys are function names for BAPI requests and action names for the others, as pick() looks them
// up.
void ContainerDouble::script(const std::string& key, std::vector<ContainerReply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    script_[key] = std::move(replies);
}

void ContainerDouble::set_default(ContainerReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(reply);
}

std::vector<RecordedRequest> ContainerDouble::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// Returns when no connection is being handled and none waits to be accepted, or after five seconds
// without telling which. Call it before checking records when the client did not wait for its
// reply.
void ContainerDouble::wait_idle() {
    if (!listening_.load()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(mu_);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (!busy_ && ::poll(&p, 1, 0) == 0) return;
        // The wait releases mu_, which serve() needs to clear busy_. It is kept short because a
        // newly queued connection notifies nobody.
        idle_cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
}

void ContainerDouble::serve() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // The wake pipe is looked at first, so a stop wins over connections still in the queue.
        if (p[1].revents != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Set before the accept: otherwise wait_idle() could find the queue empty and the flag
            // clear while a connection is already in hand.
            busy_ = true;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Counts port probes too, which leave no entry in requests_.
            ++connections_;
            handle(fd);
            ::close(fd);
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            busy_ = false;
        }
        idle_cv_.notify_all();
    }
}

void ContainerDouble::set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(mu_);
    responder_ = std::move(responder);
}

namespace {

// SAP runs an XBP function only for a named external user: a call without one is refused with
// an error message, whatever else it carries. Some functions name the parameter with an "I_".
std::optional<ContainerReply> refuse_without_external_user(const RecordedRequest& req) {
    // Other actions and functions outside the BAPI_XBP_ family are not checked.
    if (req.action != "BAPI" || req.bapi.rfind("BAPI_XBP_", 0) != 0) return std::nullopt;
    for (const char* name : {"EXTERNAL_USER_NAME", "I_EXTERNAL_USER_NAME"}) {
        auto it = req.params.find(name);
        // A value of blanks alone counts as missing.
        if (it != req.params.end() && it->second.find_first_not_of(' ') != std::string::npos) return std::nullopt;
    }
    BapiReplyBuilder b(req.bapi);
    b.collection("RETURN", {{"TYPE", "E"},
                            {"ID", "XM"},
                            {"NUMBER", "001"},
                            {"MESSAGE", "Import parameter EXTERNAL_USER_NAME is missing or empty"}});
    return ContainerReply{ContainerReply::kAnswer, b.str(), 0, true};
}

}  // namespace

// Records the request and then takes the first source that has a reply: the refusal for a missing
// external user, the responder, the script for the key, the default. The responder runs with mu_
// held, so it must not call requests(), script() or another method that locks it.
ContainerReply ContainerDouble::pick(const RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string key = req.action == "BAPI" ? req.bapi : req.action;
    requests_.push_back(req);
    if (std::optional<ContainerReply> refused = refuse_without_external_user(req)) return *refused;
    if (responder_) {
        if (std::optional<ContainerReply> answer = responder_(req)) return *answer;
    }
    auto it = script_.find(key);
    if (it == script_.end() || it->second.empty()) return default_;
    // The last reply repeats once the list is used up: with three replies, calls one to five get
    // replies 1, 2, 3, 3, 3. Calls answered by a refusal or the responder do not move the count.
    std::size_t n = calls_[key]++;
    return it->second[std::min(n, it->second.size() - 1)];
}

// Serves one request and then shuts the connection down. The request is recorded in pick(), before
// the delay and the reply, so a client that has its answer can rely on the record being there.
void ContainerDouble::handle(int fd) {
    RecordedRequest req;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.raw.append(buf, static_cast<std::size_t>(n));
        // Tests the end of all bytes so far, not of the last piece, because the terminator may
        // arrive split over two reads.
        if (req.raw.size() >= 5 && req.raw.compare(req.raw.size() - 5, 5, kTerminator) == 0) break;
    }
    if (req.raw.empty()) return;   // a port probe
    req = parse_container_request(req.raw);
    ContainerReply reply = pick(req);
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    // The callback file is written before the reply goes out, so a client that reads the reply
    // finds it in place. A request id with a slash gets no file, as it would name a path in
    // another directory.
    if (reply.callback && !req.request_id.empty() && req.request_id.find('/') == std::string::npos) {
        std::filesystem::create_directories(agent_dir_ + "/cm/SAP/TEMP");
        std::ofstream(agent_dir_ + "/cm/SAP/TEMP/" + req.request_id) << "done";
    }
    switch (reply.mode) {
        case ContainerReply::kAnswer: send_text(fd, reply.text); break;
        case ContainerReply::kClose: break;
        case ContainerReply::kGarbage: send_text(fd, "this is ::: not <xml"); break;
        case ContainerReply::kOtherRoot: send_text(fd, "<OTHER><BODY/></OTHER>"); break;
    }
    ::shutdown(fd, SHUT_RDWR);
}

// ---------------------------------------------------------------- replies

std::string container_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The body is markup and goes in as it stands; text values must have been through
// container_escape() first.
std::string container_reply(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><VEXACM><HEADER><ACTION>REPLY</ACTION></HEADER><BODY>" + body +
           "</BODY></VEXACM>";
}

// A negative code leaves the Code element out, for a reply that carries just a message.
std::string container_error_reply(int code, const std::string& message) {
    std::string e = "<CMError>";
    if (code >= 0) e += "<Code>" + std::to_string(code) + "</Code>";
    e += "<Message>" + container_escape(message) + "</Message></CMError>";
    return "<VEXACM>" + e + "<BODY/></VEXACM>";
}

std::string BapiReplyBuilder::params(const Pairs& pairs) {
    std::string out;
    for (const auto& [n, v] : pairs)
        out += "<Parameter name=\"" + container_escape(n) + "\" value=\"" + container_escape(v) + "\"/>";
    return out;
}

BapiReplyBuilder& BapiReplyBuilder::param(const std::string& name, const std::string& value) {
    exports_ += params({{name, value}});
    return *this;
}

BapiReplyBuilder& BapiReplyBuilder::param_without_value(const std::string& name) {
    exports_ += "<Parameter name=\"" + container_escape(name) + "\"/>";
    return *this;
}

BapiReplyBuilder& BapiReplyBuilder::collection(const std::string& name, const Pairs& pairs) {
    exports_ += "<Collection name=\"" + container_escape(name) + "\">" + params(pairs) + "</Collection>";
    return *this;
}

// Location 1 puts the table inside the Export element, among the parameters and collections in the
// order of the calls; other values put it after the Export, where str() appends the tables.
BapiReplyBuilder& BapiReplyBuilder::table(const std::string& name, const std::vector<Pairs>& rows, int location) {
    std::string t = "<Table name=\"" + container_escape(name) + "\">";
    for (const Pairs& r : rows) t += "<Collection name=\"Collection\">" + params(r) + "</Collection>";
    t += "</Table>";
    (location == 1 ? exports_ : tables_) += t;
    return *this;
}

std::string BapiReplyBuilder::str() const {
    return container_reply("<BAPI name=\"" + container_escape(bapi_) + "\"><Export name=\"OUTPUT\">" + exports_ +
                           "</Export>" + tables_ + "</BAPI>");
}

// ---------------------------------------------------------------- script and clock

void write_fake_container_script(const std::string& cm_dir, const std::string& record_path) {
    std::filesystem::create_directories(cm_dir);
    // The script appends its first two arguments as one line per start, so the record shows how
    // often and with what it was called. The record path is in single quotes and must not hold
    // one.
    std::ofstream(cm_dir + "/kestriobe.cmd") << "#!/bin/sh\necho \"$1 $2\" >> '" << record_path << "'\n";
}

// Runs the script to its end, so its record is complete when this returns. The result is an errno
// value: 0 when the script exits with 0, the error of a failed fork, and ENOENT for another exit
// code or a signal.
int run_container_script_and_wait(const char* const* argv) {
    std::string script = plat::os_path(argv[0]);
    // Naming the shell here means the script needs no execute permission. The script's $1 is
    // argv[1].
    std::vector<const char*> args = {"/bin/sh", script.c_str()};
    for (const char* const* a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        ::execv("/bin/sh", const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ENOENT;
}

// The hook is copied under the lock and called after its release, so it may itself call sleeps()
// or sleep_ms(). By then the sleep is recorded and the base clock's own sleep_ms has run.
void HookedClock::sleep_ms(std::int64_t ms) {
    std::function<void(std::int64_t)> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(ms);
        hook = on_sleep;
        plat::FakeClock::sleep_ms(ms);
    }
    if (hook) hook(ms);
}

std::vector<std::int64_t> HookedClock::sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
}

}  // namespace testsupport

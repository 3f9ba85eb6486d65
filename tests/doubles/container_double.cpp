#include "tests/doubles/container_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <tinyxml.h>

#include "runtime/platform/plat_fs.h"

namespace testsupport {

namespace {

const char kTerminator[] = " \r\n\r\n";

std::string text_of(TiXmlElement* e) {
    const char* t = e != nullptr ? e->GetText() : nullptr;
    return t != nullptr ? t : "";
}

void parse_request(RecordedRequest& r) {
    std::string body = r.raw;
    if (body.size() >= 5 && body.compare(body.size() - 5, 5, kTerminator) == 0) body.resize(body.size() - 5);
    TiXmlDocument doc;
    doc.Parse(body.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    if (doc.Error()) {
        r.parse_error = doc.ErrorDesc();
        return;
    }
    TiXmlElement* root = doc.RootElement();
    if (root == nullptr || std::strcmp(root->Value(), "VEXACM") != 0) {
        r.parse_error = "root";
        return;
    }
    r.well_formed = true;
    TiXmlElement* header = root->FirstChildElement("HEADER");
    if (header != nullptr) {
        r.action = text_of(header->FirstChildElement("ACTION"));
        r.destination = text_of(header->FirstChildElement("DESTINATION"));
    }
    TiXmlElement* b = root->FirstChildElement("BODY");
    if (b == nullptr) return;
    r.request_id = text_of(b->FirstChildElement("requestID"));
    if (TiXmlElement* bapi = b->FirstChildElement("BAPI")) {
        if (const char* n = bapi->Attribute("name")) r.bapi = n;
        if (TiXmlElement* imp = bapi->FirstChildElement("Import")) {
            for (TiXmlElement* p = imp->FirstChildElement("Parameter"); p; p = p->NextSiblingElement("Parameter")) {
                const char* n = p->Attribute("name");
                const char* v = p->Attribute("value");
                if (n != nullptr) r.params[n] = v != nullptr ? v : "";
            }
        }
    }
}

void send_text(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

ContainerDouble::ContainerDouble(std::string agent_dir) : agent_dir_(std::move(agent_dir)) {
    default_.text = container_reply("<REQUEST_RESULT>OK</REQUEST_RESULT>");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

ContainerDouble::~ContainerDouble() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void ContainerDouble::listen() {
    if (listening_.exchange(true)) return;
    ::listen(listen_fd_, 64);
    thread_ = std::thread([this] { serve(); });
}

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

void ContainerDouble::wait_idle() {
    if (!listening_.load()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(mu_);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (!busy_ && ::poll(&p, 1, 0) == 0) return;
        idle_cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
}

void ContainerDouble::serve() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            busy_ = true;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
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

ContainerReply ContainerDouble::pick(const RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string key = req.action == "BAPI" ? req.bapi : req.action;
    requests_.push_back(req);
    auto it = script_.find(key);
    if (it == script_.end() || it->second.empty()) return default_;
    std::size_t n = calls_[key]++;
    return it->second[std::min(n, it->second.size() - 1)];
}

void ContainerDouble::handle(int fd) {
    RecordedRequest req;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.raw.append(buf, static_cast<std::size_t>(n));
        if (req.raw.size() >= 5 && req.raw.compare(req.raw.size() - 5, 5, kTerminator) == 0) break;
    }
    if (req.raw.empty()) return;   // a port probe
    parse_request(req);
    ContainerReply reply = pick(req);
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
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

std::string container_reply(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><VEXACM><HEADER><ACTION>REPLY</ACTION></HEADER><BODY>" + body +
           "</BODY></VEXACM>";
}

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
    std::ofstream(cm_dir + "/kestriobe.cmd") << "#!/bin/sh\necho \"$1 $2\" >> '" << record_path << "'\n";
}

int run_container_script_and_wait(const char* const* argv) {
    std::string script = plat::os_path(argv[0]);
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

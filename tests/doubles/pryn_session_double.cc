// Stands in for the session module: TLS over the system's OpenSSL, offered as a function table
// whose slots 18-38 are those the PRYN layer calls. Written from the slot table and the record
// layouts, independent of the runtime (it links nothing of it).
//
// Its contract, which a real session module must meet as well: TLS 1.2 or later; the peer's
// certificate chain is verified against the policy's CA file in both roles, and the client
// checks the server name its policy gives (peer_name); a server requires a client certificate
// when its policy says so (require_client_cert); one session per socket under a profile, found
// with the comparator given as option 6; a step that would block answers -32; terminate ends TLS
// and leaves the socket open; sends never raise SIGPIPE; the log (ssl_log) holds sizes, never
// payload.
//
// The profile comes from pryn_double_profile_new (called by the security-configuration module
// double) laid out as {u32 type; wrapper*; handle} with the wrapper {-; library; table; -}.
// Scripted faults for the tests: pryn_double_script(n, k, t): the next n handshake steps answer
// -32 without working, the k-th step from now fails (0: none), and t != 0 makes terminate fail.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Sock = std::int64_t;
using Compare = int (*)(const void*, const void*);

struct Cert {
    char reserved[1032];
    char subject[1024];
    char issuer[1024];
    char reserved2[1024];
    std::int64_t from;
    std::int64_t to;
};
static_assert(offsetof(Cert, subject) == 1032 && offsetof(Cert, issuer) == 2056 && offsetof(Cert, from) == 4104 &&
              offsetof(Cert, to) == 4112);

struct Info {
    char cipher[1024];
    std::uint32_t count;
    std::uint32_t pad;
    Cert** certs;
};
static_assert(offsetof(Info, count) == 1024 && offsetof(Info, certs) == 1032);

struct Option {
    std::int32_t code;
    std::int32_t reserved;
    std::int64_t number;
    void* pointer;
    const char* text;
};
static_assert(offsetof(Option, pointer) == 16 && offsetof(Option, text) == 24);

struct Session {
    Sock sock;
    SSL* ssl;
    int id;
    Info* info;
    std::vector<Cert*> certs;
    std::string text;
};

struct Handle {
    SSL_CTX* ctx;
    bool server;
    Compare compare;
    std::mutex mutex;
    std::vector<Session*> sessions;
    std::string log;
    int next_id;
};

struct Wrapper {
    void* reserved;
    void* library;
    void** api;
    void* module;
};

struct Profile {
    std::uint32_t type;
    Wrapper* wrapper;
    Handle* handle;
};

std::mutex g_script_mutex;
int g_block_steps = 0;
int g_fail_step = 0;
bool g_fail_terminate = false;

void* g_table[64];
BIO_METHOD* g_bio_method = nullptr;

void log_line(Handle* h, const char* format, long a, long b) {
    if (h->log.empty()) return;
    if (FILE* f = std::fopen(h->log.c_str(), "a"); f != nullptr) {
        std::fprintf(f, format, a, b);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

// ---- a socket BIO that sends with MSG_NOSIGNAL ----

int bio_write(BIO* b, const char* data, int n) {
    BIO_clear_retry_flags(b);
    ssize_t w = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(w);
}
int bio_read(BIO* b, char* data, int n) {
    BIO_clear_retry_flags(b);
    ssize_t r = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(n), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(r);
}
long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
    switch (cmd) {
    case BIO_C_SET_FD:
        BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(ptr))));
        BIO_set_init(b, 1);
        (void)num;
        return 1;
    case BIO_C_GET_FD:
        return static_cast<long>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

// The method lives as long as the module: freed when it is unloaded.
__attribute__((destructor)) void free_bio_method() {
    BIO_meth_free(g_bio_method);
    g_bio_method = nullptr;
}

BIO* socket_bio(int fd) {
    // Server and client sessions start on several threads at once: the method is made once.
    static std::once_flag made;
    std::call_once(made, [] {
        g_bio_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal socket");
        BIO_meth_set_write(g_bio_method, bio_write);
        BIO_meth_set_read(g_bio_method, bio_read);
        BIO_meth_set_ctrl(g_bio_method, bio_ctrl);
    });
    BIO* b = BIO_new(g_bio_method);
    if (b != nullptr) BIO_ctrl(b, BIO_C_SET_FD, 0, &fd);
    return b;
}

// ---- sessions ----

Session* find(Handle* h, Sock* sock) {
    for (Session* s : h->sessions) {
        int diff = h->compare != nullptr ? h->compare(&s->sock, sock) : (s->sock == *sock ? 0 : 1);
        if (diff == 0) return s;
    }
    return nullptr;
}

void free_session(Session* s) {
    SSL_free(s->ssl);
    for (Cert* c : s->certs) delete c;
    delete s->info;
    delete s;
}

// A scripted answer for this step, or 0 to do the real work.
int scripted_step() {
    std::lock_guard<std::mutex> lock(g_script_mutex);
    if (g_fail_step > 0 && --g_fail_step == 0) return -7;
    if (g_block_steps > 0) {
        --g_block_steps;
        return -32;
    }
    return 0;
}

int handshake(Handle* h, Session* s) {
    if (int scripted = scripted_step(); scripted != 0) return scripted;
    ERR_clear_error();
    int r = SSL_do_handshake(s->ssl);
    if (r == 1) {
        log_line(h, "handshake done on socket %ld, session %ld", static_cast<long>(s->sock), s->id);
        return 1;
    }
    int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -32;
    log_line(h, "handshake failed on socket %ld, ssl error %ld", static_cast<long>(s->sock), e);
    return -5;
}

Session* open_session(Handle* h, Sock* sock) {
    auto* s = new Session{*sock, SSL_new(h->ctx), ++h->next_id, nullptr, {}, {}};
    BIO* bio = socket_bio(static_cast<int>(*sock));
    SSL_set_bio(s->ssl, bio, bio);
    if (h->server) {
        SSL_set_accept_state(s->ssl);
    } else {
        SSL_set_connect_state(s->ssl);
    }
    h->sessions.push_back(s);
    return s;
}

int slot_connect(Handle* h, int, Sock* sock, int, int, const char*, const char*) {
    Session* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        s = find(h, sock);
        if (s == nullptr) s = open_session(h, sock);
    }
    return handshake(h, s);
}

int slot_accept(Handle* h, int step, Sock* sock, int, int, const char*) {
    Session* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        s = find(h, sock);
        if (s == nullptr && step == 1) s = open_session(h, sock);
    }
    if (s == nullptr) return -6;
    return handshake(h, s);
}

Session* locked_find(Handle* h, Sock* sock) {
    std::lock_guard<std::mutex> lock(h->mutex);
    return find(h, sock);
}

int slot_done(Handle* h, Sock* sock) {
    Session* s = locked_find(h, sock);
    return s != nullptr && SSL_is_init_finished(s->ssl) ? 1 : 0;
}

int slot_session_id(Handle* h, Sock* sock) {
    Session* s = locked_find(h, sock);
    return s != nullptr ? s->id : -1;
}

int slot_write(Handle* h, Sock* sock, const char* buffer, int length) {
    Session* s = locked_find(h, sock);
    if (s == nullptr) return -6;
    ERR_clear_error();
    int w = SSL_write(s->ssl, buffer, length);
    if (w > 0) {
        log_line(h, "wrote %ld bytes on socket %ld", w, static_cast<long>(*sock));
        return w;
    }
    int e = SSL_get_error(s->ssl, w);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -32 : -5;
}

int slot_read(Handle* h, Sock* sock, char* buffer, int size) {
    Session* s = locked_find(h, sock);
    if (s == nullptr) return -6;
    ERR_clear_error();
    int r = SSL_read(s->ssl, buffer, size);
    if (r > 0) {
        log_line(h, "read %ld bytes on socket %ld", r, static_cast<long>(*sock));
        return r;
    }
    int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -32;
    if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) return 0;
    return -5;
}

int slot_terminate(Handle* h, Sock* sock) {
    Session* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        for (auto it = h->sessions.begin(); it != h->sessions.end(); ++it) {
            if ((*it)->sock == *sock) {
                s = *it;
                h->sessions.erase(it);
                break;
            }
        }
    }
    if (s == nullptr) return -6;
    if (SSL_is_init_finished(s->ssl)) (void)SSL_shutdown(s->ssl);
    free_session(s);
    std::lock_guard<std::mutex> lock(g_script_mutex);
    return g_fail_terminate ? -9 : 0;
}

const char* slot_error_text(Handle*, int code) {
    switch (code) {
    case -5: return "TLS failure";
    case -6: return "no session on this socket";
    case -7: return "scripted failure";
    case -32: return "would block";
    default: return "unknown error";
    }
}

int slot_profile_option(Handle* h, Option* option, Option*) {
    if (option->code == 6) {
        h->compare = reinterpret_cast<Compare>(option->pointer);
        return 0;
    }
    return -1;
}

std::int64_t seconds(const ASN1_TIME* t) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<std::int64_t>(timegm(&tm));
}

Cert* cert_of(X509* x) {
    auto* c = new Cert{};
    X509_NAME_oneline(X509_get_subject_name(x), c->subject, sizeof c->subject);
    X509_NAME_oneline(X509_get_issuer_name(x), c->issuer, sizeof c->issuer);
    c->from = seconds(X509_get0_notBefore(x));
    c->to = seconds(X509_get0_notAfter(x));
    return c;
}

// The session's record: the cipher once agreed, and the peer's chain once received, else this
// end's own certificate.
void fill_info(Session* s) {
    if (s->info == nullptr) s->info = new Info{};
    const char* cipher = SSL_get_cipher_name(s->ssl);
    std::snprintf(s->info->cipher, sizeof s->info->cipher, "%s", cipher != nullptr ? cipher : "");
    for (Cert* c : s->certs) delete c;
    s->certs.clear();
    // A peer that sent an empty certificate message leaves an empty chain: this end's own then.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s->ssl); chain != nullptr && sk_X509_num(chain) > 0) {
        for (int i = 0; i < sk_X509_num(chain); ++i) s->certs.push_back(cert_of(sk_X509_value(chain, i)));
    } else if (X509* own = SSL_get_certificate(s->ssl); own != nullptr) {
        s->certs.push_back(cert_of(own));
    }
    s->info->count = static_cast<std::uint32_t>(s->certs.size());
    s->info->certs = s->certs.data();
}

int slot_session_option(Handle* h, Sock* sock, Option* option, Option* value) {
    std::lock_guard<std::mutex> lock(h->mutex);
    Session* s = find(h, sock);
    if (s == nullptr) return -6;
    if (option->code == 4 && value->pointer != nullptr) {
        fill_info(s);
        *static_cast<Info**>(value->pointer) = s->info;
        return 0;
    }
    if (option->code == 12) {
        s->text = "session " + std::to_string(s->id) + " on socket " + std::to_string(s->sock);
        value->text = s->text.c_str();
        return 0;
    }
    return -1;
}

int slot_profile_state(Handle*) { return 2; }

}  // namespace

EXPORT void* pryn_double_profile_new(void* library, const char* role, const char* ca, const char* cert,
                                     const char* key, const char* peer_name, int require_client_cert,
                                     const char* log) {
    const bool server = std::strcmp(role, "server") == 0;
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    bool ok = true;
    if (*cert != '\0') ok = ok && SSL_CTX_use_certificate_chain_file(ctx, cert) == 1;
    if (*key != '\0') ok = ok && SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1;
    ok = ok && *ca != '\0' && SSL_CTX_load_verify_locations(ctx, ca, nullptr) == 1;
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    int mode = SSL_VERIFY_PEER;
    if (server && require_client_cert != 0) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    if (!server && *peer_name != '\0') {
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set1_host(param, peer_name, 0);
    }
    auto* h = new Handle{ctx, server, nullptr, {}, {}, log != nullptr ? log : "", 0};
    g_table[18] = reinterpret_cast<void*>(&slot_connect);
    g_table[19] = reinterpret_cast<void*>(&slot_accept);
    g_table[21] = reinterpret_cast<void*>(&slot_done);
    g_table[22] = reinterpret_cast<void*>(&slot_session_id);
    g_table[27] = reinterpret_cast<void*>(&slot_write);
    g_table[28] = reinterpret_cast<void*>(&slot_read);
    g_table[31] = reinterpret_cast<void*>(&slot_terminate);
    g_table[34] = reinterpret_cast<void*>(&slot_error_text);
    g_table[36] = reinterpret_cast<void*>(&slot_profile_option);
    g_table[37] = reinterpret_cast<void*>(&slot_session_option);
    g_table[38] = reinterpret_cast<void*>(&slot_profile_state);
    auto* w = new Wrapper{nullptr, library, g_table, nullptr};
    return new Profile{server ? 2u : 1u, w, h};
}

EXPORT void pryn_double_profile_free(void* profile) {
    auto* p = static_cast<Profile*>(profile);
    if (p == nullptr) return;
    for (Session* s : p->handle->sessions) free_session(s);
    SSL_CTX_free(p->handle->ctx);
    delete p->handle;
    delete p->wrapper;
    delete p;
}

EXPORT void pryn_double_script(int block_steps, int fail_step, int fail_terminate) {
    std::lock_guard<std::mutex> lock(g_script_mutex);
    g_block_steps = block_steps;
    g_fail_step = fail_step;
    g_fail_terminate = fail_terminate != 0;
}

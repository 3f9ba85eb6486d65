#include "transport/be_container_access.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/be_common.h"
#include "transport/be_common_conv.h"
#include "transport/be_container_owner.h"
#include "transport/be_container_reqs.h"
#include "common/be_trace.h"
#include "runtime/core/gc_locale.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_sock.h"

// ---------------------------------------------------------------- the container lock

namespace {
std::recursive_mutex& cm_mutex() {
    static std::recursive_mutex m;
    return m;
}
}  // namespace

// The mutex exists from the first use to the end of the process, so the lock works even
// before the load-time call has run.
int InitializeCmCriticalSection() {
    (void)cm_mutex();
    return 0;
}

int LockCriticalSection() {
    try {
        cm_mutex().lock();
    } catch (...) {
        BE_TRACE_CRIT(" %s LockCriticalSection - Failed to lock Mutex", __func__);
        return 1;
    }
    return 0;
}

int UnLockCriticalSection() {
    cm_mutex().unlock();
    return 0;
}

int CloseCmCriticalSectionHandle() { return 0; }

// ---------------------------------------------------------------- text-file loader

char* BE_rtrim_blanks(char* text) {
    if (text == nullptr) return nullptr;
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
    return text;
}

int BE_load_file_to_string(const char* path, char* buffer, int size) {
    fd_reg* file = nullptr;
    if (buffer == nullptr || size <= 0 || OS_FILE_fopen(path, &file, OS_FILE_READ_NOLOCK) != 1) return 2;
    std::size_t used = strnlen(buffer, static_cast<std::size_t>(size));
    auto line = std::make_unique<char[]>(10000);
    int rc = 1;
    while (OS_FILE_fgets(line.get(), 10000, file) == 1) {
        char* l = line.get();
        BE_rtrim_blanks(l);
        std::size_t n = std::strlen(l);
        if (n > 0 && l[n - 1] == '\n') l[--n] = '\0';
        BE_rtrim_blanks(l);
        if (std::strncmp(l, "\xEF\xBB\xBF", 3) == 0) l += 3;
        n = std::strlen(l);
        if (used + n >= static_cast<std::size_t>(size)) {
            rc = 2;
            break;
        }
        std::memcpy(buffer + used, l, n + 1);
        used += n;
    }
    OS_FILE_fclose(file);
    return rc;
}

// ---------------------------------------------------------------- reply check by text

int be_container_check_returned_error(const char* reply, ULVError* err) {
    if (err != nullptr) {
        err->code = 0;
        err->text[0] = '\0';
    }
    if (LockCriticalSection() != 0) {
        BE_TRACE_CRIT(" %s %s: Could not lock critical section", "be_container", __func__);
        return 2;
    }
    int rc = 1;
    if (reply != nullptr && std::strstr(reply, "<CMError><Code>") != nullptr) {
        char code[64] = {};
        char name[8], value[8];
        GM_XML_ParseByParentElement(reply, "Code", "CMError", code, sizeof code, name, sizeof name, value, sizeof value);
        char message[999] = {};
        rc = GM_XML_ParseByParentElement(reply, "Message", "CMError", message, sizeof message, name, sizeof name, value,
                                         sizeof value);
        if (err != nullptr) {
            err->code = code[0] != '\0' && GM_STR_is_positive_number(code) == 1 ? std::atoi(code) : 9999;
            std::snprintf(err->text, sizeof err->text, "%.998s", message);
        }
    }
    UnLockCriticalSection();
    if (err != nullptr && err->code != 0 && err->text[0] == '\0')
        std::snprintf(err->text, sizeof err->text, "%s", "No error message received, or error parsing error message");
    return rc;
}

// ---------------------------------------------------------------- accessor

RemoteAccessorInterface::RemoteAccessorInterface(std::string port, std::string call_name, std::string server,
                                                 std::string service)
    : m_port(std::move(port)), m_callName(std::move(call_name)), m_server(std::move(server)),
      m_servicePath(std::move(service)) {}

RemoteAccessorInterface::~RemoteAccessorInterface() = default;

RemoteAccessor::RemoteAccessor(std::string port, std::string call_name, std::string server, std::string service)
    : RemoteAccessorInterface(std::move(port), std::move(call_name), std::move(server), std::move(service)) {}

RemoteAccessor::~RemoteAccessor() = default;

std::string RemoteAccessor::getResponse() { return std::move(m_response); }

// ---------------------------------------------------------------- the accessor factory

namespace {

std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}

BE_accessor_factory& factory_slot() {
    static BE_accessor_factory f;
    return f;
}

}  // namespace

void BE_set_accessor_factory(BE_accessor_factory factory) {
    std::lock_guard<std::mutex> lock(factory_mutex());
    factory_slot() = std::move(factory);
}

std::unique_ptr<RemoteAccessorInterface> BE_make_accessor() {
    BE_accessor_factory factory;
    {
        std::lock_guard<std::mutex> lock(factory_mutex());
        factory = factory_slot();
    }
    if (factory) {
        if (std::unique_ptr<RemoteAccessorInterface> made = factory()) return made;
    }
    return std::make_unique<RemoteAccessor>("38180", "invoke", "localhost", "/CmService");
}

namespace {

constexpr const char* kCls = "RemoteAccessor";

bool accepted_number(const char* v) { return v[0] != '\0' && GM_STR_is_positive_number(v) == 1; }

// The text of element under Configuration; false when the element does not occur.
bool conf_element(const char* conf, const char* element, char* out, std::size_t size) {
    out[0] = '\x01';
    out[1] = '\0';
    char name[8], value[8];
    GM_XML_ParseByParentElement(conf, element, "Configuration", out, size, name, sizeof name, value, sizeof value);
    if (out[0] == '\x01' && out[1] == '\0') {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool load_conf(const char* path, char* buffer) {
    char size_text[BE_COMMON_SIZE_TEXT] = {};
    buffer[0] = '\0';
    if (BE_COMMON_get_file_size(path, size_text) != 0 || std::atoll(size_text) == 0) return false;
    return BE_load_file_to_string(path, buffer, BE_CONTAINER_CONF_SIZE) == 1;
}

// The settings a request takes from the container configuration file, kept with the identity
// of the file they were read from (under the container lock): while the file stays the same a
// request stats it once instead of reading and parsing it again.
struct ContainerConf {
    std::string path;
    plat::FileIdentity identity{};
    bool valid = false;       // the values stand for the file of this identity
    bool cacheable = false;   // read from the file as it was, no backup restored
    std::optional<std::string> port;
    std::optional<std::string> server;
    std::optional<int> max_retry;
    std::optional<int> sleep_seconds;
};

ContainerConf& cached_conf() {
    static ContainerConf c;
    return c;
}

// A table value a request reads, kept by the thread while its table cache stays the same.
struct KeptSetting {
    std::uint64_t generation = 0;
    bool known = false;
    int rc = GM_RC_FAIL;
    std::string value;
};

struct RequestSettings {
    KeptSetting cm_dir;
    KeptSetting i18n;
    KeptSetting callback;
};
thread_local RequestSettings t_settings;

// GM_PARAM_get_sized through the kept value: the same result, and out (size bytes) left as it
// was when the lookup fails.
int kept_get(KeptSetting& kept, const char* table, const char* key, char* out, std::size_t size) {
    if (!kept.known || kept.generation != GM_PARAM_cache_generation()) {
        auto value = std::make_unique<char[]>(GM_PARAM_GET_SIZE);
        value[0] = '\0';
        kept.rc = GM_PARAM_get_sized(table, key, value.get(), GM_PARAM_GET_SIZE);
        kept.value.assign(kept.rc == GM_RC_OK ? value.get() : "");
        kept.generation = GM_PARAM_cache_generation();
        kept.known = true;
    }
    if (kept.rc == GM_RC_OK && size > 0) {
        const std::size_t n = kept.value.size() < size - 1 ? kept.value.size() : size - 1;
        std::memcpy(out, kept.value.data(), n);
        out[n] = '\0';
    }
    return kept.rc;
}

// Reads and parses the configuration file; an empty or damaged file is replaced by its backup
// first. false (err set) when neither gives a configuration.
bool read_conf(const char* path, const char* cm_dir, ContainerConf* out, ULVError* err) {
    char backup[2300];
    std::snprintf(backup, sizeof backup, "%s%c..%cdata%c%s", cm_dir, '\\', '\\', '\\',
                  "QRNSAP_container_conf_backup.xml");
    auto conf = std::make_unique<char[]>(BE_CONTAINER_CONF_SIZE);
    char value[BE_CONTAINER_CONF_SIZE > 4096 ? 4096 : BE_CONTAINER_CONF_SIZE];
    bool damaged = !load_conf(path, conf.get()) || !conf_element(conf.get(), "Port", value, sizeof value);
    if (damaged) {
        const char* reason = nullptr;
        BE_TRACE_CRIT(" %s Configuration file is empty or corrupted '%s'", kCls, path);
        BE_TRACE_CRIT(" %s Configuration backup file is '%s', copying backup file over", kCls, backup);
        char size_text[BE_COMMON_SIZE_TEXT] = {};
        if (OS_FILE_check_existence(backup, 0) != 1) {
            reason = "backup file doesn't exist";
        } else if (OS_FILE_copy(backup, path, OS_FILE_WRITE) != 1) {
            reason = "Failed to restore configuration file";
        } else if (BE_COMMON_get_file_size(path, size_text) != 0 || std::atoll(size_text) == 0) {
            reason = "Configuration file size is still 0";
        } else {
            conf[0] = '\0';
            if (BE_load_file_to_string(path, conf.get(), BE_CONTAINER_CONF_SIZE) != 1)
                reason = "Failed to load configuration file";
        }
        if (reason != nullptr) {
            BE_TRACE_CRIT(" %s %s, returning ULV_FAIL", kCls, reason);
            ULVAPI_UTILS_ErrorSet(err, 1, "Failed to connect to %s. %s", "Kestrio", reason);
            return false;
        }
    }
    out->cacheable = !damaged;
    if (conf_element(conf.get(), "Port", value, sizeof value) && accepted_number(value)) out->port = value;
    if (conf_element(conf.get(), "ContainerHost", value, sizeof value) && value[0] != '\0') out->server = value;
    if (conf_element(conf.get(), "RecoveryMaxRetry", value, sizeof value) && accepted_number(value))
        out->max_retry = std::atoi(value);
    if (conf_element(conf.get(), "RecoveryRetrySleepTime", value, sizeof value) && accepted_number(value))
        out->sleep_seconds = std::atoi(value) / 1000;
    return true;
}

// The path of the container configuration file under cm_dir.
void conf_path(const char* cm_dir, char* path, std::size_t size) {
    std::snprintf(path, size, "%s%c..%cdata%c%s", cm_dir, '\\', '\\', '\\', "QRNSAP_container_conf.xml");
}

}  // namespace

int RemoteAccessor::call(const char* request_id, const char* request, ULVError* err) {
    if (request == nullptr) request = "";
    CallSettings settings;
    if (take_conf_settings(&settings, err) != 0) return 1;
    std::string converted;
    const char* to_send = converted_request(request, converted);
    bool retries_used = false;
    bool failed = reach_container(settings, &retries_used, err) != 0;
    const int callback_seconds = callback_wait(request_id);
    if (failed) {
        if (retries_used) ULVAPI_UTILS_ErrorSet(err, 1, "Maximum connection retries reached (%s).", "RecoveryMaxRetry");
    } else {
        failed = exchange(request_id, to_send, callback_seconds, settings, err) != 0;
    }
    if (failed) return report_no_answer(err);
    return 0;
}

// The port, the server and the retry settings from the container configuration file (read
// again only when the file changed), under the container lock. 0, or 1 with err filled.
int RemoteAccessor::take_conf_settings(CallSettings* settings, ULVError* err) {
    if (LockCriticalSection() != 0) {
        ULVAPI_UTILS_ErrorSet(err, 1, "RemoteAccessor::call, failed to lock critical section");
        return 1;
    }
    char cm_dir[2048] = {};
    if (kept_get(t_settings.cm_dir, "SAP", "CM_DIR", cm_dir, sizeof cm_dir) == GM_RC_OK) {
        char path[2300];
        conf_path(cm_dir, path, sizeof path);
        ContainerConf& cached = cached_conf();
        plat::FileIdentity seen{};
        const bool known = plat::file_identity(path, &seen);
        if (!(known && cached.valid && cached.path == path && cached.identity == seen)) {
            cached.valid = false;
            ContainerConf fresh;
            if (!read_conf(path, cm_dir, &fresh, err)) {
                UnLockCriticalSection();
                return 1;
            }
            // Kept only when the file read is the one seen before and after the read.
            plat::FileIdentity after{};
            if (fresh.cacheable && known && plat::file_identity(path, &after) && after == seen) {
                fresh.path = path;
                fresh.identity = seen;
                fresh.valid = true;
            }
            cached = fresh;
        }
        if (cached.port) m_port = *cached.port;
        if (cached.server) m_server = *cached.server;
        if (cached.max_retry) settings->max_retry = *cached.max_retry;
        if (cached.sleep_seconds) settings->sleep_seconds = *cached.sleep_seconds;
    } else {
        BE_TRACE(2, " %s %s: cannot get CM_DIR, using the defaults", kCls, "call");
    }
    if (UnLockCriticalSection() != 0) {
        ULVAPI_UTILS_ErrorSet(err, 1, "RemoteAccessor::call, failed to unlock critical section");
        return 1;
    }
    return 0;
}

// The request as it is sent. The I18N setting decides twice: the CJK mode (as isI18nDefined
// reads it) sends the request as it is; any other value but LATIN-1 converts it (into
// converted); a failed conversion sends it as it is.
const char* RemoteAccessor::converted_request(const char* request, std::string& converted) {
    char i18n[32] = {};
    const bool i18n_set = kept_get(t_settings.i18n, "CONFIG", "I18N", i18n, sizeof i18n) == GM_RC_OK;
    if (i18n_set && t_settings.i18n.value == "CJK") return request;
    if (!i18n_set || std::strcmp(i18n, "LATIN-1") == 0) return request;
    std::size_t len = std::strlen(request);
    converted.assign(3 * (len + 1), '\0');
    if (BE_COMMON_convert_UTF8_Latin1(request, converted.data(), static_cast<int>(converted.size()), 2) == 1) {
        converted.resize(std::strlen(converted.c_str()));
        return converted.c_str();
    }
    BE_TRACE(2, " %s %s: Failed to convert, request will remain as is", kCls, "call");
    return request;
}

// The port probe, and when nothing answers, under the container lock, a second probe and the
// container's start, then a wait for it to answer (max_retry probes sleep_seconds apart, the
// port read again from the configuration before each). 0 the container answers; 1 not (err
// filled; *retries_used when the waits ran out).
int RemoteAccessor::reach_container(const CallSettings& settings, bool* retries_used, ULVError* err) {
    if (ContainerConnectPortCheck(m_server.c_str(), m_port.c_str()) == 0) return 0;
    if (LockCriticalSection() != 0) {
        ULVAPI_UTILS_ErrorSet(err, 1, "RemoteAccessor::call, failed to lock critical section");
        return 1;
    }
    bool failed = false;
    if (ContainerConnectPortCheck(m_server.c_str(), m_port.c_str()) != 0) {
        if (RunContainer(err, "start") != 0) {
            failed = true;
        } else if (!await_container(settings) && settings.max_retry > 0) {
            failed = true;
            *retries_used = true;
        }
    }
    if (UnLockCriticalSection() != 0) {
        ULVAPI_UTILS_ErrorSet(err, 1, "RemoteAccessor::call, failed to unlock critical section");
        failed = true;
    }
    return failed ? 1 : 0;
}

// Probes the started container up to max_retry times; true once it answers.
bool RemoteAccessor::await_container(const CallSettings& settings) {
    for (int attempt = 0; attempt < settings.max_retry; ++attempt) {
        reread_port();
        if (ContainerConnectPortCheck(m_server.c_str(), m_port.c_str()) == 0) {
            BE_TRACE(2, " %s connection succeeded, try #%d", kCls, attempt);
            return true;
        }
        BE_TRACE(2, " %s connection failed, try #%d", kCls, attempt);
        OS_TIME_sleep(settings.sleep_seconds);
    }
    return false;
}

// The port the starting container wrote into its configuration file, when it names one.
void RemoteAccessor::reread_port() {
    char cm_dir[2048] = {};
    if (GM_PARAM_get_sized("SAP", "CM_DIR", cm_dir, sizeof cm_dir) != GM_RC_OK) return;
    char path[2300];
    conf_path(cm_dir, path, sizeof path);
    auto conf = std::make_unique<char[]>(BE_CONTAINER_CONF_SIZE);
    char value[4096];
    if (BE_load_file_to_string(path, conf.get(), BE_CONTAINER_CONF_SIZE) == 1 &&
        conf_element(conf.get(), "Port", value, sizeof value) && accepted_number(value)) {
        m_port = value;
        BE_TRACE(4, " %s %s: Got new m_port ='%s' from container config", kCls, "call", m_port.c_str());
    }
}

// The seconds the container waits for the request's callback file (SAP ENABLE_CALLBACK); 0
// for a request without a requestID.
int RemoteAccessor::callback_wait(const char* request_id) {
    char callback[33] = {};
    int callback_seconds = 0;
    if (kept_get(t_settings.callback, "SAP", "ENABLE_CALLBACK", callback, sizeof callback) == GM_RC_OK)
        callback_seconds = std::atoi(callback);
    if (callback_seconds != 0 && (request_id == nullptr || request_id[0] == '\0')) {
        BE_TRACE(4, " %s %s: the request carries no requestID: no callback file to wait for", kCls, "call");
        callback_seconds = 0;
    }
    return callback_seconds;
}

// Sends the request and takes the reply as the response, trying max_retry times while the
// exchange fails, sleep_seconds apart. 0, or 1 with err filled.
int RemoteAccessor::exchange(const char* request_id, const char* to_send, int callback_seconds,
                             const CallSettings& settings, ULVError* err) {
    ContainerSocketClient client(std::atoi(m_port.c_str()));
    bool done = false;
    bool failed = false;
    int attempt = 1;
    for (; attempt <= settings.max_retry && !done && !failed; ++attempt) {
        BE_TRACE(2, " %s %s: About to call '%s', try #%d", kCls, "call", m_callName.c_str(), attempt);
        try {
            m_response = client.Exchange(to_send, callback_seconds, request_id != nullptr ? request_id : "");
            done = true;
        } catch (const char* text) {
            ULVAPI_UTILS_ErrorSet(err, 1, "exception: %s, TRY: %d", text, attempt);
            BE_TRACE_CRIT(" %s call failed: %s, TRY: %d of %d", kCls, text, attempt, settings.max_retry);
            OS_TIME_sleep(settings.sleep_seconds);
        } catch (const std::exception& e) {
            ULVAPI_UTILS_ErrorSet(err, 1, "exception: %s", e.what());
            failed = true;
        } catch (...) {
            ULVAPI_UTILS_ErrorSet(err, 1, "exception: %s", "unknown exception");
            failed = true;
        }
    }
    if (failed) return 1;
    if (!done) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Maximum requests retries reached (%s).", "RecoveryMaxRetry");
        return 1;
    }
    int tries = attempt - 1;
    if (tries > 1) BE_TRACE(2, " %s call succeeded after %d tries out of %d", kCls, tries, settings.max_retry);
    BE_TRACE(4, " %s Call succeeded...", kCls);
    if (os_diag_levels.debug >= 5) {
        std::string shown = BE_container_traceable_reply(std::string_view(m_response).substr(0, 2048));
        BE_TRACE(5, "Response (first 2048 chars out of total %d):\n%.*s", static_cast<int>(m_response.size()),
                 static_cast<int>(shown.size()), shown.c_str());
    }
    return 0;
}

// A failed call: the trace names the port, where it was set and the script that starts the
// container; the reason given names no place. 1.
int RemoteAccessor::report_no_answer(ULVError* err) {
    char cm_dir[2048] = {};
    if (GM_PARAM_get_sized("SAP", "CM_DIR", cm_dir, sizeof cm_dir) != GM_RC_OK) cm_dir[0] = '\0';
    BE_TRACE_CRIT(" %s no answer from the container at %s port %s (the port of %s%c..%cdata%c%s; the start "
                  "script %s%c%s)",
                  kCls, m_server.c_str(), m_port.c_str(), cm_dir, '\\', '\\', '\\', "QRNSAP_container_conf.xml",
                  cm_dir, '\\', "kestriobe.cmd");
    std::string reason = err != nullptr ? err->text : "";
    ULVAPI_UTILS_ErrorSet(err, 1, "Failed to connect to %s. %s", "Kestrio", reason.c_str());
    return 1;
}

// ---------------------------------------------------------------- socket client

ContainerSocketClient::ContainerSocketClient(int port) : m_port(port) {}

ContainerSocketClient::~ContainerSocketClient() = default;

bool ContainerSocketClient::Start() {
    sockaddr_in addr{};
    if (int rc = plat::resolve_ipv4(m_host, &addr); rc != 0) {
        BE_TRACE_CRIT("getaddrinfo failed: %d", rc);
        return false;
    }
    addr.sin_port = htons(static_cast<std::uint16_t>(m_port));
    if (int rc = plat::tcp_connect(addr, 10000, &m_socket); rc != 0) {
        BE_TRACE_CRIT("Unable to connect to server! (%d)", rc);
        m_socket = -1;
        return false;
    }
    // Checked again on the connection the request goes on: the port may have changed hands since
    // the probe.
    if (!BE_container_end_admitted(m_socket, addr)) {
        plat::close_socket(m_socket);
        m_socket = -1;
        return false;
    }
    return true;
}

bool ContainerSocketClient::Send(const std::string& request) {
    std::string text;
    text.reserve(request.size() + 5);
    text += request;
    text += " \r\n\r\n";
    if (int rc = plat::send_all(m_socket, text.data(), text.size()); rc != 0) {
        BE_TRACE_CRIT("send failed: %d", rc);
        return false;
    }
    return true;
}

// The reply ends when the peer closes the connection; nothing depends on how it is cut into
// reads, so it is read in large pieces: a megabyte costs some twenty calls, not a thousand.
// The wait has no time limit: SAP calls can take long, and a container that hangs is the
// business of the agent's watchdogs, not of this loop. Only the size is bounded.
bool ContainerSocketClient::Recv(std::string* reply) {
    constexpr std::size_t kChunk = 64 * 1024;
    reply->clear();
    auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
        long n = plat::recv_some(m_socket, chunk.get(), kChunk);
        if (n == 0) break;
        if (n < 0) {
            BE_TRACE_CRIT("Error receiving data: %d", errno);
            reply->clear();
            break;
        }
        if (static_cast<std::size_t>(n) > BE_CONTAINER_REPLY_MAX_BYTES - reply->size()) {
            BE_TRACE_CRIT("Reply refused: more than %zu bytes", BE_CONTAINER_REPLY_MAX_BYTES);
            reply->clear();
            reply->shrink_to_fit();
            return false;
        }
        reply->append(chunk.get(), static_cast<std::size_t>(n));
    }
    return true;
}

void ContainerSocketClient::Stop() {
    if (m_socket < 0) return;
    if (int rc = plat::shutdown_both(m_socket); rc != 0) BE_TRACE(2, "shutdown failed: %d", rc);
    plat::close_socket(m_socket);
    m_socket = -1;
}

std::string ContainerSocketClient::Exchange(const std::string& request, int callback_seconds, const char* request_id) {
    if (!Start()) {
        BE_TRACE_CRIT("Start() failed");
        throw "Start() failed";
    }
    if (!Send(request)) {
        Stop();
        throw "Send() failed";
    }
    if (callback_seconds != 0) {
        char path[600];
        std::snprintf(path, sizeof path, "cm\\SAP\\TEMP\\%s", request_id);
        int polls = callback_seconds > 0 ? callback_seconds * 1000 / 50 : 0;
        bool found = false;
        for (int i = 0; i < polls; ++i) {
            if (OS_FILE_check_existence(path, 0) == 1) {
                found = true;
                break;
            }
            OS_TIME_sleep_ms(50);
        }
        if (found) {
            OS_FILE_delete(path);
        } else {
            BE_TRACE_CRIT("\tCALLBACK: callback file was not found: callback interval = %d,", callback_seconds);
            Stop();
            throw "CALLBACK ERROR - could find requestID file, apperantly request ID file has not been created by the "
                  "container";
        }
    }
    std::string reply;
    const bool within = Recv(&reply);
    Stop();
    if (!within) throw "reply refused: larger than the container reply limit";
    if (reply.empty()) throw "Recv() failed";
    if (GM_XML_too_deep(reply)) {
        BE_TRACE_CRIT("Reply refused: elements nested deeper than %d levels", GM_XML_MAX_DEPTH);
        throw "reply refused: elements nested too deep";
    }
    return reply;
}

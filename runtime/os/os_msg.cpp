/*
 * Turns error codes into text, prints and traces messages, loads libraries and reads or writes the
 * agent's registry values. The two library loaders share lib_failed, so a failed load clears the
 * handle, fills the caller's error text and returns 2. A named library is judged by the trust
 * check first, and the file then loaded is the one held open by that check. The logical-name
 * readers build a key path, fetch the value into a local buffer and copy it out after a successful
 * read. Results follow the 1 for success, 2 for failure convention, except in the event report.
 */
#include "runtime/os/os_msg.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_eventlog.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_library.h"

namespace {

constexpr std::size_t kPrintBuffer = 20000;
// Both the size of the local cut and the bound for writes to a caller's err buffer, so every err
// passed in must hold 100 bytes.
constexpr std::size_t kLibError = 100;
// Used for the local buffer and for the copy into the caller's value, so raising it means that
// each caller's buffer must grow too.
constexpr std::size_t kGetValue = 519;
constexpr std::size_t kGet2Value = 520;

// Cuts src to size - 1 characters and ends it with a NUL. A null src gives an empty text, and a
// null or zero-sized dst is left alone, which lets callers pass an optional err straight through.
void copy_bounded(char* dst, std::size_t size, const char* src) {
    if (dst == nullptr || size == 0) return;
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Reads a string value of an open key into out (room bytes, NUL included): the registry's code.
std::uint32_t read_string(plat::RegKey* key, const char* name, char* out, std::size_t room) {
    // Goes in as the room of out and comes back as the number of bytes the value has.
    std::uint32_t size = static_cast<std::uint32_t>(room);
    std::uint32_t type = 0;
    std::uint32_t rc = plat::reg_get_value(key, name, &type, out, &size);
    if (rc != 0) return rc;
    // A value may have been stored without its NUL, so one is added when there is room. With room
    // 519, a value of 518 unterminated bytes gets its NUL at out[518], while one of 519 bytes is
    // reported as kErrMoreData. An empty value becomes "".
    if (size == 0 || out[size - 1] != '\0') {
        if (size >= room) return plat::kErrMoreData;   // no room for the NUL the writer left out
        out[size] = '\0';
    }
    return 0;
}

// Reads the string value name of the machine's key key_path into out (room bytes, NUL included):
// the registry's code.
std::uint32_t read_machine_string(const std::string& key_path, const char* name, char* out, std::size_t room) {
    plat::RegKey* key = nullptr;
    std::uint32_t rc = plat::reg_open(plat::Hive::LocalMachine, key_path, plat::kKeyRead, &key);
    if (rc == 0) {
        // The key is closed whether or not the value could be read; rc keeps the code of the read.
        rc = read_string(key, name, out, room);
        plat::reg_close(key);
    }
    return rc;
}

// Builds the path for the reader. The comparison ignores case, so "DEFAULT" also gets the path
// with no instance level, which ends in "CONFIG\". An instance called A1 gets a path ending in
// "A1\CONFIG".
std::string instance_config_key(const char* instance) {
    std::string key = std::string(OS_REG_SOFTWARE) + "\\" + OS_REG_COMPANY + "\\" + OS_REG_PRODUCT + "\\";
    if (::strcasecmp(instance, "Default") == 0) return key + OS_REG_CONFIG + "\\";
    return key + instance + "\\" + OS_REG_CONFIG;
}

}  // namespace

char* OS_MSG_format_error(std::uint32_t code, char* text, std::size_t size) {
    if (text == nullptr || size == 0) return text;
    copy_bounded(text, size, plat::error_text(code));
    std::size_t n = std::strlen(text);
    // System texts often end in a line break, which would split a trace line or a quoted message.
    // "Not found.\r\n" becomes "Not found."; a text made up of blanks alone becomes "".
    while (n > 0 && (text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
        text[--n] = '\0';
    }
    return text;
}

int OS_MSG_print(const char* format, ...) {
    char buf[kPrintBuffer];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length the whole text would have had, not what it stored. A text of
    // 25,000 characters is therefore written as the 19,999 that fit, and nothing past the buffer
    // is read.
    std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
    std::fwrite(buf, 1, len, stderr);
    std::fwrite("\n\r", 1, 2, stderr);
    std::fflush(stderr);
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not interpreted a second time.
    OS_DIAG_TRACE(2, "%.*s", 19999, buf);
    return 1;
}

int OS_MSG_print_system_error(std::uint32_t code) {
    char text[5120];
    OS_MSG_format_error(code, text, sizeof text);
    return OS_MSG_print("System Error Message: %s", text);
}

int OS_MSG_report_event(std::uint32_t event_id) {
    plat::EventSource* source = plat::event_open(OS_EVENT_SOURCE);
    if (source == nullptr) return 0;
    plat::event_report(source, plat::EventType::Error, event_id, "");
    return plat::event_close(source) ? 1 : 0;
}

const char* OS_ctime(std::int64_t time) {
    // The next call on the same thread overwrites the text, so a caller who needs two times at
    // once must copy the first. The text keeps the line feed that ctime puts at its end.
    static thread_local char buf[64];
    std::time_t t = static_cast<std::time_t>(time);
    if (ctime_r(&t, buf) == nullptr) buf[0] = '\0';
    return buf;
}

void* OS_copy_handle(void* record, void* handle) {
    // Copies the pointer value itself, not what it points to. The record must have room for a
    // pointer at its start; memcpy asks nothing of its type or alignment.
    if (record != nullptr) std::memcpy(record, &handle, sizeof handle);
    return record;
}

namespace {

// Common end of a failed load: clears the handle so that no stale value is used, and returns 2 for
// the caller to pass on. The text is cut to 99 characters first, so err and the trace show the
// same words. err may be null.
int lib_failed(void** handle, const std::string& path, const std::string& text, char* err) {
    *handle = nullptr;
    char cut[kLibError];
    copy_bounded(cut, sizeof cut, text.c_str());
    copy_bounded(err, kLibError, cut);
    OS_DIAG_TRACE(1, "%s - LoadLibrary Fail library '%s'. System error: '%s'", "OS_LIB_attach", path.c_str(), cut);
    return 2;
}

}  // namespace

int OS_LIB_attach(void** handle, const char* path, char* err, bool resident) {
    OS_DIAG_TRACE(4, "OS_LIB_attach");
    OS_DIAG_TRACE(4, "\tDLL path: '%s'", path != nullptr ? path : "");
    if (handle == nullptr) return 2;
    // An empty path names no file to judge, so this branch goes to the loader directly with an
    // empty name.
    if (path == nullptr || path[0] == '\0') {
        std::string text;
        void* lib = plat::lib_open("", &text, resident);
        if (lib == nullptr) return lib_failed(handle, "", text, err);
        *handle = lib;
        return 1;
    }
    // Only a library that nobody but root or the agent's account can change is loaded, and the
    // one loaded is the file judged.
    const std::string os_path = plat::lib_path(path);
    std::string refused;
    plat::TrustedFile file;
    const int judged = OS_TRUST_open_file("OS_LIB_attach", "library", os_path, &file, &refused);
    // Saved at once, because building the strings below may change errno before strerror uses it.
    const int error = errno;
    switch (judged) {
        case OS_TRUST_OK:
            return OS_LIB_attach_file(handle, file, err, resident);
        case OS_TRUST_MISSING:
            // In the words the loader has for a file it cannot find.
            return lib_failed(handle, path, os_path + ": cannot open shared object file: " + std::strerror(error), err);
        default:
            *handle = nullptr;
            // The prefix takes 17 of the 99 characters that fit, which leaves 82 for the reason.
            copy_bounded(err, kLibError, ("library refused: " + refused).c_str());
            return 2;
    }
}

// Takes the file by const reference and loads from it, so the caller keeps it open until this
// returns. The path serves for the failure text alone.
int OS_LIB_attach_file(void** handle, const plat::TrustedFile& file, char* err, bool resident) {
    if (handle == nullptr) return 2;
    std::string text;
    void* lib = plat::lib_open_file(file, &text, resident);
    if (lib == nullptr) return lib_failed(handle, file.path(), text, err);
    *handle = lib;
    return 1;
}

// *function is written only when the symbol was found, so callers should set it to null beforehand
// and test it as well as the result.
int OS_LIB_resolve_function(void* handle, const char* name, void** function, char* err) {
    OS_DIAG_TRACE(4, "OS_LIB_resolve_function");
    OS_DIAG_TRACE(4, "\tFunc Name: '%s'", name != nullptr ? name : "");
    if (handle == nullptr) return 1;
    void* addr = plat::lib_symbol(handle, name != nullptr ? name : "");
    if (addr == nullptr) {
        if (err != nullptr) std::snprintf(err, kLibError, "Function '%s' can not be resolved", name != nullptr ? name : "");
        return 2;
    }
    if (function != nullptr) *function = addr;
    return 1;
}

int OS_LIB_detach(void* handle) {
    OS_DIAG_TRACE(4, "OS_LIB_detach");
    if (handle == nullptr) return 2;
    return plat::lib_close(handle) ? 1 : 2;
}

const char* OS_LIB_version_hook(const char*) { return nullptr; }

int OS_LOGICAL_get(const char* name, const char*, char* value) {
    OS_DIAG_TRACE(4, "OS_LOGICAL_get");
    char instance[500];
    // The instance name selects the key, so without it there is nothing to read and value is not
    // touched.
    if (OS_CLUSTER_getHostName(instance, sizeof instance) != 1) return 2;
    std::string key_path = instance_config_key(instance);
    OS_DIAG_TRACE(3, "OS_LOGICAL_get key_prefix %s", key_path.c_str());
    if (value == nullptr || name == nullptr) return 2;
    // Emptied before the read, so a failed lookup leaves "" and the trace at the end has a valid
    // text to show.
    value[0] = '\0';
    char buf[kGetValue] = {};
    const std::uint32_t rc = read_machine_string(key_path, name, buf, sizeof buf);
    int result = 1;
    if (rc == 0) {
        copy_bounded(value, kGetValue, buf);
    } else {
        char text[2000];
        OS_MSG_format_error(rc, text, sizeof text);
        OS_DIAG_TRACE(3, "Failed to get registry entry '%s\\%s': %s", key_path.c_str(), name, text);
        result = 2;
    }
    // The value reaches the trace through ULVAPI_UTILS_traceable_value, which is given the table
    // and the name with it. Keep that call when changing this line; do not trace value directly.
    OS_DIAG_TRACE(4, "OS_LOGICAL_get. '%s'='%s'. rc=%d", name, ULVAPI_UTILS_traceable_value(OS_REG_CONFIG, name, value),
                  result);
    return result;
}

int OS_LOGICAL_set(const char* name, const char*, const char* value) {
    char instance[500];
    if (OS_CLUSTER_getHostName(instance, sizeof instance) != 1) return 2;
    if (name == nullptr) return 2;
    // This writer always names the instance, "Default" included.
    std::string key_path = std::string(OS_REG_SOFTWARE) + "\\" + OS_REG_COMPANY + "\\" + OS_REG_PRODUCT + "\\" +
                           instance + "\\" + OS_REG_CONFIG;
    const char* v = value != nullptr ? value : "";
    plat::RegKey* key = nullptr;
    // Creates the key when it is not there yet, so a first write for an instance needs no
    // preparation.
    std::uint32_t rc = plat::reg_create(plat::Hive::LocalMachine, key_path, plat::kKeyWrite, &key);
    if (rc == 0) {
        // The stored size counts the NUL: "abc" is written as 4 bytes, and a null value as the
        // single byte of "". read_string then finds the text already terminated.
        rc = plat::reg_set_value(key, name, plat::kRegSz, v, static_cast<std::uint32_t>(std::strlen(v) + 1));
        plat::reg_close(key);
    }
    if (rc != 0) {
        OS_DIAG_TRACE(3, "The registry entry '%s\\%s' was not found", key_path.c_str(), name);
        return 2;
    }
    return 1;
}

// Reads from the product key itself, above the instances, so it needs no instance name and works
// when that name cannot be obtained.
int OS_LOGICAL_get_2(const char* name, char* value) {
    std::string key_path = std::string(OS_REG_SOFTWARE) + "\\" + OS_REG_COMPANY + "\\" + OS_REG_PRODUCT;
    OS_DIAG_TRACE(3, "OS_LOGICAL_get_2 key_prefix %s", key_path.c_str());
    if (value == nullptr || name == nullptr) return 2;
    value[0] = '\0';
    char buf[kGet2Value] = {};
    const std::uint32_t rc = read_machine_string(key_path, name, buf, sizeof buf);
    int result = 1;
    if (rc == 0) {
        copy_bounded(value, kGet2Value, buf);
    } else {
        OS_DIAG_TRACE(3, "The registry entry '%s\\%s' was not found", key_path.c_str(), name);
        result = 2;
    }
    OS_DIAG_TRACE(4, "OS_LOGICAL_get_2. '%s'='%s'. rc=%d", name, ULVAPI_UTILS_traceable_value(nullptr, name, value),
                  result);
    return result;
}

/*
 * Appends events as tab-separated lines to one text file per source. Opening a source works out
 * and stores the file's path; a report then builds its line in memory, opens the file, writes once
 * and closes it, so no descriptor is held between reports. The handle from event_open is owned by
 * the caller and ends with event_close, which deletes it.
 */
#include "runtime/platform/plat_eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_state.h"

struct plat::EventSource {
    std::string file;
};

namespace plat {
namespace {

constexpr std::size_t kMaxText = 299;

// Letters, digits, '_', '-', '.' (not leading) and blanks stay; anything else becomes '_'.
std::string file_name(std::string_view source) {
    std::string out;
    for (char c : source) {
        // Because '/' is replaced, the result is a single path component, and ".." turns into "_."
        // since the first dot finds out still empty. Different sources can share a file: "a/b" and
        // "a:b" both give "a_b".
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == ' ' || (c == '.' && !out.empty());
        out.push_back(keep ? c : '_');
    }
    if (out.empty()) out = "_";
    // With ".log" added the name has at most 124 bytes, below the usual 255-byte limit for a file
    // name.
    if (out.size() > 120) out.resize(120);
    return out;
}

const char* type_word(EventType t) {
    switch (t) {
        case EventType::Error: return "ERROR";
        case EventType::Warning: return "WARNING";
        case EventType::Success: return "SUCCESS";
        case EventType::AuditSuccess: return "AUDIT_SUCCESS";
        case EventType::AuditFailure: return "AUDIT_FAILURE";
        default: return "INFORMATION";
    }
}

}  // namespace

std::string event_log_file(std::string_view source) {
    return state_dir("eventlog") + "/" + file_name(source) + ".log";
}

EventSource* event_open(std::string_view source) {
    if (source.empty()) {
        set_last_error(kErrInvalidParameter);
        return nullptr;
    }
    EventSource* s = new (std::nothrow) EventSource;
    if (s == nullptr) {
        set_last_error(kErrNotEnoughMemory);
        return nullptr;
    }
    s->file = event_log_file(source);
    return s;
}

bool event_report(EventSource* source, EventType type, std::uint32_t id, std::string_view text) {
    if (source == nullptr) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    TimeMs now = clock_now();
    std::time_t t = static_cast<std::time_t>(now.sec);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = stamp;
    line += '\t';
    line += type_word(type);
    line += '\t';
    line += std::to_string(id);
    line += '\t';
    std::string body(text.substr(0, kMaxText));
    for (char& c : body) {
        // Tabs in the text stay: it is the last field, so a reader that splits at the first three
        // tabs still gets it whole.
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    }
    line += body;
    line += '\n';
    // Through the checked directory, never through a link another account might have put there.
    const std::size_t slash = source->file.rfind('/');
    // file_name leaves no '/' in the name, so the last slash is the one event_log_file put between
    // directory and file.
    int fd = open_in_private_dir(source->file.substr(0, slash), source->file.substr(slash + 1),
                                 O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    // One write with O_APPEND: lines of several processes never interleave.
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        // A short write sets no errno, so it is reported as a full disk.
        set_last_error_from_errno(n < 0 ? err : ENOSPC);
        return false;
    }
    return true;
}

bool event_close(EventSource* source) {
    if (source == nullptr) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    delete source;
    return true;
}

}  // namespace plat

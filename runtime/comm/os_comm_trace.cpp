// The communication trace: one file per process, switched by COMM_TRACE without a restart. Each
// entry is formatted whole and appended with one write, so entries of several threads never mix.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_comm_internal.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_sock.h"

namespace {

// Writes trace entries for sessions and, on request, reports how many bytes wait on a socket. The
// trace state (switch, path, initialised mark) is kept in each handle and session.
// OS_COMM_trace_is_on compares it with the configuration and renews it on a change;
// OS_COMM_trace_write asks it first, while OS_COMM_trace_write_on relies on the stored state. Both
// then use write_entry, which opens and closes the file for each entry.
constexpr std::size_t kPeekSize = 32768;

// When COMM_TRACE is missing, trace_active keeps the value it had; the path and the initialised
// mark are set in any case.
template <typename Head>
void set_up(Head& h, const char* table) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized(table, "COMM_TRACE", value, sizeof value) == 1) {
        h.trace_active = static_cast<unsigned char>(std::atoi(value));
    }
    std::snprintf(h.trace_path, sizeof h.trace_path, "proclog\\trc_%s_%s.log", OS_PROC_get_name(),
                  OS_PROC_get_pid_hex());
    h.trace_initialised = 1;
}

}  // namespace

// Does its work once per handle; a later call leaves the state as it is, and a null handle also
// gives 1.
int OS_COMM_trace_initialze(OS_COMM_HANDLE* handle) {
    if (handle == nullptr || handle->trace_initialised == 1) return 1;
    set_up(*handle, "CONFIG");
    return 1;
}

int OS_COMM_trace_is_on(OS_COMM_SESSION* session) {
    if (session == nullptr) return 0;
    char value[GM_PARAM_GET_SIZE] = "";
    const char* table = OS_PROC_config_file();
    if (GM_PARAM_get_sized(table, "COMM_TRACE", value, sizeof value) == 1) {
        // If the session holds 0 and the parameter now reads "1", a fresh state is built and
        // copied into the session. A missing parameter switches the trace off instead.
        if (std::atoi(value) != session->trace_active) {
            OS_COMM_HANDLE fresh{};
            set_up(fresh, table);
            os_comm::copy_trace_head(fresh, *session);
        }
    } else {
        session->trace_active = 0;
    }
    return session->trace_initialised != 0 && session->trace_active != 0 ? 1 : 0;
}

namespace {

// One entry of a session whose trace is on, appended with one write.
int write_entry(OS_COMM_SESSION* session, const char* format, va_list args) {
    char date[16] = "";
    char time[16] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_MMDD, date);
    GM_TIME_fmt_now(GM_TIME_FMT_HH_MM_SS, time);
    std::string entry = std::string(date) + " " + time + "\n";
    // vsnprintf uses up its va_list, so the measuring pass works on a copy and leaves args for the
    // real one.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::size_t at = entry.size();
        // One place more than the text for the terminator, cut off again afterwards: for n = 5 the
        // string grows by 6 and ends 5 longer.
        entry.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(entry.data() + at, static_cast<std::size_t>(n) + 1, format, args);
        entry.resize(at + static_cast<std::size_t>(n));
    }
    entry += "\n";
    // Owner-only: the trace shows what crosses the sessions.
    int fd = ::open(plat::os_path(session->trace_path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        OS_DIAG_trace("Error: Unable to open trace file (%s)", session->trace_path);
        return 2;
    }
    ssize_t w = ::write(fd, entry.data(), entry.size());
    (void)w;
    ::close(fd);
    return 1;
}

}  // namespace

int OS_COMM_trace_write(OS_COMM_SESSION* session, const char* format, ...) {
    if (OS_COMM_trace_is_on(session) == 0 || format == nullptr) return 0;
    va_list args;
    va_start(args, format);
    const int rc = write_entry(session, format, args);
    va_end(args);
    return rc;
}

// For callers that have already asked OS_COMM_trace_is_on: it reads no parameter, so a change of
// COMM_TRACE is not noticed here.
int OS_COMM_trace_write_on(OS_COMM_SESSION* session, const char* format, ...) {
    if (session == nullptr || format == nullptr || session->trace_initialised == 0 || session->trace_active == 0)
        return 0;
    va_list args;
    va_start(args, format);
    const int rc = write_entry(session, format, args);
    va_end(args);
    return rc;
}

// Purely diagnostic: it returns 1 on every path, so a failed read never disturbs the caller.
int OS_COMM_msg_peek(SOCKET sock) {
    static const char* const fn = "OS_COMM_msg_peek";
    char flag[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized(OS_PROC_config_file(), "PEEK_SOCKET_BUFFER", flag, sizeof flag) != 1 || flag[0] != 'Y') {
        OS_DIAG_TRACE(5, "%s: Peek recv socket buffer is disabled.", fn);
        return 1;
    }
    std::string buffer(kPeekSize + 1, '\0');
    long n = plat::socket_recv(os_comm::fd_of(sock), buffer.data(), kPeekSize, true);
    if (n < 0) {
        // Saved at once, before another call can change errno.
        int err = errno;
        OS_DIAG_trace("%s: error=%s, fd=%lld", fn, os_comm::error_text(err).c_str(), static_cast<long long>(sock));
        return 1;
    }
    // The waiting bytes may hold secrets of a message: only their count is shown.
    OS_DIAG_TRACE(4, "%s: Socket buffer content is: %ld bytes ", fn, n);
    return 1;
}

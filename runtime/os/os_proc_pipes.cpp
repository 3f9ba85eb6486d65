/*
 * Holds the agent's pipe ends in process-wide variables: a table of data pipe servers, and one
 * client connection each for signaling and for kill commands. Creating the data pipes first closes
 * the old table, then fills it from slot 0 and, if qrnam is running, sends it "bot" over the
 * signaling pipe. Later calls grow or shrink the table at its end or remake a single slot. A
 * signaling write opens its connection when there is none, while a kill write needs
 * OS_PROC_Create_kill_cmd_listener_pipe to have connected before.
 */
#include "runtime/os/os_proc_pipes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_pipe.h"

namespace {

// A null slot has no server. That can happen below g_count too, after a reset that failed, so each
// use of a slot must allow for null.
plat::PipeServer* g_pipes[OS_PROC_MAX_PIPES] = {};
int g_count = 0;
// The count asked for by the last OS_PROC_Create_Job_data_pipes call that passed the limit check;
// growing and shrinking leave it alone.
int g_min_count = 0;
// Used when PIPE_NUMBERS is not configured. OS_PROC_get_number_of_pipes overwrites it with what it
// reads, so the fallback becomes the last value seen.
int g_default_pipes = 50;
plat::PipeConn* g_signal = nullptr;
plat::PipeConn* g_kill = nullptr;

int win_int(const char* key, int fallback) { return GM_PARAM_get_int_by_name("WIN", key, fallback); }

// A missing version is only traced, and the pipe name is then built from whatever the buffer
// holds. A missing instance name makes the caller give up.
bool names(const char* kFn, char* version, std::size_t vsize, char* instance, int isize) {
    if (GM_PARAM_get_agent_version(version, vsize) != 1) OS_DIAG_TRACE(4, "%s: Failed to get agent version ", kFn);
    if (OS_CLUSTER_getHostName(instance, isize) != 1) {
        OS_DIAG_TRACE(1, "%s: Unable to get Instance Name", kFn);
        return false;
    }
    return true;
}

// Instance "HOST1", version "9" and i = 3 give a name ending in NamedPipe_array_pipe_HOST1_9_3.
void data_pipe_name(char* out, std::size_t size, const char* instance, const char* version, int i) {
    std::snprintf(out, size, "\\\\.\\Pipe\\NamedPipe_array_pipe_%s_%s_%d", instance, version, i);
}

// Makes the server end of data pipe i; false (traced) when it cannot be made.
bool create_pipe(const char* kFn, const char* instance, const char* version, int i) {
    char name[1024];
    data_pipe_name(name, sizeof name, instance, version, i);
    // The slot is overwritten without being closed, so callers must have emptied it first or its
    // server would leak.
    g_pipes[i] = plat::pipe_create_server(name);
    if (g_pipes[i] == nullptr) {
        OS_DIAG_TRACE(4, "%s: Error occurred while connecting to the server: %d ", kFn,
                      static_cast<int>(plat::last_error()));
        return false;
    }
    OS_DIAG_TRACE(1, "%s CreateFile() was successful number %d", kFn, i);
    return true;
}

// Clearing the slot makes a second close do nothing. The index is not checked here.
void close_pipe(int i) {
    if (g_pipes[i] != nullptr) plat::pipe_close_server(g_pipes[i]);
    g_pipes[i] = nullptr;
}

// The Windows code of a failed write: peer gone (109), reset (232), not connected (233).
std::uint32_t write_error() {
    if (errno == ECONNRESET) return 232;
    if (errno == ENOTCONN) return 233;
    return plat::last_error();
}

}  // namespace

int OS_PROC_get_number_of_pipes() {
    OS_DIAG_TRACE(5, "%s Enter %d", "OS_PROC_get_number_of_pipes", g_default_pipes);
    g_default_pipes = win_int("PIPE_NUMBERS", g_default_pipes);
    OS_DIAG_TRACE(5, "%s exit %d", "OS_PROC_get_number_of_pipes", g_default_pipes);
    return g_default_pipes;
}
int OS_PROC_get_pipe_timeout() { return win_int("PIPE_AS_AM_TIMEOUT", 90); }
int OS_PROC_get_pipe_increase_step() { return win_int("ADD_PIPES_NUMBER", 25); }
int OS_PROC_get_pipe_decrease_step() { return win_int("SUBTRACT_PIPES_NUMBER", 25); }
int OS_PROC_get_pipe_get_max_step() { return win_int("MAX_PIPES_NUMBER_STEP", 200); }

// Closes only the slots below g_count, so the count must cover each open server. g_min_count keeps
// its value.
void OS_PROC_free_pipe_array() {
    OS_DIAG_TRACE(5, "%s Enter ", "OS_PROC_free_pipe_array");
    int closed = 0;
    for (int i = 0; i < g_count && i < OS_PROC_MAX_PIPES; ++i) {
        if (g_pipes[i] != nullptr) ++closed;
        close_pipe(i);
    }
    g_count = 0;
    OS_DIAG_TRACE(5, "%s exit closed %d handles ", "OS_PROC_free_pipe_array", closed);
}

int OS_PROC_Create_Job_data_pipes(int* flag) {
    static const char* const kFn = "OS_PROC_Create_Job_data_pipes";
    OS_DIAG_TRACE(4, "Enter %s", kFn);
    // Runs before the count is checked, so a call refused for its count still leaves the table
    // empty.
    OS_PROC_free_pipe_array();
    const int count = win_int("PIPE_NUMBERS", g_default_pipes);
    OS_DIAG_TRACE(4, "%s  number of pipes is %d", kFn, count);
    if (count < 0 || count > OS_PROC_MAX_PIPES) {
        OS_DIAG_trace("%s: ERROR: %d pipes exceed the limit of %d", kFn, count, OS_PROC_MAX_PIPES);
        return 2;
    }
    g_min_count = count;
    char version[128] = {};
    char instance[521] = {};
    if (!names(kFn, version, sizeof version, instance, sizeof instance)) return 2;
    for (int i = 0; i < count; ++i) {
        if (!create_pipe(kFn, instance, version, i)) {
            g_count = i;   // the pipes made stay counted, so the next free closes them
            return 2;
        }
    }
    g_count = count;
    if (OS_PROC_is_process_running("qrnam") == 1) {
        OS_DIAG_TRACE(1, "%s after ag restart send bot to am to restart pipes ", kFn);
        OS_PROC_write_to_signaling_job_pipe("bot");
        // The flag is only ever set, never cleared, so the caller must start it at 0.
        if (flag != nullptr) *flag = 1;
        plat::clock_sleep_ms(1000);
    }
    return 1;
}

// The old server is closed before the new one is made under the same name. If that fails the slot
// stays null while g_count is unchanged, and another reset of it returns 2.
int OS_PROC_Reset_Job_data_pipe(int i) {
    static const char* const kFn = "OS_PROC_Reset_Job_data_pipe";
    OS_DIAG_TRACE(4, "Enter %s", kFn);
    if (i < 0 || i >= OS_PROC_MAX_PIPES || g_pipes[i] == nullptr) return 2;
    close_pipe(i);
    char version[128] = {};
    char instance[521] = {};
    if (!names(kFn, version, sizeof version, instance, sizeof instance)) return 2;
    return create_pipe(kFn, instance, version, i) ? 1 : 2;
}

// Works from the caller's old_count, not from g_count, so the two must agree: too low a value on
// growth would overwrite open slots. Going from 50 to 75 creates 50 to 74, and going back closes
// the same ones.
int OS_PROC_add_data_array_pipes(int new_count, int old_count) {
    static const char* const kFn = "OS_PROC_add_data_array_pipes";
    OS_DIAG_TRACE(4, "Enter %s with new length %d old one is %d", kFn, new_count, old_count);
    if (new_count < 0 || old_count < 0 || new_count > OS_PROC_MAX_PIPES || old_count > OS_PROC_MAX_PIPES) {
        OS_DIAG_trace("%s: ERROR: %d pipes exceed the limit of %d", kFn, new_count, OS_PROC_MAX_PIPES);
        return 2;
    }
    // Shrinking needs no pipe names, so it cannot fail once the limits are passed.
    if (new_count < old_count) {
        for (int i = new_count; i < old_count; ++i) close_pipe(i);
        g_count = new_count;
        return 1;
    }
    char version[128] = {};
    char instance[521] = {};
    if (!names(kFn, version, sizeof version, instance, sizeof instance)) return 2;
    for (int i = old_count; i < new_count; ++i) {
        char name[1024];
        data_pipe_name(name, sizeof name, instance, version, i);
        g_pipes[i] = plat::pipe_create_server(name);
        if (g_pipes[i] == nullptr) {
            OS_DIAG_TRACE(4, "%s: Error occurred while connecting to the server: %d  %s", kFn,
                          static_cast<int>(plat::last_error()), name);
            for (int j = old_count; j < i; ++j) close_pipe(j);   // the count stays: drop what this growth made
            return 2;
        }
        OS_DIAG_TRACE(1, "%s: CreateFile() was successful number %d", kFn, i);
    }
    g_count = new_count;
    return 1;
}

// Hands out the table itself, not a copy: a reset, shrink or free changes its entries under the
// holder.
plat::PipeServer** OS_PROC_get_data_pipes() { return g_pipes; }
// The index is checked against the table size, not g_count; an unused slot answers null as well.
plat::PipeServer* OS_PROC_get_data_pipe(int i) { return i >= 0 && i < OS_PROC_MAX_PIPES ? g_pipes[i] : nullptr; }
int OS_PROC_get_data_pipe_fd(int i) { return plat::pipe_server_fd(OS_PROC_get_data_pipe(i)); }
int OS_PROC_get_pipe_count() { return g_count; }
int OS_PROC_get_min_number_of_pipes() { return g_min_count; }

// Returns nothing, so callers look at g_signal for the outcome. Each failed attempt is followed by
// a 5 second sleep, so ten failures block for about 50 seconds.
void OS_PROC_Create_existing_signaling_job_pipe() {
    static const char* const kFn = "OS_PROC_Create_existing_signaling_job_pipe";
    OS_DIAG_TRACE(4, "Enter %s", kFn);
    char version[128] = {};
    char instance[521] = {};
    if (!names(kFn, version, sizeof version, instance, sizeof instance)) return;
    char name[1024];
    // Version comes before instance here, the reverse of the data pipe names.
    std::snprintf(name, sizeof name, "\\\\.\\Pipe\\NamedPipe_job_number_pipe_%s_%s", version, instance);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // An open connection is kept; to get a new one, close it first.
        if (g_signal != nullptr) break;
        g_signal = plat::pipe_open(name);
        if (g_signal != nullptr) {
            OS_DIAG_TRACE(4, "CreateFile() was successful. job pipe %s", name);
            break;
        }
        OS_DIAG_TRACE(1, "%s Error occurred while connecting to the signaling pipe error:%d ", kFn,
                      static_cast<int>(plat::last_error()));
        plat::clock_sleep_ms(5000);
    }
    OS_DIAG_TRACE(3, "<<< %s exit", kFn);
}

void OS_PROC_close_signaling_job_pipe() {
    if (g_signal != nullptr) plat::pipe_close(g_signal);
    g_signal = nullptr;
}

// Can block for long: when each reconnect fails too, five rounds of about 50 seconds plus 2 take
// some 260 seconds.
int OS_PROC_write_to_signaling_job_pipe(const char* text) {
    static const char* const kFn = "OS_PROC_write_to_signaling_job_pipe";
    if (text == nullptr) return 2;
    OS_DIAG_TRACE(4, "WriteFile trying to write  %s %s ", kFn, text);
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Cleared so that write_error does not take an old errno for the result of this write.
        errno = 0;
        // The terminating zero is sent as well: "bot" goes out as 4 bytes.
        if (g_signal != nullptr && plat::pipe_write(g_signal, text, std::strlen(text) + 1)) {
            OS_DIAG_TRACE(3, "%s was successful. job pipe %s", kFn, text);
            return 1;
        }
        // No connection counts as 233, which leads past the close below to the branch that only
        // opens one.
        const std::uint32_t err = g_signal == nullptr ? 233u : write_error();
        if (attempt == 2) {
            OS_DIAG_trace(" %s Error occurred while writing  to the Signaling pipe :%d ", kFn, static_cast<int>(err));
        } else {
            OS_DIAG_TRACE(4, " %s Error occurred while writing to the Signaling pipe :%d , number of retries is %d",
                          kFn, static_cast<int>(err), attempt);
        }
        // Asked after each failure, so that the retries stop as soon as there is no qrnam to read
        // the text.
        int running = OS_PROC_is_process_running("qrnam");
        if (running == 48 || running == 2) {
            OS_PROC_close_signaling_job_pipe();
            return 5;
        }
        if (err != 109 && err != 232 && err != 233) {
            OS_PROC_close_signaling_job_pipe();
            OS_PROC_Create_existing_signaling_job_pipe();
        } else if (g_signal == nullptr) {
            OS_PROC_Create_existing_signaling_job_pipe();
        }
        plat::clock_sleep_ms(2000);
    }
    return 2;
}

// A return of 1 says only that the instance name was found. The pipe may still be unopened after
// three tries, and OS_PROC_write_cmd_listener_pipe then returns 1 for not sent.
int OS_PROC_Create_kill_cmd_listener_pipe() {
    static const char* const kFn = "OS_PROC_Create_kill_cmd_listener_pipe";
    OS_DIAG_TRACE(4, "Enter %s", kFn);
    char instance[521] = {};
    if (OS_CLUSTER_getHostName(instance, static_cast<int>(sizeof instance)) != 1) {
        OS_DIAG_TRACE(1, "%s: Unable to get Instance Name", kFn);
        return 2;
    }
    char name[1024];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\ULV_JOB_%s", instance);
    for (int attempt = 0; attempt < 3 && g_kill == nullptr; ++attempt) {
        // The wait stands before a retry, not after a failure, so three failed tries cost 2
        // seconds.
        if (attempt > 0) plat::clock_sleep_ms(1000);
        g_kill = plat::pipe_open(name);
        if (g_kill != nullptr) {
            OS_DIAG_TRACE(4, "CreateFile() was successful. job kill pipe %s with %s pipe name", kFn, name);
        } else {
            OS_DIAG_TRACE(1, "%s Error occurred while connecting to the kill cmd pipe error:%d ", kFn,
                          static_cast<int>(plat::last_error()));
        }
    }
    return 1;
}

// Makes one attempt and never reconnects. Success is 0 here, unlike the 1 of the signaling write.
int OS_PROC_write_cmd_listener_pipe(const char* text) {
    static const char* const kFn = "OS_PROC_write_cmd_listener_pipe";
    OS_DIAG_TRACE(4, "Enter %s with order number %s", kFn, text != nullptr ? text : "");
    if (text != nullptr && g_kill != nullptr && plat::pipe_write(g_kill, text, std::strlen(text) + 1)) {
        OS_DIAG_TRACE(4, "Exit %s Kill command was sent to %s successfully", kFn, text);
        return 0;
    }
    OS_DIAG_TRACE(4, "Exit %s Kill command failed to %s", kFn, text != nullptr ? text : "");
    return 1;
}

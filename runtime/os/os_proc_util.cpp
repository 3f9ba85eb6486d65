// The utility runner. The script line is written to TEMP for diagnosis only: no command
// interpreter reads it. The utility starts from an argument vector split from the command and
// each value by the Windows argument rules, so a value is always data, never a command.
#include "runtime/os/os_proc_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_job.h"
#include "runtime/platform/plat_launch.h"

namespace {

// Size of the buffer run() hands to exec_util_set_exe, which relies on it when it appends the
// instance option.
constexpr int kCommandSize = 1024;

// Gives the empty string for a null list, for a key the list does not yield and for an empty
// value, so a caller cannot tell these apart and tests only for emptiness.
std::string get(ULVLIST_handle_typ* list, const char* key) {
    if (list == nullptr) return {};
    std::vector<char> value(GM_PARAM_DLIST_ENTRY_MAX + 2, '\0');
    if (GM_PARAM_list_get(list, key, value.data(), static_cast<int>(value.size())) != 1) return {};
    return value.data();
}

// The values of a list in order.
std::vector<std::string> values(ULVLIST_handle_typ* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    // Rewinds before reading, because run() walks the same lists twice: once for the character
    // check and once to build the arguments.
    GM_PARAM_list_reset(list);
    char* k = nullptr;
    char* v = nullptr;
    while (GM_PARAM_list_next(list, &k, &v) == 1) out.emplace_back(v != nullptr ? v : "");
    return out;
}

// The utility's program could not be started (err: errno): says which program and why, in the
// trace and in the thread's last error, before any job step. Returns 2.
int not_started(const char* fn, const std::string& program, int err) {
    // Takes the failure as an errno value and turns it into the platform's error code, which both
    // selects the message and becomes the thread's last error.
    const std::uint32_t code = plat::set_last_error_from_errno(err);
    char text[512];
    OS_MSG_format_error(code, text, sizeof text);
    // The message falls back to strerror when the code has no text or is only the general failure,
    // which would hide the actual reason.
    if (text[0] == '\0' || code == plat::kErrGenFailure) std::snprintf(text, sizeof text, "%s", std::strerror(err));
    OS_DIAG_trace("%s: ERROR: Program '%s' could not be started: %s", fn, program.c_str(), text);
    OS_DIAG_trace("%s: ERROR: Failed to create process, error: %s", fn, text);
    plat::set_last_error(code);   // the trace must not overwrite it
    return 2;
}

}  // namespace

// Builds the command in order of precedence: EXE_DEFAULT is written first and a non-empty
// EXE_WINDOWS overwrites it. The result is 1 even when neither is set; an empty command is the
// sign of that, and run() tests for it.
int exec_util_set_exe(ULVLIST_handle_typ* settings, char* command) {
    static const char* const kFn = "exec_util_set_exe";
    OS_DIAG_TRACE(3, ">>> %s", kFn);
    command[0] = '\0';
    std::string exe = get(settings, "EXE_DEFAULT");
    if (!exe.empty()) std::snprintf(command, 512, "%s", exe.c_str());
    exe = get(settings, "EXE_WINDOWS");
    if (!exe.empty()) std::snprintf(command, 512, "%s", exe.c_str());
    std::string option = get(settings, "INSTANCE_PARAM");
    if (command[0] != '\0' && !option.empty()) {
        char instance[256] = {};
        if (const char* env = std::getenv("ZAD2A_SETENV_MORVEX_AGENT_NAME")) std::snprintf(instance, sizeof instance, "%s", env);
        std::size_t n = std::strlen(command);
        // For example, command "util.exe", INSTANCE_PARAM "i" and an environment value "A1" give
        // "util.exe -i A1 ". The command holds at most 511 characters here, so at least 513 bytes
        // remain for the option.
        std::snprintf(command + n, kCommandSize - n, " -%s %s ", option.c_str(), instance);
    }
    OS_DIAG_TRACE(4, "\t   %s exe string is: '%s'", kFn, command);
    OS_DIAG_TRACE(3, "<<< %s", kFn);
    return 1;
}

// Makes the file on disk as well as its name, relative to the current directory. On failure the
// name is emptied, so the caller never sees a name without a file.
int exec_util_create_tempfile(char* name) {
    static const char* const kFn = "exec_util_create_tempfile";
    char unique[64];
    os_file_build_unique_filename(unique);
    // The limit of 492 bytes leaves room for the suffixes exec_util_set_temp_files adds: 491
    // characters and the seven of ".STDOUT" still fit, with the NUL, in 500.
    std::snprintf(name, OS_PROC_UTIL_NAME_SIZE - 8, ".\\TEMP\\ZEL%s.tmp", unique);
    if (plat::create_private_file(name, true) != 0) {
        OS_DIAG_TRACE(4, "%s: ERROR: GetTempFileName failed (error = %d)", kFn, errno);
        name[0] = '\0';
        return 2;
    }
    return 1;
}

// Derives all four names from one unique base, so the files of one run can be recognised together:
// base "ZEL7.tmp" gives "ZEL7.tmp.cmd", "ZEL7.tmp.STDIN" and so on. Only the script exists on disk
// after this call; the other three are names until run() or exec_util_create_file makes the files.
int exec_util_set_temp_files(char (*names)[OS_PROC_UTIL_NAME_SIZE]) {
    static const char* const kFn = "exec_util_set_temp_files";
    OS_DIAG_TRACE(3, ">>> %s", kFn);
    // Empty names mark files that were never set up; exec_util_del_temp_files skips them.
    std::memset(names, 0, 4 * OS_PROC_UTIL_NAME_SIZE);
    char base[OS_PROC_UTIL_NAME_SIZE - 8];
    if (exec_util_create_tempfile(base) != 1) return 2;
    std::snprintf(names[0], OS_PROC_UTIL_NAME_SIZE, "%s.cmd", base);
    if (OS_FILE_rename(base, names[0]) != 1) {
        names[0][0] = '\0';
        return 2;
    }
    std::snprintf(names[1], OS_PROC_UTIL_NAME_SIZE, "%s.STDIN", base);
    std::snprintf(names[2], OS_PROC_UTIL_NAME_SIZE, "%s.STDOUT", base);
    std::snprintf(names[3], OS_PROC_UTIL_NAME_SIZE, "%s.STDERR", base);
    OS_DIAG_TRACE(4, "%s: temporary script filename: '%s'", kFn, names[0]);
    OS_DIAG_TRACE(4, "%s: temporary STDIN filename: '%s'", kFn, names[1]);
    OS_DIAG_TRACE(4, "%s: temporary STDOUT filename: '%s'", kFn, names[2]);
    OS_DIAG_TRACE(4, "%s: temporary STDERR filename: '%s'", kFn, names[3]);
    OS_DIAG_TRACE(3, "<<< %s", kFn);
    return 1;
}

// An empty text is not an error: it leaves an empty file and returns 1. The file is closed on the
// write-failure path too, and the result stays 2.
int exec_util_create_file(const char* path, const char* text) {
    static const char* const kFn = "exec_util_create_file";
    // Made 0600 before anything is written: the text may carry a request's secrets.
    if (plat::create_private_file(path, false) != 0) {
        OS_DIAG_trace("%s: ERROR: Failed to open '%s' for writing", kFn, path);
        return 2;
    }
    fd_reg* f = nullptr;
    if (os_file_fopen(path, &f, 6) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to open '%s' for writing", kFn, path);
        return 2;
    }
    std::size_t n = std::strlen(text);
    int rc = 1;
    if (n > 0 && std::fwrite(text, 1, n, f->stream) != n) {
        OS_DIAG_trace("%s: ERROR: Failed to write to file '%s'", kFn, path);
        rc = 2;
    }
    // Buffered text may reach the disk only at the close, so a failed close counts as a failed
    // write.
    if (OS_FILE_fclose(f) != 1) rc = 2;
    return rc;
}

// Returns 5 when the whole file was read or the file does not exist, 1 when the buffer filled
// before the end was seen, and 2 on a failure. The buffer is a terminated string in each case. A
// caller that only cares about errors must compare with 2, not with 1.
int exec_util_read_file(const char* path, char* buffer, int size) {
    static const char* const kFn = "exec_util_read_file";
    buffer[0] = '\0';
    if (!plat::exists(path)) {
        OS_DIAG_TRACE(4, "%s: file %s doesn't exist", kFn, path);
        return 5;
    }
    std::FILE* f = plat::fopen(path, "r");   // text mode: CR LF arrives as LF
    if (f == nullptr) {
        OS_DIAG_trace("%s: ERROR: Failed to open '%s' for read", kFn, path);
        return 2;
    }
    // One byte is kept for the terminator: a size of 20480 reads at most 20479 bytes, and the rest
    // of a longer file is left out.
    std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size - 1), f);
    // The error flag is tested first, so a read that broke off is not taken for a short file.
    int rc = std::ferror(f) ? 2 : (std::feof(f) ? 5 : 1);
    if (rc == 2) OS_DIAG_trace("%s: ERROR: Failed to read file '%s'", kFn, path);
    buffer[got] = '\0';
    std::fclose(f);
    return rc;
}

// A null or empty list passes, since values() then yields nothing; run() relies on this for an
// absent second list.
int exec_util_check_invalid_char(ULVLIST_handle_typ* list) {
    for (const std::string& v : values(list)) {
        if (v.find('&') != std::string::npos) {
            OS_DIAG_trace("%s: ERROR: Invalid character '&' was found in list", "exec_util_check_invalid_char");
            return 2;
        }
    }
    return 1;
}

// Splits the line here, so a value with an unquoted blank becomes several arguments. Callers that
// need a value kept whole use exec_util_execute_argv.
int exec_util_execute(const char* script, const char* command_line, const char* stdin_path, const char* stdout_path,
                      const char* stderr_path, ULVLIST_handle_typ* settings, char* exit_code) {
    return exec_util_execute_argv(script, plat::split_command_line(command_line), stdin_path, stdout_path,
                                  stderr_path, settings, exit_code);
}

// Starts the program in two steps: job_start creates a child that is held back, and job_resume
// lets it run. After that it is either released without waiting or waited for and, when late,
// killed. A result of 1 says only that the utility ran or was started; whether it succeeded is in
// exit_code, which must have room for 32 bytes and is left unwritten on the paths that return 2.
int exec_util_execute_argv(const char* script, const std::vector<std::string>& argv, const char* stdin_path,
                           const char* stdout_path, const char* stderr_path, ULVLIST_handle_typ* settings,
                           char* exit_code) {
    static const char* const kFn = "exec_util_execute";
    OS_DIAG_TRACE(3, ">>> %s", kFn);
    std::string timeout = get(settings, "TIMEOUT");
    // Three cases follow from this value: -1 waits without limit, 0 starts the utility and does
    // not wait, and a positive number is the longest wait.
    long long timeout_ms = -1;
    if (!timeout.empty()) {
        // TIMEOUT is in seconds: "30" becomes 30000 ms. Text without a leading number reads as 0
        // and so selects the path that does not wait.
        timeout_ms = std::atol(timeout.c_str()) * 1000LL;
        OS_DIAG_TRACE(4, "%s: time out set to %ld milliseconds ", kFn, static_cast<long>(timeout_ms));
    } else {
        OS_DIAG_TRACE(4, "%s: time out set to INFINITE ", kFn);
    }
    // Has its effect at the time-out: with "Y" job_kill is asked to end the child alone, otherwise
    // the whole job.
    const bool child_only = get(settings, "OS_PROC_UTIL_EXEC") == "Y";
    plat::JobSpec spec;
    spec.argv = argv;
    spec.stdin_path = stdin_path != nullptr ? stdin_path : "";
    spec.stdout_path = stdout_path != nullptr ? stdout_path : "";
    spec.stderr_path = stderr_path != nullptr ? stderr_path : "";
    spec.own_group = true;
    plat::Job job;
    // Kept apart for the messages; an empty vector gives an empty name instead of an access to a
    // missing argv[0].
    const std::string program = spec.argv.empty() ? std::string() : spec.argv[0];
    // The utility a table names runs as the agent's account (root): only from trusted folders,
    // and started through the very file judged, so that nothing is put in its place meanwhile.
    plat::TrustedFile judged;
    if (OS_TRUST_open_program(kFn, spec.argv, &judged, nullptr) != OS_TRUST_OK) {
        // errno is passed on at once, before a trace call can change it.
        const int rc = not_started(kFn, program, errno);
        OS_DIAG_TRACE(3, "<<< %s, rc = %d", kFn, rc);
        return rc;
    }
    // The spec only points at judged, which must therefore stay alive until job_start has
    // returned.
    spec.judged = &judged;
    if (plat::job_start(spec, &job) != 0) {
        const int rc = not_started(kFn, program, errno);
        OS_DIAG_TRACE(3, "<<< %s, rc = %d", kFn, rc);
        return rc;
    }
    OS_DIAG_TRACE(4, "%s: Process created, pid: %d", kFn, job.pid);
    (void)script;
    // No wait: the job is released, not killed, so the utility runs on by itself. The exit code is
    // reported as "0" because the real one is not known yet, and the output files are read by
    // run() after the one-second sleep, with whatever they hold by then.
    if (timeout_ms == 0) {
        if (plat::job_resume(&job) != 0) {
            // Saved first, because job_kill may set errno itself.
            const int err = errno;
            plat::job_kill(&job, true);
            // A non-zero exec_error means that the program itself could not be executed, so it is
            // reported like a failed start and not as a job failure.
            if (job.exec_error != 0) return not_started(kFn, program, job.exec_error);
            OS_DIAG_TRACE(4, "%s: Failed to assign process to job object, error: '%d'", kFn, err);
            return 2;
        }
        plat::job_release(&job);
        std::snprintf(exit_code, 32, "%ld", 0L);
        OS_DIAG_TRACE(3, "<<< %s, Exiting with nowait", kFn);
        plat::clock_sleep_ms(1000);
        return 1;
    }
    if (child_only) OS_DIAG_TRACE(4, "%s: Utility will run with no Job Object", "exec_util_assignJobObject");
    if (plat::job_resume(&job) != 0) {
        // The child never runs: end it rather than leave it waiting for ever.
        const int err = errno;
        plat::job_kill(&job, true);
        if (job.exec_error != 0) {
            not_started(kFn, program, job.exec_error);
        } else {
            OS_DIAG_TRACE(4, "%s: Failed to assign process to job object, error: '%d'", kFn, err);
        }
        OS_DIAG_TRACE(3, "<<< %s, rc = %d", kFn, 2);
        return 2;
    }
    int code = 0;
    int w = plat::job_wait(&job, timeout_ms, &code);
    int rc;
    // Only 1 means the utility ended; each other result of job_wait is handled as a time-out. The
    // utility's own exit code does not change rc: a code of 5 still returns 1, with "5" in
    // exit_code.
    if (w == 1) {
        OS_DIAG_TRACE(4, "%s: process execution completed, exit code is %d", kFn, code);
        std::snprintf(exit_code, 32, "%ld", static_cast<long>(code));
        rc = 1;
        plat::job_release(&job);
    } else {
        OS_DIAG_trace("%s: ERROR: process didn't complete on time", kFn);
        if (plat::job_kill(&job, !child_only) == 0) {
            OS_DIAG_TRACE(4, "%s: Process terminated.", kFn);
        } else {
            OS_DIAG_TRACE(4, child_only ? "%s: TerminateProcess() failed, error = '%d'"
                                        : "%s: TerminateJobObject() failed, error = '%d'",
                          kFn, errno);
        }
        // A late utility is a failure whether or not the kill worked; the kill's outcome goes to
        // the trace only.
        rc = 2;
    }
    OS_DIAG_TRACE(3, "<<< %s, rc = %d", kFn, rc);
    return rc;
}

// Any non-empty EXE_UTIL_TEMP_FILES value in CONFIG, whatever it says, keeps the files for
// diagnosis. Otherwise the files that exist are deleted; a run without input has no STDIN file,
// hence the existence check.
void exec_util_del_temp_files(char (*names)[OS_PROC_UTIL_NAME_SIZE]) {
    static const char* const kFn = "exec_util_del_temp_files";
    OS_DIAG_TRACE(3, ">>> %s", kFn);
    char keep[64] = {};
    if (GM_PARAM_get_sized("CONFIG", "EXE_UTIL_TEMP_FILES", keep, sizeof keep) != 1 || keep[0] == '\0') {
        for (int i = 0; i < 4; ++i) {
            if (names[i][0] != '\0' && OS_FILE_check_existence(names[i], 0) == 1) OS_FILE_delete(names[i]);
        }
    }
    OS_DIAG_TRACE(3, "<<< %s", kFn);
}

namespace {

// Common body of the three public calls: check the values, build the command, make the files, run,
// read the output back and delete the files. Once the names exist, each return has to pass through
// exec_util_del_temp_files, or the files stay behind. With xml set, the '&' check is skipped,
// standard input is always a file and no error file is used.
int run(const char* kFn, const char* action, ULVLIST_handle_typ* settings, ULVLIST_handle_typ* params,
        ULVLIST_handle_typ* params2, const char* input, bool xml, char* out, int out_size, char* err,
        char* exit_code, bool whole_values = false) {
    OS_DIAG_TRACE(3, ">>> %s: processing action '%s'", kFn, action != nullptr ? action : "");
    if (!xml && (exec_util_check_invalid_char(params) != 1 || exec_util_check_invalid_char(params2) != 1)) {
        OS_DIAG_trace("%s: ERROR: Invalid character was found in parameters list", kFn);
        return 2;
    }
    char command[kCommandSize];
    exec_util_set_exe(settings, command);
    if (command[0] == '\0') {
        OS_DIAG_trace("%s: ERROR: Executable name is missing for action '%s'", kFn, action != nullptr ? action : "");
        return 2;
    }
    char names[4][OS_PROC_UTIL_NAME_SIZE];
    if (exec_util_set_temp_files(names) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to create temporary scripts", kFn);
        return 2;
    }
    // Three forms of one command are built side by side. With command "util.exe -x" and value "a
    // b", argv_line is split later into four arguments, while argv keeps three; line also gets the
    // redirections and goes only into the script file.
    std::string line = command;
    std::string argv_line = command;
    // Whole values: each value is one argument, never split again.
    std::vector<std::string> argv = plat::split_command_line(command);
    for (ULVLIST_handle_typ* list : {params, params2}) {
        for (const std::string& v : values(list)) {
            line += " " + v;
            argv_line += " " + v;
            argv.push_back(v);
        }
    }
    // An XML run gets an input file even when the text is null or empty; other runs get one only
    // for non-empty input.
    const bool has_input = xml || (input != nullptr && input[0] != '\0');
    if (has_input) {
        line += std::string(" <") + names[1];
        if (exec_util_create_file(names[1], input != nullptr ? input : "") != 1) {
            OS_DIAG_trace("%s: ERROR: Failed to create file '%s'", kFn, names[1]);
            exec_util_del_temp_files(names);
            return 2;
        }
    }
    line += std::string(" 1>") + names[2];
    if (!xml) line += std::string(" 2>") + names[3];
    // Although the script is not what starts the utility, failing to write it ends the run.
    if (exec_util_create_file(names[0], line.c_str()) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to create file '%s'", kFn, names[0]);
        exec_util_del_temp_files(names);
        return 2;
    }
    char local_code[32] = {};
    if (!xml) {
        // The error file exists from the start, with the runner's own mode.
        plat::create_private_file(names[3], false);
    }
    plat::create_private_file(names[2], false);
    // Callers that pass no exit_code get local_code in its place, since the execute functions
    // write the code without a null check.
    const int ran = whole_values ? exec_util_execute_argv(names[0], argv, has_input ? names[1] : "", names[2],
                                                          xml ? "" : names[3], settings,
                                                          exit_code != nullptr ? exit_code : local_code)
                                 : exec_util_execute(names[0], argv_line.c_str(), has_input ? names[1] : "",
                                                     names[2], xml ? "" : names[3], settings,
                                                     exit_code != nullptr ? exit_code : local_code);
    // After a failed start or a time-out the output files are not read, so the caller's buffers
    // stay empty even if the utility had written something.
    if (ran != 1) {
        exec_util_del_temp_files(names);
        return 2;
    }
    // Only 2 is a failure here: 5 covers a complete or missing file, and 1 an output longer than
    // the buffer, of which the first part is kept. A null err, as in an XML run, skips the error
    // file.
    if (exec_util_read_file(names[2], out, out_size) == 2 ||
        (err != nullptr && exec_util_read_file(names[3], err, OS_PROC_UTIL_OUT_SIZE) == 2)) {
        exec_util_del_temp_files(names);
        return 2;
    }
    exec_util_del_temp_files(names);
    OS_DIAG_TRACE(3, "<<< %s", kFn);
    return 1;
}

}  // namespace

int OS_PROC_exec_util_with_params(const char* action, ULVLIST_handle_typ* settings, ULVLIST_handle_typ* params,
                                  const char* input, ULVLIST_handle_typ* params2, char* out, char* err,
                                  char* exit_code) {
    // Checked before anything is written, so a refused call leaves the buffers untouched. After
    // this, out and err are valid empty strings on any failure.
    if (out == nullptr || err == nullptr || exit_code == nullptr) return 2;
    out[0] = err[0] = '\0';
    return run("OS_PROC_exec_util_with_params", action, settings, params, params2, input, false, out,
               OS_PROC_UTIL_OUT_SIZE, err, exit_code);
}

int OS_PROC_exec_util_with_xml(const char* action, ULVLIST_handle_typ* settings, const char* xml, char* out) {
    if (out == nullptr) return 2;
    out[0] = '\0';
    // No exit code is handed back here: a utility that ends with an error code still gives 1, so
    // the caller has to judge by the output.
    return run("OS_PROC_exec_util_with_xml", action, settings, nullptr, nullptr, xml, true, out,
               OS_PROC_UTIL_XML_OUT_SIZE, nullptr, nullptr);
}

int OS_PROC_exec_util_with_args(const char* action, ULVLIST_handle_typ* settings, ULVLIST_handle_typ* params,
                                const char* input, ULVLIST_handle_typ* params2, char* out, char* err,
                                char* exit_code) {
    if (out == nullptr || err == nullptr || exit_code == nullptr) return 2;
    out[0] = err[0] = '\0';
    // The final true selects the argument vector in run(); apart from that the call is the same as
    // OS_PROC_exec_util_with_params.
    return run("OS_PROC_exec_util_with_args", action, settings, params, params2, input, false, out,
               OS_PROC_UTIL_OUT_SIZE, err, exit_code, true);
}

/*
 * Runs an external program to its end, pauses, and fetches or encrypts the agent-utility token.
 * Each exported function first asks BE_ENV_refused and gives 1 when it refuses.
 * BE_COMMON_exec_wait takes the command line through splitting, the trust check, start, resume and
 * wait, and a failure at a step ends the call with 1. The two token functions do not call each
 * other; the encryption goes through g_encrypt, a function pointer shared by the process.
 */
#include "transport/be_common_exec.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "transport/be_container_reqs.h"
#include "common/be_trace.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_job.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_launch.h"

namespace {

// Atomic because it can be replaced while another thread encrypts; each encryption loads the
// pointer once and calls what it loaded.
std::atomic<BE_COMMON_encrypt_with_key_fn> g_encrypt{GM_SCRTY_encrypt_with_key};

}  // namespace

void BE_COMMON_set_encrypt_with_key(BE_COMMON_encrypt_with_key_fn fn) {
    g_encrypt.store(fn != nullptr ? fn : GM_SCRTY_encrypt_with_key);
}

extern "C" KESTRIO_EXPORT int BE_COMMON_exec_wait(char* command_line) {
    if (BE_ENV_refused(nullptr)) return 1;
    BE_TRACE(3, "entry");
    if (command_line == nullptr || *command_line == '\0') {
        BE_TRACE(4, "Invalid command line");
        return 1;
    }
    plat::JobSpec spec;
    spec.argv = plat::split_command_line(command_line);
    spec.own_group = false;   // the program stays in the caller's group, as a console child does
    // Checked again after splitting, since a line that is not empty can still name no program, for
    // instance a bare pair of quotes.
    if (spec.argv.empty() || spec.argv[0].empty()) {
        BE_TRACE(4, "Invalid command line");
        return 1;
    }
    // A user exit the host names runs as the host's account: only from trusted folders, and
    // through the very file judged.
    plat::TrustedFile judged;
    if (OS_TRUST_open_program("BE_COMMON_exec_wait", spec.argv, &judged, nullptr) != OS_TRUST_OK) {
        BE_TRACE(4, "CreateProcess failed; GetLastError returned %u", static_cast<unsigned>(errno));
        return 1;
    }
    // spec keeps the address of judged, so judged has to live until the program has been started
    // and resumed.
    spec.judged = &judged;
    plat::Job job;
    if (plat::job_start(spec, &job) != 0) {
        BE_TRACE(4, "CreateProcess failed; GetLastError returned %u", static_cast<unsigned>(errno));
        return 1;
    }
    // The program is exec'd once the gate opens; a program that cannot be run is reported here.
    if (plat::job_resume(&job) != 0) {
        // Saved first, because job_kill may change errno before it is traced.
        const unsigned error = static_cast<unsigned>(errno);
        plat::job_kill(&job, false);
        BE_TRACE(4, "CreateProcess failed; GetLastError returned %u", error);
        return 1;
    }
    int code = 0;
    if (plat::job_wait(&job, -1, &code) != 1) {
        const unsigned error = static_cast<unsigned>(errno);
        plat::job_kill(&job, false);
        BE_TRACE(4, "WaitForSingleObject failed; GetLastError returned %u", error);
        return 1;
    }
    plat::job_release(&job);
    BE_TRACE(4, "Child process completion code: %u", static_cast<unsigned>(code));
    // The exit code itself goes to the trace only: a program ending with 3 gives the caller 1.
    return code == 0 ? 0 : 1;
}

extern "C" int BE_COMMON_sleep(int milliseconds) {
    if (milliseconds > 0) plat::clock_sleep_ms(milliseconds);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_COMMON_GetEncryptedAgUtilToken(char* token) {
    if (BE_ENV_refused(nullptr)) return 1;
    static const char* const kFn = "BE_COMMON_GetEncryptedAgUtilToken";
    BE_TRACE(3, "entry");
    ContRequestGeneral req("GetEncryptedAgUtilToken");
    ULVError err{};
    if (req.perform(&err, 1) != 0) {
        BE_TRACE(4, "%s: GetEncryptedAgUtilToken failed! %s", kFn, err.text);
        return 1;
    }
    static const char* const kPath[] = {"BODY", "REQUEST_RESULT", nullptr};
    std::unique_ptr<char[]> result(new char[BE_COMMON_TOKEN_REPLY_SIZE]);
    result[0] = '\0';
    if (!req.getTextElemByPath(kPath, result.get(), BE_COMMON_TOKEN_REPLY_SIZE)) {
        BE_TRACE(4, "%s: failed to retreive result from container", kFn);
        return 1;
    }
    const std::size_t n = std::strlen(result.get());
    // With 2047 characters the copy of n + 1 bytes fills the buffer of 2048 exactly, terminator
    // included; 2048 characters are refused.
    if (token == nullptr || n >= static_cast<std::size_t>(BE_COMMON_TOKEN_SIZE)) {
        BE_TRACE(4, "%s: the token of %d characters does not fit the caller's %d bytes", kFn, static_cast<int>(n),
                 BE_COMMON_TOKEN_SIZE);
        return 1;
    }
    std::memcpy(token, result.get(), n + 1);
    BE_TRACE(4, "%s: success", kFn);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_COMMON_SaaS_encrypt_ag_util_token(char* token) {
    if (BE_ENV_refused(nullptr)) return 1;
    BE_TRACE(3, "entry");
    // A null token is caught before the call. The size given is one byte less than the caller's
    // buffer of 2048.
    if (token == nullptr || g_encrypt.load()(0, token, BE_COMMON_TOKEN_CRYPT_SIZE, nullptr) != 1) {
        BE_TRACE(4, "failed to encrypt");
        return 1;
    }
    return 0;
}

// The configuration manager's requests, which arrive through the LIST object: nine actions about
// interception profiles, event names and calendars go to the container on the account's
// connection; every other one is written to a request file and run through the configuration-
// manager script, whose output file is the answer. Account requests carry a password that is
// converted to the local form when the agent encrypts with AES, and the accounts list gets the
// agent's encryption algorithm added.
//
// The account requests and the accounts answer hold passwords: their files are private to the
// agent's user and deleted once the answer is read, and no trace shows their texts.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/be_account.h"
#include "common/be_common.h"
#include "transport/be_container_reqs.h"
#include "lists/be_list.h"
#include "common/be_trace.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_job.h"
#include "runtime/platform/plat_thread.h"

namespace {

// BE_LIST_handle_java_process joins this name to CM_DIR with a backslash, so it must stay a plain
// file name without a directory.
constexpr const char* kScript = "deravizadaduzovi.bat";   // "%s.bat" of the configuration manager
constexpr const char* kSapTable = "DATA\\SAP.dat";
constexpr const char* kAdd = "QRNCM_ADD_ACCOUNT_REQUEST";
constexpr const char* kUpdate = "QRNCM_UPDATE_ACCOUNT_REQUEST";
constexpr const char* kValidate = "QRNCM_VALIDATE_ACCOUNT_REQUEST";
constexpr const char* kGetAccounts = "QRNCM_GET_ACCOUNTS_REQUEST";
// take_answer cuts the answer out of the script's output between these two marks. Both are matched
// literally and by case, so a change in how the script writes its declaration or its root makes
// each answer invalid.
constexpr const char* kResponseStart = "<?xml version";
constexpr const char* kResponseEnd = "</VEXACM>";
// Buffers for it are declared one larger for the terminator. container_command takes its result as
// a reference to an array of exactly that size, so a shorter buffer does not compile.
constexpr int kResultMax = 255;      // characters of a container command's result
// The limit holds for the password as it arrives and for its converted form: a conversion result
// longer than 127 characters fails the request instead of being cut.
constexpr int kPasswordMax = 127;    // characters of a password
constexpr int kCmDirMax = 511;

// Membership here decides the route: a listed action needs an AccountName in the input and never
// touches the script or the exchange files. Names are compared exactly and by case.
const char* const kConnectionActions[] = {
    "QRNSAP_GET_PROFILES_REQUEST",       "QRNSAP_ACTIVATE_PROFILE_REQUEST",     "QRNSAP_GET_EW_EVENTS_NAMES_REQUEST",
    "QRNSAP_GET_PROFILE_CRITERIA_REQUEST", "QRNSAP_CREATE_PROFILE_REQUEST",     "QRNSAP_DELETE_PROFILE_REQUEST",
    "QRNSAP_GET_SAP_CALENDARS_REQUEST",  "QRNSAP_IMPORT_SAP_CALENDAR_REQUEST", "QRNSAP_SET_PROFILE_REQUEST",
};

// Only the first argument may be null, and a null matches nothing; the second goes straight to
// strcmp.
bool same(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// The actions whose request or answer holds passwords.
bool secret_action(const char* action) {
    // The outcome decides whether the exchange files are deleted and whether diagnostics are
    // switched off while the answer is searched for an error. A new action that carries passwords
    // has to be added here as well as to the code that handles it.
    return same(action, kAdd) || same(action, kUpdate) || same(action, kValidate) || same(action, kGetAccounts);
}

// An action becomes part of file names: capitals, digits and underscores only.
bool valid_action(const char* action) {
    // An empty name is refused as well as a null one. QRNCM_ADD_ACCOUNT_REQUEST passes, while a
    // lower-case letter, a dot, a blank or a backslash ends the scan with false, so the name can
    // neither leave the directory nor change the file's extension.
    if (action == nullptr || *action == '\0') return false;
    for (const char* p = action; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

void wipe(void* p, std::size_t n) {
    // explicit_bzero is used because a plain memset on memory that is about to be freed or go out
    // of scope may be dropped by the compiler as having no effect.
    if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

// A heap text that is wiped and freed when it goes.
struct SecretText {
    // The pointer is open to callers because the replacement function takes its address; the
    // destructor acts on whichever buffer it holds at the end. That buffer must come from malloc
    // or strdup and be null-terminated, since its length is measured with strlen.
    char* text = nullptr;
    SecretText() = default;
    // A copy would leave two owners wiping and freeing the same block.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() {
        if (text != nullptr) wipe(text, std::strlen(text));
        std::free(text);
    }
};

// One general container command with the body elements given; its REQUEST_RESULT (at most 255
// characters) in result. 0, or 1 with the reason traced.
int container_command(const char* command, const std::vector<std::pair<const char*, const char*>>& body,
                      bool secret, char (&result)[kResultMax + 1]) {
    // Emptied first, so that a command that fails before an answer is read leaves an empty text
    // and not what the caller had in the buffer.
    result[0] = '\0';
    ContRequestGeneral request(command);
    // The mark is set before the body elements are added, so it is already in place when a
    // password enters the request.
    request.setSecret(secret);
    for (const auto& [name, value] : body) request.addToTheXML(name, value);
    // The container's error stays in this local structure and goes to the trace only; callers get
    // 1 and word their own message.
    ULVError err{};
    if (request.perform(&err, 1) != 0) {
        BE_TRACE(1, " %s: %s failed: %s", __func__, command, err.text);
        return 1;
    }
    // The element names lead from the outside in, and the null pointer ends the list.
    static const char* const kPath[] = {"BODY", "REQUEST_RESULT", nullptr};
    if (!request.getTextElemByPath(kPath, result, kResultMax + 1)) {
        BE_TRACE(1, " %s: %s gave no result", __func__, command);
        return 1;
    }
    return 0;
}

// A request of the container without parameters; its outcome only traced.
void container_notice(const char* action) {
    ULVLIST_handle_typ none{};
    GenericContRequest request(action, "", &none);
    // A separate error structure keeps a failed notice from overwriting the caller's error, so a
    // notice can be sent at any point of a request.
    ULVError err{};
    if (request.perform(&err, 0) != 0) BE_TRACE(4, " %s: %s: %s", __func__, action, err.text);
}

// The two exchange files of an action on the calling thread, deleted when they go if the action
// is a secret one.
struct ExchangeFiles {
    // The paths stay empty until name_exchange_files fills them, and the destructor passes over
    // empty ones. The object lives in BE_LIST_handle_zelcon_request until that returns, so the
    // files are also removed when a later step fails.
    std::string request;
    std::string response;
    bool remove = false;
    ExchangeFiles() = default;
    ExchangeFiles(const ExchangeFiles&) = delete;
    ExchangeFiles& operator=(const ExchangeFiles&) = delete;
    ~ExchangeFiles() {
        if (!remove) return;
        for (const std::string* path : {&request, &response}) {
            // Existence is asked first because an exchange that stopped before the script was
            // started has no response file, and that is no reason for a critical trace.
            if (!path->empty() && OS_FILE_check_existence(path->c_str(), 0) == 1 && OS_FILE_delete(path->c_str()) != 1)
                BE_TRACE_CRIT(" %s: could not delete '%s'", "ExchangeFiles", path->c_str());
        }
    }
};

// The whole text of a file; false when it cannot be opened or read.
bool read_file(const char* path, std::string& text) {
    text.clear();
    // The size only serves to reserve memory. The loop reads until the end of the file, so a file
    // that has grown since is still taken whole.
    std::uint32_t size = 0;
    char created[32] = "";
    char modified[32] = "";
    int spare = 0;
    if (OS_FILE_stat(path, &size, &spare, created, modified) != 1) return false;
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 4) != 1 || file == nullptr) return false;
    // Caught here so that the open file is closed; the caller sees the same false as for an
    // unreadable file.
    try {
        text.reserve(size);
    } catch (const std::bad_alloc&) {
        OS_FILE_fclose(file);
        return false;
    }
    char buffer[8192];
    bool ok = true;
    for (;;) {
        std::size_t count = 0;
        const int rc = OS_FILE_fread(buffer, sizeof buffer, &count, file);
        // The bytes are kept before the return code is judged, so a last short block that arrives
        // together with the end-of-file code is not lost. A file of 10000 bytes, for instance, may
        // come as 8192 bytes and then 1808 with that code.
        text.append(buffer, count);
        // The end is either the end-of-file code or a successful read of nothing; without the
        // second test such a read would repeat for ever.
        if (rc == OS_FILE_RC_EOF || (rc == 1 && count == 0)) break;
        if (rc != 1) {
            ok = false;
            break;
        }
    }
    OS_FILE_fclose(file);
    return ok;
}

// The text goes through a "%s" format, so a percent sign in it is not read as a conversion. The
// fixed return of 1 lets callers fail in one statement.
int fail(ULVError* err, const char* text) {
    BE_COMMON_UpdateError(err, 1, "%s", text);
    return 1;
}

}  // namespace

// Returns 1 for a listed action and 0 for anything else, a null included.
// ULVAPI_LIST_Handle_ZELCON uses it to choose between the container and the script.
int check_if_zelcon_action_need_connection(const char* action) {
    for (const char* a : kConnectionActions) {
        if (same(action, a)) return 1;
    }
    return 0;
}

// On 0 the caller owns the text in *type and releases it with free. On a failed command *type is
// left as it was, so it may be used only after a return of 0.
int BE_LIST_get_agent_encryption(char** type) {
    BE_TRACE(3, "entry");
    if (type == nullptr) {
        BE_TRACE(1, " %s Type buffer is null", __func__);
        return 1;
    }
    char result[kResultMax + 1];
    if (container_command("GetAgentEncryptionCommand", {}, false, result) != 0) return 1;
    *type = strdup(result);
    if (*type == nullptr) {
        BE_TRACE_CRIT(" %s: no memory for the encryption type", __func__);
        return 1;
    }
    BE_TRACE(4, " %s: the agent encrypts with '%s'", __func__, *type);
    return 0;
}

// The converted password is first received in a local buffer and copied to out only when it fits
// with its terminator, so out is unchanged after any failure.
int BE_LIST_convert_aes_passwrod(const char* password, int direction, char* out, int out_size) {
    BE_TRACE(3, "entry");
    (void)direction;   // the network form to the local form is the only direction
    if (password == nullptr || *password == '\0' || out == nullptr || out_size <= 0) {
        BE_TRACE(1, " %s: no password or no buffer", __func__);
        return 1;
    }
    char result[kResultMax + 1];
    int rc = container_command("ConvertPasswordEncryptionCommand",
                               {{"PASSWD", password}, {"CONVERSION_TYPE", "AES_NETWORK_2_LOCAL"}}, true, result);
    if (rc == 0) {
        const std::size_t length = std::strlen(result);
        // With an out_size of 128, a result of 127 characters fits and one of 128 is refused. It
        // is not shortened, because a cut password would simply be a different, wrong one.
        if (length + 1 > static_cast<std::size_t>(out_size)) {
            BE_TRACE(1, " %s: Size of buffer for converted password is insufficient: Buffer size %d, converted password "
                        "length %d",
                     __func__, out_size, static_cast<int>(length));
            rc = 1;
        } else {
            std::memcpy(out, result, length + 1);
        }
    }
    // Reached after success, a failed command and a result that is too long alike, so the local
    // copy never outlives the call.
    wipe(result, sizeof result);
    return rc;
}

// Only the path goes to the container, and the text it returns is merely traced. The caller has to
// read the file after this call, not before, to see what the conversion left in it.
int BE_LIST_convert_file_aes_passwrod(const char* path) {
    BE_TRACE(3, "entry");
    if (path == nullptr || *path == '\0') return 1;
    char result[kResultMax + 1];
    if (container_command("ConvertFilePasswordEncryptionCommand", {{"FILE", path}}, false, result) != 0) return 1;
    BE_TRACE(4, " %s: '%s'", __func__, result);
    return 0;
}

// Returns 0 once the script has been started and has ended, whatever its exit code; success of the
// request itself has to be judged from the response file. When error_text is given it must have
// room for 1024 characters, and it is written on failure only.
int BE_LIST_handle_java_process(const char* script, const char* request_path, const char* response_path,
                                char* error_text) {
    BE_TRACE(3, "entry");
    // The format must hold exactly one integer conversion. A null error_text is accepted and
    // simply gets no message.
    auto set_error = [&](const char* format, int value) {
        if (error_text != nullptr) std::snprintf(error_text, 1024, format, value);
    };
    char cm_dir[kCmDirMax + 2] = "";
    ULVError local{};
    if (BE_COMMON_get_data_from_file(kSapTable, "CM_DIR", kCmDirMax, cm_dir, &local) != 0) {
        BE_TRACE(1, " %s: CM_DIR not read: %s", __func__, local.text);
        cm_dir[0] = '\0';
    }
    char agent[256] = "";
    // The host name becomes the last argument of the script, so nothing is started without it.
    if (OS_CLUSTER_getHostName(agent, sizeof agent) != 1 || agent[0] == '\0') {
        if (error_text != nullptr) std::snprintf(error_text, 1024, "Failed to get agent Name\n");
        return 1;
    }
    const std::string program = std::string(cm_dir) + "\\" + (script != nullptr ? script : "");
    // The command interpreter would start and fail on a missing script: say so at once.
    if (OS_FILE_check_existence(program.c_str(), 0) != 1) {
        BE_TRACE(1, " %s: the script '%s' is missing", __func__, program.c_str());
        set_error("PROCESS Create Failed with error:'%d'", ENOENT);
        return 1;
    }
    plat::JobSpec spec;
    // An argument vector: no command interpreter reads the line.
    spec.argv = {plat::os_path(program), plat::os_path(request_path != nullptr ? request_path : ""), agent};
    // The response path is no argument of the script: its standard output is directed there. With
    // the error output joined to it, other lines can surround the XML, which is why take_answer
    // cuts the document out.
    spec.stdout_path = response_path != nullptr ? response_path : "";
    spec.stderr_to_stdout = true;
    spec.own_group = false;
    // The script stands where the SAP table's CM_DIR says; the agent runs it as its own account,
    // through the very file judged.
    plat::TrustedFile judged;
    // The argument vector has to be complete before this call, as the check works on it.
    if (OS_TRUST_open_program(__func__, spec.argv, &judged, nullptr) != OS_TRUST_OK) {
        set_error("PROCESS Create Failed with error:'%d'", errno);
        return 1;
    }
    // The job gets a pointer, not a copy, so the checked file must stay alive until job_start has
    // used it; both are locals of this function.
    spec.judged = &judged;
    plat::Job job;
    if (plat::job_start(spec, &job) != 0) {
        set_error("PROCESS Create Failed with error:'%d'", errno);
        return 1;
    }
    if (plat::job_resume(&job) != 0) {
        // Saved before job_kill, which may itself change errno, so that the message names the
        // cause of the failure.
        const int error = errno;
        plat::job_kill(&job, false);
        set_error("PROCESS Create Failed with error:'%d'", error);
        return 1;
    }
    int code = 0;
    // Only a return of 1 counts as an ended script. Any other value kills the job, so that no
    // script goes on writing to a response file nobody will read.
    if (plat::job_wait(&job, -1, &code) != 1) {
        const int error = errno;
        plat::job_kill(&job, false);
        set_error("WaitForSingleObject, error : '%d'", error);
        return 1;
    }
    plat::job_release(&job);
    // The exit code is traced and nothing more. A script that fails with output but no XML
    // document is caught later, when take_answer finds no declaration or no root end.
    BE_TRACE(4, " %s %s: Process ended with rc=%d\n", "Kestrio", __func__, code);
    return 0;
}

namespace {

// The name the exchange's traces go under.
constexpr const char* kRequestFn = "BE_LIST_handle_zelcon_request";

// The request and response files of one exchange: <AGENT_DIR>\proclog\<action>[_response]_<thread>.xml.
int name_exchange_files(const char* action, ExchangeFiles& files, ULVError* err) {
    char agent_dir[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_get_agent_dir(agent_dir);
    if (agent_dir[0] == '\0') return fail(err, "The agent directory (AGENT_DIR) is not known.");
    // The added 16 bytes cover the nine characters of the subdirectory with its two backslashes,
    // so an agent directory of full length is not cut.
    char directory[BE_COMMON_PATH_SIZE + 16];
    std::snprintf(directory, sizeof directory, "%s%cproclog%c", agent_dir, '\\', '\\');
    // The thread number keeps simultaneous exchanges of the same action apart. On thread 4711,
    // QRNCM_ADD_ACCOUNT_REQUEST uses QRNCM_ADD_ACCOUNT_REQUEST_4711.xml and
    // QRNCM_ADD_ACCOUNT_REQUEST_response_4711.xml. A later exchange with the same action and
    // thread uses the same names again.
    const int thread = plat::thread_id();
    char path[BE_COMMON_PATH_SIZE + 128];
    std::snprintf(path, sizeof path, "%s%s_%d.xml", directory, action, thread);
    files.request = path;
    std::snprintf(path, sizeof path, "%s%s_response_%d.xml", directory, action, thread);
    files.response = path;
    return 0;
}

// The request file, private to the agent's user, holds the request as it stands.
int write_request_file(const ExchangeFiles& files, const char* text, ULVError* err) {
    fd_reg* file = nullptr;
    // The file is created with its private permissions before it is opened for writing, so the
    // text is never in a file that others may read.
    if (plat::create_private_file(files.request, false) != 0 || OS_FILE_fopen(files.request.c_str(), &file, 6) != 1 ||
        file == nullptr) {
        BE_TRACE(1, " %s: could not create '%s' (%d)", kRequestFn, files.request.c_str(), errno);
        return fail(err, "Failed to write the request file of the configuration manager script.");
    }
    const int written = OS_FILE_fwrite(text, std::strlen(text), file);
    // Closed before the write's result is judged, so that a failed write does not leave the file
    // open.
    OS_FILE_fclose(file);
    if (written != 1) return fail(err, "Failed to write the request file of the configuration manager script.");
    BE_TRACE(4, " %s: request of %d characters written to '%s'", kRequestFn, static_cast<int>(std::strlen(text)),
             files.request.c_str());
    return 0;
}

// The configuration manager script reads the request file and writes the response file
// (created private first).
int run_script(const ExchangeFiles& files, ULVError* err) {
    // Made before the script starts because its output goes straight into this file; created by
    // the redirection instead, it would get default permissions while the accounts answer is
    // written to it.
    if (plat::create_private_file(files.response, false) != 0) {
        BE_TRACE(1, " %s: could not create '%s' (%d)", kRequestFn, files.response.c_str(), errno);
        return fail(err, "Failed to create the response file of the configuration manager script.");
    }
    // BE_LIST_handle_java_process writes up to 1024 characters here. That detail goes to the
    // trace, while the caller's error gets a general sentence.
    char error_text[1024] = "";
    if (int rc = BE_LIST_handle_java_process(kScript, files.request.c_str(), files.response.c_str(), error_text);
        rc != 0) {
        BE_TRACE(1, " %s: %s", kRequestFn, error_text);
        BE_COMMON_UpdateError(err, rc, "Failed to run the configuration manager script.");
        return rc;
    }
    return 0;
}

// The answer into the cleared handle: from the XML declaration through the end of the root of
// the response file, without the script's other output around it; the file's text is wiped.
int take_answer(const ExchangeFiles& files, list_handle* handle, ULVError* err) {
    std::string response;
    if (!read_file(files.response.c_str(), response)) {
        BE_TRACE(1, " %s: could not read '%s'", kRequestFn, files.response.c_str());
        return fail(err, "Failed to read the response file of the configuration manager script.");
    }
    BE_TRACE(4, " %s: response file of %d characters", kRequestFn, static_cast<int>(response.size()));
    // The handle is overwritten without releasing anything, so it must own no memory when it comes
    // in. From here on a null xmlResponse means that no answer was taken.
    std::memset(handle, 0, sizeof *handle);
    const std::size_t start = response.find(kResponseStart);
    // The end is searched for only from the declaration on, so an end tag in earlier output is not
    // taken. A missing declaration makes the end missing too, and the one test below covers both
    // cases.
    const std::size_t end = start == std::string::npos ? std::string::npos : response.find(kResponseEnd, start);
    if (end == std::string::npos) {
        wipe(response.data(), response.size());
        return fail(err, "Invalid response from the configuration manager script.");
    }
    // With the declaration at offset 20 and the end tag at 520, the nine characters of the tag
    // give 520 + 9 - 20 = 509 characters.
    const std::size_t length = end + std::strlen(kResponseEnd) - start;
    // The part taken is never longer than the whole file, so the terminator always fits. malloc is
    // needed because drop_answer releases the text with free.
    auto* answer = static_cast<char*>(std::malloc(response.size() + 65));
    if (answer == nullptr) {
        wipe(response.data(), response.size());
        return fail(err, "Failed to allocate the response of the configuration manager script.");
    }
    std::memcpy(answer, response.data() + start, length);
    answer[length] = '\0';
    wipe(response.data(), response.size());
    handle->xmlResponse = answer;
    return 0;
}

// Wipes and frees the answer of the handle.
void drop_answer(list_handle* handle) {
    // xmlResponse must not be null here, which holds after a successful take_answer. It is reset
    // afterwards so that a later release of the handle does not free it again.
    wipe(handle->xmlResponse, std::strlen(handle->xmlResponse));
    std::free(handle->xmlResponse);
    handle->xmlResponse = nullptr;
}

// The Error element of the answer's BODY, when there is one, as the failure (the answer
// dropped). The reader traces what it parses: not the texts of the secret actions.
int refuse_error_answer(list_handle* handle, bool secret, ULVError* err) {
    char error[1024] = "";
    // No return may be put between the two calls, or diagnostics would stay switched off after
    // this request.
    if (secret) OS_DIAG_disable(1);
    const int found = BE_COMMON_find_element_in_xml(handle->xmlResponse, "BODY", "Error", error, sizeof error);
    if (secret) OS_DIAG_disable(0);
    // A missing or an empty Error element is no failure, and the answer stays in the handle.
    if (found == 0 && error[0] != '\0') {
        // The error text was copied into the local buffer, so it can still be reported after the
        // answer is gone.
        drop_answer(handle);
        BE_COMMON_UpdateError(err, 1, "%s", error);
        return 1;
    }
    return 0;
}

// The accounts answer names the agent's encryption type in a SecureAlg element at its end.
int add_secure_alg(list_handle* handle, ULVError* err) {
    // Every failure below drops the answer first, so the accounts are not left in a handle whose
    // request is reported as failed.
    char* type = nullptr;
    if (int rc = BE_LIST_get_agent_encryption(&type); rc != 0) {
        drop_answer(handle);
        BE_COMMON_UpdateError(err, rc, "Failed to get the agent's encryption type.");
        return rc;
    }
    char escaped[2 * kResultMax + 64] = "";
    BE_COMMON_escape_xml(escaped, sizeof escaped, type);
    std::free(type);
    const std::string alg = std::string("<SecureAlg>") + escaped + "</SecureAlg>";
    static const char* const kEnd = "</Qrncm_get_accounts_response>";
    static const char* const kEmpty = "<Qrncm_get_accounts_response/>";
    int rc;
    // The end tag is replaced by the new element followed by the same end tag, which makes
    // SecureAlg the last child. The replacement gets the address of xmlResponse and may exchange
    // the buffer, so no pointer into the old text may be kept across it.
    if (std::strstr(handle->xmlResponse, kEnd) != nullptr) {
        rc = BE_COMMON_replace_all_in_text_buffer(&handle->xmlResponse, kEnd, (alg + kEnd).c_str(), nullptr);
    } else if (std::strstr(handle->xmlResponse, kEmpty) != nullptr) {
        // With no accounts the response element is self-closed and has no end tag to insert
        // before. It is rebuilt as an open element with an empty Accounts in front of SecureAlg.
        const std::string filled = "<Qrncm_get_accounts_response><Accounts/>" + alg + kEnd;
        rc = BE_COMMON_replace_all_in_text_buffer(&handle->xmlResponse, kEmpty, filled.c_str(), nullptr);
    } else {
        BE_TRACE(1, " %s QRNCM_GET_ACCOUNTS_REQUEST response is not valid. can not add security algorithem field",
                 kRequestFn);
        drop_answer(handle);
        return fail(err, "QRNCM_GET_ACCOUNTS_REQUEST response is not valid: no Qrncm_get_accounts_response.");
    }
    if (rc != 0) {
        drop_answer(handle);
        return fail(err, "Failed to add the security algorithm to the accounts response.");
    }
    return 0;
}

}  // namespace

// The action must already have passed valid_action, since it is put into file names unchecked
// here. On 0 the handle owns the answer in xmlResponse.
int BE_LIST_handle_zelcon_request(const char* action, const char* request_text, list_handle* handle,
                                  ULVError* err) {
    BE_TRACE(3, "entry");
    const bool secret = secret_action(action);
    BE_TRACE(4, " %s %s: Checking for account availability", "Kestrio", __func__);
    container_notice("ContainerStatus");
    ExchangeFiles files;
    // Set before the files are named, so that each return after that point deletes whatever has
    // been created.
    files.remove = secret;
    if (int rc = name_exchange_files(action, files, err); rc != 0) return rc;
    if (int rc = write_request_file(files, request_text != nullptr ? request_text : "", err); rc != 0) return rc;
    if (int rc = run_script(files, err); rc != 0) return rc;
    // This has to come between the script and take_answer, because it works on the file and the
    // answer is a copy of it. A failed conversion is traced and the answer is still returned.
    if (same(action, kGetAccounts) && BE_LIST_convert_file_aes_passwrod(files.response.c_str()) != 0)
        BE_TRACE(1, " %s: the passwords of the response were not converted", __func__);
    if (int rc = take_answer(files, handle, err); rc != 0) return rc;
    // An error answer is sorted out before the algorithm is added; otherwise the lack of an
    // accounts element would be reported in place of the script's own message.
    if (int rc = refuse_error_answer(handle, secret, err); rc != 0) return rc;
    if (same(action, kGetAccounts)) return add_secure_alg(handle, err);
    return 0;
}

// On failure before the final hand-over *out is not written. On the way there built receives the
// answer, either from the container or from the script's response file.
int ULVAPI_LIST_Handle_ZELCON(list_handle** out, AttrList* input, const char* action, const char* request_xml,
                              list_handle* built, AttrList*, ULVError* err) {
    BE_TRACE(3, "entry");
    if (out == nullptr || built == nullptr || request_xml == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Handle is NULL.");
        return 1;
    }
    // The action names files and reaches the script's command line.
    if (!valid_action(action)) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", action != nullptr ? action : "",
                              "ACTION");
        return 1;
    }
    BE_TRACE(4, " %s: action '%s', request of %d characters", __func__, action,
             static_cast<int>(std::strlen(request_xml)));

    int rc = 0;
    if (check_if_zelcon_action_need_connection(action) == 1) {
        char account[256] = "";
        rc = BE_COMMON_find_zelcon_xml_tag(input, "AccountName", account, sizeof account);
        if (rc != 0 || account[0] == '\0') {
            // An AccountName that is found but empty comes with a return code of 0; it is turned
            // into 1 so that the failure is not returned as success.
            if (rc == 0) rc = 1;
            BE_COMMON_UpdateError(err, rc, "Failed to get account name.");
            return rc;
        }
        rc = BE_ENV_container_request(action, account, request_xml, built, err);
        if (rc != 0) return rc;
    } else {
        // Declared outside the AES block because request may point into its text until
        // BE_LIST_handle_zelcon_request has returned; one level further in, the text would be
        // freed before it is used.
        SecretText converted;
        const char* request = request_xml;
        if (same(action, kAdd) || same(action, kUpdate) || same(action, kValidate)) {
            char* type = nullptr;
            rc = BE_LIST_get_agent_encryption(&type);
            if (rc != 0) {
                BE_COMMON_UpdateError(err, rc, "Failed to get the agent's encryption type.");
                return rc;
            }
            // Only the exact text AES leads to a conversion. With any other type the request goes
            // to the script as it came.
            const bool aes = std::strcmp(type, "AES") == 0;
            std::free(type);
            if (aes) {
                char password[kPasswordMax + 1] = "";
                char local[kPasswordMax + 1] = "";
                // The lookup parses the input that holds the password, so diagnostics are off for
                // just this call.
                OS_DIAG_disable(1);
                const int found = BE_COMMON_find_zelcon_xml_tag(input, "SAPR3-PASSWD", password, sizeof password);
                OS_DIAG_disable(0);
                if (found != 0 || password[0] == '\0') {
                    rc = 1;
                    BE_COMMON_UpdateError(err, 1, ">>>ERROR: The keyword '%s' was not found.", "SAPR3-PASSWD");
                } else if (BE_LIST_convert_aes_passwrod(password, 0, local, sizeof local) != 0) {
                    rc = 1;
                    BE_COMMON_UpdateError(err, 1, "Failed to convert the password to the agent's encryption.");
                } else {
                    BE_TRACE(4, " %s: password of %d characters converted to %d", __func__,
                             static_cast<int>(std::strlen(password)), static_cast<int>(std::strlen(local)));
                    // The replacement changes its buffer, and request_xml belongs to the caller,
                    // so it works on a copy.
                    converted.text = strdup(request_xml);
                    // A count of zero means the password read from the input does not occur in the
                    // request text. That is treated as a failure, as the script would otherwise
                    // get the unconverted password.
                    int replaced = 0;
                    if (converted.text == nullptr ||
                        BE_COMMON_replace_all_in_text_buffer(&converted.text, password, local, &replaced) != 0 ||
                        replaced == 0) {
                        rc = 1;
                        BE_COMMON_UpdateError(err, 1, "Failed to put the converted password into the request.");
                    } else {
                        request = converted.text;
                    }
                }
                // The branches above only set rc and do not return, so that both buffers are wiped
                // on every way out of this block.
                wipe(password, sizeof password);
                wipe(local, sizeof local);
                if (rc != 0) return rc;
            }
        }
        rc = BE_LIST_handle_zelcon_request(action, request, built, err);
        if (rc != 0) return rc;
    }

    // Set only now because take_answer clears the whole handle; set earlier, the flag would be
    // lost on the script's route.
    built->zelcon_flag = 1;
    rc = BE_LIST_hand_over(built, out, err);
    // The notice goes out whatever the hand-over returned, because the account request itself has
    // succeeded by then. Its own outcome does not change rc.
    if (same(action, kUpdate) || same(action, kAdd)) container_notice("UPDATE_ACCOUNTS");
    return rc;
}

// A null return means either that the response shows no such error or that no answer could be
// built; the trace tells which. Otherwise the caller owns the returned text and releases it with
// free.
char* BE_LIST_handle_post_install_error(const char* response, const char* request) {
    BE_TRACE(3, "entry");
    if (response == nullptr || std::strstr(response, "file not found") == nullptr) {
        BE_TRACE(4, "%s No post installation error in response", __func__);
        return nullptr;
    }
    const char* body = request != nullptr ? std::strstr(request, "<BODY>") : nullptr;
    if (body == nullptr) {
        BE_TRACE(1, "%s: the request has no BODY", __func__);
        return nullptr;
    }
    const std::string gap(10, '\t');
    // The answer begins with the request's own text up to and including the BODY start tag. With
    // that tag at offset 120, its six characters make 126 to copy, and the request's own body is
    // left out.
    std::string text(request, static_cast<std::size_t>(body - request) + std::strlen("<BODY>"));
    text += gap;
    text +=
        "<Error><Code>SAP7024</Code><Message>It looks like a post installation step was not performed.\nTo correct "
        "this, logon to the Agent account in a new session, and restart Agent.</Message><Source>Kestrio</Source>"
        "<Severity>E</Severity><ExtendedMessage></ExtendedMessage></Error>";
    text += gap;
    text += "</BODY></VEXACM>";
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        BE_TRACE_CRIT("%s: Could not allocate memory for post installation error xml response", __func__);
        return nullptr;
    }
    // The extra byte is the terminator that c_str guarantees.
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The certificate expiry date of the agent's keystore.
#include "runtime/agent/ag_general_ssl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/comm/gm_scrty.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_util.h"

namespace {

// Answers the agent's request for its certificate's expiry date by running keygen.bat and cutting
// the notAfter= value out of what the script prints. The request function turns away an agent
// outside SSL, then a platform for which the SSL configuration name cannot be built, and only then
// asks for the date. The date function collects the directory, password and keystore settings,
// runs the script and writes EXPIRE_DATE into the reply. Its failures travel back as text in the
// caller's message buffer, which the request function wraps into the exception document.
constexpr std::size_t kMessage = 1024;
// Longest date accepted, in characters: a value of 49 passes, the 50th character makes the request
// fail instead of being cut off.
constexpr std::size_t kDateMax = 49;

// The stores go through a volatile pointer so that the compiler cannot drop them as writes to a
// buffer nobody reads again.
void wipe(char* p, std::size_t n) {
    volatile char* v = p;
    for (std::size_t i = 0; i < n; ++i) v[i] = '\0';
}

// The result is the constant 2, so a caller can fill the reply and leave in one return statement.
int agent_exception(AG_GENERAL_CALL* call, const char* code, const char* message) {
    Xml_Exception rec;
    AG_GENERAL_zelcon_init_xml_exception(&rec, message, code, "E", "QRN_AGENT", "");
    AG_GENERAL_zelcon_build_xml_exception(call->request, call->reply, &rec);
    return 2;
}

bool in_ssl() { return GM_PARAM_is_SSL_Y(1) == 1; }

// Runs a script of EXE with the values as arguments and the input on its standard input. 1 when
// it ran and exited 0.
int run_script(const char* action, const char* script, std::initializer_list<const char*> args, const char* input,
               char* out, char* err, char* code) {
    char name[OS_FILE_PATH_SIZE];
    char full[OS_FILE_PATH_SIZE] = "";
    std::snprintf(name, sizeof name, "%s", script);
    if (OS_FILE_build_filetype(name, 0, full, name, OS_FILE_TYPE_EXE) != 1) return 2;
    ULVLIST_handle_typ settings{};
    ULVLIST_init(&settings);
    ULVLIST_handle_typ params{};
    ULVLIST_init(&params);
    ULVLIST_handle_typ extra{};
    ULVLIST_init(&extra);
    // The quotes keep a path with blanks together as one program name.
    GM_PARAM_list_append(&settings, "EXE_DEFAULT", ("\"" + std::string(full) + "\"").c_str());
    GM_PARAM_list_append(&settings, "OS_PROC_UTIL_EXEC", "Y");
    GM_PARAM_list_append(&settings, "TIMEOUT", "120");
    int n = 0;
    for (const char* a : args) {
        char key[32];
        // Keys count from 1 in argument order: param_1 is "expdate", param_3 the keystore.
        // Reordering the list changes what the script receives in each position.
        std::snprintf(key, sizeof key, "param_%d", ++n);
        GM_PARAM_list_append(&params, key, a);
    }
    const int rc = OS_PROC_exec_util_with_args(action, &settings, &params, input, &extra, out, err, code);
    GM_PARAM_list_clear(&settings);
    GM_PARAM_list_clear(&params);
    GM_PARAM_list_clear(&extra);
    // An empty code is tested separately because strtol turns it into 0, which would pass for
    // success. With rc 1, "0" gives 1, while "3" or an empty code gives 2; any other rc is handed
    // on as it is.
    return rc == 1 && std::strtol(code, nullptr, 10) == 0 && code[0] != '\0' ? 1 : (rc == 1 ? 2 : rc);
}

}   // namespace

int ag_general_get_ssl_cert_expire_date(GM_XML_TEXT* reply, char* message) {
    static const char* const kFn = "ag_general_get_ssl_cert_expire_date";
    // Writes up to kMessage bytes including the NUL, so the caller's buffer must have that size.
    auto fail = [message](const char* text) {
        std::snprintf(message, kMessage, "%s", text);
        return 2;
    };
    char agent_dir[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "AGENT_DIR", agent_dir) != 1 || agent_dir[0] == '\0')
        return fail("Failed to get Agent home directory.");
    char password[4096] = "";
    if (GM_SCRTY_get_keystore_password(password, 0, 1) != 1) {
        wipe(password, sizeof password);
        return fail("Failed to get keystore password.");
    }
    char type[GM_PARAM_GET_SIZE] = "";
    char keyfile[GM_PARAM_GET_SIZE] = "";
    char provider[GM_PARAM_GET_SIZE] = "";
    // The results of these three reads are not tested. The buffers start empty, and only an empty
    // keyfile is an error; any type but "PKCS12" goes to the script as "0", any provider but "Y"
    // as "N".
    OS_FILE_get_ssl_param("site", "server", "kdb_keystore", type);
    OS_FILE_get_ssl_param("site", "server", "keyfile", keyfile);
    OS_FILE_get_ssl_param("site", "server", "openssl_new_provider", provider);
    if (keyfile[0] == '\0') {
        wipe(password, sizeof password);
        return fail("Failed to get keystore file from configuration.");
    }
    std::string keystore = keyfile;
    // A name without a backslash is looked for in the agent's certificate directory: "a.kdb" with
    // agent directory C:\AG becomes C:\AG\DATA\SSL\CERT\a.kdb. One with a backslash is used as
    // given.
    if (keystore.find('\\') == std::string::npos) keystore = std::string(agent_dir) + "\\DATA\\SSL\\CERT\\" + keyfile;
    // The password goes on the script's standard input, never on its command line.
    std::string input = std::string(password) + "\n";
    wipe(password, sizeof password);
    // make_unique fills both arrays with zeros, so they read as empty strings even when nothing
    // gets written to them.
    auto out = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    auto err = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    char code[32] = "";
    // Paired with the call after the script; a return placed between the two would leave the
    // setting switched.
    OS_DIAG_disable(1);
    const int rc = run_script("KeyGen", "keygen.bat",
                              {"expdate", std::strcmp(type, "PKCS12") == 0 ? "1" : "0", keystore.c_str(), "-",
                               std::strcmp(provider, "Y") == 0 ? "Y" : "N"},
                              input.c_str(), out.get(), err.get(), code);
    OS_DIAG_disable(0);
    // Done before the result is looked at, so the failure return below is covered too.
    wipe(input.data(), input.size());
    if (rc != 1) {
        OS_DIAG_trace("OS_PROC_exec_util_with_params: Failed to execute command. rc=%d, cli_retcode='%s',cli_stdout='%.512s', "
                      "cli_stderr='%.512s'",
                      rc, code, out.get(), err.get());
        return fail("Failed to execute command for getting certificate expire date.");
    }
    std::string text = out.get();
    // Without this, blanks or a carriage return at the end of the output would become part of a
    // date on the last line.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::size_t at = text.find("notAfter=");
    if (at == std::string::npos) {
        OS_DIAG_TRACE(2, "%s: no expiry date in the script's output", kFn);
        return fail("Failed to get expire date.");
    }
    std::string date;
    bool line_end = false;
    // 9 is the length of "notAfter=". The value runs to a line feed, a CR LF pair or the end of
    // the text; a carriage return on its own stays in the value.
    for (std::size_t i = at + 9; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            line_end = true;
            break;
        }
        if (date.size() == kDateMax) return fail("Value of expire date is too long.");
        date += text[i];
    }
    if (line_end && date.empty()) return fail("Failed to extract expire date from stdout.");
    reply->WriteElement("EXPIRE_DATE", date.c_str());
    return 1;
}

int ag_general_get_ssl_cert_info(AG_GENERAL_CALL* call) {
    if (!in_ssl()) {
        return agent_exception(call, "AGT7920",
                               "Agent is not working in SSL, the request is supported only when Agent is working in "
                               "SSL.");
    }
    char name[OS_FILE_PATH_SIZE] = "csr_params_auto.cfg";
    char full[OS_FILE_PATH_SIZE] = "";
    // Only the result matters here: the path built in full is not used afterwards.
    const int built = OS_FILE_build_filetype(name, 0, full, name, OS_FILE_TYPE_SSL_CONFIG);
    if (built == 53) return agent_exception(call, "AGT7921", "The Agent platform is not supported");
    if (built != 1)
        return agent_exception(call, "AGT7921", "Failed to build file type, assuming platform is not supported.");
    char message[kMessage] = "";
    if (ag_general_get_ssl_cert_expire_date(call->reply, message) != 1)
        return agent_exception(call, "AGT7921", message);
    return 1;
}

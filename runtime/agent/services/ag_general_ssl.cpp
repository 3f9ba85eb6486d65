// The certificate expiry date of the agent's keystore.
#include "runtime/agent/services/ag_general_ssl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>
#include <memory>
#include <string>

#include "runtime/comm/gm_scrty.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_util.h"
#include "runtime/platform/plat_fs.h"

namespace {

// Size of the message buffer that the functions below receive as a bare pointer. Their writes to
// it are bounded by this number, so a caller must pass at least 1024 bytes.
constexpr std::size_t kMessage = 1024;
// Longest expiry date accepted, not counting a terminating zero: 49 characters pass, a 50th makes
// the request fail.
constexpr std::size_t kDateMax = 49;

// Overwrites a secret with zeros. The stores go through a volatile pointer because a compiler may
// drop plain writes to a buffer that is not read again. A length of 0 writes nothing, so an empty
// string can be passed.
void wipe(char* p, std::size_t n) {
    volatile char* v = p;
    for (std::size_t i = 0; i < n; ++i) v[i] = '\0';
}

// The agent's exception as the whole answer; the request handlers then answer 2.
int ag_general_build_agent_exception(AG_GENERAL_CALL* call, const char* message, Xml_Exception* rec,
                                     const char* code) {
    AG_GENERAL_zelcon_init_xml_exception(rec, message, code, "E", "QRN_AGENT", "");
    AG_GENERAL_zelcon_build_xml_exception(call->request, call->reply, rec);
    return 1;
}

// Writes the exception into the reply and returns 2, so a handler can end with a single return
// statement. The code comes before the message here but after it in
// ag_general_build_agent_exception; both are plain strings, so the compiler will not notice a
// swap.
int agent_exception(AG_GENERAL_CALL* call, const char* code, const char* message) {
    Xml_Exception rec;
    ag_general_build_agent_exception(call, message, &rec, code);
    return 2;
}

bool in_ssl() { return GM_PARAM_is_SSL_Y(1) == 1; }

// The answer to a certificate request while the agent does not work in SSL.
int refuse_without_ssl(AG_GENERAL_CALL* call) {
    return agent_exception(call, "AGT7920",
                           "Agent is not working in SSL, the request is supported only when Agent is working in SSL.");
}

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
    GM_PARAM_list_append(&settings, "EXE_DEFAULT", ("\"" + std::string(full) + "\"").c_str());
    GM_PARAM_list_append(&settings, "OS_PROC_UTIL_EXEC", "Y");
    GM_PARAM_list_append(&settings, "TIMEOUT", "120");
    // The values are numbered from 1 in the order given: {"pkmatchcert", cert, key, "-"} becomes
    // param_1 to param_4. The scripts get them by position, so the order in each caller's list
    // matters.
    int n = 0;
    for (const char* a : args) {
        char key[32];
        std::snprintf(key, sizeof key, "param_%d", ++n);
        GM_PARAM_list_append(&params, key, a);
    }
    const int rc = OS_PROC_exec_util_with_args(action, &settings, &params, input, &extra, out, err, code);
    GM_PARAM_list_clear(&settings);
    GM_PARAM_list_clear(&params);
    GM_PARAM_list_clear(&extra);
    // The call's own result and the script's exit code are folded into one number. With rc 1, code
    // "0" gives 1, while code "3" or an empty code gives 2. Any other rc is passed on unchanged,
    // so callers compare with 1 and not with 0.
    return rc == 1 && std::strtol(code, nullptr, 10) == 0 && code[0] != '\0' ? 1 : (rc == 1 ? 2 : rc);
}

// Builds the full path of a file of the given type, without checking that the file exists. An
// empty string means that the path could not be built, and callers test for that before they use
// it.
std::string ssl_path(const char* name, int kind) {
    char n[OS_FILE_PATH_SIZE];
    char full[OS_FILE_PATH_SIZE] = "";
    std::snprintf(n, sizeof n, "%s", name);
    return OS_FILE_build_filetype(n, 0, full, n, kind) == 1 ? std::string(full) : std::string();
}

// The one file of a directory the key tool writes. 1 with its name, else 2 with message set.
int only_file(const char* dir, const char* too_many, const char* none, std::string* name, char* message) {
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, dir) != 1) {
        std::snprintf(message, kMessage, "Failed to open directory %s.", dir);
        return 2;
    }
    char entry[OS_FILE_PATH_SIZE];
    int count = 0;
    while (OS_FILE_dir_next(listing, entry) == 1) {
        // The first entry is stored even when more follow, so the name may be used only after a
        // return of 1. Counting goes on to the end because two or more files must be told apart
        // from one.
        if (++count == 1) *name = entry;
    }
    OS_FILE_dir_close(listing);
    if (count == 1) return 1;
    std::snprintf(message, kMessage, "%s", count > 1 ? too_many : none);
    return 2;
}

// Deletes the files of a directory so that only_file can later expect just the new one. The names
// are collected and the listing closed before the first deletion, so the directory does not change
// while it is being read. A directory that cannot be opened is passed over silently.
void empty_dir(const char* dir) {
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, dir) != 1) return;
    char entry[OS_FILE_PATH_SIZE];
    std::vector<std::string> names;
    while (OS_FILE_dir_next(listing, entry) == 1) names.emplace_back(entry);
    OS_FILE_dir_close(listing);
    for (const std::string& n : names) OS_FILE_delete((std::string(dir) + "\\" + n).c_str());
}

// Writes the key tool's configuration from six fields of the request plus the common name, and
// hands back its path. Each field is mandatory; the first one that is missing or holds a control
// character ends the work, with its name in the message.
int ag_general_build_csr_cnf_file(const char* request, std::string* path, char* message) {
    auto fail = [message](const char* text) {
        std::snprintf(message, kMessage, "%s", text);
        return 2;
    };
    *path = ssl_path("csr_params_auto.cfg", OS_FILE_TYPE_SSL_CONFIG);
    if (path->empty()) return fail("Failed to build CSR configuration file type.");
    // The old configuration goes first, so a request refused further down does not leave the
    // values of an earlier one in place.
    OS_FILE_delete(path->c_str());
    static const char* const kFields[] = {"COUNTRY",      "STATE_PROVINCE",    "CITY_LOCALITY",
                                          "ORGANIZATION", "ORGANIZATION_UNIT", "EMAIL_ADDRESS"};
    std::string values[6];
    for (int i = 0; i < 6; ++i) {
        char v[2048];
        AG_GENERAL_body_value(request, kFields[i], v, sizeof v);
        if (v[0] == '\0') {
            std::snprintf(message, kMessage, "%s is a mandatory field for CSR request.", kFields[i]);
            return 2;
        }
        // A control character would add lines or sections to the key tool's configuration.
        for (const char* p = v; *p != '\0'; ++p) {
            // The cast keeps bytes from 0x80 up, such as those of UTF-8 letters, from counting as
            // negative and so as smaller than 0x20. Tab, line feed and carriage return are
            // refused, and 0x7f is tested separately because it lies above the range.
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) {
                std::snprintf(message, kMessage, "%s contains characters that are not allowed in a CSR request.",
                              kFields[i]);
                return 2;
            }
        }
        values[i] = v;
    }
    char cn[GM_PARAM_GET_SIZE] = "";
    // The common name is the configured logical agent name; the host name serves only when that
    // setting is missing or empty.
    if (GM_PARAM_get("CONFIG", "LOGICAL_AGENT_NAME", cn) != 1 || cn[0] == '\0') {
        if (OS_COMM_gethostname(cn, sizeof cn) != 1) return fail("Failed to get Agent hostname for CSR common name.");
    }
    const std::string text = "[req]\ndistinguished_name = dn\ndefault_bits = 2048\nprompt = no\ndefault_md = sha256\n\n"
                             "[ dn ]\nC = " + values[0] + "\nST = " + values[1] + "\nL = " + values[2] + "\nO = " +
                             values[3] + "\nOU = " + values[4] + "\nCN = " + cn + "\nemailAddress = " + values[5] + "\n";
    // Mode 0600 lets only the owner read and write the file.
    const int fd = plat::open(*path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fail("Failed to open CSR configuration file for write.");
    // A short write counts as a failure too, since a truncated configuration could still be
    // readable to the key tool.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? 1 : fail("Failed to open CSR configuration file for write.");
}

// The generated protection password (plain, for this request) and its encrypted copy in the
// password table.
int ag_general_private_key_protect_password(std::string* password, char* message) {
    auto fail = [message](const char* text) {
        std::snprintf(message, kMessage, "%s", text);
        return 2;
    };
    const std::string path = ssl_path("passwd_auto.key", OS_FILE_TYPE_SSL_CONFIG);
    if (path.empty()) return fail("Failed to build password file type.");
    OS_FILE_delete(path.c_str());
    auto out = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    auto err = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    char code[32] = "";
    // The script writes its random value to the file named after -keyoutput, not to standard
    // output, so the result is read back from there.
    const int rc = run_script("KeyGen", "keygen.bat", {"-keyoutput", path.c_str(), "--no-force-fips", "--base64"}, "",
                              out.get(), err.get(), code);
    if (rc != 1) {
        OS_DIAG_trace("OS_PROC_exec_util_with_params: Failed to execute command. rc=%d, cli_retcode='%s',cli_stdout='%.512s', "
                      "cli_stderr='%.512s'",
                      rc, code, out.get(), err.get());
        OS_FILE_delete(path.c_str());
        return fail("Failed to execute command for generating random password.");
    }
    char line[4096] = "";
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path.c_str(), &file, 3) == 1 && file != nullptr) {
        if (OS_FILE_fgets(line, sizeof line, file) != 1) line[0] = '\0';
        OS_FILE_fclose(file);
    }
    // The file holds the password in plain form, so it is removed as soon as it has been read, and
    // also when reading failed.
    OS_FILE_delete(path.c_str());
    // Cuts the line at the first carriage return or line feed, so both line end styles give the
    // same password. Without a line end, strcspn returns the length and the line stays as it is.
    line[std::strcspn(line, "\r\n")] = '\0';
    // An empty or one-letter file would leave a password of the fixed letter alone.
    if (std::strlen(line) < 2) {
        wipe(line, sizeof line);
        return fail("Failed to execute command for generating random password.");
    }
    // The first character is replaced, not preceded: a line abcd becomes Qbcd. The encrypted copy
    // is made from the changed line, so the stored password and the one handed to the key tool
    // agree.
    line[0] = 'Q';
    *password = line;
    // Encryption happens in place, so the buffer is twice as long as the line to leave room for a
    // longer result.
    char encrypted[4096 * 2];
    std::snprintf(encrypted, sizeof encrypted, "%s", line);
    wipe(line, sizeof line);
    const bool enc = GM_SCRTY_encrypt(GM_SCRTY_TYPE_LOCAL, encrypted, static_cast<int>(sizeof encrypted) - 1) == 1;
    if (!enc) {
        wipe(encrypted, sizeof encrypted);
        return fail("Failed to update password file.");
    }
    ULVLIST_handle_typ table{};
    ULVLIST_init(&table);
    const char* const kTable = "DATA\\PASSWRDS.dat";
    // A missing table is fine and starts out empty, but one that exists and cannot be loaded stops
    // the work. Going on would save a table with this single entry over the other passwords.
    if (OS_FILE_check_existence(kTable, 0) == 1 && GM_PARAM_load_file(&table, kTable) != 1) {
        GM_PARAM_list_clear(&table);
        return fail("Failed to load Password file.");
    }
    // Only this entry is set; the others loaded from the table are written back with it.
    // ag_general_get_ssl_stored_passwd looks it up under the same key, so the two names must stay
    // equal.
    GM_PARAM_list_set(&table, "*SSL_CERT_AUTO_DEPLOY_USER", encrypted);
    const int saved = GM_PARAM_list_save(&table, kTable);
    GM_PARAM_list_clear(&table);
    GM_PARAM_load("PASSWRDS", GM_PARAM_LOAD_FORCE);
    return saved == 1 ? 1 : fail("Failed to update password file.");
}

// Runs the key tool to make a private key and a signing request, records both file names for the
// later deployment, and puts the request text in the reply. The reply is written last, so a
// failure on the way leaves no partial answer in it.
int ag_general_generate_csr(AG_GENERAL_CALL* call, const std::string& conf, const std::string& password, char* message) {
    auto fail = [message](const char* text) {
        std::snprintf(message, kMessage, "%s", text);
        return 2;
    };
    const std::string requests = ssl_path("", OS_FILE_TYPE_SSL_CSR);
    // The key directory is taken to be a sibling of the request directory: everything before the
    // last "certificate_requests" is kept and "private_keys" is appended.
    const std::string keys = requests.empty() ? std::string()
                                              : requests.substr(0, requests.rfind("certificate_requests")) + "private_keys";
    if (requests.empty()) return fail("Failed to build qrnkeytool file type.");
    // Trailing backslashes are dropped because file names are joined on later with a backslash of
    // their own.
    std::string req_dir = requests;
    while (!req_dir.empty() && req_dir.back() == '\\') req_dir.pop_back();
    std::string key_dir = keys;
    while (!key_dir.empty() && key_dir.back() == '\\') key_dir.pop_back();
    // Both directories are emptied before the tool runs, since its output is recognised by being
    // the only file there. This also removes the key of an earlier request, so a certificate
    // signed for that request can no longer be deployed.
    empty_dir(req_dir.c_str());
    empty_dir(key_dir.c_str());
    // The password goes to the key tool on its standard input.
    std::string input = password + "\n";
    auto out = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    auto err = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    char code[32] = "";
    // The input of this call contains the password, so the call stays between the two
    // OS_DIAG_disable calls. The second one has to come before the failure trace below.
    OS_DIAG_disable(1);
    const int rc = run_script("QrnKeyTool", "qrnkeytool.bat", {"-create_csr", "-password", "-", "-conf_file", conf.c_str()},
                              input.c_str(), out.get(), err.get(), code);
    OS_DIAG_disable(0);
    wipe(input.data(), input.size());
    if (rc != 1) {
        // Unlike the trace for the password generation, this one leaves out the script's output
        // and gives just the result and exit code.
        OS_DIAG_trace("OS_PROC_exec_util_with_params: Failed to execute command. rc=%d, cli_retcode='%s'", rc, code);
        return fail("Failed to execute command for creating CSR.");
    }
    std::string csr_file;
    std::string key_file;
    if (only_file(req_dir.c_str(), "Too many CSR files found, expecting only one.", "No CSR file found.", &csr_file,
                  message) != 1)
        return 2;
    if (only_file(key_dir.c_str(), "Too many Private Keys files found, expecting only one.",
                  "No Private Key file found.", &key_file, message) != 1)
        return 2;
    const std::string info = ssl_path("current_ssl_info", OS_FILE_TYPE_SSL_CONFIG);
    if (info.empty()) return fail("Failed to build current CSR SSL info file type.");
    OS_FILE_delete(info.c_str());
    // One name and value per line, the form GM_PARAM_load_file reads back when the certificate
    // arrives. For a key file a.key the second line is "PK_FILE a.key"; directories are not
    // stored.
    const std::string info_text = "CSR_FILE " + csr_file + "\nPK_FILE " + key_file + "\n";
    const int fd = plat::open(info, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fail("Failed to open CSR SSL info file for write.");
    const bool ok = ::write(fd, info_text.data(), info_text.size()) == static_cast<ssize_t>(info_text.size());
    ::close(fd);
    if (!ok) return fail("Failed to open CSR SSL info file for write.");
    // The request text, each line ended by one line feed, whatever its size.
    std::FILE* f = plat::fopen(req_dir + "\\" + csr_file, "r");
    if (f == nullptr) return fail("");
    std::string csr;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::size_t n = std::strlen(line);
        // A line longer than the buffer arrives in pieces, and only the last piece ends in a line
        // feed. With 5000 characters the first read gives 4095 without one and the second gives
        // 905 with it, so no break is put into the middle of the line.
        const bool whole = n > 0 && line[n - 1] == '\n';
        if (whole) --n;
        csr.append(line, n);
        if (whole) csr += '\n';
    }
    std::fclose(f);
    // A last line without a line feed gets one here; an empty file stays empty.
    if (!csr.empty() && csr.back() != '\n') csr += '\n';
    call->reply->WriteElement("CSR", csr.c_str());
    return 1;
}

// A BODY element's whole text (any size), its character references resolved; false when it is
// missing.
bool body_text(const char* request, const char* element, std::string* out) {
    const std::string r = request;
    const std::size_t body = r.find("<BODY>");
    if (body == std::string::npos) return false;
    const std::string open = std::string("<") + element + ">";
    const std::string close = std::string("</") + element + ">";
    // The search starts at BODY, so an element of the same name earlier in the request is not
    // picked up. The opening tag must match exactly, without attributes.
    const std::size_t from = r.find(open, body);
    if (from == std::string::npos) return false;
    const std::size_t to = r.find(close, from);
    if (to == std::string::npos) return false;
    const std::string raw = r.substr(from + open.size(), to - from - open.size());
    out->clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            *out += raw[i];
            continue;
        }
        // The text between the ampersand and the next semicolon is looked up as a reference.
        // Numeric ones are decimal or, after an x, hexadecimal: both &#65; and &#x41; give A.
        const std::size_t semi = raw.find(';', i);
        const std::string ent = semi == std::string::npos ? std::string() : raw.substr(i + 1, semi - i - 1);
        char c = 0;
        if (ent == "lt") c = '<';
        else if (ent == "gt") c = '>';
        else if (ent == "amp") c = '&';
        else if (ent == "quot") c = '"';
        else if (ent == "apos") c = '\'';
        else if (ent.size() > 1 && ent[0] == '#')
            c = static_cast<char>(ent[1] == 'x' ? std::strtol(ent.c_str() + 2, nullptr, 16)
                                                : std::strtol(ent.c_str() + 1, nullptr, 10));
        // An unknown or unfinished reference is kept as it stands: the ampersand is copied and the
        // loop goes on with the character after it.
        if (c == 0) {
            *out += '&';
            continue;
        }
        *out += c;
        // Continues behind the semicolon, so a resolved character is not looked at again: &amp;lt;
        // gives the text &lt; and not a less-than sign.
        i = semi;
    }
    return true;
}

// Writes the text to a file for the owner alone, returning 1 or, on a failed open or short write,
// 2. The old file is deleted first because the mode given to open applies only to a file it
// creates; an existing one would keep its permissions.
int write_private(const std::string& path, const std::string& text) {
    OS_FILE_delete(path.c_str());
    const int fd = plat::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 2;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? 1 : 2;
}

// Reads back the password that ag_general_private_key_protect_password stored with the last
// signing request. Without such a request there is no entry, and deployment fails here. On success
// the caller owns the plain copy and has to wipe it.
int ag_general_get_ssl_stored_passwd(std::string* password, char* message) {
    auto fail = [message](const char* text) {
        std::snprintf(message, kMessage, "%s", text);
        return 2;
    };
    char name[OS_FILE_PATH_SIZE] = "passwd_auto.key";
    char full[OS_FILE_PATH_SIZE] = "";
    // The path is not used afterwards; the call is made for its result, where 53 is reported as an
    // unsupported platform.
    if (OS_FILE_build_filetype(name, 0, full, name, OS_FILE_TYPE_SSL_CONFIG) == 53)
        return fail("The Agent platform is not supported");
    const char* const kTable = "DATA\\PASSWRDS.dat";
    if (OS_FILE_check_existence(kTable, 0) != 1) return fail("Failed to find password file.");
    ULVLIST_handle_typ table{};
    ULVLIST_init(&table);
    if (GM_PARAM_load_file(&table, kTable) != 1) {
        GM_PARAM_list_clear(&table);
        return fail("Failed to load Password file.");
    }
    char value[4096 * 2] = "";
    const int got = GM_PARAM_list_get(&table, "*SSL_CERT_AUTO_DEPLOY_USER", value, 4096);
    GM_PARAM_list_clear(&table);
    if (got != 1 || value[0] == '\0') return fail("Failed to read password from password file.");
    // Decrypts in place, so from here on the buffer holds a secret and is wiped on the failing
    // path as well as after the copy.
    if (GM_SCRTY_decrypt(GM_SCRTY_TYPE_LOCAL, value, static_cast<int>(sizeof value) - 1) != 1) {
        wipe(value, sizeof value);
        return fail("Failed to read password from password file.");
    }
    *password = value;
    wipe(value, sizeof value);
    return 1;
}

// A script run with the password on its standard input; traced without it on failure.
int run_with_password(const char* action, const char* script, std::initializer_list<const char*> args,
                      const std::string& password, std::string* output, bool trace_output) {
    std::string input = password + "\n";
    auto out = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    auto err = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    char code[32] = "";
    OS_DIAG_disable(1);
    const int rc = run_script(action, script, args, input.c_str(), out.get(), err.get(), code);
    OS_DIAG_disable(0);
    wipe(input.data(), input.size());
    if (rc != 1) {
        // The caller decides whether the script's output may appear in the trace. The deployment
        // passes false; the matching and PKCS12 steps pass true, with at most 512 characters of
        // each stream.
        if (trace_output) {
            OS_DIAG_trace("OS_PROC_exec_util_with_params: Failed to execute command. rc=%d, cli_retcode='%s',"
                          "cli_stdout='%.512s', cli_stderr='%.512s'",
                          rc, code, out.get(), err.get());
        } else {
            OS_DIAG_trace("OS_PROC_exec_util_with_params: Failed to execute command. rc=%d, cli_retcode='%s'", rc, code);
        }
        return rc;
    }
    // Output is handed over only on success, so a caller's string is unchanged after a failure. A
    // null pointer means the caller does not want it.
    if (output != nullptr) *output = out.get();
    return 1;
}

// The signed certificate must belong to the key of the last signing request: 1 with the key's
// path, else 2 with the message set.
int ag_general_validate_pkey_match_cert(const std::string& signed_pem, const std::string& password, std::string* key,
                                        char* message) {
    auto fail = [message](const char* text) {
        std::snprintf(message, kMessage, "%s", text);
        return 2;
    };
    char agent_dir[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "AGENT_DIR", agent_dir) != 1 || agent_dir[0] == '\0')
        return fail("Failed to get Agent home directory.");
    const std::string info = ssl_path("current_ssl_info", OS_FILE_TYPE_SSL_CONFIG);
    if (info.empty()) return fail("Failed to build current CSR SSL info file type.");
    ULVLIST_handle_typ ssl_info{};
    ULVLIST_init(&ssl_info);
    // This is the file written by ag_general_generate_csr. Without it there is no way to tell
    // which private key belongs to the certificate.
    if (OS_FILE_check_existence(info.c_str(), 0) != 1 || GM_PARAM_load_file(&ssl_info, info.c_str()) != 1) {
        GM_PARAM_list_clear(&ssl_info);
        return fail("Failed to load SSL info file, for getting the private key file.");
    }
    char pk_file[GM_PARAM_GET_SIZE] = "";
    const int got = GM_PARAM_list_get(&ssl_info, "PK_FILE", pk_file, sizeof pk_file);
    GM_PARAM_list_clear(&ssl_info);
    if (got != 1 || pk_file[0] == '\0') return fail("Failed to read private key file.");
    *key = std::string(agent_dir) + "\\DATA\\SSL\\private_keys\\" + pk_file;
    std::string out;
    // The "-" stands in the password's position among the arguments; the password itself goes in
    // on standard input.
    if (run_with_password("KeyGen", "keygen.bat", {"pkmatchcert", signed_pem.c_str(), key->c_str(), "-"}, password,
                          &out, true) != 1)
        return fail("Failed to execute command for validating signed certificate against the private key.");
    // A clean exit does not settle the question; the script reports a match by the word Equal in
    // its output, with a capital E.
    if (out.find("Equal") == std::string::npos) return fail("Signed certificate does not match with the private key.");
    return 1;
}

// Turns the signed certificate and the CA chain of the request into a PKCS12 file and hands back
// its path. Both elements are read before a file is written, so an incomplete request leaves the
// earlier files alone.
int ag_general_generate_p12_file(const char* request, const std::string& password, std::string* p12, char* message) {
    static const char* const kFn = "ag_general_generate_p12_file";
    auto fail = [message](const char* text) {
        std::snprintf(message, kMessage, "%s", text);
        return 2;
    };
    std::string cert;
    std::string chain;
    if (!body_text(request, "CERT", &cert) || cert.empty()) {
        std::snprintf(message, kMessage, "%s is a mandatory field for deploying certificate request.", "CERT");
        return 2;
    }
    if (!body_text(request, "CA_CHAIN", &chain) || chain.empty()) {
        std::snprintf(message, kMessage, "%s is a mandatory field for deploying certificate request.", "CA_CHAIN");
        return 2;
    }
    const std::string signed_pem = ssl_path("signed_cert.pem", OS_FILE_TYPE_SSL_CSR);
    if (signed_pem.empty()) return fail("Failed to build signed certificate file type.");
    if (write_private(signed_pem, cert) != 1) return fail("Failed to open signed certificate file for write.");
    std::string key;
    // The match is checked before the PKCS12 file is built, so a certificate for another key is
    // refused with its own message. This step also supplies the key path used below.
    if (ag_general_validate_pkey_match_cert(signed_pem, password, &key, message) != 1) return 2;
    std::string out;
    const std::string ca_pem = ssl_path("ca_cert.pem", OS_FILE_TYPE_SSL_CSR);
    if (ca_pem.empty()) return fail("Failed to build CA certificate file type.");
    if (write_private(ca_pem, chain) != 1) return fail("Failed to open CA certificate file for write.");
    *p12 = ssl_path("cert.p12", OS_FILE_TYPE_SSL_CSR);
    if (p12->empty()) return fail("Failed to build P12 file type.");
    // Any earlier result is removed, so that the size check at the end judges the file of this run
    // and not an old one.
    OS_FILE_delete(p12->c_str());
    if (run_with_password("KeyGen", "keygen.bat",
                          {"pkcs12", signed_pem.c_str(), key.c_str(), "-", ca_pem.c_str(), p12->c_str()}, password,
                          &out, true) != 1)
        return fail("Failed to execute command for creating P12 file.");
    OS_DIAG_TRACE(5, "OS_PROC_exec_util_with_params: returned. cli_stdout='%.512s'", out.c_str());
    std::uint32_t size = 0;
    int spare = 0;
    char created[32] = "";
    char modified[32] = "";
    // The script's exit code is not enough: the file must also exist and hold at least one byte.
    if (OS_FILE_stat(p12->c_str(), &size, &spare, created, modified) != 1 || size < 1) {
        OS_DIAG_trace("%s: The file <%s> is empty or failed to get the file size.", kFn, p12->c_str());
        return fail("Failed to create PKCS12 file.");
    }
    return 1;
}

// Has the key tool deploy the PKCS12 file, and reports success in the reply only after the tool
// has exited with 0.
int ag_general_deploy_cert(GM_XML_TEXT* reply, const std::string& password, const std::string& p12, char* message) {
    char key_file[GM_PARAM_GET_SIZE] = "";
    // The configured password key file takes precedence; if none is set, tree.bin of the
    // certificate directory type is used.
    if (GM_PARAM_get("CONFIG", "PASSWKEY_FILE", key_file) != 1 || key_file[0] == '\0') {
        const std::string def = ssl_path("tree.bin", OS_FILE_TYPE_SSL_CERT);
        std::snprintf(key_file, sizeof key_file, "%s", def.c_str());
    }
    // The last two arguments ask for no output and keep the tool's output out of the failure
    // trace.
    if (run_with_password("QrnKeyTool", "qrnkeytool.bat", {"-keystore", p12.c_str(), "-password", "-", "-passwkey", key_file},
                          password, nullptr, false) != 1) {
        std::snprintf(message, kMessage, "%s", "Failed to execute command for creating PKCS12 keystore.");
        return 2;
    }
    reply->WriteElement("MESSAGE", "Certificate deployed successfully");
    return 1;
}

}   // namespace

// Asks the key script for the keystore's expiry date and writes it to the reply as EXPIRE_DATE.
// Returns 1, or 2 with the message set; the reply is untouched in the second case, so the caller
// can still answer with an exception.
int ag_general_get_ssl_cert_expire_date(GM_XML_TEXT* reply, char* message) {
    static const char* const kFn = "ag_general_get_ssl_cert_expire_date";
    auto fail = [message](const char* text) {
        std::snprintf(message, kMessage, "%s", text);
        return 2;
    };
    char agent_dir[GM_PARAM_GET_SIZE] = "";
    // The agent directory is required even when the keystore is configured with a full path and
    // the directory is not needed for it.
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
    OS_FILE_get_ssl_param("site", "server", "kdb_keystore", type);
    OS_FILE_get_ssl_param("site", "server", "keyfile", keyfile);
    OS_FILE_get_ssl_param("site", "server", "openssl_new_provider", provider);
    if (keyfile[0] == '\0') {
        wipe(password, sizeof password);
        return fail("Failed to get keystore file from configuration.");
    }
    std::string keystore = keyfile;
    // A name without a backslash is taken as a file in the agent's certificate directory, so a.kdb
    // becomes AGENT_DIR\DATA\SSL\CERT\a.kdb. A value with a backslash is used as it stands.
    if (keystore.find('\\') == std::string::npos) keystore = std::string(agent_dir) + "\\DATA\\SSL\\CERT\\" + keyfile;
    // The password goes on the script's standard input, never on its command line.
    std::string input = std::string(password) + "\n";
    // The password now lives in input, so the first copy is cleared before the script starts;
    // input is cleared right after it returns, whatever the result.
    wipe(password, sizeof password);
    auto out = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    auto err = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    char code[32] = "";
    OS_DIAG_disable(1);
    // The script gets "1" for a PKCS12 keystore and "0" for other types, then the path, the
    // password's place, and "Y" or "N" for the provider. An unset provider counts as "N".
    const int rc = run_script("KeyGen", "keygen.bat",
                              {"expdate", std::strcmp(type, "PKCS12") == 0 ? "1" : "0", keystore.c_str(), "-",
                               std::strcmp(provider, "Y") == 0 ? "Y" : "N"},
                              input.c_str(), out.get(), err.get(), code);
    OS_DIAG_disable(0);
    wipe(input.data(), input.size());
    if (rc != 1) {
        OS_DIAG_trace("OS_PROC_exec_util_with_params: Failed to execute command. rc=%d, cli_retcode='%s',cli_stdout='%.512s', "
                      "cli_stderr='%.512s'",
                      rc, code, out.get(), err.get());
        return fail("Failed to execute command for getting certificate expire date.");
    }
    std::string text = out.get();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const std::size_t at = text.find("notAfter=");
    if (at == std::string::npos) {
        OS_DIAG_TRACE(2, "%s: no expiry date in the script's output", kFn);
        return fail("Failed to get expire date.");
    }
    std::string date;
    bool line_end = false;
    // Starts behind the marker, which is 9 characters long. From "notAfter=Jun 1 2030\r\nmore" the
    // loop takes "Jun 1 2030" and stops at the carriage return.
    for (std::size_t i = at + 9; i < text.size(); ++i) {
        // A carriage return ends the date only when a line feed follows; a lone one is kept as
        // part of the value. The line end is tested before the length, so a date of exactly 49
        // characters still passes.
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

// Answers the request for the expiry date. The configuration path is built just to find out
// whether the platform has these file types, before the keystore is touched; the path itself is
// not used.
int ag_general_get_ssl_cert_info(AG_GENERAL_CALL* call) {
    if (!in_ssl()) return refuse_without_ssl(call);
    char name[OS_FILE_PATH_SIZE] = "csr_params_auto.cfg";
    char full[OS_FILE_PATH_SIZE] = "";
    const int built = OS_FILE_build_filetype(name, 0, full, name, OS_FILE_TYPE_SSL_CONFIG);
    if (built == 53) return agent_exception(call, "AGT7921", "The Agent platform is not supported");
    if (built != 1)
        return agent_exception(call, "AGT7921", "Failed to build file type, assuming platform is not supported.");
    char message[kMessage] = "";
    if (ag_general_get_ssl_cert_expire_date(call->reply, message) != 1)
        return agent_exception(call, "AGT7921", message);
    return 1;
}

// Answers a signing request in three steps: configuration, new password, then key and request. The
// order is fixed, as the last step needs the results of the first two. The new password is already
// stored when the key tool starts, so a failure there leaves it in place of the previous one.
int ag_general_get_ssl_csr(AG_GENERAL_CALL* call) {
    if (!in_ssl()) return refuse_without_ssl(call);
    char message[kMessage] = "";
    std::string conf;
    std::string password;
    int rc = ag_general_build_csr_cnf_file(call->request, &conf, message);
    if (rc == 1) rc = ag_general_private_key_protect_password(&password, message);
    if (rc == 1) rc = ag_general_generate_csr(call, conf, password, message);
    // Reached on success and failure alike, because a failed step skips the rest through rc
    // instead of returning. This is why the steps may leave the plain password in the caller's
    // string.
    wipe(password.data(), password.size());
    if (rc != 1) return agent_exception(call, "AGT7922", message);
    return 1;
}

// Deploys the certificate signed for the last request from ag_general_get_ssl_csr. It depends on
// what that call left behind: the stored password, the private key and the file naming it. A newer
// signing request in between replaces all three, and the older certificate is then refused.
int ag_general_set_ssl_cert(AG_GENERAL_CALL* call) {
    if (!in_ssl()) return refuse_without_ssl(call);
    char message[kMessage] = "";
    std::string password;
    std::string p12;
    int rc = ag_general_get_ssl_stored_passwd(&password, message);
    if (rc == 1) rc = ag_general_generate_p12_file(call->request, password, &p12, message);
    if (rc == 1) rc = ag_general_deploy_cert(call->reply, password, p12, message);
    wipe(password.data(), password.size());
    // Whichever step failed, its message goes out under the same code. The reply is still empty of
    // results then, since ag_general_deploy_cert writes to it as its last act.
    if (rc != 1) return agent_exception(call, "AGT7923", message);
    return 1;
}

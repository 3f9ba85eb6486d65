// The agent's description of itself: the control-module list with versions and encryption
// types, a host's description, installed versions, the locale list and the filters of the
// parameter export.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/services/ag_collect.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"

namespace {

// Also the size that ag_general_get_cm_version_from_file and ag_general_set_default assume for the
// buffer they are given; a caller's smaller buffer would be overrun.
constexpr std::size_t kSize = GM_PARAM_GET_SIZE;

// Blanks of every kind around a value.
std::string trim(const std::string& s) { return GM_STR_trimmed(s, " \t\n\v\f\r"); }

// A missing key and an empty value both come back as an empty text, so callers need only one test
// for their fallback.
std::string get(const char* table, const char* key) {
    char value[kSize] = "";
    if (GM_PARAM_get(table, key, value) != 1) return "";
    return value;
}

// The module's configuration table: its own name, else its APPLMAP/APPLTYPE mapping.
std::string module_table(const std::string& cm) {
    // The forced load matters as much as the name returned, since the caller reads its values from
    // that table next. If neither table loads, the module's own name is returned and values that
    // cannot be read come out empty.
    if (GM_PARAM_load(cm.c_str(), GM_PARAM_LOAD_FORCE) == 1) return cm;
    char mapped[kSize] = "";
    if (GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", cm.c_str(), mapped) == 1 && mapped[0] != '\0' &&
        GM_PARAM_load(mapped, GM_PARAM_LOAD_FORCE) == 1)
        return mapped;
    return cm;
}

// A value of a key/value list (a parameter definition); false when the key is missing.
bool definition_value(ULVLIST_handle_typ* definition, const char* key, std::string* out) {
    // The value is copied into out; when the key is missing, out keeps what it held.
    char* value = nullptr;
    if (definition == nullptr || GM_PARAM_list_get_ptr(definition, key, &value) != 1 || value == nullptr)
        return false;
    *out = value;
    return true;
}

bool listed(const std::string& list, const char* entry) {
    return GM_PARAM_delimited_list_entry_exist(list.c_str(), "|", entry, 1) == 1;
}

}  // namespace

// ---------------------------------------------------------------- control module list

int AG_GENERAL_get_cm_list(GM_XML_TEXT* reply, const char* request, ULVError*) {
    static const char* const kFn = "AG_GENERAL_get_cm_list";
    char buf[kSize];
    AG_GENERAL_body_value(request, "CMNAME", buf, sizeof buf);
    // A request without CMNAME ends here with nothing added to the reply; "*" has to be sent to
    // ask for all modules.
    if (buf[0] == '\0') return 2;
    const std::string cmname = GM_STR_upper(buf);
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    char os_cm[kSize] = "";
    // The code is kept because it becomes the return value when CMLIST is missing as well.
    const int os_rc = GM_PARAM_get("CONFIG", "CM_APPL_TYPE", os_cm);
    char cmlist[kSize] = "";
    if (GM_PARAM_get("CONFIG", "CMLIST", cmlist) != 1) {
        if (os_rc != 1) {
            OS_DIAG_trace("%s: Cannot find '%s'", kFn, "CMLIST");
            return os_rc;
        }
        std::snprintf(cmlist, sizeof cmlist, "%s", os_cm);
        OS_DIAG_TRACE(3, "%s: OS CM name was replaced to: '%s'", kFn, cmlist);
    }
    // Upper case serves both the wildcard match against cmname and the comparison with the list
    // stored at the end.
    const std::string reported = GM_STR_upper(cmlist);
    const std::string os_name = GM_STR_upper(os_cm[0] != '\0' ? os_cm : "OS");
    const bool gcm = GM_SCRTY_is_gcm_api_enabled() == 1;
    int rc = 1;
    std::size_t at = 0;
    while (rc == 1 && at <= reported.size()) {
        const std::size_t bar = reported.find('|', at);
        const std::string cm = trim(reported.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        // One past the end stops the loop after the last entry. "OS||ABC" has 7 characters: the
        // passes start at 0, 3 and 4, the empty middle entry is skipped, and the last pass sets 8.
        at = bar == std::string::npos ? reported.size() + 1 : bar + 1;
        if (cm.empty() || GM_STR_wildcard_match(cm.c_str(), cmname.c_str()) != 1) continue;
        reply->StartParentElement("CM");
        reply->WriteElement("NAME", cm.c_str());
        const std::string table = module_table(cm);
        char version[kSize] = "";
        // The table's version is the default. The lookup in the installed-versions file writes to
        // the buffer only when it succeeds, so this value survives a failed lookup.
        std::snprintf(version, sizeof version, "%s", get(table.c_str(), "VERSION").c_str());
        const std::string appl_version = get(table.c_str(), "APPLICATION_VERSION");
        const std::string skip = GM_STR_upper(get(table.c_str(), "SKIP_INSTALLED_VERSIONS"));
        // A value beginning with Y, in either case, keeps the table's version and saves opening
        // the file for this module.
        if (skip.empty() || skip[0] != 'Y') {
            if (ag_general_get_cm_version_from_file(version, cm.c_str()) != 1)
                OS_DIAG_TRACE(3, "%s: Failed to obtain version from file", kFn);
        }
        reply->WriteElement("VERSION", version);
        reply->WriteElement("APPLICATION_VERSION", appl_version.c_str());
        if (gcm) {
            char type[kSize] = "";
            // The system's module gets its type from the security library, the others from their
            // own table. Only the library call can fail the request; an empty type is reported as
            // AES256CBC.
            if (cm == os_name) {
                rc = GM_SCRTY_get_encryption_type(type, 2048);
                if (rc != 1) OS_DIAG_trace("%s cannot get encryption type", kFn);
            } else {
                std::snprintf(type, sizeof type, "%s", get(table.c_str(), "ENCRYPTION_TYPE").c_str());
            }
            if (rc == 1) reply->WriteElement("EncryptionType", type[0] != '\0' ? type : "AES256CBC");
        }
        // Closed also after a failure, so that the reply stays well-formed.
        reply->CloseParentElement("CM");
    }
    // A failed run leaves the stored list alone, so the next successful request still sees a
    // difference and saves it.
    if (rc != 1) return rc;
    char sent[kSize] = "";
    GM_PARAM_get("CONFIG", "CM_LIST_SENT2QRNS", sent);
    // The whole CMLIST is compared and stored, even when CMNAME picked only some of its modules.
    // CONFIG is saved only on a difference, such as after AG_GENERAL_fips has deleted the key.
    if (reported != sent) {
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
        GM_PARAM_set("CONFIG", "CM_LIST_SENT2QRNS", reported.c_str());
        if (GM_PARAM_save("CONFIG") != 1) OS_DIAG_trace("%s: Failed to save %s table", kFn, "CONFIG");
    }
    return 1;
}

// ---------------------------------------------------------------- host name

int AG_GENERAL_get_hostname(GM_XML_TEXT* reply, const char* request, ULVError* err) {
    static const char* const kFn = "AG_GENERAL_get_hostname";
    char node[kSize] = "";
    {
        char name[64] = "";
        char value[kSize] = "";
        // Only the node is used; the name and value buffers are there because the call fills them
        // too.
        GM_XML_ParseHeader(request, "NODE_ID", node, sizeof node, name, sizeof name, value, sizeof value);
    }
    if (node[0] == '\0') {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to get element '%s'", "NODE_ID");
        return 2;
    }
    char kind_buf[kSize];
    AG_GENERAL_body_value(request, "NODETYPE", kind_buf, sizeof kind_buf);
    if (kind_buf[0] == '\0') {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to get element '%s'", "NODETYPE");
        return 2;
    }
    const std::string kind = GM_STR_upper(kind_buf);
    // For these two types the details file is looked up under the node's own name. Every other
    // type is described as this agent's own host.
    const bool remote = kind == "REMOTE" || kind == "AGENTLESS";
    std::string file_name;
    char agent_version[kSize] = "";
    if (remote) {
        file_name = node;
    } else {
        char name[kSize] = "";
        // The logical name goes before the host name. The agent's version is filled in only on
        // this path, so a remote node is answered with an empty VERSION element.
        if (GM_PARAM_get("CONFIG", "LOGICAL_AGENT_NAME", name) != 1 || name[0] == '\0')
            OS_COMM_gethostname(name, 256);
        file_name = name;
        GM_PARAM_get_agent_version(agent_version, sizeof agent_version);
    }
    char normal[OS_FILE_PATH_SIZE] = "";
    // The name becomes part of a file name below, so it is put through the file layer's
    // normalization first.
    os_file_normalize_filename(file_name.c_str(), normal, sizeof normal);
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    HostDetails_Record details{};
    // The details are read only if the path could be built, as the second call depends on
    // fullname.
    if (OS_FILE_build_filetype(normal, 0, fullname, filename,
                               remote ? OS_FILE_TYPE_RH_DETAILS : OS_FILE_TYPE_RH_AGENT) != 1 ||
        GM_COLLECT_readHostData(fullname, &details) != 1) {
        OS_DIAG_TRACE(1, "%s: failed to load '%s'", kFn, fullname);
        // Clears whatever a failed read may have left. The request goes on, and OS and PLATFORM
        // are answered empty.
        details = HostDetails_Record{};
    }
    std::string os;
    // Tested first so that a record with neither value gives an empty element and not a lone
    // blank.
    if (details.OsType[0] != '\0' || details.OsVer[0] != '\0') os = std::string(details.OsType) + " " + details.OsVer;
    // Records which element failed; the callers chain it with ||, so nothing more is written after
    // the first failure.
    auto write = [&](const char* element, const char* value) {
        if (reply->WriteElement(element, value) == 1) return true;
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to create '%s' element", element);
        return false;
    };
    if (!write("OS", os.c_str()) || !write("VERSION", agent_version) || !write("PLATFORM", details.Platform))
        return 2;
    char host[kSize] = "";
    // The lookup gets a copy, so node keeps the name as received for the error text.
    std::snprintf(host, sizeof host, "%s", node);
    char host_name[kSize] = "";
    char domain[kSize] = "";
    if (OS_COMM_gethostbyname_cmdb(host, static_cast<int>(sizeof host), kind.c_str(), host_name,
                                   static_cast<int>(sizeof host_name), domain, static_cast<int>(sizeof domain)) != 1) {
        // An unresolved host does not fail the request: both elements are written empty and 1 is
        // returned, with this text left in err.
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to resolve '%s'", node);
        host_name[0] = '\0';
        domain[0] = '\0';
    }
    if (!write("HOSTNAME", host_name) || !write("DOMAIN", domain)) return 2;
    return 1;
}

// ---------------------------------------------------------------- installed versions

int ag_general_get_cm_version_from_file(char* version, const char* appl_type) {
    static const char* const kFn = "ag_general_get_cm_version_from_file";
    char id[kSize] = "";
    if (GM_PARAM_subtable_get("APPLMAP", "DRMAP", appl_type, id) != 1) {
        OS_DIAG_TRACE(1, "%s: Couldn't extract the mapping for '%s' from the %s section of table %s", kFn, appl_type,
                      "DRMAP", "APPLMAP");
        return 2;
    }
    // An empty id must stop here, since a comparison over zero characters would match every line
    // of two or more characters.
    if (id[0] == '\0') {
        OS_DIAG_TRACE(1, "%s: The mapped string for '%s' from the %s section of table %s is empty", kFn, appl_type,
                      "DRMAP", "APPLMAP");
        return 2;
    }
    std::string base = get("CONFIG", "AGENT_DIR");
    fd_reg* file = nullptr;
    std::string path;
    // The file is sought in AGENT_DIR and then in up to two parent directories: for "C:\a\b\c"
    // these are "C:\a\b\c", "C:\a\b" and "C:\a". The search ends early when no backslash is left
    // to cut at.
    for (int attempt = 0; attempt < 3 && file == nullptr; ++attempt) {
        if (attempt > 0) {
            const std::size_t cut = base.rfind('\\');
            if (cut == std::string::npos) break;
            base.resize(cut);
        }
        path = base + "\\installed-versions.txt";
        if (OS_FILE_fopen(path.c_str(), &file, OS_FILE_READ_NOLOCK) != 1) file = nullptr;
    }
    if (file == nullptr) return 2;
    std::string match;
    char line[2048];
    const std::size_t id_len = std::strlen(id);
    while (OS_FILE_fgets(line, sizeof line, file) == 1) {
        // The id is expected from the third character on, and the length test keeps line + 2
        // inside the text. The loop does not stop at a match, so the last matching line wins. Only
        // the beginning is compared: "ABC" also matches a line with "ABCD".
        if (std::strlen(line) >= 2 && std::strncmp(line + 2, id, id_len) == 0) match = line;
    }
    OS_FILE_fclose(file);
    if (match.empty()) return 2;
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < match.size()) {
        while (at < match.size() && std::isspace(static_cast<unsigned char>(match[at]))) ++at;
        std::size_t end = at;
        while (end < match.size() && !std::isspace(static_cast<unsigned char>(match[end]))) ++end;
        if (end > at) words.push_back(match.substr(at, end - at));
        at = end;
    }
    if (words.size() < 5) {
        OS_DIAG_TRACE(1, "%s: Failed to find version in: %s.", kFn, path.c_str());
        return 2;
    }
    std::string v = words[4];
    const std::size_t dot = v.rfind('.');
    if (dot != std::string::npos) {
        bool zeros = true;
        for (std::size_t i = dot + 1; i < v.size(); ++i) {
            if (v[i] != '0' && !std::isspace(static_cast<unsigned char>(v[i]))) zeros = false;
        }
        if (zeros) v.resize(dot);
    }
    // The only write to version, so on each earlier return the caller's value is untouched.
    std::snprintf(version, kSize, "%s", v.c_str());
    return 1;
}

// ---------------------------------------------------------------- locale list

int ag_general_get_locale_list(const char* request, GM_XML_TEXT* reply) {
    std::vector<char> list(65536, '\0');
    const int rc = OS_PROC_get_locale_list(list.data());
    if (rc == 1) {
        // The length is bounded by the buffer, so a list that fills it without a terminator is not
        // read past its end. The text goes into the reply as it stands, without an element around
        // it.
        reply->Append(std::string(list.data(), ::strnlen(list.data(), list.size())));
        return 1;
    }
    Xml_Exception rec;
    // Code 20 marks a system without this function. In both failure cases the exception document
    // goes into the reply, and the original code is returned.
    if (rc == 20) {
        AG_GENERAL_agent_exception(&rec, "AGT7913", "This request is not supported for this operating system");
    } else {
        AG_GENERAL_agent_exception(&rec, "AGT7912", "unable to retrieve locales");
    }
    AG_GENERAL_zelcon_build_xml_exception(request, reply, &rec);
    return rc;
}

// ---------------------------------------------------------------- parameter filters

void ag_general_set_default(char* setting, const char* name, const char* default_value) {
    // A value already present wins. The buffer must hold kSize characters, as that is the limit
    // the copy uses.
    if (setting[0] != '\0') return;
    std::snprintf(setting, kSize, "%s", default_value);
    OS_DIAG_TRACE(4, "set %s for %s", default_value, name);
}

// Returns 2 for an internal parameter and 1 otherwise; a definition without a Category, or no
// definition at all, counts as not internal.
int ag_general_is_internal_param(const char*, ULVLIST_handle_typ* definition) {
    std::string category;
    if (definition_value(definition, "Category", &category) && listed(category, "Internal")) return 2;
    return 1;
}

int ag_general_is_param_applicable(const char*, ULVLIST_handle_typ* definition) {
    std::string value;
    // A missing OS entry sets no limit; one that is present must list WIN. The same holds for
    // InstallCategory below, so a definition with neither is applicable.
    if (definition_value(definition, "OS", &value) && !listed(value, "WIN")) return 2;
    if (definition_value(definition, "InstallCategory", &value)) {
        // INSTALL_CAT_TEST overrides INSTALL_CATEGORY, and REG is assumed when both are empty.
        // With "reg" configured, a definition listing "REG|ABC" is applicable, because the
        // category is put in upper case before the lookup.
        std::string category = get("CONFIG", "INSTALL_CAT_TEST");
        if (category.empty()) category = get("CONFIG", "INSTALL_CATEGORY");
        if (category.empty()) category = "REG";
        if (!listed(value, GM_STR_upper(category).c_str())) return 2;
    }
    return 1;
}

#include "runtime/agent/cm/ag_uda.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_uda_text.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_fld.h"
#include "runtime/os/os_file.h"

namespace {

constexpr int kOrder = 12;

struct Definition {
    std::string element;   // the application element, tags included
    std::string pattern;
    std::string prefix;
};

bool only_blanks(const std::string& s) {
    for (char c : s) {
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The definition of type in DATA\<file>.dat: 1, or 2 (traced) when there is none that can be used.
int AG_uda_checkUdaList(const char* file, const char* type, Definition* out) {
    static const char* const kFn = "AG_uda_checkUdaList";
    const std::string path = std::string("DATA\\") + file + ".dat";
    char* text = nullptr;
    if (AG_uda_Read_file_into_buffer(path.c_str(), &text) != 1) {
        OS_DIAG_TRACE(4, "%s: Fail to open file %s ", kFn, path.c_str());
        return 2;
    }
    char* element = AG_uda_find_XML_tag(text, type);
    std::free(text);
    if (element == nullptr) {
        OS_DIAG_TRACE(4, "%s: There is no tag in %s file for application %s", kFn, path.c_str(), type);
        return 2;
    }
    if (element == AG_uda_blank_text()) {
        OS_DIAG_TRACE(4, "%s: There is no CMDLINE tag in %s file for application %s", kFn, path.c_str(), type);
        return 2;
    }
    out->element = element;
    std::free(element);
    std::vector<char> value(out->element.size() + 1);
    if (AG_uda_get_XML_value(out->element.c_str(), "CMDLINE", value.data(), value.size()) == nullptr ||
        only_blanks(value.data())) {
        OS_DIAG_TRACE(4, "%s: There is no CMDLINE tag in %s file for application %s", kFn, path.c_str(), type);
        return 2;
    }
    out->pattern = value.data();
    if (out->pattern.size() > static_cast<std::size_t>(AG_UDA_CMDLINE_MAX)) {
        OS_DIAG_trace("%s: CMDLINE of application %s in %s is longer than %d characters", kFn, type, path.c_str(),
                      AG_UDA_CMDLINE_MAX);
        return 2;
    }
    out->prefix = type;
    if (AG_uda_get_XML_value(out->element.c_str(), "AUTOEDIT-PREFIX", value.data(), value.size()) != nullptr) {
        if (std::strlen(value.data()) > static_cast<std::size_t>(AG_UDA_PREFIX_MAX)) {
            OS_DIAG_trace("%s: AUTOEDIT-PREFIX of application %s in %s is longer than %d characters", kFn, type,
                          path.c_str(), AG_UDA_PREFIX_MAX);
            return 2;
        }
        out->prefix = value.data();
    }
    return 1;
}

struct Reference {
    std::string key;
    std::string value;
    bool deleted = false;
    bool unresolved() const { return !deleted && value == key; }
};

Reference* first_of(std::vector<Reference>& refs, const std::string& key) {
    for (Reference& r : refs) {
        if (!r.deleted && r.key == key) return &r;
    }
    return nullptr;
}

void trace_refs(const char* step, const std::vector<Reference>& refs) {
    if (OS_DIAG_get_debug_level() < 2) return;
    OS_DIAG_trace("%s: After %s", "AG_UDA_convert", step);
    for (const Reference& r : refs) {
        if (!r.deleted) OS_DIAG_trace("\t%s = '%s'", r.key.c_str(), r.value.c_str());
    }
    OS_DIAG_trace("==== End of cmdList ====");
}

// One entry per reference of the pattern, in order, each unresolved (its value its own name).
int AG_uda_cmdLineToCmdList(const std::string& pattern, std::vector<Reference>* refs) {
    char name[DSECT_VAR_NAME_MAX + 1];
    for (int pos = 0;;) {
        const int off = AG_uda_locate_autoedit(pattern.c_str(), pos, name, sizeof name);
        if (off == AG_UDA_NONE) break;
        refs->push_back(Reference{name, name});
        pos += off + static_cast<int>(std::strlen(name));
    }
    return 1;
}

// The record's variables give their values to the first entry of their name.
int AG_uda_mergeLists(std::vector<Reference>* refs, const DSECT* record) {
    for (const DSECT_VAR& v : record->vars) {
        for (Reference& r : *refs) {
            if (r.key == v.name) {
                r.value = v.value();
                break;
            }
        }
    }
    return 1;
}

// An unresolved parameter of the application itself must have its element in the definition:
// it is dropped, and with it the first entry of every name its element lists.
int AG_uda_checkOptParam(const Definition& def, Reference* ref, std::vector<Reference>* refs) {
    const std::string key = ref->key;
    char* optional = AG_uda_find_XML_tag(def.element.c_str(), key.c_str());
    if (optional == nullptr) {
        OS_DIAG_trace("%s: There is no tag for parameter %s - parameter is missing", "AG_uda_checkValidity",
                      key.c_str());
        return 2;
    }
    const bool blank = optional == AG_uda_blank_text();
    if (!blank) std::free(optional);
    ref->deleted = true;
    if (blank) return 1;
    std::vector<char> listed(def.element.size() + 1);
    AG_uda_get_XML_value(def.element.c_str(), key.c_str(), listed.data(), listed.size());
    for (char* tok = std::strtok(listed.data(), " ,\t\n"); tok != nullptr; tok = std::strtok(nullptr, " ,\t\n")) {
        if (Reference* other = first_of(*refs, tok)) other->deleted = true;
    }
    return 1;
}

int AG_uda_checkValidity(const Definition& def, const char* type, std::vector<Reference>* refs) {
    const std::string own = std::string("%%") + type;
    for (Reference& r : *refs) {
        if (!r.unresolved() || r.key.compare(0, own.size(), own) != 0) continue;
        if (AG_uda_checkOptParam(def, &r, refs) != 1) return 2;
    }
    return 1;
}

// The pattern with each reference's value in its place (a dropped one leaves nothing); 2 (traced)
// when the result is too long for a command line.
int AG_uda_cmdLineFromCmdList(const std::string& pattern, const std::vector<Reference>& refs, std::string* out) {
    static const char* const kFn = "AG_UDA_convert";
    char name[DSECT_VAR_NAME_MAX + 1];
    std::string cmd;
    for (int pos = 0;;) {
        const int off = AG_uda_locate_autoedit(pattern.c_str(), pos, name, sizeof name);
        if (off == AG_UDA_NONE) {
            cmd += pattern.substr(static_cast<std::size_t>(pos));
            break;
        }
        cmd += pattern.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(off));
        std::string with = name;
        for (const Reference& r : refs) {
            if (r.key == name) {
                with = r.deleted ? "" : r.value;
                break;
            }
        }
        cmd += with;
        pos += off + static_cast<int>(std::strlen(name));
    }
    for (char& c : cmd) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    OS_DIAG_TRACE(2, "%s: After AG_uda_cmdLineFromCmdList. cmdline is:", kFn);
    OS_DIAG_TRACE(2, "%s", cmd.c_str());
    if (cmd.size() > static_cast<std::size_t>(AG_UDA_CMDLINE_MAX)) {
        OS_DIAG_TRACE(1, "%s: Can't create command line - CLI length exceeded length limit %d chars",
                      "AG_uda_cmdLineFromCmdList", 2048);
        return 2;
    }
    *out = cmd;
    return 1;
}

// The command line of an ORDER: 1, or 2 (traced) when it cannot be built.
int command_line(const Definition& def, const char* type, const DSECT* record, std::string* out) {
    std::vector<Reference> refs;
    AG_uda_cmdLineToCmdList(def.pattern, &refs);
    trace_refs("AG_uda_cmdLineToCmdList", refs);
    AG_uda_mergeLists(&refs, record);
    trace_refs("AG_uda_mergeLists", refs);
    if (AG_uda_checkValidity(def, type, &refs) != 1) return 2;
    return AG_uda_cmdLineFromCmdList(def.pattern, refs, out);
}

// The request becomes a command job of the operating-system module: the command line (an ORDER
// only), the task type, the application's own variables dropped and the type it came as kept.
// Nothing of the record changes unless every step succeeds.
int AG_uda_changeDsect(DSECT_HEADER* header, DSECT* record, const Definition& def, const std::string& cmd) {
    static const char* const kFn = "AG_UDA_convert";
    const std::string type = header->appl_type;
    DSECT changed = *record;
    if (record->type == kOrder && DSECT_ONE_replace_dsect_var(&changed, "CMDLINE", cmd.c_str(), DF_VAR3) != 1) {
        return 2;
    }
    if (DSECT_ONE_replace_dsect_var(&changed, "TASKTYPE", "C", DF_C1) != 1) return 2;
    const std::string prefix = "%%" + def.prefix + "-";
    OS_DIAG_TRACE(4, "%s: remove all autoedits with prefix '%s'", "AG_uda_changeDsect", prefix.c_str());
    DSECT_ONE_delete_key_prefix(&changed, prefix.c_str());
    const std::string uda_type = type + "(UDA)";
    if (DSECT_ONE_append_dsect_var(&changed, "DSECT_UDA_APPL_TYPE", uda_type.c_str(), DF_VAR2) != 1) return 2;
    *record = changed;
    char target[GM_PARAM_GET_SIZE] = {};
    if (GM_PARAM_get("CONFIG", "CM_APPL_TYPE", target) == 1) {
        const std::size_t n = std::strlen(target);
        if (n < sizeof header->appl_type) {
            std::memcpy(header->appl_type, target, n + 1);
        } else {
            OS_DIAG_trace("%s: CM_APPL_TYPE is longer than %d characters; the type stays %s", kFn,
                          static_cast<int>(sizeof header->appl_type - 1), type.c_str());
        }
    }
    return 1;
}

}  // namespace

int AG_UDA_convert(DSECT_HEADER* header, DSECT* record) {
    static const char* const kFn = "AG_UDA_convert";
    if (header == nullptr || record == nullptr) return 2;
    const std::string type = header->appl_type;
    if (AG_uda_checkCMList(type.c_str()) == 1) return 1;
    Definition def;
    bool found = false;
    {
        // Every request but a ping looks for both definition files, on most agents missing from
        // both the key store and DATA: the second look takes the first one's view of both.
        const OS_FILE_LooksHeld looks;
        found = AG_uda_checkUdaList("UDA_MORVEX", type.c_str(), &def) == 1;
        if (!found) {
            found = AG_uda_checkUdaList("UDA", type.c_str(), &def) == 1;
            if (found) {
                OS_DIAG_TRACE(4, "%s: Application %s comes from DATA\\UDA.dat: it is another vendor's, who supports it",
                              kFn, type.c_str());
            }
        }
    }
    if (!found) {
        OS_DIAG_trace("%s: Failed to retrieve command line pattern for application %s from %s.dat file", kFn,
                      type.c_str(), "UDA");
        return 2;
    }
    std::string cmd;
    if (record->type == kOrder && command_line(def, type.c_str(), record, &cmd) != 1) return 2;
    return AG_uda_changeDsect(header, record, def, cmd);
}

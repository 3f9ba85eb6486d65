// The utility runner for callers that hold their arguments as an attribute list, completed from
// one section of a parameter file: the list becomes an argument vector whose values are marked,
// so that a value spelled like an option of the runner stays a value. The runner is ag_util.cpp.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/util/ag_util.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/ag_dsect.h"

namespace {

constexpr int kOutMsgSize = 2048;

struct ArgvList {
    std::vector<std::string> entries;
    std::vector<unsigned char> is_value;
    void add(std::string text, bool value) {
        entries.push_back(std::move(text));
        is_value.push_back(value ? 1 : 0);
    }
};

// The section's attributes; 1, or the failing step's code with the warning in the error record.
int loadSubtable(const char* param_file, const char* section, AttrList* out, ULVError* error) {
    if (!param_file || !*param_file) return 1;
    ULVLIST_handle_typ list{};
    int rc = GM_PARAM_subtable_load_file(&list, param_file);
    if (rc != 1) {
        ULVAPI_UTILS_ErrorSet(error, rc, "WARNING : Failed to load table from file '%s'.", param_file);
        GM_PARAM_subtable_list_clear(&list);
        return rc;
    }
    std::string upper(section ? section : "");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ULVLIST_handle_typ* entries = nullptr;
    rc = GM_PARAM_subtable_list_find(&list, upper.c_str(), &entries);
    if (rc != 1) {
        ULVAPI_UTILS_ErrorSet(error, rc, "WARNING : Failed to read subsection '%s'.", section ? section : "");
    } else {
        rc = AG_DSECT_list2attr(entries, out);
        if (rc != 1) ULVAPI_UTILS_ErrorSet(error, 2, "%s", "Error : Allocation memory problem !!!!!");
    }
    GM_PARAM_subtable_list_clear(&list);
    return rc;
}

void setCommandName(ArgvList& argv, const char* utility) { argv.add(utility ? utility : "", false); }

void makeCommandLine(ArgvList& argv, AttrList* attrs) {
    if (!attrs) return;
    for (int i = 0; i < attrs->count; ++i) {
        const Attr& a = attrs->Attributes[i];
        if (!a.name) continue;
        const char* value = a.value ? a.value : "";
        if (std::strlen(a.name) > 2 && std::strncmp(a.name, "%%", 2) == 0) {
            argv.add("-AUTOEDIT", false);
            argv.add(a.name, true);
            argv.add(value, true);
        } else {
            argv.add(std::string("-") + a.name, false);
            argv.add(value, true);
        }
    }
}

}  // namespace

int AG_UTIL_main_2(const char* param_file, const char* section, const char* utility, AttrList* attributes,
                   char* out_msg, ULVError* error) {
    if (out_msg) std::memset(out_msg, 0, kOutMsgSize);
    AttrList sect{};
    int rc = loadSubtable(param_file, section, &sect, error);
    if (rc != 1) return rc;
    ArgvList list;
    setCommandName(list, utility);
    makeCommandLine(list, attributes);
    makeCommandLine(list, &sect);
    ULVAPI_utils_release_attr(&sect);

    std::vector<char*> argv;
    for (auto& e : list.entries) argv.push_back(e.data());
    char* text = nullptr;
    rc = AG_UTIL_main_marked(static_cast<int>(argv.size()), argv.data(), list.is_value.data(), &text);
    const char* shown = text ? text : "";
    if (out_msg) std::snprintf(out_msg, kOutMsgSize, "%s", shown);
    if (rc != AG_UTIL_RC_OK) ULVAPI_UTILS_ErrorSet(error, rc, "%.*s", kOutMsgSize - 1, shown);
    std::free(text);
    return rc;
}

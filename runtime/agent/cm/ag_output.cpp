// The open, read and close of a job's output: through its control module's SYSOUT object, or as
// an output link (a file the agent reads itself). The download and the tracker read outputs
// through them.
//
// Request values become part of a link's file name: a template value that could leave the
// SYSOUT directory ('\\', '/', "..", a drive prefix, a control character) fails the template as a
// missing attribute does, and so does a resolved name that does not stay under SYSOUT.
#include "runtime/agent/cm/ag_output.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/dsect_list.h"

namespace {

// Data_Open indexes this table by link type when it traces a link, so the order has to follow the
// ULV_LINK_ constants 0 to 4.
const char* const kLinkNames[] = {"NONE", "FILENAME", "FP", "HTTP", "FTP"};

// Per thread: the last statement-id template and its match expression, and whether link text
// loses its non-printable characters (decided at each open from that connection's settings).
thread_local std::string t_last_template;
thread_local std::string t_match;
// Set by AG_DWNSYS_Data_Open and used by read_from_link, so a read follows the latest open made on
// its own thread.
thread_local bool t_eliminate = false;

// The first entry whose name matches exactly, case included. The pointer leads into the list
// itself, which is how read_from_link writes its results into the caller's values.
Attr* find_attr(AttrList* list, const char* name) {
    if (list == nullptr || list->Attributes == nullptr) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        Attr& a = list->Attributes[i];
        if (a.name != nullptr && std::strcmp(a.name, name) == 0) return &a;
    }
    return nullptr;
}

// A missing attribute and one with a null value both come back as nullptr. The text still belongs
// to the list.
const char* attr_value(AttrList* list, const char* name) {
    Attr* a = find_attr(list, name);
    return a != nullptr && a->value != nullptr ? a->value : nullptr;
}

void set_error(ULVError* err, int code, const char* text) {
    if (err == nullptr) return;
    err->code = code;
    std::snprintf(err->text, sizeof err->text, "%s", text);
}

// A request value that may stand in a file name under SYSOUT.
bool safe_name_part(const std::string& v) {
    if (v.find('\\') != std::string::npos || v.find('/') != std::string::npos) return false;
    // Refused anywhere in the value, even inside "a..b", which is stricter than the
    // whole-component test in stays_under.
    if (v.find("..") != std::string::npos) return false;
    if (v.size() >= 2 && v[1] == ':') return false;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, fall
    // below 0x20 and be refused.
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The resolved name stays under SYSOUT: relative, no ".." component, no drive.
bool stays_under(const std::string& name) {
    // Checked on the finished name because harmless parts can join into a harmful one: "%A%%B%"
    // with "." for both passes safe_name_part twice, yet resolves to "..".
    if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
    if (name.find(':') != std::string::npos) return false;
    std::size_t start = 0;
    // Walks the components between separators. For "a\.." it compares "a", then "..", and refuses.
    // The last component sets start to size + 1, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("\\/", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Returns 1 with a newly allocated link in *out, which the caller then owns, or 2 after tracing,
// with *out left as it was.
int resolve_filename_template(const char* tmpl, AttrList* request, ULVLinkHandle** out) {
    static const char* const fn = "ag_dwnsys_resolve_filename_template";
    char path[OS_FILE_PATH_SIZE] = "";
    if (std::strcmp(tmpl, "*DEFAULT") == 0) {
        const char* const keys[] = {"ORDERNO", "RUNNO"};
        // Both attributes are proved present here because the calls below use their values without
        // a null test.
        for (const char* k : keys) {
            if (attr_value(request, k) == nullptr) {
                OS_DIAG_trace("%s: ERROR failed to get attribute '%s'", fn, k);
                return 2;
            }
        }
        int run = 0;
        char name[OS_FILE_PATH_SIZE] = "";
        char file[OS_FILE_PATH_SIZE] = "";
        char probe[OS_FILE_PATH_SIZE] = "";
        std::snprintf(name, sizeof name, "%s", attr_value(request, "ORDERNO"));
        // The order counts: run has to be parsed before OS_FILE_build_filetype uses it to fill
        // path. The path built in probe is not read; only the call's result matters.
        if (AG_JOBFILE_build_path(name, attr_value(request, "RUNNO"), AG_JOBFILE_STATUS, probe, sizeof probe) != 1 ||
            AG_JOBFILE_parse_runno(attr_value(request, "RUNNO"), &run) != 1 ||
            OS_FILE_build_filetype(name, run, path, file, OS_FILE_TYPE_SYSOUT) != 1) {
            OS_DIAG_trace("%s: Failed to resolve Output file name Template '%s'", fn, tmpl);
            return 2;
        }
    } else {
        std::string resolved;
        const char* p = tmpl;
        // Copies literal text and replaces each %NAME% with the request's value:
        // "JOB_%ORDERNO%.txt" with ORDERNO "00A1" becomes "JOB_00A1.txt", and later
        // "SYSOUT\JOB_00A1.txt".
        while (*p != '\0') {
            const char* open = std::strchr(p, '%');
            const char* close = open != nullptr ? std::strchr(open + 1, '%') : nullptr;
            // A '%' without a partner is ordinary text, so the rest of the template is copied
            // unchanged and the loop ends.
            if (open == nullptr || close == nullptr) {
                resolved += p;
                break;
            }
            resolved.append(p, static_cast<std::size_t>(open - p));
            const std::string name(open + 1, static_cast<std::size_t>(close - open - 1));
            const char* value = attr_value(request, name.c_str());
            if (value == nullptr || !safe_name_part(value)) {
                OS_DIAG_TRACE(1, "%s: Attribute '%s' does not exist. Output file name Template '%s' is not valid", fn,
                              name.c_str(), tmpl);
                OS_DIAG_trace("%s: Failed to resolve Output file name Template '%s'", fn, tmpl);
                return 2;
            }
            resolved += value;
            p = close + 1;
        }
        // The snprintf test refuses a path that would be cut, since a shortened name could point
        // to a different file.
        if (resolved.size() > 511 || !stays_under(resolved) ||
            std::snprintf(path, sizeof path, "SYSOUT\\%s", resolved.c_str()) >= static_cast<int>(sizeof path)) {
            OS_DIAG_trace("%s: Failed to resolve Output file name Template '%s'", fn, tmpl);
            return 2;
        }
    }
    // Zeroed memory is relied on: LinkFile starts null and StmtIdTemplate stays empty if the
    // connection has no template setting. Data_Close frees the link, or Data_Open does when the
    // file can't be opened.
    auto* link = static_cast<ULVLinkHandle*>(std::calloc(1, sizeof(ULVLinkHandle)));
    if (link == nullptr) {
        OS_DIAG_trace("%s: Problem in allocating ULVLinkHandle structure", fn);
        return 2;
    }
    link->LinkType = ULV_LINK_FILENAME;
    std::snprintf(link->LinkAddr, sizeof link->LinkAddr, "%s", path);
    *out = link;
    return 1;
}

// The statement-id template's parts before and after "%STMT%"; false when it has none.
bool split_template(const char* tmpl, std::string* before, std::string* after) {
    // Only the first "%STMT%" splits the template; the 6 below is its length. "==> %STMT% <=="
    // gives "==> " and " <==".
    const char* at = std::strstr(tmpl, "%STMT%");
    if (at == nullptr) return false;
    before->assign(tmpl, static_cast<std::size_t>(at - tmpl));
    after->assign(at + 6);
    return true;
}

// Turns the template into a wildcard expression, "==> %STMT% <==" into "==> * <==*", and keeps it
// until another template arrives. The closing '*' lets a line carry trailing blanks.
bool is_statement(const char* tmpl, const char* line) {
    if (tmpl == nullptr || tmpl[0] == '\0') return false;
    if (t_last_template != tmpl) {
        // Remembered even when the template proves invalid, so its error is traced once and not
        // for every line read. The empty t_match then makes each line an ordinary one.
        t_last_template = tmpl;
        std::string before;
        std::string after;
        if (!split_template(tmpl, &before, &after)) {
            OS_DIAG_trace("%s: Error. '%s' not found in template '%s'. Invalid template will be ignored",
                          "ag_dwnsys_isStatement", "%STMT%", tmpl);
            t_match.clear();
        } else {
            t_match = before + "*" + after + "*";
        }
    }
    return !t_match.empty() && GM_STR_wildcard_match(line, t_match.c_str()) == 1;
}

// The statement id of a statement line.
std::string exclude_stmtid(const char* tmpl, const char* line) {
    // Cuts the id out by length: "==> STEP1 <==" has 13 characters, 4 before and 4 after the id,
    // which leaves 5, "STEP1". Trailing blanks go first because they would shift that count.
    std::string before;
    std::string after;
    split_template(tmpl, &before, &after);
    std::string s = line;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Without this test the unsigned subtraction below would wrap round for a short line.
    if (s.size() < before.size() + after.size()) return "";
    return s.substr(before.size(), s.size() - before.size() - after.size());
}

void eliminate_nonprintable(char* text) {
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != '\0'; ++p) {
        // Each byte is replaced singly, so the length stays the same and a multi-byte character
        // becomes several blanks. Newline and tab survive as white space; '\r' is named because it
        // would too.
        if (*p == '\r' || *p >= 128 || (!std::isprint(*p) && !std::isspace(*p))) *p = ' ';
    }
}

// One line of the link file (without its newline) into buf of size bytes; whole tells whether
// the line ended within it. false at the end of the file.
bool next_line(ULVLinkHandle* link, char* buf, int size, bool* whole) {
    // A line longer than size - 1 characters comes in pieces: with size 10, a 12-character line
    // gives 9 characters with whole false, then 3 with whole true.
    buf[0] = '\0';
    if (link->LinkFile == nullptr || link->LinkFile->stream == nullptr || size < 2) return false;
    if (std::fgets(buf, size, link->LinkFile->stream) == nullptr) return false;
    std::size_t n = std::strlen(buf);
    *whole = n > 0 && buf[n - 1] == '\n';
    if (*whole) buf[--n] = '\0';
    // An empty line also has n 0, but its newline made whole true, so it counts as a line and
    // doesn't end the output.
    if (n == 0 && !*whole) return false;
    return true;
}

// Returns 0 for a line delivered, 1 for an error described in err and 2 when there is nothing more
// to read. The attributes in out choose the form: TEXT for viewing, otherwise ONSTMT with ONCODE.
int read_from_link(ULVLinkHandle* link, AttrList* in, AttrList* out, ULVError* err) {
    if (link == nullptr) {
        set_error(err, 1, "Handle is NULL.");
        return 1;
    }
    if (link->LinkFile == nullptr) {
        set_error(err, 1, "File Pointer is NULL.");
        return 1;
    }
    const char* nav = attr_value(in, "NAVIGATE");
    if (nav == nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "keyword %s not found", "NAVIGATE");
        set_error(err, 1, text);
        return 1;
    }
    if (std::strcmp(nav, "NEXT") != 0) {
        char text[256];
        std::snprintf(text, sizeof text, "'%s' value '%s' is invalid", "NAVIGATE", nav);
        set_error(err, 1, text);
        return 1;
    }
    const char* tmpl = link->StmtIdTemplate;
    // The last byte of StmtIdTemplate is a separate flag behind the template's terminator, not
    // part of its text.
    const bool exclude = link->StmtIdTemplate[ULV_LINK_STMT_SIZE - 1] == 'Y';
    Attr* text = find_attr(out, "TEXT");
    if (text != nullptr) {
        // One byte is held back for the newline added below: with value_size 10, next_line gets 9
        // and stores at most 8 characters, so newline and terminator still fit.
        const int capacity = static_cast<int>(text->value_size) - 1;
        text->value[0] = '\0';
        if (capacity < 2) return 2;
        bool whole = false;
        if (!next_line(link, text->value, capacity, &whole)) {
            text->value[0] = '\0';
            return 2;
        }
        // With the exclude flag set, a statement line is shown as its bare id, without the
        // template text around it.
        if (exclude && is_statement(tmpl, text->value)) {
            const std::string id = exclude_stmtid(tmpl, text->value);
            std::snprintf(text->value, static_cast<std::size_t>(capacity), "%s", id.c_str());
        }
        // Puts back the newline that next_line removed. The clean-up that follows leaves it alone.
        std::strcat(text->value, "\n");
        if (t_eliminate) eliminate_nonprintable(text->value);
        return 0;
    }
    Attr* stmt = find_attr(out, "ONSTMT");
    Attr* code = find_attr(out, "ONCODE");
    if (stmt == nullptr || code == nullptr) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "keyword %s not found", stmt == nullptr ? "ONSTMT" : "ONCODE");
        set_error(err, 1, msg);
        return 1;
    }
    const int stmt_cap = static_cast<int>(stmt->value_size) - 1;
    const int code_cap = static_cast<int>(code->value_size) - 1;
    if (stmt_cap < 1 || code_cap < 1) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "keyword %s size not found", stmt_cap < 1 ? "ONSTMT" : "ONCODE");
        set_error(err, 1, msg);
        return 1;
    }
    // Each call delivers one kind of line. A statement line fills ONSTMT and leaves ONCODE empty;
    // another line fills ONCODE and doesn't touch ONSTMT.
    code->value[0] = '\0';
    std::string line;
    // The rest of an overlong line goes out before the file is read again, which keeps the text in
    // order. It is cleared here because the end of this function may store a new rest.
    if (link->Pending[0] != '\0') {
        line = link->Pending;
        link->Pending[0] = '\0';
    } else {
        // Static per thread, which keeps 32 KB off the stack. It is as large as Pending, so the
        // rest of a line read here fits there.
        static thread_local char buf[ULV_LINK_PENDING_SIZE];
        bool whole = false;
        if (!next_line(link, buf, sizeof buf, &whole)) return 2;
        line = buf;
    }
    if (is_statement(tmpl, line.c_str())) {
        const std::string id = exclude_stmtid(tmpl, line.c_str());
        std::snprintf(stmt->value, static_cast<std::size_t>(stmt_cap), "%s", id.c_str());
        return 0;
    }
    // With an ONCODE value_size of 11, fit is 9: a 20-character line is delivered as 9, 9 and 2
    // characters over three calls, with the rest waiting in Pending.
    const std::size_t fit = static_cast<std::size_t>(code_cap - 1);
    std::snprintf(code->value, fit + 1, "%s", line.c_str());
    if (line.size() > fit) std::snprintf(link->Pending, sizeof link->Pending, "%s", line.c_str() + fit);
    return 0;
}

}  // namespace

// Returns 7 when the handle is a ULVLinkHandle, 1 for a failure found here, otherwise the module's
// own result. Read and Close cast the handle by their is_link argument, so it has to be nonzero
// exactly for handles opened with 7.
int AG_DWNSYS_Data_Open(ObjectMethods* sysout, BeConnection* connection, void** data_handle,
                        ULVLIST_handle_typ* params, AttrList* request, ULVError* err) {
    static const char* const fn = "AG_DWNSYS_Data_Open";
    char* v = nullptr;
    // A REQTYPE already set by the caller is kept; DWNSYS is only the default.
    if (GM_PARAM_list_get_ptr(params, "REQTYPE", &v) != 1 && GM_PARAM_list_set(params, "REQTYPE", "DWNSYS") != 1) {
        OS_DIAG_trace("%s: Failed to set attr %s.", fn, "REQTYPE");
        return 1;
    }
    char enabled[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get("CONFIG", "CM_OUTPUT_IS_LINK_ENABLED", enabled);
    // Links are disabled only by a setting that begins with 'N'; an empty one counts as "Y".
    if (GM_PARAM_list_set(params, "IS_LINK_ENABLED", enabled[0] == 'N' ? "N" : "Y") != 1) {
        OS_DIAG_trace("%s: Failed to set attr %s.", fn, "IS_LINK_ENABLED");
        return 1;
    }
    // The request is rebuilt from params, so this has to follow the two settings above for them to
    // be included. What request held before is released, and file name templates are resolved
    // against the new list.
    AG_DSECT_release_attr(request);
    AG_DSECT_list2attr(params, request);

    AttrList* cm = connection != nullptr ? &connection->Attributes : nullptr;
    // Decided at each open: one thread may read the outputs of many modules.
    char i18n[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get("CONFIG", "I18N", i18n);
    const char* elim = attr_value(cm, "CM_OUTPUT_ELIMINATE_NONPRINTABLE");
    // Elimination blanks every byte from 128 up, which would destroy multi-byte text, so it stays
    // off when I18N is CJK.
    t_eliminate = elim != nullptr && std::strcmp(elim, "Y") == 0 && std::strcmp(i18n, "CJK") != 0;

    int rc;
    ULVLinkHandle* link = nullptr;
    const char* tmpl = attr_value(cm, "CM_OUTPUT_FILENAME_TEMPLATE");
    // A file name template on the connection takes precedence: the agent makes the link itself and
    // the module's DataOpen isn't called.
    if (tmpl != nullptr) {
        rc = resolve_filename_template(tmpl, request, &link) == 1 ? 7 : 1;
        if (rc == 7) {
            // FromModule records who made the link, and with that who disposes of it: 0 means the
            // agent frees it, 1 that the module's DataClose is called.
            link->FromModule = 0;
            *data_handle = link;
        }
    } else {
        rc = sysout->DataOpen(connection, data_handle, request, err);
        if (rc == 7) {
            link = static_cast<ULVLinkHandle*>(*data_handle);
            if (link == nullptr) return 1;
            link->FromModule = 1;
        }
    }
    if (rc == 7) {
        // Only file name links are opened here; for other types LinkFile stays as the module set
        // it.
        if (link->LinkType == ULV_LINK_FILENAME) {
            if (OS_FILE_fopen(link->LinkAddr, &link->LinkFile, 0) != 1) {
                OS_DIAG_trace("%s: Failed to open link file '%s'. cm_rc=%d", fn, link->LinkAddr, rc);
                link->LinkFile = nullptr;
                // Only the agent's own link may be freed. Clearing the handle keeps the caller
                // from using freed memory.
                if (link->FromModule == 0) {
                    std::free(link);
                    *data_handle = nullptr;
                }
                set_error(err, 1, "Failed to open the output file");
                return 1;
            }
        }
        const char* st = attr_value(cm, "CM_OUTPUT_STMTID_TEMPLATE");
        // The size of 99 allows 98 characters and a terminator at [98], so the flag at [99] is
        // never overwritten.
        if (st != nullptr) std::snprintf(link->StmtIdTemplate, ULV_LINK_STMT_SIZE - 1, "%s", st);
        const char* ex = attr_value(cm, "CM_OUTPUT_STMTID_EXCLUDE_IN_VIEW");
        if (ex != nullptr) link->StmtIdTemplate[ULV_LINK_STMT_SIZE - 1] = ex[0];
        link->Pending[0] = '\0';
        // The type may come from a module, so a value outside 0 to 4 is traced as NONE and can't
        // index past the table. The number itself is traced unchanged.
        const int type = link->LinkType >= 0 && link->LinkType <= 4 ? link->LinkType : 0;
        OS_DIAG_TRACE(1, "%s: >>> LinkType                = %d (%s)", fn, link->LinkType, kLinkNames[type]);
        OS_DIAG_TRACE(1, "%s: >>> LinkAddr                = '%s'", fn, link->LinkAddr);
        OS_DIAG_TRACE(1, "%s: >>> StmtIdTemplate          = '%s'", fn, link->StmtIdTemplate);
        OS_DIAG_TRACE(1, "%s: >>> FromModule              = %d", fn, link->FromModule);
    }
    return rc;
}

int AG_DWNSYS_Data_Read(ObjectMethods* sysout, BeConnection* connection, void* data_handle, int is_link, AttrList* in,
                        AttrList* out, ULVError* err) {
    // Links are read by the agent without calling the module; for other handles the result is
    // whatever the module's DataRead returns.
    if (is_link != 0) return read_from_link(static_cast<ULVLinkHandle*>(data_handle), in, out, err);
    OS_DIAG_TRACE(2, "Method = ULVAPI_SYSOUT_DATA_READ");
    return sysout->DataRead(connection, data_handle, in, out, err);
}

int AG_DWNSYS_Data_Close(ObjectMethods* sysout, BeConnection* connection, void* data_handle, int is_link,
                         ULVError* err) {
    static const char* const fn = "AG_DWNSYS_Data_Close";
    if (is_link != 0) {
        auto* link = static_cast<ULVLinkHandle*>(data_handle);
        // The file is closed whoever made the link. Clearing LinkFile matters for a module's link,
        // which is still passed to DataClose below and must not carry a closed file.
        if (link != nullptr && link->LinkFile != nullptr) {
            OS_FILE_fclose(link->LinkFile);
            link->LinkFile = nullptr;
        }
        // A null link also ends here with 0, as free accepts null. A module's link goes on to
        // DataClose, since the module made it.
        if (link == nullptr || link->FromModule == 0) {
            OS_DIAG_TRACE(3, "%s: Link created locally. No need for ULVAPI DATA_CLOSE", fn);
            std::free(link);
            return 0;
        }
    }
    // These are local arrays, so the IS_LINK attribute is valid only during the DataClose call.
    // The value size of 2 includes the terminator.
    char name[] = "IS_LINK";
    char value[2] = {is_link != 0 ? 'Y' : 'N', '\0'};
    Attr item{name, value, sizeof value};
    AttrList in{1, &item, 0};
    return sysout->DataClose(connection, data_handle, &in, err);
}

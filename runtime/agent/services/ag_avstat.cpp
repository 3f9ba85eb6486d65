// Account availability files and the periodic availability tests.
#include "runtime/agent/services/ag_avstat.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/cm/ag_cm_data.h"
#include "runtime/agent/cm/ag_uda_text.h"
#include "runtime/agent/services/ag_target_thread.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"

namespace {

// Every entry found here counts as a status file: the listing filters nothing, and the clearing
// step deletes whatever it lists. Nothing else may therefore be stored in this directory.
constexpr const char* kDir = "DATA\\av_status";
// Run number handed to the name builder for the lasting file of an account. kTempRun asks for the
// temporary name used while an existing file is replaced, and the loader passes 0 because it
// already has the complete name.
constexpr int kUnavRun = 1;
constexpr int kTempRun = 2;

// Null members mean that the runtime's own fork and rename are used. The choice is made at each
// call, so replaced hooks take effect at once.
AG_AVSTAT_HOOKS g_hooks{};

// The pass state, on the listener's thread.
struct PassState {
    // Makes the first check pass a test of all accounts, whatever the two times below hold.
    bool startup = true;
    // Seconds as given by GM_TIME_time, as in last_unav. Both move when a test is started, not
    // when its threads finish.
    std::int64_t last_all = 0;
    std::int64_t last_unav = 0;
    // Answers of ag_avstat_is_supported, kept for the life of the process: a module whose
    // parameter changes later keeps its first answer. The two lists have no lock, so they may be
    // used only by the thread that runs the check pass; the forked tests do not touch them.
    std::vector<std::string> supported;
    std::vector<std::string> unsupported;
};
PassState g_pass;

// Copies a value into a fixed field and traces when it does not fit. With the 30-byte cm field, a
// value of 35 characters keeps its first 29 and the terminating null; one of exactly 29 is kept
// whole.
void copy_cut(char* out, std::size_t size, const std::string& value, const char* what) {
    if (value.size() >= size) OS_DIAG_TRACE(2, "%s: value of %s cut to %zu characters", "GM_AVSTAT", what, size - 1);
    std::snprintf(out, size, "%.*s", static_cast<int>(size - 1), value.c_str());
}

// The file name and path of (cm, account) in the form of the run (unav or temp). The module's
// name is normalised like the account's, so that no answer can leave the directory.
int build_name(const char* cm, const char* account, int run, char* fullname, char* filename) {
    // The account goes to the builder in filename, which is both input and output: on return
    // callers use it as the bare file name that belongs to fullname.
    char name[OS_FILE_PATH_SIZE] = "";
    os_file_normalize_filename(cm, name, sizeof name);
    std::snprintf(filename, OS_FILE_PATH_SIZE, "%s", account);
    return OS_FILE_build_filetype(name, run, fullname, filename, OS_FILE_TYPE_AV_STATUS);
}

// One stat of the exact name: a file that differs only in case is another account's.
bool exists_exactly(const char* fullname, const char* filename) {
    const std::string os = plat::os_path(fullname);
    const auto slash = os.rfind('/');
    const std::string base = slash == std::string::npos ? os : os.substr(slash + 1);
    // The name is compared byte by byte first, so the disk is asked only when the platform path
    // still ends in exactly the name that was built.
    return base == filename && plat::exists(os);
}

// Appends all names before anything is done with them, so callers can read or delete the files
// after the listing is closed instead of changing the directory while it is being walked.
bool list_dir(std::vector<std::string>* names, const char* fn) {
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, kDir) != 1) {
        OS_DIAG_trace("%s: failed in OS_FILE_dir_open of directory : %s", fn, kDir);
        return false;
    }
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, name) == 1) names->emplace_back(name);
    OS_FILE_dir_close(listing);
    return true;
}

int rename_file(const char* from, const char* to) {
    return (g_hooks.rename != nullptr ? g_hooks.rename : OS_FILE_rename)(from, to);
}

int write_line(fd_reg* file, const char* name, const char* value) {
    // An empty value leaves no line at all. The loader zeroes the record before it fills it, so
    // the field comes back empty just the same.
    if (value == nullptr || value[0] == '\0') return 1;
    // Whole, however long the value: a cut line would lose its end of line and run into the next.
    const std::string line = std::string(name) + " " + value + "\n";
    if (OS_FILE_fwrite(line.data(), line.size(), file) != 1) {
        OS_DIAG_TRACE(1, "%s error writing to the status file", "gm_avstat_writeNamedValue");
        return 2;
    }
    return 1;
}

int fork_thread(const char* cm, OS_PROC_thread_fn fn, const char* label) {
    // The block has the full fixed size and is zeroed, so that no stray stack bytes travel to the
    // thread behind the module name.
    char block[OS_PROC_FORK_DATA_SIZE] = {};
    std::snprintf(block, sizeof block, "%s", cm);
    return (g_hooks.fork != nullptr ? g_hooks.fork : OS_PROC_fork)(block, fn, label);
}

}  // namespace

void AG_AVSTAT_set_hooks_for_test(const AG_AVSTAT_HOOKS* hooks) {
    // The struct is copied, so the caller's may go out of scope. With the pass state reset, the
    // next check behaves as at agent startup.
    g_hooks = hooks != nullptr ? *hooks : AG_AVSTAT_HOOKS{};
    g_pass = PassState{};
}

// ---------------------------------------------------------------- the files

int gm_avstat_set_status(AvStatus_Record* record, int status) {
    static const char* const kFn = "GM_AVSTAT_set_account_status";
    if (record == nullptr) return 2;
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    int rc = build_name(record->cm, record->account, kUnavRun, fullname, filename);
    if (rc != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to build account availability file name for CM '%s' account '%s'", kFn,
                      record->cm, record->account);
        return rc;
    }
    // One stat for the directory and one for the exact name, whatever the number of files.
    if (OS_FILE_is_directory(kDir) != 1) {
        OS_DIAG_trace("%s: failed in OS_FILE_dir_open of directory : %s", kFn, kDir);
        return 2;
    }
    // Decides both later steps: whether there is anything to delete, and whether new content must
    // go through a temporary file.
    const bool exists = exists_exactly(fullname, filename);

    // The error code in the agent's form: up to three characters of the module, four digits.
    const long code = std::labs(std::atol(record->errcode));
    char prefix[4] = "";
    std::snprintf(prefix, sizeof prefix, "%.3s", record->cm);
    std::snprintf(record->errcode, sizeof record->errcode, "%s%04u", prefix,
                  static_cast<unsigned>(code % 100000000));

    rc = 1;
    switch (status) {
        case AVSTAT_AVAILABLE:
        case AVSTAT_DISABLED:
        case AVSTAT_NOT_FOUND:
            OS_DIAG_TRACE(3, "%s: set account %s for application %s to %s ", kFn, record->account, record->cm,
                          status == AVSTAT_AVAILABLE ? "available" : status == AVSTAT_DISABLED ? "disabled"
                                                                                                : "not found");
            // Having no file is the normal state of a usable account, so there is nothing to do
            // then and the result stays 1.
            if (exists) {
                rc = OS_FILE_delete(fullname);
                if (rc != 1) OS_DIAG_trace("%s: failed to delete status file : %s", kFn, fullname);
            }
            break;
        case AVSTAT_UNAVAILABLE: {
            OS_DIAG_TRACE(3, "%s: set account %s for application %s to unavailable.", kFn, record->account,
                          record->cm);
            char tempname[OS_FILE_PATH_SIZE] = "";
            char tempfile[OS_FILE_PATH_SIZE] = "";
            // A first report is written straight under its final name. Only a repeated one needs
            // the temporary name, because there an older file has to survive until the new one is
            // complete.
            if (exists && build_name(record->cm, record->account, kTempRun, tempname, tempfile) != 1) return 2;
            const char* target = exists ? tempname : fullname;
            fd_reg* file = nullptr;
            if (OS_FILE_fopen(target, &file, 6) != 1 || file == nullptr) {
                OS_DIAG_trace(exists ? "%s: failed to create availability temporary status file : %s"
                                     : "%s: failed to create availability status file : %s",
                              kFn, target);
                return 2;
            }
            // The file name is built from normalised names, so these lines are what keeps the
            // record's own spelling of module and account. Their order does not matter to the
            // loader, which goes by the keyword.
            write_line(file, "AV_CM_NAME", record->cm);
            write_line(file, "AV_ACCOUNT_NAME", record->account);
            write_line(file, "AV_ERRCDE", record->errcode);
            write_line(file, "AV_ERRMSG", record->errmsg);
            // Closed before the rename, so that the finished content is in the file when it takes
            // over the final name.
            OS_FILE_fclose(file);
            // Renamed over the old file: a failed rename keeps the old one.
            if (exists && rename_file(tempname, fullname) != 1) {
                OS_DIAG_trace("%s: failed to rename availability status file : %s", kFn, fullname);
                // A temporary file left behind would be listed like any other and show the account
                // a second time.
                OS_FILE_delete(tempname);
                rc = 2;
            }
            break;
        }
        default:
            OS_DIAG_trace("%s: Wrong account status - %d", kFn, status);
            break;
    }
    OS_DIAG_TRACE(4, "%s Exit. rc=%d", kFn, rc);
    return rc;
}

// The message layer's recorder of an account reported unavailable with a job.
int gm_avstat_record_account_status(char* record, unsigned status) {
    // The cast relies on AvStatus_Record holding nothing but char arrays, so it needs no
    // alignment, and on the size check in the header. The errcode is rewritten in the caller's own
    // bytes.
    return gm_avstat_set_status(reinterpret_cast<AvStatus_Record*>(record), static_cast<int>(status));
}

int gm_avstat_load_from_file(const char* file_name, AvStatus_Record* record) {
    static const char* const kFn = "gm_avstat_load_from_file";
    char name[OS_FILE_PATH_SIZE] = "";
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    // A writable copy, because the builder takes the file name in a buffer that it may change.
    std::snprintf(filename, sizeof filename, "%s", file_name);
    if (OS_FILE_build_filetype(name, 0, fullname, filename, OS_FILE_TYPE_AV_STATUS) != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to get account availability full path for '%s'", kFn, file_name);
        return 54;
    }
    // The directory holds plain files only, never tables kept in the key store: the disk open
    // spares the key-store lookup, and one read takes the whole file (four short lines).
    fd_reg* file = nullptr;
    if (os_file_fopen(fullname, &file, 0) != 1 || file == nullptr) {
        OS_DIAG_TRACE(1, "%s: Failed to load information from '%s'. rc = %d", kFn, fullname, 2);
        return 2;
    }
    std::string text;
    char chunk[4096];
    // The bytes are appended before the result is looked at, so a last, partly filled chunk is
    // kept even when the read reports the end with something other than 1. A read error ends the
    // loop in the same way, with the text gathered so far.
    for (;;) {
        std::size_t n = 0;
        const int rc = OS_FILE_fread(chunk, sizeof chunk, &n, file);
        text.append(chunk, n);
        if (rc != 1 || n == 0) break;
    }
    OS_FILE_fclose(file);
    // Cleared only once the file could be opened: on a failure the caller's record keeps what it
    // held before the call.
    std::memset(record, 0, sizeof *record);
    std::string_view rest = text;
    // Splits the text into lines without copying it. The last line may lack its end of line, and
    // carriage returns at the end of a line are dropped.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view l = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // Only the first blank separates, so "AV_ERRMSG no such host" gives the value "no such
        // host" with its blanks. A line without a blank has an empty value, an unknown keyword is
        // passed over, and of a repeated keyword the last line wins.
        const std::size_t blank = l.find(' ');
        const std::string_view key = l.substr(0, blank);
        const std::string value(blank == std::string_view::npos ? std::string_view() : l.substr(blank + 1));
        if (key == "AV_CM_NAME") copy_cut(record->cm, sizeof record->cm, value, "AV_CM_NAME");
        if (key == "AV_ACCOUNT_NAME") copy_cut(record->account, sizeof record->account, value, "AV_ACCOUNT_NAME");
        if (key == "AV_ERRCDE") copy_cut(record->errcode, sizeof record->errcode, value, "AV_ERRCDE");
        if (key == "AV_ERRMSG") copy_cut(record->errmsg, sizeof record->errmsg, value, "AV_ERRMSG");
        if (key == "AV_ADDINFO") copy_cut(record->addinfo, sizeof record->addinfo, value, "AV_ADDINFO");
    }
    return 1;
}

int gm_avstat_get_cm_account_from_file(const char* file_name, char* cm, std::size_t cm_size, char* account,
                                       std::size_t account_size) {
    AvStatus_Record r{};
    // Both names must come from the lines; with only one of them present, the pair is taken from
    // the file name instead, so that the two never come from different sources.
    if (gm_avstat_load_from_file(file_name, &r) == 1 && r.cm[0] != '\0' && r.account[0] != '\0') {
        std::snprintf(cm, cm_size, "%s", r.cm);
        std::snprintf(account, account_size, "%s", r.account);
        return 1;
    }
    // Files of earlier versions hold no names: "<cm>_<account>.unav", split by hand and cut.
    cm[0] = '\0';
    account[0] = '\0';
    const std::string name = file_name;
    // "PAYROLL_joe_a.unav" gives module "PAYROLL" and account "joe_a", as the first underscore
    // ends the module. The first dot after it must start the ending: "PAYROLL_joe.a.unav" leaves
    // "a.unav" behind the dot and gives no names. Both parts need at least one character.
    const auto underscore = name.find('_');
    const auto dot = underscore == std::string::npos ? std::string::npos : name.find('.', underscore + 1);
    if (underscore == std::string::npos || underscore == 0 || dot == std::string::npos || dot == underscore + 1 ||
        name.substr(dot + 1) != "unav") {
        OS_DIAG_TRACE(3, "%s: CM and Account names are not extracted from file name'%s'",
                      "gm_avstat_get_cm_account_from_file", file_name);
        return 1;
    }
    const std::string c = name.substr(0, underscore);
    const std::string a = name.substr(underscore + 1, dot - underscore - 1);
    if (c.size() >= cm_size || a.size() >= account_size) {
        OS_DIAG_TRACE(2, "%s: names of file '%s' cut to %zu and %zu characters", "gm_avstat_get_cm_account_from_file",
                      file_name, cm_size - 1, account_size - 1);
    }
    std::snprintf(cm, cm_size, "%.*s", static_cast<int>(cm_size - 1), c.c_str());
    std::snprintf(account, account_size, "%.*s", static_cast<int>(account_size - 1), a.c_str());
    return 1;
}

int GM_AVSTAT_get_unavailable_cmlist(std::vector<std::string>* cms) {
    static const char* const kFn = "GM_AVSTAT_get_unavailable_cmlist";
    cms->clear();
    std::vector<std::string> names;
    if (!list_dir(&names, kFn)) return 2;
    for (const std::string& n : names) {
        // The same sizes as the cm and account fields of AvStatus_Record, so names read from a
        // file's lines are not cut here.
        char cm[30] = "";
        char account[128] = "";
        gm_avstat_get_cm_account_from_file(n.c_str(), cm, sizeof cm, account, sizeof account);
        // A file whose module cannot be told is left out, as no test could be started for it.
        if (cm[0] == '\0') continue;
        bool known = false;
        // A linear search keeps the listing order, with the place of a module set by its first
        // file.
        for (const std::string& c : *cms) known = known || c == cm;
        if (!known) cms->emplace_back(cm);
    }
    if (cms->empty()) OS_DIAG_TRACE(4, "%s: Unavailable CM's list is empty", kFn);
    return 1;
}

namespace {

// Reads the directory's files one by one into one record and hands each that belongs to cm
// ("All": every one) to on_record: the ping walks a thousand files without holding a thousand
// 2 KB records. 1, or 2 when the directory cannot be listed.
template <typename F>
int walk_unavailable(const char* cm, int short_info, const char* fn, F on_record) {
    std::vector<std::string> names;
    if (!list_dir(&names, fn)) return 2;
    // A null module name asks for all modules, like "All".
    const std::string wanted = cm != nullptr ? cm : "All";
    AvStatus_Record r;
    for (const std::string& n : names) {
        std::memset(&r, 0, sizeof r);
        const int rc = gm_avstat_load_from_file(n.c_str(), &r);
        // One unreadable file does not end the walk. A file can also be gone by now, because test
        // threads delete files while the names listed earlier are worked through.
        if (rc != 1) {
            OS_DIAG_trace("%s: Failed to read information from file : %s. rc=%d", fn, n.c_str(), rc);
            continue;
        }
        if (r.cm[0] == '\0') {
            OS_DIAG_TRACE(3, "%s: File '%s' does not contain CM and account names (pre V21)", fn, n.c_str());
            gm_avstat_get_cm_account_from_file(n.c_str(), r.cm, sizeof r.cm, r.account, sizeof r.account);
        }
        // Compared only after the names have been completed from the file name; otherwise files
        // without name lines would be missed for their module. A file with no module name at all
        // is handed on only for "All".
        if (wanted != "All" && wanted != r.cm) continue;
        if (short_info) {
            r.errcode[0] = '\0';
            r.errmsg[0] = '\0';
            r.addinfo[0] = '\0';
        }
        on_record(r);
    }
    return 1;
}

}  // namespace

int GM_AVSTAT_get_unavailable_account(const char* cm, std::vector<AvStatus_Record>* records, int short_info) {
    records->clear();
    // The record passed to the callback is reused for the next file, so each one is copied into
    // the vector.
    return walk_unavailable(cm, short_info, "GM_AVSTAT_get_unavailable_account",
                            [&](const AvStatus_Record& r) { records->push_back(r); });
}

int GM_AVSTAT_getAvailabilityIntervals(int* all_interval, int* unavailable_interval) {
    static const char* const kFn = "GM_AVSTAT_getAvailabilityIntervals";
    char value[GM_PARAM_GET_SIZE] = "";
    // Defaults in seconds, kept when a parameter is not set. A value out of range goes back to the
    // default and not to the nearest limit: 500 for all accounts gives 3600, not 600. Text that is
    // not a number reads as 0 and so gives the default as well.
    int all = 3600;
    int unav = 90;
    if (GM_PARAM_get("CONFIG", "CMACC_AV_INTERVAL", value) == 1) {
        all = std::atoi(value);
        if (all < 600 || all > 36000) {
            OS_DIAG_TRACE(2, "%s Availability interval is out of range '%d' seconds. Set to default.", kFn, all);
            all = 3600;
        }
    }
    if (GM_PARAM_get("CONFIG", "CMACC_UNAV_INTERVAL", value) == 1) {
        unav = std::atoi(value);
        if (unav < 10 || unav > 900) {
            OS_DIAG_TRACE(2, "%s Unavailability interval is out of range '%d' seconds.Set to default.", kFn, unav);
            unav = 90;
        }
    }
    // Either pointer may be null when the caller wants only the other interval.
    if (all_interval != nullptr) *all_interval = all;
    if (unavailable_interval != nullptr) *unavailable_interval = unav;
    return 1;
}

int GM_AVSTAT_clear_all_CM_unav(const char*) {
    static const char* const kFn = "GM_AVSTAT_clear_all_CM_unav";
    std::vector<std::string> names;
    if (!list_dir(&names, kFn)) return 2;
    for (const std::string& n : names) {
        const std::string path = std::string(kDir) + "\\" + n;
        if (OS_FILE_delete(path.c_str()) == 1) {
            OS_DIAG_TRACE(4, "%s: File (%s) deleted successfully", kFn, n.c_str());
        } else {
            // A file that cannot be deleted is traced and the rest are still tried; the result
            // remains 1.
            OS_DIAG_TRACE(2, "%s: File (%s) fail to delete", kFn, n.c_str());
        }
    }
    return 1;
}

int AG_AVSTAT_append_Unav_List_ToPing(const char* protocol_version, DSECT_LIST* reply) {
    static const char* const kFn = "AG_AVSTAT_append_Unav_List_ToPing";
    DSECT d;
    const int rc = walk_unavailable("All", 0, "GM_AVSTAT_get_unavailable_account", [&](const AvStatus_Record& r) {
        // The values point into the walker's record and hold only during this call. AV_STAT is the
        // constant "U" because a file stands for an unavailable account, and END closes the group
        // of one account.
        const std::pair<const char*, const char*> pairs[] = {{"APPLIC_TYPE", r.cm}, {"ACC_NAME", r.account},
                                                             {"AV_STAT", "U"},      {"ERRMSG", r.errmsg},
                                                             {"ERRID", r.errcode},  {"END", "Y"}};
        for (const auto& [name, value] : pairs) {
            DSECT_ONE_init(&d);
            // A parameter that cannot be built is left out and the remaining ones still follow.
            if (DSECT_APPL_create_general_param(protocol_version, &d, name, value) == 1) DSECT_LIST_append(reply, &d);
            DSECT_ONE_delete(&d);
        }
    });
    if (rc != 1) OS_DIAG_TRACE(1, "%s: Failed to retrieve unavailable accounts data", kFn);
    return rc;
}

// ---------------------------------------------------------------- the tests through the modules

namespace {

std::string xml_escaped(const std::string& text) {
    std::string out;
    // One pass over the input, so the ampersands that the replacements bring in are not escaped a
    // second time.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

bool in_list(const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& n : list) {
        if (n == name) return true;
    }
    return false;
}

}  // namespace

std::string ag_avstat_build_acc_xml(const char* cm, int all) {
    std::string accounts;
    if (all) {
        accounts = "<Account>*</Account>";
    } else {
        std::vector<AvStatus_Record> records;
        // Only the names are needed, hence the short records. When the directory cannot be listed
        // the request falls back to the asterisk and asks about all accounts, rather than about
        // none.
        if (GM_AVSTAT_get_unavailable_account(cm, &records, 1) != 1) {
            accounts = "<Account>*</Account>";
        } else {
            // Every account is named, however many there are.
            for (const AvStatus_Record& r : records) accounts += "<Account>" + xml_escaped(r.account) + "</Account>";
        }
    }
    return "<QRNAG><HEADER><ACTION>QRNAG_GET_CM_ACC_AVAILABILITY</ACTION></HEADER><BODY><Accounts>" + accounts +
           "</Accounts></BODY></QRNAG>";
}

void ag_avstat_save_CM_data(const char* line) {
    static const char* const kFn = "ag_avstat_save_CM_data";
    AvStatus_Record r{};
    char status[128] = "";
    AG_uda_get_XML_value(line, "ApplType", r.cm, sizeof r.cm);
    AG_uda_get_XML_value(line, "Name", r.account, sizeof r.account);
    AG_uda_get_XML_value(line, "ErrorCode", r.errcode, sizeof r.errcode);
    AG_uda_get_XML_value(line, "ErrorMsg", r.errmsg, sizeof r.errmsg);
    AG_uda_get_XML_value(line, "Status", status, sizeof status);
    AG_uda_get_XML_value(line, "AdditionalInfo", r.addinfo, sizeof r.addinfo);
    // Stays -1 when the line has no status, which the check below rejects together with a missing
    // module or account.
    int code = -1;
    if (status[0] != '\0') {
        const std::string word = GM_STR_upper(status);
        // The position of a word is its status code, so the order must match the AVSTAT constants.
        // "not_found" is put in upper case, matches the last entry and gives 3, AVSTAT_NOT_FOUND.
        static const char* const kWords[] = {"AVAILABLE", "UNAVAILABLE", "DISABLED", "NOT_FOUND"};
        for (int i = 0; i < 4; ++i) {
            if (word == kWords[i]) code = i;
        }
        if (code < 0) {
            OS_DIAG_TRACE(1, "%s Failed to obtain account: '%s', cm '%s' status", kFn, r.account, r.cm);
            return;
        }
    }
    if (r.cm[0] == '\0' || r.account[0] == '\0' || code < 0) {
        OS_DIAG_TRACE(1, "%s XML is invalid", kFn);
        return;
    }
    gm_avstat_set_status(&r, code);
}

int ag_avstat_get_acc_status(const char* cm, int all) {
    const std::string request = ag_avstat_build_acc_xml(cm, all);
    // The module's answer comes back through ag_avstat_save_CM_data, so the outcome of a test is
    // found in the status files; the return value tells only how the request went.
    return AG_CM_read_list_data(cm, request.c_str(), "ag_avstat_get_acc_status", ag_avstat_save_CM_data);
}

namespace {

void* run_av_thread(void* data, int all) {
    char cm[64] = "";
    // Must come first: it takes the module name out of the thread's data block into cm, which the
    // test then uses.
    AG_TARGET_THREAD_begin(data, "AG_AVSTAT", "AV", cm);
    ag_avstat_get_acc_status(cm, all);
    OS_PROC_exit(0);
    return nullptr;
}

}  // namespace

// Both tests get the same thread frame, so that their per-thread caches are released.
void* AG_AVSTAT_get_one_cm_av_status(void* data) { return run_av_thread(data, 1); }
// The list of unavailable accounts is read inside the thread, so it shows the files as they are
// when the test runs and not when it was started.
void* AG_AVSTAT_get_one_cm_unav_status(void* data) { return run_av_thread(data, 0); }

// Answers from the two lists of the pass state when it can, so a module's parameters are loaded
// once and not at every full test.
int ag_avstat_is_supported(const char* cm) {
    static const char* const kFn = "ag_avstat_is_supported";
    if (in_list(g_pass.unsupported, cm)) {
        OS_DIAG_TRACE(4, "%s: CM '%s' was found in unsupported CM list", kFn, cm);
        return 0;
    }
    if (in_list(g_pass.supported, cm)) {
        OS_DIAG_TRACE(4, "%s: CM '%s' was found in supported CM list", kFn, cm);
        return 1;
    }
    AttrList params{};
    if (AG_DSECT_param2attr(cm, &params) != 1) {
        // Not remembered in either list: a failed load says nothing about the module, and the next
        // full test tries again.
        OS_DIAG_trace("%s: Failed to load parameters for CM '%s'", kFn, cm);
        AG_DSECT_release_attr(&params);
        return 0;
    }
    char* value = nullptr;
    std::string enabled = "0";
    if (ULVAPI_UTILS_AttrListValueGetExact(&params, "IS_CM_ACCT_AVAIL_ENABLED", &value) == 0 && value != nullptr) {
        // Copied into a string before the attributes are released, since the pointer came out of
        // that list.
        enabled = value;
    } else {
        OS_DIAG_TRACE(3, "%s: Parameter '%s' not found in CM table", kFn, "IS_CM_ACCT_AVAIL_ENABLED");
    }
    AG_DSECT_release_attr(&params);
    // Only the first character counts, so "1" and "10" both enable the test. A missing parameter
    // keeps the "0" set above and means not supported.
    if (!enabled.empty() && enabled[0] == '1') {
        OS_DIAG_TRACE(3, "%s: CM '%s' supports account availability", kFn, cm);
        g_pass.supported.emplace_back(cm);
        return 1;
    }
    OS_DIAG_TRACE(3, "%s: CM '%s' does not support account availability", kFn, cm);
    g_pass.unsupported.emplace_back(cm);
    return 0;
}

// Starts at most one kind of test per call: all accounts of the configured modules, or only the
// unavailable ones of the modules that have files. The work is done in one thread per module, and
// this function does not wait for them.
void AG_AVSTAT_check_availability() {
    static const char* const kFn = "AG_AVSTAT_check_availability";
    int all_interval = 0;
    int unav_interval = 0;
    GM_AVSTAT_getAvailabilityIntervals(&all_interval, &unav_interval);
    const std::int64_t now = GM_TIME_time(nullptr);
    bool all = false;
    bool unav = false;
    // With the default intervals and a start at second 1000, the unavailable accounts are due
    // again from 1090 and all accounts from 4600.
    if (g_pass.startup) {
        OS_DIAG_TRACE(3, "Agent startup: testing all CM accounts");
        g_pass.startup = false;
        all = true;
        g_pass.last_all = now;
    } else {
        const std::int64_t since_unav = now - g_pass.last_unav;
        const std::int64_t since_all = now - g_pass.last_all;
        OS_DIAG_TRACE(4, "%d seconds since last test of unavailable CM accounts", static_cast<int>(since_unav));
        OS_DIAG_TRACE(4, "%d seconds since last test of all CM accounts", static_cast<int>(since_all));
        if (since_unav >= unav_interval) {
            OS_DIAG_TRACE(4, "Time to test unavailable accounts");
            unav = true;
            // Set before the work is tried, as is last_all. If the module list cannot be read
            // afterwards, the next attempt comes only when the interval has passed again.
            g_pass.last_unav = now;
        } else {
            OS_DIAG_TRACE(5, "Not yet time for unavailable accounts testing");
        }
        if (since_all >= all_interval) {
            OS_DIAG_TRACE(4, "Time to test all accounts");
            all = true;
            g_pass.last_all = now;
        } else {
            OS_DIAG_TRACE(5, "Not yet time for all accounts testing");
        }
    }
    if (!all && !unav) {
        OS_DIAG_TRACE(5, "<<< %s: Nothing to do. Exiting", kFn);
        return;
    }
    // A test of all accounts includes the unavailable ones, so a separate test due at the same
    // time is dropped and its interval starts anew from now.
    if (all) {
        unav = false;
        g_pass.last_unav = now;
    }
    if (unav) {
        std::vector<std::string> cms;
        if (GM_AVSTAT_get_unavailable_cmlist(&cms) != 1) {
            OS_DIAG_trace("%s Failed to read unavailable CMLIST", kFn);
            return;
        }
        for (const std::string& cm : cms) {
            const std::string name = GM_STR_trimmed(cm);
            OS_DIAG_TRACE(3, "%s: current unavailable CM - '%s' ", kFn, name.c_str());
            fork_thread(name.c_str(), AG_AVSTAT_get_one_cm_unav_status, "AG_AVSTAT_get_one_cm_unav_status");
        }
        return;
    }
    char cmlist[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "CMLIST", cmlist) != 1 || cmlist[0] == '\0') {
        OS_DIAG_trace("%s Failed to read CMLIST", kFn);
        return;
    }
    OS_DIAG_TRACE(3, "%s: Deleting all unavailable accounts", kFn);
    // The place matters. It comes after CMLIST has been read, so a failed read does not cost the
    // existing files, and before the first fork, so files written by the new threads are not
    // deleted. Files of modules no longer in CMLIST disappear here as well.
    GM_AVSTAT_clear_all_CM_unav("All");
    char os_name[GM_PARAM_GET_SIZE] = "";
    // The operating system's entry can have another name in APPLMAP. Without one, "OS" is used and
    // the two comparisons below are the same.
    if (GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", "OS", os_name) != 1 || os_name[0] == '\0') {
        std::snprintf(os_name, sizeof os_name, "OS");
    }
    std::string list = cmlist;
    std::size_t start = 0;
    // "OS|PAYROLL|| STOCK" yields "OS", "PAYROLL", an empty part that is skipped, and "STOCK"
    // without its blank. After the last part, start lies beyond the end of the list and the loop
    // stops.
    while (start < list.size()) {
        std::size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = GM_STR_trimmed(list.substr(start, end - start));
        start = end + 1;
        if (name.empty()) continue;
        if (name == "OS" || name == os_name) {
            OS_DIAG_TRACE(4, "%s: ignoring OS CM value '%s' ", kFn, name.c_str());
            continue;
        }
        // Asked here and not in the new thread, which keeps the support lists on one thread and
        // saves starting threads for modules that have no such test.
        if (ag_avstat_is_supported(name.c_str()) == 1) {
            fork_thread(name.c_str(), AG_AVSTAT_get_one_cm_av_status, "AG_AVSTAT_get_one_cm_av_status");
        } else {
            OS_DIAG_TRACE(3, "%s: This CM does not support account availability = '%s'", kFn, name.c_str());
        }
    }
}

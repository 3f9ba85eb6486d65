// What upgrades and deployments leave behind: the old executables once no job of the old version
// runs, deployment packages in TEMP beyond their retention, and the marker of a finished agent
// upgrade, archived after a few days. Each removal is written to the daily log ("0041").
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/services/ag_newday.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/os/os_proc_util.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_futil.h"

namespace {

// The presence of this list is what makes AG_newday_clean_upgrade_files act at all. It is deleted
// as that function's last step, so a run that stops early, because a job still runs or a removal
// failed, leaves it in place and the work is tried again.
constexpr const char* kRunningJobs = "DATA\\upgrade_running_jobs.dat";
constexpr const char* kRunningJobsZiz = "DATA\\upgrade_running_jobs_ziz.dat";
constexpr const char* kUpgradeMarker = "DATA\\UnifexUpgrade.dat";
constexpr const char* kDone = "HAS COMPLETED SUCCESSFULY.";
constexpr const char* kDeleted = "HAS COMPLETED SUCCESSFULY, DELETED: ";
constexpr const char* kNotDeleted = "WAS NOT PERFORMED. FAILED TO DELETE: ";
constexpr int kLineMax = 500;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 127 can have. The text is taken by value, so the caller's string stays as it
// was.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool exists(const char* path) { return plat::exists(path); }

// The modification date (YYYYMMDDhhmmss) of the file; empty when it cannot be read.
std::string modified(const char* path) {
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE] = "";
    char mdate[OS_FILE_MDATE_SIZE] = "";
    if (OS_FILE_stat(path, &size, &spare, cdate, mdate) != 1) return "";
    // Cuts the text after its 14 date digits, whatever the call wrote behind them, so the result
    // has the form that the time functions are given below.
    mdate[14] = '\0';
    return mdate;
}

// The callers pass the modification date of the file concerned, or of the running-jobs list, and
// not the current day.
void log_0041(const std::string& date, const std::string& text) { GM_LOG_write_msg("0041", date, text); }

// The last component of the target of the link of the agent directory named name; empty when
// there is none.
std::string link_target(const char* name) {
    // The result of the call is not looked at: the buffer starts empty, and an empty target is
    // what the callers test for before they compare names with it.
    char target[OS_FILE_PATH_SIZE] = "";
    const std::string shown = std::string(name) + " [";
    OS_FILE_symlink_exists(shown.c_str(), target);
    return target;
}

// A line of the running-jobs list names a status file: nothing that could leave STATUS.
bool job_name_ok(const std::string& name) {
    // The name is appended to "STATUS\\", so a separator, a drive colon or ".." would turn the
    // look-up to another place. For example "..\\x" and "C:x" are refused, and so is a blank line,
    // which would otherwise test the directory itself.
    return !name.empty() && name.find_first_of("/\\:") == std::string::npos && name.find("..") == std::string::npos;
}

std::string config(const char* key) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", key, value, sizeof value) != 1) return "";
    return value;
}

// The fallback is used for a missing or empty value. Text without leading digits goes through atoi
// and gives 0, not the fallback.
int config_number(const char* key, int fallback) {
    const std::string v = config(key);
    return v.empty() ? fallback : std::atoi(v.c_str());
}

// The application type of the OS jobs in the APPLMAP table (APPLTYPE, else "OS") and its product
// code (DRMAP): 1 when the code was found. Both keys are read from one look-up of the table under
// the table lock, instead of one look-up for each key (each of which checks the file again, and
// reads it again when it is missing).
int product_code(char* appl, char* code) {
    // The result stays 2 when the lock or the table cannot be had; appl is filled with "OS" even
    // then, so the caller can name the type in its trace. Both buffers must hold GM_PARAM_GET_SIZE
    // bytes.
    int rc = 2;
    GM_PARAM_table* table = nullptr;
    const bool locked = GM_PARAM_subtable_lock() == GM_RC_OK;
    const bool found = locked && GM_PARAM_subtable_table_find(&table, "APPLMAP") == GM_RC_OK && table != nullptr;
    if (!found || GM_PARAM_subtable_list_get(&table->entries, "APPLTYPE", "OS", appl, GM_PARAM_GET_SIZE) != 1 ||
        appl[0] == '\0')
        std::snprintf(appl, GM_PARAM_GET_SIZE, "%s", "OS");
    // The type found just above is the key of this second look-up. It has to come before the
    // unlock, as table points to an entry that is used under the lock.
    if (found) rc = GM_PARAM_subtable_list_get(&table->entries, "DRMAP", appl, code, GM_PARAM_GET_SIZE);
    if (locked) GM_PARAM_subtable_unlock();
    return rc;
}

}  // namespace

// Removes a file, a link or a whole directory tree and gives 1 when all of it went, else 2. A
// failure below does not end the walk, so as much as possible is removed and a later call has less
// left to do.
int ag_newday_dir_delete_nofollow(const char* path) {
    std::string target;
    // The link test must come before is_dir: a link to a directory could pass as a directory, and
    // the recursion would then empty its target. Here the link alone is removed.
    if (plat::read_link(path, &target)) return plat::remove(path) == 0 ? 1 : 2;
    if (!plat::is_dir(path)) return plat::remove(path) == 0 ? 1 : 2;
    int rc = 1;
    for (const std::string& name : plat::list_dir(path)) {
        const std::string entry = std::string(path) + "\\" + name;
        if (ag_newday_dir_delete_nofollow(entry.c_str()) != 1) rc = 2;
    }
    // A directory can be removed only when it is empty, so this is tried only if each entry went.
    // One failure deep in the tree therefore gives 2, and a trace, for each directory above it.
    if (rc == 1 && plat::rmdir(path) != 0) rc = 2;
    if (rc != 1) OS_DIAG_TRACE(2, "ag_newday_dir_delete_nofollow: '%s' not removed whole", path);
    return rc;
}

// Works in the current directory: first exe_old, then each entry whose name marks it as an old
// executable or Java directory. If exe_old cannot be removed the scan is not started. The date
// goes into the log records as it is given.
int ag_newday_delete_old_exe(const char* date) {
    static const char* const fn = "ag_newday_delete_old_exe";
    const std::string exe_target = upper(link_target("exe"));
    if (exists("exe_old")) {
        if (ag_newday_dir_delete_nofollow("exe_old") == 1) {
            log_0041(date, kDone);
        } else {
            OS_DIAG_trace("%s: Failed to delete %s directory. error - '%s'[%d]", fn, "exe_old",
                          std::strerror(errno), errno);
            log_0041(date, "WAS NOT PERFORMED. FAILED TO DELETE OLD EXE DIRECTORY.");
            return 2;
        }
    }
    const std::string jre_target = upper(link_target("JRE"));
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, ".") != 1) {
        OS_DIAG_trace("%s: OS_FILE_dir_open failed for directory %s", fn, ".");
        return 2;
    }
    int rc = 1;
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, name) == 1) {
        const std::string up = upper(name);
        const bool is_dir = OS_FILE_is_directory(name) == 1;
        bool remove = false;
        if ((up.find("OLD_EXE_") != std::string::npos || up.find("OLD_JRE_") != std::string::npos) && is_dir) {
            remove = true;
        } else if (!jre_target.empty() && up.find("JRE_") != std::string::npos && up != jre_target &&
                   up == "JRE_1.8") {
            remove = true;
        } else if (!exe_target.empty() && up.compare(0, 4, "EXE_") == 0 &&
                   std::strncmp(up.c_str(), exe_target.c_str(), up.size()) != 0) {
            if (!is_dir) {
                OS_DIAG_TRACE(3, "%s: %s is not a directory skip.", fn, name);
                continue;
            }
            remove = true;
        }
        if (!remove) continue;
        if (ag_newday_dir_delete_nofollow(name) == 1) {
            log_0041(date, std::string(kDeleted) + up);
        } else {
            log_0041(date, std::string(kNotDeleted) + name);
            // The scan goes on after a failure, but the result 2 makes
            // AG_newday_clean_upgrade_files keep the running-jobs list, so the remaining
            // directories are tried again.
            rc = 2;
        }
    }
    OS_FILE_dir_close(listing);
    return rc;
}

// Gives 1 when the work is done and also when there is nothing to do yet: no list, or a listed job
// with its status file still there. 2 means that the list could not be opened or a directory could
// not be removed.
int AG_newday_clean_upgrade_files() {
    static const char* const fn = "AG_newday_clean_upgrade_files";
    if (!exists(kRunningJobs)) {
        OS_DIAG_TRACE(3, "%s: Failed to find file '%s'. not upgrade scenario trying to shut old ssh-courier", fn,
                      kRunningJobs);
        return 1;
    }
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(kRunningJobs, &file, OS_FILE_READ) != 1 || file == nullptr) {
        OS_DIAG_trace("%s: Failed to open file '%s'.", fn, kRunningJobs);
        return 2;
    }
    // Read now because the list is deleted at the end; each log record of this run carries this
    // date.
    const std::string date = modified(kRunningJobs);
    bool running = false;
    std::vector<char> line(kLineMax + 2);
    while (OS_FILE_fgets(line.data(), static_cast<int>(line.size()), file) == 1) {
        std::string name(line.data());
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!job_name_ok(name)) continue;
        const std::string status = "STATUS\\" + name;
        if (exists(status.c_str())) {
            OS_DIAG_trace("%s: found file '%s' this job is still running", fn, status.c_str());
            log_0041(date, "WAS NOT PERFORMED. OLD JOBS ARE STILL RUNNING.");
            running = true;
            // One running job is enough to put off the whole clean-up, so the rest of the list is
            // not read.
            break;
        }
    }
    OS_FILE_fclose(file);
    if (running) return 1;
    // The courier is stopped before the directories are removed, since a process still running
    // from them could keep its files in use.
    ag_newday_hooks().stop_process(OS_PROC_TYPE_SSHCOURIER);
    if (ag_newday_delete_old_exe(date.c_str()) != 1) {
        OS_DIAG_trace("%s: Failed to delete old exe directories. error - '%s'[%d]", fn, std::strerror(errno), errno);
        return 2;
    }
    log_0041(date, kDone);
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("RHCONF", "JAVA_RH", value, sizeof value) == 1 && value[0] == 'Y') {
        char response[512] = "";
        ag_newday_hooks().http_request("QRN.AGENT.JAVA.PORT", "POST /admin/services/destroy/ssh-courier", nullptr, 0,
                                       0, response, sizeof response);
        value[0] = '\0';
        // The whole value must be Y or y here, while JAVA_RH above needs just a first capital Y.
        // The key is deleted and the table saved, so the request works once.
        if (GM_PARAM_get_sized("RHCONF", "JAVA_RH_UPGRADE", value, sizeof value) == 1 && upper(value) == "Y") {
            GM_PARAM_delete("RHCONF", "JAVA_RH_UPGRADE");
            GM_PARAM_save("RHCONF");
        }
    }
    OS_FILE_delete(kRunningJobs);
    OS_FILE_delete(kRunningJobsZiz);
    return 1;
}

int AG_newday_delete_postautodeploy_files() {
    static const char* const fn = "AG_newday_delete_postautodeploy_files";
    char appl[GM_PARAM_GET_SIZE] = "";
    char code[GM_PARAM_GET_SIZE] = "";
    // An empty product code must end the function: find with an empty string succeeds on any name,
    // so each file in TEMP would count as a package of the product.
    if (product_code(appl, code) != 1 || code[0] == '\0') {
        OS_DIAG_trace("%s: Couldn't extract product code for application type '%s' from section %s in table %s. "
                      "Exiting with error",
                      fn, appl, "DRMAP", "APPLMAP");
        return 2;
    }
    const std::string product = upper(code);
    const int retain = config_number("AD_RETAIN_PACKAGES", 30);
    OS_DIAG_TRACE(3, "%s: AD_RETAIN_PACKAGES %d, AD_GA_RETAIN_DAYS %d", fn, retain,
                  config_number("AD_GA_RETAIN_DAYS", 30));
    OS_FILE_dir* listing = nullptr;
    const int listed = OS_FILE_dir_open(&listing, "TEMP");
    if (listed != 1) {
        OS_DIAG_trace("%s: cannot list directory %s", fn, "TEMP");
        return listed;
    }
    int rc = 1;
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, name) == 1) {
        const std::string up = upper(name);
        std::int64_t keep = 0;
        if (up.find(product) != std::string::npos) {
            // Both limits are in minutes: 30 days give 30 * 1440 = 43200. The product test comes
            // first, so a name that also contains AUTODEPLOY gets the configured retention and not
            // the single day below.
            keep = static_cast<std::int64_t>(retain) * 1440;
        } else if (up.find("AUTODEPLOY") != std::string::npos) {
            keep = 1440;
        } else {
            OS_DIAG_TRACE(4, "%s: file '%s' do not match Auto deploy file templates", fn, name);
            continue;
        }
        char full[OS_FILE_PATH_SIZE] = "";
        char file[OS_FILE_PATH_SIZE];
        std::snprintf(file, sizeof file, "%s", name);
        std::string date;
        if (OS_FILE_build_filetype(nullptr, 0, full, file, OS_FILE_TYPE_PROD_TEMP) != 1 ||
            (date = modified(full)).empty()) {
            rc = 2;
            continue;
        }
        std::int64_t seconds = 0;
        const int order = GM_TIME_compare_now(date.c_str(), &seconds);
        // Only result 2 of the comparison yields an age; with another result the age is 0 and the
        // file stays. Whole minutes are compared: with a limit of 1440, a file 86459 seconds old
        // counts as 1440 and is kept, one of 86460 seconds counts as 1441 and is deleted.
        const std::int64_t minutes = order == 2 ? seconds / 60 : 0;
        if (minutes > keep) {
            if (OS_FILE_delete(full) == 1) log_0041(date, std::string(kDeleted) + full);
        } else {
            OS_DIAG_TRACE(3, "%s: file is not deleted. Only %d minutes has passed since it was last modified", fn,
                          static_cast<int>(minutes));
        }
    }
    OS_FILE_dir_close(listing);
    return rc;
}

// The marker's age decides when the archive command runs. The marker is deleted only after the
// command succeeded, so a failed run is repeated the next time this is called.
void AG_newday_archive_morvex_common() {
    static const char* const fn = "AG_newday_archive_morvex_common";
    if (!exists(kUpgradeMarker)) {
        OS_DIAG_TRACE(3, "%s: File %s does not exist, do nothing", fn, kUpgradeMarker);
        return;
    }
    const int days = config_number("ARCHIVE_MORVEX_COMMON_DAYS", 2);
    const std::string date = modified(kUpgradeMarker);
    if (date.empty()) {
        OS_DIAG_trace("%s: OS_FILE_stat on file %s failed with rc: %d", fn, kUpgradeMarker, 2);
        return;
    }
    std::int64_t then = 0;
    std::int64_t now = 0;
    GM_TIME_timestamp_to_time(date.c_str(), &then);
    GM_TIME_now(&now);
    // With the default of 2 days the marker must be more than 172800 seconds old; at exactly that
    // age it still waits.
    if (now - then <= static_cast<std::int64_t>(days) * 86400) {
        OS_DIAG_TRACE(3, "%s: File %s exist for less than %d days, do nothing", fn, kUpgradeMarker, days);
        return;
    }
    ULVLIST_handle_typ settings;
    ULVLIST_handle_typ params;
    ULVLIST_init(&settings);
    ULVLIST_init(&params);
    GM_PARAM_list_set(&settings, "EXE_DEFAULT", "EXE\\archive_morvex_common.cmd");
    GM_PARAM_list_set(&settings, "OS_PROC_UTIL_EXEC", "Y");
    GM_PARAM_list_set(&settings, "TIMEOUT", "120");
    GM_PARAM_list_set(&params, "param_1", "upgrade");
    GM_PARAM_list_set(&params, "param_2", "1");
    std::vector<char> out(OS_PROC_UTIL_OUT_SIZE);
    std::vector<char> err(OS_PROC_UTIL_OUT_SIZE);
    char exit_code[64] = "";
    const int rc = ag_newday_hooks().exec_util("archive morvex common", &settings, &params, "", nullptr, out.data(),
                                               err.data(), exit_code);
    // Cleared before the outcome is judged, so the success and the failure path both leave no list
    // behind.
    GM_PARAM_list_clear(&settings);
    GM_PARAM_list_clear(&params);
    // Both must hold: the call itself reports 1, and the command's exit code, handed back as text,
    // is exactly "0".
    if (rc == 1 && std::strcmp(exit_code, "0") == 0) {
        OS_DIAG_trace("%s: archive done, delete file: '%s'", fn, kUpgradeMarker);
        OS_FILE_delete(kUpgradeMarker);
        return;
    }
    OS_DIAG_TRACE(1,
                  "OS_PROC_exec_util_with_params: Failed to execute command for archive morvex common. rc=%d, "
                  "cli_retcode='%s'",
                  rc, exit_code);
}

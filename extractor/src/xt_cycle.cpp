// The extraction cycle: one run on one thread that, every interval, reloads changed
// configuration and rule files, lets Kestrio collect SAP events and jobs into the line tables,
// runs the event actions, merges, orders and confirms the jobs, and sleeps in 5-second steps
// that a stop ends at once. The run starts with the start mark and always ends with the
// clean-up and the stop mark.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extract/be_extract.h"
#include "extractor/src/xt.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_proc.h"

namespace {

// Seconds in one sleep step. XT_MAIN_sleep_intervals sleeps whole steps only, so this is also the
// shortest pause it can make.
constexpr int kSleepStep = 5;

// A watched file. The caller sets path once; examine owns stamp; the callers set seen themselves
// after examine has reported a change.
struct RuleFile {
    char path[OS_FILE_PATH_SIZE];
    char stamp[OS_FILE_MDATE_SIZE];
    // Stays true when the file goes missing. The reload code reads it as "an earlier load may have
    // filled the lists", so they are emptied before the next load.
    bool seen;   // a stamp has been remembered
};

// unchanged means that what was loaded still holds. The configuration files treat changed and
// missing alike and load again on both, while the rule files stop using their rules on missing.
enum class Stamp { unchanged, changed, missing };

// Examines a file by its modification stamp; a changed stamp is remembered. A file that is gone
// forgets its stamp: put back as it was (moved away and back), it is read again.
Stamp examine(RuleFile& f) {
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    // OS_FILE_stat reports success with 1, so every other result counts as a missing file.
    if (OS_FILE_stat(f.path, &size, &spare, created, modified) != 1) {
        f.stamp[0] = '\0';
        return Stamp::missing;
    }
    // seen is needed besides the comparison: before the first load stamp is empty, and only a
    // remembered stamp may answer unchanged. The new stamp is stored before the caller loads the
    // file, so a rule file that fails to load is not tried again until its stamp changes or it
    // disappears and returns.
    if (f.seen && std::strcmp(f.stamp, modified) == 0) return Stamp::unchanged;
    std::snprintf(f.stamp, sizeof f.stamp, "%s", modified);
    return Stamp::changed;
}

// Takes the debug level from CONFIG/DBGLVL. A parameter that cannot be got, or text that does not
// start with a number, gives level 0. With push_to_module the imported module gets the same level;
// the call in XT_MAIN_loop leaves that out, and each cycle whose GM_PARAM_load succeeds does it.
void set_debug_from_config(bool push_to_module) {
    char level[GM_PARAM_GET_SIZE] = "0";
    if (GM_PARAM_get("CONFIG", "DBGLVL", level) != GM_RC_OK) std::strcpy(level, "0");
    const int n = std::atoi(level);
    OS_DIAG_set_debug_level(n);
    if (push_to_module) XT_imports().set_debug_level(n);
}

// The run's state: rule lists, settings, the SAP environment.
struct Run {
    RuleFile intercept{}, extract{}, xt_cfg{}, event_rules{}, event_cfg{};
    ULVLIST_handle_typ icpt_rules{}, icpt_accounts{}, ext_accounts{}, event_rules_list{}, event_accounts{};
    // True only while the last load succeeded and the file is still there. The lists may still
    // hold old entries when a flag is false, so test the flag, not the list, before using the
    // rules.
    bool icpt_loaded = false, ext_loaded = false, event_loaded = false;
    XT_CONFIG config{};
    XT_PRIORITIES priorities{};
    // Shared by all the collecting, event and ordering calls, which get its address. It is kept
    // from cycle to cycle and closed once, by XT_MAIN_close_env at the end of the run.
    Kestrio* environment = nullptr;
    // Filled in by XT_ORDER_order_and_confirm_jobs. Non-zero makes the run start the next cycle
    // without sleeping; XT_MAIN_xt_proc sets it back to 0.
    int again = 0;
};

// stop ends the run without counting as a failure. fail1 and fail2 are treated alike by
// XT_MAIN_xt_proc: both end the run with result 2.
enum class Step { go_on, stop, fail1, fail2 };

bool stopped() { return OS_PROC_is_shutdown() != 0; }

// Every cycle takes a row for each job it collects and frees them all at its end. The memory
// freed stays with the process for the next cycle (up to a bound) instead of going back to the
// system and being faulted in again page by page.
constexpr std::size_t kKeptHeap = std::size_t{64} << 20;

void keep_freed_memory() {
    // A function-local static is initialised once, so the heap setting is made a single time per
    // process however often this is called.
    static const bool kept = plat::keep_freed_heap(kKeptHeap);
    (void)kept;
}

// Tells the operator when the extract rules cannot be read, and forgets what was said of the
// accounts of rules that are no longer in force.
void notice_extract_rules(const RuleFile& f, const char* fault) {
    // Done with or without a fault, because a reload replaces the accounts. notice_selections
    // raises the notices that still apply after the next successful extraction.
    XT_NOTICE_clear_all(XT_NOTICE_account_subject(""));
    if (fault == nullptr) {
        XT_NOTICE_clear(f.path);
        return;
    }
    XT_NOTICE_raise(f.path, std::string(f.path) + " " + fault + ": no SAP job is extracted until it is mended (" +
                                XT_CFG_FILE + " has extraction on)");
}

// Tells the operator of every account of the tree whose jobs the last run could not select.
void notice_selections(const ULVLIST_handle_typ& accounts) {
    for (const ULVLIST_node* n = accounts.head; n != nullptr; n = n->next) {
        // A node shorter than the account structure is passed over, since the cast below would
        // otherwise read beyond its data.
        if (n->len < sizeof(ext_account_line)) continue;
        const auto* account = reinterpret_cast<const ext_account_line*>(n->data);
        const std::string subject = XT_NOTICE_account_subject(account->name);
        // An empty failure text means that the account's jobs could be selected, so a notice from
        // an earlier cycle is withdrawn.
        if (account->failure[0] == '\0') {
            XT_NOTICE_clear(subject);
        } else {
            XT_NOTICE_raise(subject, std::string("No SAP job of account ") + account->name + " is extracted: " +
                                         account->failure + " (tried again every cycle)");
        }
    }
}

// Loads the intercept and extract rules again where their files changed. A kind that is switched
// off is not examined, so a change made meanwhile is found in the first cycle after it is switched
// on. A load that fails only clears the loaded flag and the run goes on; failing to free or
// initialise the extract list ends it.
Step reload_rules(Run& r, ULVError* error) {
    const XT_IMPORTS& im = XT_imports();
    if (r.config.intercept_enabled) {
        // Read before seen is set below, otherwise the first load would look like a reload.
        const bool had = r.intercept.seen;
        switch (examine(r.intercept)) {
        case Stamp::changed:
            if (had) {
                ULVLIST_clear(&r.icpt_rules);
                ULVLIST_clear(&r.icpt_accounts);
            }
            r.intercept.seen = true;
            r.icpt_loaded = im.icpt_load(&r.icpt_rules, &r.icpt_accounts, error) == 0;
            if (!r.icpt_loaded) {
                OS_DIAG_TRACE(1, ">>> Warning: BE_ICPT_load_ruletable failed in loading intercepted jobs ruletable");
            }
            break;
        // The old lists stay allocated but unused. As examine has dropped the stamp, the file
        // counts as changed when it returns, and the lists are then cleared before loading.
        case Stamp::missing: r.icpt_loaded = false; break;
        case Stamp::unchanged: break;
        }
        if (stopped()) return Step::stop;
    }
    if (r.config.extract_enabled) {
        const bool had = r.extract.seen;
        switch (examine(r.extract)) {
        case Stamp::changed:
            // The old accounts are released first, because the list is initialised afresh below.
            if (had && im.ext_free(&r.ext_accounts, error) != 0) {
                XT_error(error, 1, "Failed to clear extraction list");
                return Step::fail2;
            }
            r.extract.seen = true;
            if (ULVLIST_init(&r.ext_accounts) != 1) {
                XT_error(error, 1, ">>> Critical Error: Failed to initialize extractor rules list");
                return Step::fail2;
            }
            {
                // A separate error keeps the notice to the reason of this load; the shared one may
                // still hold text from an earlier call. It is copied over only if it has text, and
                // without text the notice says "cannot be read (see the trace)".
                ULVError why{};
                r.ext_loaded = im.ext_load(&r.ext_accounts, &why) == 0;
                if (!r.ext_loaded) {
                    OS_DIAG_TRACE(1, ">>> Warning: BE_EXT_load_ruletable failed in loading extracted jobs ruletable");
                    if (why.text[0] != '\0') *error = why;
                    const std::string fault =
                        std::string("cannot be read (") + (why.text[0] != '\0' ? why.text : "see the trace") + ")";
                    notice_extract_rules(r.extract, fault.c_str());
                } else {
                    notice_extract_rules(r.extract, nullptr);
                }
            }
            break;
        case Stamp::missing:
            r.ext_loaded = false;
            notice_extract_rules(r.extract, "is missing");
            break;
        case Stamp::unchanged: break;
        }
        if (stopped()) return Step::stop;
    }
    return Step::go_on;
}

// Brings the event rules up to date, lets eventw_main work on the events table and then runs the
// actions for the rows found there. Only a failure to initialise the rule list ends the run; other
// failures are traced or shouted and the cycle goes on to the jobs.
Step events_step(Run& r, table_params* events, ULVError* error) {
    const XT_IMPORTS& im = XT_imports();
    const bool had = r.event_rules.seen;
    switch (examine(r.event_rules)) {
    case Stamp::changed:
        if (had) {
            // The rule list has its own clean-up call, used again at the end of the run, whereas
            // the account list is emptied with plain ULVLIST_clear.
            im.eventw_clean_rules(&r.event_rules_list);
            ULVLIST_clear(&r.event_accounts);
        }
        r.event_rules.seen = true;
        if (ULVLIST_init(&r.event_rules_list) != 1) {
            XT_error(error, 1, ">>> Critical Error: Failed to initialize event rules list");
            return Step::fail2;
        }
        r.event_loaded = im.eventw_load(&r.event_rules_list, &r.event_accounts, error) == 0;
        if (!r.event_loaded) {
            XT_EVENT_ACT_shout(
                "Failed loading event watcher ruletable. The file is probably not well formatted. check the logs "
                "for more details.",
                error);
        }
        break;
    case Stamp::missing:
        OS_DIAG_TRACE(1, ">>> Warning: couldn't find event watcher rule file.");
        r.event_loaded = false;
        break;
    case Stamp::unchanged: break;
    }
    if (stopped()) return Step::stop;
    if (!r.event_loaded) return Step::go_on;
    // A failure here does not leave the step: rows that are in the table are still counted and
    // acted on.
    if (im.eventw_main(events, &r.event_rules_list, &r.event_accounts, &r.environment, error) != 0) {
        OS_DIAG_TRACE(1, "BE_EVENTW_main failed: %s", error->text);
    }
    if (stopped()) return Step::stop;
    int count = 0;
    // An unknown count is taken as 0, so the actions are skipped in this cycle and the rows stay.
    // The same failure on the jobs table ends the run instead.
    if (im.table_count(events, &count, error) != 0) {
        OS_DIAG_TRACE(1, "Couldn't get number of event rows from events table.");
        count = 0;
    }
    if (stopped()) return Step::stop;
    if (count > 0) {
        if (XT_EVENT_ACT_process_all_actions(events, r.config.activity_log, r.config.event_order_max_retry,
                                             &r.environment, error) == 0) {
            OS_DIAG_TRACE(2, "Order event triggered actions process ended ok.");
        } else {
            OS_DIAG_TRACE(1, "Order event triggered actions process failed.");
        }
        // Runs whether or not the actions succeeded.
        if (im.eventw_clean_submitted(events, error) != 0) {
            OS_DIAG_TRACE(1, "Clear submitted actions table FAILED");
            im.eventw_delete(events, error);
        }
        if (stopped()) return Step::stop;
    }
    return Step::go_on;
}

// Called by cycle at one of two places, before or after child_main. Missing rules or a failed
// icpt_main are only traced, so the jobs collected by the other steps still go on to the merge.
void intercept_step(Run& r, table_params* jobs, ULVError* error) {
    if (!r.config.intercept_enabled) return;
    if (!r.icpt_loaded) {
        OS_DIAG_TRACE(1, ">>> Warning: Intercepted jobs active,\nbut do not have rule table");
        return;
    }
    if (XT_imports().icpt_main(jobs, &r.icpt_rules, &r.icpt_accounts, &r.environment, error) != 0) {
        OS_DIAG_TRACE(1, "BE_ICPT_main failed: %s", error->text);
    }
}

// One cycle; Step::go_on means sleep (unless r.again) and go on.
Step cycle(Run& r, table_params* jobs, table_params* events, table_params* ver, ULVError* error) {
    const XT_IMPORTS& im = XT_imports();
    OS_DIAG_TRACE(2, " %s Woke up!", "XT_MAIN_xt_proc");
    if (GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE) == GM_RC_OK) set_debug_from_config(true);
    // Missing counts as well as changed, so the loader runs in every cycle while the file is
    // absent. A loader that fails ends the run.
    if (examine(r.xt_cfg) != Stamp::unchanged) {
        r.xt_cfg.seen = true;
        if (XT_MAIN_load_xt_proc_config(&r.priorities, &r.config, error) != 0) {
            XT_error(error, 1, "Error in XT_MAIN_load_xt_proc_config");
            return Step::fail2;
        }
    }
    bool spawned_first = false;
    if (stopped()) return Step::stop;
    if (examine(r.event_cfg) != Stamp::unchanged) {
        r.event_cfg.seen = true;
        if (XT_MAIN_load_event_config(&r.config, error) != 0) {
            XT_error(error, 1, "Error in XT_MAIN_load_event_config");
            return Step::fail2;
        }
    }
    if (stopped()) return Step::stop;
    Step s = reload_rules(r, error);
    if (s != Step::go_on) return s;
    if (r.config.extract_event_from_sap) {
        s = events_step(r, events, error);
        if (s != Step::go_on) return s;
    }
    // With both kinds on and XT_JOB_TYPE_CHILD at rank 1, spawned_first is set. Despite its name
    // the flag makes intercept_step run before child_main; in all other cases child_main runs
    // first.
    if (r.config.intercept_enabled && r.config.spawned_enabled) {
        OS_DIAG_TRACE(3, "Both intercept and spawned have priorities defined.");
        if (r.priorities.priority[1] == XT_JOB_TYPE_CHILD) {
            OS_DIAG_TRACE(3, "Spawned jobs have higher priority then intercept.");
            spawned_first = true;
        }
    }
    if (r.config.extract_enabled) {
        if (r.ext_loaded) {
            if (im.ext_main(jobs, &r.ext_accounts, &r.environment, error) != 0) {
                OS_DIAG_TRACE(1, "BE_EXT_main failed: %s", error->text);
            } else {
                // Only after a successful ext_main, so that the failure texts in the accounts come
                // from this run of it.
                notice_selections(r.ext_accounts);
            }
        } else {
            OS_DIAG_TRACE(1, ">>> Warning: Extracted jobs active,\nbut do not have rule table");
        }
        if (stopped()) return Step::stop;
    }
    if (spawned_first) {
        OS_DIAG_TRACE(3, "Checking interception before spawned since spawned has higher priority.");
        intercept_step(r, jobs, error);
        if (stopped()) return Step::stop;
    }
    if (r.config.spawned_enabled) {
        if (im.child_main(jobs, &r.environment, error) != 0) OS_DIAG_TRACE(1, "BE_CHILD_main failed: %s", error->text);
        if (stopped()) return Step::stop;
    }
    if (!spawned_first) {
        intercept_step(r, jobs, error);
        if (stopped()) return Step::stop;
    }
    int count = 0;
    // Unlike a collector that fails, a jobs table that cannot be counted ends the run.
    if (im.table_count(jobs, &count, error) != 0) return Step::fail2;
    if (stopped()) return Step::stop;
    if (count > 0) {
        // Must come before the merge, which is given the same priorities and the rows marked here.
        // One row without a type, or with a type that has no rank, is enough to end the run.
        if (XT_MAIN_set_jobs_type_priority(jobs, &r.priorities, error) != 0 ||
            XT_MAIN_unpad_jobnames(jobs, error) != 0) {
            return Step::fail1;
        }
        const int merged = XT_MERGE_proc(jobs, &r.priorities, error);
        OS_DIAG_TRACE(1, "Merge process ended with %s.", merged == 0 ? "SUCCESS" : "FAILURE");
        // A failed merge costs only this cycle: its jobs are dropped unordered and the run goes
        // on. The run ends only if the table cannot be cleared either.
        if (merged != 0) {
            if (im.table_clear(jobs, error) != 0) {
                im.table_delete(jobs, error);
                XT_error(error, 1, "Clear Table FAILED");
                return Step::fail2;
            }
        } else {
            // Last point at which a stop prevents ordering. The merged rows are left in the table,
            // which XT_MAIN_loop deletes after the run.
            if (stopped()) return Step::stop;
            // A non-zero result is only traced; the table is cleared and the run continues either
            // way. r.again decides whether the next cycle follows at once.
            const int ordered =
                XT_ORDER_order_and_confirm_jobs(ver, jobs, r.config.activity_log, r.config.order_interval_delay,
                                                r.config.order_max_retry, &r.again, &r.environment, error);
            if (ordered != 0) {
                OS_DIAG_TRACE(1, "Order process ended with %s.", "FINISHED");
            } else {
                OS_DIAG_TRACE(4, "Order process ended with %s.", "SUCCESS");
            }
            // Empties the table so that the next cycle does not merge and order these rows a
            // second time.
            if (im.table_clear(jobs, error) != 0) {
                im.table_delete(jobs, error);
                XT_error(error, 1, "Clear Table FAILED");
                return Step::fail1;
            }
        }
    }
    return Step::go_on;
}

}  // namespace

// The first flag that is 'Y' wins, in the order child, extract, intercept: a row marked both child
// and intercept is a child. With no flag set, type becomes XT_JOB_TYPE_NONE and the call fails
// with 1.
int XT_MAIN_get_job_type(const XT_JOB_LINE* row, int* type, ULVError* error) {
    if (row->is_child[0] == 'Y') {
        *type = XT_JOB_TYPE_CHILD;
    } else if (row->is_extract[0] == 'Y') {
        *type = XT_JOB_TYPE_EXTRACT;
    } else if (row->is_intercept[0] == 'Y') {
        *type = XT_JOB_TYPE_INTERCEPT;
    } else {
        *type = XT_JOB_TYPE_NONE;
        XT_error(error, 1, "XT_MERGE_get_job_type::No Job type found");
        return 1;
    }
    return 0;
}

// Looks up the rank of a type, which is its position in the priority table. With CHILD, EXTRACT,
// INTERCEPT at positions 1, 2, 3, an EXTRACT job gets priority 2. Should a type stand there twice,
// the lower position wins. If it is not found, 3 is returned as an error code and priority is left
// untouched.
int XT_MAIN_get_job_priority(const XT_JOB_LINE* row, int* type, int* priority, const XT_PRIORITIES* priorities,
                             ULVError* error) {
    (void)row;
    // Ranks start at 1; element 0 is not looked at.
    for (int i = 1; i <= 3; ++i) {
        if (priorities->priority[i] == *type) {
            *priority = i;
            return 0;
        }
    }
    XT_error(error, 3, ">>> Job Priority for job type %d  not found", *type);
    return 3;
}

// Writes type and priority into each row. It stops at the first row that fails, leaving the rows
// before it marked and those after it as they were.
int XT_MAIN_set_jobs_type_priority(table_params* jobs, const XT_PRIORITIES* priorities, ULVError* error) {
    static const char* fn = "XT_MAIN_set_jobs_type_priority";
    for (ULVLIST_node* node = jobs->table_list.head; node != nullptr; node = node->next) {
        // No length check is made: it relies on the table having been created with
        // sizeof(XT_JOB_LINE) as its row size.
        auto* row = reinterpret_cast<XT_JOB_LINE*>(node->data);
        int type = 0;
        int priority = 0;
        if (XT_MAIN_get_job_type(row, &type, error) != 0) {
            XT_error(error, 1, "ERROR in %s::%s FAILED", fn, "XT_MAIN_get_job_type");
            return 1;
        }
        if (XT_MAIN_get_job_priority(row, &type, &priority, priorities, error) != 0) {
            XT_error(error, 1, "ERROR in %s::%s FAILED", fn, "XT_MAIN_get_job_priority");
            return 1;
        }
        // Stored as one digit and a terminator, so a type must stay within 0 to 9. The priority is
        // 1 to 3 by the lookup above.
        row->job_type[0] = static_cast<char>('0' + type);
        row->job_type[1] = '\0';
        row->job_priority[0] = static_cast<char>('0' + priority);
        row->job_priority[1] = '\0';
    }
    return 0;
}

// Changes each name in place and cannot fail; the result exists so that cycle can chain it with
// the step before.
int XT_MAIN_unpad_jobnames(table_params* jobs, ULVError* /*error*/) {
    for (ULVLIST_node* node = jobs->table_list.head; node != nullptr; node = node->next) {
        GM_STR_unpad(reinterpret_cast<XT_JOB_LINE*>(node->data)->jobname);
    }
    return 0;
}

// Rounds down to whole steps but sleeps at least one: 62 seconds give 12 steps, or 60 seconds,
// while 3, 0 or a negative value give one step of 5. Returns 1 if a stop cut the sleep short,
// otherwise 0.
int XT_MAIN_sleep_intervals(int seconds) {
    int n = seconds / kSleepStep;
    if (n < 1) n = 1;
    OS_DIAG_TRACE(2, "Going to sleep for %d intervals of %d seconds", n, kSleepStep);
    // A stop wakes the step at once.
    for (int i = 0; i < n; ++i) {
        if (OS_PROC_sleep_unless_shutdown(kSleepStep) != 0) return 1;
    }
    return 0;
}

// Does nothing when no environment is open. The caller's pointer is set to null even if closing
// fails, so a second call cannot close it again.
int XT_MAIN_close_env(Kestrio** environment, ULVError* error) {
    if (*environment == nullptr) return 0;
    const int rc = XT_imports().env_close(environment, error);
    *environment = nullptr;
    OS_DIAG_TRACE(2, "Environment closed");
    return rc;
}

// Creates the table that the ordering step gets in every cycle. The structure is zeroed first, so
// it must not be called on a table still in use: its contents would be lost without being freed.
int XT_MAIN_create_ver_table(table_params* table, ULVError* error) {
    std::memset(table, 0, sizeof *table);
    table->table_struct_size = sizeof(XT_VER_LINE);
    std::snprintf(table->table_desc, sizeof table->table_desc, "%s", "JOBS_VER_TABLE");
    return XT_imports().table_create(table, error) == 0 ? 0 : 1;
}

// Returns 1 for a run that ended normally, including by a stop, and 2 for one that could not
// start, failed, or could not clean up fully. It never returns 0.
int XT_MAIN_xt_proc(table_params* jobs, table_params* events, ULVError* error) {
    const XT_IMPORTS& im = XT_imports();
    OS_DIAG_open(nullptr, "qrnxt");
    // A run tells of every fault it finds, also one an earlier run of this process told of.
    XT_NOTICE_clear_all("");
    Run r;
    // Comes before anything is created, so the early return has nothing to free. It also skips
    // XT_MAIN_delete_PID, which leaves the mark of an extractor that is already running in place.
    if (XT_MAIN_save_PID() != 0) {
        OS_DIAG_TRACE(1, "Failed to save PID in file");
        // The start has given up: a service stops with the status of a start that failed rather
        // than be reported running with no extractor behind it.
        if (const int running = XT_MAIN_running_extractor(); running != 0) {
            OS_PROC_start_failed("the extractor of this agent instance already runs as process %d (%s)", running,
                                 XT_PID_FILE);
        } else {
            OS_PROC_start_failed("the extractor cannot write its mark %s (see its trace in PROCLOG)", XT_PID_FILE);
        }
        return 2;
    }
    std::snprintf(r.intercept.path, sizeof r.intercept.path, "%s", "cm\\SAP\\data\\intercept_rules.dat");
    std::snprintf(r.extract.path, sizeof r.extract.path, "%s", "cm\\SAP\\data\\extract_rules.dat");
    XT_MAIN_build_XT_file_name(r.xt_cfg.path, sizeof r.xt_cfg.path);
    std::snprintf(r.event_rules.path, sizeof r.event_rules.path, "%s", "cm\\SAP\\data\\event_rules.dat");
    XT_MAIN_build_event_cfg_file_name(r.event_cfg.path, sizeof r.event_cfg.path);
    table_params ver{};
    bool failed = false;
    const bool have_ver = XT_MAIN_create_ver_table(&ver, error) == 0;
    // Sets failed instead of returning, so the loop is skipped but the clean-up still removes the
    // start mark.
    if (!have_ver) {
        XT_error(error, 1, "ERROR: Cannot create 'ORDER Verification SUCCESS' table");
        failed = true;
    }
    while (!failed && !stopped()) {
        const Step s = cycle(r, jobs, events, &ver, error);
        if (s == Step::stop) break;
        if (s == Step::fail1 || s == Step::fail2) {
            failed = true;
            break;
        }
        // The flag lives in Run across cycles and has to be reset here, or no later cycle would
        // sleep. The loop condition still checks for a stop before the next cycle.
        if (r.again) {
            r.again = 0;
            continue;
        }
        if (stopped()) break;
        // A sleep ended by a stop leaves the loop without setting failed.
        if (XT_MAIN_sleep_intervals(r.config.interval_time) != 0) break;
    }
    // From here each clean-up step runs even if one before it failed; failures are gathered in
    // this flag. The lists start out zeroed in Run, so the calls are made even if nothing was ever
    // loaded.
    bool cleanup_failed = false;
    if (XT_MAIN_close_env(&r.environment, error) != 0) cleanup_failed = true;
    if (ULVLIST_clear(&r.icpt_rules) == GM_RC_FAIL) {
        OS_DIAG_TRACE(1, "Failed to clear intercept rules list");
        cleanup_failed = true;
    }
    if (ULVLIST_clear(&r.icpt_accounts) == GM_RC_FAIL) {
        OS_DIAG_TRACE(1, "Failed to clear intercept account list");
        cleanup_failed = true;
    }
    if (ULVLIST_clear(&r.event_accounts) == GM_RC_FAIL) {
        OS_DIAG_TRACE(1, "Failed to clear event account list");
        cleanup_failed = true;
    }
    if (im.eventw_clean_rules(&r.event_rules_list) != 0) {
        OS_DIAG_TRACE(1, "Failed to clear event rule list");
        cleanup_failed = true;
    }
    if (im.ext_free(&r.ext_accounts, error) != 0) {
        OS_DIAG_TRACE(1, "Failed to clear extraction list");
        cleanup_failed = true;
    }
    if (have_ver && im.table_delete(&ver, error) != 0) {
        OS_DIAG_TRACE(1, "Failed to delete 'ORDER Verification SUCCESS' table");
        cleanup_failed = true;
    }
    // Last of the clean-up, so the mark stands for as long as the run still holds its lists and
    // tables.
    if (XT_MAIN_delete_PID() != 0) cleanup_failed = true;
    return failed || cleanup_failed ? 2 : 1;
}

// Owns the jobs and events tables: both are created before the run, lent to it by pointer and
// deleted after it, whatever its result. Passes on the result of XT_MAIN_xt_proc, or returns 2 if
// a table cannot be created.
int XT_MAIN_loop(int /*argc*/, char** /*argv*/) {
    keep_freed_memory();
    set_debug_from_config(false);
    const XT_IMPORTS& im = XT_imports();
    ULVError error{};
    table_params jobs{};
    // The row size has to match the structure that the row code casts to, here XT_JOB_LINE and for
    // the events table XT_EVENT_LINE.
    jobs.table_struct_size = sizeof(XT_JOB_LINE);
    std::snprintf(jobs.table_desc, sizeof jobs.table_desc, "%s", "JOBS_GEN_TABLE");
    if (im.table_create(&jobs, &error) != 0) {
        im.table_delete(&jobs, &error);
        OS_DIAG_TRACE(1, "JOBS Table Create FAILED");
        return 2;
    }
    table_params events{};
    events.table_struct_size = sizeof(XT_EVENT_LINE);
    std::snprintf(events.table_desc, sizeof events.table_desc, "%s", "EVENTS_GEN_TABLE");
    if (im.table_create(&events, &error) != 0) {
        // The jobs table already exists at this point and must be deleted too, since the run that
        // would normally precede its deletion never starts.
        im.table_delete(&events, &error);
        im.table_delete(&jobs, &error);
        OS_DIAG_TRACE(1, "EVENT Table Create FAILED");
        return 2;
    }
    const int rc = XT_MAIN_xt_proc(&jobs, &events, &error);
    im.table_delete(&jobs, &error);
    im.eventw_delete(&events, &error);
    OS_DIAG_TRACE(1, ">>> XT process ended with rc=%d <<<", rc);
    return rc;
}

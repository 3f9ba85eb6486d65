// The interceptor: intercept_rules.dat read into flat rules and an account list (bad sections
// are dropped one by one), and each cycle one job row for every intercepted SAP job that a rule
// fits.
#include <cstring>
#include <vector>

#include "common/be_common.h"
#include "extract/be_table.h"
#include "common/be_trace.h"
#include "extract/be_xt_common.h"
#include "extract/be_xt_rules.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_param_types.h"

namespace {

// Turns pairs of rule file sections into flat rules, then uses them to turn intercepted SAP jobs
// into XT_JOB_LINE rows. Loading comes first: BE_ICPT_load_ruletable fills the rules and accounts
// lists that BE_ICPT_main needs, and BE_XT_check_run refuses the run if either is empty. During a
// run the account walk calls back twice, once to select an account's jobs and once to match them
// through match_jobs. Faults in a single section, job or account are traced and passed over, so a
// return of 0 does not mean that everything was used.
constexpr const char* kRuleFile = "intercept_rules.dat";

// Copies value into a field of size bytes; false (field untouched) when it does not fit.
bool store(char* field, std::size_t size, const char* key, const char* value, const char* section) {
    const std::size_t length = std::strlen(value);
    // The terminator needs a byte too: a field of 13 bytes takes 12 characters and refuses 13. A
    // value is refused rather than cut because a shortened name or pattern could fit other jobs.
    if (length >= size) {
        BE_TRACE(1, "Error: value of %s in section %s is %zu characters long, more than %zu: section dropped", key,
                 section, length, size - 1);
        return false;
    }
    std::memcpy(field, value, length + 1);
    return true;
}

// Expects a zeroed rule, since an empty field afterwards is how a missing key is recognised. A key
// given with an empty value therefore counts as missing too. When a key occurs twice the later
// value wins, and one value that is too long rejects the section at once.
bool fill_condition(const GM_PARAM_subtable& section, icpt_rule_line& rule) {
    for (const ULVLIST_node* n = section.entries.head; n != nullptr; n = n->next) {
        if (n->len < GM_PARAM_KEY_SIZE) continue;
        const char* key = GM_PARAM_entry_key(n->data);
        const char* value = GM_PARAM_entry_value(n->data);
        bool ok = true;
        if (std::strcmp(key, "SAPR3-ACCOUNT") == 0) {
            ok = store(rule.account, sizeof rule.account, key, value, section.name);
        } else if (std::strcmp(key, "SAPR3-JOBNAME") == 0) {
            ok = store(rule.jobname, sizeof rule.jobname, key, value, section.name);
        } else if (std::strcmp(key, "SAPR3-OWNER") == 0) {
            ok = store(rule.owner, sizeof rule.owner, key, value, section.name);
        } else {
            // An unknown key is only traced, so a misspelt mandatory key shows up below as a
            // parameter that was not specified.
            BE_TRACE(4, "Unused parameter: '%s'", key);
        }
        if (!ok) return false;
    }
    if (rule.account[0] == '\0') {
        BE_TRACE(1, "sap-account parameter not specified");
        return false;
    }
    if (rule.jobname[0] == '\0') {
        BE_TRACE(1, "sap-jobname parameter not specified");
        return false;
    }
    if (rule.owner[0] == '\0') {
        BE_TRACE(1, "sap-owner parameter not specified");
        return false;
    }
    return true;
}

// Completes the rule that fill_condition began, so the template and exit fields must still be zero
// from the caller's memset. On false the rule may be partly filled and must not be added.
bool fill_order(const GM_PARAM_subtable& section, icpt_rule_line& rule) {
    // Defaults go in before the entries are read, so a key in the section replaces them, even with
    // an empty value.
    std::strcpy(rule.group_id, "NONE");
    std::strcpy(rule.use_par_grp_id, "N");
    struct Field {
        const char* key;
        char* value;
        std::size_t size;
    };
    const Field fields[] = {{"JOBNAME", rule.template_job, sizeof rule.template_job},
                            {"SCHEDTAB", rule.template_table, sizeof rule.template_table},
                            {"USER_EXIT", rule.user_exit, sizeof rule.user_exit},
                            {"GROUP_ID", rule.group_id, sizeof rule.group_id},
                            {"USE_PAR_GRP_ID", rule.use_par_grp_id, sizeof rule.use_par_grp_id}};
    for (const ULVLIST_node* n = section.entries.head; n != nullptr; n = n->next) {
        if (n->len < GM_PARAM_KEY_SIZE) continue;
        const char* key = GM_PARAM_entry_key(n->data);
        const char* value = GM_PARAM_entry_value(n->data);
        const Field* field = nullptr;
        for (const Field& f : fields) {
            // The keys in the table are all different, so at most one field matches and the loop
            // needs no break.
            if (std::strcmp(key, f.key) == 0) field = &f;
        }
        if (field == nullptr) {
            BE_TRACE(4, "Unused parameter: '%s'", key);
            continue;
        }
        if (!store(field->value, field->size, key, value, section.name)) return false;
    }
    // An order names either a user exit or a complete template. An exit alone passes, and so do
    // JOBNAME and SCHEDTAB together; an exit with JOBNAME fails the first test, while JOBNAME
    // alone or an order with none of the three fails the second.
    const bool exit = rule.user_exit[0] != '\0';
    const bool job = rule.template_job[0] != '\0';
    const bool table = rule.template_table[0] != '\0';
    if (exit && (job || table)) {
        BE_TRACE(1, "Error: user-exit and template info were both specified");
        return false;
    }
    if (!exit && (!job || !table)) {
        BE_TRACE(1, "Error: Both template name and template table must be specified");
        return false;
    }
    return true;
}

bool has_wildcard(const char* pattern) { return std::strpbrk(pattern, "*?") != nullptr; }

// The field of one job: the first max characters, trailing blanks removed.
void take(char* field, const char* value, std::size_t max, const char* key) {
    // A missing column becomes an empty string and does not stop the job, which is still compared
    // with the rules.
    if (value == nullptr) {
        BE_TRACE(1, "%s not found", key);
        field[0] = '\0';
        return;
    }
    // Cutting comes before trimming, so blanks that end up last after the cut go as well: "AB  CD"
    // with max 4 gives "AB". The field needs max + 1 bytes, and a value of blanks only becomes
    // empty.
    std::size_t length = strnlen(value, max);
    while (length > 0 && value[length - 1] == ' ') --length;
    std::memcpy(field, value, length);
    field[length] = '\0';
}

// Matches one account's intercepted jobs against the rules that fit the account; false when a
// row could not be added (the remaining jobs wait for the next cycle, unconfirmed).
bool match_jobs(table_params* jobs, ULVLIST_node** tail, const char* account,
                const std::vector<const icpt_rule_line*>& rules, const BE_SAPR3_JCO_table& found, ULVError* err) {
    // One row serves all jobs of the account. The columns set here stay the same, while those set
    // in the loop must be rewritten for each job.
    XT_JOB_LINE row;
    std::memset(&row, 0, sizeof row);
    BE_COMMON_copy_cut(row.account, sizeof row.account, account);
    std::strcpy(row.is_intercept, "Y");
    std::strcpy(row.is_child, "N");
    std::strcpy(row.is_extract, "N");
    // The order of these keys fixes the indexes into values used below.
    static const char* const kKeys[] = {"JOBNAME", "JOBCOUNT", "SDLUNAME"};
    for (const ULVLIST_node* n = found.rows.head; n != nullptr; n = n->next) {
        // Each node holds a list of its own, the fields of one job; a node too short for a list
        // handle is skipped.
        if (n->len < sizeof(ULVLIST_handle_typ)) continue;
        const char* values[3];
        BE_COMMON_row_fields(reinterpret_cast<const ULVLIST_handle_typ*>(n->data), kKeys, 3, values);
        char jobname[33];
        char jobcount[9];
        char owner[13];
        take(jobname, values[0], 32, kKeys[0]);
        take(jobcount, values[1], 8, kKeys[1]);
        take(owner, values[2], 12, kKeys[2]);
        const icpt_rule_line* rule = nullptr;
        for (const icpt_rule_line* r : rules) {
            // The first rule whose job name and owner patterns both fit wins. A rule for "*" ahead
            // of one for "PAY*" therefore hides the latter wherever its owner pattern fits too.
            if (BE_COMMON_fit_to_wild_card(r->jobname, jobname) && BE_COMMON_fit_to_wild_card(r->owner, owner)) {
                rule = r;
                break;
            }
        }
        if (rule == nullptr) {
            BE_TRACE(4, "No rule found for this job: <%s> <%s> <%s>", jobname, jobcount, owner);
            continue;
        }
        // Fields are zero-filled behind their text, so no row carries bytes of another.
        std::strncpy(row.jobname, jobname, sizeof row.jobname);
        std::strncpy(row.jobcount, jobcount, sizeof row.jobcount);
        // Copied even when empty: if the previous job's rule had a user exit and this one has a
        // template, the empty user_exit must wipe the old text.
        std::strncpy(row.qrn_jobname, rule->template_job, sizeof row.qrn_jobname);
        std::strncpy(row.qrn_schedtab, rule->template_table, sizeof row.qrn_schedtab);
        std::strncpy(row.user_exit, rule->user_exit, sizeof row.user_exit);
        std::strncpy(row.group_order_id, rule->group_id, sizeof row.group_order_id);
        std::strncpy(row.use_parent_group_id, rule->use_par_grp_id, sizeof row.use_parent_group_id);
        if (BE_TABLE_add_line_after(jobs, tail, &row, err) != 0) {
            BE_TRACE(1, "BE_TABLE_add_line_to_table returned: '%s'", err != nullptr ? err->text : "");
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" KESTRIO_EXPORT int BE_ICPT_load_ruletable(ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts,
                                                     ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    if (rules == nullptr || accounts == nullptr) {
        BE_COMMON_UpdateError(err, 1, "BE_ICPT_load_ruletable: rules or accounts list is NULL");
        return 1;
    }
    // Both lists are initialised before the file is read, so they are already set up if reading it
    // fails.
    ULVLIST_init(rules);
    ULVLIST_init(accounts);
    ULVLIST_handle_typ sections{};
    if (BE_COMMON_load_ruletable(&sections, kRuleFile, err) != 0) {
        BE_TRACE(1, "%s failed: %s", "BE_COMMON_load_ruletable", err != nullptr ? err->text : "");
        return 1;
    }
    int made = 0;
    // Sections pair up in file order, a condition followed by its order. With conditions A and B
    // and then one order, B is skipped and the order goes to A.
    bool waiting_for_order = false;
    icpt_rule_line rule;
    for (const ULVLIST_node* n = sections.head; n != nullptr; n = n->next) {
        if (n->len < sizeof(GM_PARAM_subtable)) continue;
        const auto& section = *reinterpret_cast<const GM_PARAM_subtable*>(n->data);
        if (!waiting_for_order) {
            // The word may stand anywhere in the section name, but the comparison is
            // case-sensitive.
            if (std::strstr(section.name, "CONDITION") == nullptr) {
                BE_TRACE(4, "section %s ignored: waiting for a condition", section.name);
                continue;
            }
            // Clears what the previous pair left behind; otherwise a key missing here would seem
            // to be present with the old value.
            std::memset(&rule, 0, sizeof rule);
            // After a rejected condition the loop still waits for a condition, so the order
            // belonging to the rejected one is ignored instead of joining another.
            waiting_for_order = fill_condition(section, rule);
            if (!waiting_for_order) BE_TRACE(1, "condition section %s dropped", section.name);
            continue;
        }
        if (std::strstr(section.name, "QRNORDER") == nullptr) {
            BE_TRACE(4, "section %s ignored: waiting for an order", section.name);
            continue;
        }
        // Reset before the order is checked, so a bad order uses up its condition and a later
        // order cannot attach to it.
        waiting_for_order = false;
        if (!fill_order(section, rule)) {
            BE_TRACE(1, "order section %s dropped", section.name);
            continue;
        }
        if (ULVLIST_append(rules, &rule, static_cast<int>(sizeof rule)) != 1) {
            BE_TRACE_CRIT("no memory for the rule of section %s", section.name);
            continue;
        }
        ++made;
        // A pattern such as "PR*" names no account to connect to, so it adds none to the list. A
        // file with only such rules loads with 0 but leaves accounts empty, and BE_XT_check_run
        // then refuses the run.
        if (!has_wildcard(rule.account) && BE_COMMON_add_to_acc_list(accounts, rule.account) != 0)
            BE_TRACE_CRIT("no memory for account %s", rule.account);
    }
    int result = 0;
    if (GM_PARAM_subtable_list_clear(&sections) == GM_RC_FAIL) {
        BE_TRACE(1, "Failed to clear temp_rules_list");
        result = 1;
    }
    // Unlike BE_EXT_load_ruletable, which accepts an empty result, loading no rule counts as a
    // failure here.
    if (made == 0) {
        BE_TRACE(1, "No valid rules were found");
        BE_COMMON_UpdateError(err, 1, "No valid rules were found in rulefile '%s'", kRuleFile);
        result = 1;
    }
    BE_TRACE(3, "%d rules loaded", made);
    return result;
}

extern "C" KESTRIO_EXPORT int BE_ICPT_main(table_params* jobs, ULVLIST_handle_typ* rules,
                                           ULVLIST_handle_typ* accounts, Kestrio** kestrio, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    if (BE_XT_check_run(jobs, static_cast<int>(sizeof(XT_JOB_LINE)), "job", rules, accounts, kestrio, err) != 0)
        return 1;
    // Captured by reference and so kept across accounts, letting each account's rows continue
    // behind those of the one before.
    ULVLIST_node* tail = nullptr;   // the table's last row, once found
    BE_XT_walk_accounts<icpt_rule_line>(
        rules, accounts, kestrio, err, "intercepted jobs", "BE_ABAP_get_intercepted_jobs",
        [&](Kestrio* object, BE_SAPR3_JCO_table* found) {
            return object->BE_get_intercepted_jobs(found, "NC", "X", err);
        },
        [&](const char* account, const std::vector<const icpt_rule_line*>& fitting, BE_SAPR3_JCO_table& found) {
            if (!match_jobs(jobs, &tail, account, fitting, found, err))
                BE_TRACE(1, "matching of account |%s| ended early; its other jobs wait for the next cycle", account);
        });
    // Reached whenever the checks passed; accounts that failed during the walk do not change the
    // result.
    return 0;
}

// Accounts are tested before rules, so when both are empty err names the accounts. A null table
// passes, and kind only serves the message.
int BE_XT_check_run(const table_params* table, int row_size, const char* kind, const ULVLIST_handle_typ* rules,
                    const ULVLIST_handle_typ* accounts, Kestrio** kestrio, ULVError* err) {
    if (accounts == nullptr || accounts->head == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Error - accounts list is empty");
        return 1;
    }
    if (rules == nullptr || rules->head == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Error - rules list is empty");
        return 1;
    }
    // Only the outer pointer is tested; the object it points to may still be null.
    if (kestrio == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Failed to process accounts lists");
        return 1;
    }
    // The size must match exactly, so a table with larger rows is refused as well.
    if (table != nullptr && table->table_struct_size != row_size) {
        // A table of other rows would be read past the end of a row.
        BE_COMMON_UpdateError(err, 1, "table <%.20s> holds rows of %d bytes, not %s rows of %d", table->table_desc,
                              table->table_struct_size, kind, row_size);
        return 1;
    }
    return 0;
}

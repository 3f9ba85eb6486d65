// The interceptor and the event watcher of the extractor service: their rule records, the rule
// loaders and the runs that turn intercepted SAP jobs and raised SAP events into line-table
// rows. The rule and account lists belong to p_qrnxt; only the event rules own memory of their
// own (each order rule's auto-edit list), freed by BE_EVENTW_clean_event_rule_list.
#pragma once

#include <cstring>
#include <vector>

#include "common/be_common.h"
#include "common/be_trace.h"
#include "extract/be_xt_common.h"
#include "extract/be_xt_records.h"
#include "objects/kestrio.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

// One interception rule: a CONDITION section and the QRNORDER section after it. No pointers, so
// p_qrnxt clears the list with ULVLIST_clear.
struct icpt_rule_line {
    char account[31];        // pattern
    char jobname[33];        // pattern
    char owner[74];          // pattern
    char template_job[65];
    char template_table[65];
    char user_exit[520];
    char group_id[13];       // "NONE" when the order names none
    char use_par_grp_id[2];  // "Y" or "N"
};

// One event rule: a CONDITION section and one of its action sections.
struct event_rule_line {
    char account[31];        // exact name, no wildcards
    char event_id[33];       // pattern
    char event_parm[65];     // pattern; empty fits only an empty parameter
    char action_type[6];     // "ORD" or "CND"
    char jobname[65];
    char schedtab[65];
    char odate[9];
    char group_id[13];
    AttrList* autoedits;     // order rules: owned, possibly empty; condition rules: null
    char cond_name[256];
    char cond_date[5];
    char cond_action[13];    // "ADD", "DELETE", "DELETENOWILD" or empty
};

extern "C" {

// Reads cm\SAP\data\intercept_rules.dat into rules (icpt_rule_line) and accounts (each name
// once); both lists are initialised here. Malformed sections are dropped with a trace. 0 when
// at least one rule was made; 1 otherwise (what was added stays in the lists).
KESTRIO_EXPORT int BE_ICPT_load_ruletable(ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts, ULVError* err);
// One interception cycle: per account the unconfirmed intercepted jobs, one XT_JOB_LINE per job
// that a rule fits. 0 when the accounts were walked; 1 for an empty list.
KESTRIO_EXPORT int BE_ICPT_main(table_params* jobs, ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts,
                                Kestrio** kestrio, ULVError* err);

// Reads cm\SAP\data\event_rules.dat into rules (event_rule_line) and accounts; any error fails
// the whole load with its reason in err (what was added stays: clean it).
KESTRIO_EXPORT int BE_EVENTW_load_ruletable(ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts, ULVError* err);
// Frees every rule's auto-edit list and empties rules; 1 when a release or the clear failed.
KESTRIO_EXPORT int BE_EVENTW_clean_event_rule_list(ULVLIST_handle_typ* rules);
// One event cycle: per account the raised events (confirmed as they are read), one
// XT_EVENT_LINE per action of the first condition that fits each event. 0 when the accounts
// were walked; 1 for an empty list.
KESTRIO_EXPORT int BE_EVENTW_main(table_params* events, ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts,
                                  Kestrio** kestrio, ULVError* err);
// Frees the auto-edit lists of the rows marked submitted, then deletes those rows, in one
// pass each.
KESTRIO_EXPORT int BE_EVENTW_clean_submitted_event_table(table_params* events, ULVError* err);
// Frees every row's auto-edit list, then every row.
KESTRIO_EXPORT int BE_EVENTW_delete_event_table(table_params* events, ULVError* err);

// Sets key to value in a key/value list (a key present keeps its place); 1 with the reason.
int BE_EVENTW_list_append_value(ULVLIST_handle_typ* list, const char* key, const char* value, ULVError* err);

// The checks both rule engines make before a run: accounts and rules present, an object
// pointer, and a row table (when given) whose rows are row_size bytes ("not <kind> rows").
// 0, or 1 with err filled.
int BE_XT_check_run(const table_params* table, int row_size, const char* kind, const ULVLIST_handle_typ* rules,
                    const ULVLIST_handle_typ* accounts, Kestrio** kestrio, ULVError* err);

// Test seam: n > 0 makes the n-th auto-edit list allocation (or row append) of the following
// BE_EVENTW_main runs fail as if memory ran out; 0 switches it off. Counting starts anew.
void BE_EVENTW_set_faults(int list_allocation, int row_append);

}  // extern "C"

// The rules whose account pattern fits account, in rule order (the account part of every rule is
// decided once per account).
template <class Rule>
void BE_XT_rules_for_account(const ULVLIST_handle_typ* rules, const char* account, std::vector<const Rule*>& fitting) {
    fitting.clear();
    for (const ULVLIST_node* r = rules->head; r != nullptr; r = r->next) {
        if (r->len < sizeof(Rule)) continue;
        const auto* rule = reinterpret_cast<const Rule*>(r->data);
        if (BE_COMMON_fit_to_wild_card(rule->account, account)) fitting.push_back(rule);
    }
}

// One cycle's walk of the accounts, the same for both rule engines. For each account in turn:
// the rules that fit it, the connection to it, and the account's SAP table, which read(object,
// table) fills (0 read; otherwise err holds the reason); match(account, fitting, table) gets a
// table that has rows. A failed connection or read is traced (naming what was read and the call
// that failed) and the walk goes on with the next account.
template <class Rule, class Read, class Match>
void BE_XT_walk_accounts(const ULVLIST_handle_typ* rules, const ULVLIST_handle_typ* accounts, Kestrio** kestrio,
                         ULVError* err, const char* what, const char* call, Read read, Match match) {
    std::vector<const Rule*> fitting;
    for (const ULVLIST_node* a = accounts->head; a != nullptr; a = a->next) {
        const char* account = static_cast<const char*>(a->data);
        BE_XT_rules_for_account(rules, account, fitting);
        if (BE_XT_COMMON_connect_to_SAP(account, kestrio, err) != 0) {
            BE_TRACE(1, "Failed to connect to account |%s|", account);
            continue;
        }
        BE_SAPR3_JCO_table table;
        std::memset(&table, 0, sizeof table);
        if (read(*kestrio, &table) != 0) {
            BE_TRACE(1, ">>> Unable to retrieve %s from account |%s|", what, account);
            BE_TRACE(1, ">>> %s returned: |%s|", call, err != nullptr ? err->text : "");
            BE_COMMON_JCO_table_delete(&table);
            continue;
        }
        if (table.rows.head != nullptr) match(account, fitting, table);
        BE_COMMON_JCO_table_delete(&table);
    }
}

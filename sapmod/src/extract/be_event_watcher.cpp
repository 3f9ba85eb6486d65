// The event watcher: event_rules.dat read strictly into one rule per action section, each
// cycle one event row per action of the first condition that fits a raised SAP event, and the
// clean-ups of the event table, which alone free the rows' auto-edit lists.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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

// Sections of this file become event_rule_line records in BE_EVENTW_load_ruletable; BE_EVENTW_main
// turns the fitting ones into rows of the event table, and the clean-up calls free what rules and
// rows own. A rule and a row never share an auto-edit list: a row gets its own copy, so the rule
// list and the table can be cleaned in either order.
constexpr const char* kRuleFile = "event_rules.dat";

// ---- The test seam ---------------------------------------------------------------------------

struct Faults {
    // list_at and append_at name the call that is to fail, counted from 1; 0 turns the fault off.
    // A counter moves only while its fault is on, so the fault strikes once: with list_at 2 the
    // first call makes lists 1 and allocates, the second makes it 2 and fails, the third makes it
    // 3 and allocates again.
    int list_at = 0;
    int append_at = 0;
    int lists = 0;
    int appends = 0;
};
Faults faults;

// The zeroed record is an empty list with count 0. Lists for table rows come through here;
// fill_order allocates a rule's list itself, so those are not counted by the seam.
AttrList* new_attr_list() {
    if (faults.list_at > 0 && ++faults.lists == faults.list_at) return nullptr;
    return static_cast<AttrList*>(std::calloc(1, sizeof(AttrList)));
}

// The injected failure looks like a real one to match_event, with a text in err and a non-zero
// return, so the caller's path that frees the row's list is the one exercised.
int add_row(table_params* events, ULVLIST_node** tail, const XT_EVENT_LINE& row, ULVError* err) {
    if (faults.append_at > 0 && ++faults.appends == faults.append_at) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_add_line_to_table: no memory for the row");
        return 1;
    }
    return BE_TABLE_add_line_after(events, tail, &row, err);
}

// Releases and frees a list; false when the release failed (the list is freed all the same).
bool free_attr_list(AttrList* list) {
    // A missing list counts as released, so callers need no check of their own for rules and rows
    // of the "CND" kind, which carry no list.
    if (list == nullptr) return true;
    const bool released = ULVAPI_utils_release_attr(list) == 0;
    std::free(list);
    return released;
}

// ---- Loading -----------------------------------------------------------------------------------

// A failure text, cut to what the error record holds.
struct Text {
    char s[ULVERROR_TEXT_SIZE * 2];
    void set(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(s, sizeof s, format, args);
        va_end(args);
    }
};

// One value of a section, trailing blanks and tabs removed.
struct Value {
    // One byte more than the longest parameter value, for the terminator.
    char s[GM_PARAM_VALUE_MAX + 1];
    explicit Value(const char* raw) {
        BE_COMMON_copy_cut(s, sizeof s, raw);
        BE_COMMON_unpad_with_tab_support(s);
    }
};

// Refuses a value that does not fit instead of cutting it, since a cut name would stand for
// something else. The terminator needs a byte: a field of 32 bytes takes 31 characters and refuses
// 32. When a key comes twice in a section, the later value overwrites the earlier one.
bool store(char* field, std::size_t size, const char* key, const Value& value, Text& why) {
    const std::size_t length = std::strlen(value.s);
    if (length >= size) {
        why.set("%s value %.31s is too long.", key, value.s);
        return false;
    }
    std::memcpy(field, value.s, length + 1);
    return true;
}

// Reads the three condition keys into a rule that the caller has zeroed; the two checks at the end
// depend on that, because a key that was absent shows only as an empty field. The event parameter
// may stay empty, which rule_fits takes as a demand for an event without parameter.
bool fill_condition(const GM_PARAM_subtable& section, event_rule_line& rule, Text& why) {
    for (const ULVLIST_node* n = section.entries.head; n != nullptr; n = n->next) {
        // An entry too short to hold a key is passed over, so that the key is not read beyond the
        // node's data.
        if (n->len < GM_PARAM_KEY_SIZE) continue;
        const char* key = GM_PARAM_entry_key(n->data);
        const Value value(GM_PARAM_entry_value(n->data));
        if (std::strcmp(key, "SAPR3-ACCOUNT") == 0) {
            if (!store(rule.account, sizeof rule.account, key, value, why)) return false;
            // Event id and parameter are matched as patterns, but the account goes into the
            // accounts list as one literal name, so wildcards are refused here.
            if (std::strpbrk(value.s, "*?") != nullptr) {
                why.set("%s value %s should not contain '*' or '?' characters.", key, value.s);
                return false;
            }
        } else if (std::strcmp(key, "SAPR3-EVENT_ID") == 0) {
            if (!store(rule.event_id, sizeof rule.event_id, key, value, why)) return false;
        } else if (std::strcmp(key, "SAPR3-EVENT_PARM") == 0) {
            if (!store(rule.event_parm, sizeof rule.event_parm, key, value, why)) return false;
        } else {
            why.set("Invalid parameter: '%s'.", key);
            return false;
        }
    }
    if (rule.account[0] == '\0') {
        why.set("sap-account parameter not specified.");
        return false;
    }
    if (rule.event_id[0] == '\0') {
        why.set("sap_eventId parameter not specified.");
        return false;
    }
    return true;
}

// Resets the action half of the rule and keeps account, event id and parameter, because one record
// serves all the actions under a condition. The list pointer is dropped without a free: the caller
// must have handed the list over or freed it before.
void clear_actions(event_rule_line& rule) {
    rule.action_type[0] = '\0';
    rule.jobname[0] = '\0';
    rule.schedtab[0] = '\0';
    rule.odate[0] = '\0';
    rule.group_id[0] = '\0';
    rule.autoedits = nullptr;
    rule.cond_name[0] = '\0';
    rule.cond_date[0] = '\0';
    rule.cond_action[0] = '\0';
}

// Fills the order part; on success rule.autoedits is a new list the caller must keep or free.
bool fill_order(const GM_PARAM_subtable& section, event_rule_line& rule, Text& why, ULVError* err) {
    clear_actions(rule);
    // The list is made even when the section names no auto-edits. A non-null pointer is what later
    // tells match_event to give the row a list of its own.
    rule.autoedits = static_cast<AttrList*>(std::calloc(1, sizeof(AttrList)));
    if (rule.autoedits == nullptr) {
        why.set("Failed in allocating memory for cond_act->autoedits list.");
        return false;
    }
    std::strcpy(rule.action_type, "ORD");
    // Pairs are gathered here first and turned into attributes in one step after the loop, once
    // the whole section has proved readable.
    ULVLIST_handle_typ pairs{};
    bool ok = true;
    for (const ULVLIST_node* n = section.entries.head; ok && n != nullptr; n = n->next) {
        if (n->len < GM_PARAM_KEY_SIZE) continue;
        const char* key = GM_PARAM_entry_key(n->data);
        const Value value(GM_PARAM_entry_value(n->data));
        if (std::strcmp(key, "JOBNAME") == 0) {
            ok = store(rule.jobname, sizeof rule.jobname, key, value, why);
        } else if (std::strcmp(key, "SCHEDTAB") == 0) {
            ok = store(rule.schedtab, sizeof rule.schedtab, key, value, why);
        } else if (std::strcmp(key, "GROUP_ID") == 0) {
            ok = store(rule.group_id, sizeof rule.group_id, key, value, why);
        } else if (std::strcmp(key, "ODATE") == 0) {
            ok = store(rule.odate, sizeof rule.odate, key, value, why);
        } else if (std::strncmp(key, "%%", 2) == 0 && key[2] != '\0') {
            // The limit counts the "%%" too: a key may have 39 characters, which leaves 37 for the
            // name stored without the prefix. A bare "%%" does not reach this branch and is
            // refused as an invalid parameter.
            if (std::strlen(key) >= 40) {
                why.set("Autoedit name %.31s is too long.", key);
                ok = false;
            } else if (std::strlen(value.s) >= 4000) {
                why.set("autoedit value %.31s... is too long.", value.s);
                ok = false;
            } else if (BE_EVENTW_list_append_value(&pairs, key + 2, value.s, err) != 0) {
                why.set("Failed to append autoedit key and value to list.");
                ok = false;
            }
        } else {
            why.set("Invalid parameter: '%s'.", key);
            ok = false;
        }
    }
    // Without pairs the conversion is skipped and the rule keeps its empty list.
    if (ok && pairs.head != nullptr && ULVAPI_UTILS_list2attr(&pairs, rule.autoedits) != 0) {
        why.set("Failed in copy of temp autoedit attr. list to cond_act->autoedits list.");
        ok = false;
    }
    // Runs on success and failure alike, as the pairs collected before a fault must be freed too.
    GM_PARAM_list_clear(&pairs);
    // Tested only while nothing else failed, because set overwrites the text and the first reason
    // would be lost.
    if (ok && (rule.jobname[0] == '\0' || rule.schedtab[0] == '\0')) {
        why.set("Both job name and scheduling table must be specified.");
        ok = false;
    }
    // The single way out for a failure after the allocation: the list is freed and the pointer
    // nulled, so BE_EVENTW_load_ruletable has nothing to free when this returns false.
    if (!ok) {
        free_attr_list(rule.autoedits);
        rule.autoedits = nullptr;
    }
    return ok;
}

// Fills a "CND" rule. None of its keys is mandatory, and autoedits stays null from clear_actions,
// so rows made from it carry no list.
bool fill_condition_action(const GM_PARAM_subtable& section, event_rule_line& rule, Text& why) {
    clear_actions(rule);
    std::strcpy(rule.action_type, "CND");
    for (const ULVLIST_node* n = section.entries.head; n != nullptr; n = n->next) {
        if (n->len < GM_PARAM_KEY_SIZE) continue;
        const char* key = GM_PARAM_entry_key(n->data);
        Value value(GM_PARAM_entry_value(n->data));
        if (std::strcmp(key, "COND_NAME") == 0) {
            if (!store(rule.cond_name, sizeof rule.cond_name, key, value, why)) return false;
        } else if (std::strcmp(key, "COND_DATE") == 0) {
            if (!store(rule.cond_date, sizeof rule.cond_date, key, value, why)) return false;
        } else if (std::strcmp(key, "COND_ACTION") == 0) {
            // Letters are raised before the comparison, so "add" in the file is accepted and
            // stored as "ADD". An empty value passes as well.
            for (char* p = value.s; *p != '\0'; ++p)
                if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
            if (std::strcmp(value.s, "ADD") != 0 && std::strcmp(value.s, "DELETE") != 0 &&
                std::strcmp(value.s, "DELETENOWILD") != 0 && value.s[0] != '\0') {
                why.set("%s value is not supported.", "COND_ACTION");
                return false;
            }
            // Only an empty text or one of the three words gets here, so the copy is at most 12
            // characters and a terminator.
            std::strcpy(rule.cond_action, value.s);
        } else {
            why.set("Invalid parameter: '%s'.", key);
            return false;
        }
    }
    return true;
}

// ---- Matching ----------------------------------------------------------------------------------

// The values of one raised event, cut to their row fields.
struct Event {
    // Each size includes the terminator: 32 characters of id, 64 of parameter, 40 of server and 14
    // of time stamp are kept.
    char id[33];
    char parm[65];
    char server[41];
    char stamp[15];
};

// Unlike store, this cuts a long value rather than refusing it: event data comes from the system,
// not from the rule file. An absent column, given as null, becomes an empty text, so the matching
// needs no null checks.
void take(char* field, std::size_t size, const char* value) {
    if (value == nullptr) {
        field[0] = '\0';
        return;
    }
    BE_COMMON_copy_cut(field, size, value);
}

// An empty parameter in the rule does not mean "any": it fits only an event that has none. A rule
// for event E without a parameter therefore passes over E raised with parameter "A".
bool rule_fits(const event_rule_line& rule, const Event& event) {
    if (!BE_COMMON_fit_to_wild_card(rule.event_id, event.id)) return false;
    if (rule.event_parm[0] == '\0') return event.parm[0] == '\0';
    return BE_COMMON_fit_to_wild_card(rule.event_parm, event.parm);
}

// Rules do not record the section they came from, so a condition is known by its three texts. Two
// condition sections with the same texts count as one, and the actions of both are carried out.
bool same_condition(const event_rule_line& a, const event_rule_line& b) {
    return std::strcmp(a.account, b.account) == 0 && std::strcmp(a.event_id, b.event_id) == 0 &&
           std::strcmp(a.event_parm, b.event_parm) == 0;
}

// A new auto-edit list for a row: a copy of the rule's, built through the event's temporary
// list. Null with the reason in err when it cannot be made.
AttrList* copy_autoedits(const AttrList* source, ULVLIST_handle_typ* temp, ULVError* err) {
    AttrList* list = new_attr_list();
    if (list == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>> Error:failed in allocating memory for gen_event_tab_line.autoedits list");
        return nullptr;
    }
    // An empty list is returned here and not null, because null means failure to match_event.
    if (source->count <= 0) return list;
    for (int i = 0; i < source->count; ++i) {
        const Attr& a = source->Attributes[i];
        if (a.name == nullptr) continue;
        if (BE_EVENTW_list_append_value(temp, a.name, a.value != nullptr ? a.value : "", err) != 0) {
            // The temporary list belongs to the event and is used again for its next action, so it
            // has to be left empty on this path too.
            GM_PARAM_list_clear(temp);
            free_attr_list(list);
            return nullptr;
        }
    }
    const int rc = ULVAPI_UTILS_list2attr(temp, list);
    // Cleared before the result is looked at, so both outcomes leave it empty for the next action.
    GM_PARAM_list_clear(temp);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, 1,
                              ">>> Error:failed in copy of temp autoedit attr. list to gen_event_tab_line.autoedits list");
        free_attr_list(list);
        return nullptr;
    }
    return list;
}

// Adds the rows of one event; false when one of them could not be made (the event's other
// actions are then skipped).
bool match_event(table_params* events, ULVLIST_node** tail, XT_EVENT_LINE& row, const std::vector<const event_rule_line*>& rules,
                 const Event& event, ULVError* err) {
    ULVLIST_handle_typ temp{};
    // The last rule that gave a row. It fixes the condition for the rest of the event.
    const event_rule_line* matched = nullptr;
    for (const event_rule_line* rule : rules) {
        if (!rule_fits(*rule, event)) continue;
        // Suppose A1 and A2 belong to one condition, B1 to another, and all three fit. A1 and A2
        // each give a row, then B1 differs from the matched condition and the walk stops. Had A
        // not fitted, matched would still be null at B1 and B1 would give the row. Rule order thus
        // decides which condition wins.
        if (matched != nullptr && !same_condition(*matched, *rule)) {
            BE_TRACE(4, "Condition section was changed and rule was found in previouscondition so stop searching the "
                        "current event");
            break;
        }
        // The row is used again for each action and event. strncpy fills the rest of a field with
        // zeros, so nothing of a longer earlier value stays behind a shorter one.
        std::strncpy(row.event_id, event.id, sizeof row.event_id);
        std::strncpy(row.event_param, event.parm, sizeof row.event_param);
        std::strncpy(row.event_server_name, event.server, sizeof row.event_server_name);
        std::strncpy(row.event_timestamp, event.stamp, sizeof row.event_timestamp);
        std::strncpy(row.qrn_jobname, rule->jobname, sizeof row.qrn_jobname);
        std::strncpy(row.qrn_schedtab, rule->schedtab, sizeof row.qrn_schedtab);
        std::strncpy(row.qrn_order_date, rule->odate, sizeof row.qrn_order_date);
        std::strncpy(row.group_order_id, rule->group_id, sizeof row.group_order_id);
        std::strncpy(row.qrn_cond_name, rule->cond_name, sizeof row.qrn_cond_name);
        std::strncpy(row.qrn_cond_date, rule->cond_date, sizeof row.qrn_cond_date);
        std::strncpy(row.qrn_cond_action, rule->cond_action, sizeof row.qrn_cond_action);
        std::strncpy(row.action_type, rule->action_type, sizeof row.action_type);
        // Nulled first, so that an action without a list does not carry a pointer from elsewhere
        // into the table.
        row.autoedits = nullptr;
        if (rule->autoedits != nullptr) {
            row.autoedits = copy_autoedits(rule->autoedits, &temp, err);
            if (row.autoedits == nullptr) return false;
        }
        if (add_row(events, tail, row, err) != 0) {
            BE_TRACE(1, "BE_TABLE_add_line_to_table returned: '%s'", err != nullptr ? err->text : "");
            // No row took the list, so it is still owned here and must be freed. Rows added
            // earlier for the same event stay in the table.
            free_attr_list(row.autoedits);
            row.autoedits = nullptr;
            return false;
        }
        // The row in the table holds the list from now on; forgetting it here keeps this working
        // copy from freeing or passing on the same list.
        row.autoedits = nullptr;
        matched = rule;
    }
    // An event that fits no rule is a normal outcome, so the return is still true.
    if (matched == nullptr) BE_TRACE(4, "No rule found for this event");
    return true;
}

void match_events(table_params* events, ULVLIST_node** tail, const char* account, const std::vector<const event_rule_line*>& rules,
                  const BE_SAPR3_JCO_table& raised, ULVError* err) {
    XT_EVENT_LINE row;
    // Zeroed once for the whole account. Only the account is set here; match_event rewrites the
    // other fields it uses for each row.
    std::memset(&row, 0, sizeof row);
    BE_COMMON_copy_cut(row.account, sizeof row.account, account);
    // The order fixes the meaning of values[0] to values[3] below.
    static const char* const kKeys[] = {"EVENTID", "EVENTPARM", "EVENTSERVER", "EVTTIMESTAMP"};
    Event event;
    for (const ULVLIST_node* n = raised.rows.head; n != nullptr; n = n->next) {
        // A row of the SAP table is itself a list of fields, so a node too small to hold a list
        // handle cannot be read as one.
        if (n->len < sizeof(ULVLIST_handle_typ)) continue;
        const char* values[4];
        BE_COMMON_row_fields(reinterpret_cast<const ULVLIST_handle_typ*>(n->data), kKeys, 4, values);
        take(event.id, sizeof event.id, values[0]);
        take(event.parm, sizeof event.parm, values[1]);
        take(event.server, sizeof event.server, values[2]);
        take(event.stamp, sizeof event.stamp, values[3]);
        // A lost event does not end the loop: it is traced with its identifying values and the
        // next event is tried.
        if (!match_event(events, tail, row, rules, event, err))
            BE_TRACE(1, "event lost: account |%s| event |%s| parameter |%s| time stamp |%s|: %s", account, event.id,
                     event.parm, event.stamp, err != nullptr ? err->text : "");
    }
}

// Unlinks and frees the node the walk stands on; the cursor goes back to the node before it,
// so the walk goes on with the node that followed.
void delete_current(ULVLIST_handle_typ* list) {
    // The cursor must stand on a node. With A, B, C and the cursor on B, A and C are linked to
    // each other and the cursor moves to A. When the first node goes, the cursor becomes null and
    // the node after it becomes the head.
    ULVLIST_node* node = list->current;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    list->current = node->prev;
    if (list->count > 0) list->count--;
    // The data is an allocation of its own, so it is freed before the node that points to it.
    std::free(node->data);
    std::free(node);
}

}  // namespace

extern "C" void BE_EVENTW_set_faults(int list_allocation, int row_append) {
    // Both counters start again at zero, so each call begins a fresh count; calling with 0 and 0
    // switches the seam off.
    faults = Faults{list_allocation, row_append, 0, 0};
}

extern "C" int BE_EVENTW_list_append_value(ULVLIST_handle_typ* list, const char* key, const char* value,
                                           ULVError* err) {
    if (GM_PARAM_list_set(list, key, value) != GM_RC_OK) {
        // Null texts are replaced for the message only, since "%s" must not be given a null
        // pointer; the call above gets them as they came.
        ULVAPI_UTILS_ErrorSet(err, 1, ">>> GM_PARAM_list_set failed.\n key: '%s'\n value: '%s'", key != nullptr ? key : "",
                              value != nullptr ? value : "");
        return 1;
    }
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_EVENTW_load_ruletable(ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts,
                                                       ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    if (rules == nullptr || accounts == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 1, "BE_EVENTW_load_ruletable: rules or accounts list is NULL");
        return 1;
    }
    // Both lists are set up before the file is read, so they are usable after a failure too. Rules
    // and accounts added before a fault stay in them, and the rules still own their auto-edit
    // lists: the caller clears them with BE_EVENTW_clean_event_rule_list.
    ULVLIST_init(rules);
    ULVLIST_init(accounts);
    ULVLIST_handle_typ sections{};
    // A separate record, so that the loader's text can be quoted inside the message written to
    // err.
    ULVError loader{};
    if (BE_COMMON_load_ruletable(&sections, kRuleFile, &loader) != 0) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to load file to rule table. %s", loader.text);
        return 1;
    }
    Text why{};
    bool failed = false;
    // condition_seen tells whether an action has a condition to belong to; action_since tells
    // whether the latest condition has given a rule yet. Together they enforce the order: a
    // condition, then one or more actions, then the next condition.
    bool condition_seen = false;
    bool action_since = false;
    int made = 0;
    event_rule_line rule;
    std::memset(&rule, 0, sizeof rule);
    for (const ULVLIST_node* n = sections.head; !failed && n != nullptr; n = n->next) {
        if (n->len < sizeof(GM_PARAM_subtable)) continue;
        const auto& section = *reinterpret_cast<const GM_PARAM_subtable*>(n->data);
        const char* name = section.name;
        Text fill{};
        // Kinds are told by a part of the section name, so names may carry more text around it.
        // CONDITION is looked for first and wins over the action words.
        if (std::strstr(name, "CONDITION") != nullptr) {
            if (condition_seen && !action_since) {
                why.set("Processing event rule file failed in section %s, the rule file is not well formatted,"
                        "definition of new condition section after a previous condition section without any action.",
                        name);
                failed = true;
                break;
            }
            // Drops the previous condition's texts, so that a key absent from this section is seen
            // as absent. No list is lost, since autoedits was nulled when the last rule was
            // appended.
            std::memset(&rule, 0, sizeof rule);
            if (!fill_condition(section, rule, fill)) {
                why.set("Processing event rule file failed in section %s, the rule file is not well formatted. %s",
                        name, fill.s);
                failed = true;
                break;
            }
            condition_seen = true;
            action_since = false;
            continue;
        }
        const bool order = std::strstr(name, "QRNORDER") != nullptr;
        if (!order && std::strstr(name, "QRNCONTB") == nullptr) {
            why.set("Processing event rule file failed in section %s, the rule file is not well formatted.", name);
            failed = true;
            break;
        }
        if (!condition_seen) {
            if (order)
                why.set("Processing event rule file failed in section %s, the rule file is not well formatted,"
                        "defined order action section without any condition section.",
                        name);
            else
                why.set("Processing event rule file failed in section %s, the rule file is not well formatted, "
                        "Defined condition action section without any condition section.",
                        name);
            failed = true;
            break;
        }
        // The action is laid over the condition already in rule, so each action gives a complete
        // rule: a condition followed by two orders and one condition action makes three rules with
        // equal account, event id and parameter.
        const bool filled = order ? fill_order(section, rule, fill, err) : fill_condition_action(section, rule, fill);
        if (!filled) {
            why.set("Processing event rule file failed in section %s. %s", name, fill.s);
            failed = true;
            break;
        }
        if (ULVLIST_append(rules, &rule, static_cast<int>(sizeof rule)) != 1) {
            // The append failed, so no list entry owns the auto-edits and they are freed here.
            free_attr_list(rule.autoedits);
            rule.autoedits = nullptr;
            why.set("Failed to append order to rules list.");
            failed = true;
            break;
        }
        rule.autoedits = nullptr;   // the list's rule owns it now
        ++made;
        if (BE_COMMON_add_to_acc_list(accounts, rule.account) != 0) {
            why.set("Failed to append account %s to events account list.", rule.account);
            failed = true;
            break;
        }
        action_since = true;
    }
    // A readable file that yields no rule is treated as a failure, not as an empty watch list.
    if (!failed && made == 0) {
        why.set("No valid rules were found.");
        failed = true;
    }
    // The sections are freed whether or not the load failed; a failure to clear them is reported
    // only when there is no earlier reason to keep.
    if (GM_PARAM_subtable_list_clear(&sections) == GM_RC_FAIL && !failed) {
        why.set("Failed to clear temp_rules_list.");
        failed = true;
    }
    if (failed) {
        BE_TRACE(1, "%s", why.s);
        ULVAPI_UTILS_ErrorSet(err, 1, "%.999s", why.s);
        return 1;
    }
    BE_TRACE(3, "%d event rules loaded", made);
    return 0;
}

// Frees the auto-edit lists first, because clearing the rules list frees the records that hold the
// only pointers to them. A failed release is remembered in the result but does not stop the walk,
// so the remaining rules are still freed. A null list is accepted.
extern "C" KESTRIO_EXPORT int BE_EVENTW_clean_event_rule_list(ULVLIST_handle_typ* rules) {
    if (BE_ENV_refused(nullptr)) return 1;
    BE_TRACE(3, "entry");
    if (rules == nullptr) return 0;
    int result = 0;
    for (ULVLIST_node* n = rules->head; n != nullptr; n = n->next) {
        if (n->len < sizeof(event_rule_line)) continue;
        auto* rule = reinterpret_cast<event_rule_line*>(n->data);
        if (!free_attr_list(rule->autoedits)) {
            BE_TRACE(1, ">>> Release of event rule autoedits attr. list failed");
            result = 1;
        }
        rule->autoedits = nullptr;
    }
    if (ULVLIST_clear(rules) == GM_RC_FAIL) {
        BE_TRACE(1, "Failed in GM_PARAM_list_clear");
        result = 1;
    }
    return result;
}

extern "C" KESTRIO_EXPORT int BE_EVENTW_main(table_params* events, ULVLIST_handle_typ* rules,
                                             ULVLIST_handle_typ* accounts, Kestrio** kestrio, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    // The row size is passed so that the table can be checked against XT_EVENT_LINE before rows of
    // that type are added.
    if (BE_XT_check_run(events, static_cast<int>(sizeof(XT_EVENT_LINE)), "event", rules, accounts, kestrio, err) != 0)
        return 1;
    // Shared by all accounts of this run, so that rows are added without a search for the end each
    // time. It is not kept between runs, as the clean-ups may free the row it points to.
    ULVLIST_node* tail = nullptr;   // the table's last row, once found
    BE_XT_walk_accounts<event_rule_line>(
        rules, accounts, kestrio, err, "raised events", "BE_XBP_get_triggered_events_table",
        [&](Kestrio* object, BE_SAPR3_JCO_table* raised) {
            return object->BE_XBP_get_triggered_events_table(raised, "N", "C", err);
        },
        [&](const char* account, const std::vector<const event_rule_line*>& fitting, BE_SAPR3_JCO_table& raised) {
            match_events(events, &tail, account, fitting, raised, err);
        });
    // Once the arguments are accepted the result is 0; trouble with an account or event shows in
    // the trace and in err.
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_EVENTW_clean_submitted_event_table(table_params* events, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    if (events == nullptr) {
        BE_COMMON_UpdateError(err, 1, "JCO table handle is NULL.");
        BE_TRACE(1, "Error in BE_TABLE_get_line_count, couldn't free event table memory");
        return 1;
    }
    // One walk: each submitted row's list is released and freed, then the row is deleted where
    // the walk stands, which leaves the walk on the row before it.
    int result = 0;
    ULVLIST_handle_typ* list = &events->table_list;
    // The walk uses the list's own cursor, which delete_current moves, so no other walk of this
    // list may be under way.
    ULVLIST_reset(list);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(list, &data, &len) == GM_RC_OK) {
        auto* row = static_cast<XT_EVENT_LINE*>(data);
        // Rows not yet marked as submitted stay, together with their lists.
        if (len < sizeof(XT_EVENT_LINE) || row->submitted != 1) continue;
        if (!free_attr_list(row->autoedits)) {
            BE_TRACE(1, ">>> Release of event table autoedits attr. list failed");
            result = 1;
        }
        row->autoedits = nullptr;
        // After this call row points to freed memory; the next step must come from the list.
        delete_current(list);
    }
    return result;
}

// Frees the whole event table, submitted rows or not. The auto-edit lists go first, since deleting
// the table frees the rows that point to them, and the table is deleted even if a release failed.
extern "C" KESTRIO_EXPORT int BE_EVENTW_delete_event_table(table_params* events, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    int count = 0;
    // Only the return code is used, to stop before the table is read; the count itself plays no
    // part below.
    if (BE_TABLE_get_line_count(events, &count, err) != 0) {
        BE_TRACE(1, "Error in BE_TABLE_get_line_count, couldn't free event table memory");
        return 1;
    }
    int result = 0;
    for (ULVLIST_node* n = events->table_list.head; n != nullptr; n = n->next) {
        if (n->len < sizeof(XT_EVENT_LINE)) continue;
        auto* row = reinterpret_cast<XT_EVENT_LINE*>(n->data);
        if (!free_attr_list(row->autoedits)) {
            BE_TRACE(1, ">>> Release of event table autoedits attr. list failed");
            result = 1;
        }
        row->autoedits = nullptr;
    }
    if (BE_TABLE_delete_table(events, err) != 0) {
        BE_TRACE(1, ">>> Release of event table (BE_TABLE_clear_table) failed");
        result = 1;
    }
    return result;
}

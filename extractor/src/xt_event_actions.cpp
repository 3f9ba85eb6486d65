// Event actions: each row of the events table that the event watcher filled is carried out in
// the scheduler, as a condition through qrncontb or an order through qrnorder with the event's
// details as auto-edit variables. A failing action is tried again in later cycles until its
// retry count is spent, then given up, logged and shouted to the management console.
#include <cstdio>
#include <cstring>
#include <string>

#include "extractor/src/xt.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_proc.h"

namespace {

// Walks the events table from XT_EVENT_ACT_process_all_actions and hands each row not yet marked
// submitted to XT_EVENT_ACT_process_specific_action, which picks condition or order by
// action_type. Both kinds build an attribute list and end in run_list, which converts the list,
// runs the utility and clears the list. The row is the state they share: defaults are written into
// its empty fields, and submitted and submit_failures carry the outcome to the next cycle. A
// submitted of 1 means finished, whether the action went through or was given up.
void set_text(char* field, std::size_t size, const char* value) { std::snprintf(field, size, "%s", value); }

// Takes over the filled list: it is cleared on each path out, so callers clear it themselves only
// when they return before this call. copy_failure is the message stored when the list cannot be
// turned into attributes.
int run_list(const char* utility, ULVLIST_handle_typ* list, const char* copy_failure, ULVError* error) {
    AttrList attributes{};
    if (ULVAPI_UTILS_list2attr(list, &attributes) != 0) {
        XT_error(error, 1, "%s", copy_failure);
        GM_PARAM_list_clear(list);
        return 1;
    }
    char reply[XT_ORDER_REPLY_SIZE] = "";
    int rc = XT_ORDER_run_command(utility, &attributes, reply, error) != 0 ? 1 : 0;
    if (GM_PARAM_list_clear(list) != GM_RC_OK) rc = 1;
    // The attributes are a separate allocation from the list and are released only if the
    // conversion produced any.
    if (attributes.Attributes != nullptr && ULVAPI_utils_release_attr(&attributes) != 0) rc = 1;
    return rc;
}

// The level is tested first so that the long line and the walk over the auto-edits cost nothing at
// lower trace levels.
void trace_row(const XT_EVENT_LINE* row) {
    if (!OS_DIAG_level_wanted(4)) return;
    OS_DIAG_TRACE(4,
                  "Event row: account '%s' job '%s' table '%s' group '%s' odate '%s' event '%s' parm '%s' source "
                  "'%s' time '%s' cond '%s' '%s' '%s' action '%s' submitted %d failures %d",
                  row->account, row->qrn_jobname, row->qrn_schedtab, row->group_order_id, row->qrn_order_date,
                  row->event_id, row->event_param, row->event_server_name, row->event_timestamp, row->qrn_cond_name,
                  row->qrn_cond_date, row->qrn_cond_action, row->action_type, row->submitted, row->submit_failures);
    if (row->autoedits == nullptr) return;
    for (int i = 0; i < row->autoedits->count; ++i) {
        const Attr& a = row->autoedits->Attributes[i];
        // The value passes through ULVAPI_UTILS_traceable_value together with its name instead of
        // being printed straight from the row; keep it so when changing this line.
        OS_DIAG_TRACE(4, "  autoedit %s = %s", a.name != nullptr ? a.name : "",
                      ULVAPI_UTILS_traceable_value(nullptr, a.name != nullptr ? a.name : "",
                                                   a.value != nullptr ? a.value : ""));
    }
}

}  // namespace

// Sends text to the destination VANTOR through qrnshout. If an append fails, the half-built list
// is cleared here because run_list never gets it.
int XT_EVENT_ACT_shout(const char* text, ULVError* error) {
    ULVLIST_handle_typ list{};
    if (XT_MAIN_append_value(&list, "dest", "VANTOR", error) != 0 ||
        XT_MAIN_append_value(&list, "message", text, error) != 0) {
        GM_PARAM_list_clear(&list);
        return 1;
    }
    return run_list("qrnshout", &list, ">>> Error:failed in copy of temp. attr. list to Attributes_for_shout", error);
}

// Fills the row's empty condition fields in place, so a later retry finds them set and submits the
// same condition, and the caller's log text shows the values really used.
int XT_EVENT_ACT_process_condition(XT_EVENT_LINE* row, Kestrio** /*environment*/, ULVError* error) {
    if (row->qrn_cond_action[0] == '\0') set_text(row->qrn_cond_action, sizeof row->qrn_cond_action, "ADD");
    if (row->qrn_cond_name[0] == '\0') {
        // The default name joins event id and parameter with blanks turned into underscores: id
        // "MY EVENT" with parameter "A B" gives "sap_MY_EVENT_A_B", and with an empty parameter
        // "sap_MY_EVENT". set_text then cuts it to the field's size.
        std::string name = std::string("sap_") + row->event_id;
        if (row->event_param[0] != '\0') name += std::string("_") + row->event_param;
        if (std::strchr(row->event_id, ' ') != nullptr || std::strchr(row->event_param, ' ') != nullptr) {
            for (char& c : name) {
                if (c == ' ') c = '_';
            }
        }
        set_text(row->qrn_cond_name, sizeof row->qrn_cond_name, name.c_str());
    }
    if (row->qrn_cond_date[0] == '\0') set_text(row->qrn_cond_date, sizeof row->qrn_cond_date, "ODAT");
    ULVLIST_handle_typ list{};
    // The action itself serves as the attribute name and the condition name as its value, for
    // example ADD with sap_X; the date follows under the name "<NONE>".
    if (XT_MAIN_append_value(&list, row->qrn_cond_action, row->qrn_cond_name, error) != 0 ||
        XT_MAIN_append_value(&list, "<NONE>", row->qrn_cond_date, error) != 0) {
        GM_PARAM_list_clear(&list);
        return 1;
    }
    return run_list("qrncontb", &list, ">>> Error:failed in copy of temp. attr. list to Attributes_for_condition",
                    error);
}

// Builds the order in a fixed sequence: table and job, the group if there is one, force and date,
// the event's own auto-edits, then those of the row. A failure before run_list goes through fail,
// which clears the list.
int XT_EVENT_ACT_process_order_job(XT_EVENT_LINE* row, Kestrio** /*environment*/, ULVError* error) {
    ULVLIST_handle_typ list{};
    auto fail = [&] {
        GM_PARAM_list_clear(&list);
        return 1;
    };
    GM_STR_unpad(row->qrn_jobname);
    if (XT_MAIN_append_value(&list, "SCHEDTAB", row->qrn_schedtab, error) != 0 ||
        XT_MAIN_append_value(&list, "JOBNAME", row->qrn_jobname, error) != 0) {
        return fail();
    }
    // A negative kind is an error and stops the order; 1 adds the group order id to the list; with
    // another value the job is ordered without a group.
    const int group = XT_ORDER_group_id_kind(row->group_order_id, true, error);
    if (group < 0) return fail();
    if (group == 1 && XT_MAIN_append_value(&list, "INGROUPORDERID", row->group_order_id, error) != 0) return fail();
    if (row->qrn_order_date[0] == '\0') set_text(row->qrn_order_date, sizeof row->qrn_order_date, "ODAT");
    if (XT_MAIN_append_value(&list, "FORCE", "Y", error) != 0 ||
        XT_MAIN_append_value(&list, "ODATE", row->qrn_order_date, error) != 0 ||
        XT_MAIN_append_autoedit(&list, "EVENT_ID", row->event_id, error) != 0 ||
        XT_MAIN_append_autoedit(&list, "EVENT_PARM", row->event_param, error) != 0 ||
        XT_MAIN_append_autoedit(&list, "EVENT_SOURCE", row->event_server_name, error) != 0 ||
        XT_MAIN_append_autoedit(&list, "EVENT_TYPE", "SAP", error) != 0 ||
        XT_MAIN_append_autoedit(&list, "EVENT_TIMESTAMP", row->event_timestamp, error) != 0 ||
        XT_MAIN_append_autoedit(&list, "EVENT_CM_ACCOUNT", row->account, error) != 0) {
        return fail();
    }
    if (row->autoedits != nullptr) {
        for (int i = 0; i < row->autoedits->count; ++i) {
            const Attr& a = row->autoedits->Attributes[i];
            // An auto-edit without a name is skipped rather than failing the order, while a
            // missing value is passed as an empty text.
            if (a.name == nullptr || a.name[0] == '\0') continue;
            if (XT_MAIN_append_autoedit(&list, a.name, a.value != nullptr ? a.value : "", error) != 0) return fail();
        }
    }
    return run_list("qrnorder", &list, ">>> Error:failed in copy of temp. attr. list to Attributes_for_order", error);
}

// Carries out one row and records the outcome in it. A failed attempt that may still be repeated
// returns 0 and leaves submitted alone, so the next cycle picks the row up again; 1 is returned
// for an unknown action type or when the retries are spent.
int XT_EVENT_ACT_process_specific_action(XT_ROW_CONTEXT* context, int max_retry, Kestrio** environment,
                                         ULVError* error) {
    static const char* fn = "XT_EVENT_ACT_process_specific_action";
    auto* row = static_cast<XT_EVENT_LINE*>(context->row);
    // For this event the parameter is cut at its first blank and then to 32 characters:
    // "NIGHTLY_LOAD 123" becomes "NIGHTLY_LOAD". It has to happen before the dispatch, since the
    // default condition name and EVENT_PARM are both built from it.
    if (std::strcmp(row->event_id, "SAP_END_OF_JOB") == 0) {
        char* blank = std::strchr(row->event_param, ' ');
        if (blank != nullptr) *blank = '\0';
        if (std::strlen(row->event_param) > 32) row->event_param[32] = '\0';
    }
    trace_row(row);
    const bool order = std::strcmp(row->action_type, "ORD") == 0;
    int rc;
    if (std::strcmp(row->action_type, "CND") == 0) {
        rc = XT_EVENT_ACT_process_condition(row, environment, error);
    } else if (order) {
        rc = XT_EVENT_ACT_process_order_job(row, environment, error);
    } else {
        XT_error(error, 1, " %s There is no match for condition type or order type.", fn);
        return 1;
    }
    // The text is put together after the action ran because the action fills in default names and
    // dates in the row; built earlier, it would show them empty.
    char text[1500];
    if (order) {
        std::snprintf(text, sizeof text,
                      "\n  Account: %s\n  Jobname: %s\n  Table: %s\n  ODATE: %s\n  Event_ID: %s\n  Event_Parm: %s\n  "
                      "Event Timestamp: %s\n  Event Source: %s\n  Job submit attempts failures: %d\n",
                      row->account, row->qrn_jobname, row->qrn_schedtab, row->qrn_order_date, row->event_id,
                      row->event_param, row->event_timestamp, row->event_server_name, row->submit_failures);
    } else {
        std::snprintf(text, sizeof text,
                      "\n  Account: %s\n  Event_ID: %s\n  Event_Parm: %s\n  Condition name: %s\n  Condition date: "
                      "%s\n  Condition action: %s\n  Condition submit attempts failures: %d\n",
                      row->account, row->event_id, row->event_param, row->qrn_cond_name, row->qrn_cond_date,
                      row->qrn_cond_action, row->submit_failures);
    }
    if (rc == 0) {
        row->submitted = 1;
        XT_MAIN_write_activity_log(context->activity_log,
                                   order ? "The following job was ordered: %s"
                                         : "The following condition was submitted: %s",
                                   text);
        return 0;
    }
    OS_DIAG_TRACE(1, "%s", order ? ">>> WARNING: Order job failed, trying to reorder in next iteration"
                                 : ">>> WARNING: Submit condition failed, trying to resubmit in next iteration");
    ++row->submit_failures;
    // max_retry counts repeats after the first attempt: with 3, failures one to three return here
    // and the fourth gives up; with 0 the first failure is final.
    if (row->submit_failures <= max_retry) return 0;
    // Giving up also sets submitted, which makes the loop in XT_EVENT_ACT_process_all_actions pass
    // over the row from now on.
    row->submitted = 1;
    OS_DIAG_TRACE(1, order ? " %s >>> ERROR: Exceeded max fail number, can't order job"
                           : " %s >>> ERROR: Exceeded max fail number, condition can't submit",
                  fn);
    XT_MAIN_write_activity_log(context->activity_log, order ? "Failed to order job: %s" : "Failed submit condition: %s",
                               text);
    char shout[600];
    if (order) {
        std::snprintf(shout, sizeof shout, "Failed to order job '%s' in table '%s', please verify job definition",
                      row->qrn_jobname, row->qrn_schedtab);
    } else {
        std::snprintf(shout, sizeof shout, "Failed to submit condition %s", row->qrn_cond_name);
    }
    XT_EVENT_ACT_shout(shout, error);
    return 1;
}

// One failing row does not stop the walk: its error is traced and the next row is tried. Only a
// failed table count ends the call before any row is looked at.
int XT_EVENT_ACT_process_all_actions(table_params* events, int activity_log, int event_order_max_retry,
                                     Kestrio** environment, ULVError* error) {
    int count = 0;
    if (XT_imports().table_count(events, &count, error) != 0) {
        XT_error(error, 1, "Error in BE_TABLE_get_line_count");
        return 1;
    }
    int result = 0;
    for (ULVLIST_node* node = events->table_list.head; node != nullptr; node = node->next) {
        // Shutdown is checked before each row, so an action in progress is finished first and the
        // rows not reached keep their state.
        if (OS_PROC_is_shutdown()) return 0;
        auto* row = reinterpret_cast<XT_EVENT_LINE*>(node->data);
        if (row->submitted == 1) continue;
        XT_ROW_CONTEXT context{row, activity_log, error};
        result = XT_EVENT_ACT_process_specific_action(&context, event_order_max_retry, environment, error);
        if (result != 0) OS_DIAG_TRACE(1, " %s >>> Error in XT_EVENT_ACT_process_specific_action", "XT_EVENT_ACT");
    }
    return result;
}

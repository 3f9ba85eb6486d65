// Submission of the BW job modes IP_RUN_ORG (start an InfoPackage) and PC_RUN_ORG (start a
// process chain, scheduling it first when needed, or restart a failed run).
#include "jobs/be_bw.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/be_common.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"

namespace {

// Submits two kinds of BW work through a Kestrio object, taking the inputs from the request's
// key/value list. An InfoPackage start reads the SAP configuration and the request, then ends in
// one start call. A process chain run first decides between restarting the earlier run and a new
// start. A new start reads the chain's process list, lets walk_processes schedule the chain when a
// process has no job, and then starts it. A Kestrio call that returns nonzero ends the submission
// with that result.
constexpr const char* kCurrentInstance = "PC_RUN_CURR_INSTANCE";
constexpr const char* kStartCondition = "Start condition should be set to 'Start using Meta Chain or API'";

const char* txt(const char* s) { return s != nullptr ? s : ""; }

const char* row_field(ULVLIST_handle_typ* row, const char* name) { return BE_COMMON_row_field(row, name); }

// A field missing from the row leaves out unchanged, so during the process walk it still holds the
// value of an earlier row, or stays empty when no row had it.
void keep_field(ULVLIST_handle_typ* row, const char* name, char* out, std::size_t size) {
    const char* v = row_field(row, name);
    if (v != nullptr) BE_COMMON_copy_cut(out, size, v);
}

// The process walk of a new start (after the process list was read): 0 done (the chain may be
// started), else the result that ends the submission.
int walk_processes(Kestrio* kestrio, AttrList* request, const char* chain_id, const char* log_id,
                   BE_SAPR3_JCO_table* processes, BE_SAPR3_JCO_table* jobs, const char* orderno, const char* runno,
                   ULVError* err) {
    char type[11] = "", variant[31] = "", event[33] = "", event_param[65] = "";
    for (ULVLIST_node* node = processes->rows.head; node != nullptr; node = node->next) {
        if (node->len < sizeof(ULVLIST_handle_typ)) continue;
        auto* row = reinterpret_cast<ULVLIST_handle_typ*>(node->data);
        const char* row_type = row_field(row, "TYPE");
        // Skipped before the fields are kept, so a trigger row never changes the values carried to
        // later rows. Only the first seven characters are compared.
        if (row_type != nullptr && std::strncmp(row_type, "TRIGGER", 7) == 0) continue;
        keep_field(row, "TYPE", type, sizeof type);
        keep_field(row, "VARIANTE", variant, sizeof variant);
        keep_field(row, "EVENT_START", event, sizeof event);
        keep_field(row, "EVENTP_START", event_param, sizeof event_param);
        int rc = kestrio->pc_get_pc_job_list(chain_id, type, variant, event, event_param, " ", jobs, err);
        if (rc != 0) return rc;
        // This process already has jobs, so the next one is looked at. The first process without
        // any decides the matter for the whole chain.
        if (ULVLIST_count(&jobs->rows) > 0) continue;
        char meta[2] = "";
        rc = kestrio->pc_get_s_trigger(chain_id, meta, err);
        if (rc != 0) return rc;
        if (meta[0] != 'X') {
            BE_COMMON_UpdateError(err, 1, "%s", kStartCondition);
            char line[128];
            std::snprintf(line, sizeof line, "Error: %s", kStartCondition);
            BE_COMMON_write_job_trace(orderno, runno, line);
            return 1;
        }
        const char* periodic = "X";
        char* value = nullptr;
        ULVError local{};
        // Periodic stays "X" when the key is absent or its lookup fails. A value that starts with
        // anything else, an empty one included, gives a blank. The local error record keeps a
        // missing key out of err.
        if (BE_COMMON_get_value(request, "SAPR3-PC_periodic", &value, 60, 'O', &local) == 0 && value[0] != 'X')
            periodic = " ";
        // Scheduling covers the chain id, not one process, so the remaining rows are not visited.
        // A 0 from here lets BE_BW_pc_init go on to start_pc.
        return kestrio->schedule_pc(chain_id, log_id, periodic, err);
    }
    return 0;
}

}  // namespace

int BE_BW_ip_submit_original(Kestrio* kestrio, char* bg_jobname, const char* account, AttrList* request,
                             char* tech_name, char* request_number, char* description, char* bg_jobcount,
                             ULVError* err) {
    BE_TRACE(3, "entry: account '%s'", txt(account));
    char mixed_case[GM_PARAM_DLIST_ENTRY_MAX + 1] = "N";
    if (GM_PARAM_load("SAP", GM_PARAM_LOAD_FORCE) != 1) {
        BE_COMMON_UpdateError(err, 1, "Failed to load '%s' configuration table.", "SAP");
        return 1;
    }
    // The keyword must exist even when the request names no background job; the initial "N" does
    // not stand in for it.
    if (GM_PARAM_get("SAP", "QRN_MIXED_CASE", mixed_case) != 1) {
        BE_COMMON_UpdateError(err, 1, "The keyword '%s' was not found in '%s'.", "QRN_MIXED_CASE", "SAP");
        return 1;
    }
    // Cleared only after the configuration checks, so a failure there leaves the caller's buffer
    // as it was. When the optional job name is absent (result 3), start_ip receives this empty
    // name.
    std::memset(bg_jobname, 0, 33);
    char* value = nullptr;
    int rc = BE_COMMON_get_value(request, "SAPR3-InfoPackage_TechName", &value, 30, 'M', err);
    if (rc != 0) return rc;
    BE_COMMON_copy_cut(tech_name, 31, value);
    rc = BE_COMMON_get_value(request, "SAPR3-InfoPackage_Desc", &value, 60, 'M', err);
    if (rc != 0) return rc;
    BE_COMMON_copy_cut(description, 61, value);
    rc = BE_COMMON_get_value(request, "SAPR3-BACKJOBNAME", &value, 32, 'O', err);
    if (rc == 0) {
        BE_COMMON_copy_cut(bg_jobname, 33, value);
        // Anything but exactly "Y" folds the name to upper case: "Nightly_Load" becomes
        // "NIGHTLY_LOAD". The cast to unsigned char is needed because toupper is undefined for
        // negative char values.
        if (std::strcmp(mixed_case, "Y") != 0) {
            for (char* c = bg_jobname; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
    } else if (rc != 3) {
        return rc;
    }
    return kestrio->start_ip(bg_jobname, tech_name, request_number, bg_jobcount, err);
}

int BE_BW_pc_init(Kestrio* kestrio, AttrList* request, char* description, char* chain_id, char* log_id,
                  ULVError* err) {
    BE_TRACE(3, "entry");
    char* value = nullptr;
    int rc = BE_COMMON_get_value(request, "SAPR3-ProcessChain_Desc", &value, 60, 'O', err);
    if (rc == 0)
        BE_COMMON_copy_cut(description, 61, value);
    else if (rc != 3)
        return rc;
    rc = BE_COMMON_get_value(request, "SAPR3-ProcessChain_ID", &value, 25, 'M', err);
    if (rc != 0) return rc;
    BE_COMMON_copy_cut(chain_id, 26, value);
    rc = BE_COMMON_get_value(request, "RUNNO", &value, 32, 'M', err);
    if (rc != 0) return rc;
    char runno[33];
    BE_COMMON_copy_cut(runno, sizeof runno, value);
    // Text that does not start with a number gives 0, which counts as a first run below.
    int run = std::atoi(runno);
    char orderno[33] = "";
    ULVError local{};
    if (BE_COMMON_get_value(request, "ORDERNO", &value, 32, 'O', &local) == 0)
        BE_COMMON_copy_cut(orderno, sizeof orderno, value);
    char instance[21];
    // The default when the request names no instance. The constant is 20 characters long and just
    // fills the buffer with its terminator, so a longer one would be cut and no longer compare
    // equal.
    BE_COMMON_copy_cut(instance, sizeof instance, kCurrentInstance);
    rc = BE_COMMON_get_value(request, "SAPR3-PROCESSCHAIN_RERUN_INSTANCE", &value, 20, 'O', err);
    if (rc == 0)
        BE_COMMON_copy_cut(instance, sizeof instance, value);
    else if (rc != 3)
        return rc;

    bool current = std::strcmp(instance, kCurrentInstance) == 0;
    char status[2] = "";
    if (run > 1 && current) {
        rc = BE_COMMON_get_value(request, "SAPR3-ProcessChain_LogID", &value, 25, 'O', err);
        if (rc == 0) {
            BE_COMMON_copy_cut(log_id, 26, value);
            char manual[2] = "";
            rc = kestrio->pc_status_get(chain_id, log_id, status, manual, request, err);
            if (rc != 0) return rc;
        } else if (rc == 3) {
            BE_TRACE(1, ">>>Cannot restart process chain: desc: '%s' id: '%s' without PC Log ID", description,
                     chain_id);
            BE_TRACE(1, ">>>Process chain will rerun (run number %d) from the start", run);
        } else {
            return rc;
        }
    }
    // Status is still empty when no log id was given, so that case falls through to a new start,
    // as does a chain whose status is not 'A'.
    if (run > 1 && current && status[0] == 'A') {
        BE_TRACE(2, "Restart PC '%s' log id '%s'", chain_id, log_id);
        return kestrio->restart_pc(chain_id, log_id, err);
    }

    BE_TRACE(2, "Run PC from the beginning or first run");
    BE_SAPR3_JCO_table processes{};
    BE_SAPR3_JCO_table jobs{};
    rc = kestrio->pc_get_pc_list(chain_id, log_id, &processes, err);
    // Each step runs only if the one before returned 0, while both tables are released on every
    // path.
    if (rc == 0) rc = walk_processes(kestrio, request, chain_id, log_id, &processes, &jobs, orderno, runno, err);
    if (rc == 0) rc = kestrio->start_pc(chain_id, log_id, "X", err);
    BE_COMMON_JCO_table_delete(&processes);
    BE_COMMON_JCO_table_delete(&jobs);
    return rc;
}

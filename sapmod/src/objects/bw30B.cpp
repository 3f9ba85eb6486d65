// The version object of BW 3.x systems: InfoPackages and process chains, the logs of a chain
// run, its processes as job variables with the parent files of their jobs, and the aggregated
// status of a job's children.
#include "objects/bw30B.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transport/be_container_reqs.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fsync.h"

namespace {

// Each operation on a chain builds a request, performs it and copies the reply into the caller's
// buffers or tables; a failure comes back as a non-zero code, mostly with a text in err. Reading a
// chain log fetches the summary messages first and the processes second. The process walk descends
// into nested chains with one shared state, numbers the processes through all levels and writes
// its files to disk at the end. The children's status is gathered by a second recursion, which
// stops as soon as one job is found unfinished.
constexpr const char* kSapFile = "DATA\\SAP.dat";
// Where the walk's parent files are written (the name the common module's file-name builder gives).
constexpr const char* kParentDir = "cm\\SAP\\parents";
// Stands in place of a log id or an instance for something that did not run. Both readers compare
// against it before they build a request, as there is no log to ask for.
constexpr const char* kSkipped = "%%SKIPPED%%";
// Reply tables are read where the module's table parameters stand.
constexpr int kTableLocation = 0;

// Keeps null pointers out of the %s arguments of traces and error texts.
const char* txt(const char* s) { return s != nullptr ? s : ""; }

// The chain status letter of SAP's E_STATUS: 0 when there is none.
char chain_status_letter(const char* e_status) {
    // The letters change meaning on the way: SAP's 'R' becomes 'A', while SAP's 'A' becomes 'R'.
    // So a letter must be converted exactly once. For example "G" gives 'F' and "Y" gives 'R'.
    switch (e_status[0]) {
        case 'A':
        case 'P':
        case 'Q':
        case 'Y': return 'R';
        case 'G': return 'F';
        case 'R':
        case 'X': return 'A';
        // Also reached for an empty E_STATUS. pc_status_get turns this zero into return code 5.
        default: return '\0';
    }
}

const char* row_field(ULVLIST_handle_typ* row, const char* name) { return BE_COMMON_row_field(row, name); }

// Copies a row field into out (max characters) when the row has it; false when it does not.
bool copy_row_field(ULVLIST_handle_typ* row, const char* name, char* out, int max) {
    // max does not count the terminator, so out needs max + 1 bytes: MSGNO is read with 3 into a
    // buffer of 4. Longer values are cut. When the field is absent out is not touched, so a
    // default set beforehand survives.
    const char* v = row_field(row, name);
    if (v == nullptr) return false;
    std::snprintf(out, static_cast<std::size_t>(max) + 1, "%.*s", max, v);
    return true;
}

// Calls fn(row) for every row of a table, in order.
template <class Fn>
void for_each_row(BE_SAPR3_JCO_table* table, Fn fn) {
    // fn returns true to go on and false to stop the loop. Nodes too short to hold a row handle
    // are passed over without calling fn. The row still belongs to the table, so fn must not free
    // it.
    for (ULVLIST_node* node = table->rows.head; node != nullptr; node = node->next) {
        if (node->len >= sizeof(ULVLIST_handle_typ) && !fn(reinterpret_cast<ULVLIST_handle_typ*>(node->data))) break;
    }
}

// Whether a key/value list holds exactly this pair.
bool has_pair(ULVLIST_handle_typ* list, const char* key, const char* value) {
    // An entry is one block with the key at its start and the value GM_PARAM_KEY_SIZE bytes
    // further on. Both parts must match, so the same job count under two job names makes two
    // different pairs.
    for (ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        auto* entry = reinterpret_cast<const char*>(node->data);
        if (std::strcmp(entry, key) == 0 && std::strcmp(entry + GM_PARAM_KEY_SIZE, value) == 0) return true;
    }
    return false;
}

// Returns 1 so that a caller can report the missing table and leave in one statement.
int table_missing(ULVError* err, const char* name) {
    BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s table from response XML", name);
    return 1;
}

}  // namespace

// Frees the contents, not the log structure itself. The job log tables hang off the process
// entries, so they are released first; once the list is cleared their pointers would be gone. A
// null log is accepted.
void BE_SAPR3_pc_log_release(BE_SAPR3_pc_log* log) {
    if (log == nullptr) return;
    for (ULVLIST_node* node = log->processes.head; node != nullptr; node = node->next) {
        if (node->len >= sizeof(BE_SAPR3_pc_process))
            BE_COMMON_JCO_table_delete(&reinterpret_cast<BE_SAPR3_pc_process*>(node->data)->job_log);
    }
    ULVLIST_clear(&log->processes);
    ULVLIST_clear(&log->summary);
}

// The state of one walk, handed by pointer to every nested level. pc_processes_info_get fills it,
// saves the child list and clears it; the levels below just read the settings and add pairs.
struct BW30B::ProcessWalk {
    bool detect = false;             // child detection on
    char child_file[BE_COMMON_PATH_SIZE] = "";
    ULVLIST_handle_typ children{};   // the child list: job count -> job name
    bool children_changed = false;   // pairs were added since the list was loaded
    bool has_limit = false;          // MAX_PC_GRID_ROWS present
    int limit = 0;
};

BW30B::BW30B(const char* xbp_version) : BW("30B") {
    copy_field(m_xmiVer, sizeof m_xmiVer - 1, BW::get_xmi_ver_by_xbp(xbp_version));
}

BW30B::~BW30B() = default;

// ---- InfoPackages

int BW30B::get_ip_log_function_name(char* name) {
    // The caller's buffer must have room for 24 characters and the terminator.
    std::strcpy(name, "BAPI_ISREQUEST_GETSTATUS");
    return 0;
}

// The job name travels inside the start request here, so nothing is sent by this method and its
// effect comes when the caller performs start_request. The InfoPackage name is not needed, as that
// request already stands for one package.
int BW30B::set_background_jobname(ContRequestBAPIBasic* start_request, const char*, const char* bg_jobname,
                                  ULVError* err) {
    if (bg_jobname == nullptr || bg_jobname[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>> ERROR: NO Background Job Name value");
        return 1;
    }
    start_request->addStringImportParm("JOBNAME", bg_jobname);
    return 0;
}

// ---- Process chains

int BW30B::pc_list_get(const char* desc_pattern, const char* chain_pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    BE_TRACE(3, "entry: '%s' '%s'", txt(desc_pattern), txt(chain_pattern));
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_GET_CHAINS", Get_if_Print_Error());
    req.addStringImportParm("I_SEL_TXTLG", desc_pattern);
    req.addStringImportParm("I_SEL_CHAIN", chain_pattern);
    if (req.perform(err, 0) != 0) return 1;
    if (!req.getExportTable("E_T_CHAINS", table, kTableLocation)) {
        // Drops whatever was read before the failure, so the caller is not left with part of a
        // chain list.
        BE_COMMON_JCO_table_delete(table);
        return table_missing(err, "E_T_CHAINS");
    }
    return 0;
}

int BW30B::start_pc(const char* chain_id, char* log_id, const char* no_plan, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(chain_id));
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_START", Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    req.addStringImportParm("I_CHAIN", chain_id);
    // Just the exact text "X" sets the flag; null, empty or another value leaves the parameter out
    // of the request.
    if (no_plan != nullptr && std::strcmp(no_plan, "X") == 0) req.addStringImportParm("I_NOPLAN", "X");
    if (req.perform(err, 0) != 0) return 1;
    // log_id needs 26 bytes, as the length passed leaves out the terminator. A started chain whose
    // reply has no E_LOGID is reported as 1, so a 1 does not prove that the chain was not started.
    return req.getExportParm("E_LOGID", log_id, 25, err) ? 0 : 1;
}

// The request names the chain alone; log_id goes no further than the trace.
int BW30B::schedule_pc(const char* chain_id, const char* log_id, const char* periodic, ULVError* err) {
    BE_TRACE(3, "entry: '%s' log id '%s'", txt(chain_id), txt(log_id));
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_SCHEDULE", Get_if_Print_Error());
    req.addStringImportParm("I_CHAIN", chain_id);
    if (periodic != nullptr && std::strcmp(periodic, "X") == 0) req.addStringImportParm("I_PERIODIC", "X");
    return req.perform(err, 0) != 0 ? 1 : 0;
}

int BW30B::restart_pc(const char* chain_id, const char* log_id, ULVError* err) {
    BE_TRACE(3, "entry: '%s' '%s'", txt(chain_id), txt(log_id));
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_RESTART", Get_if_Print_Error());
    req.addStringImportParm("I_CHAIN", chain_id);
    req.addStringImportParm("I_LOGID", log_id);
    if (req.perform(err, 0) == 0) return 0;
    // The log id is added to the reported text, as in "text (ID:4711)". The old text is copied out
    // first because err is both the source and the target of the update, and formatting a buffer
    // into itself would corrupt it. The error code is kept.
    if (err != nullptr) {
        char text[ULVERROR_TEXT_SIZE];
        BE_COMMON_copy_cut(text, sizeof text, err->text);
        BE_COMMON_UpdateError(err, err->code, "%s (ID:%s)", text, txt(log_id));
    }
    return 1;
}

// Returns 0 with the converted letter in status[0], 1 when the request or its E_STATUS fails, and
// 5 when the chain has no known status. In the last two cases status keeps its old content, so
// check the return code before using it.
int BW30B::pc_status_get(const char* chain_id, const char* log_id, char* status, char* manual_abort,
                         AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry: '%s' '%s'", txt(chain_id), txt(log_id));
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_GET_STATUS", Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    req.addStringImportParm("I_CHAIN", chain_id);
    req.addStringImportParm("I_LOGID", log_id);
    char* dont_poll = nullptr;
    // A separate error block, so that a missing SAPR3-PC_DONT_POLL, which is no failure, leaves no
    // text in the caller's err.
    ULVError local{};
    if (BE_COMMON_get_value(request, "SAPR3-PC_DONT_POLL", &dont_poll, 60, 'O', &local) == 0 && dont_poll[0] == 'X')
        req.addStringImportParm("I_DONT_POLL", "X");
    if (req.perform(err, 0) != 0) return 1;
    char e_status[2] = "";
    if (!req.getExportParm("E_STATUS", e_status, 1, err)) return 1;
    char manual[2] = "";
    char message[1000] = "";
    // Both values are extras: they are read without an error block, and the status is still
    // returned when the reply lacks them.
    req.getExportParm("E_MANUAL_ABORT", manual, 1, nullptr);
    if (req.getExportParm("E_MESSAGE", message, 999, nullptr)) BE_TRACE(2, "E_MESSAGE: '%s'", message);
    int result = 0;
    char letter = chain_status_letter(e_status);
    if (letter == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>> ERROR: NO STATUS for Log. ID:|%s|\tCHAIN ID:|%s|", txt(log_id),
                              txt(chain_id));
        result = 5;
    } else {
        status[0] = letter;
    }
    // The flag is set but not reset here, so the caller has to clear manual_abort before the call.
    // It can also be set together with return code 5.
    if (std::strcmp(manual, "X") == 0 && manual_abort != nullptr) manual_abort[0] = 'X';
    return result;
}

int BW30B::pc_get_pc_list(const char* chain_id, const char* log_id, BE_SAPR3_JCO_table* table, ULVError* err) {
    BE_TRACE(3, "entry: '%s' '%s'", txt(chain_id), txt(log_id));
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_GET_PROCESSES", Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    req.addStringImportParm("I_CHAIN", chain_id);
    req.addStringImportParm("I_LOGID", log_id);
    if (req.perform(err, 0) != 0) return 1;
    if (!req.getExportTable("E_T_PROCESSLIST", table, kTableLocation)) {
        // As in pc_list_get, a partly read table is released before the error is returned.
        BE_COMMON_JCO_table_delete(table);
        return table_missing(err, "E_T_PROCESSLIST");
    }
    return 0;
}

int BW30B::pc_get_pc_job_list(const char* chain_id, const char* type, const char* variant, const char* event,
                              const char* event_param, const char* all, BE_SAPR3_JCO_table* table, ULVError* err) {
    BE_TRACE(3, "entry: '%s' '%s' '%s'", txt(chain_id), txt(type), txt(variant));
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_PROCESS_GET_JOBS", Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    req.addStringImportParm("I_CHAIN", chain_id);
    req.addStringImportParm("I_TYPE", type);
    req.addStringImportParm("I_VARIANT", variant);
    req.addStringImportParm("I_EVENT", event);
    req.addStringImportParm("I_EVENTP", event_param);
    req.addStringImportParm("I_ALL", all);
    if (req.perform(err, 0) != 0) {
        // A process without jobs is reported by the module as an error whose text contains NO_JOB.
        // That counts as success: the error is wiped, 0 is returned and table stays as it was.
        // With a null err the case cannot be told apart and gives 1.
        if (err != nullptr && std::strstr(err->text, "NO_JOB") != nullptr) {
            BE_TRACE(2, "No jobs for process '%s' '%s'", txt(type), txt(variant));
            err->code = 0;
            err->text[0] = '\0';
            return 0;
        }
        return 1;
    }
    // Read into a table of its own first, so the caller's table survives a reply without
    // E_T_JOBLIST.
    BE_SAPR3_JCO_table jobs{};
    if (!req.getExportTable("E_T_JOBLIST", &jobs, kTableLocation)) {
        BE_COMMON_JCO_table_delete(&jobs);
        return table_missing(err, "E_T_JOBLIST");
    }
    // The old content is freed just before the new table takes its place; the rows now belong to
    // the caller, so jobs must not be released here.
    BE_COMMON_JCO_table_delete(table);
    *table = jobs;
    return 0;
}

int BW30B::pc_get_s_trigger(const char* chain_id, char* meta, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(chain_id));
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_GET_STARTCOND", Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    req.addStringImportParm("I_CHAIN", chain_id);
    if (req.perform(err, 0) != 0) return 1;
    ULVLIST_handle_typ trigger{};
    if (!req.getExportStruct("E_S_TRIGGER", &trigger)) {
        GM_PARAM_list_clear(&trigger);
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s struct from response XML", "E_S_TRIGGER");
        return 1;
    }
    // meta needs two bytes. A value such as "XY" is stored as "X" with a terminator, an empty one
    // sets the first byte to zero, and a trigger without META leaves meta unchanged while still
    // returning 0.
    const char* value = row_field(&trigger, "META");
    if (value != nullptr) {
        meta[0] = value[0];
        if (value[0] != '\0') meta[1] = '\0';
    }
    GM_PARAM_list_clear(&trigger);
    return 0;
}

int BW30B::pc_remove_schedule(const char* chain_id, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(chain_id));
    // An empty id is refused here, before a request without a chain could go out.
    if (chain_id == nullptr || chain_id[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>> ERROR: NO Process Chain CHAIN_ID value");
        return 1;
    }
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_INTERRUPT", Get_if_Print_Error());
    req.addStringImportParm("I_CHAIN", chain_id);
    return req.perform(err, 0) != 0 ? 1 : 0;
}

// ---- Logs of a chain run

int BW30B::pc_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err) {
    BE_TRACE(3, "entry: '%s' '%s'", txt(chain_id), txt(log_id));
    // The summary comes first, and if it fails the processes are not read. After a failure in
    // either part the log may already hold messages, so the caller releases it with
    // BE_SAPR3_pc_log_release in that case too.
    if (pc_summ_log_read(chain_id, log_id, log, err) != 0) return 1;
    if (pc_detailed_log_read(chain_id, log_id, log, 1, 0, err) != 0) return 1;
    return 0;
}

int BW30B::pc_summ_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err) {
    BE_SAPR3_JCO_table messages{};
    {
        // The block ends this request before the formatting step starts, which sends a further
        // request for each message.
        ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_GET_LOG", Get_if_Print_Error());
        req.addOrdernoRunno(GetOrderno(), GetRunno());
        req.addStringImportParm("I_CHAIN", chain_id);
        req.addStringImportParm("I_LOGID", log_id);
        if (req.perform(err, 0) != 0) return 1;
        if (!req.getExportTable("E_T_LOG", &messages, kTableLocation)) {
            BE_COMMON_JCO_table_delete(&messages);
            return table_missing(err, "E_T_LOG");
        }
    }
    // A failed formatting still falls through to the release of the raw messages below; its code
    // is returned afterwards.
    int rc = pc_format_sysout_msgs_detail(&messages, &log->summary, err);
    BE_COMMON_JCO_table_delete(&messages);
    return rc;
}

int BW30B::pc_format_sysout_msgs_detail(BE_SAPR3_JCO_table* messages, ULVLIST_handle_typ* summary, ULVError* err) {
    // Old entries are removed first, so a second read does not append to the first one's messages.
    ULVLIST_clear(summary);
    int rc = 0;
    for_each_row(messages, [&](ULVLIST_handle_typ* row) {
        char id[21], number[4], v[4][51];
        // The defaults are blanks over the full width: 20 for the id, 3 for the number, 50 for
        // each variable. A field absent from the row is therefore sent as blanks, while one that
        // is present replaces the blanks without padding.
        std::snprintf(id, sizeof id, "%20s", "");
        std::snprintf(number, sizeof number, "%3s", "");
        for (auto& field : v) std::snprintf(field, sizeof field, "%50s", "");
        copy_row_field(row, "MSGID", id, 20);
        copy_row_field(row, "MSGNO", number, 3);
        copy_row_field(row, "MSGV1", v[0], 50);
        copy_row_field(row, "MSGV2", v[1], 50);
        copy_row_field(row, "MSGV3", v[2], 50);
        copy_row_field(row, "MSGV4", v[3], 50);
        ContRequestBAPIBasic req(GetAccount(), "BAPI_MESSAGE_GETDETAIL", Get_if_Print_Error());
        req.addOrdernoRunno(GetOrderno(), GetRunno());
        req.addStringImportParm("ID", id);
        req.addStringImportParm("NUMBER", number);
        req.addStringImportParm("TEXTFORMAT", "TXT");
        req.addStringImportParm("MESSAGE_V1", v[0]);
        req.addStringImportParm("MESSAGE_V2", v[1]);
        req.addStringImportParm("MESSAGE_V3", v[2]);
        req.addStringImportParm("MESSAGE_V4", v[3]);
        char message[221] = "";
        // The first message that cannot be resolved ends the loop and makes the result 1. Messages
        // already added stay in summary.
        if (req.perform(err, 1) != 0 || !req.getExportParm("MESSAGE", message, 220, err)) {
            rc = 1;
            return false;
        }
        // The length includes the terminator, so that an entry can be read as a C string.
        if (ULVLIST_append(summary, message, static_cast<int>(std::strlen(message) + 1)) != 1) {
            BE_COMMON_UpdateError(err, 1, "Failed to append a message to the chain log summary");
            rc = 1;
            return false;
        }
        return true;
    });
    return rc;
}

int BW30B::pc_detailed_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, int read_logs,
                                int detect_children, ULVError* err) {
    // Answered before any request is sent, since a skipped run has no processes. A null log_id
    // passes this check.
    if (log_id != nullptr && std::strcmp(log_id, kSkipped) == 0) {
        BE_TRACE(2, "Chain '%s' was skipped: no processes to read", txt(chain_id));
        return 1;
    }
    BE_SAPR3_JCO_table processes{};
    {
        // As in pc_summ_log_read, the block closes this request before the process logs are
        // fetched with their own requests.
        ContRequestBAPIBasic req(GetAccount(), "RSPC_API_CHAIN_GET_PROCESSES", Get_if_Print_Error());
        req.addOrdernoRunno(GetOrderno(), GetRunno());
        req.addStringImportParm("I_CHAIN", chain_id);
        req.addStringImportParm("I_LOGID", log_id);
        if (req.perform(err, 0) != 0) return 1;
        if (!req.getExportTable("E_T_PROCESSLIST", &processes, kTableLocation)) {
            BE_COMMON_JCO_table_delete(&processes);
            return table_missing(err, "E_T_PROCESSLIST");
        }
    }
    // Child detection needs job names, and these come from the process log, not from the process
    // list. So detect_children makes the logs be read even when read_logs is 0. Problems with
    // single processes do not change the result: the method returns 0 once the list has been read.
    pc_get_process_logS(log_id, &processes, &log->processes, read_logs || detect_children, err);
    BE_COMMON_JCO_table_delete(&processes);
    return 0;
}

void BW30B::pc_get_process_logS(const char* log_id, BE_SAPR3_JCO_table* process_table, ULVLIST_handle_typ* processes,
                                int read_logs, ULVError* err) {
    for_each_row(process_table, [&](ULVLIST_handle_typ* row) {
        // Starts zeroed, so a field the row lacks is an empty string; an empty STATE later reads
        // as not started.
        BE_SAPR3_pc_process p{};
        const struct {
            const char* name;
            char* out;
            int max;
        } fields[] = {{"VARIANTE", p.variant, 30},
                      {"TYPE", p.type, 10},
                      {"INSTANCE", p.instance, 30},
                      {"STATE", p.status, 1},
                      {"JOB_COUNT", p.jobcount, 8}};
        for (const auto& f : fields) {
            // A missing field is traced and the process is still listed.
            if (!copy_row_field(row, f.name, f.out, f.max)) BE_TRACE(2, "Process row without %s", f.name);
        }
        // Only code 1 is a failure; code 2 means the process was skipped. Either way the process
        // goes into the list, so err can hold a text although pc_detailed_log_read returns 0.
        if (read_logs && pc_get_process_detailed_log(log_id, &p, err) == 1)
            BE_TRACE(1, "No log for process '%s' '%s': %s", p.type, p.variant, err != nullptr ? err->text : "");
        if (ULVLIST_append(processes, &p, static_cast<int>(sizeof p)) != 1) {
            BE_TRACE_CRIT("Failed to append process '%s' to the process list", p.variant);
            // The process did not get into the list, so its job log has no other owner and is
            // freed here.
            BE_COMMON_JCO_table_delete(&p.job_log);
        }
        return true;
    });
}

int BW30B::pc_get_process_detailed_log(const char* log_id, BE_SAPR3_pc_process* process, ULVError* err) {
    // Leaves the job count taken from the process row as it is and sends nothing.
    if (std::strcmp(process->instance, kSkipped) == 0) return 2;
    ContRequestBAPIBasic req(GetAccount(), "RSPC_API_PROCESS_GET_LOG", Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    req.addStringImportParm("I_LOGID", log_id);
    req.addStringImportParm("I_JOBCOUNT", process->jobcount);
    req.addStringImportParm("I_VARIANT", process->variant);
    req.addStringImportParm("I_TYPE", process->type);
    req.addStringImportParm("I_INSTANCE", process->instance);
    // Must stay below the line that passes the job count to the request. Clearing both fields
    // means that a failed request leaves no job behind, and the walk then records no child for
    // this process.
    process->jobcount[0] = '\0';
    process->jobname[0] = '\0';
    if (req.perform(err, 0) != 0) {
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve run BAPI: %s", "RSPC_API_PROCESS_GET_LOG");
        return 1;
    }
    for (const char* name : {"E_JOBNAME", "E_JOBCOUNT"}) {
        // Tells the two names apart by their sixth character: E_JOBNAME has 'N' there, E_JOBCOUNT
        // has 'C'. The name goes to jobname with up to 32 characters, the count to jobcount with
        // up to 8.
        bool is_name = name[2] == 'J' && name[5] == 'N';
        if (!req.getExportParm(name, is_name ? process->jobname : process->jobcount, is_name ? 32 : 8, nullptr)) {
            BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s", name);
            return 1;
        }
    }
    BE_SAPR3_JCO_table job_log{};
    // If just this table is missing the result is 1, yet job name and count are already filled in,
    // so child detection can still use them.
    if (!req.getExportTable("E_T_JOB_LOG", &job_log, kTableLocation)) {
        BE_COMMON_JCO_table_delete(&job_log);
        return table_missing(err, "E_T_JOB_LOG");
    }
    // The old table is freed and the new one moves into the process by plain assignment. From here
    // on the process owns the rows, and BE_SAPR3_pc_log_release frees them.
    BE_COMMON_JCO_table_delete(&process->job_log);
    process->job_log = job_log;
    return 0;
}

// ---- Processes as job variables, with the parent files of their jobs

int BW30B::pc_processes_info_get(AttrList* request, const char* chain_id, const char* log_id,
                                 ULVLIST_handle_typ* output, ULVError* err) {
    BE_TRACE(3, "entry: '%s' '%s'", txt(chain_id), txt(log_id));
    ProcessWalk walk;
    // Read once: the file does not change within a walk.
    char rows[33] = "?";
    ULVError local{};
    if (BE_COMMON_get_data_from_file(kSapFile, "MAX_PC_GRID_ROWS", 32, rows, &local) == 0 && rows[0] != '\0') {
        walk.has_limit = true;
        // Text that is not a number gives 0. As processes are numbered from 1, a limit of 0 writes
        // no attributes.
        walk.limit = std::atoi(rows);
    }
    // Child detection is decided once for the walk and its nested chains, which share one
    // child list: each saving its own copy would drop the pairs the other one added.
    char* orderno = nullptr;
    char* runno = nullptr;
    char order[33] = "";
    char run[33] = "";
    if (BE_COMMON_get_value(request, "ORDERNO", &orderno, 32, 'O', &local) == 0) BE_COMMON_copy_cut(order, 33, orderno);
    if (BE_COMMON_get_value(request, "RUNNO", &runno, 32, 'O', &local) == 0) BE_COMMON_copy_cut(run, 33, runno);
    // Without an order number, a run number and a parent job there is no child list to name, so
    // detection stays off and the walk just lists the processes.
    if (order[0] != '\0' && run[0] != '\0' && BE_COMMON_is_parent_job(request, &local)) {
        BE_COMMON_build_pc_child_file_name(walk.child_file, order, run);
        if (walk.child_file[0] != '\0') {
            if (GM_PARAM_load_file(&walk.children, walk.child_file) == 1) {
                walk.detect = true;
            } else {
                // Removes anything a failed load left behind, so that the second load starts from
                // an empty list.
                GM_PARAM_list_clear(&walk.children);
                // A new list is created only when the file does not exist. A file that is there
                // but cannot be loaded is left alone and detection is switched off, because an
                // empty list would make known children look new.
                if (OS_FILE_check_existence(walk.child_file, 0) != 1 &&
                    OS_FILE_create_empty(walk.child_file) == 1 &&
                    GM_PARAM_load_file(&walk.children, walk.child_file) == 1) {
                    walk.detect = true;
                } else {
                    GM_PARAM_list_clear(&walk.children);
                }
            }
        }
    }
    BE_TRACE(4, "Child detection %s", walk.detect ? "on" : "off");
    // The first process gets number 1; the variable then carries the count through the nested
    // chains.
    int number = 1;
    int rc = get_pc_processes_and_append_toAttr(request, chain_id, log_id, output, &number, &walk, err);
    // Saved once, also after a failed walk: every pair added has its parent file. Should the
    // process end before this, the next call writes the same parent files again.
    // The parent files are committed to the disk together here rather than one by one as they are
    // written: a walk cut short is rerun by the next call, which writes the same files again, so
    // what matters is that they are all on the disk once the walk has ended. They are committed
    // before the child list, which is committed as it is saved: after a power loss no listed
    // pair can have lost its parent file, which the next call would not write again.
    if (walk.children_changed) {
        if (plat::sync_file_systems({kParentDir}) != 0)
            BE_TRACE_CRIT("Failed to commit the parent files to the disk: errno %d", errno);
        if (BE_COMMON_list_save(&walk.children, walk.child_file) != 1)
            BE_TRACE_CRIT("Failed to save the child list '%s'", walk.child_file);
    }
    GM_PARAM_list_clear(&walk.children);
    // The walk may hand back the code of a failed append; callers of this method see just 0 or 1.
    return rc != 0 ? 1 : 0;
}

// On entry *number is the number for the first process, on success it is the last one used. With
// three processes, the second a chain of two, they get 1, 2, then 3 and 4 for the nested ones,
// then 5, and *number ends as 5. On failure it is not changed.
int BW30B::get_pc_processes_and_append_toAttr(AttrList* request, const char* chain_id, const char* log_id,
                                              ULVLIST_handle_typ* output, int* number, ProcessWalk* walk,
                                              ULVError* err) {
    BE_SAPR3_pc_log log{};
    if (pc_detailed_log_read(chain_id, log_id, &log, 0, walk->detect ? 1 : 0, err) != 0) {
        // A failed read may still have left entries in the log, so it is released on this path as
        // well.
        BE_SAPR3_pc_log_release(&log);
        return 1;
    }
    int n = *number;
    int rc = 0;
    for (ULVLIST_node* node = log.processes.head; node != nullptr && rc == 0; node = node->next) {
        auto* p = reinterpret_cast<BE_SAPR3_pc_process*>(node->data);
        // Both parts of the job must be known. A pair already in the list, from an earlier call or
        // from earlier in this walk, gets no second parent file.
        if (walk->detect && p->jobcount[0] != '\0' && p->jobname[0] != '\0' &&
            !has_pair(&walk->children, p->jobcount, p->jobname)) {
            GM_PARAM_list_append(&walk->children, p->jobcount, p->jobname);
            walk->children_changed = true;
            // The process number becomes part of the file's name, so it has to be the number
            // counted over all levels.
            pc_create_parent_file(request, p->jobname, p->jobcount, n);
        }
        // Nested processes use up the limit too. With a limit of 10, process 11 adds no
        // attributes, but it is still numbered, still gets its parent file and is still descended
        // into if it is a chain.
        if (walk->has_limit && n <= walk->limit) {
            char status[32];
            if (p->status[0] == '\0')
                std::strcpy(status, "NOT STARTED YET");
            else
                BE_COMMON_conv_BW_proc_status(p->status, status);
            const struct {
                const char* key;
                const char* value;
            } attrs[] = {{"INSTANCE", p->instance},
                         {"JOB_COUNT", p->jobcount},
                         {"TYPE", p->type},
                         {"STATUS", status},
                         {"VARIANT", p->variant}};
            for (const auto& a : attrs) {
                char name[64];
                // Process 7 gives names such as SAPR3-PC-S07-TYPE. Two digits are the minimum
                // width, so process 100 becomes S100.
                std::snprintf(name, sizeof name, "SAPR3-PC-S%02d-%s", n, a.key);
                int appended = BE_COMMON_ioalist_append(output, name, a.value, 1);
                if (appended != 0) {
                    BE_COMMON_UpdateError(err, 1, ">>> Error: Apend |%s| parameter and |%s| value to list", name,
                                          a.value);
                    // Keeps the code of the append and leaves both loops, so nothing of a nested
                    // chain is read after a failure.
                    rc = appended;
                    break;
                }
            }
            if (rc != 0) break;
        }
        // For a process of type CHAIN the variant is the nested chain's id and the instance is the
        // log id of its run, which is what the recursive call needs.
        if (std::strcmp(p->type, "CHAIN") == 0) {
            int nested = n + 1;
            if (get_pc_processes_and_append_toAttr(request, p->variant, p->instance, output, &nested, walk, err) != 0) {
                rc = 1;
                break;
            }
            // Takes over the last number used below, so the next process follows on. A nested
            // chain without processes hands back n itself and leaves no gap.
            n = nested;
        }
        ++n;
    }
    BE_SAPR3_pc_log_release(&log);
    if (rc != 0) return rc;
    *number = n - 1;
    return 0;
}

int BW30B::pc_create_parent_file(AttrList* request, const char* jobname, const char* jobcount, int number) {
    ULVError local{};
    // Only group has a preset, which stays in force when SAPR3-GROUP_ORDID is not given.
    char order[33], run[33], child_jobname[1025], child_table[1025], group[1025] = "0";
    const struct {
        const char* name;
        char* out;
        int max;
        char mode;
    } reads[] = {{"ORDERNO", order, 32, 'M'},
                 {"RUNNO", run, 32, 'M'},
                 {"SAPR3-DETECT_CHILD_JOBNAME", child_jobname, 1024, 'M'},
                 {"SAPR3-DETECT_CHILD_TABLE", child_table, 1024, 'M'},
                 {"SAPR3-GROUP_ORDID", group, 1024, 'O'}};
    for (const auto& r : reads) {
        char* value = nullptr;
        int rc = BE_COMMON_get_value(request, r.name, &value, r.max, r.mode, &local);
        if (rc == 0) {
            BE_COMMON_copy_cut(r.out, static_cast<std::size_t>(r.max) + 1, value);
        } else if (rc != 3) {
            BE_TRACE(1, "No parent file for job '%s' (%s): %s", txt(jobname), txt(jobcount), local.text);
            return 1;
        }
    }
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_pc_parent_file_name(path, order, run, number);
    // An empty path means that no name could be built.
    if (path[0] == '\0') return 1;
    ULVLIST_handle_typ keys{};
    GM_PARAM_list_append(&keys, "SAP_ACCOUNT", GetAccount());
    GM_PARAM_list_append(&keys, "SAP_JOBNAME", jobname);
    GM_PARAM_list_append(&keys, "SAP_JOBCOUNT", jobcount);
    GM_PARAM_list_append(&keys, "TEMPLATE_TAB", child_table);
    GM_PARAM_list_append(&keys, "CHILD_TEMPLATE", child_jobname);
    GM_PARAM_list_append(&keys, "GROUP_ORDID", group);
    GM_PARAM_list_append(&keys, "RELEASE_CHILD", "N");
    // Committed to the disk at the end of the walk, before the child list.
    int saved = BE_COMMON_list_save(&keys, path, 0);
    // Done whether or not the save worked; the keys are of no use after it.
    GM_PARAM_list_clear(&keys);
    BE_TRACE(4, "Parent file '%s' for job '%s' (%s): %d", path, txt(jobname), txt(jobcount), saved);
    // The save reports success as 1, whereas this method, like its callers, uses 0.
    return saved == 1 ? 0 : 1;
}

// ---- Aggregated status of a job's children

int BW30B::pc_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                            ULVLIST_handle_typ* failed_jobs, ULVError* err) {
    BE_TRACE(3, "entry: '%s' (%s) '%c'", txt(jobname), txt(jobcount), status[0] != '\0' ? status[0] : ' ');
    // status is both input and output. 'R' is final, as a job that still runs decides the result
    // whatever its children do.
    if (status[0] == 'R') return 0;
    BE_SAPR3_JCO_table children{};
    int count = 0;
    unsigned rows = 0;
    if (pc_job_children_get(jobname, jobcount, "AL", &count, &rows, &children, err) != 0) {
        BE_COMMON_JCO_table_delete(&children);
        return 1;
    }
    // A job without children keeps the status the caller passed in.
    if (rows == 0) {
        BE_COMMON_JCO_table_delete(&children);
        return 0;
    }
    BE_SAPR3_JCO_table job_list{};
    // The request receives the table without a separate name, so the name it is sent under has to
    // be set here.
    BE_COMMON_copy_cut(job_list.name, sizeof job_list.name, "JOBLIST");
    int rc = 0;
    for_each_row(&children, [&](ULVLIST_handle_typ* row) {
        const char* name = row_field(row, "JOBNAME");
        const char* count_text = row_field(row, "JOBCOUNT");
        // A row without name or count cannot be looked up and is passed over.
        if (name == nullptr || count_text == nullptr) return true;
        ULVLIST_handle_typ job{};
        if (GM_PARAM_list_append(&job, "JOBNAME", name) != 1 || GM_PARAM_list_append(&job, "JOBCOUNT", count_text) != 1 ||
            ULVLIST_append(&job_list.rows, &job, static_cast<int>(sizeof job)) != 1) {
            // Until the append succeeds the two values belong to job, so they are freed here;
            // afterwards they belong to job_list and go with it.
            GM_PARAM_list_clear(&job);
            BE_COMMON_UpdateError(err, 1, "Failed to insert new row into bulk job status table");
            rc = 1;
            return false;
        }
        return true;
    });
    BE_COMMON_JCO_table_delete(&children);
    if (rc != 0) {
        BE_COMMON_JCO_table_delete(&job_list);
        return 1;
    }
    BE_SAPR3_JCO_table result{};
    // One request asks for the status of all children collected above, instead of one request per
    // job.
    rc = pc_job_list_status_get(&job_list, &result, err);
    BE_COMMON_JCO_table_delete(&job_list);
    if (rc != 0) {
        BE_COMMON_JCO_table_delete(&result);
        BE_COMMON_UpdateError(err, 1, "Failed in function BE_XBP_job_list_status_get");
        return 1;
    }
    for_each_row(&result, [&](ULVLIST_handle_typ* row) {
        const char* name = row_field(row, "JOBNAME");
        const char* count_text = row_field(row, "JOBCOUNT");
        const char* child_status = row_field(row, "STATUS");
        const char* has_child = row_field(row, "HAS_CHILD");
        if (name == nullptr || count_text == nullptr || child_status == nullptr || has_child == nullptr) return true;
        // "F" and "A" are the finished states; any other value means that a child is still active,
        // and the remaining rows are not looked at. Children F, A, F give 'A', while F, A, S give
        // 'R'.
        if (std::strcmp(child_status, "F") != 0 && std::strcmp(child_status, "A") != 0) {
            status[0] = 'R';
            return false;
        }
        if (std::strcmp(child_status, "A") == 0) {
            status[0] = 'A';
            // The pair is stored as job count, then job name, the same order as has_pair expects.
            // The check keeps a job from being listed twice. Failed jobs found before a running
            // one stay in the list even if the result is 'R'.
            if (!has_pair(failed_jobs, count_text, name)) GM_PARAM_list_append(failed_jobs, count_text, name);
        }
        // Goes one level down with the same status and failed_jobs. The status can thus turn from
        // 'A' to 'R' but not back to finished, because nothing here writes 'F'.
        if (std::strcmp(has_child, "B") == 0) {
            if (pc_get_aggretgated_childs_status(name, count_text, status, failed_jobs, err) != 0) {
                rc = 1;
                return false;
            }
            // A running job further down settles the result, so the siblings are skipped.
            if (status[0] == 'R') return false;
        }
        return true;
    });
    BE_COMMON_JCO_table_delete(&result);
    return rc;
}

int BW30B::pc_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                               unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    // The rows are counted even after a failure, so *rows is set in any case. The caller decides
    // by this count and not by the number the module reports.
    int rc = BE_XBP_pc_job_children_get(jobname, jobcount, selection, children, table, err);
    *rows = static_cast<unsigned>(ULVLIST_count(&table->rows));
    // Brings the reported number into line with an empty table.
    if (*rows == 0) *children = 0;
    return rc;
}

int BW30B::BE_XBP_pc_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                      BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_CHILDREN_GET", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("SELECTION", selection);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    // On this path *children is not set here; pc_job_children_get sets it to 0 when the table is
    // empty.
    if (req.perform(err, 1) != 0) return 1;
    char number[31] = "";
    *children = req.getExportParm("NR_OF_CHILDREN", number, 30, nullptr) ? std::atoi(number) : 0;
    // A missing NR_OF_CHILDREN counts as 0, but a missing table is an error, since the caller
    // works on its rows.
    if (!req.getExportTable("JOB_CHILDREN", table, 0)) {
        BE_COMMON_JCO_table_delete(table);
        BE_COMMON_UpdateError(err, 1, "[CHILDPCSTAT] Failed to retrieve %s table from response XML %s", "JOB_CHILDREN",
                              "(bw30B.cpp, children table check)");
        return 1;
    }
    return 0;
}

// Sends the job names and counts as table JOBLIST and reads a table of the same name back into
// result, whose rows carry the STATUS and HAS_CHILD fields that the aggregation evaluates.
int BW30B::pc_job_list_status_get(BE_SAPR3_JCO_table* job_list, BE_SAPR3_JCO_table* result, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOBLIST_STATUS_GET", Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (!req.addTableParm(job_list)) {
        BE_COMMON_JCO_table_delete(job_list);
        BE_COMMON_UpdateError(err, 1, "Failed to add the %s table to the request", "JOBLIST");
        return 1;
    }
    if (req.perform(err, 1) != 0) return 1;
    if (!req.getExportTable("JOBLIST", result, 0)) {
        BE_COMMON_JCO_table_delete(result);
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve JOBLIST table from response XML");
        return 1;
    }
    return 0;
}

// A version object for the job-output tests: its job-log, spool, InfoPackage, process-chain,
// application-module, job-definition, batch-input, status and variant operations answer from
// one process-wide script instead of SAP, and record how they were asked. The factory puts such
// objects behind the environment's opening.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/be_common.h"
#include "entry/be_env.h"
#include "objects/kestrio.h"
#include "runtime/core/gm_param.h"
#include "objects/xbp2.h"

namespace sapmodtest {

using Row = std::vector<std::pair<std::string, std::string>>;

// Adds one table row, itself a list of name and value pairs. The row's handle is passed with its
// own size, so the table's entries are list handles. Empty fields still add a row, one without
// pairs.
inline void append_row(BE_SAPR3_JCO_table* table, const Row& fields) {
    ULVLIST_handle_typ row{};
    for (const auto& f : fields) GM_PARAM_list_append(&row, f.first.c_str(), f.second.c_str());
    ULVLIST_append(&table->rows, &row, static_cast<int>(sizeof row));
}

// The defaults describe a job that finished well, except direct_rc: the container's own job log
// read fails unless a test sets it to 0. Operations look at the script when they are called, so a
// test may change an answer between two calls.
struct OutputScript {
    // Job log: the rows of the table read, and the container's own read into the file.
    std::vector<Row> joblog;
    int joblog_rc = 0;
    // Nonzero makes the direct read report failure, but direct_text is passed on for the file in
    // both cases.
    int direct_rc = 1;
    std::string direct_text = "container job log\n";
    // Spool of a whole step: LINE values by step.
    std::map<int, std::vector<std::string>> spool;
    // Chunked spool: every page gives lines_per_page lines "spool <id> page <p> line <n>".
    int lines_per_page = 1;
    std::string line_tail;   // appended to every chunk line
    // InfoPackage log.
    int ip_rc = 0;
    char ip_status = 'F';
    std::string tech_info = "Tech info   ";
    std::string location = "Loading   ";
    int sent = 0;
    int selected = 0;
    std::vector<Row> ip_messages;
    std::string ip_state = "F";
    // Separate from ip_rc, so the status query can fail while the log read succeeds, or the
    // reverse.
    int ip_state_rc = 0;
    // Process chains by chain id: summary texts and processes.
    struct Process {
        std::string variant, instance, status, jobname, jobcount, type;
        std::vector<std::string> log;
    };
    struct Chain {
        std::vector<std::string> summary;
        std::vector<Process> processes;
    };
    std::map<std::string, Chain> chains;
    std::string pc_state = "F";
    // Application modules.
    int app_status_rc = 0;
    std::string app_status = "S";
    std::vector<std::string> app_handles;
    // Job definition.
    int definition_rc = 0;
    // Date and time in one string, cut after eight characters: 20261213100000 gives date 20261213
    // and time 100000. Both start and end need at least 14 characters, since fixed lengths are
    // copied from them. The default end is 90 seconds after the start.
    std::string start = "20261213100000";
    std::string end = "20261213100130";
    char status = 'F';
    std::string server = "sapapp01";
    std::vector<Row> steps;
    std::vector<std::string> spool_sizes;
    std::string joblog_size = "100";
    // Batch input by session name: the monitor's letter ("" fails it).
    std::map<std::string, std::string> sessions;
    // The spool requests of each step (job read) and the PDF answer.
    std::map<int, std::vector<Row>> spool_requests;
    int pdf_rc = 0;
    // Variants by name: their rows; a failure code and error code.
    std::map<std::string, std::vector<Row>> variants;
    // The value returned to the caller; variant_code is what goes into the error structure. They
    // are separate so that a test can make the two differ.
    int variant_rc = 0;
    int variant_code = 1;
    std::string job_status = "F";

    // Calls in the order they came, each as a short text such as "joblog NAME/COUNT", plus "made"
    // for each object the factory creates. Reading log handles, reading an application module's
    // log and the virtual API call leave no entry.
    std::vector<std::string> asked;
    // Objects constructed minus objects destroyed. Resetting the script sets it to 0, so objects
    // from an earlier scope must be gone by then, or their destructors take it below zero.
    int alive = 0;
};

// The static inside an inline function is a single instance for the whole program, so a test and
// the objects made behind the environment see the same script. Nothing here locks it.
inline OutputScript& output_script() {
    static OutputScript script;
    return script;
}

// Adds no fields of its own: the overrides work through s(), so several objects share one set of
// answers and one record of calls.
class OutputFake : public Xbp2 {
public:
    OutputFake() { ++output_script().alive; }
    ~OutputFake() override { --output_script().alive; }
    static OutputScript& s() { return output_script(); }

    int BE_ABAP_direct_proc_job_joblog_read(const char* jobname, const char* jobcount, const char* path,
                                            ULVError* err) override {
        s().asked.push_back(std::string("direct ") + jobname + "/" + jobcount);
        // An error from writing the file goes into this spare structure, so err carries only the
        // failure the script asks for.
        ULVError quiet{};
        BE_COMMON_update_sysout(path, s().direct_text.c_str(), &quiet);
        if (s().direct_rc != 0) BE_COMMON_UpdateError(err, s().direct_rc, "container read failed");
        return s().direct_rc;
    }
    int BE_ABAP_job_joblog_read(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* table,
                                ULVError* err) override {
        s().asked.push_back(std::string("joblog ") + jobname + "/" + jobcount);
        if (s().joblog_rc != 0) {
            BE_COMMON_UpdateError(err, s().joblog_rc, "job log read failed");
            return s().joblog_rc;
        }
        for (const Row& r : s().joblog) append_row(table, r);
        return 0;
    }
    int BE_ABAP_job_spoollist_read(const char* jobname, const char*, int step, BE_SAPR3_JCO_table* table,
                                   ULVError*) override {
        s().asked.push_back(std::string("spool ") + jobname + " " + std::to_string(step));
        // Indexing the map adds an empty entry for an unknown step, so such a step succeeds with
        // no rows.
        for (const std::string& line : s().spool[step]) append_row(table, {{"LINE", line}});
        return 0;
    }
    int BE_ABAP_job_spoollist_chunk_read(const char*, const char*, int step, const char* spool_id,
                                         BE_SAPR3_JCO_table* table, int first, int last, ULVError*) override {
        s().asked.push_back("chunk " + std::to_string(step) + " " + spool_id + " " + std::to_string(first) + "-" +
                            std::to_string(last));
        for (int p = first; p <= last; ++p)
            for (int n = 1; n <= s().lines_per_page; ++n)
                append_row(table, {{"LINE", std::string("spool ") + spool_id + " page " + std::to_string(p) +
                                                " line " + std::to_string(n) + s().line_tail}});
        return 0;
    }
    int ip_log_read(const char* request, BE_SAPR3_ip_log* log, ULVError* err) override {
        s().asked.push_back(std::string("ip_log ") + request);
        if (s().ip_rc != 0) {
            // Code 4 is returned without an error text, unlike the other nonzero codes, so a
            // caller can be tested on the return value alone.
            if (s().ip_rc != 4) BE_COMMON_UpdateError(err, s().ip_rc, "InfoPackage log failed");
            return s().ip_rc;
        }
        log->tech_status[0] = s().ip_status;
        BE_COMMON_copy_cut(log->tech_info, sizeof log->tech_info, s().tech_info.c_str());
        BE_COMMON_copy_cut(log->location, sizeof log->location, s().location.c_str());
        log->records_sent = s().sent;
        log->records_selected = s().selected;
        BE_SAPR3_JCO_table t{};
        for (const Row& r : s().ip_messages) append_row(&t, r);
        // The list built in the local table is handed to the log by its handle and not released
        // here, so from now on it is reached through log->messages. Whatever handle was there
        // before is overwritten.
        log->messages = t.rows;
        return 0;
    }
    int ip_status_get(const char* request, char* status, ULVError* err) override {
        s().asked.push_back(std::string("ip_status ") + request);
        if (s().ip_state_rc != 0) {
            BE_COMMON_UpdateError(err, s().ip_state_rc, "InfoPackage status failed");
            return s().ip_state_rc;
        }
        BE_COMMON_copy_cut(status, 2, s().ip_state.c_str());
        return 0;
    }
    int pc_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err) override {
        s().asked.push_back(std::string("pc_log ") + chain_id + "/" + log_id);
        // A lookup with find keeps an unknown chain an error; indexing would create an empty chain
        // and report success. The log id is recorded but does not affect the answer.
        auto it = s().chains.find(chain_id);
        if (it == s().chains.end()) {
            BE_COMMON_UpdateError(err, 1, "no chain %s", chain_id);
            return 1;
        }
        for (const std::string& text : it->second.summary)
            ULVLIST_append(&log->summary, text.c_str(), static_cast<int>(text.size() + 1));
        for (const auto& p : it->second.processes) {
            // Zeroed for each process, so job_log starts as an empty list and does not carry over
            // the lines of the process before.
            BE_SAPR3_pc_process row{};
            BE_COMMON_copy_cut(row.variant, sizeof row.variant, p.variant.c_str());
            BE_COMMON_copy_cut(row.instance, sizeof row.instance, p.instance.c_str());
            BE_COMMON_copy_cut(row.status, sizeof row.status, p.status.c_str());
            BE_COMMON_copy_cut(row.jobname, sizeof row.jobname, p.jobname.c_str());
            BE_COMMON_copy_cut(row.jobcount, sizeof row.jobcount, p.jobcount.c_str());
            BE_COMMON_copy_cut(row.type, sizeof row.type, p.type.c_str());
            for (const std::string& text : p.log) append_row(&row.job_log, {{"TEXT", text}});
            ULVLIST_append(&log->processes, &row, static_cast<int>(sizeof row));
        }
        return 0;
    }
    int pc_status_get(const char* chain_id, const char*, char* status, char* manual, AttrList*, ULVError*) override {
        s().asked.push_back(std::string("pc_status ") + chain_id);
        // The state is the same for any chain id, even one that is not in chains.
        BE_COMMON_copy_cut(status, 2, s().pc_state.c_str());
        manual[0] = '\0';
        return 0;
    }
    int BE_ABAP_get_app_mod_status(const char*, const char* jobname, const char*, char* status,
                                   ULVError* err) override {
        s().asked.push_back(std::string("app_status ") + jobname);
        if (s().app_status_rc != 0) {
            BE_COMMON_UpdateError(err, s().app_status_rc, "no application modules");
            return s().app_status_rc;
        }
        // The copy has no length limit, so the caller's buffer must have room for the scripted
        // status and its terminator.
        std::strcpy(status, s().app_status.c_str());
        return 0;
    }
    int BE_ABAP_get_app_mod_loghandles(const char*, const char*, const char*, BE_SAPR3_JCO_table* table,
                                       ULVError*) override {
        for (const std::string& h : s().app_handles) append_row(table, {{"LOGHANDLE", h}});
        return 0;
    }
    int BE_ABAP_get_app_mod_log(const char*, const char* handle, char* text, ULVError*) override {
        std::strcpy(text, (std::string("messages of ") + handle).c_str());
        return 0;
    }
    int BE_ABAP_job_definition_get(const char* jobname, const char* jobcount, JobHeaderData* header,
                                   BE_SAPR3_JCO_table* steps, BE_SAPR3_JCO_table* spool_attrs,
                                   ULVLIST_handle_typ* joblog_attrs, int with_attrs, ULVError* err) override {
        // with_attrs is only recorded: the size attributes are filled in whatever its value, and
        // tests see from this entry what was asked.
        s().asked.push_back(std::string("definition ") + jobname + "/" + jobcount + " " + std::to_string(with_attrs));
        if (s().definition_rc != 0) {
            BE_COMMON_UpdateError(err, s().definition_rc, "job definition failed");
            return s().definition_rc;
        }
        // These copies add no terminator, so the bytes after each date and time stay as the
        // caller's header had them.
        std::memcpy(header->StrtDate, s().start.data(), 8);
        std::memcpy(header->StrtTime, s().start.data() + 8, 6);
        std::memcpy(header->EndDate, s().end.data(), 8);
        std::memcpy(header->EndTime, s().end.data() + 8, 6);
        header->Status[0] = s().status;
        BE_COMMON_copy_cut(header->ExecServer, sizeof header->ExecServer, s().server.c_str());
        for (const Row& r : s().steps) append_row(steps, r);
        for (const std::string& size : s().spool_sizes) append_row(spool_attrs, {{"TMSSIZE", size}});
        GM_PARAM_list_append(joblog_attrs, "TMSSIZE", s().joblog_size.c_str());
        return 0;
    }
    int BE_ABAP_bi_monitor(const char* session, const char* qid, char* status, ULVError* err) override {
        s().asked.push_back(std::string("bi ") + session + " " + qid);
        // A session missing from the map yields an empty letter, the same as one scripted as "",
        // and both fail. The error structure then gets code 7 while the call returns 1.
        const std::string letter = s().sessions[session];
        if (letter.empty()) {
            BE_COMMON_UpdateError(err, 7, "session %s unknown", session);
            return 1;
        }
        std::strcpy(status, letter.c_str());
        return 0;
    }
    int BE_ABAP_job_read(const char*, const char*, int step, BE_SAPR3_JCO_table* table, char* count,
                         ULVError*) override {
        s().asked.push_back("job_read " + std::to_string(step));
        for (const Row& r : s().spool_requests[step]) append_row(table, r);
        // The count is the text "1" however many rows were added, including none.
        std::strcpy(count, "1");
        return 0;
    }
    int BE_ABAP_get_spool_as_pdf(const char*, const char*, const char*, const char* spool_id, int default_path,
                                 ULVError* err) override {
        s().asked.push_back(std::string("pdf ") + spool_id + " " + std::to_string(default_path));
        if (s().pdf_rc != 0) BE_COMMON_UpdateError(err, s().pdf_rc, "no PDF");
        // Only the return code and error are played; no PDF is written.
        return s().pdf_rc;
    }
    int BE_variant_show(const char* program, const char* variant, char*, BE_SAPR3_JCO_table* table, char*,
                        ULVError* err) override {
        s().asked.push_back(std::string("variant ") + program + " " + variant);
        if (s().variant_rc != 0) {
            BE_COMMON_UpdateError(err, s().variant_code, "variant %s unreadable", variant);
            return s().variant_rc;
        }
        // A variant that was not scripted gives no rows and still succeeds; failure comes only
        // from variant_rc, which applies to any name.
        for (const Row& r : s().variants[variant]) append_row(table, r);
        return 0;
    }
    int BE_ABAP_job_status_get(const char* jobname, const char*, char* status, ULVError*) override {
        s().asked.push_back(std::string("status ") + jobname);
        BE_COMMON_copy_cut(status, 2, s().job_status.c_str());
        return 0;
    }
    int BE_ABAP_call_virtual_api(ULVError*) override { return 0; }
};

// Matches the signature the environment expects of a version factory. It ignores its arguments,
// always succeeds, and passes the new object to the caller through *object, keeping no pointer to
// it.
inline int make_output_fake(const char*, char*, const char*, Kestrio** object, ULVError*) {
    output_script().asked.push_back("made");
    *object = new OutputFake();
    return 0;
}

// A fresh script and the factory in place for the life of the object.
class ScopedOutputFake {
public:
    // The reset comes first, so no object from this factory can be made against the answers or the
    // record of an earlier test.
    ScopedOutputFake() {
        output_script() = OutputScript{};
        BE_ENV_set_version_factory(&make_output_fake);
    }
    // Only the factory is taken away. The script keeps its contents, so the record can still be
    // read afterwards, until the next scope resets it.
    ~ScopedOutputFake() { BE_ENV_set_version_factory(nullptr); }
    // A copy's destructor would remove the factory while the first object is still in scope.
    ScopedOutputFake(const ScopedOutputFake&) = delete;
    ScopedOutputFake& operator=(const ScopedOutputFake&) = delete;
};

}  // namespace sapmodtest

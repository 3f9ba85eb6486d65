// Machine details of the hosts and ON-statement locators of the general agent requests.
#include "runtime/agent/services/ag_general_machine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/services/ag_collect.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/os/os_file.h"

namespace {

constexpr std::size_t kElementSize = 2048;

// Only out goes back to the caller. The name and value buffers just receive the parser's other
// results and are dropped.
void header_value(const char* request, const char* element, char* out, std::size_t size) {
    // Callers pass uninitialised arrays, so this leaves them a valid empty string even when the
    // parser writes nothing to out.
    out[0] = '\0';
    char name[64] = "";
    char value[kElementSize] = "";
    GM_XML_ParseHeader(request, element, out, size, name, sizeof name, value, sizeof value);
}

// Sends the first part of the reply and keeps what follows it at the front.
int send_front(AG_GENERAL_CALL* call) {
    // The reply must hold at least AG_GENERAL_HOSTS_PART characters, or the second substr throws.
    // Both pieces are copied before clear() because all refers to the reply's own text. From 40000
    // characters, 32768 are sent and 7232 stay. The remainder is kept whatever the send returned,
    // so each call shortens the reply by one full part.
    const std::string& all = call->reply->str();
    const std::string front = all.substr(0, AG_GENERAL_HOSTS_PART);
    const std::string rest = all.substr(AG_GENERAL_HOSTS_PART);
    const int rc = AG_DSECT_send_text_dsect(call->session, call->reply_header, 0, call->count, front.c_str());
    call->reply->clear();
    call->reply->Append(rest);
    return rc;
}

// Ends the answer when the directory cannot be listed: the reply then holds no hosts and goes out
// uncut, with 1 in place of send_front's 0 to mark the last part. The normal path closes the same
// elements itself, since it has to cut the text after the closing tags are added.
int send_last(AG_GENERAL_CALL* call) {
    call->reply->CloseParentElement(call->response_name);
    call->reply->CloseParentElement("BODY");
    call->reply->BufEnd();
    return AG_DSECT_send_text_dsect(call->session, call->reply_header, 1, call->count, call->reply->c_str());
}

// The locator's failure: the exception document in the reply; rc is returned.
int locator_failure(AG_GENERAL_CALL* call, const char* message, int rc) {
    Xml_Exception rec;
    AG_GENERAL_zelcon_init_xml_exception(&rec, message, "AGT7911", "E", "QRN_AGENT", "");
    AG_GENERAL_zelcon_build_xml_exception(call->request, call->reply, &rec);
    // A failure must not reach the caller as 1, which means that ONSTMT_LIST was written.
    return rc == 1 ? 2 : rc;
}

// found tells a missing key from a key with an empty value; both return an empty string. The text
// is copied, so the result stays usable after the list is cleared.
std::string list_value(ULVLIST_handle_typ* list, const char* key, bool* found) {
    char* value = nullptr;
    *found = GM_PARAM_list_get_ptr(list, key, &value) == 1 && value != nullptr;
    return *found ? std::string(value) : std::string();
}

// Returns a copy because the caller deletes the record before it writes the text. A missing key
// gives an empty string, hence an empty TEXT element.
std::string record_value(DSECT* d, const char* name) {
    char* value = nullptr;
    if (DSECT_ONE_get_key_value(d, name, &value) != 1 || value == nullptr) return "";
    return value;
}

// The twelve coordinates of a matched statement from "a|b|...": empty pieces are skipped,
// trailing blanks dropped, pieces beyond the twelfth ignored.
void split_coordinates(const std::string& text, std::string (&out)[12]) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start <= text.size() && n < 12) {
        std::size_t bar = text.find('|', start);
        if (bar == std::string::npos) bar = text.size();
        std::string piece = text.substr(start, bar - start);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.pop_back();
        // The test is on the raw length, not on the trimmed piece. Thus "10||5" gives "10", "5",
        // moving later values forward, while "10| |5" gives "10", "", "5", as the blank piece
        // still takes its slot.
        if (bar > start) out[n++] = piece;
        start = bar + 1;
    }
}

// Six coordinates with their defaults; last_to is the default of TOPOSMATCH.
void write_coordinates(GM_XML_TEXT* reply, const std::string* c, const char* last_to) {
    // Worked out once because TOLINEMATCH falls back to it too. With only "7" given, all four line
    // elements are 7; with "7" and "9", TOLINE and TOLINEMATCH are 9 and FROMLINEMATCH is 7. With
    // no coordinates at all the line elements are empty, but the positions still get their
    // defaults.
    const std::string to_line = c[1].empty() ? c[0] : c[1];
    reply->WriteElement("FROMLINE", c[0].c_str());
    reply->WriteElement("TOLINE", to_line.c_str());
    reply->WriteElement("FROMLINEMATCH", (c[2].empty() ? c[0] : c[2]).c_str());
    reply->WriteElement("TOLINEMATCH", (c[3].empty() ? to_line : c[3]).c_str());
    reply->WriteElement("FROMPOSMATCH", c[4].empty() ? "1" : c[4].c_str());
    reply->WriteElement("TOPOSMATCH", c[5].empty() ? last_to : c[5].c_str());
}

}   // namespace

int ag_general_get_machine_specs(AG_GENERAL_CALL* call) {
    static const char* const kFn = "ag_general_get_machine_specs";
    OS_FILE_dir* listing = nullptr;
    const char* const kDir = "DATA\\rhdetails";
    // Opened before Hosts is started, so a failure here leaves the response element empty.
    const int opened = OS_FILE_dir_open(&listing, kDir);
    if (opened != 1) {
        OS_DIAG_TRACE(2, "%s: Cannot list '%s' (rc=%d)", kFn, kDir, opened);
        send_last(call);
        return opened;
    }
    char qrn_name[kElementSize];
    char node_id[kElementSize];
    header_value(call->request, "Name", qrn_name, sizeof qrn_name);
    header_value(call->request, "NodeID", node_id, sizeof node_id);
    call->reply->StartParentElement("Hosts");
    char entry[OS_FILE_PATH_SIZE];
    std::string host;
    std::string path = std::string(kDir) + "\\";
    // Length of the folder prefix with its backslash, 15 characters. Each pass cuts path back to
    // it, which removes the previous file's name.
    const std::size_t folder = path.size();
    AG_COLLECT_HOST_FILES files;
    while (OS_FILE_dir_next(listing, entry) == 1) {
        path.resize(folder);
        path += entry;
        host.clear();
        // Each host is built in its own string and joins the reply only on success, so a file that
        // fails midway leaves no broken element in the answer.
        if (files.format_response(qrn_name, node_id, path.c_str(), &host) != 1) {
            OS_DIAG_trace("%s: Failed to write from %s to XML response", kFn, path.c_str());
            continue;
        }
        // Full parts go out before the next host is added, which keeps the reply from growing with
        // the number of files. The loop ends even when sends fail, because send_front drops the
        // part either way.
        while (call->reply->size() >= AG_GENERAL_HOSTS_PART) {
            const int sent = send_front(call);
            if (sent != 1) OS_DIAG_trace("%s: Failed to send a part of the answer (rc=%d)", kFn, sent);
        }
        call->reply->Append(host);
    }
    OS_FILE_dir_close(listing);
    call->reply->CloseParentElement("Hosts");
    // The last part may itself exceed one part after the closing tags: cut it the same way.
    call->reply->CloseParentElement(call->response_name);
    call->reply->CloseParentElement("BODY");
    call->reply->BufEnd();
    while (call->reply->size() > AG_GENERAL_HOSTS_PART) send_front(call);
    // The loop above stops at exactly one full part, so the closing part is never empty: 65536
    // characters go out as two parts of 32768, the second marked as last.
    const int sent = AG_DSECT_send_text_dsect(call->session, call->reply_header, 1, call->count, call->reply->c_str());
    if (sent != 1) OS_DIAG_trace("%s: Failed to send the last part of the answer (rc=%d)", kFn, sent);
    // Files that could not be formatted and parts that could not be sent are only traced; the
    // result reports the listing alone.
    return 1;
}

int ag_general_get_onstmt_locator(AG_GENERAL_CALL* call) {
    static const char* const kFn = "ag_general_get_onstmt_locator";
    char orderno[kElementSize];
    char runno[kElementSize];
    AG_GENERAL_body_value(call->request, "ORDERNO", orderno, sizeof orderno);
    AG_GENERAL_body_value(call->request, "RUNNO", runno, sizeof runno);

    char case_sensitive[GM_PARAM_GET_SIZE] = "";
    // A missing or empty parameter counts as Y.
    if (GM_PARAM_get("CONFIG", "ONSTMT_CASE_SENSITIVE", case_sensitive) != 1 || case_sensitive[0] == '\0')
        std::snprintf(case_sensitive, sizeof case_sensitive, "Y");
    for (char* p = case_sensitive; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (case_sensitive[0] != 'N') case_sensitive[0] = 'Y';

    // The run number as a number; the order number must be one the job files may carry.
    const std::string run = std::to_string(std::atoi(runno));
    // Both paths use the converted run number, so "00012" and "12" lead to the same files.
    char backup[OS_FILE_PATH_SIZE] = "";
    char onstmt[OS_FILE_PATH_SIZE] = "";
    if (AG_watch_job_dsect_path("BACKUP", orderno, run.c_str(), backup) != 1 ||
        AG_watch_job_dsect_path("ONSTMT", orderno, run.c_str(), onstmt) != 1) {
        // The precisions keep long request values, up to 2047 characters, from flooding the trace.
        OS_DIAG_TRACE(2, "%s: Refused order number '%.64s' or run number '%.32s'", kFn, orderno, runno);
        return locator_failure(call, "Error loading the job's information. OnStmt locator request cannot be processed",
                               2);
    }
    ULVLIST_handle_typ record{};
    ULVLIST_init(&record);
    // Releases the list and the message on every return below. It is declared after record, so it
    // is destroyed first, while its pointer is still valid. The message is deleted only when it
    // holds text, as the early returns come before the read.
    struct Cleanup {
        ULVLIST_handle_typ* list;
        DSECT_MSG msg{};
        ~Cleanup() {
            GM_PARAM_list_clear(list);
            if (msg.text != nullptr) AG_DSECT_message_delete(&msg);
        }
    } cleanup{&record};

    // A missing file gets code 2 and then shares the path of a failed load.
    const int loaded = OS_FILE_check_existence(backup, 0) == 1 ? GM_PARAM_load_file(&record, backup) : 2;
    if (loaded != 1) {
        OS_DIAG_TRACE(2, "%s: Error loading the job's exit file '%s'", kFn, backup);
        return locator_failure(call, "Error loading the job's information. OnStmt locator request cannot be processed",
                               loaded);
    }
    bool found = false;
    // One character per ON statement, in order. A missing key and an empty value both mean that
    // there are none, and the ONSTMT file is then not looked at.
    const std::string match = list_value(&record, "DSECT_ON_MATCH", &found);
    if (match.empty()) {
        OS_DIAG_TRACE(2, "%s: No OnStmt were found for job", kFn);
        return locator_failure(call, "No OnStmt exist for this job", 2);
    }
    char message[1024];
    if (OS_FILE_check_existence(onstmt, 0) != 1) {
        OS_DIAG_TRACE(2, "%s: File '%s' doesn't exist, cannot continue getting OnStmt", kFn, onstmt);
        std::snprintf(message, sizeof message, "Required ONSTMT file '%s' not found. Request cannot be processed",
                      onstmt);
        return locator_failure(call, message, 2);
    }
    int rc = AG_DSECT_file_read(onstmt, &cleanup.msg);
    if (rc != 1) {
        OS_DIAG_TRACE(2, "%s: Error reading file '%s', cannot continue getting OnStmt", kFn, onstmt);
        std::snprintf(message, sizeof message, "Cannot read ONSTMT file '%s'. Request cannot be processed", onstmt);
        return locator_failure(call, message, rc);
    }
    DSECT_LIST statements;
    if ((rc = DSECT_LIST_unpack_msg(&statements, &cleanup.msg)) != 1) {
        OS_DIAG_TRACE(2, "%s: Unable to unpack On Statement information, cannot continue getting OnStmt", kFn);
        return locator_failure(call, "Unable to unpack On Statement information. Request cannot be processed", rc);
    }
    DSECT_LIST_rewind(&statements);

    GM_XML_TEXT* reply = call->reply;
    // Started only after the last failure return, so an exception document never follows a
    // half-written list.
    reply->StartParentElement("ONSTMT_LIST");
    // Position in match, statement record and locator number go together: "YNY" gives NUM 1 to 3,
    // and only ONSTMT_LOCATOR_1 and ONSTMT_LOCATOR_3 are looked up.
    for (std::size_t p = 0; p < match.size(); ++p) {
        const int n = static_cast<int>(p) + 1;
        const char m[2] = {match[p], '\0'};
        reply->StartParentElement("ONSTMT");
        reply->WriteElement("NUM", std::to_string(n).c_str());
        reply->WriteElement("MATCH", m);
        reply->WriteElement("ONSTMT_CASE_SENSITIVE", case_sensitive);
        std::string stmt_text;
        std::string code_text;
        DSECT d;
        // A record is taken on every pass, matched or not, to stay in step with match. When the
        // records run out, the element is still written with empty texts.
        if (DSECT_LIST_getnext(&statements, &d) == 1) {
            stmt_text = record_value(&d, "ONSTMT");
            code_text = record_value(&d, "ONCODE");
            DSECT_ONE_delete(&d);
        }
        // Fresh for each statement, so a matched one without a locator gets the defaults, not its
        // predecessor's coordinates.
        std::string c[12];
        if (m[0] == 'Y') {
            char key[32];
            std::snprintf(key, sizeof key, "ONSTMT_LOCATOR_%d", n);
            const std::string locator = list_value(&record, key, &found);
            if (found) split_coordinates(locator, c);
        }
        reply->StartParentElement("STMT");
        reply->WriteElement("TEXT", stmt_text.c_str());
        if (m[0] == 'Y') write_coordinates(reply, c, "200");
        reply->CloseParentElement("STMT");
        reply->StartParentElement("CODE");
        reply->WriteElement("TEXT", code_text.c_str());
        // The first six coordinates belong to the statement, the last six to the code.
        if (m[0] == 'Y') write_coordinates(reply, c + 6, "1");
        reply->CloseParentElement("CODE");
        reply->CloseParentElement("ONSTMT");
    }
    reply->CloseParentElement("ONSTMT_LIST");
    return 1;
}

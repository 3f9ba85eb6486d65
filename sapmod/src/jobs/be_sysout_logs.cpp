// Log retrieval into a run's job output: the job log (by the container or formatted here), the
// logs of a batch-input group's sessions, InfoPackage and process-chain logs, application-module
// logs and spool lists, each appended to its target file. The job-output interface that reads
// the file is in be_sysout.cpp; the statistics verb that calls these in be_job_stats.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/be_common.h"
#include "jobs/be_job.h"
#include "jobs/be_sysout.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_types.h"
#include "runtime/core/gm_rc.h"
#include "runtime/core/gm_str.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/platform/plat_fs.h"

namespace {

// Read only by the chunked spool retrieval, which looks up DISABLE_SPOOL_HEADER in it before
// writing a spool's heading.
constexpr const char* kSapFile = "DATA\\SAP.dat";
constexpr const char* kJoblogRule = "--------------------+------------+--------\n";
constexpr const char* kIpRule = "--------------------------------------------------------\n\n";
// Both the default chunk and the floor: BE_SYSOUT_retrieve_chunk_spool raises a smaller setting,
// zero or a negative one to this, so its page loop always moves forward.
constexpr int kDefaultChunkPages = 50;
// Sub-chains are walked into as deep as they go; a chain that names itself would not end.
constexpr int kMaxChainDepth = 100;

// The append-only target of one retrieval. Text is collected here and written a block at a
// time: one write per line would cost a system call per line. The block lives in the object,
// not on the heap: freeing a large block at the top of the heap hands the memory back to the
// system and the next retrieval takes it again, page by page. A job output is a plain file,
// opened to append (made as a stream opened to append makes it) and written through its
// descriptor, with no stream or file record allocated; only a path that may name a table kept
// in the registry goes through the file layer's streams, which know such tables.
class Target {
public:
    // A null path is kept as an empty one, because a std::string must not be built from a null
    // pointer.
    explicit Target(const char* path) : path_(path != nullptr ? path : "") {}
    // Early returns in the retrievals rely on this: text collected before a failure still reaches
    // the file. A write that fails here goes unseen, so the success paths call close() themselves
    // and test its result.
    ~Target() { close(); }
    // A copy would hold the same descriptor or stream, and the second destructor would close it
    // again.
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    bool open() {
        if (!os_file_may_be_reg_table(path_.c_str())) {
            const bool owner_only = OS_FILE_is_private_file(path_.c_str());
            // The mode given to open counts only when O_CREAT makes the file. For a private file
            // keep_owner_only is therefore called on the descriptor too, and its failure does not
            // fail the open.
            fd_ = plat::open(path_, O_WRONLY | O_APPEND | O_CREAT, OS_FILE_create_mode(path_.c_str()));
            if (fd_ >= 0 && owner_only) (void)plat::keep_owner_only(fd_);
            return fd_ >= 0;
        }
        if (OS_FILE_fopen(path_.c_str(), &file_, OS_FILE_APPEND) == GM_RC_OK) {
            // The blocks are collected here and each write is flushed at once: a buffer of the
            // stream's own (allocated, and sized by a status of the file, at the first write)
            // would only copy them once more.
            if (file_ != nullptr && file_->stream != nullptr) std::setvbuf(file_->stream, nullptr, _IONBF, 0);
            return true;
        }
        file_ = nullptr;
        return false;
    }
    // Collects text; false once a block write has failed.
    bool put(const char* text, std::size_t length) {
        // Text larger than the room left is split over blocks. With 32000 bytes collected and 1000
        // to add, 768 fill the block, it is flushed, and the other 232 start the next one. The
        // flush at a full block also keeps n above zero, so the loop always advances.
        while (ok_ && length > 0) {
            const std::size_t n = std::min(length, kBlock - used_);
            std::memcpy(block_ + used_, text, n);
            used_ += n;
            text += n;
            length -= n;
            if (used_ == kBlock) flush();
        }
        return ok_;
    }
    bool put(const std::string& text) { return put(text.data(), text.size()); }
    bool put(const char* text) { return put(text, std::strlen(text)); }
    // Writes what was collected; false when this or an earlier write failed.
    bool flush() {
        // A failed write is final: ok_ stays false, later text is dropped and every later put,
        // flush and close reports the failure. Callers may therefore ignore the result of single
        // puts and test only the next flush or the close.
        if (ok_ && used_ > 0) {
            if (fd_ >= 0)
                ok_ = plat::write_whole(fd_, std::string_view(block_, used_));
            else
                ok_ = file_ != nullptr && OS_FILE_fwrite(block_, used_, file_) == GM_RC_OK;
        }
        // Reset after a failure too, so that used_ never stays at kBlock and put never computes an
        // empty step.
        used_ = 0;
        return ok_;
    }
    // Flushes and closes; false when some write failed.
    bool close() {
        // With nothing open this only repeats the earlier result, so the destructor may run after
        // an explicit close, or on a target that was never opened.
        if (fd_ < 0 && file_ == nullptr) return ok_;
        flush();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        } else {
            OS_FILE_fclose(file_);
            file_ = nullptr;
        }
        return ok_;
    }
    const char* path() const { return path_.c_str(); }

private:
    // Targets are locals, so each takes this much of the stack. The recursive walks keep that to
    // one at a time: summary_walk hands a single Target down by reference, and the writer used by
    // detailed_walk has returned before a sub-chain is entered.
    static constexpr std::size_t kBlock = 32 * 1024;
    std::string path_;
    int fd_ = -1;
    fd_reg* file_ = nullptr;
    char block_[kBlock];
    std::size_t used_ = 0;
    bool ok_ = true;
};

// A reply table freed when it goes.
struct OwnedTable {
    // Starts out zeroed, so that the destructor finds an empty table when the read that should
    // fill it fails or is never reached.
    BE_SAPR3_JCO_table table{};
    ~OwnedTable() { BE_COMMON_JCO_table_delete(&table); }
    void clear() { BE_COMMON_JCO_table_delete(&table); }
};

// Formats into a small stack buffer first and uses the string's own memory only for longer
// results. A formatting error gives an empty string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char small[512];
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf uses up args, so the second pass for a long text needs its own copy.
    // Each way out must end that copy with va_end.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        // n does not count the NUL that vsnprintf writes, hence one byte more and the cut
        // afterwards: a text of 600 characters is formatted into 601 bytes and then resized to
        // 600.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return out;
}

// Reply fields come padded with blanks to a fixed width, so they are stripped before being
// compared, passed on as names or printed. Only trailing blanks go, so "CHAIN   " becomes "CHAIN";
// null gives an empty string.
std::string unpadded(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A field of a reply row copied into out (size bytes, at most max characters); false when the
// row lacks it (out then empty).
bool row_value(const ULVLIST_handle_typ* row, const char* key, char* out, std::size_t size) {
    const char* v = BE_COMMON_row_field(row, key);
    BE_COMMON_copy_cut(out, size, v);
    return v != nullptr;
}

// The part of a fixed field from pos on; empty past its value, so that a short field writes blanks.
const char* piece(const char* field, std::size_t pos) {
    // For a time of "12", position 2 is the terminating NUL and position 4 lies beyond it; both
    // give an empty string. The "%-2.2s" of the job-log line then prints two blanks and the
    // columns stay aligned.
    return pos <= std::strlen(field) ? field + pos : "";
}

// A row of this type stands for a whole sub-chain: read_sub_chain takes the chain from its variant
// and the log from its instance.
bool is_chain(const BE_SAPR3_pc_process* p) { return unpadded(p->type) == "CHAIN"; }

// Both lists must be set up before a read fills them or BE_SYSOUT_pc_log_clear walks them.
void pc_log_init(BE_SAPR3_pc_log* log) {
    ULVLIST_init(&log->summary);
    ULVLIST_init(&log->processes);
}

// A null, empty or non-numeric text leaves the current value, so settings can be applied one after
// another. The limits keep the narrowing to int in range: "2000000" becomes 1000000. Small and
// negative numbers pass through and are raised by the caller.
int numeric_pages(const char* text, int current) {
    if (text == nullptr || text[0] == '\0' || GM_STR_is_number(text) != 1) return current;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > 1000000) v = 1000000;
    if (v < -1000000) v = -1000000;
    return static_cast<int>(v);
}

int summary_walk(Kestrio* kestrio, BE_SAPR3_pc_log* log, Target& out, int depth, ULVError* err);
int detailed_walk(Kestrio* kestrio, BE_SAPR3_pc_log* log, const char* path, int depth, ULVError* err);

// Reads a sub-chain's log into a fresh record; 0, or the read's failure (the record then freed).
int read_sub_chain(Kestrio* kestrio, const BE_SAPR3_pc_process* p, BE_SAPR3_pc_log* sub, ULVError* err) {
    // The lists are set up first, so the record can be cleared whether or not the read filled it.
    pc_log_init(sub);
    const std::string chain = unpadded(p->variant);
    const std::string log_id = unpadded(p->instance);
    int rc = kestrio->pc_log_read(chain.c_str(), log_id.c_str(), sub, err);
    if (rc != 0) BE_SYSOUT_pc_log_clear(sub);
    return rc;
}

// Writes the summary entries and, straight after the entry of a sub-chain, that chain's own
// entries, depth first. It returns 1 when a write fails and the read's code when the log of a
// direct sub-chain cannot be read.
int summary_walk(Kestrio* kestrio, BE_SAPR3_pc_log* log, Target& out, int depth, ULVError* err) {
    BE_TRACE(3, "entry: depth %d", depth);
    ULVLIST_node* entry = log->summary.head;
    ULVLIST_node* process = log->processes.head;
    // Entry and process belong together by position only, so both lists advance in step and the
    // walk ends with the shorter one. An entry that is empty is skipped with its process, and a
    // sub-chain behind it is not entered.
    for (; entry != nullptr && process != nullptr; entry = entry->next, process = process->next) {
        std::string text = BE_SYSOUT_format_pc_log_item(entry->data);
        if (text.empty()) continue;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // Flushed entry by entry, so the text is in the file before the possibly long read of a
        // sub-chain and a write failure ends the walk before that read.
        if (!out.put(text) || !out.flush()) {
            BE_TRACE_CRIT(" %s write to sysout file '%s' failed", __func__, out.path());
            return 1;
        }
        auto* p = reinterpret_cast<BE_SAPR3_pc_process*>(process->data);
        // The node's length is tested before is_chain reads any field through the cast pointer; a
        // shorter node is not a full process row.
        if (process->len < sizeof(BE_SAPR3_pc_process) || !is_chain(p)) continue;
        if (depth >= kMaxChainDepth) {
            BE_TRACE_CRIT(" %s sub-chain '%s' not followed: %d levels deep", __func__, p->variant, depth);
            continue;
        }
        BE_SAPR3_pc_log sub{};
        // Returning without a clear is right here, because read_sub_chain has already freed the
        // record when it fails.
        if (int rc = read_sub_chain(kestrio, p, &sub, err); rc != 0) return rc;
        // The nested result is not looked at, so an unreadable log further down ends only that
        // sub-chain's walk and this one goes on. A write failure still shows, since out stays
        // failed and the next put or close reports it.
        summary_walk(kestrio, &sub, out, depth + 1, err);
        BE_SYSOUT_pc_log_clear(&sub);
    }
    return 0;
}

// Takes a path rather than a Target, because BE_SYSOUT_write_detailed_pc_log opens and closes the
// file for each process. A sub-chain's blocks follow directly after the block of the process that
// stands for it.
int detailed_walk(Kestrio* kestrio, BE_SAPR3_pc_log* log, const char* path, int depth, ULVError* err) {
    BE_TRACE(3, "entry: depth %d", depth);
    for (ULVLIST_node* node = log->processes.head; node != nullptr; node = node->next) {
        if (node->len < sizeof(BE_SAPR3_pc_process)) continue;
        auto* p = reinterpret_cast<BE_SAPR3_pc_process*>(node->data);
        // A block that cannot be written is traced and the walk goes on, so one failure costs one
        // process and not the rest of the chain.
        if (BE_SYSOUT_write_detailed_pc_log(p, path, err) != 0)
            BE_TRACE_CRIT(" %s >>>Error: write to sysout file failed", __func__);
        if (!is_chain(p)) continue;
        if (depth >= kMaxChainDepth) {
            BE_TRACE_CRIT(" %s sub-chain '%s' not followed: %d levels deep", __func__, p->variant, depth);
            continue;
        }
        BE_SAPR3_pc_log sub{};
        if (int rc = read_sub_chain(kestrio, p, &sub, err); rc != 0) return rc;
        detailed_walk(kestrio, &sub, path, depth + 1, err);
        BE_SYSOUT_pc_log_clear(&sub);
    }
    return 0;
}

// A header key searched as: the name, " = \"". The value (at most 10 characters) into value.
bool header_param(const char* line, const char* name, char* value, ULVError* err) {
    // For the name "no" the key is 'no = "', with the blanks around the equals sign. In 'no =
    // "340"' the value is then the text up to the next quote, 340. A missing closing quote counts
    // as a missing parameter.
    char key[32];
    std::snprintf(key, sizeof key, "%s = \"", name);
    value[0] = '\0';
    const char* at = std::strstr(line, key);
    const char* end = at != nullptr ? std::strchr(at + std::strlen(key), '"') : nullptr;
    if (end == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>> Error: NOT found '%s' parameter", key);
        return false;
    }
    const char* start = at + std::strlen(key);
    std::size_t n = static_cast<std::size_t>(end - start);
    // value must hold 11 bytes: at most 10 characters and the NUL.
    if (n > 10) n = 10;
    std::memcpy(value, start, n);
    value[n] = '\0';
    return true;
}

}  // namespace

// ---- Control translation of raw spool text

extern "C" std::size_t BE_SYSOUT_translate_controls(const char* in, char* out, std::size_t size) {
    // Without any room not even the NUL can be written, so out is left untouched.
    if (size == 0) return 0;
    std::size_t o = 0;
    // The bound keeps one byte free for the NUL. The result is never longer than the input, since
    // each step writes at most one character for the one or more it reads; an out buffer as large
    // as the input with its NUL cuts nothing.
    for (std::size_t i = 0; in[i] != '\0' && o + 1 < size;) {
        const char c = in[i];
        if (c == 27) {
            if (in[i + 1] == '\0') break;
            const char next = in[i + 1];
            // An "A", ESC, "4", "B" comes out as "A-B". The index moves by two, past the ESC and
            // the character it introduces.
            out[o++] = next == '4' ? '-' : next == '5' ? '|' : '+';
            i += 2;
        } else if (c == 28) {
            // The marker and at most five characters after it, never the line's end.
            ++i;
            // FS followed by "ABCDEFG\n" leaves "FG\n", and FS followed by "AB\n" leaves just
            // "\n". Testing for the NUL as well keeps the skip inside the string.
            for (int k = 0; k < 5 && in[i] != '\0' && in[i] != '\n'; ++k) ++i;
        } else {
            out[o++] = c;
            ++i;
        }
    }
    out[o] = '\0';
    return o;
}

// ---- The job-log dispatcher and the job log of one SAP job

extern "C" int BE_SYSOUT_retrieve_joblog(Kestrio* kestrio, const char* procid_path, const char* target_path,
                                         const char* jobname, const char* jobcount, const char* request_id,
                                         const char* chain_id, const char* log_id, const char* orderno,
                                         const char* runno, ULVError* err) {
    BE_TRACE(3, "entry: '%s' into '%s'", procid_path, target_path);
    char mode[21] = "";
    // The mode kept in the procid file chooses the kind of log. InfoPackage and process-chain runs
    // have their own retrievals; any other mode is handled as a plain job or a batch-input group.
    int rc = BE_COMMON_get_data_from_file(procid_path, "SAPR3-JOB_MODE", 20, mode, err);
    if (rc != 0) return rc;
    if (std::strcmp(mode, "IP_RUN_ORG") == 0)
        return BE_SYSOUT_retrieve_ip_joblog(kestrio, procid_path, target_path, request_id, err);
    if (std::strcmp(mode, "PC_RUN_ORG") == 0) {
        // The record is owned here: it is set up before the call and cleared after it whatever the
        // result. The code is then reduced to 0 or 1.
        BE_SAPR3_pc_log log{};
        pc_log_init(&log);
        rc = BE_SYSOUT_retrieve_pc_joblog(kestrio, &log, procid_path, target_path, chain_id, log_id, err);
        BE_SYSOUT_pc_log_clear(&log);
        return rc != 0 ? 1 : 0;
    }
    // "BI_GROUP" in place of a job count marks a batch-input group, whose sessions are listed in a
    // status file. Any other value, or none, means a single job.
    if (jobcount == nullptr || std::strcmp(jobcount, "BI_GROUP") != 0)
        return BE_SYSOUT_retrieve_ccms_joblog(kestrio, target_path, jobname, jobcount, nullptr, err);

    // A batch-input group: the job log of each of its sessions.
    char status_path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_bi_status_name(status_path, orderno, runno);
    ULVLIST_handle_typ sections{};
    // A status file that cannot be loaded is traced but not reported as a failure: the caller gets
    // 0 and the target gets no session logs. The list is cleared on this path too, as a load may
    // have stopped halfway.
    if (GM_PARAM_subtable_load_file(&sections, status_path) != GM_RC_OK) {
        BE_TRACE_CRIT(" %s Failed to load batch input status file '%s'.\n", __func__, status_path);
        GM_PARAM_subtable_list_clear(&sections);
        return 0;
    }
    for (ULVLIST_node* node = sections.head; node != nullptr; node = node->next) {
        auto* section = reinterpret_cast<GM_PARAM_subtable*>(node->data);
        char count[GM_PARAM_GET_SIZE] = "";
        char session[GM_PARAM_GET_SIZE] = "";
        char qid[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_list_get(&section->entries, "JOBCOUNT", count, sizeof count) != GM_RC_OK ||
            GM_PARAM_list_get(&section->entries, "SESSIONNAME", session, sizeof session) != GM_RC_OK) {
            BE_TRACE(2, "Session '%s' of '%s' skipped: no JOBCOUNT or SESSIONNAME", section->name, status_path);
            continue;
        }
        // The QID is optional. Without it null is passed on, and the log formatted here then has
        // no "Session Name" line.
        const bool has_qid = GM_PARAM_list_get(&section->entries, "QID", qid, sizeof qid) == GM_RC_OK;
        // Each session gets an error record of its own, so that one failing session neither stops
        // the others nor leaves its text in the caller's err.
        ULVError local{};
        if (BE_SYSOUT_retrieve_ccms_joblog(kestrio, target_path, session, count, has_qid ? qid : nullptr, &local) != 0)
            BE_TRACE(1, "The job log of session '%s' failed: %s", session, local.text);
    }
    GM_PARAM_subtable_list_clear(&sections);
    return 0;
}

// Tries the container's own job-log read first, which is given the target path, and formats the
// log line by line here when that read fails or the setting below rules it out.
extern "C" int BE_SYSOUT_retrieve_ccms_joblog(Kestrio* kestrio, const char* target_path, const char* jobname,
                                              const char* jobcount, const char* session_qid, ULVError* err) {
    BE_TRACE(3, "entry: '%s'/'%s' into '%s'", jobname, jobcount, target_path);
    char setting[GM_PARAM_GET_SIZE] = "";
    // Only the presence of JOBLOGREAD matters, not its value: when the parameter is found, the
    // container's read is skipped.
    if (GM_PARAM_get("SAP", "JOBLOGREAD", setting) != GM_RC_OK) {
        int rc = kestrio->BE_ABAP_direct_proc_job_joblog_read(jobname, jobcount, target_path, err);
        if (rc == 0) return 0;
        BE_TRACE_CRIT(" %s the container's job log read failed (%d): %s; formatting it here", __func__, rc,
                      err != nullptr ? err->text : "");
    }
    Target out(target_path);
    // Opened only after the container's attempt, so its text and the text collected here are not
    // mixed.
    if (!out.open()) {
        BE_TRACE_CRIT(" %s open sysout file '%s' failed", __func__, target_path);
        return 1;
    }
    std::string head;
    if (session_qid != nullptr)
        head = format("\nSession Name: %s Jobcount: %s QID: %s\n", jobname, jobcount, session_qid);
    head += "   Date      Time     Class  No.   Message\n";
    head += kJoblogRule;
    out.put(head);
    // The heading is written before the log is read: a target that cannot be written is noticed
    // before the remote call, and the heading stays in the output when the read fails.
    if (!out.flush()) {
        BE_TRACE_CRIT(" %s write to sysout file '%s' failed", __func__, target_path);
        return 1;
    }

    OwnedTable log;
    int rc = kestrio->BE_ABAP_job_joblog_read(jobname, jobcount, &log.table, err);
    if (rc != 0) return rc;

    // The order must match fields and sizes below, since one index ties key, buffer and size
    // together.
    static const char* const kKeys[] = {"MSGID", "MSGNO", "TEXT", "ENTERTIME", "ENTERDATE"};
    char line[400];
    for (ULVLIST_node* node = log.table.rows.head; node != nullptr; node = node->next) {
        auto* row = reinterpret_cast<ULVLIST_handle_typ*>(node->data);
        const char* v[5];
        BE_COMMON_row_fields(row, kKeys, 5, v);
        char msgid[22] = "";
        char msgno[5] = "";
        char text[201] = "";
        char time[8] = "";
        char date[10] = "";
        char* fields[5] = {msgid, msgno, text, time, date};
        const std::size_t sizes[5] = {sizeof msgid, sizeof msgno, sizeof text, sizeof time, sizeof date};
        for (int i = 0; i < 5; ++i) {
            if (v[i] == nullptr) BE_TRACE(2, " %s %s not found", __func__, kKeys[i]);
            // A missing field leaves its buffer empty and the line is still written, with blanks
            // in that column.
            BE_COMMON_copy_cut(fields[i], sizes[i], v[i]);
        }
        // The date is cut into 4, 2 and 2 characters and the time into three pairs: "20240131" and
        // "093005" give "2024/01/31 09:30:05". The precisions keep an overlong field from moving
        // the columns.
        int n = std::snprintf(line, sizeof line, "%-4.4s/%-2.2s/%-2.2s %-2.2s:%-2.2s:%-2.2s | %-6.6s %-3.3s | %.*s\n",
                              date, piece(date, 4), piece(date, 6), time, piece(time, 2), piece(time, 4), msgid,
                              msgno, BE_COMMON_strlen(text, 200), text);
        if (n < 0) continue;
        // snprintf returns the length it wanted to write, hence the guard. The widest line is 236
        // bytes, made of 35 in fixed columns, at most 200 of text and the line feed, so it fits
        // into line. A failed put only leaves the loop; the close below reports it.
        if (!out.put(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1))
            break;
    }
    if (!out.close()) {
        BE_TRACE_CRIT(" %s write to sysout file '%s' failed", __func__, target_path);
        return 1;
    }
    return 0;
}

// ---- InfoPackage log

extern "C" int BE_SYSOUT_filter_html(char* line, ULVError* err) {
    if (line == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>> ERROR: Output message from SAP = NULL");
        return 1;
    }
    // Text is kept only at depth 0, outside of "<" and ">": "<b>Done</b>" gives "Done" and a line
    // feed. The result is copied back into line, so the caller's buffer must have the full
    // message-line size. An empty line comes back as a line feed, and a line of nothing but
    // mark-up as an empty string.
    std::string out;
    int depth = 0;
    int result = 0;
    const std::size_t length = std::strlen(line);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = line[i];
        if (c == '<') {
            ++depth;
            const bool msghead = std::strstr(line + i, "msghead") != nullptr;
            // A message head is replaced by a readable number built from its parameters, and the
            // rest of the line is dropped. With id "RSM" and no "340" the text is "Message no.
            // RSM340" over a dashed rule. Text collected before it is discarded by the assignment
            // to out.
            if (msghead && line[i + 1] != '/') {
                char ty[11];
                char id[11];
                char no[11];
                header_param(line, "ty", ty, err);
                header_param(line, "id", id, err);
                if (header_param(line, "no", no, err)) {
                    out = "Message no. ";
                    out += id;
                    out += no;
                    out += "\n--------------------\n";
                    // Clears the failure that an earlier "<" of the same line may have left.
                    result = 0;
                    break;
                }
                // Without the number the line counts as failed, unless a later "<" of the line
                // still yields one. A missing ty or id alone only fills err.
                result = 1;
                i += 2;
                continue;
            }
            // An opening tag that begins with "h" starts a new line and drops the text before it:
            // "<h2>Total</h2>" becomes a line feed, "Total" and a line feed. The closing tag has
            // "/" after the bracket and does not match.
            if (!msghead && line[i + 1] == 'h') out = "\n";
        }
        if (depth == 0) out += c;
        if (c == '>') --depth;
    }
    // The caller's buffer holds BE_SYSOUT_MESSAGE_LINE_SIZE bytes: a 255-character line and its
    // line feed fit whole.
    if (length == 0)
        std::strcpy(line, "\n");
    else if (!out.empty())
        BE_COMMON_copy_cut(line, BE_SYSOUT_MESSAGE_LINE_SIZE, (out + "\n").c_str());
    else
        line[0] = '\0';
    return result;
}

// Appends a title, the request's status block and the filtered messages. Returns 0, the code of a
// failed read, or 1 for an unknown status, a message that cannot be filtered or a failed write.
extern "C" int BE_SYSOUT_retrieve_ip_joblog(Kestrio* kestrio, const char* procid_path, const char* target_path,
                                            const char* request_id, ULVError* err) {
    BE_TRACE(3, "entry: request '%s' into '%s'", request_id, target_path);
    Target out(target_path);
    if (!out.open()) {
        BE_TRACE_CRIT(" %s open sysout file '%s' failed", __func__, target_path);
        return 1;
    }
    BE_SAPR3_ip_log log{};
    ULVLIST_init(&log.messages);
    OwnedTable messages;   // takes the rows over so that every path frees them
    int rc = kestrio->ip_log_read(request_id, &log, err);
    // Must come before rc is tested, so that rows delivered along with a failure are freed too.
    // The assignment copies the list handle and not the rows; from here on only messages may free
    // them.
    messages.table.rows = log.messages;
    // This code is not passed on as a failure: the user finds the explanation in the job output
    // instead of a log, and the caller gets 0.
    if (rc == 4) {
        out.put("\n'Use Extended' parameter is not set.\n\nCannot retrieve information from SAP.\n"
                "Select the 'Use Extended' parameter to enable usage of\nQuarnel Function Modules.\n");
        if (!out.close()) {
            BE_TRACE_CRIT(" %s write to sysout file '%s' failed", __func__, target_path);
            return 1;
        }
        return 0;
    }
    if (rc != 0) return rc;

    char tech_name[31] = "";
    char desc[61] = "";
    if ((rc = BE_COMMON_get_data_from_file(procid_path, "IP_TECH_NAME", 30, tech_name, err)) != 0) return rc;
    if ((rc = BE_COMMON_get_data_from_file(procid_path, "IP_DESC", 60, desc, err)) != 0) return rc;
    out.put(format("SYSOUT for InfoPackage:\n%s (%s)\n", desc, tech_name));
    out.put(kIpRule);

    const char* status_text = nullptr;
    // Only the first character of the status counts. One without a text ends the retrieval with an
    // error, and the title collected above is still written by the close.
    switch (log.tech_status[0]) {
        case 'A': status_text = "Request incorrect or terminated"; break;
        case 'R': status_text = "Request being processed"; break;
        case 'F': status_text = "Request updated successfully"; break;
        default: break;
    }
    if (status_text == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>> ERROR: NO Sysout STATUS for request |%s|", request_id);
        out.close();
        return 1;
    }
    char block[1787];
    const std::string request = unpadded(request_id);
    // n is the length of the request line and the offset at which the next snprintf continues,
    // overwriting the first one's NUL. The record counts are shown only with the extended
    // functions in use.
    int n = kestrio->GetUseExtended()
                ? std::snprintf(block, sizeof block, "Request:          %s - (%d from %d)\n", request.c_str(),
                                log.records_sent, log.records_selected)
                : std::snprintf(block, sizeof block, "Request:          %s\n", request.c_str());
    std::snprintf(block + n, sizeof block - static_cast<std::size_t>(n),
                  "Total:            %s\nTechnical:        %s\nProcessing Step:  %s\n\nMESSAGES:\n---------\n",
                  status_text, unpadded(log.tech_info).c_str(), unpadded(log.location).c_str());
    out.put(block);
    if (!out.flush()) {
        BE_COMMON_UpdateError(err, 1, ">>> ERROR: write to sysout file '%s' failed", target_path);
        return 1;
    }
    for (ULVLIST_node* node = messages.table.rows.head; node != nullptr; node = node->next) {
        char line[BE_SYSOUT_MESSAGE_LINE_SIZE] = {};
        const char* text = BE_COMMON_row_field(reinterpret_cast<ULVLIST_handle_typ*>(node->data), "LINE");
        if (text == nullptr) continue;
        // Copies at most 255 characters although line holds 257 bytes, which leaves room for the
        // line feed that BE_SYSOUT_filter_html adds.
        BE_COMMON_copy_cut(line, 256, text);
        // One message that cannot be filtered ends the whole retrieval with 1; the messages before
        // it are still written by the close.
        if (BE_SYSOUT_filter_html(line, err) != 0) {
            out.close();
            return 1;
        }
        // A line of mark-up alone comes back empty and is left out, while an empty message comes
        // back as a line feed and stays as a blank line.
        if (line[0] != '\0' && !out.put(line)) break;
    }
    if (!out.close()) {
        BE_TRACE_CRIT(" %s write to sysout file '%s' failed", __func__, target_path);
        return 1;
    }
    return 0;
}

// ---- Process-chain log

extern "C" void BE_SYSOUT_pc_log_clear(BE_SAPR3_pc_log* log) { BE_SAPR3_pc_log_release(log); }

// The description is read before the target is opened, so nothing is written when it is missing.
// The target is closed again before returning, so what the caller appends next comes after this
// header.
extern "C" int BE_SYSOUT_write_pc_header(const char* procid_path, const char* target_path, const char* chain_id,
                                         const char* log_id, ULVError* err) {
    BE_TRACE(3, "entry: '%s' into '%s'", procid_path, target_path);
    char desc[61] = "";
    if (BE_COMMON_get_data_from_file(procid_path, "PC_DESC", 60, desc, err) != 0) return 1;
    Target out(target_path);
    if (!out.open()) {
        BE_TRACE_CRIT(" %s open sysout file '%s' failed", __func__, target_path);
        return 1;
    }
    out.put(format("SYSOUT for Process Chain\n------------------------\n\nDescription: %s\nChain ID   : %s\n"
                   "Log ID     : %s\n\n",
                   desc, chain_id, log_id));
    out.put(kIpRule);
    if (!out.close()) {
        BE_TRACE_CRIT(" %s write to sysout file '%s' failed", __func__, target_path);
        return 1;
    }
    return 0;
}

std::string BE_SYSOUT_format_pc_log_item(const char* entry) {
    std::string text;
    const std::size_t length = entry != nullptr ? std::strlen(entry) : 0;
    if (length == 0) return text;
    for (std::size_t at = 0; at < length; at += 80) {
        // The last piece may be shorter than 80. Pieces are joined without a separator: "ABC"
        // padded to 80 characters and followed by "DEF" gives "ABCDEF" and the two line feeds.
        std::string piece(entry + at, std::min<std::size_t>(80, length - at));
        while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        text += piece;
    }
    return text + "\n\n";
}

// Builds the whole block in memory before opening the target, so a target that cannot be opened
// gets nothing of it and the file is held open only for the write.
extern "C" int BE_SYSOUT_write_detailed_pc_log(const BE_SAPR3_pc_process* p, const char* target_path,
                                               ULVError*) {
    char status_text[32] = "";
    // The stripped copy is a temporary that lives until the end of this call, as do those in the
    // format call below, so their c_str() pointers must not be kept.
    BE_COMMON_conv_BW_proc_status(unpadded(p->status).c_str(), status_text);
    std::string block = format("%s_%s_%s\n", p->type, status_text, p->variant);
    block += format("Job Name:\t\t%s\nJob Count:\t\t%s\nJob Status:\t\t%s\nProcess Type:\t\t%s\n"
                    "Process Variant:\t%s\nProcess Instance:\t%s\nProcess Log:\n",
                    unpadded(p->jobname).c_str(), unpadded(p->jobcount).c_str(), status_text,
                    unpadded(p->type).c_str(), unpadded(p->variant).c_str(), unpadded(p->instance).c_str());
    for (ULVLIST_node* node = p->job_log.rows.head; node != nullptr; node = node->next) {
        const char* text = BE_COMMON_row_field(reinterpret_cast<ULVLIST_handle_typ*>(node->data), "TEXT");
        // A row without TEXT is left out, while one with an empty text still gives a blank line.
        if (text == nullptr) continue;
        block += unpadded(text);
        block += "\n";
    }
    block += "\n\n";
    Target out(target_path);
    if (!out.open()) {
        BE_TRACE_CRIT(" %s open sysout file '%s' failed", __func__, target_path);
        return 1;
    }
    out.put(block);
    return out.close() ? 0 : 1;
}

// Writes header, summary and detailed log in this order. log must have been set up by the caller,
// who also clears it after a failure, as the read below may have filled part of it.
extern "C" int BE_SYSOUT_retrieve_pc_joblog(Kestrio* kestrio, BE_SAPR3_pc_log* log, const char* procid_path,
                                            const char* target_path, const char* chain_id, const char* log_id,
                                            ULVError* err) {
    BE_TRACE(3, "entry: chain '%s' log '%s' into '%s'", chain_id, log_id, target_path);
    if (BE_SYSOUT_write_pc_header(procid_path, target_path, chain_id, log_id, err) != 0) return 1;
    int rc = kestrio->pc_log_read(chain_id, log_id, log, err);
    if (rc != 0) return rc;
    {
        // The inner block closes this target before detailed_walk opens the same file again. Text
        // still collected here would otherwise land after the first detailed blocks.
        Target out(target_path);
        if (!out.open()) {
            BE_TRACE_CRIT(" %s open sysout file '%s' failed", __func__, target_path);
            return 1;
        }
        out.put("Summary log:\n------------\n");
        if (!out.flush()) return 1;
        // A summary that breaks off is only traced and the detailed log still follows. Apart from
        // failed writes, the result comes from the detailed walk.
        if (summary_walk(kestrio, log, out, 0, err) != 0) BE_TRACE_CRIT(" %s failed in pc_summary_log()", __func__);
        out.put("Detailed log:\n-------------\n");
        if (!out.close()) return 1;
    }
    rc = detailed_walk(kestrio, log, target_path, 0, err);
    if (rc != 0) BE_TRACE_CRIT(" %s failed in pc_detaild_log()", __func__);
    return rc;
}

// ---- Application-module logs

extern "C" int BE_SYSOUT_retrieve_app_module_logs(Kestrio* kestrio, const char* target_path, const char* owner,
                                                  const char* jobname, const char* jobcount, ULVError* err) {
    BE_TRACE(3, "entry: '%s'/'%s' into '%s'", jobname, jobcount, target_path);
    char status[8] = "";
    Target out(target_path);
    // Any failure of the status call is taken as a job without application modules: the target
    // gets a line saying so, and the caller gets 0 if that can be written.
    if (kestrio->BE_ABAP_get_app_mod_status(owner, jobname, jobcount, status, err) != 0) {
        if (!out.open()) {
            BE_TRACE_CRIT(" %s open sysout file '%s' failed", __func__, target_path);
            return 1;
        }
        out.put("\n\nNo Applications Module were found.\n");
        return out.close() ? 0 : 1;
    }
    if (!out.open()) {
        BE_TRACE_CRIT(" %s open sysout file '%s' failed", __func__, target_path);
        return 1;
    }
    std::string head = "\n\nApplication Module:";
    head += kJoblogRule;
    head += format("\nStatus: %s\n", status);
    out.put(head);
    if (!out.flush()) return 1;
    OwnedTable handles;
    int rc = kestrio->BE_ABAP_get_app_mod_loghandles(owner, jobname, jobcount, &handles.table, err);
    if (rc != 0) return rc;
    for (ULVLIST_node* node = handles.table.rows.head; node != nullptr; node = node->next) {
        auto* row = reinterpret_cast<ULVLIST_handle_typ*>(node->data);
        // A row may carry other fields too, so it is searched by key. Each handle found costs a
        // remote call of its own for its messages.
        for (ULVLIST_node* field = row->head; field != nullptr; field = field->next) {
            if (std::strcmp(GM_PARAM_entry_key(field->data), "LOGHANDLE") != 0) continue;
            const char* handle = GM_PARAM_entry_value(field->data);
            std::string text = "\nLog Handle: ";
            text += handle;
            // Zeroed for each handle, so that a call which leaves the buffer untouched gives an
            // empty message and not the text of the handle before.
            char messages[1001] = {};
            rc = kestrio->BE_ABAP_get_app_mod_log(owner, handle, messages, err);
            // The first handle whose log cannot be read ends the retrieval with that code. The
            // logs collected until then are written as out goes.
            if (rc != 0) return rc;
            text += "\nMessage: \n";
            text += messages;
            if (!out.put(text)) return 1;
        }
    }
    return out.close() ? 0 : 1;
}

// ---- Spool lists

extern "C" int BE_SYSOUT_retrieve_spool(Kestrio* kestrio, const char* target_path, const char* jobname,
                                        const char* jobcount, int step, AttrList*, ULVError* err) {
    BE_TRACE(3, "entry: '%s'/'%s' step %d into '%s'", jobname, jobcount, step, target_path);
    Target out(target_path);
    if (!out.open()) {
        BE_TRACE_CRIT(" %s open file '%s' for spool failed", __func__, target_path);
        return 1;
    }
    OwnedTable spool;
    int rc = kestrio->BE_ABAP_job_spoollist_read(jobname, jobcount, step, &spool.table, err);
    // The target is already open here, so a failed read leaves the file in place, newly created if
    // it did not exist.
    if (rc != 0) {
        BE_TRACE_CRIT(" %s retrieve spool list for step %d failed", __func__, step);
        return rc;
    }
    // A step without spool rows gets no heading, and so adds nothing to the output.
    if (spool.table.rows.head != nullptr) out.put(format("\n%s %02d:\n------------------\n", "Spool for step", step));
    char line[258];
    char translated[510];
    for (ULVLIST_node* node = spool.table.rows.head; node != nullptr; node = node->next) {
        if (!row_value(reinterpret_cast<ULVLIST_handle_typ*>(node->data), "LINE", line, 257))
            BE_TRACE(2, " %s LINE not found", __func__);
        // The text is limited to 255 characters so that the line feed and the NUL, at index 255
        // and 256 at the latest, fit into the 258 bytes of line. A row without LINE gives a blank
        // line.
        int n = BE_COMMON_strlen(line, 255);
        line[n] = '\n';
        line[n + 1] = '\0';
        // The line feed is added before the translation, so an FS marker near the end finds it and
        // stops there.
        std::size_t len = BE_SYSOUT_translate_controls(line, translated, sizeof translated);
        if (!out.put(translated, len)) break;
    }
    if (!out.close()) {
        BE_TRACE_CRIT(" %s write spool to file '%s' failed", __func__, target_path);
        return 1;
    }
    return 0;
}

// Fetches a spool in ranges of pages, so that only one range is held in memory at a time. With
// pages at zero or below nothing is read: the target is only opened and the result is 0.
extern "C" int BE_SYSOUT_retrieve_chunk_spool(Kestrio* kestrio, const char* target_path, const char* jobname,
                                              const char* jobcount, int step, const char* spool_id, int pages,
                                              AttrList* in, ULVError* err) {
    BE_TRACE(3, "entry: spool '%s' (%d pages) of step %d into '%s'", spool_id, pages, step, target_path);
    Target out(target_path);
    if (!out.open()) {
        BE_TRACE_CRIT(" %s open file '%s' for spool failed", __func__, target_path);
        return 1;
    }
    int chunk = kDefaultChunkPages;
    char setting[GM_PARAM_GET_SIZE] = "";
    // The chunk size comes from the configuration first; the attribute %%SPOOL_CHUNK_PAGES then
    // overrides it if it is a number, and the floor of 50 applies last. A parameter of 200 and an
    // attribute of 10 thus give 50.
    if (GM_PARAM_get("SAP", "SPOOL_CHUNK_PAGES", setting) == GM_RC_OK) chunk = numeric_pages(setting, chunk);
    char* variable = nullptr;
    if (in != nullptr && ULVAPI_UTILS_AttrListValueGetExact(in, "%%SPOOL_CHUNK_PAGES", &variable) == 0)
        chunk = numeric_pages(variable, chunk);
    if (chunk < kDefaultChunkPages) chunk = kDefaultChunkPages;

    std::string line;
    // Rows of up to 4100 characters reuse this memory instead of allocating for every line.
    line.reserve(4100);
    char translated[8192];
    bool first_chunk = true;
    // 120 pages in chunks of 50 are read as 1-50, 51-100 and 101-120. The 64-bit counter keeps
    // first + chunk from overflowing when pages is near the largest int.
    for (std::int64_t first = 1; first <= pages; first += chunk) {
        const std::int64_t last = std::min<std::int64_t>(first + chunk - 1, pages);
        // Declared inside the loop, so each chunk's rows are freed before the next chunk is read.
        OwnedTable spool;
        int rc = kestrio->BE_ABAP_job_spoollist_chunk_read(jobname, jobcount, step, spool_id, &spool.table,
                                                           static_cast<int>(first), static_cast<int>(last), err);
        if (rc != 0) {
            BE_TRACE_CRIT(" %s retrieve spool pages %lld-%lld of spool '%s' failed", __func__,
                          static_cast<long long>(first), static_cast<long long>(last), spool_id);
            // The chunks before the failing one stay in the output, written by the target's
            // destructor.
            return rc;
        }
        if (first_chunk && spool.table.rows.head != nullptr) {
            char disable[32] = "";
            // A throwaway error record, since a missing setting is normal and must not leave a
            // text in the caller's err. disable then stays empty and the heading is written.
            ULVError quiet{};
            BE_COMMON_get_data_from_file(kSapFile, "DISABLE_SPOOL_HEADER", 31, disable, &quiet);
            if (disable[0] != 'Y')
                out.put(format("\nSpool %s for step %02d\n------------------------\n", spool_id, step));
        }
        // Cleared even when the first chunk had no rows, so a heading can only appear ahead of the
        // first chunk and never in the middle of a spool.
        first_chunk = false;
        for (ULVLIST_node* node = spool.table.rows.head; node != nullptr; node = node->next) {
            const char* v = BE_COMMON_row_field(reinterpret_cast<ULVLIST_handle_typ*>(node->data), "LINE");
            if (v == nullptr) BE_TRACE(2, " %s LINE not found", __func__);
            line.assign(v != nullptr ? v : "");
            // Cut in two steps: first to a bounded length, then to what BE_COMMON_strlen counts
            // within 4096. With the line feed at most 4097 bytes reach the translation, which fit
            // into translated.
            if (line.size() > 4097) line.resize(4097);
            line.resize(static_cast<std::size_t>(BE_COMMON_strlen(line.c_str(), 4096)));
            line += '\n';
            std::size_t len = BE_SYSOUT_translate_controls(line.c_str(), translated, sizeof translated);
            if (!out.put(translated, len)) {
                BE_TRACE_CRIT(" %s write spool list to file '%s' failed", __func__, target_path);
                return 1;
            }
        }
    }
    if (!out.close()) {
        BE_TRACE_CRIT(" %s write spool list to file '%s' failed", __func__, target_path);
        return 1;
    }
    return 0;
}

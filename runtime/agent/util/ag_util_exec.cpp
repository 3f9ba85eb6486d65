// The exchange of a utility with the scheduler server: the path (the local router or the server
// itself with at most one backup), the connection attempts, the request and its input file in
// chunks, and the answer turned into the utility's output text and result code. The runner that
// calls it is ag_util.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/agent/util/ag_util.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/os/os_file.h"

namespace {

// Turns one packed request into one exchange over a single session and works out a result code
// from what comes back. The request entry points pack their message and hand it to
// ag_util_send_utils_get_sized, which picks a path, opens a session and lets exchange send the
// request, then the file, then read the answer. Messages for the user gather in one Out around the
// caller's buffer, and outcomes in one Answer. The final code is partly read out of that collected
// text, so the wording of some messages matters. The sequence counter and header that packed the
// request also pack the file's chunks, so the request has to be packed first.
constexpr const char* kConfig = "CONFIG";
constexpr std::size_t kChunkSize = 32768;     // 32,767 characters and the terminator
// Reserved for each table-mode chunk on top of its text: the size tests add it, so such a chunk
// holds at most 32,760 characters, while a raw-line chunk with margin 0 may reach 32,767.
constexpr std::size_t kTableMargin = 7;
constexpr int kLineMax = 1024;                 // a raw line: 1,023 characters
constexpr std::size_t kPermHostsSize = 32769;

// The caller's output text: none when text is null. len is kept so that long answers do not
// measure the text again at every append.
struct Out {
    char** text = nullptr;
    std::size_t* size = nullptr;
    std::size_t len = 0;

    Out(char** t, std::size_t* s) : text(t), size(s) {
        // Text already in the buffer is kept, and new messages go after it. The search for its end
        // is bounded by the buffer's size.
        if (has()) len = strnlen(*text, *size);
    }
    bool has() const { return text != nullptr && *text != nullptr && size != nullptr && *size > 0; }
    const char* c_str() const { return has() ? *text : ""; }

    // Appends within the buffer as it is, cutting what does not fit.
    void append(const char* s, std::size_t n) {
        // A full buffer has to be caught before the subtraction below, because the sizes are
        // unsigned. With 262,144 bytes and an empty text the room is 262,143, one byte being kept
        // for the terminator.
        if (!has() || len + 1 >= *size) return;
        std::size_t room = *size - 1 - len;
        if (n > room) n = room;
        std::memcpy(*text + len, s, n);
        len += n;
        (*text)[len] = '\0';
    }
    void append(const char* s) { append(s, std::strlen(s)); }
    void set(const char* s) {
        if (!has()) return;
        std::memset(*text, 0, len);
        len = 0;
        append(s);
    }
    // Appends the whole value, replacing the buffer by a larger one (whole steps of the output
    // size) when it does not fit; false when the memory ran out (the text is then released).
    bool append_growing(const char* s, std::size_t n) {
        // Having no output text is not a failure here: false is kept for memory running out, which
        // the caller turns into code 12.
        if (!has()) return true;
        if (len + n + 1 > *size) {
            // At least one step larger, and at least twice as large, so that a long answer is
            // copied a few times rather than once per step.
            std::size_t grown = *size + AG_UTIL_OUT_SIZE;
            // From 262,144 bytes the first growth gives 524,288 by either rule. The next would be
            // 786,432 by adding a step, so doubling wins with 1,048,576. The loop after it adds
            // further steps only for a value larger than that.
            if (grown < 2 * *size) grown = 2 * *size;
            while (len + n + 1 > grown) grown += AG_UTIL_OUT_SIZE;
            // The text so far moves with the buffer; what lies past its terminator is never read.
            char* bigger = static_cast<char*>(std::realloc(*text, grown));
            // A failed realloc leaves the old block allocated, so it is freed here. The null text
            // and zero size make has() false from then on, which sends later messages to the trace
            // and leaves the caller nothing stale to free.
            if (bigger == nullptr) {
                std::free(*text);
                *text = nullptr;
                *size = 0;
                len = 0;
                return false;
            }
            *text = bigger;
            *size = grown;
        }
        std::memcpy(*text + len, s, n);
        len += n;
        (*text)[len] = '\0';
        return true;
    }
};

// A user message: into the output text when there is one, else into the trace.
void tell(Out& out, const char* with_text, const char* traced) {
    if (out.has())
        out.append(with_text);
    else
        OS_DIAG_trace("%s", traced);
}

// On any result but 1 the caller's string keeps what it held before, so a caller that reuses a
// string must not take it for a fresh value.
int config_value(const char* key, std::string& value, std::size_t size = GM_PARAM_GET_SIZE) {
    // The value is read up to its end only: the buffer is not cleared first.
    std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size);
    // The array comes uninitialised, so this terminator makes it a valid empty string before the
    // read.
    buf[0] = '\0';
    int rc = GM_PARAM_get_sized(kConfig, key, buf.get(), size);
    if (rc == 1) value = buf.get();
    return rc;
}

// The fallback stands in only for a failed read. A key that is present but empty comes back empty,
// which is why choose_path tests for an empty JAVA_AR itself.
std::string config_or(const char* key, const char* fallback) {
    std::string v;
    return config_value(key, v) == 1 ? v : fallback;
}

void missing_key(Out& out, const char* key) {
    if (out.has()) {
        char text[512];
        std::snprintf(text, sizeof text, "Can not retrieve value of %s parameter from %s table", key, kConfig);
        out.append(text);
    } else {
        OS_DIAG_trace("Cannot retrieve value of %s parameter from %s table", key, kConfig);
    }
}

// Only the part before a '/' counts: "7005/x" gives 7005. Without a '/' the search gives npos and
// substr takes the whole text; text that does not start with a number gives 0.
int port_number(const std::string& port) { return std::atoi(port.substr(0, port.find('/')).c_str()); }

// The command text as a trace shows it: a value after a private option (or a private auto-edit
// name) prints as "Private Data".
std::string traceable_command(const char* command) {
    // The command is walked as quoted tokens, and the last two are remembered to decide how the
    // next one shows. Text outside quotes is copied as it is and does not count as a token.
    std::string shown;
    std::string prev, prev2;
    const char* p = command;
    while (*p) {
        if (*p != '"') {
            shown += *p++;
            continue;
        }
        std::string token;
        ++p;
        while (*p && *p != '"') {
            // Only an escaped quote loses its backslash, and the copying loop below puts it back.
            // Without this test the quote inside a value would end the token early, and the rest
            // of the value would be copied without being checked.
            if (*p == '\\' && p[1] == '"') ++p;
            token += *p++;
        }
        if (*p == '"') ++p;
        const char* value = token.c_str();
        // The option before a value names it, except -AUTOEDIT, whose name and value follow as two
        // tokens. For "-AUTOEDIT" "%%X" "v", the token "%%X" passes this test by; at "v" the token
        // two back is -AUTOEDIT, so the rule is asked about the name X, without its percent signs.
        if (prev.size() > 1 && prev[0] == '-' && strcasecmp(prev.c_str(), "-AUTOEDIT") != 0) {
            value = ULVAPI_UTILS_traceable_value(nullptr, prev.c_str() + 1, token.c_str());
        } else if (strcasecmp(prev2.c_str(), "-AUTOEDIT") == 0) {
            const char* name = prev.c_str();
            if (std::strncmp(name, "%%", 2) == 0) name += 2;
            value = ULVAPI_UTILS_traceable_value(nullptr, name, token.c_str());
        }
        shown += '"';
        for (const char* v = value; *v; ++v) {
            if (*v == '"') shown += '\\';
            shown += *v;
        }
        shown += '"';
        // The real token is remembered, not the text shown for it, since the decision on the next
        // token depends on the real option or name.
        prev2 = prev;
        prev = token;
    }
    return shown;
}

// ---- The input file in chunks ----------------------------------------------------------------

class ChunkSender {
public:
    // Holds borrowed pointers only: the session, the counter and the header belong to the caller
    // and must outlive the sender.
    ChunkSender(OS_COMM_SESSION* s, unsigned* seq, DSECT_HEADER* h) : session_(s), seq_(seq), header_(h) {}

    // Adds one piece; a full chunk is held back until the next one shows whether it is the last.
    bool add(const std::string& piece, std::size_t margin) {
        // Such a piece would not fit even an empty chunk. It is dropped and true is returned so
        // that the remaining entries still go out. In table mode a piece of 32,760 characters
        // passes and one of 32,761 is skipped.
        if (piece.size() + margin >= kChunkSize) {
            OS_DIAG_trace("AG_UTIL_send_utils_get: an entry of %zu characters does not fit a message: skipped",
                          piece.size());
            return true;
        }
        if (chunk_.size() + piece.size() + margin >= kChunkSize) {
            // The older held chunk has to leave before the current one takes its place, or the
            // file's order would break and a chunk would be lost. With chunks A, B and C, A is
            // held when B begins and sent when C begins; finish then sends B with " " and C with
            // "L".
            if (!flush_pending(" ")) return false;
            pending_ = std::move(chunk_);
            have_pending_ = true;
            // A moved-from string has an unspecified content, so it is emptied before the next
            // chunk is built in it.
            chunk_.clear();
        }
        chunk_ += piece;
        return true;
    }
    bool finish() {
        if (chunk_.empty()) {
            if (!have_pending_) {
                OS_DIAG_TRACE(4, "AG_UTIL_send_utils_get: msg is empty. Nothing to send");
                return true;
            }
            return flush_pending("L");
        }
        if (!flush_pending(" ")) return false;
        return send(chunk_, "L");
    }

private:
    // Having nothing held counts as success, so callers need no test of their own. The flag drops
    // before the send, so a chunk is never handed over twice, even when sending fails.
    bool flush_pending(const char* last) {
        if (!have_pending_) return true;
        have_pending_ = false;
        return send(pending_, last);
    }
    bool send(const std::string& text, const char* last) {
        DSECT_MSG msg;
        if (AG_DSECT_pack_util_dsect(header_, last, seq_, 0, text.c_str(), &msg) != 1) {
            OS_DIAG_trace("AG_UTIL_send_utils_get: the chunk could not be packed");
            return false;
        }
        OS_DIAG_TRACE(4, "AG_UTIL_send_utils_get: About to send msg size %d", msg.len);
        int rc = AG_DSECT_comm_message_write(session_, &msg);
        // The message is released before the result is looked at, so a failed write does not leak
        // it.
        AG_DSECT_message_delete(&msg);
        if (rc != 1) OS_DIAG_trace("Send message failed");
        return rc == 1;
    }

    OS_COMM_SESSION* session_;
    unsigned* seq_;
    DSECT_HEADER* header_;
    std::string chunk_;
    std::string pending_;
    bool have_pending_ = false;
};

// The caller treats the two failures differently: unreadable still needs a message naming the
// file, while failed means that packing or sending a chunk went wrong and has already been traced.
enum class FileSend { sent, unreadable, failed };

FileSend send_file(OS_COMM_SESSION* s, const char* path, unsigned* seq, DSECT_HEADER* h, int file_mode) {
    ChunkSender sender(s, seq, h);
    if (file_mode == 1) {
        ULVLIST_handle_typ list{};
        if (GM_PARAM_load_file(&list, path) != 1) {
            // Cleared on failure as well, so entries loaded before the error are not left behind.
            GM_PARAM_list_clear(&list);
            return FileSend::unreadable;
        }
        GM_PARAM_list_reset(&list);
        char* key = nullptr;
        char* value = nullptr;
        bool ok = true;
        while (ok && GM_PARAM_list_next(&list, &key, &value) == 1) {
            // Each table entry travels as "key value" and a line feed; a null key or value counts
            // as empty, which leaves the blank in place.
            std::string entry = std::string(key ? key : "") + " " + (value ? value : "") + "\n";
            ok = sender.add(entry, kTableMargin);
        }
        GM_PARAM_list_clear(&list);
        if (!ok) return FileSend::failed;
    } else {
        fd_reg* fd = nullptr;
        if (OS_FILE_fopen(path, &fd, OS_FILE_READ_NOLOCK) != 1) return FileSend::unreadable;
        // CMUPDATE is the only utility sent as raw lines; its lines go without a prefix. The read
        // drops each line feed, which goes back after the line.
        char line[kLineMax];
        bool ok = true;
        while (ok && OS_FILE_fgets(line, kLineMax, fd) == 1) ok = sender.add(std::string(line) + "\n", 0);
        OS_FILE_fclose(fd);
        if (!ok) return FileSend::failed;
    }
    return sender.finish() ? FileSend::sent : FileSend::failed;
}

// ---- The answer --------------------------------------------------------------------------------

struct Answer {
    // OK here only means that no failure has been recorded. Without success, the caller turns it
    // into a failure or a time-out code at the end.
    int rc = AG_UTIL_RC_OK;
    bool success = false;
};

void trace_times(const DSECT_HEADER& h) {
    // Leaves early so that the clock reading and formatting are not paid for when nobody will see
    // the lines.
    if (!OS_DIAG_level_wanted(4)) return;
    // The agent's side is the clock itself: only the server's stamp needs the time zone.
    std::int64_t now = 0;
    GM_TIME_now(&now);
    char agent[32] = {};
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, now, agent);
    OS_DIAG_TRACE(4, "Agent time - %s   Server time - %s", agent, h.timestmp);
    double diff = GM_TIME_difftime(now, GM_TIME_timestamp_to_time(h.timestmp, nullptr));
    char text[64];
    std::snprintf(text, sizeof text, "%.0f seconds", diff);
    OS_DIAG_TRACE(4, "Server/Agent time difference - %s", text);
}

// The TEXT value of the record at index of list, taken whole from the packed record (VAR4 before
// version "05", VAR5 from it): the record reader keeps only the first 4,094 characters of a
// value. Null when the record holds none.
const char* whole_text(const DSECT_LIST& list, std::size_t index, std::size_t* len) {
    if (index >= list.records.size()) return nullptr;
    const DSECT_LIST::Rec& r = list.records[index];
    // The width of the length field depends on the first two characters of the version: "04" has 4
    // digits, "05" and "10" have 5. A wrong choice would shift both the length and the start of
    // the value.
    const std::size_t digits = std::strncmp(list.header.version, "05", 2) >= 0 ? 5 : 4;
    if (r.len < DSECT_PREFIX_LEN + digits) return nullptr;
    std::size_t n = 0;
    // The length is decimal text: "00012" gives 12. Anything but a digit rejects the record, and
    // five digits stop at 99,999, so the sum cannot overflow.
    for (std::size_t i = 0; i < digits; ++i) {
        char c = r.text[DSECT_PREFIX_LEN + i];
        if (c < '0' || c > '9') return nullptr;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // The announced length is checked against the bytes the record really has, so a damaged length
    // cannot make the caller read past its end.
    if (DSECT_PREFIX_LEN + digits + n > r.len) return nullptr;
    *len = n;
    // Points into the record itself and is not terminated at len. It must be used together with
    // len, and before the list and the message are released.
    return r.text + DSECT_PREFIX_LEN + digits;
}

bool is_final(const char* last) { return last[0] == 'T' || last[0] == 'L'; }

// Further messages of a TEXT answer, each appended whole (the text grows as needed).
void read_text_continuation(OS_COMM_SESSION* s, Out& out, Answer& a) {
    static const char* fn = "AG_UTIL_send_utils_get";
    for (;;) {
        OS_DIAG_TRACE(4, "Read next message chunk...");
        DSECT_MSG msg;
        // A failed read ends the loop with the text collected so far; the answer's code is left
        // alone.
        if (AG_DSECT_comm_message_read(s, &msg) != 1) {
            OS_DIAG_trace("Confirmation receive failed");
            return;
        }
        DSECT_LIST list;
        DSECT d;
        int rc = DSECT_LIST_mk_from_msg(&list, &msg);
        if (rc == 1) rc = DSECT_LIST_getnext(&list, &d);
        if (rc != 1) {
            tell(out, "Can not retrieve results from the server", "Cannot retrieve results from the server");
            DSECT_ONE_delete(&d);
            DSECT_LIST_free(&list);
            AG_DSECT_message_delete(&msg);
            return;
        }
        // Taken from the header before the record is looked at, so the last message still adds its
        // text before the loop ends. Only the first record of each further message is read, and
        // one that is not TEXT is passed over.
        bool stop = is_final(list.header.last);
        if (d.type == DSECT_TYPE_TEXT) {
            std::size_t len = 0;
            const char* value = whole_text(list, 0, &len);
            if (value == nullptr) {
                OS_DIAG_trace("%s: ERROR - DSECT_ONE_get_key_value failed", fn);
                stop = true;
            } else if (out.has()) {
                if (!out.append_growing(value, len)) {
                    OS_DIAG_trace("%s: ERROR: Memory allocation failed", fn);
                    a.rc = AG_UTIL_RC_NO_MEMORY;
                    stop = true;
                }
            } else {
                OS_DIAG_TRACE(4, "First 500 chars of value: '%.*s'", static_cast<int>(len < 500 ? len : 500), value);
            }
        }
        DSECT_ONE_delete(&d);
        DSECT_LIST_free(&list);
        AG_DSECT_message_delete(&msg);
        if (stop) return;
    }
}

// Walks the records of the answer in order until one step fails.
void walk_answer(OS_COMM_SESSION* s, const DSECT_MSG& msg, Out& out, Answer& a) {
    DSECT_LIST list;
    if (DSECT_LIST_mk_from_msg(&list, &msg) != 1) {
        tell(out, "Can not retrieve results from the server", "Cannot retrieve results from the server");
        DSECT_LIST_free(&list);
        return;
    }
    DSECT_HEADER h;
    DSECT_LIST_get_header(&list, &h);
    trace_times(h);
    for (bool go = true; go;) {
        DSECT d;
        int rc = DSECT_LIST_getnext(&list, &d);
        // Code 6 marks the end of the records and ends the walk silently. Any other code but 1 is
        // an error the user is told about.
        if (rc == 6) {
            DSECT_ONE_delete(&d);
            break;
        }
        if (rc != 1) {
            tell(out, "Can not retrieve results from the server", "Cannot retrieve results from the server");
            DSECT_ONE_delete(&d);
            break;
        }
        char* v1 = nullptr;
        char* v2 = nullptr;
        switch (d.type) {
        case DSECT_TYPE_ERRCD:
            if (DSECT_ONE_get_key_value(&d, "DSECT_ERROR_MESSAGE", &v1) == 1 && v1 != nullptr)
                tell(out, v1, v1);
            else
                tell(out, "Can not retrieve results from the server", "Cannot retrieve results from the server");
            if (out.has()) OS_DIAG_trace("%s.", out.c_str());
            a.rc = AG_UTIL_RC_FAIL;
            go = false;
            break;
        case DSECT_TYPE_PING:
            tell(out, "Server is alive", "Server is alive");
            a.success = true;
            break;
        case DSECT_TYPE_TEXT: {
            std::size_t len = 0;
            // Fetching the record has already moved the cursor past it, so the record in hand sits
            // one place back.
            const char* value = whole_text(list, list.cursor - 1, &len);
            if (DSECT_ONE_get_key_value(&d, "TEXT", &v1) != 1 || v1 == nullptr || value == nullptr) {
                OS_DIAG_trace("keyword %s not found", "TEXT");
                tell(out, "Can not retrieve Exit Message from the server.",
                     "Can not retrieve Exit Message from the server.");
                go = false;
                break;
            }
            // This append cuts instead of growing. One value has at most 99,999 characters, so it
            // fits an empty buffer of the starting size of 262,144 bytes; the long answers arrive
            // through the further messages, which do grow it.
            if (out.has())
                out.append(value, len);
            else
                OS_DIAG_TRACE(4, "First 500 chars of value: '%.*s'", static_cast<int>(len < 500 ? len : 500), value);
            // The mark of the first message decides whether more follow on the session. Once they
            // are read, the walk goes on with the records left in the first message, unless memory
            // ran out.
            if (!is_final(h.last)) {
                read_text_continuation(s, out, a);
                if (a.rc == AG_UTIL_RC_NO_MEMORY) go = false;
            }
            break;
        }
        case DSECT_TYPE_UTILRESP:
            if (DSECT_ONE_get_key_value(&d, "EXITSTATUS", &v1) != 1 || v1 == nullptr) {
                OS_DIAG_trace("keyword %s not found", "EXITSTATUS");
                // Replaces the text collected so far, unlike the other messages of the walk, which
                // are added to it.
                if (out.has()) out.set("Can not retrieve Exit Status results from the server.");
                go = false;
                break;
            }
            // Only a leading 'Y' counts as success. The flag is set before EXITCODE is looked for,
            // and that code is only traced, so it has no part in the result.
            a.success = v1[0] == 'Y';
            if (DSECT_ONE_get_key_value(&d, "EXITCODE", &v2) != 1 || v2 == nullptr) {
                OS_DIAG_trace("keyword %s not found", "EXITCODE");
                tell(out, "Can not retrieve Exit Code results from the server.",
                     "Can not retrieve Exit Code results from the server.");
                go = false;
                break;
            }
            OS_DIAG_TRACE(4, "Exit status - '%c'   exit code - '%s'", v1[0], v2);
            break;
        case DSECT_TYPE_GENERAL_PARAM:
            if (DSECT_ONE_get_key_value(&d, "DSECT_VARIABLE_NAME", &v1) == 1 &&
                DSECT_ONE_get_key_value(&d, "DSECT_VARIABLE_VALUE", &v2) == 1 && v1 && v2) {
                if (out.has()) {
                    out.append(v1);
                    out.append("=");
                    out.append(v2);
                    out.append("\n");
                } else {
                    OS_DIAG_TRACE(4, "dsect content: %s=%s", v1, ULVAPI_UTILS_traceable_value(nullptr, v1, v2));
                }
            }
            break;
        // This record is the confirmation that a general-data request waits for; without it or
        // another successful record the request counts as failed.
        case DSECT_TYPE_GNRLDTA:
            OS_DIAG_TRACE(4, "Received confirmation from server for GNRLDTA dsect");
            a.success = true;
            break;
        default:
            OS_DIAG_TRACE(4, "unknown DSECT  type %d", d.type);
            break;
        }
        DSECT_ONE_delete(&d);
    }
    DSECT_LIST_free(&list);
}

// One opened session: the request, the file, the answer.
void exchange(OS_COMM_SESSION* s, DSECT_MSG* request, Out& out, const char* input_path, unsigned* seq,
              DSECT_HEADER* header, int file_mode, Answer& a) {
    if (AG_DSECT_comm_message_write(s, request) != 1) {
        OS_DIAG_trace("Send message failed");
        a.rc = AG_UTIL_RC_FAIL;
        return;
    }
    if (input_path != nullptr && input_path[0] != '\0') {
        FileSend sent = send_file(s, input_path, seq, header, file_mode);
        if (sent == FileSend::unreadable) {
            if (out.has()) {
                std::string text = std::string("Failed to load or open file '") + input_path + "'.";
                out.append(text.c_str());
            } else {
                OS_DIAG_trace("Failed to load or open file '%s'", input_path);
            }
        }
        // The session is given up here without waiting for an answer, although the request itself
        // has already gone out.
        if (sent != FileSend::sent) {
            a.rc = AG_UTIL_RC_FAIL;
            return;
        }
    }
    DSECT_MSG answer;
    // The answer keeps its initial state on a failed read, so the caller decides from the
    // session's error whether this was a time-out (46) or a plain failure (2).
    if (AG_DSECT_comm_message_read(s, &answer) != 1) {
        OS_DIAG_trace("Confirmation receive failed");
        int err = OS_COMM_sess_error(s);
        if (err == OS_COMM_TIMEOUT || err == OS_COMM_WOULD_BLOCK) ag_util_timeout_hint(s);
        return;
    }
    walk_answer(s, answer, out, a);
    AG_DSECT_message_delete(&answer);
}

struct Path {
    std::string host;
    std::string port;
    const char* port_key = nullptr;   // the key the port was read from
    bool router = false;
};

// Reads the port of the path again (after a failed preparation): 1, or the read's result.
int read_port(Path& p, Out& out) {
    if (p.router) {
        p.port_key = "AR_UT_COMM_PORT";
    } else {
        // UTCMNDATA comes first and ATCMNDATA stands in when it cannot be read. Only when both
        // fail is a message given, and it names the last key tried.
        p.port_key = "UTCMNDATA";
        if (config_value(p.port_key, p.port) == 1) return 1;
        p.port_key = "ATCMNDATA";
    }
    int rc = config_value(p.port_key, p.port);
    if (rc != 1) missing_key(out, p.port_key);
    return rc;
}

int choose_path(Path& p, Out& out) {
    std::string persistent = config_or("PERSISTENT_CONNECTION", "");
    std::string java_ar = config_or("JAVA_AR", "Y");
    // The router is the default: with neither key set, JAVA_AR falls back to "Y". Only a JAVA_AR
    // starting with 'N', together with a PERSISTENT_CONNECTION other than "Y", goes straight to
    // the server.
    p.router = persistent == "Y" || java_ar.empty() || java_ar[0] != 'N';
    if (p.router) {
        int rc = read_port(p, out);
        if (rc != 1) return rc;
        p.host = "127.0.0.1";
        OS_DIAG_TRACE(4, "Persistent connection to AR process on local loopback %s port %s", p.host.c_str(),
                      p.port.c_str());
        if (persistent != "Y") {
            // A free port means nobody is listening there, so the router is taken to be down. A
            // persistent connection skips this probe and has no way back to the server.
            if (OS_COMM_is_port_free(port_number(p.port)) == 1) {
                OS_DIAG_TRACE(4, "%s %s is free. Assuming Java AR is down and using old transient code",
                              p.port_key, p.port.c_str());
                p.router = false;
            } else {
                OS_DIAG_TRACE(4, "%s %s is busy. Assuming Java AR is up and using new code as if we are in "
                              "persistent connection",
                              p.port_key, p.port.c_str());
            }
        }
    }
    // A second test rather than an else, because the probe above may just have cleared the flag.
    // Host and port are then read afresh and replace the loopback values.
    if (!p.router) {
        int rc = config_value("QRNSHOST", p.host);
        if (rc != 1) {
            missing_key(out, "QRNSHOST");
            return rc;
        }
        OS_DIAG_TRACE(4, "Transient connect to QRNS on host '%s'", p.host.c_str());
        rc = read_port(p, out);
        if (rc != 1) return rc;
        OS_DIAG_TRACE(4, "Transient connect on Port: '%s'", p.port.c_str());
    }
    return 1;
}

// The first entry of QRNPERMHOSTS (split at '|' and blanks) that is not the primary host.
std::string backup_host(const std::string& perm, const std::string& primary) {
    // With "hostA|hostB hostC" and primary "hostA" the result is "hostB". Doubled separators give
    // empty entries, which are passed over. The comparison is exact, so the same host in another
    // spelling counts as a backup.
    std::size_t i = 0;
    while (i < perm.size()) {
        std::size_t j = perm.find_first_of("| ", i);
        if (j == std::string::npos) j = perm.size();
        std::string entry = perm.substr(i, j - i);
        if (!entry.empty() && entry != primary) return entry;
        i = j + 1;
    }
    return "";
}

// A handle with no socket yet.
void fresh_handle(OS_COMM_HANDLE& h) {
    // The zero fill has to come first, or it would wipe the markers set below. Zero alone would
    // not do for the sockets, since 0 can be a real descriptor.
    std::memset(&h, 0, sizeof h);
    h.sock = OS_COMM_NO_SOCKET;
    h.ar_ns_sock = OS_COMM_NO_SOCKET;
    h.sock_to_close = OS_COMM_NO_SOCKET;
    for (SOCKET& s : h.ipv6_socks) s = OS_COMM_NO_SOCKET;
}

}  // namespace

// ---- Interfaces --------------------------------------------------------------------------------

int ag_util_timeout_hint(OS_COMM_SESSION* session) {
    int err = OS_COMM_sess_error(session);
    if (err == OS_COMM_TIMEOUT || err == OS_COMM_WOULD_BLOCK) {
        std::fputs("\nTimeout occurred before Server responded.\n Check if Server performed the request.\n If so, "
                   "use utility QRNAGCFG to increase 'Timeout for Agent utilities'.\n\n",
                   stdout);
        std::fflush(stdout);
    }
    return err;
}

int ag_util_get_request_type(DSECT_MSG* request, int* type) {
    // Only the record frames are read: the header record's size, then the next record's type.
    int rc = 2;
    // Each step relies on the one before it: the header's size must leave at least one byte before
    // the next record is parsed. The caller's type is written only when everything succeeded.
    if (request != nullptr && request->text != nullptr && request->len > 0) {
        const char* text = request->text;
        const char* end = text + request->len;
        int header = 0;
        DSECT d;
        if (DSECT_ONE_parse_dsect_size(text, end, &header) == 1 && header < end - text &&
            DSECT_ONE_parse_dsect_size(text + header, end, &d.size) == 1 &&
            DSECT_ONE_parse_dsect_type(&d, text + header, end) == 1) {
            *type = d.type;
            rc = 1;
        }
    }
    if (rc != 1) OS_DIAG_trace("%s: the request's first record cannot be read", "ag_util_get_request_type");
    return rc;
}

int ag_util_send_utils_get_sized(DSECT_MSG* request, char** out_text, std::size_t* out_size, const char* input_path,
                                 unsigned* sequence, DSECT_HEADER* header, int file_mode) {
    static const char* fn = "AG_UTIL_send_utils_get";
    Out out(out_text, out_size);
    GM_PARAM_load(kConfig, GM_PARAM_LOAD_CHECK_AUDIT);
    Path path;
    int rc = choose_path(path, out);
    // A missing key leaves here with its own code, 6, before the mapping at the end, which would
    // turn it into 2.
    if (rc != 1) return rc;
    std::string perm, retcnt, retslp;
    config_value("QRNPERMHOSTS", perm, kPermHostsSize);
    retcnt = config_or("COMMRETCNT", "1");
    retslp = config_or("COMMRETSLP", "1");

    std::string servers[2] = {path.host, ""};
    if (!path.router) {
        int type = 0;
        rc = ag_util_get_request_type(request, &type);
        if (rc != 1) return rc;
        // A ping gets no backup, so its reply tells about the configured primary, and it cannot
        // cause QRNSHOST to be rewritten below. The router path has none either.
        if (type != DSECT_TYPE_PING) servers[1] = backup_host(perm, path.host);
    }

    Answer a;
    bool opened = false;
    bool on_backup = false;
    int session_error = 1;
    // Only opening is retried. Once a session has opened, both loops end whatever the exchange
    // brought, so a request that the server may already have carried out is not sent again.
    for (int which = 0; which < 2 && !opened; ++which) {
        const std::string& host = servers[which];
        if (host.empty()) continue;
        // The count applies to each host: with COMMRETCNT 3 and a backup there are up to six
        // attempts, with a pause of COMMRETSLP after each failed one.
        for (int attempt = 1; attempt <= std::atoi(retcnt.c_str()); ++attempt) {
            OS_DIAG_TRACE(3, "connecting to %s server '%s' attempt #%d", which == 0 ? "primary" : "backup",
                          host.c_str(), attempt);
            OS_COMM_HANDLE handle;
            fresh_handle(handle);
            std::string port = path.port;   // the preparation may cut the copy at its '/'
            if (OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_UTILITY, host.c_str(), port.data(), &handle) != 1) {
                if (out.has()) {
                    // Replaces the text, so repeated failures leave a single message. Its wording
                    // is searched for at the end to give code 52, as is that of the session
                    // message below; changing either here alone would change the result code.
                    out.set("Failed to initialize communication.");
                    OS_DIAG_trace("%s", out.c_str());
                } else {
                    OS_DIAG_trace("Failed to initialize communication");
                }
                // The settings are loaded again so that a port changed in the meantime is used by
                // the next attempt; the host stays as chosen. If the port can no longer be read it
                // is emptied, so the old one is not tried again.
                GM_PARAM_load(kConfig, GM_PARAM_LOAD_CHECK_AUDIT);
                if (read_port(path, out) != 1) path.port.clear();
                OS_TIME_sleep(std::atoi(retslp.c_str()));
                continue;
            }
            OS_COMM_SESSION session{};
            if (OS_COMM_sess_open(&handle, &session) != 1) {
                OS_COMM_shut(&handle);
                if (out.has()) {
                    out.append("\nOpen Session failed.");
                    OS_DIAG_trace("%s", out.c_str());
                } else {
                    OS_DIAG_trace("Open Session failed");
                }
                OS_TIME_sleep(std::atoi(retslp.c_str()));
                continue;
            }
            opened = true;
            on_backup = which == 1;
            exchange(&session, request, out, input_path, sequence, header, file_mode, a);
            // Read before the session is closed, because the result below still needs the error.
            session_error = OS_COMM_sess_error(&session);
            OS_COMM_sess_close(&session);
            OS_COMM_shut(&handle);
            break;
        }
    }
    if (on_backup) {
        // Loaded again so that the save starts from the table as it now stands. The switch is kept
        // as soon as a session opened on the backup, whatever the request's result, and the next
        // run then tries that host first.
        GM_PARAM_load(kConfig, GM_PARAM_LOAD_CHECK_AUDIT);
        if (GM_PARAM_set(kConfig, "QRNSHOST", servers[1].c_str()) == 1 && GM_PARAM_save(kConfig) == 1)
            OS_DIAG_trace("Primary server '%s' replaced by Backup server '%s'", servers[0].c_str(),
                          servers[1].c_str());
        else
            OS_DIAG_trace("%s: the backup server '%s' could not be saved as QRNSHOST", fn, servers[1].c_str());
    }

    rc = a.rc;
    // Success reported by the answer outweighs everything else, including a time-out noted on the
    // session afterwards.
    if (a.success) {
        rc = AG_UTIL_RC_OK;
    } else if (opened && (session_error == OS_COMM_TIMEOUT || session_error == OS_COMM_WOULD_BLOCK)) {
        rc = AG_UTIL_RC_TIMEOUT;
    } else {
        // The remaining failures are told apart by the output text, usage errors first. A run
        // without an output text therefore ends in 2 even when no session opened. Running out of
        // memory keeps its code 12.
        if (rc != AG_UTIL_RC_NO_MEMORY && out.has()) {
            const char* t = out.c_str();
            if (std::strstr(t, "usage:") || std::strstr(t, "Invalid "))
                rc = AG_UTIL_RC_USAGE;
            else if (std::strstr(t, "Open Session failed") || std::strstr(t, "Failed to initialize communication"))
                rc = AG_UTIL_RC_NO_SESSION;
        }
        if (rc == AG_UTIL_RC_OK || rc == AG_UTIL_RC_MISSING_KEY) rc = AG_UTIL_RC_FAIL;
    }
    OS_DIAG_TRACE(3, "%s exit: rc = %d", fn, rc);
    return rc;
}

int AG_UTIL_send_utils_get(DSECT_MSG* request, char** out_text, const char* input_path, unsigned* sequence,
                           DSECT_HEADER* header, int file_mode) {
    // The first size is assumed, not measured: the caller's buffer must really have
    // AG_UTIL_OUT_SIZE bytes. A grown size is not passed back, so such a caller can rely only on
    // the terminator.
    std::size_t size = AG_UTIL_OUT_SIZE;
    return ag_util_send_utils_get_sized(request, out_text, out_text ? &size : nullptr, input_path, sequence, header,
                                        file_mode);
}

int ag_util_exec_sized(const char* command, char** out_text, std::size_t* out_size, const char* input_path,
                       int file_mode) {
    static const char* fn = "AG_UTIL_exec";
    // The level is tested first because building the readable command walks and copies the whole
    // text, which may be long.
    if (OS_DIAG_level_wanted(3)) OS_DIAG_TRACE(3, "%s: command line - '%s'", fn, traceable_command(command).c_str());
    bool file = input_path != nullptr && input_path[0] != '\0';
    DSECT_HEADER header;
    unsigned seq = 1;
    // "T" marks a request that is complete in itself; the blank announces that the file's chunks
    // follow, the last of them marked "L".
    const char* last = AG_DSECT_fix_last("", file ? " " : "T");
    DSECT_MSG msg;
    int rc = AG_DSECT_pack_util_dsect(&header, last, &seq, 1, command, &msg);
    if (rc != 1) {
        OS_DIAG_trace("%s: the utility request could not be packed", fn);
        return rc == AG_UTIL_RC_OK ? AG_UTIL_RC_FAIL : rc;
    }
    rc = ag_util_send_utils_get_sized(&msg, out_text, out_size, file ? input_path : "", &seq, &header, file_mode);
    AG_DSECT_message_delete(&msg);
    return rc;
}

int AG_UTIL_exec(const char* command, char** out_text, const char* input_path, int file_mode) {
    std::size_t size = AG_UTIL_OUT_SIZE;
    return ag_util_exec_sized(command, out_text, out_text ? &size : nullptr, input_path, file_mode);
}

int ag_util_general_data(const char* subject, unsigned count, char** argv, int argc, char** out_text,
                         std::size_t* out_size, const char* default_version) {
    static const char* fn = "AG_util_exec_general_request";
    std::string version;
    if (config_value("PROTOCOL_VERSION", version) != 1 || version.empty()) {
        if (default_version == nullptr) {
            OS_DIAG_trace("%s: Failed to get attribute '%s' from agent configuration", fn, "PROTOCOL_VERSION");
            return AG_UTIL_RC_FAIL;
        }
        version = default_version;
    }
    DSECT_LIST list;
    if (DSECT_LIST_create(&list, 1, version.c_str(), "CM", "Q ", "D", AG_DSECT_fix_last(version.c_str(), "T"), "", 1,
                          "", "", "", "", "") != 1) {
        OS_DIAG_trace("%s: Cannot initialize the Agent General Data request", fn);
        DSECT_LIST_free(&list);
        return AG_UTIL_RC_FAIL;
    }
    int rc;
    {
        DSECT d;
        rc = DSECT_APPL_create_gnrldta(list.header.version, &d, subject, count);
        if (rc == 1) rc = DSECT_LIST_append(&list, &d);
        DSECT_ONE_delete(&d);
    }
    // Entries are taken in pairs from argv[1]. With argc 4, argv[1] and argv[2] form a pair and
    // argv[3] is a key left without a value, sent with an empty one. The first failure ends the
    // loop through rc.
    for (int i = 1; rc == 1 && i < argc; i += 2) {
        const char* key = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        OS_DIAG_TRACE(4, "%s: Appending parameter with key '%s' and value '%s'", fn, key,
                      ULVAPI_UTILS_traceable_value(nullptr, key, value));
        DSECT d;
        rc = DSECT_APPL_create_general_param(list.header.version, &d, key, value);
        if (rc == 1) rc = DSECT_LIST_append(&list, &d);
        DSECT_ONE_delete(&d);
        if (rc != 1) OS_DIAG_trace("%s: Cannot create General Data parameter", fn);
    }
    if (rc != 1) {
        DSECT_LIST_free(&list);
        return AG_UTIL_RC_FAIL;
    }
    DSECT_MSG msg;
    rc = DSECT_LIST_mk_msg(&list, &msg);
    // The list is no longer needed once the message is packed, so it is released before the result
    // is checked, which covers both outcomes.
    DSECT_LIST_free(&list);
    if (rc != 1) {
        OS_DIAG_trace("%s: Failed to pack Communication Message", fn);
        return AG_UTIL_RC_FAIL;
    }
    DSECT_HEADER header;
    unsigned seq = 1;
    // No input file goes with general data. The counter and header are used only for a file's
    // chunks, so here they merely fill their places in the call.
    rc = ag_util_send_utils_get_sized(&msg, out_text, out_size, "", &seq, &header, 0);
    AG_DSECT_message_delete(&msg);
    return rc;
}

int ag_util_general_request_sized(const char* subject, char** argv, int argc, char** out_text,
                                  std::size_t* out_size) {
    static const char* fn = "AG_util_exec_general_request";
    OS_DIAG_TRACE(3, ">>> %s enter. Action = '%s'. Number of parameters = %d", fn, subject, argc - 1);
    // The record announces 0 pairs, although the pairs themselves still follow it, and the null
    // default makes a missing PROTOCOL_VERSION a failure.
    int rc = ag_util_general_data(subject, 0, argv, argc, out_text, out_size, nullptr);
    // The text may be gone even when the caller passed one, since running out of memory releases
    // it; an empty string then keeps the printing below valid.
    const char* text = out_text && *out_text ? *out_text : "";
    if (rc == AG_UTIL_RC_OK) {
        OS_DIAG_TRACE(3, "%s: dsect successfully sent to Server, and confirmation received", fn);
        // On success the text is also printed to standard output, besides staying in the caller's
        // buffer; on failure it goes to the trace instead.
        std::fputs(text, stdout);
        std::fflush(stdout);
    } else {
        OS_DIAG_trace("%s: Failed sending dsect to Server, couldn't get confirmation or got error", fn);
        OS_DIAG_trace("  Output: %s", text);
    }
    OS_DIAG_TRACE(3, "<<< %s exit - rc = %d", fn, rc);
    return rc;
}

int AG_util_exec_general_request(const char* subject, char** argv, int argc, char** out_text) {
    std::size_t size = AG_UTIL_OUT_SIZE;
    return ag_util_general_request_sized(subject, argv, argc, out_text, out_text ? &size : nullptr);
}

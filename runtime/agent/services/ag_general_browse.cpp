// Remote browse requests: checking, the request password file, the control module's BROWSE
// object and the streamed entry list.
#include "runtime/agent/services/ag_general_browse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"

namespace {

constexpr std::size_t kField = 2048;
constexpr std::size_t kHeadroom = 800;

// A browse request: the call and its BODY, read once.
struct Req {
    AG_GENERAL_CALL* call;
    AG_GENERAL_BODY body;
    explicit Req(AG_GENERAL_CALL* c) : call(c), body(c->request) {}
};

template <std::size_t N>
void body(const Req& req, const char* element, char (&out)[N]) {
    req.body.value(element, out, N);
}

// Clears secrets in a way the compiler keeps (a plain memset of memory about to be freed may be
// left out); at memset speed, where a byte loop cost more than the rest of a small browse.
void wipe(char* p, std::size_t n) { explicit_bzero(p, n); }

// The browse exception: declaration, root, HEADER, BODY with TARGET, VIA, RH_CONN_PROTOCOL and
// PATH of the request, then Error. No response element.
void ag_general_build_xml_exception(const Req& req, GM_XML_TEXT* reply, const char* code, const char* message) {
    char value[kField];
    reply->clear();
    reply->BufInit();
    reply->DuplicateParentElement(req.call->request, "HEADER");
    reply->StartParentElement("BODY");
    for (const char* e : {"TARGET", "VIA", "RH_CONN_PROTOCOL", "PATH"}) {
        body(req, e, value);
        reply->WriteElement(e, value);
    }
    reply->StartParentElement("Error");
    reply->WriteElement("Code", code);
    reply->WriteElement("Message", message);
    reply->WriteElement("Source", "QRN_AGENT");
    reply->WriteElement("Severity", "E");
    reply->WriteElement("ExtendedMessage", "");
    reply->CloseParentElement("Error");
    reply->CloseParentElement("BODY");
    reply->BufEnd();
}

int fail(Req& req, const char* message) {
    ag_general_build_xml_exception(req, req.call->reply, "2", message);
    return 2;
}

int fail_module(Req& req, const ULVError& err) {
    const std::string code = std::to_string(err.code);
    ag_general_build_xml_exception(req, req.call->reply, code.c_str(), err.text);
    return 2;
}

// The request's host values, each checked; the ones the answer repeats written to it.
int ag_general_validate_xml(Req& req, remote_host_info* h) {
    AG_GENERAL_CALL* call = req.call;
    body(req, "TARGET", h->target);
    body(req, "VIA", h->via);
    body(req, "RH_CONN_PROTOCOL", h->protocol);
    call->reply->WriteElement("TARGET", h->target);
    call->reply->WriteElement("VIA", h->via);
    call->reply->WriteElement("RH_CONN_PROTOCOL", h->protocol);
    char message[4096 + 256];
    if (std::strlen(h->via) < 2) return fail(req, "Via Agent was not supplied.");
    if (std::strlen(h->target) < 2) return fail(req, "Target was not supplied.");
    if (std::strcmp(h->target, h->via) == 0) {
        std::snprintf(h->protocol, sizeof h->protocol, "U");
    } else if (h->protocol[0] == '\0') {
        std::snprintf(message, sizeof message, "No connection protocol was supplied for Remote Host: %s.", h->target);
        return fail(req, message);
    } else if (std::strcmp(h->protocol, "S") != 0 && std::strcmp(h->protocol, "W") != 0) {
        std::snprintf(message, sizeof message, "Unknown connection protocol: %s for Remote Host %s.", h->protocol,
                      h->target);
        return fail(req, message);
    }
    body(req, "RUN_AS", h->run_as);
    if (h->run_as[0] == '\0') return fail(req, "Run As was not supplied.");
    body(req, "PATH", h->path);
    if (h->path[0] == '\0') {
        std::snprintf(h->path, sizeof h->path, ".");
    } else {
        call->reply->WriteElement("PATH", h->path);
    }
    return 1;
}

// A file-name component: the characters a Windows name cannot hold become "%" and two hex
// digits; false for a component holding "..".
bool encode_component(const char* in, std::string* out) {
    if (std::strstr(in, "..") != nullptr) return false;
    for (const char* p = in; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::strchr("\\/:*?<>|", c) != nullptr || c < 0x20) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            *out += hex;
        } else {
            *out += static_cast<char>(c);
        }
    }
    return true;
}

bool password_file_path(const remote_host_info& h, std::string* path) {
    char owner[kField];
    std::snprintf(owner, sizeof owner, "%s", h.run_as);
    ag_general_get_domain_and_user_from_owner(owner);
    std::string target;
    std::string user;
    if (!encode_component(h.target, &target) || !encode_component(owner, &user)) return false;
    *path = "TEMP\\RBfile_" + target + "_" + user;
    return path->size() < OS_FILE_PATH_SIZE;
}

// The eight values of the file, in order.
void file_values(remote_host_info* h, char* owner, char* (&v)[8]) {
    v[0] = h->target;
    v[1] = owner;
    v[2] = h->password_key;
    v[3] = h->pass_key_flag;
    v[4] = h->key_passphrase;
    v[5] = h->ssh_port;
    v[6] = h->ssh_enc_alg;
    v[7] = h->ssh_compression;
}

// The earlier file of a first request, opened to be written over: what deleting it and creating
// it owner-only would leave, without changing the folder twice. Only a regular file of this user
// that nobody else may use and that has no other name qualifies, and only while the delete's
// trace lines are not wanted; -1 otherwise (the file is then deleted and created). *size: its
// length, for cutting off what the new lines do not cover.
int open_in_place(const std::string& path, std::int64_t* size) {
    if (OS_DIAG_level_wanted(2)) return -1;
    const int fd = plat::open(path, O_WRONLY | O_NOFOLLOW, 0);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    *size = static_cast<std::int64_t>(st.st_size);
    return fd;
}

int write_password_file(Req& req, remote_host_info* h, const std::string& path) {
    body(req, "PASSWORD_KEY", h->password_key);
    body(req, "PASS_KEY_FLAG", h->pass_key_flag);
    body(req, "KEY_PASSPHRASE", h->key_passphrase);
    body(req, "SSH_PORT_NUMBER", h->ssh_port);
    body(req, "SSH_ENC_ALG", h->ssh_enc_alg);
    body(req, "SSH_COMPRESSION", h->ssh_compression);
    std::int64_t old_size = -1;
    int fd = open_in_place(path, &old_size);
    if (fd < 0) {
        OS_FILE_delete(path.c_str());
        fd = plat::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (fd < 0) return fail(req, "Unable to open file for write.");
    char* v[8];
    file_values(h, h->run_as, v);
    // The lines are encrypted together: the key file is read once for all of them.
    constexpr std::size_t kLine = kField * 2;
    std::vector<char> lines(8 * kLine, '\0');
    char* encrypted[8];
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        const bool blank = (i == 2 || i == 4) && v[i][0] == '\0';
        if (blank) continue;
        char* line = lines.data() + static_cast<std::size_t>(i) * kLine;
        std::snprintf(line, kLine, "%s", v[i]);
        encrypted[count++] = line;
    }
    bool ok = GM_SCRTY_encrypt_each(GM_SCRTY_TYPE_LOCAL, encrypted, count, static_cast<int>(kLine) - 1) == 1;
    std::string text;
    for (int i = 0; i < 8 && ok; ++i) {
        text += lines.data() + static_cast<std::size_t>(i) * kLine;
        text += '\n';
    }
    wipe(lines.data(), lines.size());
    ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (ok && old_size > static_cast<std::int64_t>(text.size())) ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    ::close(fd);
    wipe(text.data(), text.size());
    if (!ok) {
        OS_FILE_delete(path.c_str());
        return fail(req, "Unable to open file for write.");
    }
    return 1;
}

int read_password_file(Req& req, remote_host_info* h, const std::string& path) {
    fd_reg* file = nullptr;
    if (OS_FILE_check_existence(path.c_str(), 0) != 1 || OS_FILE_fopen(path.c_str(), &file, 3) != 1 || file == nullptr)
        return fail(req, "Unable to open file for read.");
    char* v[8];
    file_values(h, h->run_as, v);
    char line[kField * 2];
    int rc = 1;
    for (int i = 0; i < 8; ++i) {
        line[0] = '\0';
        if (OS_FILE_fgets(line, static_cast<int>(sizeof line), file) != 1) line[0] = '\0';
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0' && GM_SCRTY_decrypt(GM_SCRTY_TYPE_LOCAL, line, static_cast<int>(sizeof line) - 1) != 1) {
            rc = fail(req, "Unable to open file for read.");
            break;
        }
        const std::size_t n = strnlen(line, kField - 1);
        std::memcpy(v[i], line, n);
        v[i][n] = '\0';
    }
    wipe(line, sizeof line);
    OS_FILE_fclose(file);
    return rc;
}

// The request password file: written by a first request, read back by its continuations.
int ag_general_build_request_password_file(Req& req, remote_host_info* h, const char* action) {
    std::string path;
    if (!password_file_path(*h, &path)) return fail(req, "Unable to build user file type.");
    if (std::strcmp(action, "REMOTEBROWSEFIRST_REQUEST") == 0) return write_password_file(req, h, path);
    return read_password_file(req, h, path);
}

void list_set(ULVLIST_handle_typ* list, const char* key, const char* value) { GM_PARAM_list_append(list, key, value); }

// The part being composed: the answer's text, taken over when the walk starts, then the entries,
// each composed in place behind the ones before it (its fields are bounded, so is its escaped
// text). A part goes out from here as it is; what is left at the end goes back to the answer.
class PendingEntries {
public:
    // Room for the entries of one part and one entry more: the part stays below one part's size.
    static constexpr std::size_t kEntryMost =
        GM_XML_ESCAPE_MAX * (sizeof(browse_entry::name) + sizeof(browse_entry::drive_type) + sizeof(browse_entry::size)) + 256;
    explicit PendingEntries(GM_XML_TEXT* reply) : text_(thread_buffer()) {
        const std::size_t room = reply->size() + AG_GENERAL_BROWSE_PART + kEntryMost + 1;
        if (text_.size() < room) text_.resize(room);
        put(reply->str());
        reply->clear();
        keep_entry();
    }
    PendingEntries(const PendingEntries&) = delete;
    PendingEntries& operator=(const PendingEntries&) = delete;
    // The text before the entry being composed.
    std::size_t size() const { return start_; }
    std::size_t entry_size() const { return n_ - start_; }
    void start_entry() { n_ = start_; }
    void keep_entry() { start_ = n_; }
    // Sends the text before the current entry as a part that is not the last; the current entry
    // then moves to the front. On a failed send the answer gets the part back for the caller.
    int send(AG_GENERAL_CALL* call) {
        const char kept = text_[start_];
        text_[start_] = '\0';
        const int rc = AG_DSECT_send_text_dsect(call->session, call->reply_header, 0, call->count, text_.data());
        text_[start_] = kept;
        if (rc != 1) call->reply->Append(std::string_view(text_.data(), start_));
        std::memmove(text_.data(), text_.data() + start_, n_ - start_);
        n_ -= start_;
        start_ = 0;
        return rc;
    }
    // The text before the current entry appended to the answer.
    void give_back(GM_XML_TEXT* reply) {
        reply->Append(std::string_view(text_.data(), start_));
        start_ = n_ = 0;
    }
    void put(std::string_view raw) {
        std::memcpy(text_.data() + n_, raw.data(), raw.size());
        n_ += raw.size();
    }
    // A field of the record: its text up to the first NUL, cut at the field's end; escaped.
    template <std::size_t N>
    void element(std::string_view start, const char (&field)[N], std::string_view end) {
        put(start);
        n_ += GM_XML_escape_text(field, strnlen(field, N), text_.data() + n_);
        put(end);
    }

private:
    // Kept by the thread from one browse to the next: a browse allocates no part buffer.
    static std::vector<char>& thread_buffer() {
        thread_local std::vector<char> buffer;
        return buffer;
    }
    std::vector<char>& text_;
    std::size_t start_ = 0;   // where the entry being composed starts
    std::size_t n_ = 0;
};

// One entry's XML composed behind the pending ones; counts it as written (file, folder) or
// other (drive, path).
bool entry_xml(const browse_entry& e, PendingEntries* x, bool* written) {
    x->start_entry();
    *written = false;
    switch (e.type) {
        case BROWSE_ENTRY_FILE:
        case BROWSE_ENTRY_FOLDER: {
            const bool file = e.type == BROWSE_ENTRY_FILE;
            x->element(file ? "<FILE><NAME>" : "<FOLDER><NAME>", e.name, "</NAME>");
            x->element("<SIZE>", e.size, "</SIZE>");
            x->element("<MODIFIED_DATE>", e.modified_date, file ? "</MODIFIED_DATE></FILE>" : "</MODIFIED_DATE></FOLDER>");
            *written = true;
            break;
        }
        case BROWSE_ENTRY_DRIVE:
            x->element("<DRIVE><NAME>", e.drive_name, "</NAME>");
            x->element("<TYPE>", e.drive_type, "</TYPE>");
            x->element("<LABEL>", e.name, "</LABEL></DRIVE>");
            break;
        case BROWSE_ENTRY_PATH:
            break;
        default:
            return false;
    }
    return true;
}

int send_part(AG_GENERAL_CALL* call) {
    const int rc = AG_DSECT_send_text_dsect(call->session, call->reply_header, 0, call->count, call->reply->c_str());
    if (rc == 1) call->reply->clear();
    return rc;
}

// What one browse holds; released on every way out.
struct Browse {
    AttrList attrs{};
    ULVLIST_handle_typ entries{};
    BeConnection* conn = nullptr;
    char path_text[kField] = "";
    Browse() { ULVLIST_init(&entries); }
    ~Browse() {
        if (conn != nullptr) {
            ULVError e{};
            AG_ATTACH_detach_disconnect(conn, &e);
        }
        ULVLIST_clear(&entries);
        AG_DSECT_release_attr(&attrs);
    }
};

// Frees the head of the list, whose entry has been composed, while its record is still in the
// cache (clearing the list afterwards would read every record of a long listing from memory once
// more), with the trace lines of a clearing; the new head.
ULVLIST_node* release_head(ULVLIST_handle_typ* list) {
    ULVLIST_node* head = list->head;
    ULVLIST_node* next = head->next;
    if (next != nullptr) next->prev = nullptr;
    list->head = next;
    list->current = nullptr;
    --list->count;
    OS_DIAG_TRACE(6, "free #1 in ULVLIST_clear : %p", static_cast<void*>(head->data));
    std::free(head->data);
    OS_DIAG_TRACE(6, "free #2 in ULVLIST_clear : %p", static_cast<void*>(head));
    std::free(head);
    return next;
}

// How many records ahead of the one being composed the walk asks for the next ones: the module
// wrote the whole list before the walk, so a long listing is no longer in the cache, and a record
// fetched only when its turn comes stalls the walk on every one of them.
constexpr int kAhead = 8;

// Asks for the memory of the record's fields the walk reads (its name and its size and date).
void prefetch_record(const char* record) {
    __builtin_prefetch(record);
    __builtin_prefetch(record + offsetof(browse_entry, size));
    __builtin_prefetch(record + offsetof(browse_entry, modified_date) + sizeof(browse_entry::modified_date) - 1);
}

int walk(Req& req, Browse* b, const remote_host_info& h, long max_entries) {
    AG_GENERAL_CALL* call = req.call;
    static const char* const kFn = "ag_general_remote_browse";
    GM_XML_TEXT* reply = call->reply;
    bool list_started = false;
    if (b->entries.head != nullptr) {
        auto* first = static_cast<browse_entry*>(static_cast<void*>(b->entries.head->data));
        if (b->entries.head->len >= sizeof(browse_entry) && first->type == BROWSE_ENTRY_PATH &&
            std::strcmp(h.path, ".") == 0) {
            b->path_text[kField - 1] = '\0';
            reply->WriteElement("PATH", b->path_text);
        }
        reply->StartParentElement("LIST");
        list_started = true;
    }
    long written = 0;
    PendingEntries pending(reply);
    ULVLIST_node* n = b->entries.head;
    ULVLIST_node* ahead = n;
    for (int i = 0; i < kAhead && ahead != nullptr; ++i) ahead = ahead->next;
    for (; n != nullptr && written < max_entries; n = release_head(&b->entries)) {
        if (ahead != nullptr) {
            prefetch_record(ahead->data);
            ahead = ahead->next;
        }
        if (n->len < sizeof(browse_entry)) {
            OS_DIAG_trace("%s: an entry of %u bytes is shorter than an entry record", kFn, n->len);
            return fail(req, "Unknown type.");
        }
        // The module's records lie on the C heap, aligned for any record.
        const auto& e = *reinterpret_cast<const browse_entry*>(n->data);
        bool counts = false;
        if (!entry_xml(e, &pending, &counts)) return fail(req, "Unknown type.");
        // A part goes out before the entry would overflow the buffer (an escaped name can be far
        // longer than the usual headroom).
        if (pending.size() + std::max(kHeadroom, pending.entry_size()) >= AG_GENERAL_BROWSE_PART) {
            const int sent = pending.send(call);
            if (sent != 1) {
                OS_DIAG_trace("%s: Failed to send a part of the answer (rc=%d)", kFn, sent);
                return 2;
            }
        }
        pending.keep_entry();
        if (counts) ++written;
    }
    pending.give_back(reply);
    if (reply->size() + std::strlen(call->response_name) + 50 >= AG_GENERAL_BROWSE_PART) {
        const int sent = send_part(call);
        if (sent != 1) return 2;
    }
    if (!list_started) reply->StartParentElement("LIST");
    reply->CloseParentElement("LIST");
    // Entries beyond the limit: the files and folders the module listed. Those before n were
    // all written; only a walk that stopped at the limit has more to count.
    long listed = written;
    for (; n != nullptr && written == max_entries; n = n->next) {
        if (n->len < sizeof(browse_entry)) continue;
        const int type = reinterpret_cast<const browse_entry*>(n->data)->type;
        if (type == BROWSE_ENTRY_FILE || type == BROWSE_ENTRY_FOLDER) ++listed;
    }
    if (written == max_entries && listed > max_entries) {
        char message[512];
        std::snprintf(message, sizeof message,
                      "Number of Entries %ld exceeds max limit %ld, first %ld entries returned, please narrow your "
                      "search by using the filter field",
                      listed, max_entries, max_entries);
        reply->StartParentElement("Error");
        reply->WriteElement("Code", "2");
        reply->WriteElement("Message", message);
        reply->WriteElement("Source", "QRN_AGENT");
        reply->WriteElement("Severity", "W");
        reply->WriteElement("ExtendedMessage", "");
        reply->CloseParentElement("Error");
    }
    reply->CloseParentElement(call->response_name);
    reply->CloseParentElement("BODY");
    reply->BufEnd();
    const int sent = AG_DSECT_send_text_dsect(call->session, call->reply_header, 1, call->count, reply->c_str());
    if (sent != 1) {
        OS_DIAG_trace("%s: Failed to send the last part of the answer (rc=%d)", kFn, sent);
        return 2;
    }
    return 1;
}

}   // namespace

void ag_general_get_domain_and_user_from_owner(char* owner) {
    std::string user;
    std::string domain;
    const std::string o = owner;
    const std::size_t at = o.find('@');
    const std::size_t slash = o.find('\\');
    if (at != std::string::npos) {
        user = o.substr(0, at);
        domain = o.substr(at + 1);
    } else if (slash != std::string::npos) {
        domain = o.substr(0, slash);
        user = o.substr(slash + 1);
    } else {
        user = o;
        char table[GM_PARAM_GET_SIZE] = "";
        char value[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_get("CONFIG", "CM_APPL_TYPE", table) == 1 && table[0] != '\0' &&
            GM_PARAM_get(table, "DOMAIN", value) == 1) {
            domain = value;
        }
    }
    std::snprintf(owner, kField, "%s_%s", domain.c_str(), user.c_str());
}

int ag_general_remote_browse(AG_GENERAL_CALL* call) {
    char action[kField];
    std::snprintf(action, sizeof action, "%s", call->action);
    for (char* p = action; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    auto* h = new remote_host_info{};
    struct Free {
        remote_host_info* h;
        ~Free() {
            wipe(reinterpret_cast<char*>(h), sizeof *h);
            delete h;
        }
    } free_host{h};
    Req req(call);
    if (ag_general_validate_xml(req, h) != 1) return 2;
    if (ag_general_build_request_password_file(req, h, action) != 1) return 2;
    body(req, "FILTER", h->filter);
    if (h->filter[0] == '\0') std::snprintf(h->filter, sizeof h->filter, "*");

    Browse b;
    ULVLIST_handle_typ params{};
    ULVLIST_init(&params);
    list_set(&params, "OWNER", h->run_as);
    list_set(&params, "CONNECTION_PROTOCOL", h->protocol);
    list_set(&params, "TARGET_MACHINE", h->target);
    list_set(&params, "SSH_PORT_NUMBER", h->ssh_port);
    list_set(&params, "PASS_KEY_FLAG", h->pass_key_flag);
    list_set(&params, "PASSWORD_KEY", h->password_key);
    list_set(&params, "KEY_PASSPHRASE", h->key_passphrase);
    list_set(&params, "SSH_ENC_ALG", h->ssh_enc_alg);
    list_set(&params, "SSH_COMPRESSION", h->ssh_compression);
    list_set(&params, "PATH", h->path);
    list_set(&params, "FILTER", h->filter);
    list_set(&params, "ACTION", action);
    const int converted = AG_DSECT_list2attr(&params, &b.attrs);
    GM_PARAM_list_clear(&params);
    if (converted != 1) {
        ULVAPI_UTILS_ErrorSet(call->err, 2, "AG_DSECT_list2attr failed");
        return fail(req, "Error occurred when trying to create BE attributes list.");
    }
    ULVError err{};
    if (AG_ATTACH_attach_connect(call->reply_header->appl_type, b.attrs.count > 0 ? &b.attrs : nullptr, &b.conn,
                                 &err) != AG_ATTACH_SUCCESS) {
        b.conn = nullptr;
        if (err.code == 0) ULVAPI_UTILS_ErrorSet(&err, 2, "Cannot load the control module '%s'", call->reply_header->appl_type);
        return fail_module(req, err);
    }
    ObjectMethods methods{};
    if (AG_ATTACH_resolve(b.conn->Handle, "BROWSE", &methods, &err) != AG_ATTACH_SUCCESS || methods.DataOpen == nullptr) {
        if (err.code == 0) ULVAPI_UTILS_ErrorSet(&err, 2, "BROWSE object not found");
        return fail_module(req, err);
    }
    if (std::strcmp(h->path, ".") == 0) {
        std::snprintf(b.path_text, sizeof b.path_text, "%s", h->path);
        browse_entry e{};
        e.text = b.path_text;
        e.type = BROWSE_ENTRY_PATH;
        if (ULVLIST_append(&b.entries, &e, static_cast<int>(sizeof e)) != 1) {
            ULVAPI_UTILS_ErrorSet(call->err, 2, "Failed to append dir entry to list");
            return fail(req, "Failed to append dir entry to list");
        }
    }
    // The module fills the agent's own list: the list's address is the data handle.
    if (methods.DataOpen(b.conn, reinterpret_cast<void**>(&b.entries), &b.attrs, &err) != 0) {
        if (err.code == 0) err.code = 2;
        return fail_module(req, err);
    }
    char max_text[kField];
    body(req, "MAX_ENTRIES", max_text);
    const long max_entries = std::strtol(max_text, nullptr, 10);
    if (max_entries < 1) {
        char message[128];
        std::snprintf(message, sizeof message, "Invalid value for MAX_ENTRIES parameter %ld", max_entries);
        return fail(req, message);
    }
    return walk(req, &b, *h, max_entries);
}

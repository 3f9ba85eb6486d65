// Table files (parser, readers, writers) and key/value lists.
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_internal.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_fsync.h"

namespace gm_param {

constexpr std::size_t kBlobSize = GM_PARAM_KEY_SIZE + GM_PARAM_VALUE_MAX + 1;

void copy_name(char* out, const char* name) {
    GM_STR_copy_cut(out, GM_PARAM_NAME_SIZE, name);
    std::size_t n = std::strlen(out);
    while (n > 0 && out[n - 1] == ' ') out[--n] = '\0';
}

std::size_t make_entry(char* blob, const char* key, const char* value) {
    std::memset(blob, 0, GM_PARAM_KEY_SIZE);
    GM_STR_copy_cut(blob, GM_PARAM_KEY_SIZE, key);
    char* v = blob + GM_PARAM_KEY_SIZE;
    GM_STR_copy_cut(v, GM_PARAM_VALUE_MAX + 1, value);
    return GM_PARAM_KEY_SIZE + std::strlen(v) + 1;
}

ULVLIST_node* last_node(const ULVLIST_handle_typ* list) {
    ULVLIST_node* node = list->head;
    while (node != nullptr && node->next != nullptr) node = node->next;
    return node;
}

int append_after(ULVLIST_handle_typ* list, ULVLIST_node** tail, const void* blob, std::size_t length) {
    ULVLIST_node* after = *tail;
    int rc = ULV_list_insert_ptr(list, after, blob, static_cast<std::uint32_t>(length));
    if (rc != GM_RC_OK) return rc;
    *tail = after == nullptr ? list->head : after->next;
    return rc;
}

// Takes the first node of the chain *spare (its block grown to hold length bytes and a NUL) into
// the list after *tail, for the caller to fill its block with length bytes: a list read again
// keeps the nodes of its earlier reading. NULL, with nothing changed, when the block cannot grow.
char* reuse_node_after(ULVLIST_handle_typ* list, ULVLIST_node** tail, ULVLIST_node** spare, std::size_t length) {
    ULVLIST_node* node = *spare;
    // A block that held a longer entry holds this one.
    auto* data = length <= node->len ? static_cast<char*>(node->data)
                                     : static_cast<char*>(std::realloc(node->data, length + 1));
    if (data == nullptr) return nullptr;
    *spare = node->next;
    data[length] = '\0';
    node->data = data;
    node->len = static_cast<std::uint32_t>(length);
    node->prev = *tail;
    node->next = nullptr;
    if (*tail != nullptr) {
        (*tail)->next = node;
    } else {
        list->head = node;
    }
    ++list->count;
    *tail = node;
    return data;
}

// As append_after, but in the first node of the chain *spare, which leaves the chain.
int reuse_after(ULVLIST_handle_typ* list, ULVLIST_node** tail, ULVLIST_node** spare, const void* blob,
                std::size_t length) {
    char* data = reuse_node_after(list, tail, spare, length);
    if (data == nullptr) return GM_RC_FAIL;
    std::memcpy(data, blob, length);
    return GM_RC_OK;
}

void table_of_path(const char* path, char* out, std::size_t size) {
    out[0] = '\0';
    if (path == nullptr) return;
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') base = p + 1;
    }
    GM_STR_copy_cut(out, size, base);
    std::size_t n = std::strlen(out);
    if (n >= 4 && ::strcasecmp(out + n - 4, ".dat") == 0) out[n - 4] = '\0';
}

const char* shown(const char* table, const char* key, const char* value) {
    return ULVAPI_UTILS_traceable_value(table, key, value);
}

namespace {

// Whether a reading of the line the writer makes of this entry gives the entry back as it is:
// a key of one word in capitals that is neither a comment nor a section, a value that fits a
// saved line, starts and ends with no blank and holds no line break.
bool reads_back(const char* key, std::size_t key_length, const char* value, std::size_t value_length) {
    if (key_length == 0 || key[0] == '#' || std::strcspn(key, " =\t\n") != key_length) return false;
    for (std::size_t i = 0; i < key_length; ++i) {
        if (std::toupper(static_cast<unsigned char>(key[i])) != static_cast<unsigned char>(key[i])) return false;
    }
    if (const char* open = static_cast<const char*>(std::memchr(key, '[', key_length));
        open != nullptr && std::strchr(open, ']') != nullptr) {
        return false;
    }
    if (value_length > static_cast<std::size_t>(GM_PARAM_SAVE_VALUE_MAX)) return false;
    if (value_length > 0 && (value[0] == ' ' || value[0] == '\t' || value[value_length - 1] == ' ')) return false;
    return std::memchr(value, '\n', value_length) == nullptr;
}

// One entry's blob folded into a digest of the entries before it.
std::uint64_t fold(std::uint64_t digest, const ULVLIST_node* node) {
    const std::uint64_t h = std::hash<std::string_view>{}(std::string_view(node->data, node->len));
    return (digest ^ h) * 0x100000001b3ULL + node->len;
}

}  // namespace

bool render_plain(const ULVLIST_handle_typ* list, std::string* text, std::uint64_t* digest) {
    // Room for every line at its longest (a key padded to at most 63 characters, the value, a
    // blank and the line end), made once; cut to what was written at the end.
    std::size_t room = 0;
    for (const ULVLIST_node* node = list->head; node != nullptr; node = node->next) room += node->len + 40;
    const std::size_t at = text->size();
    text->resize(at + room);
    char* out = text->data() + at;
    // Without a digest asked for, neither it nor the answer is worked out (a plain write).
    const bool judged = digest != nullptr;
    bool exact = judged;
    std::uint64_t d = 0;
    std::size_t count = 0;
    for (const ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        ++count;
        if (judged) d = fold(d, node);
        const char* key = node->data;
        std::size_t key_length = 0;
        const char* value = "";
        std::size_t value_length = 0;
        if (node->len < GM_PARAM_KEY_SIZE) {   // too short for an entry: its key alone
            key_length = ::strnlen(key, node->len);
            exact = false;
        } else {
            const auto* e = reinterpret_cast<const GM_PARAM_entry*>(node->data);
            key_length = ::strnlen(e->key, GM_PARAM_KEY_SIZE);
            value = e->value;
            value_length = ::strnlen(e->value, node->len - GM_PARAM_KEY_SIZE);
            exact = exact && judged && reads_back(e->key, key_length, value, value_length);
        }
        // The key padded to 35 characters, a blank, the value cut to what a save writes.
        std::memcpy(out, key, key_length);
        out += key_length;
        if (key_length < 35) {
            std::memset(out, ' ', 35 - key_length);
            out += 35 - key_length;
        }
        *out++ = ' ';
        const std::size_t written = std::min(value_length, static_cast<std::size_t>(GM_PARAM_SAVE_VALUE_MAX));
        std::memcpy(out, value, written);
        out += written;
        *out++ = '\n';
    }
    text->resize(static_cast<std::size_t>(out - text->data()));
    if (digest != nullptr) *digest = d ^ count;
    return exact;
}

std::uint64_t entries_digest(const ULVLIST_handle_typ* list) {
    std::uint64_t d = 0;
    std::size_t count = 0;
    for (const ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        ++count;
        d = fold(d, node);
    }
    return d ^ count;
}

// A disk file's whole text in one write to its stream's descriptor, behind whatever the stream
// still holds. The stream never buffers it (no buffer of its own to set up, nothing asked of the
// file system for one), and a committing stream commits it to the disk at its close, which finds
// it not committed yet and asks no position of the file.
static int write_text(fd_reg* file, const std::string& text) {
    if (text.empty()) return GM_RC_OK;
    return std::fflush(file->stream) == 0 && plat::write_whole(::fileno(file->stream), text) ? GM_RC_OK : GM_RC_FAIL;
}

int write_plain(fd_reg* file, ULVLIST_handle_typ* list) {
    if (!file->registry_backed && file->stream != nullptr) {
        std::string text;
        render_plain(list, &text, nullptr);
        return write_text(file, text);
    }
    ULVLIST_handle_typ walk = *list;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&walk, &data, &len) == GM_RC_OK) {
        const auto* e = static_cast<const GM_PARAM_entry*>(data);
        int key_length = static_cast<int>(std::strlen(e->key));
        int width = key_length < 36 ? 35 : key_length;
        int rc = GM_RC_FAIL;
        for (int attempt = 0; attempt < 3 && rc != GM_RC_OK; ++attempt) {
            rc = OS_FILE_fputs(file, "%-*s %.*s\n", width, e->key, GM_PARAM_SAVE_VALUE_MAX, e->value);
        }
        if (rc != GM_RC_OK) return GM_RC_FAIL;
    }
    return GM_RC_OK;
}

}  // namespace gm_param

using namespace gm_param;

namespace {

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// true when the word holds a '[' with a ']' at or after it.
bool is_section(const char* word) {
    const char* open = std::strchr(word, '[');
    return open != nullptr && std::strchr(open, ']') != nullptr;
}

void upper(char* s) {
    for (; *s != '\0'; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

// Trims a value in place: blanks and tabs skipped at its start, blanks removed at its end.
char* trim_value(char* p) {
    p += std::strspn(p, " \t");
    std::size_t n = std::strlen(p);
    while (n > 0 && p[n - 1] == ' ') p[--n] = '\0';
    return p;
}

// A node a cleared list left to the thread (see SpareNodes), else NULL.
ULVLIST_node* take_kept_node();

// Hands a node a cleared list left to the thread, when there is one, to reuse (a reuse_after or
// reuse_entry_after of the one-node chain it is given); a node it could not take is freed. Whether
// the entry went into it.
template <class Reuse>
bool into_kept_node(Reuse&& reuse) {
    ULVLIST_node* kept = take_kept_node();
    if (kept == nullptr) return false;
    ULVLIST_node* chain = kept;
    if (reuse(&chain) == GM_RC_OK) return true;
    std::free(kept->data);
    std::free(kept);
    return false;
}

// As reuse_after, with the entry made from key and value (as make_entry makes it) straight in
// the node's block.
int reuse_entry_after(ULVLIST_handle_typ* list, ULVLIST_node** tail, ULVLIST_node** spare, const char* key,
                      const char* value) {
    const std::size_t key_length = ::strnlen(key, GM_PARAM_KEY_SIZE - 1);
    const std::size_t value_length = ::strnlen(value, GM_PARAM_VALUE_MAX);
    const std::size_t length = GM_PARAM_KEY_SIZE + value_length + 1;
    char* data = reuse_node_after(list, tail, spare, length);
    if (data == nullptr) return GM_RC_FAIL;
    std::memset(data, 0, GM_PARAM_KEY_SIZE);
    std::memcpy(data, key, key_length);
    std::memcpy(data + GM_PARAM_KEY_SIZE, value, value_length);
    data[GM_PARAM_KEY_SIZE + value_length] = '\0';
    return GM_RC_OK;
}

// Appends the entry in a new node: after *tail (tail given), else at the list's end.
__attribute__((noinline)) int append_entry(ULVLIST_handle_typ* list, ULVLIST_node** tail, const char* key,
                                           const char* value) {
    char blob[kBlobSize];
    std::size_t length = make_entry(blob, key, value);
    if (tail != nullptr) return append_after(list, tail, blob, length);
    return ULVLIST_append(list, blob, static_cast<int>(length));
}

int parse_text(ULVLIST_handle_typ* list, char* work, std::size_t n, bool option1, bool force_upper,
               ULVLIST_node** tail, const char* table, ULVLIST_node** spare);

// One line of a plain table. tail: the list's last node for fast appends (NULL: append).
// table: the table the line belongs to, for the privacy decision (NULL: the key decides).
// spare: nodes to take before allocating new ones (with a tail only).
int parse_line(ULVLIST_handle_typ* list, const char* line, bool option1, bool force_upper,
               ULVLIST_node** tail, const char* table, ULVLIST_node** spare = nullptr) {
    char work[GM_PARAM_LINE_MAX + 1];
    GM_STR_copy_cut(work, sizeof work, line);
    return parse_text(list, work, std::strlen(work), option1, force_upper, tail, table, spare);
}

// parse_line of a line in a buffer the caller lets it change: the line is cut and parsed in place.
int parse_line_in_place(ULVLIST_handle_typ* list, char* line, bool option1, bool force_upper,
                        ULVLIST_node** tail, const char* table, ULVLIST_node** spare) {
    const std::size_t n = ::strnlen(line, GM_PARAM_LINE_MAX);
    line[n] = '\0';
    return parse_text(list, line, n, option1, force_upper, tail, table, spare);
}

// parse_line of the line in work (n characters, cut to what the parser uses), changed in place.
int parse_text(ULVLIST_handle_typ* list, char* work, std::size_t n, bool option1, bool force_upper,
               ULVLIST_node** tail, const char* table, ULVLIST_node** spare) {
    static const char* const kFunction = "GM_param_parse_str";
    if (n > 0 && work[n - 1] == '\n') work[--n] = '\0';
    // The key decides whether the line may be traced, so find it first.
    char* p = work + std::strspn(work, " \t");
    char* key = p;
    p += std::strcspn(p, " =\t");
    int key_length = static_cast<int>(p - key);
    // Asked only by a trace that shows the line.
    const auto secret = [&] {
        char key_copy[GM_PARAM_KEY_SIZE];
        GM_STR_copy_cut(key_copy, sizeof key_copy, key);
        if (key_length < static_cast<int>(sizeof key_copy)) key_copy[key_length] = '\0';
        return ULVAPI_UTILS_is_private_entry(table, key_copy);
    };
    const auto shown_line = [&] { return secret() ? ULVAPI_UTILS_PRIVATE_TEXT : work; };
    const auto shown_length = [&] {
        return secret() ? static_cast<int>(std::strlen(ULVAPI_UTILS_PRIVATE_TEXT)) : static_cast<int>(n);
    };
    OS_DIAG_TRACE(6, "line: '%.*s'", shown_length(), shown_line());

    if (*key == '#') return GM_RC_OK;
    bool has_value = false;
    if (*p != '\0') {
        *p = '\0';
        has_value = true;
        ++p;
    }
    if (key_length >= static_cast<int>(GM_PARAM_KEY_SIZE)) {
        OS_DIAG_TRACE(2, "%s: line: '%.*s'", kFunction, shown_length(), shown_line());
        OS_DIAG_TRACE(1, "%s: key too long (%d): '%.100s'", kFunction, key_length, key);
        return GM_RC_WARNING;
    }
    if (key_length == 0) return GM_RC_OK;
    if (is_section(key)) return option1 ? GM_RC_SECTION : GM_RC_OK;
    const char* value = "";
    if (has_value) {
        value = trim_value(p);
        int value_length = static_cast<int>(std::strlen(value));
        OS_DIAG_TRACE(6, "value: (%d)'%.100s'", value_length, shown(table, key, value));
        if (value_length > static_cast<int>(GM_PARAM_VALUE_MAX)) {
            OS_DIAG_TRACE(2, "%s: line: '%.*s'", kFunction, shown_length(), shown_line());
            OS_DIAG_trace("value too long: %d - truncated", value_length);
        }
    }
    if (!option1 || force_upper) upper(key);
    if (tail != nullptr && spare != nullptr && *spare != nullptr) {
        return reuse_entry_after(list, tail, spare, key, value);
    }
    // A node a cleared list left to the thread takes the entry before a new one is made.
    if (tail != nullptr &&
        into_kept_node([&](ULVLIST_node** chain) { return reuse_entry_after(list, tail, chain, key, value); })) {
        return GM_RC_OK;
    }
    return append_entry(list, tail, key, value);
}

// Reads the next line into buffer (size bytes) through gets (OS_FILE_fgets's contract). A line
// longer than what fits is cut there and the rest of it skipped (a level-2 trace says so). 1, or
// what gets answered.
template <typename Gets>
int read_line(Gets& gets, char* buffer, int size, const char* path) {
    int rc = gets(buffer, size);
    if (rc != GM_RC_OK) return rc;
    std::size_t n = std::strlen(buffer);
    if (n > static_cast<std::size_t>(GM_PARAM_LINE_MAX)) {
        OS_DIAG_TRACE(2, "Line of %s longer than %d characters: the rest of the line is skipped", path,
                      GM_PARAM_LINE_MAX);
    }
    if (n + 1 < static_cast<std::size_t>(size)) return GM_RC_OK;
    // The buffer is full: what follows up to the end of the line is part of this line.
    char rest[256];
    for (;;) {
        if (gets(rest, static_cast<int>(sizeof rest)) != GM_RC_OK) break;
        if (std::strlen(rest) + 1 < sizeof rest) break;
    }
    return GM_RC_OK;
}

// The lines of gets parsed into the list (see load_plain).
template <typename Gets>
void parse_lines(ULVLIST_handle_typ* list, Gets& gets, const char* path, bool option1, bool force_upper, bool reuse) {
    static const char* const kFunction = "GM_PARAM_load_file";
    char table[GM_PARAM_NAME_SIZE];
    table_of_path(path, table, sizeof table);
    ULVLIST_node* spare = reuse ? list->head : nullptr;
    ULVLIST_init(list);
    ULVLIST_node* tail = nullptr;
    bool warning = false;
    char line[GM_PARAM_LINE_MAX + 9];   // 2121 bytes
    while (read_line(gets, line, sizeof line, path) == GM_RC_OK) {
        int prc = parse_line_in_place(list, line, option1, force_upper, &tail, table, &spare);
        if (prc == GM_RC_WARNING) {
            warning = true;
            continue;
        }
        if (prc != GM_RC_OK) break;
    }
    if (spare != nullptr) {
        ULVLIST_handle_typ left{1, spare, nullptr};
        ULVLIST_clear(&left);
    }
    if (warning) OS_DIAG_trace("%s: Warnings occurred while loading file %s.", kFunction, path);
}

// The next line of a text read whole, handed out as OS_FILE_fgets hands out a stream's: at most
// size - 1 bytes up to and with the end of line, which is then cut off; the end of the text, or a
// piece that starts with a NUL, ends it.
int next_line(const std::string& text, std::size_t* pos, char* buffer, int size) {
    buffer[0] = '\0';
    if (size <= 1 || *pos >= text.size() || text[*pos] == '\0') return GM_RC_FAIL;
    const std::size_t room = std::min(static_cast<std::size_t>(size - 1), text.size() - *pos);
    const char* p = text.data() + *pos;
    const void* nl = std::memchr(p, '\n', room);
    const std::size_t n = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : room;
    std::memcpy(buffer, p, n);
    buffer[n] = '\0';
    *pos += n;
    // The end of line found above is the piece's last byte (a NUL before it ends the text the
    // same way): no second search for it.
    if (nl != nullptr) buffer[n - 1] = '\0';
    return GM_RC_OK;
}

// The lines of a disk file read whole, a '\r' before a '\n' dropped as a text stream drops it.
class TextLines {
public:
    explicit TextLines(std::string& text) : text_(text) {
        // Each piece up to a '\r' that stands before a '\n' moves down at once, without it. The
        // text is searched for its line ends, not for its '\r's: a text of many '\r's that end
        // no line (as a file written in text mode twice over may hold) is searched once a line.
        char* const s = text_.data();
        const std::size_t size = text_.size();
        std::size_t w = 0;   // where the next piece goes
        std::size_t r = 0;   // where it starts
        for (const char* nl = static_cast<const char*>(std::memchr(s, '\n', size)); nl != nullptr;) {
            const auto at = static_cast<std::size_t>(nl - s);
            if (at > r && s[at - 1] == '\r') {
                if (w != r) std::memmove(s + w, s + r, at - 1 - r);
                w += at - 1 - r;
                r = at;
            }
            nl = at + 1 < size ? static_cast<const char*>(std::memchr(nl + 1, '\n', size - at - 1)) : nullptr;
        }
        if (r == 0) return;
        std::memmove(s + w, s + r, size - r);
        text_.resize(w + size - r);
    }
    int operator()(char* buffer, int size) { return next_line(text_, &pos_, buffer, size); }

private:
    std::string& text_;
    std::size_t pos_ = 0;
};

// The rest of an open disk file's stream, read at once; false when the record has no stream (a
// registry-backed table) or the stream cannot be read.
bool read_stream(fd_reg* file, std::string* text) {
    if (file->registry_backed || file->stream == nullptr) return false;
    char chunk[16384];
    for (;;) {
        std::size_t got = 0;
        const int rc = OS_FILE_fread(chunk, sizeof chunk, &got, file);
        text->append(chunk, got);
        if (rc != GM_RC_OK) return rc == OS_FILE_RC_EOF || !text->empty();
    }
}

// The lines of a stream's text read whole, with OS_FILE_fgets's own trace.
class StreamLines {
public:
    StreamLines(const std::string& text, const fd_reg* file) : text_(text), file_(file) {}
    int operator()(char* buffer, int size) {
        const int rc = next_line(text_, &pos_, buffer, size);
        if (OS_DIAG_level_wanted(5)) os_file_trace_line_read(file_, buffer, rc);
        return rc;
    }

private:
    const std::string& text_;
    const fd_reg* file_;
    std::size_t pos_ = 0;
};

// The rest of an open disk file appended to text; false when a read fails (text then holds what
// was read before). expected: the size the caller knows the file to have (0: not known). A read
// that gives less than asked of a disk file has met the end, so a file of that size takes one
// read, and a file of a size not known one read for each chunk it fills and one for the rest:
// no read is made only to be told of the end.
bool read_descriptor(int fd, std::string* text, std::size_t expected) {
    if (expected > 0) {
        const std::size_t at = text->size();
        text->resize(at + expected + 1);
        ssize_t n;
        do {
            n = ::read(fd, text->data() + at, expected + 1);
        } while (n < 0 && errno == EINTR);
        text->resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) <= expected) return true;
        // The file grew: the rest as for a size not known.
    }
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text->append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk) return true;
    }
}

// Reads a file its caller found on disk whole into text (size: its size, when known), as a text
// stream hands it out, and marks record as the stream's would be; the traces are the stream's.
int read_found(const char* path, std::size_t size, std::string* text, fd_reg* record) {
    OS_DIAG_TRACE(4, "%s started : %s. mode=%d", "OS_FILE_fopen", path, OS_FILE_READ);
    const int fd = plat::open(path, O_RDONLY);
    if (fd < 0) {
        OS_DIAG_TRACE(2, "%s failed to open file: %s. mode: %s. errno=%d", "OS_FILE_fopen", path, "r", errno);
        OS_DIAG_TRACE(4, "Failed to load file %s.", path);
        return GM_RC_FAIL;
    }
    (void)read_descriptor(fd, text, size);   // what a failed read leaves is read, as a stream's
    ::close(fd);
    os_file_note_private(record, path);
    TextLines dropped(*text);   // a '\r' before a '\n' dropped, as the text stream drops it
    return GM_RC_OK;
}

// Reads a plain table file. reuse: the list holds an earlier reading whose nodes are taken
// for the new entries (the ones left over are freed); else the list is taken as empty. A disk
// file is read whole and its lines taken from memory; a table kept elsewhere line by line.
// Whether a table is read from disk (*from_disk): a path that cannot name a table of the registry
// is a disk file, another is asked of the registry first, as the open of a stream asks it (its
// record in *table). GM_RC_FAIL, traced as the stream's open, when the registry cannot say.
// on_disk: the caller has just found the file on disk.
int locate_table(const char* path, bool on_disk, fd_reg* table, bool* from_disk) {
    *from_disk = on_disk || !os_file_may_be_reg_table(path);
    if (*from_disk) return GM_RC_OK;
    os_file_clear_record(table);
    if (OS_FILE_is_reg_file(table, path, OS_FILE_READ) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to identify if '%s' is registry (mode=%d)", "OS_FILE_fopen", path, OS_FILE_READ);
        OS_DIAG_TRACE(4, "Failed to load file %s.", path);
        return GM_RC_FAIL;
    }
    *from_disk = table->registry_backed == 0;
    return GM_RC_OK;
}

// on_disk: the caller has just found the file on disk, with no copy in the key store, of size
// bytes (when known): it is read with one open and, at that size, one read, without a stream;
// the traces are the stream's.
int load_plain(ULVLIST_handle_typ* list, const char* path, bool option1, bool force_upper, bool reuse = false,
               bool on_disk = false, std::size_t size = 0) {
    // A path that cannot name a table of the registry is a disk file: it is read as one found
    // there, without a stream (a procid or status file is read several times in a request).
    // Another is asked of the registry first, as the open of a stream asks it: a table found on
    // disk after all is read the same way (a stream's buffer would be allocated and its end
    // would take a read of its own); a table of the registry is read line by line.
    fd_reg table{};
    bool from_disk = false;
    if (locate_table(path, on_disk, &table, &from_disk) != GM_RC_OK) return GM_RC_FAIL;
    if (from_disk) {
        std::string text;
        fd_reg record{};
        if (read_found(path, size, &text, &record) != GM_RC_OK) return GM_RC_FAIL;
        StreamLines lines(text, &record);
        parse_lines(list, lines, path, option1, force_upper, reuse);
        return GM_RC_OK;
    }
    OS_DIAG_TRACE(4, "%s started : %s. mode=%d", "OS_FILE_fopen", path, OS_FILE_READ);
    auto gets = [&table](char* buffer, int size) { return OS_FILE_fgets(buffer, size, &table); };
    parse_lines(list, gets, path, option1, force_upper, reuse);
    (void)OS_FILE_reg_fclose(&table);
    return GM_RC_OK;
}

// The whole of a disk file; 2 when it cannot be opened or read.
// expected: the size the caller knows the file to have (0: not known).
int read_whole(const char* path, std::string* text, std::size_t expected = 0) {
    const int fd = plat::open(path, O_RDONLY);
    if (fd < 0) return GM_RC_FAIL;
    const bool whole = read_descriptor(fd, text, expected);
    ::close(fd);
    return whole ? GM_RC_OK : GM_RC_FAIL;
}

// Reads a disk file of size bytes (0: not known) into a list whose nodes are taken again: read
// whole with one open and, at a size known, one read (no stream, no buffer of its own to
// allocate).
int reload_whole(ULVLIST_handle_typ* list, const char* path, std::size_t size, bool option1, bool force_upper) {
    std::string text;
    if (read_whole(path, &text, size) != GM_RC_OK) {
        OS_DIAG_TRACE(4, "Failed to load file %s.", path);
        return GM_RC_FAIL;
    }
    TextLines gets(text);
    parse_lines(list, gets, path, option1, force_upper, true);
    return GM_RC_OK;
}

// Appends the blob after *tail in a node a cleared list left to the thread when there is one,
// else in a new node: a sectioned table read and cleared for every request (the accounts file)
// takes no memory for each of its entries.
int append_kept_or_new(ULVLIST_handle_typ* list, ULVLIST_node** tail, const void* blob, std::size_t length) {
    if (into_kept_node([&](ULVLIST_node** chain) { return reuse_after(list, tail, chain, blob, length); })) {
        return GM_RC_OK;
    }
    return append_after(list, tail, blob, length);
}

// Reads a sectioned table file, handing each section with its entries (in file order) to
// done(open), which takes the entries over; done returns GM_RC_OK to go on. spare: nodes that
// done gave back, taken for the entries before new ones are allocated.
template <typename Done>
int walk_sectioned(const char* path, bool upper_sections, Done done, ULVLIST_node** spare = nullptr,
                   bool on_disk = false) {
    static const char* const kFunction = "GM_PARAM_subtable_load_file";
    // A disk file is read whole and its lines taken from memory; a table kept elsewhere line by
    // line. A file on disk (one its caller has just found there, one whose path cannot name a
    // table of the registry, or one the registry does not hold) is read as load_plain reads one:
    // one open and, short of a chunk, one read, without a stream (whose buffer would be
    // allocated and whose end would take a read of its own); the traces are the stream's.
    std::string text;
    fd_reg found{};
    fd_reg registry{};
    fd_reg* file = nullptr;
    bool from_disk = false;
    if (locate_table(path, on_disk, &registry, &from_disk) != GM_RC_OK) return GM_RC_FAIL;
    if (from_disk) {
        if (read_found(path, 0, &text, &found) != GM_RC_OK) return GM_RC_FAIL;
    } else {
        OS_DIAG_TRACE(4, "%s started : %s. mode=%d", "OS_FILE_fopen", path, OS_FILE_READ);
        file = &registry;
    }
    char table[GM_PARAM_NAME_SIZE];
    table_of_path(path, table, sizeof table);
    GM_PARAM_subtable open{};
    bool is_open = false;
    ULVLIST_node* entry_tail = nullptr;
    int rc = GM_RC_OK;
    char buffer[GM_PARAM_LINE_MAX + 9];
    char blob[kBlobSize];
    const bool whole = file == nullptr || read_stream(file, &text);
    StreamLines lines(text, file != nullptr ? file : &found);
    auto gets = [&](char* line, int size) { return whole ? lines(line, size) : OS_FILE_fgets(line, size, file); };
    while (rc == GM_RC_OK && read_line(gets, buffer, sizeof buffer, path) == GM_RC_OK) {
        buffer[GM_PARAM_LINE_MAX] = '\0';
        std::size_t n = std::strlen(buffer);
        if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
        char* p = buffer;
        while (is_blank_or_tab(*p)) ++p;
        if (*p == '#') continue;
        char* key = p;
        while (*p != '\0' && *p != ' ' && *p != '=' && *p != '\t') ++p;
        int key_length = static_cast<int>(p - key);
        bool has_value = *p != '\0';
        if (has_value) *p++ = '\0';
        // Whether the line is private matters only to the traces below.
        const auto shown_or_private = [&](const char* text) {
            return ULVAPI_UTILS_is_private_entry(table, key) ? ULVAPI_UTILS_PRIVATE_TEXT : text;
        };
        if (key_length >= static_cast<int>(GM_PARAM_KEY_SIZE)) {
            OS_DIAG_TRACE(2, "%s: line: '%.*s'", kFunction, static_cast<int>(n), shown_or_private(buffer));
            OS_DIAG_trace("%s: key too long (%d): '%.100s'", kFunction, key_length, key);
            continue;
        }
        if (key_length == 0) continue;
        if (is_section(key)) {
            if (is_open) {
                is_open = false;
                if (done(open) != GM_RC_OK) {
                    rc = GM_RC_FAIL;
                    break;
                }
            }
            open = GM_PARAM_subtable{};
            const char* first = std::strchr(key, '[') + 1;
            const char* last = std::strrchr(key, ']');
            std::size_t name_length = last > first ? static_cast<std::size_t>(last - first) : 0;
            if (name_length > GM_PARAM_NAME_SIZE - 1) name_length = GM_PARAM_NAME_SIZE - 1;
            std::memcpy(open.name, first, name_length);
            open.name[name_length] = '\0';
            if (upper_sections) upper(open.name);
            is_open = true;
            entry_tail = nullptr;
            continue;
        }
        const char* value = "";
        if (has_value) {
            value = trim_value(p);
            int value_length = static_cast<int>(std::strlen(value));
            OS_DIAG_TRACE(6, "value: (%d)'%.100s'", value_length, shown_or_private(value));
            if (value_length > static_cast<int>(GM_PARAM_VALUE_MAX)) {
                OS_DIAG_trace("value too long: %d - truncated", value_length);
            }
        }
        if (!is_open) continue;
        std::size_t length = make_entry(blob, key, value);
        const int added = spare != nullptr && *spare != nullptr
                              ? reuse_after(&open.entries, &entry_tail, spare, blob, length)
                              : append_kept_or_new(&open.entries, &entry_tail, blob, length);
        if (added != GM_RC_OK) rc = GM_RC_FAIL;
    }
    if (file != nullptr) (void)OS_FILE_reg_fclose(file);
    if (is_open && done(open) != GM_RC_OK) rc = GM_RC_FAIL;
    return rc;
}

// Reads a sectioned table file into list.
int load_sectioned(ULVLIST_handle_typ* list, const char* path, bool upper_sections, bool on_disk = false) {
    ULVLIST_init(list);
    ULVLIST_node* list_tail = nullptr;
    return walk_sectioned(
        path, upper_sections,
        [&](GM_PARAM_subtable& open) {
            if (append_after(list, &list_tail, &open, sizeof open) == GM_RC_OK) return GM_RC_OK;
            ULVLIST_clear(&open.entries);
            return GM_RC_FAIL;
        },
        nullptr, on_disk);
}

// Nodes of the thread's cleared key/value lists, kept for its next entries (appended, or read from
// a file): a caller that builds or reads and clears a list for every item of a long run (an order
// per job, a job's status file per pass, a procid file read by each step of a verb) takes no
// memory for each entry. Only nodes of short entries are kept, and no more than a budget of
// memory per thread: enough for a table of several hundred entries, which would otherwise take
// two blocks for each entry beyond the first few at every reading. The rest are freed as before.
class SpareNodes {
public:
    SpareNodes() = default;
    SpareNodes(const SpareNodes&) = delete;
    SpareNodes& operator=(const SpareNodes&) = delete;
    ~SpareNodes() {
        while (ULVLIST_node* node = take()) {
            std::free(node->data);
            std::free(node);
        }
        std::free(kept_);
        kept_ = nullptr;
        gone_ = true;   // lists cleared by later thread-exit code free their nodes
    }
    ULVLIST_node* take() {
        if (count_ == 0) return nullptr;
        const Kept kept = kept_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(kept.node, sizeof *kept.node);
        bytes_ -= cost(kept.node);
        blocks_ -= kept.data != nullptr ? 2 : 1;
        return kept.node;
    }
    // The heap blocks held: the kept nodes, their entries' blocks and the record of them.
    std::size_t blocks() const { return blocks_ + (kept_ != nullptr ? 1 : 0); }
    // false when the node is not kept (the caller frees it).
    bool keep(ULVLIST_node* node) {
        if (gone_ || count_ >= kMax || node->len > kLongest || bytes_ + cost(node) > kBudget) return false;
        // The list of kept nodes is made at the first one kept, at its full size: a thread that
        // never clears a list holds none of it.
        if (kept_ == nullptr) {
            kept_ = static_cast<Kept*>(std::calloc(kMax, sizeof(Kept)));
            if (kept_ == nullptr) return false;
        }
        node->prev = nullptr;
        node->next = nullptr;
        bytes_ += cost(node);
        blocks_ += node->data != nullptr ? 2 : 1;
        // The node and its block are listed here, outside the node: the leak checker does not
        // follow pointers held in memory that is out of bounds.
        kept_[count_++] = Kept{node, node->data};
        // Out of bounds to the address checker while kept, as a freed node would be: a use of a
        // node of a cleared list is still caught.
        ASAN_POISON_MEMORY_REGION(node, sizeof *node);
        return true;
    }

private:
    static constexpr int kMax = 1024;
    static constexpr std::uint32_t kLongest = 512;    // blob bytes: a key and a short value
    static constexpr std::size_t kBudget = 64 * 1024;   // bytes of the nodes and blocks kept
    // What a kept node holds of memory: the node and the block of the entry it last held.
    static std::size_t cost(const ULVLIST_node* node) { return sizeof *node + node->len + 1; }
    struct Kept {
        ULVLIST_node* node;
        char* data;
    };
    Kept* kept_ = nullptr;
    int count_ = 0;
    std::size_t bytes_ = 0;
    std::size_t blocks_ = 0;
    bool gone_ = false;
};
thread_local SpareNodes t_spare;

ULVLIST_node* take_kept_node() { return t_spare.take(); }

}  // namespace

std::size_t gm_param::kept_node_blocks() { return t_spare.blocks(); }

namespace {

// Appends the blob in a kept node (its block grown when too small); false when there is none or
// the block cannot grow, and nothing changed.
bool append_spare(ULVLIST_handle_typ* list, const char* blob, std::size_t length) {
    ULVLIST_node* node = t_spare.take();
    if (node == nullptr) return false;
    // node->len is the length of the entry the block last held: the block holds at least that.
    char* data = length <= node->len ? node->data : static_cast<char*>(std::realloc(node->data, length + 1));
    if (data == nullptr) {
        std::free(node->data);
        std::free(node);
        return false;
    }
    std::memcpy(data, blob, length);
    data[length] = '\0';
    node->data = data;
    node->len = static_cast<std::uint32_t>(length);
    ULV_list_link_last(list, last_node(list), node);
    return true;
}

const char* value_too_long_check(const char* value) {
    if (value != nullptr && std::strlen(value) > GM_PARAM_VALUE_MAX) {
        OS_DIAG_TRACE(4, "value too long: %d - truncated", static_cast<int>(GM_PARAM_VALUE_MAX + 1));
    }
    return value != nullptr ? value : "";
}

}  // namespace

// ---- Parser and readers

int GM_param_parse_str(ULVLIST_handle_typ* list, const char* line) {
    if (list == nullptr || line == nullptr) return GM_RC_FAIL;
    return parse_line(list, line, false, true, nullptr, nullptr);
}

int GM_param_parse_str_option1(ULVLIST_handle_typ* list, const char* line, int force_upper_case) {
    if (list == nullptr || line == nullptr) return GM_RC_FAIL;
    return parse_line(list, line, true, force_upper_case != 0, nullptr, nullptr);
}

int GM_PARAM_load_file(ULVLIST_handle_typ* list, const char* path) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    return load_plain(list, path, false, true);
}

int gm_param::load_file_again(ULVLIST_handle_typ* list, const char* path, bool option1, bool on_disk,
                              std::size_t size) {
    return load_plain(list, path, option1, !option1, true, on_disk, size);
}

int gm_param::load_sectioned_file(ULVLIST_handle_typ* list, const char* path, bool upper_sections, bool on_disk) {
    return load_sectioned(list, path, upper_sections, on_disk);
}

int GM_PARAM_load_file_option1(ULVLIST_handle_typ* list, const char* path, int force_upper_case) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    return load_plain(list, path, true, force_upper_case != 0);
}

int GM_PARAM_reload_file_option1(ULVLIST_handle_typ* list, const char* path, int force_upper_case,
                                 std::size_t size) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    return reload_whole(list, path, size, true, force_upper_case != 0);
}

int GM_PARAM_reload_file(ULVLIST_handle_typ* list, const char* path, std::size_t size) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    return reload_whole(list, path, size, false, true);
}

int GM_PARAM_reload_text(ULVLIST_handle_typ* list, std::string* text, const char* path) {
    if (list == nullptr || text == nullptr || path == nullptr) return GM_RC_FAIL;
    TextLines gets(*text);
    parse_lines(list, gets, path, false, true, true);
    return GM_RC_OK;
}

int GM_PARAM_subtable_load_file(ULVLIST_handle_typ* list, const char* path) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    return load_sectioned(list, path, true);
}

int GM_PARAM_subtable_load_file_option1(ULVLIST_handle_typ* list, const char* path, int upper_sections) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    return load_sectioned(list, path, upper_sections != 0);
}

int GM_PARAM_subtable_each_in_file(const char* path, int (*fn)(GM_PARAM_subtable* section, void* context),
                                   void* context) {
    if (path == nullptr || fn == nullptr) return GM_RC_FAIL;
    // The entries of a section are not kept: their nodes carry the next section's.
    ULVLIST_node* spare = nullptr;
    const int walked = walk_sectioned(
        path, true,
        [&](GM_PARAM_subtable& open) {
            const int rc = fn(&open, context);
            if (ULVLIST_node* last = last_node(&open.entries)) {
                last->next = spare;
                if (spare != nullptr) spare->prev = last;
                spare = open.entries.head;
            }
            open.entries = ULVLIST_handle_typ{};
            return rc == GM_RC_OK ? GM_RC_OK : GM_RC_FAIL;
        },
        &spare);
    if (spare != nullptr) {
        ULVLIST_handle_typ left{1, spare, nullptr};
        ULVLIST_clear(&left);
    }
    return walked;
}

int GM_PARAM_file_shape_of(const char* path, GM_PARAM_file_shape* shape) {
    if (path == nullptr || shape == nullptr) return GM_RC_FAIL;
    *shape = GM_PARAM_file_shape{};
    ULVLIST_handle_typ list{};
    int rc = GM_PARAM_load_file_option1(&list, path, 0);
    if (rc != GM_RC_OK) return rc;
    shape->loose_entries = list.count > 0;
    GM_PARAM_list_clear(&list);
    rc = GM_PARAM_subtable_load_file(&list, path);
    if (rc != GM_RC_OK) return rc;
    shape->sections = list.count > 0;
    GM_PARAM_subtable_list_clear(&list);
    return GM_RC_OK;
}

// ---- Writers

namespace {

// Only a name in DATA can stand for a registry-backed table (the file layer maps no other).
bool may_be_registry_backed(const char* path) { return std::strstr(path, "DATA\\") != nullptr; }

// The whole list written to a disk file as a committing stream of the file layer writes it (made
// with the file layer's permission bits, owner-only for a file of private values, truncated,
// written, committed to the disk), with one open, one write and one sync: no stream, no buffer of
// its own.
// kept: the text of the list's entries already rendered, else NULL.
int save_disk(ULVLIST_handle_typ* list, const char* path, const std::string* kept = nullptr) {
    const bool owner_only = OS_FILE_is_private_file(path);
    const int fd = plat::open(path, O_WRONLY | O_CREAT | O_TRUNC, owner_only ? plat::kOwnerOnlyMode : plat::kNewFileMode);
    if (fd < 0) {
        OS_DIAG_TRACE(2, "%s failed to open file: %s. errno=%d", "GM_PARAM_list_save", path, errno);
        return GM_RC_FAIL;
    }
    if (owner_only) (void)plat::keep_owner_only(fd);
    std::string rendered;
    if (kept == nullptr) render_plain(list, &rendered, nullptr);
    const std::string& text = kept != nullptr ? *kept : rendered;
    bool ok = plat::write_whole(fd, text);
    if (ok && plat::sync_descriptor(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok ? GM_RC_OK : GM_RC_FAIL;
}

}  // namespace

int GM_PARAM_list_save(ULVLIST_handle_typ* list, const char* path) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    if (!may_be_registry_backed(path)) {
        const int rc = save_disk(list, path);
        OS_DIAG_TRACE(3, "%s ended %s, file: %s ", "GM_PARAM_list_save", rc == GM_RC_OK ? "SUCCESS" : "FAIL", path);
        return rc;
    }
    fd_reg* file = nullptr;
    int rc = OS_FILE_fopen(path, &file, OS_FILE_WRITE);
    if (rc != GM_RC_OK) return rc;
    rc = write_plain(file, list);
    OS_FILE_fclose(file);
    OS_DIAG_TRACE(3, "%s ended %s, file: %s ", "GM_PARAM_list_save", rc == GM_RC_OK ? "SUCCESS" : "FAIL", path);
    return rc;
}

int GM_PARAM_list_save_kept(ULVLIST_handle_typ* list, const char* path, GM_PARAM_list_text* kept) {
    if (kept == nullptr || path == nullptr || may_be_registry_backed(path)) return GM_PARAM_list_save(list, path);
    if (list == nullptr) return GM_RC_FAIL;
    // A digest of the entries is cheaper than their text: the text is made again only when the
    // entries differ from those it was made from.
    const std::uint64_t digest = entries_digest(list);
    if (!kept->held || kept->digest != digest) {
        kept->text.clear();
        render_plain(list, &kept->text, nullptr);
        kept->digest = digest;
        kept->held = true;
    }
    const int rc = save_disk(list, path, &kept->text);
    OS_DIAG_TRACE(3, "%s ended %s, file: %s ", "GM_PARAM_list_save", rc == GM_RC_OK ? "SUCCESS" : "FAIL", path);
    return rc;
}

int GM_PARAM_subtable_list_save(ULVLIST_handle_typ* list, const char* path) {
    return gm_param::save_sectioned_file(list, path, nullptr);
}

int gm_param::save_sectioned_file(ULVLIST_handle_typ* list, const char* path, bool* on_disk) {
    if (on_disk != nullptr) *on_disk = false;
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    fd_reg* file = nullptr;
    int rc = OS_FILE_fopen(path, &file, OS_FILE_WRITE);
    if (rc != GM_RC_OK) return rc;
    if (on_disk != nullptr) *on_disk = !file->registry_backed;
    ULVLIST_handle_typ walk = *list;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    if (!file->registry_backed && file->stream != nullptr) {
        // A disk file: the lines the stream would be given, put together here and written at once.
        std::string text;
        while (ULVLIST_next_ptr(&walk, &data, &len) == GM_RC_OK) {
            const auto* st = static_cast<const GM_PARAM_subtable*>(data);
            text.append("[").append(st->name).append("]\n");
            ULVLIST_handle_typ entries = st->entries;
            ULVLIST_reset(&entries);
            while (ULVLIST_next_ptr(&entries, &data, &len) == GM_RC_OK) {
                const auto* e = static_cast<const GM_PARAM_entry*>(data);
                const std::size_t key_length = std::strlen(e->key);
                text.append(e->key, key_length);
                if (key_length < 64) text.append(64 - key_length, ' ');
                text.append("  ").append(e->value, ::strnlen(e->value, GM_PARAM_SAVE_VALUE_MAX)).push_back('\n');
            }
        }
        rc = write_text(file, text);
        OS_FILE_fclose(file);
        return rc;
    }
    while (rc == GM_RC_OK && ULVLIST_next_ptr(&walk, &data, &len) == GM_RC_OK) {
        auto* st = static_cast<GM_PARAM_subtable*>(data);
        if (OS_FILE_fputs(file, "[%s]\n", st->name) != GM_RC_OK) {
            rc = GM_RC_FAIL;
            break;
        }
        ULVLIST_handle_typ entries = st->entries;
        ULVLIST_reset(&entries);
        while (ULVLIST_next_ptr(&entries, &data, &len) == GM_RC_OK) {
            const auto* e = static_cast<const GM_PARAM_entry*>(data);
            if (OS_FILE_fputs(file, "%-*s  %.*s\n", 64, e->key, GM_PARAM_SAVE_VALUE_MAX, e->value) != GM_RC_OK) break;
        }
    }
    OS_FILE_fclose(file);
    return rc;
}

int GM_PARAM_subtable_list_save_option(ULVLIST_handle_typ* list, const char* path, const char* separator) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    if (separator == nullptr) separator = "";
    fd_reg* file = nullptr;
    int rc = OS_FILE_fopen(path, &file, OS_FILE_WRITE);
    if (rc != GM_RC_OK) return rc;
    ULVLIST_handle_typ walk = *list;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    bool first = true;
    while (ULVLIST_next_ptr(&walk, &data, &len) == GM_RC_OK) {
        auto* st = static_cast<GM_PARAM_subtable*>(data);
        OS_FILE_fputs(file, first ? "[%s]\n" : "\n[%s]\n", st->name);
        first = false;
        ULVLIST_handle_typ entries = st->entries;
        ULVLIST_reset(&entries);
        while (ULVLIST_next_ptr(&entries, &data, &len) == GM_RC_OK) {
            const auto* e = static_cast<const GM_PARAM_entry*>(data);
            OS_FILE_fputs(file, "%s%s%s%s", e->key, separator, e->value, "\n");
        }
    }
    OS_FILE_fclose(file);
    return GM_RC_OK;
}

// ---- Key/value lists

namespace {

// The entry of the list whose key is key, found in one walk that compares whole keys only where
// the first letters match; nullptr when there is none. The list's walk position is left where a
// walk to the entry (or to the end) leaves it.
ULVLIST_node* walk_to_entry(ULVLIST_handle_typ* list, const char* key) {
    list->current = nullptr;
    for (ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        list->current = node;
        const char* entry_key = reinterpret_cast<const GM_PARAM_entry*>(node->data)->key;
        if (entry_key[0] == key[0] && std::strcmp(entry_key, key) == 0) return node;
    }
    return nullptr;
}

}  // namespace

int GM_PARAM_list_set(ULVLIST_handle_typ* list, const char* key, const char* value) {
    if (list == nullptr || key == nullptr) return GM_RC_FAIL;
    value = value_too_long_check(value);
    char blob[kBlobSize];
    std::size_t length = make_entry(blob, key, value);
    if (ULVLIST_node* old = walk_to_entry(list, blob)) {
        // A value no longer than the one it replaces (a flag turned Y or N, a count) is
        // written over it in the entry's block, which holds the old entry and its NUL: no
        // node to allocate and free. The walk is left where a replacement leaves it.
        if (length <= old->len) {
            std::memcpy(old->data, blob, length);
            static_cast<char*>(old->data)[length] = '\0';
            old->len = static_cast<std::uint32_t>(length);
            list->current = old->prev;
            return GM_RC_OK;
        }
        // The new entry goes in first, so the old one is never lost when memory runs out.
        int rc = ULV_list_insert_ptr(list, old, blob, static_cast<std::uint32_t>(length));
        if (rc != GM_RC_OK) return rc;
        ULV_list_delete_ptr(list, old);
        return GM_RC_OK;
    }
    return ULV_list_insert_ptr(list, list->current, blob, static_cast<std::uint32_t>(length));
}

int GM_PARAM_list_insert(ULVLIST_handle_typ* list, const char* key, const char* value) {
    if (list == nullptr || key == nullptr) return GM_RC_FAIL;
    value = value_too_long_check(value);
    char blob[kBlobSize];
    std::size_t length = make_entry(blob, key, value);
    return ULVLIST_insert(list, blob, static_cast<int>(length));
}

int GM_PARAM_list_append(ULVLIST_handle_typ* list, const char* key, const char* value) {
    if (list == nullptr || key == nullptr) return GM_RC_FAIL;
    value = value_too_long_check(value);
    char blob[kBlobSize];
    std::size_t length = make_entry(blob, key, value);
    if (append_spare(list, blob, length)) return GM_RC_OK;
    return ULVLIST_append(list, blob, static_cast<int>(length));
}

int GM_PARAM_list_get_ptr(ULVLIST_handle_typ* list, const char* key, char** value) {
    if (list == nullptr || key == nullptr) return GM_RC_FAIL;
    // One walk that compares whole keys only where the first letters match; it leaves the
    // list's walk position where a walk to the entry (or to the end) would.
    char* fallback = nullptr;
    list->current = nullptr;
    for (ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        list->current = node;
        auto* e = reinterpret_cast<GM_PARAM_entry*>(node->data);
        if (e->key[0] == key[0] && std::strcmp(e->key, key) == 0) {
            if (value != nullptr) *value = e->value;
            return GM_RC_OK;
        }
        if (e->key[0] == 'D' && std::strcmp(e->key, "DEFAULT") == 0) fallback = e->value;
    }
    if (fallback == nullptr) return GM_RC_END;
    OS_DIAG_TRACE(4, "accepting default value for %s", key);
    if (value != nullptr) *value = fallback;
    return GM_RC_OK;
}

int GM_PARAM_list_get(ULVLIST_handle_typ* list, const char* key, char* value, int size) {
    char* found = nullptr;
    int rc = GM_PARAM_list_get_ptr(list, key, &found);
    if (rc != GM_RC_OK) return rc;
    if (value != nullptr && size > 0) GM_STR_copy_cut(value, static_cast<std::size_t>(size), found);
    return GM_RC_OK;
}

int GM_PARAM_list_next(ULVLIST_handle_typ* list, char** key, char** value) {
    if (list == nullptr) return GM_RC_FAIL;
    void* data = nullptr;
    std::uint32_t len = 0;
    int rc = ULVLIST_next_ptr(list, &data, &len);
    if (rc != GM_RC_OK) return rc;
    auto* e = static_cast<GM_PARAM_entry*>(data);
    if (key != nullptr) *key = e->key;
    if (value != nullptr) *value = e->value;
    return GM_RC_OK;
}

int GM_PARAM_list_delete(ULVLIST_handle_typ* list, const char* key) {
    if (list == nullptr || key == nullptr) return GM_RC_FAIL;
    // The entry found is the walk's current one, as ULVLIST_delete takes it.
    return walk_to_entry(list, key) != nullptr ? ULVLIST_delete(list) : GM_RC_END;
}

int GM_PARAM_list_reset(ULVLIST_handle_typ* list) { return ULVLIST_reset(list); }

int GM_PARAM_list_clear(ULVLIST_handle_typ* list) {
    if (list == nullptr || list->head == nullptr) return ULVLIST_clear(list);
    // Kept from the tail back, so that the next list takes them in the order of this one.
    ULVLIST_node* node = last_node(list);
    while (node != nullptr) {
        ULVLIST_node* prev = node->prev;
        if (!t_spare.keep(node)) break;
        --list->count;
        if (prev != nullptr) {
            prev->next = nullptr;
        } else {
            list->head = nullptr;
        }
        node = prev;
    }
    if (list->head != nullptr) return ULVLIST_clear(list);
    list->count = 0;
    list->current = nullptr;
    return GM_RC_OK;
}

int GM_PARAM_list_print(ULVLIST_handle_typ* list) {
    if (list == nullptr) return GM_RC_FAIL;
    ULVLIST_handle_typ walk = *list;
    ULVLIST_reset(&walk);
    const char* table = cached_table_of(list);
    OS_DIAG_trace("List BEGIN");
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&walk, &data, &len) == GM_RC_OK) {
        const auto* e = static_cast<const GM_PARAM_entry*>(data);
        OS_DIAG_trace("\t%s = '%s'", e->key, shown(table, e->key, e->value));
    }
    OS_DIAG_trace("List END");
    return GM_RC_OK;
}

int GM_PARAM_list_merge(ULVLIST_handle_typ* dest, ULVLIST_handle_typ* source, int overwrite) {
    if (dest == nullptr || source == nullptr) return GM_RC_OK;
    ULVLIST_handle_typ walk = *source;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&walk, &data, &len) == GM_RC_OK) {
        const auto* e = static_cast<const GM_PARAM_entry*>(data);
        char* found = nullptr;
        int rc = GM_PARAM_list_get_ptr(dest, e->key, &found);
        if (rc != GM_RC_OK || overwrite != 0) GM_PARAM_list_set(dest, e->key, e->value);
    }
    return GM_RC_OK;
}

int GM_PARAM_list_merge_append(ULVLIST_handle_typ* dest, ULVLIST_handle_typ* source, int overwrite) {
    if (dest == nullptr || source == nullptr) return GM_RC_OK;
    ULVLIST_handle_typ walk = *source;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    char previous[GM_PARAM_KEY_SIZE] = "";
    bool exists = false;
    while (ULVLIST_next_ptr(&walk, &data, &len) == GM_RC_OK) {
        const auto* e = static_cast<const GM_PARAM_entry*>(data);
        bool same_as_previous = std::strcmp(e->key, previous) == 0;
        if (!same_as_previous) {
            char* found = nullptr;
            exists = GM_PARAM_list_get_ptr(dest, e->key, &found) == GM_RC_OK;
        }
        if (!exists || same_as_previous || overwrite == 0) {
            GM_PARAM_list_append(dest, e->key, e->value);
        } else {
            GM_PARAM_list_set(dest, e->key, e->value);
        }
        GM_STR_copy_cut(previous, sizeof previous, e->key);
    }
    return GM_RC_OK;
}

int GM_PARAM_list_filter(ULVLIST_handle_typ* source, ULVLIST_handle_typ* dest, const char* const* names) {
    static const char* const kFunction = "GM_PARAM_list_filter";
    if (source == nullptr || dest == nullptr) {
        OS_DIAG_trace("%s: Failed to filter DSECT list", kFunction);
        return GM_RC_FAIL;
    }
    ULVLIST_handle_typ walk = *source;
    ULVLIST_reset(&walk);
    ULVLIST_node* tail = last_node(dest);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&walk, &data, &len) == GM_RC_OK) {
        const auto* e = static_cast<const GM_PARAM_entry*>(data);
        bool skip = false;
        for (const char* const* n = names; n != nullptr && *n != nullptr; ++n) {
            if (std::strcmp(*n, e->key) == 0) {
                skip = true;
                break;
            }
        }
        if (skip) continue;
        int rc = append_after(dest, &tail, data, len);
        if (rc != GM_RC_OK) {
            OS_DIAG_trace("%s: Failed to filter DSECT list", kFunction);
            return rc;
        }
    }
    return GM_RC_OK;
}

int gm_param::parse_into(ULVLIST_handle_typ* list, const char* line, bool option1, bool force_upper,
                         ULVLIST_node** tail, const char* table) {
    return parse_line(list, line, option1, force_upper, tail, table);
}

gm_param::FileLines::FileLines(const char* path, bool private_lines) : file_(nullptr), owns_(true) {
    os_file_clear_record(&own_);
    if (OS_FILE_is_reg_file(&own_, path, OS_FILE_READ) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to identify if '%s' is registry (mode=%d)", "OS_FILE_fopen", path, OS_FILE_READ);
        return;
    }
    if (own_.registry_backed) {
        OS_DIAG_TRACE(4, "%s started : %s. mode=%d", "OS_FILE_fopen", path, OS_FILE_READ);
        if (private_lines) own_.private_lines = 1;
        file_ = &own_;
        started_ = true;   // line by line through the file layer
        return;
    }
    if (read_found(path, 0, &text_, &own_) != GM_RC_OK) return;
    if (private_lines) own_.private_lines = 1;
    file_ = &own_;
    started_ = true;
    whole_ = true;
}

gm_param::FileLines::~FileLines() {
    if (owns_ && own_.registry_backed) (void)OS_FILE_reg_fclose(&own_);
}

int gm_param::FileLines::operator()(char* buffer, int size) {
    if (!started_) {
        started_ = true;
        whole_ = read_stream(file_, &text_);
    }
    if (!whole_) return OS_FILE_fgets(buffer, size, file_);
    const int rc = next_line(text_, &pos_, buffer, size);
    if (OS_DIAG_level_wanted(5)) os_file_trace_line_read(file_, buffer, rc);
    return rc;
}

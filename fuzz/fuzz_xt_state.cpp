// The extractor's start and stop marks over the configuration table SAP (DATA\SAP.dat) as an
// operator or the installation may leave it: the input is the table file. Starting writes the
// process id into cm\SAP\data\xt_pid.dat and sets START_EXTRACTOR to Y, stopping sets it to N and
// removes both marks. Every other key of the table keeps its value through the two rewrites (cut
// to what a table line can save, carriage returns and blanks that end a value aside), in its
// order, and nothing is left of the marks.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "extractor/src/xt.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"

namespace {

const fuzzsupport::Require require("extractor marks");

// Calls fn(key, value) for each key of a table read into list but START_EXTRACTOR (its value
// into *start_extractor, empty when the key is not there), each value as it comes through a
// rewrite: cut to what a table line can save, and a carriage return before the line end dropped
// with it, blanks that end a value cut (a value written with either loses it on the next load).
template <class Fn>
HARNESS_ONLY void each_key(ULVLIST_handle_typ* list, std::string* start_extractor, Fn&& fn) {
    start_extractor->clear();
    GM_PARAM_list_reset(list);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(list, &key, &value) == 1) {
        std::string_view v = value != nullptr ? value : "";
        if (std::strcmp(key, "START_EXTRACTOR") == 0) {
            if (start_extractor->empty()) start_extractor->assign(v);
            continue;
        }
        if (v.size() > static_cast<std::size_t>(GM_PARAM_SAVE_VALUE_MAX)) v = v.substr(0, GM_PARAM_SAVE_VALUE_MAX);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
        fn(key, v);
    }
}

// The table's keys as the product's table load reads them from the file, START_EXTRACTOR apart:
// each key and its value, each ended by a NUL, one after the other in *keys (its room kept from
// run to run). The reading stays in the thread's table cache, where the start's forced load finds
// the file unchanged since and does not read it again (the same reader, run once).
HARNESS_ONLY void table_keys(const char* table, std::string* keys) {
    keys->clear();
    std::string start_extractor;
    GM_PARAM_table* record = nullptr;
    if (GM_PARAM_load(table, GM_PARAM_LOAD_NOFORCE) == 1 && GM_PARAM_table_find(&record, table) == 1) {
        each_key(&record->entries, &start_extractor, [&](const char* key, std::string_view value) HARNESS_ONLY {
            keys->append(key).push_back('\0');
            keys->append(value).push_back('\0');
        });
    }
}

// Writes the table file as an operator or the installation leaves it, through its name in the
// agent directory (the current one: a short name for the system to walk). With settled, it gets
// a modification time a second back, as a table file left before the extractor starts has: a
// reader may then trust that a later change moves it. The time is set on the descriptor just
// written, before it is closed.
HARNESS_ONLY void write_table(const char* rel, const std::uint8_t* data, std::size_t size, bool settled) {
    int fd = ::open(rel, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {   // the folder is not there yet: the sandbox makes it
        fuzzsupport::Sandbox::get().write(rel, "");
        fd = ::open(rel, O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    require(fd >= 0, "the table cannot be written");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        require(n > 0, "the table cannot be written");
        done += static_cast<std::size_t>(n);
    }
    if (settled) {
        struct timespec times[2] {};
        ::clock_gettime(CLOCK_REALTIME, &times[1]);
        times[1].tv_sec -= 1;
        times[0].tv_nsec = UTIME_OMIT;
        require(::futimens(fd, times) == 0, "the table's time cannot be set");
    }
    require(::close(fd) == 0, "the table cannot be written");
}

// Whether rest begins with s and a NUL; takes both off it.
HARNESS_ONLY bool take(std::string_view* rest, std::string_view s) {
    if (rest->size() <= s.size() || std::memcmp(rest->data(), s.data(), s.size()) != 0 || (*rest)[s.size()] != '\0') {
        return false;
    }
    rest->remove_prefix(s.size() + 1);
    return true;
}

// Whether the table file, as the product saved it, holds the keys of before in their order (its
// START_EXTRACTOR value into *start_extractor). The saved file's bytes, as read just now from
// path, are read with a table reader into list (the nodes of its last reading reused), and
// compared in place.
HARNESS_ONLY bool keeps_keys(ULVLIST_handle_typ* list, const char* path, const std::string& saved, const std::string& before,
                std::string* start_extractor) {
    static std::string text;   // the reader changes what it is given: a copy, its room kept
    text.assign(saved);
    require(GM_PARAM_reload_text(list, &text, path) == 1, "the table cannot be read back");
    std::string_view rest = before;
    bool same = true;
    each_key(list, start_extractor, [&](const char* key, std::string_view value) HARNESS_ONLY {
        same = same && take(&rest, key) && take(&rest, value);
    });
    return same && rest.empty();
}

// Whether a byte may stand in a key of a line the harness reads itself: no NUL, line end,
// blank, tab, '=' or small letter (a reading puts keys in capitals, and the same again changes
// nothing).
HARNESS_ONLY inline bool plain_key_byte(char c) {
    return c != '\0' && c != '\n' && c != ' ' && c != '\t' && c != '=' && !(c >= 'a' && c <= 'z');
}

// Whether text is, line by line, what the table writer makes of the keys of before in their
// order (its START_EXTRACTOR value into *start_extractor): only when every line is a plain one,
// a key of the bytes above neither starting a comment nor naming a section, blanks, and a value
// without NUL, the line far below what a reading cuts. A table reader gives such a line back as
// each_key takes it: the key, and the value with the blanks and carriage returns that end it cut
// (the mark's value, taken as it is, must end with neither). The reader is left to every other
// table, and to one that differs, to tell what changed. False when the text is not all plain or
// does not hold those keys.
HARNESS_ONLY bool plain_keeps_keys(std::string_view text, const std::string& before, std::string* start_extractor) {
    constexpr std::size_t kPlainLine = 1024;
    start_extractor->clear();
    bool mark_seen = false;
    std::string_view rest = before;
    const char* p = text.data();
    const char* const stop = p + text.size();
    while (p != stop) {
        const char* const line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
        if (line_end == nullptr || static_cast<std::size_t>(line_end - p) > kPlainLine) return false;
        const char* k = p;
        while (k != line_end && plain_key_byte(*k)) ++k;
        const std::size_t key_length = static_cast<std::size_t>(k - p);
        if (key_length == 0 || key_length >= GM_PARAM_KEY_SIZE || *p == '#' || k == line_end || *k != ' ') return false;
        const std::string_view key(p, key_length);
        if (const std::size_t open = key.find('['); open != std::string_view::npos &&
                                                    key.find(']', open) != std::string_view::npos) {
            return false;
        }
        while (k != line_end && (*k == ' ' || *k == '\t')) ++k;
        const char* value_end = line_end;
        for (const char* c = k; c != line_end; ++c) {
            if (*c == '\0') return false;
        }
        p = line_end + 1;
        if (key == "START_EXTRACTOR") {
            if (!mark_seen) {
                if (value_end != k && (value_end[-1] == '\r' || value_end[-1] == ' ')) return false;
                start_extractor->assign(k, static_cast<std::size_t>(value_end - k));
                mark_seen = true;
            }
            continue;
        }
        while (value_end != k && (value_end[-1] == '\r' || value_end[-1] == ' ')) --value_end;
        if (!take(&rest, key) || !take(&rest, std::string_view(k, static_cast<std::size_t>(value_end - k)))) {
            return false;
        }
    }
    return rest.empty();
}

// The bytes of the file at rel into *out (its room kept from run to run). A read of a regular
// file that fills less than it was given has reached the end: no second read to find it empty.
// The reads go through room kept from run to run, not a large buffer made on the stack each time.
HARNESS_ONLY bool read_file(const char* rel, std::string* out) {
    out->clear();
    const int fd = ::open(rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static char buf[16384];
    bool ok = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out->append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buf) {
            ok = true;
            break;
        }
    }
    ::close(fd);
    return ok;
}

// Whether the table as the stop saved it (stopped) is the table as the start saved it (started)
// with nothing changed but the mark's value, Y become N: the two differ in that one byte only,
// and it is the value of the one line that names START_EXTRACTOR, a line of the key, blanks,
// the value and blanks. The start's table was read back whole (it held every other key, and Y
// as the mark), so the stop's holds the same keys and N, as a whole read-back would find; when
// this does not hold, the stop's table is read back whole.
HARNESS_ONLY bool only_the_mark_turned_off(std::string_view started, std::string_view stopped) {
    constexpr std::string_view kMark = "START_EXTRACTOR";
    if (started.size() != stopped.size()) return false;
    const std::size_t key = started.find(kMark);
    if (key == std::string_view::npos || started.find(kMark, key + 1) != std::string_view::npos) return false;
    if (key != 0 && started[key - 1] != '\n') return false;
    const std::size_t after = key + kMark.size();
    const std::size_t at = started.find_first_not_of(' ', after);
    if (at == std::string_view::npos || at == after || started[at] != 'Y' || stopped[at] != 'N') return false;
    const std::size_t end = started.find('\n', at);
    if (end == std::string_view::npos || started.find_first_not_of(' ', at + 1) != end) return false;
    // The two are the same bytes before the value and after it.
    return std::memcmp(started.data(), stopped.data(), at) == 0 &&
           std::memcmp(started.data() + at + 1, stopped.data() + at + 1, started.size() - at - 1) == 0;
}

HARNESS_ONLY bool exists(const char* rel) {
    struct stat st {};
    return ::stat(rel, &st) == 0;
}

// The folder of the marks holds neither of them, told by one status of the folder where the
// folder's size counts its entries (the memory file system): the size the folder had at the
// first run, when it held nothing, tells it. Elsewhere, or while something else is there, each
// mark is looked for.
class MarksFolder {
public:
    MarksFolder() {
        fuzzsupport::Sandbox::get().clear_folder(kFolder);
        // A folder whose size moves with a file made in it counts its entries.
        const long empty = size();
        fuzzsupport::Sandbox::get().write("cm/SAP/data/xt_probe", "");
        const long one = size();
        fuzzsupport::Sandbox::get().remove("cm/SAP/data/xt_probe");
        if (empty >= 0 && one >= 0 && one != empty && size() == empty) empty_size_ = empty;
    }
    HARNESS_ONLY bool no_marks() const {
        if (empty_size_ >= 0 && size() == empty_size_) return true;
        return !exists("cm/SAP/data/xt_pid.dat") && !exists("cm/SAP/data/xt_sync");
    }

private:
    static constexpr const char* kFolder = "cm/SAP/data";
    HARNESS_ONLY static long size() {
        struct stat st {};
        return ::stat(kFolder, &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    long empty_size_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    static const MarksFolder marks;
    fuzzsupport::trace_levels_off();
    if (size > 65536) return 0;
    // One run in eight (by the input's size) starts from the table as just written, as the start
    // may find one an operator has only now saved: its forced load then reads the file again, and
    // its save looks at the file itself. The others give the table a time a second back.
    const bool fresh = size % 8 == 4;
    write_table("DATA/SAP.dat", data, size, !fresh);
    // The same runs read the saved tables back through the table reader whatever they hold; the
    // others take a table of plain lines as the harness's own look finds it (plain_keeps_keys).
    const bool through_reader = fresh;
    // Nothing in a run changes the key store: where the table lives (the key store or DATA) is
    // looked up once for the run's reading and the start's and stop's loads and saves, not at each.
    OS_FILE_reg_hold_begin();
    static std::string before;
    table_keys("SAP", &before);
    // One list for both read-backs: the second reuses the first's nodes.
    ULVLIST_handle_typ back;
    ULVLIST_init(&back);

    fuzzsupport::check_rc("XT_MAIN_save_PID", XT_MAIN_save_PID(), {0});
    std::string started;
    require(exists("cm/SAP/data/xt_pid.dat"), "no process-id file while running");
    // The table as the start saved it, kept to tell what the stop changed.
    static std::string started_table;
    static std::string stopped_table;
    require(read_file("DATA/SAP.dat", &started_table), "the table cannot be read back");
    // A table the start saved byte for byte as in the last run, from the same keys, holds them
    // as that run's reading found (the reading gives the same for the same text): it is not read
    // again. The two are kept, their room with them, from the last run that read them.
    static std::string read_before;
    static std::string read_started;
    static bool read_any = false;
    if (!read_any || started_table != read_started || before != read_before) {
        require((!through_reader && plain_keeps_keys(started_table, before, &started)) ||
                    keeps_keys(&back, "DATA/SAP.dat", started_table, before, &started),
                "the start changed another key of the table");
        require(started == "Y", "START_EXTRACTOR is not Y while running");
        read_before.assign(before);
        read_started.assign(started_table);
        read_any = true;
    }

    fuzzsupport::check_rc("XT_MAIN_delete_PID", XT_MAIN_delete_PID(), {0});
    require(marks.no_marks(), "a mark is left after the stop");
    require(read_file("DATA/SAP.dat", &stopped_table), "the table cannot be read back");
    if (!only_the_mark_turned_off(started_table, stopped_table)) {
        std::string stopped;
        require((!through_reader && plain_keeps_keys(stopped_table, before, &stopped)) ||
                    keeps_keys(&back, "DATA/SAP.dat", stopped_table, before, &stopped),
                "the stop changed another key of the table");
        require(stopped == "N", "START_EXTRACTOR is not N after the stop");
    }
    OS_FILE_reg_hold_end();
    GM_PARAM_list_clear(&back);
    // The product keeps the table in the thread's table cache; each run leaves that cache empty,
    // as it found it: a run whose table has more lines than the last one's would otherwise keep
    // more memory than it freed, and be run again to look for a leak.
    GM_PARAM_clear();
    box.check_nothing_outside();
    return 0;
}

// The scripted control module: every entry point of the module interface, answering and
// recording as the script says (the script language is described in scripted_cm.h). Written
// from the entry-point contract (runtime/core/ulvapi_conn.h), independent of the agent. Its builds
// (scripted_cm.h) differ only in the entry points they leave out.
#include "tests/doubles/scripted_cm.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"

// Parses a line-based script into rules, matches incoming entry-point calls against them and
// produces the scripted result, outputs, data streams or lists. The exported entry points pack
// their arguments into a Call and pass it to run(), except ULVAPI_Extended_Length, which weighs
// the rules itself because it returns a text. Rules come from the file named by SCRIPTCM_FILE and
// from scriptcm_script; the file's are weighed first, so a handed rule wins where both set the
// same thing. Shared data sits in one State behind a mutex, which run() lets go during a probe or
// a sleep. A stream or link handle made by OPEN stays registered there until CLOSE, so READ and
// CLOSE build on an earlier OPEN.
#define SCRIPTCM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------------------------------------
// The script

struct Rule {
    std::string object = "*";   // a module-wide call has its name here and operation ""
    // Emptiness matters here: `on JOB` leaves operation "" and can hold only for a module-wide
    // call named JOB, while `on JOB.*` holds for every operation on the object JOB.
    std::string operation = "*";
    std::string action = "*";
    // Name and value pairs that must all be equal to the call's input; the name "@module" stands
    // for the connection's BackEndName.
    std::vector<std::pair<std::string, std::string>> when;
    // How many calls the rule may hold for; a negative number sets no limit.
    int times = -1;
    int used = 0;     // calls the rule held for
    int answered = 0; // calls its outputs answered (for step)

    // The has_ flags tell a directive that was given from a default value. A rule that holds but
    // lacks a directive thus leaves an earlier rule's choice for it in place.
    bool has_note = false;
    std::string note;
    bool has_keep = false;
    std::string keep;
    bool keep_joined = false;
    bool has_rc = false;
    int rc = 0;
    bool has_error = false;
    std::string error;

    bool has_outputs = false;
    std::vector<std::pair<std::string, std::string>> out;   // "out" and "add" lines, in order
    // Runs parallel to out: out_adds[i] is true when out[i] came from an "add" line, so the two
    // must grow together.
    std::vector<bool> out_adds;
    std::vector<std::pair<std::string, std::string>> own;
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    bool echo = false;
    bool fill = false;
    bool parse = false;

    // Set by every stream directive. A stream is taken whole from one rule, so a later rule with
    // only `needroom` also replaces the pieces and the end of an earlier one.
    bool has_stream = false;
    std::vector<std::string> pieces;
    int counted = 0;
    int counted_size = 0;
    bool has_end = false;
    int end_rc = 2;
    std::string end_text;
    // Index, from 0, of the read that fails; -1 matches no read.
    int failat = -1;
    bool needroom = false;
    bool has_link = false;
    std::string link;

    bool has_entries = false;
    std::vector<std::string> entries;
    int generate = 0;
    int generate_length = 0;
    char generate_char = 'f';
    std::string resolved;

    bool probe = false;
    bool has_sleep = false;
    int sleep_ms = 0;
    bool has_append = false;
    std::string append_file;
    std::string append_text;
    bool has_text = false;
    std::string text;
};

struct Script {
    std::vector<Rule> rules;
    // Files that get a copy of each recorded line; they belong to the script and not to a rule.
    std::vector<std::string> calls_files;
};

// Keeps empty parts: "a||b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> split(const std::string& all, char by) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = all.find(by, from);
        out.push_back(all.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// The first word of s (moved out of s) and the rest after one blank.
std::string word(std::string& s) {
    // Without a blank the whole text is the word and s becomes empty. With two blanks in a row the
    // rest starts with the second one, so a value can begin with a blank.
    const std::size_t blank = s.find(' ');
    std::string w = s.substr(0, blank);
    s = blank == std::string::npos ? "" : s.substr(blank + 1);
    return w;
}

bool number(const std::string& s, int* n) {
    if (s.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // The whole text must be used up: "12" is taken and "12x" refused, and a refusal leaves *n as
    // it was.
    if (*end != '\0') return false;
    *n = static_cast<int>(v);
    return true;
}

// A value as written in a script: "\\n", "\\r" and "\\\\" stand for a line end, a carriage return
// and a backslash.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char next = s[++i];
        // Any other escaped character stands for itself, so "\{" becomes "{". Lists are split
        // after this step, which is why "\|" still separates two parts.
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// Fills *script as it goes, so after a failure it holds the rules read before the bad line. Both
// callers parse into a fresh Script and use it only on success.
bool parse_script(const std::string& text, Script* script, std::string* why) {
    std::istringstream in(text);
    // The rule that directives now apply to. It points into script->rules, which may move when it
    // grows, so it is taken anew after each emplace_back.
    Rule* rule = nullptr;
    int line_no = 0;
    auto bad = [&](const std::string& what) {
        *why = "line " + std::to_string(line_no) + ": " + what;
        return false;
    };
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        while (!line.empty() && (line.back() == '\r')) line.pop_back();
        std::size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
        // Only leading blanks and a trailing carriage return go; blanks at the end of a line stay
        // part of its value.
        line = line.substr(lead);
        if (line.empty() || line[0] == '#') continue;
        std::string rest = line;
        const std::string key = word(rest);
        // Done after the text was cut into lines, so an escaped line end lands inside the value
        // and does not start a new directive.
        rest = unescape(rest);
        if (key == "on") {
            script->rules.emplace_back();
            rule = &script->rules.back();
            const std::string what = word(rest);
            const std::size_t dot = what.find('.');
            if (what.empty()) return bad("'on' needs a call");
            if (dot == std::string::npos) {
                rule->object = what;
                rule->operation = "";
            } else {
                rule->object = what.substr(0, dot);
                rule->operation = what.substr(dot + 1);
                static const std::set<std::string> ops = {"*", "ACTION", "OPEN", "READ", "WRITE", "CLOSE"};
                if (ops.count(rule->operation) == 0) return bad("unknown operation '" + rule->operation + "'");
            }
            // Without an action the rule keeps "*". The action is compared for ACTION calls only.
            if (!rest.empty()) rule->action = word(rest);
            continue;
        }
        // Handled before the check for a current rule, so this directive may stand above the first
        // 'on'.
        if (key == "calls") {
            if (rest.empty()) return bad("'calls' needs a file");
            script->calls_files.push_back(rest);
            continue;
        }
        if (rule == nullptr) return bad("'" + key + "' before any 'on'");
        if (key == "when") {
            const std::string name = word(rest);
            // An empty value is allowed and holds when the attribute is missing, null or empty, as
            // value_of gives "" for all three.
            rule->when.emplace_back(name, rest);
        } else if (key == "times") {
            if (!number(rest, &rule->times)) return bad("'times' needs a number");
        } else if (key == "note") {
            rule->has_note = true;
            rule->note = rest;
        } else if (key == "keep") {
            if (rest.empty()) return bad("'keep' needs a slot");
            rule->has_keep = true;
            rule->keep = rest;
        } else if (key == "joined") {
            // Sets has_keep as well, so 'joined' and 'keep' may come in either order within a
            // rule.
            rule->has_keep = true;
            rule->keep_joined = true;
        } else if (key == "rc") {
            if (!number(rest, &rule->rc)) return bad("'rc' needs a number");
            rule->has_rc = true;
        } else if (key == "error") {
            rule->has_error = true;
            rule->error = rest;
        } else if (key == "out" || key == "add") {
            const std::string name = word(rest);
            if (name.empty()) return bad("'" + key + "' needs a name");
            rule->has_outputs = true;
            rule->out.emplace_back(name, rest);
            rule->out_adds.push_back(key == "add");
        } else if (key == "own") {
            const std::string name = word(rest);
            if (name.empty()) return bad("'own' needs a name");
            rule->has_outputs = true;
            rule->own.emplace_back(name, rest);
        } else if (key == "step") {
            const std::string name = word(rest);
            if (name.empty()) return bad("'step' needs a name");
            rule->has_outputs = true;
            rule->steps.emplace_back(name, split(rest, '|'));
        } else if (key == "echo" || key == "fill" || key == "parse") {
            rule->has_outputs = true;
            (key == "echo" ? rule->echo : key == "fill" ? rule->fill : rule->parse) = true;
        } else if (key == "pieces") {
            rule->has_stream = true;
            // An empty list differs from the single empty part that split would give. With an
            // 'end' line, no pieces means the first read meets the end, while one empty piece
            // would first give a read of "" with result 0.
            rule->pieces = rest.empty() ? std::vector<std::string>{} : split(rest, '|');
        } else if (key == "counted") {
            rule->has_stream = true;
            const std::string count = word(rest);
            if (!number(count, &rule->counted) || !number(rest, &rule->counted_size))
                return bad("'counted' needs a count and a size");
        } else if (key == "end") {
            rule->has_stream = true;
            rule->has_end = true;
            // word() takes the result off rest first; what is left becomes the text of the end.
            if (!number(word(rest), &rule->end_rc)) return bad("'end' needs a result");
            rule->end_text = rest;
        } else if (key == "failat") {
            rule->has_stream = true;
            if (!number(rest, &rule->failat)) return bad("'failat' needs a number");
        } else if (key == "needroom") {
            rule->has_stream = true;
            rule->needroom = true;
        } else if (key == "link") {
            rule->has_stream = true;
            rule->has_link = true;
            rule->link = rest;
        } else if (key == "entry") {
            rule->has_entries = true;
            rule->entries.push_back(rest);
        } else if (key == "generate") {
            rule->has_entries = true;
            const std::string count = word(rest);
            const std::string length = word(rest);
            // The size check comes after both words were taken, so exactly one character must
            // remain for the names.
            if (!number(count, &rule->generate) || !number(length, &rule->generate_length) || rest.size() != 1)
                return bad("'generate' needs a count, a length and one character");
            rule->generate_char = rest[0];
        } else if (key == "resolved") {
            rule->has_entries = true;
            rule->resolved = rest;
        } else if (key == "probe") {
            rule->probe = true;
        } else if (key == "sleep") {
            if (!number(rest, &rule->sleep_ms)) return bad("'sleep' needs milliseconds");
            rule->has_sleep = true;
        } else if (key == "append") {
            rule->has_append = true;
            rule->append_file = word(rest);
            rule->append_text = rest;
        } else if (key == "text") {
            rule->has_text = true;
            rule->text = rest;
        } else {
            return bad("unknown directive '" + key + "'");
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The module's state (never destroyed: the host may call in while the process ends)

struct State {
    // run() frees the mutex for other threads during a probe or sleep only if its thread holds it
    // once, so enter run() without holding it.
    std::recursive_mutex lock;
    Script handed;           // through scriptcm_script
    Script from_file;        // from SCRIPTCM_FILE
    std::string file_seen;   // the file's name, time and size when last read
    std::string error;
    std::string calls;
    // Slot name to "name=value" lines; a later call that keeps into the same slot replaces them.
    std::map<std::string, std::string> kept;
    std::string written;
    // The largest value_size of a TEXT area seen by READ, terminator included.
    int max_room = 0;
    void (*probe)() = nullptr;
    // Handles given out and not yet closed. READ and CLOSE look a handle up here before they cast
    // it, and the set it is in tells how it must be freed.
    std::set<void*> streams;
    std::set<void*> links;
};

// Made once and never freed: threads may call the module until the process ends. A build loaded
// under another name and unloaded again leaves its state behind on purpose, so the leak checker
// is told not to count it.
State& state() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static auto& s = [] () -> State& {
        auto* made = new State;
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(made);
#endif
        return *made;
    }();
    return s;
}

// Brings from_file up to date with the file; the caller holds the lock. Re-reading builds new
// rules, so their counters for 'times' and 'step' start from zero again.
void refresh_file(State& s) {
    const char* path = std::getenv("SCRIPTCM_FILE");
    // Taking the variable away drops the file's rules at the next call.
    if (path == nullptr || path[0] == '\0') {
        s.from_file = Script{};
        s.file_seen.clear();
        return;
    }
    struct stat st {};
    std::string seen = path;
    // When the file cannot be examined the stamp is the path alone. Once the file appears, inode,
    // time and size join the stamp, it differs, and the file is read.
    if (::stat(path, &st) == 0) {
        seen += " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                std::to_string(st.st_size);
    }
    if (seen == s.file_seen) return;
    // Remembered before reading and parsing, so a file with a bad line is reported once per change
    // and not on each call.
    s.file_seen = seen;
    s.from_file = Script{};
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    Script read;
    std::string why;
    // Parsed into a separate Script so that a bad line leaves the file with no rules at all, not
    // with those above the line.
    if (parse_script(text, &read, &why)) {
        s.from_file = std::move(read);
    } else {
        std::fprintf(stderr, "scripted module: %s: %s\n", path, why.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Attribute lists

Attr* find(AttrList* list, const char* name) {
    // A null list or array counts as empty, which lets callers pass the output list of calls that
    // have none. Among attributes of the same name the first is found.
    if (list == nullptr || list->Attributes == nullptr) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        if (list->Attributes[i].name != nullptr && std::strcmp(list->Attributes[i].name, name) == 0)
            return &list->Attributes[i];
    }
    return nullptr;
}

// A missing attribute, a null value and an empty value all read as "", so rules cannot tell them
// apart.
std::string value_of(AttrList* list, const char* name) {
    Attr* a = find(list, name);
    return a != nullptr && a->value != nullptr ? a->value : "";
}

// Writes text into the attribute's area, cut to its room.
bool put(Attr* a, const std::string& text) {
    // False means there is no area to write to. A text that had to be cut still counts as written.
    if (a == nullptr || a->value == nullptr || a->value_size == 0) return false;
    // value_size includes the terminator: with 5, "abcdef" becomes "abcd"; with 1, only the
    // terminator fits.
    const std::size_t room = a->value_size - 1u;
    const std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(a->value, text.data(), n);
    a->value[n] = '\0';
    return true;
}

// One attribute in one block "name\0value\0" of the C heap, as ReleaseAttr frees it.
Attr own_attr(const std::string& name, const std::string& value) {
    // The two extra bytes are the terminators. For "A" and "xyz" the block has 6 bytes, the value
    // starts at offset 2 and value_size is 4. The name is the start of the block, so freeing the
    // name frees the value too, and the value must not be freed by itself.
    auto* block = static_cast<char*>(std::malloc(name.size() + value.size() + 2));
    std::memcpy(block, name.c_str(), name.size() + 1);
    std::memcpy(block + name.size() + 1, value.c_str(), value.size() + 1);
    return Attr{block, block + name.size() + 1, static_cast<std::uint16_t>(value.size() + 1)};
}

// ---------------------------------------------------------------------------------------------
// One call

std::int64_t now_us() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    // Microseconds since the epoch, with the nanoseconds rounded down: 2 s and 3500 ns give
    // 2000003.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct Call {
    std::string object;      // module-wide: the call's name
    std::string operation;   // "" for a module-wide call
    std::string action;
    BeConnection* connection = nullptr;
    AttrList* in = nullptr;
    AttrList* out = nullptr;
    ULVError* err = nullptr;
    // Taken when the Call is made, before the wait for the lock, so {@start} to {@end} can include
    // waiting, probe and sleep.
    std::int64_t start = now_us();
    // Texts of the outputs by the name used in the script, for {>NAME}. They are the full texts,
    // even where the attribute's area cut them.
    std::map<std::string, std::string> wrote;

    // The name used for {@call}: object JOB with READ gives "JOB_DATA_READ". at() throws for an
    // operation outside this table, so a new operation needs an entry here.
    std::string name() const {
        if (operation.empty()) return object;
        static const std::map<std::string, std::string> ops = {
            {"ACTION", "ACTION"}, {"OPEN", "DATA_OPEN"}, {"READ", "DATA_READ"}, {"WRITE", "DATA_WRITE"},
            {"CLOSE", "DATA_CLOSE"}};
        return object + "_" + ops.at(operation);
    }
};

// "*" is a wildcard only as the whole pattern; "J*" matches nothing but the text "J*".
bool matches(const std::string& pattern, const std::string& what) { return pattern == "*" || pattern == what; }

bool holds(const Rule& r, const Call& c) {
    if (!matches(r.object, c.object)) return false;
    // Keeps module-wide calls and object operations apart, so `on *` does not catch JOB_ACTION and
    // `on *.*` does not catch Connect.
    if (c.operation.empty() != r.operation.empty()) return false;
    if (!c.operation.empty() && !matches(r.operation, c.operation)) return false;
    if (c.operation == "ACTION" && !matches(r.action, c.action)) return false;
    for (const auto& [name, value] : r.when) {
        // A call without a connection has the module name "", so a rule that asks for a certain
        // module does not hold for it.
        const std::string given = name == "@module" ? (c.connection != nullptr ? c.connection->BackEndName : "")
                                                    : value_of(c.in, name.c_str());
        if (given != value) return false;
    }
    return true;
}

// Each attribute is written with a blank before it, as " A=1 B=2"; a null name or value shows as
// empty text and an empty list gives "".
std::string all_of(const AttrList* list) {
    std::string out;
    for (int i = 0; list != nullptr && list->Attributes != nullptr && i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        out += std::string(" ") + (a.name != nullptr ? a.name : "") + "=" + (a.value != nullptr ? a.value : "");
    }
    return out;
}

// Replaces {...} placeholders from the call. The text put in is not expanded again, so braces
// inside an attribute's value come out as they are.
std::string expand(const std::string& text, const Call& c) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
        // A brace without a closing one is ordinary text.
        if (close == std::string::npos) {
            out += text[i];
            continue;
        }
        const std::string key = text.substr(i + 1, close - i - 1);
        // Moves to the closing brace; the loop's own step then goes past it.
        i = close;
        if (key == "@module") {
            out += c.connection != nullptr ? c.connection->BackEndName : "";
        } else if (key == "@object") {
            out += c.object;
        } else if (key == "@action") {
            out += c.action;
        } else if (key == "@call") {
            out += c.name();
        } else if (key == "@room") {
            // The characters that fit in the TEXT area without the terminator: value_size 100
            // gives 99, and a missing area gives 0.
            Attr* a = find(c.out, "TEXT");
            out += std::to_string(a != nullptr && a->value_size > 0 ? a->value_size - 1 : 0);
        } else if (key == "@params") {
            out += c.connection != nullptr ? all_of(&c.connection->Attributes) : "";
        } else if (key == "@in") {
            out += all_of(c.in);
        } else if (key == "@pid") {
            out += std::to_string(::getpid());
        } else if (key == "@start") {
            out += std::to_string(c.start);
        } else if (key == "@end") {
            // The time of this expansion, so its meaning depends on the directive: most notes are
            // expanded before a probe or sleep, outputs and append lines after them.
            out += std::to_string(now_us());
        } else if (!key.empty() && key[0] == '>') {
            // {>NAME} gives what an output wrote, under the name in the script, so an output "#0"
            // is read with {>#0}. Nothing is put in when no such output was written.
            auto it = c.wrote.find(key.substr(1));
            if (it != c.wrote.end()) out += it->second;
        } else {
            // A default may follow a question mark: {RUNNO?1} gives the input's RUNNO, or "1" when
            // it is missing or empty.
            const std::size_t q = key.find('?');
            std::string v = value_of(c.in, key.substr(0, q).c_str());
            if (v.empty() && q != std::string::npos) v = key.substr(q + 1);
            out += v;
        }
    }
    return out;
}

// What the rules decide for one call: for each thing, the last rule that holds and sets it.
struct Decision {
    // These pointers lead into the rule vectors of the scripts, so they hold only while those
    // vectors are neither replaced nor grown.
    const Rule* note = nullptr;
    const Rule* keep = nullptr;
    const Rule* result = nullptr;
    // Not const, since answering advances the rule's answered count, which picks the value of each
    // 'step'.
    Rule* outputs = nullptr;
    const Rule* stream = nullptr;
    const Rule* entries = nullptr;
    const Rule* probe = nullptr;
    const Rule* sleep = nullptr;
    const Rule* append = nullptr;
    const Rule* text = nullptr;
};

// Walks the rules in order and lets later ones overwrite. Calling it for a second script with the
// same Decision therefore puts that script's rules above the first's.
void decide_in(Script& script, const Call& c, Decision* d) {
    for (Rule& r : script.rules) {
        if (!holds(r, c)) continue;
        // A used-up rule is passed over and an earlier one shows through again. With `rc 0` first
        // and a later rule of `times 1` and `rc 8`, the first call gives 8 and the next gives 0.
        if (r.times >= 0 && r.used >= r.times) continue;
        // Counts each call the rule holds for, even when later rules override all it sets.
        ++r.used;
        if (r.has_note) d->note = &r;
        if (r.has_keep) d->keep = &r;
        if (r.has_rc || r.has_error) d->result = &r;
        if (r.has_outputs) d->outputs = &r;
        if (r.has_stream) d->stream = &r;
        if (r.has_entries) d->entries = &r;
        if (r.probe) d->probe = &r;
        if (r.has_sleep) d->sleep = &r;
        if (r.has_append) d->append = &r;
        if (r.has_text) d->text = &r;
    }
}

void record(State& s, const std::string& line) {
    // Callers hold the lock, which keeps lines of parallel calls whole and in the same order here
    // and in the files.
    s.calls += line + "\n";
    for (const Script* script : {&s.from_file, &s.handed}) {
        for (const std::string& file : script->calls_files) {
            // Opened and closed for each line, so the line is handed to the system before the call
            // returns. A file that cannot be opened is passed over; the line is still in s.calls.
            if (std::FILE* f = std::fopen(file.c_str(), "a")) {
                std::fprintf(f, "%s\n", line.c_str());
                std::fclose(f);
            }
        }
    }
}

void keep(State& s, const Rule& r, const Call& c) {
    const AttrList* in = c.in;
    std::vector<std::pair<std::string, std::string>> kept;
    for (int i = 0; in != nullptr && in->Attributes != nullptr && i < in->count; ++i) {
        const Attr& a = in->Attributes[i];
        // An attribute without a name is left out.
        if (a.name == nullptr) continue;
        const std::string v = a.value != nullptr ? a.value : "";
        bool merged = false;
        for (auto& [name, value] : kept) {
            // With 'joined', A=1 and A=2 become the one line "A=1|2" at the place of the first A;
            // otherwise they stay two lines in the order given.
            if (r.keep_joined && name == a.name) {
                value += "|" + v;
                merged = true;
            }
        }
        if (!merged) kept.emplace_back(a.name, v);
    }
    std::string lines;
    for (const auto& [name, value] : kept) lines += name + "=" + value + "\n";
    // The slot name may hold placeholders, so calls for different objects can be kept apart, as
    // with "{@object}".
    s.kept[expand(r.keep, c)] = lines;
}

void append_line(const std::string& file, const std::string& line) {
    const std::string all = line + "\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    // The line goes out in one write on a descriptor opened with O_APPEND, so it is placed at the
    // file's end as it is at that moment, even when another process appends too.
    if (::write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size()))
        std::fprintf(stderr, "scripted module: a line for %s was lost\n", file.c_str());
    ::close(fd);
}

// The output list a copy of itself in the module's own storage, with name added.
void add_output(AttrList* out, const std::string& name, const std::string& text) {
    const int n = out->count + 1;
    auto* attrs = static_cast<Attr*>(std::calloc(static_cast<std::size_t>(n), sizeof(Attr)));
    // Every entry gets a block of its own, because ReleaseAttr frees each name and then the array.
    // An entry that still pointed into the caller's memory would make that free invalid.
    for (int i = 0; i < out->count; ++i) {
        const Attr& a = out->Attributes[i];
        attrs[i] = own_attr(a.name != nullptr ? a.name : "", a.value != nullptr ? a.value : "");
    }
    attrs[n - 1] = own_attr(name, text);
    out->Attributes = attrs;
    out->count = n;
    out->current = 0;
}

// Writes the rule's outputs; false when an area is refused.
bool answer_outputs(Rule& r, Call& c) {
    AttrList* out = c.out;
    // Taken once for all steps of this answer, so they move on together: the first answer uses
    // index 0.
    const int n = r.answered++;
    for (std::size_t i = 0; i < r.out.size(); ++i) {
        const std::string& name = r.out[i].first;
        const std::string text = expand(r.out[i].second, c);
        Attr* a = nullptr;
        // "#2" names the third attribute by position, which reaches entries whose names are
        // missing or repeated.
        if (name[0] == '#') {
            const int at = std::atoi(name.c_str() + 1);
            if (out != nullptr && at < out->count) a = &out->Attributes[at];
        } else {
            a = find(out, name.c_str());
        }
        if (put(a, text)) {
            c.wrote[name] = text;
        } else if (r.out_adds[i] && a == nullptr && out != nullptr) {
            // Reached only when the list has no such attribute. One that exists but has no area to
            // write to is left alone, even for an 'add' line.
            add_output(out, name, text);
            c.wrote[name] = text;
        }
    }
    for (const auto& [name, values] : r.steps) {
        // The last value repeats once the list is used up: a|b gives "a", "b", "b" and so on.
        const std::string& v = values[static_cast<std::size_t>(n) < values.size() ? n : values.size() - 1];
        const std::string text = expand(v, c);
        Attr* a = name[0] == '#' ? (out != nullptr && std::atoi(name.c_str() + 1) < out->count
                                        ? &out->Attributes[std::atoi(name.c_str() + 1)]
                                        : nullptr)
                                 : find(out, name.c_str());
        put(a, text);
        // Noted even when the list has no such attribute, so {>NAME} shows a step's value either
        // way.
        c.wrote[name] = text;
    }
    // Runs after 'out' and 'step', so where the input has an attribute of the same name its value
    // replaces theirs.
    if (r.echo) {
        for (int i = 0; out != nullptr && i < out->count; ++i) {
            Attr* given = out->Attributes[i].name != nullptr ? find(c.in, out->Attributes[i].name) : nullptr;
            if (given != nullptr && given->value != nullptr) put(&out->Attributes[i], given->value);
        }
    }
    if (r.parse) {
        const std::string text = value_of(c.in, "EVENT_MSG");
        // Splits at the first blank: "00a1b 7" gives ORDERNO "00a1b" and RUNNO "7". Without a
        // blank, ORDERNO gets the whole text and RUNNO becomes empty.
        const std::size_t blank = text.find(' ');
        put(find(out, "ORDERNO"), text.substr(0, blank));
        put(find(out, "RUNNO"), blank == std::string::npos ? "" : text.substr(blank + 1));
    }
    if (r.fill && out != nullptr) {
        // Works by position: the first three attributes take the texts of the first three 'out' or
        // 'add' lines, whatever names those lines have.
        for (int i = 0; i < 3 && i < out->count; ++i) {
            Attr& at = out->Attributes[i];
            // Name and value together come to 2047 characters. For a name of 4 characters the
            // value has 2043, and the area must hold 2044 with the terminator; a smaller one makes
            // run() answer 1.
            const std::size_t room = 2047 - std::strlen(at.name);
            if (at.value == nullptr || at.value_size < room + 1) return false;
            std::string value = i < static_cast<int>(r.out.size()) ? expand(r.out[i].second, c) : "";
            if (value.size() > room) value.resize(room);
            std::memset(at.value, 'x', room);
            // The text lies over the start of the filler, so "ok" comes out as "okxxx..." at full
            // length.
            std::memcpy(at.value, value.data(), value.size());
            at.value[room] = '\0';
        }
    }
    // Comes last because it puts a new array in place of the caller's; the steps above have by
    // then written into the areas the caller gave. Each entry is a block that ReleaseAttr can
    // free.
    if (!r.own.empty() && out != nullptr) {
        auto* items = static_cast<Attr*>(std::malloc(r.own.size() * sizeof(Attr)));
        for (std::size_t i = 0; i < r.own.size(); ++i) items[i] = own_attr(r.own[i].first, expand(r.own[i].second, c));
        out->Attributes = items;
        out->count = static_cast<int>(r.own.size());
    }
    return true;
}

// The data handle of a stream the module made.
struct Stream {
    std::string object;
    std::vector<std::string> pieces;
    int counted = 0;
    int counted_size = 0;
    bool has_end = false;
    int end_rc = 2;
    std::string end_text;
    int failat = -1;
    bool needroom = false;
    // Index of the next read. Failed reads advance it as well.
    int next = 0;

    // 'counted' takes precedence over 'pieces' when its count is above zero.
    int count() const { return counted > 0 ? counted : static_cast<int>(pieces.size()); }
    std::string piece(int i) const {
        if (i >= count()) return "";
        // Each piece is one letter repeated, and the letter follows the index: with size 3, piece
        // 0 is "aaa", piece 1 is "bbb", and piece 26 is "aaa" again.
        if (counted > 0) return std::string(static_cast<std::size_t>(counted_size), static_cast<char>('a' + i % 26));
        return pieces[static_cast<std::size_t>(i)];
    }
};

// The link record as host and module share it.
struct Link {
    // Order and sizes of the members are the shared layout and must not change. It is plain data,
    // made with calloc and released with free.
    std::int32_t type;
    char address[1000];
    char stmt[100];
    void* file;
    std::int32_t from_module;
    char pending[32768];
};

// The 720-byte entry record of a browse list.
struct Entry {
    char* text;
    std::int32_t type;
    char name[512];
    char size[30];
    char modified_date[30];
    char drive_name[5];
    char drive_type[131];
};
// The sum is 8 + 4 + 512 + 30 + 30 + 5 + 131 = 720 with an 8-byte pointer and no padding, so a
// changed member or a 4-byte pointer stops the build here.
static_assert(sizeof(Entry) == 720, "entry record");

// The array's size is deduced from the argument, and snprintf cuts the text to N - 1 characters: a
// field of 5 bytes keeps at most 4.
template <std::size_t N>
void field(char (&f)[N], const std::string& text) {
    std::snprintf(f, N, "%s", text.c_str());
}

// Links a copy of e at the end and moves *tail to it, so a run of calls does not walk the list
// again. Node and data are separate malloc blocks that belong to the list afterwards.
void append_entry(ULVLIST_handle_typ* list, ULVLIST_node** tail, const Entry& e) {
    auto* node = static_cast<ULVLIST_node*>(std::malloc(sizeof(ULVLIST_node)));
    node->data = static_cast<char*>(std::malloc(sizeof e + 1));
    std::memcpy(node->data, &e, sizeof e);
    // The terminator is one byte beyond the record and is not counted in len, which stays 720.
    node->data[sizeof e] = '\0';
    node->len = sizeof e;
    node->next = nullptr;
    node->prev = *tail;
    if (*tail == nullptr) {
        list->head = node;
    } else {
        (*tail)->next = node;
    }
    *tail = node;
    ++list->count;
}

// The generated files of a script, composed once per script: a module lists a directory it has
// read, composing the names is not the host's work. Each open still hands over records of its own.
const std::vector<Entry>& generated(const Rule& r) {
    static auto& files = *new std::vector<Entry>;
    static auto& made_for = *new std::string;
    const std::string key = std::to_string(r.generate) + "|" + std::to_string(r.generate_length) + "|" + r.generate_char;
    // Only the last combination is remembered, so scripts that take turns compose their lists anew
    // each time. The lock held by run() guards these statics.
    if (made_for == key) return files;
    files.clear();
    for (int i = 0; i < r.generate; ++i) {
        Entry e{};
        // All entries share the same name, cut to 511 characters by the field; the size field
        // holds the index and tells them apart.
        field(e.name, std::string(static_cast<std::size_t>(r.generate_length), r.generate_char));
        field(e.size, std::to_string(i));
        field(e.modified_date, "20261214031500");
        files.push_back(e);
    }
    made_for = key;
    return files;
}

void fill_entries(const Rule& r, void** data, const Call& c) {
    // For a browse list the caller passes the list itself in data, not a place for a handle.
    auto* list = reinterpret_cast<ULVLIST_handle_typ*>(data);
    if (!r.resolved.empty() && list->head != nullptr) {
        // The record is copied out of the node's bytes first, but its text pointer still leads to
        // the caller's buffer, so the write below reaches the caller. That buffer must have 2048
        // bytes.
        Entry first;
        std::memcpy(&first, list->head->data, sizeof first);
        if (first.type == 3 && first.text != nullptr) std::snprintf(first.text, 2048, "%s", expand(r.resolved, c).c_str());
    }
    // Finds the end of what the caller already put in the list, so new entries follow it.
    ULVLIST_node* tail = list->head;
    while (tail != nullptr && tail->next != nullptr) tail = tail->next;
    for (const std::string& line : r.entries) {
        const std::vector<std::string> p = split(line, '|');
        // Parts that a line leaves out read as "": "1|a.txt|12" sets type 1, the name and the
        // size, and leaves date and drive fields empty.
        auto part = [&](std::size_t i) { return i < p.size() ? p[i] : std::string(); };
        Entry e{};
        e.type = std::atoi(part(0).c_str());
        field(e.name, part(1));
        field(e.size, part(2));
        field(e.modified_date, part(3));
        field(e.drive_name, part(4));
        field(e.drive_type, part(5));
        append_entry(list, &tail, e);
    }
    // Generated entries come after those written out in the script; a rule without 'generate' adds
    // none here.
    for (const Entry& e : generated(r)) append_entry(list, &tail, e);
}

// Fills the error record when the result's rule has an error line.
ULVRC fail(const Decision& d, Call& c, int rc) {
    // Without an 'error' line the caller's error record is left untouched, even for a failing
    // result.
    if (c.err != nullptr && d.result != nullptr && d.result->has_error) {
        c.err->code = rc;
        std::snprintf(c.err->text, sizeof c.err->text, "%s", expand(d.result->error, c).c_str());
    }
    return rc;
}

// Runs one call: records it, keeps its input, answers it. data: the data handle of a stream
// operation (for OPEN the place the handle goes).
ULVRC run(Call& c, void** data = nullptr) {
    State& s = state();
    std::unique_lock<std::recursive_mutex> guard(s.lock);
    // Under the lock and before any rule is weighed, so a change to the file counts from this very
    // call.
    refresh_file(s);
    Decision d;
    decide_in(s.from_file, c, &d);
    // The handed rules go second and so override the file's.
    decide_in(s.handed, c, &d);
    // The note "-" records nothing, which lets a later rule silence the note of an earlier one.
    if (d.note != nullptr && d.note->note != "-") {
        // A note that names what the outputs wrote is made after them.
        if (d.note->note.find("{>") == std::string::npos) record(s, expand(d.note->note, c));
    }
    // Kept before any output is written, so the slot shows the input as the caller sent it.
    if (d.keep != nullptr) keep(s, *d.keep, c);
    if (d.probe != nullptr && s.probe != nullptr) {
        // The pointer is copied first, since scriptcm_probe may change it once the lock is gone.
        // Without the lock held, the probe can wait for another thread that calls into the module.
        void (*probe)() = s.probe;
        guard.unlock();
        probe();
        guard.lock();
    }
    if (d.sleep != nullptr) {
        // Read before unlocking. Calls from other threads run on while this one sleeps.
        const int ms = d.sleep->sleep_ms;
        guard.unlock();
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        guard.lock();
    }
    // A rule with only an 'error' line counts as the result too, with rc 0, and so hides the 'rc'
    // of an earlier rule.
    int rc = d.result != nullptr ? d.result->rc : 0;
    const bool has_error = d.result != nullptr && d.result->has_error;
    bool error_set = false;   // the result is no failure: the error record stays as it is
    // Only rc 0 gives out anything: a link comes before entries, and entries before a stream. With
    // a scripted failure *data stays as it was, so there is nothing to close.
    if (c.operation == "OPEN") {
        if (rc == 0 && d.stream != nullptr && d.stream->has_link) {
            auto* link = static_cast<Link*>(std::calloc(1, sizeof(Link)));
            link->type = 1;
            std::snprintf(link->address, sizeof link->address, "%s", expand(d.stream->link, c).c_str());
            s.links.insert(link);
            *data = link;
            // The result 7 tells the caller that *data is a link record and not a stream.
            rc = 7;
            error_set = true;   // a link handed out
        } else if (rc == 0 && d.entries != nullptr) {
            fill_entries(*d.entries, data, c);
        } else if (rc == 0) {
            // Made even when no rule describes a stream. Such a stream has no pieces, and its
            // first READ gives an empty text with result 2.
            auto* st = new Stream;
            st->object = c.object;
            if (const Rule* r = d.stream) {
                // Copied from the rule, so each open stream keeps its own position and a later
                // change of script does not alter it.
                st->pieces = r->pieces;
                st->counted = r->counted;
                st->counted_size = r->counted_size;
                st->has_end = r->has_end;
                st->end_rc = r->end_rc;
                st->end_text = r->end_text;
                st->failat = r->failat;
                st->needroom = r->needroom;
            }
            s.streams.insert(st);
            *data = st;
        }
    } else if (c.operation == "READ" && rc == 0) {
        // A handle that is not a registered stream, such as a link or a closed one, is not
        // followed; the read answers 2.
        auto* st = s.streams.count(*data) != 0 ? static_cast<Stream*>(*data) : nullptr;
        Attr* text = find(c.out, "TEXT");
        if (st == nullptr) {
            rc = 2;
        } else if (st->next == st->failat || text == nullptr || (st->needroom && text->value_size == 0)) {
            // A failed read uses up its place: with pieces a|b|c and failat 1 the reads give "a",
            // a failure, then "c".
            ++st->next;
            rc = 1;
        } else {
            if (text->value_size > s.max_room) s.max_room = text->value_size;
            const int i = st->next++;
            // With pieces a|b and `end 2 done`, the reads give "a" with 0, "b" with 0, then "done"
            // with 2.
            if (st->has_end && i >= st->count()) {
                put(text, st->end_text);
                rc = st->end_rc;
                error_set = true;   // the stream's end is no failure
            } else {
                put(text, st->piece(i));
                // Without an 'end' line the last piece itself carries the end: a|b gives "a" with
                // 0 and "b" with 2.
                rc = st->has_end || st->next < st->count() ? 0 : 2;
            }
            if (rc == 2) error_set = true;   // the end of a stream is no failure
        }
    } else if (c.operation == "WRITE") {
        // Collected whatever the scripted result, over all streams together and without
        // separators.
        s.written += value_of(c.in, "TEXT");
        if (rc == 2) error_set = true;
    } else if (c.operation == "CLOSE") {
        // The handle is released even when the script makes CLOSE fail. Links come from calloc and
        // streams from new, so each needs its own way of freeing; a handle in neither set is
        // ignored.
        if (s.links.erase(*data) != 0) {
            std::free(*data);
        } else if (s.streams.erase(*data) != 0) {
            delete static_cast<Stream*>(*data);
        }
    }
    // Outputs are written whatever the result (a status may come with a failure).
    if (d.outputs != nullptr && !answer_outputs(*d.outputs, c)) rc = 1;
    if (d.note != nullptr && d.note->note != "-" && d.note->note.find("{>") != std::string::npos)
        record(s, expand(d.note->note, c));
    // After the outputs, so the line may use {>NAME}, and its {@end} comes after any probe or
    // sleep.
    if (d.append != nullptr) append_line(expand(d.append->append_file, c), expand(d.append->append_text, c));
    if (!error_set && rc != 0) return fail(d, c, rc);
    // An ACTION may succeed and still hand back a text; the error record then gets code 0.
    if (rc == 0 && has_error && c.operation == "ACTION") fail(d, c, rc);   // a status with its text
    return rc;
}

// Module-wide calls have no output list and no data handle, so both stay null; run() touches the
// handle only for object operations on data.
ULVRC module_call(const char* name, BeConnection* connection, AttrList* in, ULVError* err) {
    Call c;
    c.object = name;
    c.operation = "";
    c.connection = connection;
    c.in = in;
    c.err = err;
    return run(c);
}

ULVRC object_call(const char* object, const char* operation, BeConnection* connection, const char* action,
                  AttrList* in, AttrList* out, ULVError* err, void** data) {
    Call c;
    c.object = object;
    c.operation = operation;
    c.action = action != nullptr ? action : "";
    c.connection = connection;
    c.in = in;
    c.out = out;
    c.err = err;
    return run(c, data);
}

// Only its address is used, as a non-null UserData for a connection.
int g_connection_data = 0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The test's side

SCRIPTCM_EXPORT void scriptcm_reset() {
    // Forgets the handed rules and all that was recorded. Open streams and links stay registered,
    // so a handle from before the reset can still be read and closed.
    State& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.handed = Script{};
    s.error.clear();
    s.calls.clear();
    s.kept.clear();
    s.written.clear();
    s.max_room = 0;
    s.probe = nullptr;
    s.file_seen.clear();   // read the file again, its rules unused
}

SCRIPTCM_EXPORT int scriptcm_script(const char* text, int replace) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Parsed apart from the rules in force, so a bad script leaves them unchanged, answers 1 and
    // puts the reason in scriptcm_error.
    Script more;
    std::string why;
    if (!parse_script(text != nullptr ? text : "", &more, &why)) {
        s.error = why;
        return 1;
    }
    s.error.clear();
    // With replace 0 the new rules go behind those in force and so override them, while the old
    // ones keep their counters. An empty or null text with replace set clears the handed rules.
    if (replace != 0) s.handed = Script{};
    for (Rule& r : more.rules) s.handed.rules.push_back(std::move(r));
    for (std::string& f : more.calls_files) s.handed.calls_files.push_back(std::move(f));
    return 0;
}

// The pointer leads into the module's own string and goes stale when that changes, so copy the
// text before the next call into the module.
SCRIPTCM_EXPORT const char* scriptcm_error() { return state().error.c_str(); }
SCRIPTCM_EXPORT const char* scriptcm_calls() { return state().calls.c_str(); }
// Null means nothing was kept in the slot, while "" means a call without named attributes was. The
// pointer holds until the slot is kept again or the state is reset.
SCRIPTCM_EXPORT const char* scriptcm_kept(const char* slot) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.kept.find(slot);
    return it != s.kept.end() ? it->second.c_str() : nullptr;
}
SCRIPTCM_EXPORT const char* scriptcm_written() { return state().written.c_str(); }
SCRIPTCM_EXPORT int scriptcm_max_room() { return state().max_room; }
// Null takes the probe away; rules with 'probe' then have no effect.
SCRIPTCM_EXPORT void scriptcm_probe(void (*probe)()) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.probe = probe;
}

// ---------------------------------------------------------------------------------------------
// The module-wide entry points

SCRIPTCM_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError* err) { return module_call("Init", nullptr, nullptr, err); }

#ifndef SCRIPTCM_NO_TERM
SCRIPTCM_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError* err) { return module_call("Term", nullptr, nullptr, err); }
#endif

SCRIPTCM_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection* connection, AttrList* request, ULVError* err) {
    const ULVRC rc = module_call("Connect", connection, request, err);
    // A refused connection keeps the UserData it came with.
    if (rc == 0) connection->UserData = &g_connection_data;
    return rc;
}

SCRIPTCM_EXPORT ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError* err) {
    // The connection's own attributes serve as the input, so 'when' and {NAME} can look at the
    // connection's parameters.
    const ULVRC rc = module_call("Disconnect", connection, &connection->Attributes, err);
    // Cleared whatever result the script gives.
    connection->UserData = nullptr;
    return rc;
}

#ifndef SCRIPTCM_REQUIRED_ONLY
SCRIPTCM_EXPORT ULVRC ULVAPI_ReleaseAttr(AttrList* list) {
    // Runs before anything is freed, since notes and 'keep' read the list. The scripted result is
    // dropped: this entry point returns 0.
    module_call("ReleaseAttr", nullptr, list, nullptr);
    for (int i = 0; list != nullptr && list->Attributes != nullptr && i < list->count; ++i)
        std::free(list->Attributes[i].name);
    if (list != nullptr) {
        // The array goes after the names it holds. Emptying the list then makes a second release
        // of it free nothing.
        std::free(list->Attributes);
        *list = AttrList{};
    }
    return 0;
}

SCRIPTCM_EXPORT ULVRC ULVAPI_Shutdown() { return module_call("Shutdown", nullptr, nullptr, nullptr); }

SCRIPTCM_EXPORT const char* ULVAPI_Extended_Length() {
    // Holds the answer beyond the return; the pointer given out is good until the next call
    // changes the text.
    static auto& text = *new std::string;
    State& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    refresh_file(s);
    Call c;
    c.object = "Extended_Length";
    c.operation = "";
    // Weighs the rules as run() does but acts only on 'note' and 'text'; other directives have no
    // effect on this call.
    Decision d;
    decide_in(s.from_file, c, &d);
    decide_in(s.handed, c, &d);
    if (d.note != nullptr && d.note->note != "-") record(s, expand(d.note->note, c));
    // Without a 'text' line the answer is an empty string, not null.
    text = d.text != nullptr ? expand(d.text->text, c) : "";
    return text.c_str();
}
#endif

// ---------------------------------------------------------------------------------------------
// The object families

#define SCRIPTCM_ACTION(OBJ)                                                                             \
    SCRIPTCM_EXPORT ULVRC ULVAPI_##OBJ##_ACTION(BeConnection* c, const char* action, AttrList* in,       \
                                                AttrList* out, ULVError* err) {                          \
        return object_call(#OBJ, "ACTION", c, action, in, out, err, nullptr);                            \
    }
// Hands on the caller's own place for the handle, so what run() stores in *data reaches the
// caller.
#define SCRIPTCM_OPEN(OBJ)                                                                               \
    SCRIPTCM_EXPORT ULVRC ULVAPI_##OBJ##_DATA_OPEN(BeConnection* c, void** data, AttrList* in,           \
                                                   ULVError* err) {                                      \
        return object_call(#OBJ, "OPEN", c, nullptr, in, nullptr, err, data);                            \
    }
// The handle comes by value and its address is passed on, so run() can treat data alike for all
// stream operations.
#define SCRIPTCM_READ(OBJ)                                                                               \
    SCRIPTCM_EXPORT ULVRC ULVAPI_##OBJ##_DATA_READ(BeConnection* c, void* data, AttrList* in,            \
                                                   AttrList* out, ULVError* err) {                       \
        return object_call(#OBJ, "READ", c, nullptr, in, out, err, &data);                               \
    }
#define SCRIPTCM_WRITE(OBJ)                                                                              \
    SCRIPTCM_EXPORT ULVRC ULVAPI_##OBJ##_DATA_WRITE(BeConnection* c, void* data, AttrList* in,           \
                                                    ULVError* err) {                                     \
        return object_call(#OBJ, "WRITE", c, nullptr, in, nullptr, err, &data);                          \
    }
#define SCRIPTCM_CLOSE(OBJ)                                                                              \
    SCRIPTCM_EXPORT ULVRC ULVAPI_##OBJ##_DATA_CLOSE(BeConnection* c, void* data, AttrList* in,           \
                                                    ULVError* err) {                                     \
        return object_call(#OBJ, "CLOSE", c, nullptr, in, nullptr, err, &data);                          \
    }
// Defines all five entry points of an object. Families that lack some are put together from the
// single macros instead.
#define SCRIPTCM_OBJECT(OBJ) \
    SCRIPTCM_ACTION(OBJ) SCRIPTCM_OPEN(OBJ) SCRIPTCM_READ(OBJ) SCRIPTCM_WRITE(OBJ) SCRIPTCM_CLOSE(OBJ)

// The objects of the binding tests: one with every operation and four that lack some.
SCRIPTCM_OBJECT(FULL)
SCRIPTCM_ACTION(NOOPEN)
SCRIPTCM_READ(NOOPEN)
SCRIPTCM_OPEN(NOACT)
SCRIPTCM_CLOSE(NOACT)
SCRIPTCM_ACTION(NOCLOSE)
SCRIPTCM_OPEN(NOCLOSE)
SCRIPTCM_ACTION(NORW)
SCRIPTCM_OPEN(NORW)
SCRIPTCM_CLOSE(NORW)

// The object families the agent's services use.
#ifndef SCRIPTCM_REQUIRED_ONLY
SCRIPTCM_OBJECT(JOB)
SCRIPTCM_OBJECT(SYSOUT)
SCRIPTCM_OBJECT(EVENT)
SCRIPTCM_OBJECT(PING)
SCRIPTCM_OBJECT(LIST)
SCRIPTCM_OBJECT(GENERAL)
SCRIPTCM_OBJECT(ACT)
SCRIPTCM_OBJECT(FIPS)
SCRIPTCM_OBJECT(SHOUT)
SCRIPTCM_OBJECT(JCL)
SCRIPTCM_OBJECT(BROWSE)
#endif

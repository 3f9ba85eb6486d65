/*
 * Sets up a copy of an example agent directory by running its script as a child process, edits
 * table and XML text held in memory, and compares a directory's data with the example's. The
 * editing functions take text and return new text, so reading and writing the files stays with the
 * caller. The comparison parses tables into pairs, folds these into a map keyed by section and
 * key, and looks up each difference among the allowed ones. It uses the XML editing function to
 * blank allowed elements on both sides first.
 */
#include "tests/e2e/example_agent.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {

std::string example_agent_dir() { return KESTRIO_EXAMPLE_AGENT_DIR; }

std::string build_tree() { return KESTRIO_BUILD_DIR; }

// A file that cannot be opened reads as empty text, just like an empty file; callers that must
// tell the two apart have to check for the file themselves.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The argument array borrows the strings' own storage, so args must stay unchanged until the child
// has started. The first argument is the program's path, as execv does not search PATH.
int run_program(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Text still buffered in stdio is written before the fork, so it comes ahead of the program's
    // output when both go to the same place.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // If the output file cannot be opened, the program still runs, writing to the caller's own
        // output.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child's status has been
    // collected.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A program ended by signal 9 gives 137. A failed exec gives 127, which looks the same as a
    // program that itself exits with 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool prepare_example_agent(const std::string& example, const std::string& tree, const std::string& dir,
                           std::string* why) {
    std::error_code ec;
    fs::copy(example, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *why = "the example agent directory " + example + " could not be copied to " + dir + ": " + ec.message();
        return false;
    }
    // The output goes beside the directory: inside it, it would be one more file of the agent's.
    const std::string out = dir + ".prepare.out";
    // The runner appends, so output left by an earlier run would otherwise be mixed into this
    // one's. A file that is not there is no error here.
    fs::remove(out, ec);
    // The shell is given the script as an argument, so the copied script needs no execute
    // permission.
    const int rc = run_program({"/bin/sh", dir + "/prepare.sh", "--build", tree}, out);
    const std::string said = read_file(out);
    fs::remove(out, ec);
    if (rc != 0) {
        *why = "prepare.sh --build " + tree + " ended with " + std::to_string(rc) + ": " + said;
        return false;
    }
    *why = said;
    return true;
}

// The line "  COUNT   20" gives the pair COUNT and 20. The value runs to the end of the line,
// inner and trailing blanks included, and a repeated key gives a pair each time.
std::vector<std::pair<std::string, std::string>> table_pairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        const std::size_t key_at = l.find_first_not_of(" \t");
        if (key_at == std::string::npos || l[key_at] == '#') continue;
        const std::size_t key_end = l.find_first_of(" \t", key_at);
        const std::string key = l.substr(key_at, key_end == std::string::npos ? std::string::npos : key_end - key_at);
        const std::size_t value_at =
            key_end == std::string::npos ? std::string::npos : l.find_first_not_of(" \t", key_end);
        out.emplace_back(key, value_at == std::string::npos ? std::string() : l.substr(value_at));
    }
    return out;
}

std::string with_value(const std::string& text, const std::string& section, const std::string& key,
                       const std::string& value) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The lines searched run from begin up to but not including end; without a section that is the
    // whole text.
    std::size_t begin = section.empty() ? 0 : lines.size();
    std::size_t end = lines.size();
    if (!section.empty()) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (begin == lines.size() && lines[i] == "[" + section + "]") {
                begin = i + 1;
            } else if (begin != lines.size() && !lines[i].empty() && lines[i][0] == '[') {
                // With the lines "[A]", "X 1", "[B]" and section A, begin is 1 and end is 2, so a
                // new key goes in at index 2, just before "[B]".
                end = i;
                break;
            }
        }
        if (begin == lines.size()) {
            lines.push_back("[" + section + "]");
            begin = end = lines.size();
        }
    }
    bool set = false;
    for (std::size_t i = begin; i < end && !set; ++i) {
        // The space after the key keeps PORT from matching a line such as "PORT_MAX 5". The search
        // stops at the first match, so a later duplicate keeps its value.
        if (lines[i].compare(0, key.size() + 1, key + " ") == 0 || lines[i] == key) {
            lines[i] = key + " " + value;
            set = true;
        }
    }
    if (!set) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), key + " " + value);
    std::string out;
    // Every line gets a newline, even a last line that had none.
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The opening tag must match exactly, so an element with attributes is not found. An empty value
// blanks the content but keeps both tags.
std::string with_element(const std::string& text, const std::string& name, const std::string& value) {
    const std::string open = "<" + name + ">";
    const std::size_t at = text.find(open);
    if (at == std::string::npos) return text;
    const std::size_t end = text.find("</" + name + ">", at);
    if (end == std::string::npos) return text;
    return text.substr(0, at + open.size()) + value + text.substr(end);
}

namespace {

// A table's entries as "[SECTION]KEY" (or "KEY" before any section) -> value.
std::map<std::string, std::string> entries(const std::string& text) {
    std::map<std::string, std::string> out;
    std::string section;
    for (const auto& [key, value] : table_pairs(text)) {
        if (key.size() > 1 && key.front() == '[' && key.back() == ']') {
            section = key;
            // The section itself becomes an entry, so a section without keys that exists on one
            // side only still shows up as a difference.
            out[section] = "";
        } else {
            // The section prefix keeps equal keys of different sections apart; a key repeated
            // within one section keeps its last value.
            out[section + key] = value;
        }
    }
    return out;
}

// The files below dir/sub, as paths relative to dir.
std::set<std::string> files_below(const std::string& dir, const std::string& sub) {
    std::set<std::string> out;
    std::error_code ec;
    const fs::recursive_directory_iterator end;
    // A folder that cannot be opened gives an empty set instead of an exception, so its files are
    // then reported as missing or as not in the example.
    for (auto it = fs::recursive_directory_iterator(dir + "/" + sub, ec); !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) out.insert(fs::relative(it->path(), dir, ec).string());
    }
    return out;
}

}  // namespace

std::vector<std::string> differences_from_example(const std::string& example, const std::string& dir,
                                                  const Allowed& allowed) {
    std::vector<std::string> out;
    // A "*" listed for a file allows whatever is asked about it.
    const auto allows = [&](const std::string& file, const std::string& what) {
        const auto it = allowed.find(file);
        return it != allowed.end() && (it->second.count(what) != 0 || it->second.count("*") != 0);
    };
    for (const char* sub : {"DATA", "cm/SAP/data"}) {
        const std::set<std::string> theirs = files_below(example, sub);
        const std::set<std::string> ours = files_below(dir, sub);
        for (const std::string& file : ours) {
            if (theirs.count(file) == 0 && !allows(file, "*")) out.push_back(file + ": not in the example");
        }
        for (const std::string& file : theirs) {
            // The allowed list is not consulted here: an example file that is gone is reported
            // even if it is listed.
            if (ours.count(file) == 0) {
                out.push_back(file + ": missing");
                continue;
            }
            std::string was = read_file(example + "/" + file);
            std::string now = read_file(dir + "/" + file);
            if (file.ends_with(".xml")) {
                const auto it = allowed.find(file);
                // Allowed elements are blanked in both texts, so their values cannot differ;
                // everything else must match byte for byte.
                for (const std::string& element : it != allowed.end() ? it->second : std::set<std::string>{}) {
                    was = with_element(was, element, "");
                    now = with_element(now, element, "");
                }
                if (was != now) out.push_back(file + ": differs");
                continue;
            }
            const auto before = entries(was);
            const auto after = entries(now);
            // Keys from both sides are joined, so one present on a single side is seen too, and
            // the set gives the report a fixed order.
            std::set<std::string> keys;
            for (const auto& e : before) keys.insert(e.first);
            for (const auto& e : after) keys.insert(e.first);
            for (const std::string& key : keys) {
                const auto b = before.find(key);
                const auto a = after.find(key);
                if (b != before.end() && a != after.end() && b->second == a->second) continue;
                if (allows(file, key)) continue;
                out.push_back(file + ": key " + key + ": " +
                              (b == before.end() ? "not in the example" : "'" + b->second + "' in the example") +
                              ", " + (a == after.end() ? "missing here" : "'" + a->second + "' here"));
            }
        }
    }
    return out;
}

}  // namespace e2e

// A security policy key as an operator or another program may leave it in the registry: each
// input line "name=value" becomes a string value of the key (a line "[name]" starts a subkey of
// that name under the policy's site path instead), then the key is read the way the security
// policy reads it (policy_link followed, special names, the values into the parameter list) and
// walked once more as a configuration source with its subkeys. Most runs lay the keys into the
// store's folders as another process leaves them (in either layout of the values file, see
// keystore_layout.h), so that the reads meet keys this process did not write; one input in eight
// (by its size) puts them in through the configuration source's own writes instead. Each run
// starts from an empty site key, as a process starting anew sees it: after a run that wrote
// through the source the policy key is deleted through the key store; every other key a run made
// (and the policy key, where it was laid) is removed from the store's folders directly, and what
// the key store kept of them (and its list of the site key's subkeys) is dropped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/keystore_layout.h"
#include "runtime/comm/inhouse/fesk_source.h"
#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/comm/inhouse/tavo_policy.h"
#include "runtime/platform/plat_keystore.h"

namespace {

const std::string kSite = "SOFTWARE\\Fuzz\\SecurityPolicy\\site";
const std::string kPolicyKey = kSite + "\\common";
const std::string kAllBelow = kSite + "\\*";
constexpr int kMaxSections = 4;   // sections of an input handed over
constexpr int kMaxValues = 4;     // values handed over per key
constexpr int kMaxLevels = 5;     // levels below the site key that a section's key path may name

void walk(FESK_SOURCE* source) {
    char* name = nullptr;
    char* value = nullptr;
    for (int rc = FESK_FirstValue(source, &name, &value); rc == 0; rc = FESK_NextValue(source, &name, &value)) {
        std::free(name);
        std::free(value);
    }
}

// Removes every folder below the open folder fd with all it holds, and, with files set, fd's
// own files as well; false when something cannot be removed. Folders are listed on the stack;
// the store's own files start with '.', its keys' folders never do. A key's folder most often
// holds its values and lock files alone: those go by name, and only a folder that is not empty
// after them is listed. Such a folder's listing ends at a read that left room for another entry
// (files set: the caller's removal of the folder shows whether it was empty, and lists it again
// if not).
bool remove_below(int fd, bool files) {
    alignas(8) char buf[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            unsigned char type = e->d_type;
            struct stat st {};
            if (type == DT_UNKNOWN) type = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            if (type != DT_DIR) {
                if (files && ::unlinkat(fd, name, 0) != 0) return false;
                continue;
            }
            char file[sizeof e->d_name + 8];
            const std::size_t len = std::strlen(name);
            std::memcpy(file, name, len);
            for (const char* own : {"/.values", "/.lock"}) {
                std::memcpy(file + len, own, std::strlen(own) + 1);
                ::unlinkat(fd, file, 0);
            }
            for (int attempt = 0;; ++attempt) {
                if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) break;
                if ((errno != ENOTEMPTY && errno != EEXIST) || attempt == 4) return false;
                const int listed = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (listed < 0) return false;
                const bool emptied = remove_below(listed, true);
                ::close(listed);
                if (!emptied) return false;
            }
        }
        if (files && static_cast<std::size_t>(n) + sizeof(struct dirent64) <= sizeof buf) return true;
    }
}

// The site key's folder in the store (each name of its path is lower case letters, kept as it is).
const std::string& site_folder() {
    static const std::string folder =
        fuzzsupport::Sandbox::get().agent() + "/.platform/registry/HKLM/software/fuzz/securitypolicy/site";
    return folder;
}

// The names of a section's key path (backslashes apart): the levels of keys its open makes.
int levels(std::string_view path) {
    int n = 0;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('\\', at), path.size());
        if (end > at) ++n;
        at = end + 1;
    }
    return n;
}

// Whether a section's path names no key below the site key ("[\\]"): it opens the site key itself.
bool names_site(std::string_view path) { return path.find_first_not_of('\\') == std::string_view::npos; }

// The site key's folder, opened at the first run (the site key made through the store then, when
// it is not there yet) and held from then on (the site key is never deleted: a run removes only
// what lies below it).
int site_fd() {
    static const int fd = [] {
        plat::RegKey* site = nullptr;
        if (plat::reg_create(plat::Hive::LocalMachine, kSite, plat::kKeyAll, &site) == 0) plat::reg_close(site);
        return ::open(site_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }();
    return fd;
}

// The folders of the keys a run made below the site key, as paths below the site key's folder
// ('/' apart, each name as the store names its folder) ended by a NUL, kept from run to run: every
// key each section's path names, the keys above its last one included (its open makes them).
std::string made_below;

// Room for the longest path a section may name (each folder name is cut to a few hundred bytes),
// and for the paths of all its sections' keys, made once: room that grew within a run would look
// to the fuzzer like memory the run kept.
constexpr std::size_t kPathRoom = kMaxLevels * 256 + 16;

HARNESS_ONLY void note_section(std::string_view path) {
    static std::string folder;
    folder.reserve(kPathRoom);
    made_below.reserve(kMaxSections * kPathRoom);
    folder.clear();
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('\\', at), path.size());
        if (end > at) {
            if (!folder.empty()) folder.push_back('/');
            folder.append(plat::reg_test_folder_name(path.substr(at, end - at)));
            bool noted = false;
            for (std::size_t m = 0; m < made_below.size() && !noted; m += std::strlen(made_below.c_str() + m) + 1) {
                noted = folder == made_below.c_str() + m;
            }
            if (!noted) made_below.append(folder).push_back('\0');
        }
        at = end + 1;
    }
}

// Removes the keys a run made below the site key (see made_below), each key's subkeys before it:
// each key's own files by name (its lock file only with locks set: keys laid into the folders
// have none, and the reads make none), then its folder, so that no folder is listed; a folder
// holding more than that is listed and emptied. The whole site folder is listed when a folder is
// left. false when something cannot be removed.
HARNESS_ONLY bool remove_made(int site, bool locks) {
    // A key's path is noted after the paths of the keys above it: taken from the last one back,
    // a key's subkeys come before it (and no sort adds paths of its own to what the fuzzer sees).
    // Each path ends with its NUL, and names its folder as it is; a file's path is put together
    // on the stack.
    char file[kPathRoom + 16];
    const char* const all = made_below.data();
    for (std::size_t end = made_below.size(); end > 0;) {
        std::size_t from = end - 1;   // end - 1 is this path's own NUL
        while (from > 0 && all[from - 1] != '\0') --from;
        const char* const folder = all + from;
        const std::size_t len = end - 1 - from;
        end = from;
        if (len + 16 > sizeof file) return false;
        static constexpr const char* kOwn[] = {"/.values", "/.lock"};
        for (int i = 0; i < (locks ? 2 : 1); ++i) {
            std::memcpy(file, folder, len);
            std::strcpy(file + len, kOwn[i]);
            ::unlinkat(site, file, 0);
        }
        if (::unlinkat(site, folder, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
        const int below = ::openat(site, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0) return false;
        const bool emptied = remove_below(below, true);
        ::close(below);
        if (!emptied || ::unlinkat(site, folder, AT_REMOVEDIR) != 0) return false;
    }
    // A folder left over (one not removed above) shows in the site folder's
    // link count, which counts the folders in it on the memory file system and most others: the
    // folder is then listed, so that no key piles up from run to run unseen.
    struct stat st {};
    if (::fstat(site, &st) != 0) return false;
    return st.st_nlink <= 2 || (::lseek(site, 0, SEEK_SET) == 0 && remove_below(site, false));
}

// The keys a run lays into the store itself (see keystore_layout.h): the policy key first, then
// each key a section's path names, each below the one its path names before it (so a key comes
// after the keys above it), with the values set on each in the order of the input (names and
// texts are parts of the run's input). Room kept from run to run.
constexpr int kMaxLaid = 1 + kMaxSections * kMaxLevels;
constexpr int kMaxSets = kMaxValues * (kMaxSections + 1);   // on the policy key named by every section too
struct LaidKey {
    std::string folder;          // below the site key's folder, '/' apart
    std::string_view spelling;   // the name as the first path that named it spelt it
    keystore_layout::Value sets[kMaxSets];
    std::size_t n = 0;
};
struct Laid {
    LaidKey keys[kMaxLaid];
    int n = 0;
    LaidKey site;                // the values set on the site key itself
    LaidKey* current = nullptr;  // the key the next values go to
};
Laid laid;

// A run starts with the policy key alone.
HARNESS_ONLY void lay_start() {
    laid.n = 1;
    laid.keys[0].folder.reserve(kPathRoom);
    laid.keys[0].folder.assign("common");
    laid.keys[0].spelling = "common";
    laid.keys[0].n = 0;
    laid.site.n = 0;
    laid.site.spelling = "site";
    laid.current = &laid.keys[0];
}

// The values after a section go to the key of its path (made, with the keys above it, when not
// there yet), or to the site key for a path that names no key below it, as the configuration
// source's open of the path for update takes them: a path whose last part is "*" names the keys
// above it for a walk, which are made while the values are refused; a path the source cannot
// name (the site key's path with it 260 characters or more) is not opened, and the values go to
// the policy key.
HARNESS_ONLY void lay_section(std::string_view path) {
    if (kSite.size() + 1 + path.size() >= FESK_NAME_SIZE - 1) {
        laid.current = &laid.keys[0];
        return;
    }
    std::size_t last = path.size();
    while (last > 0 && path[last - 1] != '\\') --last;
    const bool walk_only = path.size() - last == 1 && path.back() == '*';
    if (walk_only) path = path.substr(0, last);
    static std::string folder;
    folder.reserve(kPathRoom);
    folder.clear();
    laid.current = &laid.site;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('\\', at), path.size());
        if (end > at) {
            const std::string_view name = path.substr(at, end - at);
            if (!folder.empty()) folder.push_back('/');
            folder.append(plat::reg_test_folder_name(name));
            LaidKey* key = nullptr;
            for (int i = 0; i < laid.n && key == nullptr; ++i) {
                if (laid.keys[i].folder == folder) key = &laid.keys[i];
            }
            if (key == nullptr) {
                key = &laid.keys[laid.n++];
                key->folder.reserve(kPathRoom);
                key->folder.assign(folder);
                key->spelling = name;
                key->n = 0;
            }
            laid.current = key;
        }
        at = end + 1;
    }
    if (walk_only) laid.current = nullptr;
}

HARNESS_ONLY void lay_value(std::string_view name, std::string_view text) {
    if (laid.current != nullptr) laid.current->sets[laid.current->n++] = keystore_layout::Value{name, text};
}

// Writes the laid keys into the store in the layout given, and the site key's values file anew
// with the values set on it (as a writer does to a key whose subkeys it changed: the store then
// sees the site key changed and lists its subkeys again). Stops the run when a file cannot be
// written.
HARNESS_ONLY void write_laid(int site, keystore_layout::Layout layout) {
    constexpr std::size_t kStamp = 1767225600;   // a fixed stamp: the reads under test do not look at it
    static std::string bytes;
    bytes.reserve(kMaxSets * 2 * 2400);
    bool ok = true;
    for (int i = 0; i < laid.n && ok; ++i) {
        const LaidKey& k = laid.keys[i];
        keystore_layout::values_file(&bytes, layout, k.spelling, k.sets, k.n, kStamp);
        ok = keystore_layout::write_key(site, k.folder.c_str(), bytes, false);
    }
    keystore_layout::values_file(&bytes, layout, laid.site.spelling, laid.site.sets, laid.site.n, kStamp);
    if (!ok || !keystore_layout::write_key(site, ".", bytes, true)) {
        std::fprintf(stderr, "policy key: cannot write the keys below %s\n", kSite.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox::get();
    fuzzsupport::traces_off();
    const std::string text = fuzzsupport::as_text(data, size);
    // The keys go in through the configuration source for one input in eight, and for any input
    // whose values the source's writes would refuse (a value name of 8192 characters or more) or
    // whose key paths they would check (with the locale kit's UTF-8 locale); else they are laid
    // into the store's folders, in the first layout for one input in eight, else in the current one.
    const bool through_source = size % 8 == 0 || text.size() >= 8192 || TAVO_Nls_GetUtf8Locale() != nullptr;
    const auto layout = size % 8 == 4 ? keystore_layout::Layout::First : keystore_layout::Layout::Current;
    FESK_SOURCE* key = nullptr;
    if (through_source) {
        key = FESK_Open(FESK_KIND_REGISTRY, kPolicyKey.c_str(), FESK_OPEN_REWRITE);
        if (key == nullptr) std::abort();
    } else {
        lay_start();
        note_section("common");   // removed directly after the run, as the other keys laid
    }
    FESK_SOURCE* current = key;
    FESK_SOURCE* sub = nullptr;
    bool site_written = false;   // a section opened the site key itself
    bool sections = false;       // a section was opened (or tried): keys below the site key may be there
    // Lines past the fourth section, or past a key's fourth value, are not handed over, nor is
    // anything from a section that names a key more than five levels below the site key on: a run
    // costs what its keys and values cost (each level of a path is a key made and removed), and
    // more of them reach no code that these do not. Five levels take a walk from the hive past
    // the depth at which the store holds a deeper folder open.
    int sections_left = kMaxSections;
    int values_left = kMaxValues;
    // A section's key path, and a line's name and value (each ended by a NUL), put together in
    // room kept from run to run.
    static std::string path;
    static std::string pair;
    const std::string_view input(text);
    for (std::size_t pos = 0; pos < input.size();) {
        std::size_t nl = input.find('\n', pos);
        const std::string_view line = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? input.size() : nl + 1;
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            const std::string_view named = line.substr(1, line.size() - 2);
            if (sections_left-- == 0 || levels(named) > kMaxLevels) break;
            values_left = kMaxValues;
            sections = true;
            note_section(named);
            if (!through_source) {
                lay_section(named);
                if (laid.current == &laid.site) site_written = true;
                continue;
            }
            FESK_Close(sub);
            path.assign(kSite).append(1, '\\').append(named);
            sub = FESK_Open(FESK_KIND_REGISTRY, path.c_str(), FESK_OPEN_UPDATE);
            current = sub != nullptr ? sub : key;
            if (sub != nullptr && names_site(named)) site_written = true;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || values_left == 0) continue;
        --values_left;
        if (!through_source) {
            lay_value(line.substr(0, eq), line.substr(eq + 1));
            continue;
        }
        pair.assign(line);
        pair[eq] = '\0';
        fuzzsupport::check_rc("FESK_SetValue", FESK_SetValue(current, pair.c_str(), pair.c_str() + eq + 1), {0, -1});
    }
    FESK_Close(sub);
    FESK_Close(key);
    if (!through_source) write_laid(site_fd(), layout);

    TAVO_POLICY* policy = TAVO_Policy_New(kSite.c_str(), nullptr, TAVO_ROLE_SERVER);
    policy->params = TAVO_ParamList_New();
    fuzzsupport::check_rc("tavo_policy_ReadKey", tavo_policy_ReadKey(policy, kPolicyKey.c_str()),
                          {0, -1, -3, -4, -44});
    TAVO_Policy_Free(policy);

    FESK_SOURCE* all = FESK_Open(FESK_KIND_REGISTRY, kAllBelow.c_str(), FESK_OPEN_READ);
    if (all != nullptr) {
        char* name = nullptr;
        for (int rc = FESK_FirstStanza(all, &name); rc == 0; rc = FESK_NextStanza(all, &name)) {
            std::free(name);
            walk(all);
        }
        FESK_Close(all);
    }
    // Every key this run made below the site key goes now (the next run opens the policy key
    // for rewriting all the same), and so does every value it set on the site key itself: kept,
    // they would pile up run after run. A policy key written through the source is deleted
    // through the key store, as the next run's open for rewriting would delete it (a subkey of
    // it is removed first); the other keys' folders, and a laid policy key's, are removed
    // directly, and the store drops what it kept of them (it would find those reads out of date
    // at its next look, but the run would not free them). Anything that cannot be deleted or
    // removed stops the run.
    std::uint32_t rc = through_source ? plat::reg_delete_key(plat::Hive::LocalMachine, kPolicyKey) : 0;
    if (sections || !through_source) {
        // Without a section a policy key written through the source was the only key below the
        // site key (the reads make none), and it is deleted now: there is nothing to list.
        const int site = site_fd();
        if (site < 0 || !remove_made(site, through_source)) {
            std::fprintf(stderr, "policy key: cannot remove the keys below %s\n", kSite.c_str());
            std::abort();
        }
        made_below.clear();
    }
    if (rc != 0 && rc != 2 && rc != 5) {   // 5: it had subkeys, removed with the rest
        std::fprintf(stderr, "policy key: cannot delete %s\\common (%u)\n", kSite.c_str(), rc);
        std::abort();
    }
    if (site_written) {
        plat::RegKey* site_key = nullptr;
        if (plat::reg_open(plat::Hive::LocalMachine, kSite, plat::kKeyAll, &site_key) == 0) {
            for (;;) {
                char name[16384];
                std::uint32_t room = sizeof name;
                rc = plat::reg_enum_value(site_key, 0, name, &room, nullptr, nullptr, nullptr);
                if (rc == 259) break;
                if (rc != 0 || plat::reg_delete_value(site_key, std::string_view(name, room)) != 0) {
                    std::fprintf(stderr, "policy key: cannot delete a value of %s\n", kSite.c_str());
                    std::abort();
                }
            }
            plat::reg_close(site_key);
        }
    }
    // Keys removed behind the store's back are dropped from what it kept; without a section a run
    // that wrote through the source made every key through the store, and what it kept (the site
    // key's subkeys among it) is as it is.
    if (sections || !through_source) plat::reg_test_forget_below(plat::Hive::LocalMachine, kSite);
    fuzzsupport::Sandbox::get().check_nothing_outside();
    return 0;
}

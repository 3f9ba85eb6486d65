#include "runtime/agent/cm/ag_attach_cache.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"

namespace {

ULVLIST_handle_typ g_connects{};
ULVLIST_handle_typ g_attaches{};

const char* text(const char* s) { return s != nullptr ? s : ""; }

bool is_yes(AttrList list, const char* key) {
    char* value = nullptr;
    return ULVAPI_UTILS_AttrListValueGetExact(&list, key, &value) == 0 && value != nullptr &&
           std::strcmp(value, "Y") == 0;
}

// The first entry of the walk that matches; the walk's cursor stays on it.
template <class Entry, class Match>
int find_in(ULVLIST_handle_typ* walk, Entry** out, Match matches) {
    ULVLIST_reset(walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(walk, &data, &len) == 1) {
        auto* e = static_cast<Entry*>(data);
        if (matches(*e)) {
            if (out != nullptr) *out = e;
            return 1;
        }
    }
    return AG_ATTACH_NOT_FOUND;
}

// The first entry whose module has the library name.
int find_attach_in(ULVLIST_handle_typ* walk, const char* lib_name, BeAttachEntry** out) {
    return find_in(walk, out, [lib_name](const BeAttachEntry& e) {
        return e.Handle != nullptr && std::strcmp(e.Handle->LibName, text(lib_name)) == 0;
    });
}

// The first entry with a connection of the back-end name.
int find_connect_in(ULVLIST_handle_typ* walk, const char* be_name, BeConnectEntry** out) {
    return find_in(walk, out, [be_name](const BeConnectEntry& e) {
        return e.Connection != nullptr && std::strcmp(e.Connection->BackEndName, text(be_name)) == 0;
    });
}

// Ends the entry at the cursor of connects and removes it.
void end_connect_entry(ULVLIST_handle_typ* connects, BeConnectEntry* e) {
    ULVError local{};
    if (e->Connection != nullptr) {
        AG_ATTACH_disconnect(e->Connection, &local);
        if (e->Connection->Attributes.count > 0) ULVAPI_utils_release_attr(&e->CmParams);
        std::free(e->Connection);
    } else {
        // Left behind by a failed per-job reconnect: its parameters are still its own.
        ULVAPI_utils_release_attr(&e->CmParams);
    }
    ULVLIST_delete(connects);
}

int save_attach_in(const char* lib_name, const char* dir, BeAttachEntry** out, ULVLIST_handle_typ* attaches) {
    static const char* const kFn = "AG_ATTACH_save_attach";
    OS_DIAG_TRACE(4, "%s=%s", "CM_LIB_NAME", text(lib_name));
    OS_DIAG_TRACE(4, "%s=%s", "CM_DIR", text(dir));
    ULVLIST_handle_typ walk = *attaches;
    if (find_attach_in(&walk, lib_name, out) == 1) {
        OS_DIAG_TRACE(4, "BE Type %s already attached", text(lib_name));
        return 1;
    }
    ULVError local{};
    BeAttachEntry entry{};
    int rc = AG_ATTACH_attach(lib_name, dir, &entry.Handle, &local, nullptr);
    if (rc != 1) return rc;
    struct Object {
        const char* name;
        ObjectMethods* methods;
    };
    const Object objects[] = {{"EVENT", &entry.Event}, {"JOB", &entry.Job}, {"SYSOUT", &entry.Sysout}};
    for (const Object& o : objects) {
        rc = AG_ATTACH_resolve(entry.Handle, o.name, o.methods, &local);
        if (rc != 1) {
            OS_DIAG_TRACE(1, "%s: Failed to resolve object '%s' methods", kFn, o.name);
            AG_ATTACH_detach(entry.Handle, &local);
            return rc;
        }
    }
    rc = ULVLIST_append(attaches, &entry, sizeof entry);
    if (rc != 1) {
        AG_ATTACH_detach(entry.Handle, &local);
        return rc;
    }
    walk = *attaches;
    return find_attach_in(&walk, lib_name, out);
}

// ---- A module's parameters kept across its connections
//
// A worker connects a module for every event it handles and again for the job it tracks; each
// connection needs the module's parameters, converted from its table. What the conversion gave
// is kept per thread and handed out again (as a copy of its own: a module may change what it is
// given) while nothing it came from can have changed: the thread's table cache is as it was
// (CONFIG's CODE_VERSION and install category come from there) and the module's table file and
// the APPLMAP file that maps the back end to it keep the identity they had before they were read
// (time to the nanosecond, size, inode), settled and read from the disk.
//
// A back end named in another case than its table file (an event's "sapr3" for SAPR3.dat) finds
// the file under another spelling: the name as written is missing, and the folder is searched.
// That spelling is kept with the folder's identity: while DATA's identity is as it was, no name
// there was made, removed or renamed, so the name as written is still missing and resolves as it
// did, and the file is looked at under its found spelling at once.

struct KeptParams {
    std::string be_name;
    std::string mapped;   // the table the back end is mapped to, or empty
    std::string table;    // the file of the table read, "DATA\\<table>.dat"
    std::string found;    // the table's spelling on disk when not the one written, else empty
    bool respell = false;  // found under another spelling that could not be kept: tried again later
    plat::FileIdentity folder_identity;   // DATA's, taken before the table's spelling was found
    std::uint64_t generation = 0;
    bool map_exists = false;
    plat::FileIdentity map_identity;
    plat::FileIdentity table_identity;
    AttrList params{};
    bool ready = false;   // params and identities are kept; else the back end was only read before
};

struct KeptModules {
    std::vector<KeptParams> all;
    ~KeptModules() {
        for (KeptParams& k : all) AG_DSECT_release_attr(&k.params);
    }
};
thread_local KeptModules t_kept;

constexpr std::size_t kKeptModules = 32;
constexpr const char* kMapPath = "DATA\\APPLMAP.dat";
constexpr const char* kDataFolder = "DATA";

// After the table's identity was taken: the spelling it was found under when that is not the name
// as written, kept when the folder's identity (taken before) is settled and the found file is the
// one whose identity was taken.
void keep_spelling(KeptParams* k, bool folder_known) {
    k->found.clear();
    k->respell = false;
    char written[PATH_MAX];
    struct stat st {};
    if (!plat::path_as_written(k->table, written, sizeof written) || ::stat(written, &st) == 0) return;
    std::string other;
    plat::FileIdentity again{};
    if (folder_known && plat::identity_settled(k->folder_identity) && plat::other_spelling(k->table, written, &other) &&
        plat::file_identity(other, &again) && again == k->table_identity)
        k->found = std::move(other);
    k->respell = k->found.empty();
}

// Whether the kept table file is as it was: looked at under its found spelling while DATA keeps
// its names, else resolved from its name as written. A table under another spelling found
// unchanged that way has its spelling found again (other files come and go in DATA).
bool table_unchanged(KeptParams* k) {
    plat::FileIdentity now{};
    plat::FileIdentity folder{};
    const bool other_case = !k->found.empty() || k->respell;
    const bool folder_known = other_case && plat::file_identity(kDataFolder, &folder);
    if (folder_known && !k->found.empty() && folder == k->folder_identity)
        return plat::file_identity(k->found, &now) && now == k->table_identity;
    if (!plat::file_identity(k->table, &now) || now != k->table_identity) return false;
    if (other_case) {
        k->folder_identity = folder;
        keep_spelling(k, folder_known);
    }
    return true;
}

// "DATA\<table>.dat" as the table cache names it; false for a name it would not take.
bool table_file(const char* table, std::string* path) {
    std::string name(table);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty() || std::strlen(table) >= GM_PARAM_NAME_SIZE) return false;
    *path = "DATA\\" + name + ".dat";
    return true;
}

bool in_registry(const char* path) {
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    return OS_FILE_reg_stat(path, &size, &spare, created, modified) == 1;
}

bool copy_params(const AttrList& from, AttrList* to) {
    *to = AttrList{};
    if (from.count <= 0 || from.Attributes == nullptr) return true;
    auto* items = static_cast<Attr*>(std::malloc(sizeof(Attr) * static_cast<std::size_t>(from.count)));
    if (items == nullptr) return false;
    for (int i = 0; i < from.count; ++i) {
        const Attr& a = from.Attributes[i];
        const std::size_t nlen = std::strlen(a.name);
        const std::size_t vlen = std::strlen(a.value);
        const std::size_t room = vlen + 1 > a.value_size ? vlen + 1 : a.value_size;
        char* block = static_cast<char*>(std::malloc(nlen + 1 + room));
        if (block == nullptr) {
            for (int j = 0; j < i; ++j) std::free(items[j].name);
            std::free(items);
            return false;
        }
        std::memcpy(block, a.name, nlen + 1);
        std::memcpy(block + nlen + 1, a.value, vlen);
        std::memset(block + nlen + 1 + vlen, 0, room - vlen);
        items[i] = Attr{block, block + nlen + 1, a.value_size};
    }
    to->Attributes = items;
    to->count = from.count;
    return true;
}

// The lines the conversion writes of itself when it hands out what it kept.
void trace_kept(const KeptParams& k, AttrList* out) {
    OS_DIAG_TRACE(4, "%s: Starting for be_name %s", "AG_DSECT_param2attr", k.be_name.c_str());
    if (!k.mapped.empty())
        OS_DIAG_TRACE(3, "%s: be_name %s is mapped to %s. Loading mapped config", "AG_DSECT_param2attr",
                      k.be_name.c_str(), k.mapped.c_str());
    if (!OS_DIAG_level_wanted(4)) return;
    OS_DIAG_set_msg_level(4);
    AG_DSECT_print_attr(out);
    OS_DIAG_set_msg_level(0);
}

// Keeps an entry, the oldest going when there are too many.
void keep_entry(KeptParams&& entry) {
    std::vector<KeptParams>& all = t_kept.all;
    if (all.size() >= kKeptModules) {
        AG_DSECT_release_attr(&all.front().params);
        all.erase(all.begin());
    }
    all.push_back(std::move(entry));
}

// The module's parameters as AG_DSECT_param2attr gives them, from what was kept when it may be.
// A back end is kept only from its second successful read on: one whose table cannot be read
// (no table, a name that is no module's) costs no look at the files' identities.
int module_params(const char* be_name, AttrList* out) {
    std::vector<KeptParams>& all = t_kept.all;
    // A back end has one entry at most; the one kept last is looked at first.
    KeptParams* kept = nullptr;
    if (be_name != nullptr) {
        const std::string_view name(be_name);
        for (auto k = all.rbegin(); k != all.rend(); ++k) {
            if (k->be_name == name) {
                kept = &*k;
                break;
            }
        }
    }
    if (kept != nullptr && kept->ready && kept->generation == GM_PARAM_cache_generation()) {
        plat::FileIdentity map_now{};
        const bool map_same = plat::file_identity(kMapPath, &map_now) ? kept->map_exists && map_now == kept->map_identity
                                                                       : !kept->map_exists;
        if (map_same && table_unchanged(kept) && copy_params(kept->params, out)) {
            trace_kept(*kept, out);
            return 1;
        }
    }
    const bool read_before = kept != nullptr;
    if (kept != nullptr) {
        AG_DSECT_release_attr(&kept->params);
        all.erase(all.begin() + (kept - all.data()));
    }
    KeptParams fresh;
    bool keep = read_before && be_name != nullptr && be_name[0] != '\0' && !in_registry(kMapPath);
    // The identities are taken before the files are read: a file that changes while it is read
    // differs at the next look. Only settled files read from the disk vouch for what was read.
    if (keep) {
        fresh.map_exists = plat::file_identity(kMapPath, &fresh.map_identity);
        keep = !fresh.map_exists || plat::identity_settled(fresh.map_identity);
        char mapped[GM_PARAM_GET_SIZE] = {};
        if (keep && fresh.map_exists && GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", be_name, mapped) == 1)
            fresh.mapped = mapped;
    }
    const bool folder_known = keep && plat::file_identity(kDataFolder, &fresh.folder_identity);
    keep = keep && table_file(fresh.mapped.empty() ? be_name : fresh.mapped.c_str(), &fresh.table) &&
           plat::file_identity(fresh.table, &fresh.table_identity) && plat::identity_settled(fresh.table_identity) &&
           !in_registry(fresh.table.c_str());
    if (keep) keep_spelling(&fresh, folder_known);
    const int rc = AG_DSECT_param2attr(be_name, out);
    if (rc != 1 || be_name == nullptr || be_name[0] == '\0') return rc;
    fresh.be_name = be_name;
    // Read but not kept: marked, so that the next read takes the identities.
    fresh.ready = keep && copy_params(*out, &fresh.params);
    fresh.generation = GM_PARAM_cache_generation();
    keep_entry(std::move(fresh));
    return rc;
}

// A new connection entry for the back end; its result, with the entry appended to connects.
int new_connect_entry(const char* be_name, AttrList* request, ULVError* err, ULVLIST_handle_typ* connects,
                      ULVLIST_handle_typ* attaches) {
    AttrList params{};
    int rc = module_params(be_name, &params);
    if (rc != 1) {
        ULVAPI_utils_release_attr(&params);
        return rc;
    }
    // Pointers into params, which stays as it is until the module is attached.
    const char* found[2] = {};
    const char* const keys[2] = {"CM_LIB_NAME", "CM_DIR"};
    for (int i = 0; i < 2; ++i) {
        char* value = nullptr;
        const int lookup = ULVAPI_UTILS_AttrListValueGetExact(&params, keys[i], &value);
        if (lookup != 0 || value == nullptr) {
            ULVAPI_UTILS_ErrorSet(err, lookup != 0 ? lookup : 2, "Attribute %s is mandatory", keys[i]);
            ULVAPI_utils_release_attr(&params);
            return AG_ATTACH_FAIL;
        }
        found[i] = value;
    }
    BeAttachEntry* attach = nullptr;
    rc = save_attach_in(found[0], found[1], &attach, attaches);
    if (rc != 1) {
        ULVAPI_utils_release_attr(&params);
        return rc;
    }
    OS_DIAG_TRACE(4, "Connecting BackEnd '%s'...", text(be_name));
    BeConnectEntry entry{};
    entry.Attach = attach;
    rc = AG_ATTACH_connect(be_name, attach->Handle, &params, request, &entry.Connection, err);
    if (rc != 1) {
        ULVAPI_utils_release_attr(&params);
        return rc;
    }
    entry.CmParams = params;
    entry.TrackState = AG_ATTACH_TRACK_INIT_PENDING;
    if (ULVLIST_append(connects, &entry, sizeof entry) != 1) {
        ULVError local{};
        AG_ATTACH_disconnect(entry.Connection, &local);
        std::free(entry.Connection);
        ULVAPI_utils_release_attr(&params);
        return AG_ATTACH_FAIL;
    }
    return 1;
}

int disconnect_in(int all, ULVLIST_handle_typ* connects, ULVLIST_handle_typ* attaches) {
    int rc = AG_ATTACH_NOT_FOUND;
    void* data = nullptr;
    std::uint32_t len = 0;
    ULVLIST_reset(connects);
    while ((rc = ULVLIST_next_ptr(connects, &data, &len)) == 1) {
        auto* e = static_cast<BeConnectEntry*>(data);
        if (all == 0 && e->Connection != nullptr && is_yes(e->CmParams, "CONNECT_ONCE")) continue;
        end_connect_entry(connects, e);
    }
    if (all != 0) {
        ULVLIST_reset(attaches);
        while ((rc = ULVLIST_next_ptr(attaches, &data, &len)) == 1) {
            auto* e = static_cast<BeAttachEntry*>(data);
            ULVError local{};
            AG_ATTACH_detach(e->Handle, &local);
            ULVLIST_delete(attaches);
        }
    }
    return rc;
}

// true when the value list holds the name (exact comparison).
bool has_name(ULVLIST_handle_typ names, const char* name) {
    ULVLIST_reset(&names);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&names, &key, &value) == 1) {
        if (std::strcmp(key, name) == 0) return true;
    }
    return false;
}

}  // namespace

int AG_ATTACH_find_init() {
    ULVLIST_init(&g_connects);
    ULVLIST_init(&g_attaches);
    return 1;
}

int AG_ATTACH_find_attach(const char* lib_name, BeAttachEntry** out) {
    ULVLIST_handle_typ walk = g_attaches;
    return find_attach_in(&walk, lib_name, out);
}

int AG_ATTACH_exist_attach(const char* lib_name) { return AG_ATTACH_find_attach(lib_name, nullptr); }

int AG_ATTACH_find_connect(const char* be_name, BeConnectEntry** out) {
    ULVLIST_handle_typ walk = g_connects;
    BeConnectEntry* e = nullptr;
    if (find_connect_in(&walk, be_name, &e) != 1) return AG_ATTACH_NOT_FOUND;
    ULVAPI_utils_release_attr(&e->Connection->Attributes);
    e->Connection->Attributes = AttrList{};
    const int rc = module_params(be_name, &e->Connection->Attributes);
    e->CmParams = e->Connection->Attributes;
    if (out != nullptr) *out = e;
    return rc;
}

int AG_ATTACH_exist_connect(const char* be_name) {
    ULVLIST_handle_typ walk = g_connects;
    return find_connect_in(&walk, be_name, nullptr);
}

int AG_ATTACH_save_attach(const char* lib_name, const char* dir, BeAttachEntry** out) {
    return save_attach_in(lib_name, dir, out, &g_attaches);
}

int AG_ATTACH_save_connect(const char* be_name, BeConnectEntry** out, AttrList* request, ULVError* err) {
    OS_DIAG_TRACE(4, "%s=%s", "CM_APPL_TYPE", text(be_name));
    BeConnectEntry* e = nullptr;
    if (AG_ATTACH_find_connect(be_name, &e) != AG_ATTACH_NOT_FOUND) {
        OS_DIAG_TRACE(4, "BackEnd '%s' Already connected", text(be_name));
        if (out != nullptr) *out = e;
        if (!is_yes(e->CmParams, "CONNECT_PERJOB")) return 1;
        OS_DIAG_TRACE(4, "Doing Connect per job...");
        OS_DIAG_TRACE(4, "Disconnect from previous destination");
        ULVError local{};
        AG_ATTACH_disconnect(e->Connection, &local);
        std::free(e->Connection);
        e->Connection = nullptr;
        OS_DIAG_TRACE(4, "Connect to current destination");
        return AG_ATTACH_connect(be_name, e->Attach->Handle, &e->CmParams, request, &e->Connection, err);
    }
    const int rc = new_connect_entry(be_name, request, err, &g_connects, &g_attaches);
    if (rc != 1) return rc;
    // The new entry's parameters were read from the table just now: it is handed out as made,
    // with its parameters taken again from the connection (the module's connect may have changed
    // them), rather than read a second time.
    ULVLIST_handle_typ walk = g_connects;
    if (find_connect_in(&walk, be_name, &e) != 1) return AG_ATTACH_NOT_FOUND;
    e->CmParams = e->Connection->Attributes;
    if (out != nullptr) *out = e;
    return 1;
}

int AG_ATTACH_connect_reset() { return ULVLIST_reset(&g_connects); }

int AG_ATTACH_connect_next(BeConnectEntry** out) {
    void* data = nullptr;
    std::uint32_t len = 0;
    int rc;
    while ((rc = ULVLIST_next_ptr(&g_connects, &data, &len)) == 1) {
        auto* e = static_cast<BeConnectEntry*>(data);
        if (e->Connection == nullptr) continue;
        if (out != nullptr) *out = e;
        return 1;
    }
    return rc;
}

int AG_ATTACH_find_disconnect(int all) { return disconnect_in(all, &g_connects, &g_attaches); }

int AG_ATTACH_find_disconnect_one(const char* be_name) {
    int rc = AG_ATTACH_NOT_FOUND;
    void* data = nullptr;
    std::uint32_t len = 0;
    ULVLIST_reset(&g_connects);
    while ((rc = ULVLIST_next_ptr(&g_connects, &data, &len)) == 1) {
        auto* e = static_cast<BeConnectEntry*>(data);
        if (e->Connection == nullptr || std::strcmp(e->Connection->BackEndName, text(be_name)) != 0) continue;
        end_connect_entry(&g_connects, e);
    }
    return rc;
}

namespace {

// The names of the CMLIST value cmlist ("|" between them) into *names; false (traced, the list
// empty) when they cannot be read.
bool load_cm_list(const char* cmlist, ULVLIST_handle_typ* names) {
    ULVLIST_init(names);
    if (GM_PARAM_load_valuelist(names, cmlist, "|") != 1) {
        OS_DIAG_TRACE(4, "Fail to load value to list. Program error.");
        GM_PARAM_list_clear(names);
        return false;
    }
    return true;
}

// Writes the names back into the CMLIST value cmlist, "|" between them, and clears the list.
int save_cm_list(ULVLIST_handle_typ* names, char* cmlist) {
    char joined[GM_PARAM_GET_SIZE] = {};
    const int rc = GM_PARAM_save_valuelist(names, joined, "|");
    GM_PARAM_list_clear(names);
    if (rc != 1) {
        OS_DIAG_TRACE(4, "Fail to save new CM list. Program error.");
        return 2;
    }
    std::memcpy(cmlist, joined, std::strlen(joined) + 1);
    return 1;
}

}  // namespace

int AG_ATTACH_connect_cmlistadd(char* cmlist) {
    if (cmlist == nullptr) {
        OS_DIAG_TRACE(4, "CMLIST value is bad. Program error.");
        return 2;
    }
    ULVLIST_handle_typ names{};
    if (!load_cm_list(cmlist, &names)) return 2;
    ULVLIST_handle_typ walk = g_connects;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&walk, &data, &len) == 1) {
        const auto* e = static_cast<const BeConnectEntry*>(data);
        if (e->Connection == nullptr) continue;
        if (has_name(names, e->Connection->BackEndName)) continue;
        const int rc = GM_PARAM_list_append(&names, e->Connection->BackEndName, "");
        if (rc != 1) {
            OS_DIAG_TRACE(4, "Fail to add value to list. Program error.");
            GM_PARAM_list_clear(&names);
            return rc;
        }
    }
    return save_cm_list(&names, cmlist);
}

int AG_ATTACH_connect_cmlistdel(char* cmlist, const char* name) {
    if (cmlist == nullptr) {
        OS_DIAG_TRACE(4, "CMLIST value is bad. Program error.");
        return 2;
    }
    if (name == nullptr || name[0] == '\0') {
        OS_DIAG_TRACE(4, "CM name is empty.");
        return 2;
    }
    ULVLIST_handle_typ names{};
    if (!load_cm_list(cmlist, &names)) return 2;
    int rc = GM_PARAM_list_delete(&names, name);
    if (rc != 1) {
        OS_DIAG_TRACE(4, "Fail to perform deletion from list. Program error.");
        GM_PARAM_list_clear(&names);
        return rc;
    }
    return save_cm_list(&names, cmlist);
}

int AG_ATTACH_save_attach_list(const char* lib_name, const char* dir, BeAttachEntry** out, ULVLIST_handle_typ*,
                               ULVLIST_handle_typ* attaches) {
    if (attaches == nullptr) return AG_ATTACH_FAIL;
    return save_attach_in(lib_name, dir, out, attaches);
}

int AG_ATTACH_find_connect_list(const char* be_name, BeConnectEntry** out, ULVLIST_handle_typ* connects) {
    if (connects == nullptr) return AG_ATTACH_NOT_FOUND;
    return find_connect_in(connects, be_name, out);
}

int AG_ATTACH_find_attach_list(const char* lib_name, BeAttachEntry** out, ULVLIST_handle_typ* attaches) {
    if (attaches == nullptr) return AG_ATTACH_NOT_FOUND;
    return find_attach_in(attaches, lib_name, out);
}

int AG_ATTACH_save_connect_list(const char* be_name, BeConnectEntry** out, AttrList* request,
                                ULVLIST_handle_typ* connects, ULVLIST_handle_typ* attaches) {
    if (connects == nullptr || attaches == nullptr) return AG_ATTACH_FAIL;
    OS_DIAG_TRACE(4, "%s=%s", "CM_APPL_TYPE", text(be_name));
    if (find_connect_in(connects, be_name, out) == 1) return 1;
    ULVError local{};
    const int rc = new_connect_entry(be_name, request, &local, connects, attaches);
    if (rc != 1) return rc;
    return find_connect_in(connects, be_name, out);
}

int AG_ATTACH_find_disconnect_list(int all, ULVLIST_handle_typ* connects, ULVLIST_handle_typ* attaches) {
    if (connects == nullptr || attaches == nullptr) return AG_ATTACH_FAIL;
    return disconnect_in(all, connects, attaches);
}

// Agent requests on the agent's own settings: recycle, debug levels and the configuration
// parameters the management console shows and edits.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/services/ag_ping.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_param_types.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_kept.h"
#include "runtime/platform/plat_fs.h"

namespace {

constexpr std::size_t kSize = GM_PARAM_GET_SIZE;
constexpr const char kMap[] = "DATA\\PARAMMAP.dat";
constexpr std::size_t kReplyRoom = 4096;

std::string config(const char* key) {
    char value[kSize] = "";
    if (GM_PARAM_get("CONFIG", key, value) != 1) return "";
    return value;
}

void fail_with(const char* request, GM_XML_TEXT* reply, const Xml_Exception& rec) {
    AG_GENERAL_zelcon_build_xml_exception(request, reply, &rec);
}

// The entries of DATA\LOCALE.dat (display name, code) in file order; false when unreadable.
template <typename Fn>
bool each_locale(Fn fn) {
    ULVLIST_handle_typ list{};
    ULVLIST_init(&list);
    if (GM_PARAM_load_file_option1(&list, "DATA\\LOCALE.dat", 0) != 1) {
        GM_PARAM_list_clear(&list);
        return false;
    }
    GM_PARAM_list_reset(&list);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&list, &key, &value) == 1) {
        if (key != nullptr && value != nullptr && !fn(key, value)) break;
    }
    GM_PARAM_list_clear(&list);
    return true;
}

// A key is stored as the first word of its table line: no blank and no control character.
bool is_storable_key(const char* key) {
    if (key[0] == '\0') return false;
    for (const char* p = key; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::isspace(c) || std::iscntrl(c)) return false;
    }
    return true;
}

// A value stays on its table line.
bool has_line_break(const char* value) { return std::strpbrk(value, "\r\n") != nullptr; }

constexpr const char* kDebugKeys[][2] = {
    {"DBGLVL", "0"},    {"COMM_TRACE", "0"}, {"ASDBGLVL", "-1"}, {"ARDBGLVL", "-1"},
    {"AIDBGLVL", "-1"}, {"UTDBGLVL", "-1"},  {"AG_LOG_ON", "Y"},
};

}  // namespace

// ---------------------------------------------------------------- recycle

int ag_general_is_force_defined(const char* request) {
    char force[kSize];
    AG_GENERAL_body_value(request, "Force", force, sizeof force);
    return std::toupper(static_cast<unsigned char>(force[0])) == 'Y' ? 1 : 2;
}

int ag_general_restart(const char* request, GM_XML_TEXT* reply) {
    Xml_Exception rec;
    AG_GENERAL_agent_exception(&rec, "AGT7901", "Failed to recycle Quarnel/Agent");
    const AG_PING_RECYCLE_HOOKS hooks = AG_PING_recycle_hooks();
    hooks.lock_requests();
    const int rc = hooks.autorestart(0, nullptr);
    if (rc != 1) {
        OS_DIAG_trace("%s: restarting the tracker failed (%d)", "ag_general_restart", rc);
        fail_with(request, reply, rec);
        return rc;
    }
    AG_GENERAL_generate_message_report(reply, "OK");
    return 1;
}

int ag_general_is_empty_stat_dir() {
    OS_FILE_dir* listing = nullptr;
    const int rc = OS_FILE_dir_open(&listing, "STATUS");
    if (rc != 1) return rc;
    char name[OS_FILE_PATH_SIZE] = "";
    const int next = OS_FILE_dir_next(listing, name);
    OS_FILE_dir_close(listing);
    return next == 1 ? 1 : 48;
}

int ag_general_no_force_restart(const char* request, GM_XML_TEXT* reply, int* jobs_running) {
    Xml_Exception rec;
    AG_GENERAL_agent_exception(&rec, "AGT7901", "Failed to recycle Quarnel/Agent");
    const int rc = ag_general_is_empty_stat_dir();
    if (rc == 48) return ag_general_restart(request, reply);
    if (rc == 1) {
        AG_GENERAL_generate_message_report(reply, "RUNNING JOBS");
        *jobs_running = 1;
        return 2;
    }
    fail_with(request, reply, rec);
    return rc;
}

// ---------------------------------------------------------------- debug levels

int ag_general_get_dbg(const char*, GM_XML_TEXT* reply) {
    for (const auto& k : kDebugKeys) {
        char value[kSize] = "";
        GM_PARAM_get("CONFIG", k[0], value);
        ag_general_set_default(value, k[0], k[1]);
        reply->WriteElement(k[0], value);
    }
    return 1;
}

int ag_general_set_dbg(const char* request, GM_XML_TEXT* reply) {
    Xml_Exception rec;
    AG_GENERAL_agent_exception(&rec, "AGT7902", "Failed to set Quarnel/Agent debug level");
    char level[kSize];
    char comm[kSize];
    AG_GENERAL_body_value(request, "DBGLVL", level, sizeof level);
    AG_GENERAL_body_value(request, "COMM_TRACE", comm, sizeof comm);
    int rc = GM_PARAM_set("CONFIG", "DBGLVL", level);
    if (rc == 1) rc = GM_PARAM_set("CONFIG", "COMM_TRACE", comm);
    if (rc == 1) rc = GM_PARAM_save("CONFIG");
    if (rc != 1) {
        fail_with(request, reply, rec);
        return rc;
    }
    OS_DIAG_set_ssl_debug(std::atoi(level));
    return 1;
}

// ---------------------------------------------------------------- configuration parameters

int AG_GENERAL_replace_special_value(const char* parameter, const char* entry, char* value) {
    if (std::strcmp(entry, "Table") == 0 && std::strcmp(value, "*OSTABLE") == 0) {
        std::snprintf(value, kSize, "%s", config("CM_APPL_TYPE").c_str());
        return 1;
    }
    if (std::strcmp(value, "*OSDEFAULT") == 0) {
        const std::string key = std::string(parameter) + "|" + entry;
        if (key == "EVENT_TIMEOUT|Default" || key == "TCP_IP_TIMEOUT|Default") {
            std::snprintf(value, kSize, "%s", "60");
            return 1;
        }
    }
    return 5;
}

int ag_general_getLocale(char* value, char* limits) {
    std::string names = " ";
    std::string found;
    const std::string code = value;
    const bool read = each_locale([&](const char* name, const char* locale) {
        if (names.size() + std::strlen(name) + 1 < kSize) names += std::string(name) + " ";
        if (found.empty() && code == locale) found = name;
        return true;
    });
    std::snprintf(limits, kSize, "%s", names.c_str());
    if (!found.empty()) std::snprintf(value, kSize, "%s", found.c_str());
    return read ? 1 : 2;
}

int ag_general_setLocale(char* value) {
    if (value[0] == '\0') return 1;
    std::string code;
    const std::string name = value;
    const bool read = each_locale([&](const char* n, const char* locale) {
        if (name == n) {
            code = locale;
            return false;
        }
        return true;
    });
    if (!read || code.empty()) {
        OS_DIAG_trace("%s: no locale code for '%s'", "ag_general_setLocale", value);
        return 2;
    }
    std::snprintf(value, kSize, "%s", code.c_str());
    return 1;
}

namespace {

// The entries of a definition that decide whether its parameter is shown, found in one walk as
// a look-up of each key finds them: the key's first entry, else an entry DEFAULT.
struct Filters {
    const char* category = nullptr;
    const char* os = nullptr;
    const char* install = nullptr;
};

Filters filters_of(ULVLIST_handle_typ* entries) {
    Filters f;
    const char* fallback = nullptr;
    for (ULVLIST_node* n = entries->head; n != nullptr; n = n->next) {
        const auto* e = reinterpret_cast<const GM_PARAM_entry*>(n->data);
        if (f.category == nullptr && std::strcmp(e->key, "Category") == 0) f.category = e->value;
        if (f.os == nullptr && std::strcmp(e->key, "OS") == 0) f.os = e->value;
        if (f.install == nullptr && std::strcmp(e->key, "InstallCategory") == 0) f.install = e->value;
        if (fallback == nullptr && std::strcmp(e->key, "DEFAULT") == 0) fallback = e->value;
    }
    if (f.category == nullptr) f.category = fallback;
    if (f.os == nullptr) f.os = fallback;
    if (f.install == nullptr) f.install = fallback;
    return f;
}

// true when text holds word (ASCII letters matched without regard to case).
bool contains_nocase(const char* text, std::string_view word) {
    const std::size_t n = std::strlen(text);
    if (word.empty()) return true;
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    const char first = lower(word[0]);
    for (std::size_t i = 0; i + word.size() <= n; ++i) {
        if (lower(text[i]) != first) continue;
        std::size_t k = 1;
        while (k < word.size() && lower(text[i + k]) == lower(word[k])) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// ag_general_is_internal_param and ag_general_is_param_applicable together, without their
// look-ups for the usual definition: an entry can only be listed where its text occurs.
bool is_shown(const char* name, ULVLIST_handle_typ* entries) {
    const Filters f = filters_of(entries);
    if (f.category != nullptr && contains_nocase(f.category, "Internal") &&
        ag_general_is_internal_param(name, entries) != 1)
        return false;
    if (f.os != nullptr && !contains_nocase(f.os, "WIN")) return false;
    if (f.os != nullptr || f.install != nullptr) return ag_general_is_param_applicable(name, entries) == 1;
    return true;
}

// Copies a value into a buffer of kSize bytes, cut to fit.
void copy_value(char* out, const char* in) {
    const std::size_t n = in != nullptr ? ::strnlen(in, kSize - 1) : 0;
    std::memcpy(out, in != nullptr ? in : "", n);
    out[n] = '\0';
}

// What the last forced load of a table in this thread made of its file: the file's identity
// before that load and every key and value loaded, each ended by a NUL.
struct LoadedTable {
    std::string name;
    plat::FileIdentity identity;
    std::string entries;
};
thread_local std::vector<LoadedTable> t_loaded;

// The thread's copy of a table as keys and values, each ended by a NUL.
std::string entries_of(const char* table) {
    std::string out;
    GM_PARAM_table* record = nullptr;
    if (GM_PARAM_table_find(&record, table) != 1 || record == nullptr) return out;
    for (const ULVLIST_node* n = record->entries.head; n != nullptr; n = n->next) {
        out += GM_PARAM_entry_key(n->data);
        out += '\0';
        out += GM_PARAM_entry_value(n->data);
        out += '\0';
    }
    return out;
}

// true when the thread's copy of a table holds exactly the keys and values of entries (as
// entries_of gives them), compared in place.
bool holds_entries(const char* table, const std::string& entries) {
    GM_PARAM_table* record = nullptr;
    if (GM_PARAM_table_find(&record, table) != 1 || record == nullptr) return entries.empty();
    std::string_view rest(entries);
    const auto take = [&rest](const char* text) {
        const std::size_t n = std::strlen(text);
        if (rest.size() < n + 1 || rest.compare(0, n, text) != 0 || rest[n] != '\0') return false;
        rest.remove_prefix(n + 1);
        return true;
    };
    for (const ULVLIST_node* n = record->entries.head; n != nullptr; n = n->next) {
        if (!take(GM_PARAM_entry_key(n->data)) || !take(GM_PARAM_entry_value(n->data))) return false;
    }
    return rest.empty();
}

// The table as its file holds it now, as a forced load gives it (a waiting audit log applied
// first). The load is left out while it could change nothing: the file, served from the disk,
// keeps the settled identity it had at this thread's last forced load of it, no audit log
// waits, and the thread's copy still holds exactly what that load made.
void load_current(const char* table) {
    if (std::strlen(table) >= GM_PARAM_NAME_SIZE) {   // the load refuses it with its trace
        GM_PARAM_load(table, GM_PARAM_LOAD_FORCE);
        return;
    }
    char name[GM_PARAM_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", table);
    for (std::size_t n = std::strlen(name); n > 0 && name[n - 1] == ' ';) name[--n] = '\0';
    char path[GM_PARAM_NAME_SIZE + 16];
    std::snprintf(path, sizeof path, "DATA\\%s.dat", name);
    plat::FileIdentity now{};
    const bool known = plat::file_identity(path, &now) && now.size > 0 && plat::identity_settled(now);
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    const bool from_disk = known && OS_FILE_reg_stat(path, &size, &spare, created, modified) != 1;
    char audit[GM_PARAM_AUDIT_PATH_SIZE] = "";
    const bool audit_waits = from_disk && GM_PARAM_check_and_rename_audit_log(audit, 0, sizeof audit) == GM_RC_OK;
    auto kept = std::find_if(t_loaded.begin(), t_loaded.end(), [&](const LoadedTable& t) { return t.name == name; });
    if (from_disk && !audit_waits && kept != t_loaded.end() && kept->identity == now &&
        holds_entries(name, kept->entries))
        return;
    GM_PARAM_load(table, GM_PARAM_LOAD_FORCE);
    if (!from_disk) {
        if (kept != t_loaded.end()) t_loaded.erase(kept);
        return;
    }
    if (kept == t_loaded.end()) kept = t_loaded.insert(t_loaded.end(), LoadedTable{name, {}, {}});
    kept->identity = now;   // taken before the load: a file that changes while it is read differs next time
    kept->entries = entries_of(name);
}

// Writes the element of one parameter of the map; loaded names the table last loaded afresh.
void section_to_xml(GM_XML_TEXT* reply, GM_PARAM_subtable* section, std::string* loaded) {
    const char* name = section->name;
    ULVLIST_handle_typ* entries = &section->entries;
    if (!is_shown(name, entries)) return;
    reply->StartParentElement("agent_system_parameter");
    reply->WriteElement("Key", name);
    const char* default_value = "";
    char default_copy[kSize];
    char current[kSize];
    current[0] = '\0';
    bool found = false;
    for (ULVLIST_node* n = entries->head; n != nullptr; n = n->next) {
        const auto* e = reinterpret_cast<const GM_PARAM_entry*>(n->data);
        const char* key = e->key;
        if (std::strcmp(key, "OS") == 0 || std::strcmp(key, "InstallCategory") == 0) continue;
        // Only a value of the special forms ("*...") changes, and only one beyond a value
        // buffer is cut; any other is written from the entry as it is.
        const char* value = e->value;
        char value_copy[kSize];
        if (value[0] == '*' || ::strnlen(value, kSize) >= kSize) {
            copy_value(value_copy, e->value);
            AG_GENERAL_replace_special_value(name, key, value_copy);
            value = value_copy;
        }
        reply->WriteElement(key, value);
        if (std::strcmp(key, "Table") == 0) {
            if (*loaded != value) {
                load_current(value);
                *loaded = value;
            }
            char v[kSize];
            v[0] = '\0';
            found = GM_PARAM_get(value, name, v) == 1;
            if (std::strcmp(name, "APPLICATION_LOCALE") == 0) {
                char limits[kSize] = "";
                ag_general_getLocale(v, limits);
                reply->WriteElement("Limits", limits);
            }
            copy_value(current, ULVAPI_UTILS_traceable_value(value, name, v));
        } else if (std::strcmp(key, "Default") == 0) {
            copy_value(default_copy, value);
            default_value = default_copy;
        }
    }
    reply->WriteElement("Value", found ? current : default_value);
    reply->CloseParentElement("agent_system_parameter");
}

struct MapWalk {
    GM_XML_TEXT* reply;
    std::string loaded;
};

int walk_section(GM_PARAM_subtable* section, void* context) {
    auto* walk = static_cast<MapWalk*>(context);
    section_to_xml(walk->reply, section, &walk->loaded);
    return 1;
}

// ---------------------------------------------------------------- the map kept between requests

// One section of the map as the export writes it. Most sections hold only values written as
// they are: their elements up to Value are the same for every request and are kept as text,
// so a request only looks up the current value. A section with a special value ("*..."), a
// value beyond a value buffer or locale limits is written by section_to_xml each time.
struct MapSection {
    const GM_PARAM_subtable* section = nullptr;
    bool prepared = false;
    // prepared sections only:
    bool hidden = false;            // never shown (an internal parameter, or not for this OS)
    bool applicability = false;     // shown when ag_general_is_param_applicable says so
    std::string head;               // the start tag, Key, every written entry and the start of Value
    std::vector<std::uint32_t> tables;   // the Table entries in order, as indexes of the map's table names
    std::vector<char> private_in;   // by table: its value of this parameter is private
    std::string default_value;      // the last Default entry
    std::string default_xml;        // default_value escaped as element text
    std::size_t name_len = 0;       // of section->name
};

// The map read from one version of its file.
struct ParamMap {
    plat::FileIdentity identity;
    ULVLIST_handle_typ sections{};
    std::vector<MapSection> plan;
    std::vector<std::string> table_names;   // every table the prepared sections name, once
    std::uint64_t serial = next_serial();   // no two maps of the process share it
    ParamMap() { ULVLIST_init(&sections); }
    static std::uint64_t next_serial() {
        static std::atomic<std::uint64_t> last{0};
        return ++last;
    }
    // The index of a table name, added when new.
    std::uint32_t table_id(const char* table) {
        for (std::size_t i = 0; i < table_names.size(); ++i)
            if (table_names[i] == table) return static_cast<std::uint32_t>(i);
        table_names.emplace_back(table);
        return static_cast<std::uint32_t>(table_names.size() - 1);
    }
    ~ParamMap() { GM_PARAM_subtable_list_clear(&sections); }
    ParamMap(const ParamMap&) = delete;
    ParamMap& operator=(const ParamMap&) = delete;
};

constexpr char kValueStart[] = "<Value>";
constexpr char kValueEnd[] = "</Value></agent_system_parameter>";

// Every value is written as it is (nothing to replace, nothing to cut), and no locale limits.
bool is_preparable(const GM_PARAM_subtable* section) {
    if (std::strcmp(section->name, "APPLICATION_LOCALE") == 0) return false;
    for (const ULVLIST_node* n = section->entries.head; n != nullptr; n = n->next) {
        const auto* e = reinterpret_cast<const GM_PARAM_entry*>(n->data);
        if (e->value[0] == '*' || ::strnlen(e->value, kSize) >= kSize) return false;
    }
    return true;
}

MapSection prepare(ParamMap* map, const GM_PARAM_subtable* section) {
    MapSection s;
    s.section = section;
    s.name_len = std::strlen(section->name);
    if (!is_preparable(section)) return s;
    s.prepared = true;
    ULVLIST_handle_typ entries = section->entries;   // the look-ups move the walk of a copy only
    const Filters f = filters_of(&entries);
    s.hidden = (f.category != nullptr && contains_nocase(f.category, "Internal") &&
                ag_general_is_internal_param(section->name, &entries) != 1) ||
               (f.os != nullptr && !contains_nocase(f.os, "WIN"));
    s.applicability = f.os != nullptr || f.install != nullptr;
    if (s.hidden) return s;
    GM_XML_TEXT head;
    head.StartParentElement("agent_system_parameter");
    head.WriteElement("Key", section->name);
    for (const ULVLIST_node* n = section->entries.head; n != nullptr; n = n->next) {
        const auto* e = reinterpret_cast<const GM_PARAM_entry*>(n->data);
        if (std::strcmp(e->key, "OS") == 0 || std::strcmp(e->key, "InstallCategory") == 0) continue;
        head.WriteElement(e->key, e->value);
        if (std::strcmp(e->key, "Table") == 0) {
            s.tables.push_back(map->table_id(e->value));
            s.private_in.push_back(ULVAPI_UTILS_is_private_entry(e->value, section->name) ? 1 : 0);
        } else if (std::strcmp(e->key, "Default") == 0) {
            s.default_value = e->value;
        }
    }
    head.Append(kValueStart);
    s.head = head.str();
    std::string escaped(GM_XML_ESCAPE_MAX * s.default_value.size(), '\0');
    escaped.resize(GM_XML_escape_text(s.default_value.data(), s.default_value.size(), escaped.data()));
    s.default_xml = std::move(escaped);
    return s;
}

// The keys of one table of the thread's cache, for the look-up of every parameter of a reply:
// each key's first entry, and the last DEFAULT entry, as GM_PARAM_get finds them. Valid while the
// thread's cache has not moved since it was made.
struct TableIndex {
    std::string table;
    std::uint64_t generation = 0;
    bool valid = false;
    std::unordered_map<std::string_view, const char*> first;
    const char* fallback = nullptr;
    // The map and table id the index was last asked for under this name.
    std::uint64_t map_serial = 0;
    std::uint32_t table_id = 0;
};
thread_local TableIndex t_index;

// Where GM_PARAM_get of a value of the map's table (table_id of map_serial) finds it in the
// thread's cache, nullptr when it finds none; while its traces are off, the look-ups of a reply
// share one index of the table. The value stays where it is while the cache does not move.
const char* table_value_at(const std::string& table, std::uint64_t map_serial, std::uint32_t table_id,
                           std::string_view name) {
    TableIndex& x = t_index;
    const bool same = x.valid && x.generation == GM_PARAM_cache_generation() &&
                      ((x.map_serial == map_serial && x.table_id == table_id) || x.table == table);
    if (!same) {
        x.valid = false;
        x.first.clear();
        x.fallback = nullptr;
        GM_PARAM_table* record = nullptr;
        if (GM_PARAM_table_find(&record, table.c_str()) != 1 || record == nullptr) return nullptr;
        for (const ULVLIST_node* n = record->entries.head; n != nullptr; n = n->next) {
            const char* key = GM_PARAM_entry_key(n->data);
            x.first.emplace(std::string_view(key, ::strnlen(key, GM_PARAM_KEY_SIZE)), GM_PARAM_entry_value(n->data));
            if (std::strcmp(key, "DEFAULT") == 0) x.fallback = GM_PARAM_entry_value(n->data);
        }
        x.table = table;
        x.generation = GM_PARAM_cache_generation();
        x.valid = true;
    }
    x.map_serial = map_serial;
    x.table_id = table_id;
    const auto it = x.first.find(name);
    return it != x.first.end() ? it->second : x.fallback;
}

// What one reply's walk of the map carries from section to section.
struct PlanWalk {
    GM_XML_TEXT* reply;
    std::string loaded;    // the table last loaded afresh (section_to_xml keeps it too)
    std::int64_t loaded_id = -1;   // its id in the map while a prepared section loaded it last
    std::string piece;     // a prepared section's text, put into the reply at once
};

// What section_to_xml writes for a prepared section.
void prepared_to_xml(const ParamMap& map, const MapSection& s, PlanWalk* walk) {
    if (s.hidden) return;
    const char* name = s.section->name;
    if (s.applicability) {
        ULVLIST_handle_typ entries = s.section->entries;
        if (ag_general_is_param_applicable(name, &entries) != 1) return;
    }
    std::string& out = walk->piece;
    out.assign(s.head);
    const bool traced = OS_DIAG_level_wanted(4);   // GM_PARAM_get writes its traces
    char v[kSize];
    const char* current = "";
    std::size_t current_len = 0;
    bool found = false;
    for (std::size_t i = 0; i < s.tables.size(); ++i) {
        const std::uint32_t id = s.tables[i];
        const std::string& table = map.table_names[id];
        if (walk->loaded_id != static_cast<std::int64_t>(id) && walk->loaded != table) {
            load_current(table.c_str());
            walk->loaded = table;
        }
        walk->loaded_id = id;
        const char* value = nullptr;
        if (traced) {
            v[0] = '\0';
            if (GM_PARAM_get(table.c_str(), name, v) == 1) value = v;
        } else {
            value = table_value_at(table, map.serial, id, std::string_view(name, s.name_len));
        }
        found = value != nullptr;
        // What ULVAPI_UTILS_traceable_value gives: the names, and so the answer, are the map's.
        // The value as a buffer of kSize bytes holds it.
        current = s.private_in[i] != 0 ? ULVAPI_UTILS_PRIVATE_TEXT : found ? value : "";
        current_len = ::strnlen(current, kSize - 1);
    }
    // The rest of what WriteElement("Value", ...) and CloseParentElement write.
    if (found) {
        char text[GM_XML_ESCAPE_MAX * kSize];
        out.append(text, GM_XML_escape_text(current, current_len, text));
    } else {
        out += s.default_xml;
    }
    out.append(kValueEnd, sizeof kValueEnd - 1);
    walk->reply->Append(out);
}

// The map of the last request, kept while its file keeps its identity (device, inode, size,
// modification time). A map served from the registry is never kept.
class ParamMapCache {
public:
    // The map of the file as it is now; none when it cannot be read here (the caller then
    // reads the file as it goes).
    std::shared_ptr<const ParamMap> current(const char* path) {
        return kept_.get(path, [](const char* file, ParamMap* map) {
            if (!plat::file_identity(file, &map->identity) ||
                GM_PARAM_subtable_load_file(&map->sections, file) != 1)
                return false;
            for (const ULVLIST_node* n = map->sections.head; n != nullptr; n = n->next)
                map->plan.push_back(prepare(map, reinterpret_cast<const GM_PARAM_subtable*>(n->data)));
            return true;
        });
    }

private:
    OsFileKept<ParamMap> kept_;
};

ParamMapCache& param_map_cache() {
    static auto& cache = *new ParamMapCache;   // request threads may outlive the process's exit
    return cache;
}

}  // namespace

int ag_general_tableToXml(GM_XML_TEXT* reply, ULVLIST_handle_typ* sections) {
    std::string loaded;
    ULVLIST_reset(sections);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(sections, &data, &len) == 1)
        section_to_xml(reply, static_cast<GM_PARAM_subtable*>(data), &loaded);
    return 1;
}

int ag_general_get_config_params(const char* request, GM_XML_TEXT* reply) {
    // The map of the last request while its file is unchanged.
    if (const std::shared_ptr<const ParamMap> map = param_map_cache().current(kMap)) {
        reply->reserve(reply->size() + 3 * static_cast<std::size_t>(map->identity.size) + kReplyRoom);
        reply->StartParentElement("agent_system_parameters");
        PlanWalk walk{reply, {}, -1, {}};
        for (const MapSection& s : map->plan) {
            if (s.prepared) {
                prepared_to_xml(*map, s, &walk);
            } else {
                GM_PARAM_subtable section = *s.section;   // the look-ups move the walk of a copy only
                section_to_xml(reply, &section, &walk.loaded);
                walk.loaded_id = -1;
            }
        }
        reply->CloseParentElement("agent_system_parameters");
        return 1;
    }
    // Else the map is read a section at a time straight into the reply.
    // Each map line becomes an element with its name twice, so the reply is two to three times
    // the map: room for it at once spares copying megabytes as it grows.
    std::int64_t map_size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE];
    char modified[OS_FILE_MDATE_SIZE];
    if (OS_FILE_stat64(kMap, &map_size, &spare, created, modified) == 1 && map_size > 0)
        reply->reserve(reply->size() + 3 * static_cast<std::size_t>(map_size) + kReplyRoom);
    const std::size_t before = reply->size();
    reply->StartParentElement("agent_system_parameters");
    MapWalk walk{reply, {}};
    const int rc = GM_PARAM_subtable_each_in_file(kMap, walk_section, &walk);
    if (rc != 1) {
        reply->truncate(before);
        Xml_Exception rec;
        AG_GENERAL_agent_exception(&rec, "AGT7905", "Failed to obtain Quarnel/Agent configuration data");
        fail_with(request, reply, rec);
        return rc;
    }
    reply->CloseParentElement("agent_system_parameters");
    return 1;
}

int ag_general_updatePermitedHosts(const char* host) {
    if (host == nullptr || host[0] == '\0') return 1;
    char hosts[kSize] = "";
    const int rc = GM_PARAM_get("CONFIG", "QRNPERMHOSTS", hosts);
    if (rc != 1) return rc;
    if (GM_PARAM_delimited_list_entry_exist(hosts, "|", host, 1) == 1) return 1;
    const std::string next = std::string(host) + "|" + hosts;
    if (next.size() > 2047) {
        OS_DIAG_trace("%s: QRNPERMHOSTS would exceed %d characters; %s not added", "ag_general_updatePermitedHosts",
                      2047, host);
        return 1;
    }
    return GM_PARAM_set("CONFIG", "QRNPERMHOSTS", next.c_str());
}

int ag_general_set_config_params(const char* request, GM_XML_TEXT* reply) {
    static const char* const kFn = "ag_general_set_config_params";
    Xml_Exception rec;
    AG_GENERAL_agent_exception(&rec, "AGT7904", "Failed to set Quarnel/Agent configuration parameter");
    char validation[kSize];
    char key[kSize];
    char table[kSize];
    char value[kSize];
    AG_GENERAL_body_value(request, "Validation", validation, sizeof validation);
    AG_GENERAL_body_value(request, "Key", key, sizeof key);
    AG_GENERAL_body_value(request, "Table", table, sizeof table);
    AG_GENERAL_body_value(request, "Value", value, sizeof value);
    if (!is_storable_key(key) || has_line_break(value) || !AG_GENERAL_is_safe_table_name(table)) {
        OS_DIAG_trace("%s: refused table '%s' or key '%s'", kFn, table, key);
        fail_with(request, reply, rec);
        return 2;
    }
    char error_text[1024] = "";
    char code[OS_COMM_MSG_CODE_SIZE] = "";
    int rc = OS_COMM_validate(validation, key, value, error_text, sizeof error_text, code);
    if (rc != 1) {
        if (code[0] != '\0') std::snprintf(rec.Code, sizeof rec.Code, "%s", code);
        if (error_text[0] != '\0') std::snprintf(rec.Message, sizeof rec.Message, "%s", error_text);
        fail_with(request, reply, rec);
        return rc;
    }
    if (std::strcmp(key, "APPLICATION_LOCALE") == 0) rc = ag_general_setLocale(value);
    if (rc == 1 && std::strcmp(key, "QRNSHOST") == 0) rc = ag_general_updatePermitedHosts(value);
    if (rc == 1) rc = value[0] != '\0' ? GM_PARAM_set(table, key, value) : GM_PARAM_delete(table, key);
    if (rc == 1) rc = GM_PARAM_save(table);
    if (rc != 1) {
        fail_with(request, reply, rec);
        return 2;
    }
    GM_LOG_write_msg("0037", key, table, ULVAPI_UTILS_traceable_value(table, key, value), "ZELCON");
    return 1;
}

// Configuration of a test through real table files: every change rewrites DATA/<table>.dat of
// the agent directory ("KEY value" lines, or "[SECTION]" headers each followed by its lines for
// a sectioned table) and empties the calling thread's table cache (and, for a sectioned table,
// the process-wide sub-table cache), so the next read loads the file as the agent does. A table
// never set has no file.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "runtime/core/gm_param.h"
#include "tests/support/agent_dir.h"
#include "tests/support/scripted_module.h"

namespace testsupport {

class ConfigTables {
public:
    explicit ConfigTables(const AgentDir& dir) : dir_(dir) { GM_PARAM_clear(); }
    ~ConfigTables() {
        GM_PARAM_clear();
        if (!sectioned_.empty()) GM_PARAM_subtable_clear();
    }
    ConfigTables(const ConfigTables&) = delete;
    ConfigTables& operator=(const ConfigTables&) = delete;

    void set(const std::string& table, const std::string& key, const std::string& value) {
        tables_[table][key] = value;
        write(table);
    }
    // Several keys of one table at once, in one write.
    void set(const std::string& table, std::initializer_list<std::pair<std::string, std::string>> keys) {
        for (const auto& [key, value] : keys) tables_[table][key] = value;
        write(table);
    }
    // The module of appl_type is the scripted control module, as the agent binds it.
    void scripted_module(const std::string& appl_type) {
        set(appl_type, {{"CM_LIB_NAME", kScriptedModule}, {"CM_DIR", kScriptedModuleDir}});
    }
    void erase(const std::string& table, const std::string& key) {
        tables_[table].erase(key);
        write(table);
    }
    // One key of a [section] of a sectioned table (APPLMAP).
    void set_sub(const std::string& table, const std::string& section, const std::string& key,
                 const std::string& value) {
        sectioned_[table][section][key] = value;
        std::string text;
        for (const auto& [name, keys] : sectioned_[table]) {
            text += "[" + name + "]\n";
            for (const auto& [k, v] : keys) text += k + " " + v + "\n";
        }
        dir_.write("DATA/" + table + ".dat", text);
        GM_PARAM_subtable_clear();
    }

    // The value the agent reads now for the key of the table: the thread's table cache is
    // emptied first, so the files are read as they stand. missing when the table lacks the key.
    std::string stored(const std::string& table, const std::string& key, const std::string& missing = "") const {
        GM_PARAM_clear();
        char value[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_get(table.c_str(), key.c_str(), value) != 1) return missing;
        return value;
    }

private:
    void write(const std::string& table) {
        std::string text;
        for (const auto& [key, value] : tables_[table]) text += key + " " + value + "\n";
        dir_.write("DATA/" + table + ".dat", text);
        GM_PARAM_clear();
    }

    const AgentDir& dir_;
    std::map<std::string, std::map<std::string, std::string>> tables_;
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> sectioned_;
};

}  // namespace testsupport

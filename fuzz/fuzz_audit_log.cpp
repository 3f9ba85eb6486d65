// The audit log of configuration changes as tools leave it: the bytes are DATA\CONFAUDT, applied
// to a table, a sectioned file and the configuration table that every input finds as written.
// Changes may only land inside the agent directory.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    // The tables the changes apply to, as every run finds them: a run's changes are undone after
    // it (only the files it touched are written again).
    static fuzzsupport::KeptFiles tables("DATA", {{"FUZZ.dat", "KEY value\nPORT 7006\nFLAG Y\n"},
                                                  {"SECT.dat", "[ONE]\nKEY value\n[TWO]\nOTHER x\n"},
                                                  {"CONFIG.dat", std::string(fuzzsupport::kConfigTable)}});
    fuzzsupport::trace_levels_off();
    box.write("DATA/CONFAUDT", data, size);
    char path[GM_PARAM_AUDIT_PATH_SIZE];
    // As a table's forced load takes the log away and applies it: with one look at where the
    // tables live.
    OS_FILE_reg_hold_begin();
    fuzzsupport::check_rc("GM_PARAM_check_and_rename_audit_log", GM_PARAM_check_and_rename_audit_log(path, 1), {1});
    fuzzsupport::check_rc("GM_PARAM_apply_audit_log_changes", GM_PARAM_apply_audit_log_changes(path), {1, 2});
    OS_FILE_reg_hold_end();
    // The caches start every run empty: the tables are read as the run finds them.
    GM_PARAM_clear();
    GM_PARAM_subtable_clear();
    // Tables the changes made or changed and the daily log they wrote do not carry over into the
    // next run.
    tables.restore();
    box.clear_folder("DAILYLOG");
    box.check_nothing_outside();
    return 0;
}

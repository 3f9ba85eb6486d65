// The extractor's start and stop marks over the configuration table SAP (DATA\SAP.dat) as an
// operator or the installation may leave it: the input is the table file. Starting writes the
// process id into cm\SAP\data\xt_pid.dat and sets START_EXTRACTOR to Y, stopping sets it to N and
// removes both marks. Every other key of the table keeps its value through the two rewrites (cut
// to what a table line can save, carriage returns and blanks that end a value aside), in its
// order, and nothing is left of the marks.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "extractor/src/xt.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "extractor marks: %s\n", what);
        std::abort();
    }
}

// The table's keys as a reader of the file sees them, START_EXTRACTOR apart (its value into
// start_extractor, empty when the key is not there).
Keys table_keys(const char* path, std::string* start_extractor = nullptr) {
    Keys keys;
    if (start_extractor != nullptr) start_extractor->clear();
    ULVLIST_handle_typ list;
    ULVLIST_init(&list);
    if (GM_PARAM_load_file(&list, path) == 1) {
        GM_PARAM_list_reset(&list);
        char* key = nullptr;
        char* value = nullptr;
        while (GM_PARAM_list_next(&list, &key, &value) == 1) {
            std::string v = value != nullptr ? value : "";
            if (std::strcmp(key, "START_EXTRACTOR") == 0) {
                if (start_extractor != nullptr && start_extractor->empty()) *start_extractor = v;
                continue;
            }
            if (v.size() > static_cast<std::size_t>(GM_PARAM_SAVE_VALUE_MAX)) v.resize(GM_PARAM_SAVE_VALUE_MAX);
            // A value's end is taken as the reader takes it once the value is a line of its own:
            // a carriage return before the line end is dropped with it, blanks that end a value
            // are cut (a value written with either loses it on the next load).
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            keys.emplace_back(key, v);
        }
    }
    GM_PARAM_list_clear(&list);
    return keys;
}

bool exists(const char* rel) {
    struct stat st {};
    return ::stat(rel, &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    fuzzsupport::traces_off();
    if (size > 65536) return 0;
    box.write("DATA/SAP.dat", data, size);
    const Keys before = table_keys("DATA/SAP.dat");

    fuzzsupport::check_rc("XT_MAIN_save_PID", XT_MAIN_save_PID(), {0});
    std::string started;
    require(exists("cm/SAP/data/xt_pid.dat"), "no process-id file while running");
    require(table_keys("DATA/SAP.dat", &started) == before, "the start changed another key of the table");
    require(started == "Y", "START_EXTRACTOR is not Y while running");

    fuzzsupport::check_rc("XT_MAIN_delete_PID", XT_MAIN_delete_PID(), {0});
    require(!exists("cm/SAP/data/xt_pid.dat") && !exists("cm/SAP/data/xt_sync"), "a mark is left after the stop");
    std::string stopped;
    require(table_keys("DATA/SAP.dat", &stopped) == before, "the stop changed another key of the table");
    require(stopped == "N", "START_EXTRACTOR is not N after the stop");
    box.check_nothing_outside();
    return 0;
}

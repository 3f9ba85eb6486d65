// Configuration tables as operators leave them: the bytes are DATA\FUZZ.dat, loaded as a plain
// table (into a list, with option 1, or through the table cache) or as a sectioned table, then
// walked.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/ulvlist.h"

namespace {

void walk(ULVLIST_handle_typ* list) {
    GM_PARAM_list_reset(list);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(list, &key, &value) == 1) {
        if (key != nullptr) (void)std::strlen(key);
        if (value != nullptr) (void)std::strlen(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    // The readers trace every line they read: lines are put together and written at the levels
    // of the start in one run in eight (picked by the bits of the size above those that pick the
    // way of reading, so that every way has runs with traces), which keeps the trace lines and
    // the branches taken only while a level is wanted in reach; the other runs compose none.
    fuzzsupport::traces_in_one_run_of_eight(size >> 2);
    box.write("DATA/FUZZ.dat", data, size);

    // One way of reading per run (all of them share the line reader); the size picks it, so
    // that the input stays the file's bytes.
    ULVLIST_handle_typ list;
    ULVLIST_init(&list);
    switch (size % 4) {
    case 0:
        fuzzsupport::check_rc("GM_PARAM_load_file", GM_PARAM_load_file(&list, "DATA\\FUZZ.dat"), {1, 2, 6});
        walk(&list);
        GM_PARAM_list_clear(&list);
        break;
    case 1:
        fuzzsupport::check_rc("GM_PARAM_load_file_option1", GM_PARAM_load_file_option1(&list, "DATA\\FUZZ.dat", 1),
                              {1, 2, 6});
        walk(&list);
        GM_PARAM_list_clear(&list);
        break;
    case 2: {
        fuzzsupport::check_rc("GM_PARAM_subtable_load_file", GM_PARAM_subtable_load_file(&list, "DATA\\FUZZ.dat"),
                              {1, 2, 6});
        ULVLIST_handle_typ* entries = nullptr;
        (void)GM_PARAM_subtable_list_find(&list, "FUZZ", &entries);
        char value[GM_PARAM_DLIST_ENTRY_MAX + 2];
        (void)GM_PARAM_subtable_list_get(&list, "FUZZ", "KEY", value, sizeof value);
        GM_PARAM_subtable_list_clear(&list);
        break;
    }
    default: {
        // Through the caches, as the agent reads its tables.
        GM_PARAM_clear();
        char got[GM_PARAM_DLIST_ENTRY_MAX + 2];
        fuzzsupport::check_rc("GM_PARAM_get_sized", GM_PARAM_get_sized("FUZZ", "KEY", got, sizeof got), {1, 2, 6});
        GM_PARAM_clear();
        GM_PARAM_subtable_clear();
        char sub[GM_PARAM_DLIST_ENTRY_MAX + 2];
        (void)GM_PARAM_subtable_get("FUZZ", "SECTION", "KEY", sub);
        GM_PARAM_subtable_clear();
        break;
    }
    }
    box.check_nothing_outside();
    return 0;
}

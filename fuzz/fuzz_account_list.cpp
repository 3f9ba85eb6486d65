// The SAP accounts file as operators edit it: the bytes are DATA\sapacc.dat, listed whole for
// the accounts pick list.
#include <cstdint>

#include "lists/be_list.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    // The list reads the accounts file itself, through no cache of sectioned tables: the cache
    // holds nothing a run reads or leaves, and is emptied in the first two calls only, not twice
    // in every run (each emptying takes and gives back its lock, with their traces). The first
    // call is the fuzzer's trial of an empty input, whose coverage it does not keep.
    static int calls = 0;
    if (calls < 2) {
        ++calls;
        GM_PARAM_subtable_clear();
    }
    // Each line read is put together for a level-5 trace, and each entry for the list's own:
    // the start levels hold in one run in eight only, the others compose no lines.
    fuzzsupport::start_levels_in_one_run_of_eight(size);
    box.write("DATA/sapacc.dat", data, size);

    AttrList request{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "SAPR3-ACCOUNT", "*");
    list_handle handle;
    BE_LIST_handle_init(&handle);
    ULVError err{};
    fuzzsupport::check_rc("BE_LIST_get_accounts_table", BE_LIST_get_accounts_table(&handle, &request, &err), {0, 1});
    for (std::size_t i = 0; i < BE_LIST_entry_count(&handle); ++i) {
        for (int cell = 0; cell < 5; ++cell) {
            if (BE_LIST_entry_cell(&handle, i, cell).length > BE_LIST_CELL_TEXT_MAX) __builtin_trap();
        }
    }
    BE_LIST_release_contents(&handle);
    ULVAPI_utils_release_attr(&request);
    box.check_nothing_outside();
    return 0;
}

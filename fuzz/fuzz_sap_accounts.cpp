// The SAP accounts file as operators edit it: the bytes are DATA\sapacc.dat, read for an
// account (picked by the first byte) by one of the module's account look-ups (picked by the
// input's size).
#include <cstdint>
#include <cstring>

#include "common/be_common.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size == 0) return 0;
    static const char* const accounts[] = {"ACC", "XBP20ACC", "", "A", "%%ACC"};
    const char* account = accounts[data[0] % 5];
    box.write("DATA/sapacc.dat", data + 1, size - 1);
    GM_PARAM_subtable_clear();

    // One look-up per run (each loads the file again); the size picks it.
    AttrList request{};
    ULVError err{};
    char value[64] = {};
    char version[8] = {};
    switch (size % 4) {
    case 0:
        fuzzsupport::check_rc("BE_COMMON_get_acc_param_val",
                              BE_COMMON_get_acc_param_val(&request, account, "SAPR3-USER", value, sizeof value, &err),
                              {0, 1, 2});
        break;
    case 1:
        fuzzsupport::check_rc("BE_COMMON_get_value_from_AccountFile",
                              BE_COMMON_get_value_from_AccountFile(&request, account, "SAPR3-LANG", value, 8, &err),
                              {0, 1, 2});
        break;
    case 2:
        fuzzsupport::check_rc("BE_COMMON_get_xbpVersion_by_accountName",
                              BE_COMMON_get_xbpVersion_by_accountName(&request, account, version, &err), {0, 1, 2});
        break;
    default: {
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "ACCOUNT", account);
        char flag[2] = {};
        (void)BE_COMMON_get_extended_case(&request, flag, "", &err);
        (void)BE_COMMON_get_xbpVersion_from_AccountFile(&request, version, &err);
        break;
    }
    }
    ULVAPI_utils_release_attr(&request);
    GM_PARAM_subtable_clear();
    box.check_nothing_outside();
    return 0;
}

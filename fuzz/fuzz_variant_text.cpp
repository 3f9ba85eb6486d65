// Variant values in text form, as operators' change requests and SAP's own listing give them:
// the first byte picks the parameter kind, the rest is the value, parsed into a parameter
// record and reformatted for the job output listing.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kinds[] = {"S", "P", "", "Q"};
    const char* kind = kinds[data[0] % 4];
    const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);

    variant_param_record record{};
    std::strcpy(record.SELNAME, "P1");
    const std::size_t n = strnlen(value.c_str(), sizeof record.VALUE - 1);
    std::memcpy(record.VALUE, value.c_str(), n);
    ULVError err{};
    fuzzsupport::check_rc("BE_XBP2_extract_variant_params_from_string",
                          Xbp2::BE_XBP2_extract_variant_params_from_string(&record, kind, &err), {0, 1});
    for (const char* field : {record.VALUE, record.LOW, record.SIGN, record.OPTION, record.HIGH, record.TYPE})
        if (strnlen(field, 256) == 256) __builtin_trap();

    char out[512];
    Xbp1::BE_XBP1_reformat_param_value("P1", std::string(value.c_str()).c_str(), out, sizeof out);
    if (strnlen(out, sizeof out) == sizeof out) __builtin_trap();
    char small[4];
    Xbp1::BE_XBP1_reformat_param_value("P1", std::string(value.c_str()).c_str(), small, sizeof small);
    return 0;
}

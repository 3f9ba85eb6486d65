// An XML text turned into an attribute list (the elements inside a parent), as the host's
// requests are read; the first byte picks the parent.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/core/ulvapi_attr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox::get();
    if (size == 0) return 0;
    static const char* const parents[] = {"BODY", "HEADER", "PARAMS", "REQUEST", "root", ""};
    const char* parent = parents[data[0] % (sizeof parents / sizeof parents[0])];
    const std::string text = fuzzsupport::as_text(data + 1, size - 1);

    AttrList list{};
    fuzzsupport::check_rc("ULVAPI_UTILS_xmlBuff2attr", ULVAPI_UTILS_xmlBuff2attr(text.c_str(), parent, &list), {0, 1});
    fuzzsupport::walk_attrs(&list);
    ULVAPI_utils_release_attr(&list);
    return 0;
}

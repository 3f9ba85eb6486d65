// The attribute list's serial form as the host hands it over: deserialized, walked, searched,
// serialized again and the result read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/core/ulvapi_attr.h"

// Input that deserializes is walked, searched and serialized, and that output must deserialize
// again. Lookup results are discarded, since arbitrary input need not hold the names asked for;
// the conversions' return codes are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox::get();
    const std::string text = fuzzsupport::as_text(data, size);

    AttrList list{};
    int rc = ULVPI_UTILS_deserialize_attr_list(text.c_str(), &list);
    fuzzsupport::check_rc("ULVPI_UTILS_deserialize_attr_list", rc, {0, 1});
    if (rc == 0) {
        fuzzsupport::walk_attrs(&list);
        char* name = nullptr;
        char* value = nullptr;
        (void)ULVAPI_UTILS_AttrListValueGet(&list, "%%NAME", &value);
        (void)ULVAPI_UTILS_AttrListValueGetLast(&list, "NAME", &value);
        int length = 0;
        (void)ULVAPI_UTILS_AttrListValueLenGet(&list, "NAME", &length);
        (void)ULVAPI_UTILS_AttrListSearchSubstr(&list, "A", &name, &value);
        char* again = nullptr;
        rc = ULVPI_UTILS_serialize_attr_list(&list, &again);
        fuzzsupport::check_rc("ULVPI_UTILS_serialize_attr_list", rc, {0, 1});
        // The pointer is tested rather than rc, so any text handed back is reread and then freed.
        if (again != nullptr) {
            AttrList back{};
            // Unlike the first parse, 1 is not accepted here: serialized output has to be
            // readable.
            fuzzsupport::check_rc("deserialize of a serialized list", ULVPI_UTILS_deserialize_attr_list(again, &back),
                                  {0});
            ULVAPI_utils_release_whole_attr(&back);
            std::free(again);
        }
    }
    // Reached after a failed parse too, so entries it may have left are released.
    ULVAPI_utils_release_whole_attr(&list);
    return 0;
}

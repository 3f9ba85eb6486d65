// Each record kind's reader on its own: the first byte picks the kind and the protocol version,
// the rest is the record's fields; the record frame (type and length) is put in front so that
// the reader, not the frame check, sees the bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/dsect/dsect_kinds.h"
#include "runtime/dsect/dsect_one.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size < 2 || size - 2 > 9999) return 0;
    static const int types[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23,
                                26, 27, 28, 29, 30, 32, 33};
    static const char* const versions[] = {"01", "04", "06", "08", "09", "10", "11", "12", "13", "14", "99"};
    const int type = types[data[0] % (sizeof types / sizeof types[0])];
    const char* version = versions[data[1] % (sizeof versions / sizeof versions[0])];
    const std::size_t body = size - 2;

    // Exactly the record on the heap, so that a read past its end is caught.
    std::vector<char> rec(DSECT_PREFIX_LEN + body);
    char frame[DSECT_PREFIX_LEN + 1];
    std::snprintf(frame, sizeof frame, "%02d%04d", type, static_cast<int>(body));
    std::memcpy(rec.data(), frame, DSECT_PREFIX_LEN);
    if (body > 0) std::memcpy(rec.data() + DSECT_PREFIX_LEN, data + 2, body);
    const char* text = rec.data();
    const char* end = text + rec.size();

    DSECT d;
    int rc = DSECT_ONE_unpack(version, &d, text, end);
    fuzzsupport::check_rc("DSECT_ONE_unpack", rc, {1, 2, 6});
    char* name = nullptr;
    char* value = nullptr;
    DSECT_ONE_rewind(&d);
    while (DSECT_ONE_getnext_key_value(&d, &name, &value) == 1) {
        if (name != nullptr) (void)std::strlen(name);
    }
    if (rc == 1) {
        // What was read packs again.
        int len = 0;
        if (DSECT_ONE_evallen(&d, &len) == 1 && len > 0 && len < (1 << 22)) {
            std::vector<char> buf(static_cast<std::size_t>(len) + 1);
            (void)DSECT_ONE_pack(&d, buf.data(), static_cast<int>(buf.size()));
        }
    }
    DSECT_ONE_delete(&d);
    box.check_nothing_outside();
    return 0;
}

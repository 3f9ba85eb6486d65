// The ON statements and capture definitions of an order, as the order carries them and as its job
// files keep them: a run of packed records (ON statements, type 13; capture definitions, type 33)
// read with the list reader, each record through its kind's reader. The first byte picks the
// protocol version. A record of either kind that was read holds every field of its kind, in
// order; packed again and read back it gives the same fields and values (as they are written:
// numbers by value, fixed-width texts without their padding, texts up to a NUL).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/dsect/dsect_fld.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/dsect/dsect_one.h"

namespace {

const fuzzsupport::Require require("order lists");

const char* const kOnFields[] = {"DSECT_ON_NUMBER", "ONSTMT", "ONCODE"};
const char* const kCaptureFields[] = {"SEARCH_STRING",  "FUTURE_USE",  "LINES_TO_SKIP", "CHARS_WORDS_TO_SKIP",
                                      "CAPTURE_BY_WORDS_CHARACTERS", "DELIMITERS", "COUNT_TO_TAKE",
                                      "VARIABLE_NAME"};

template <std::size_t N>
void require_fields(const DSECT& d, const char* const (&names)[N]) {
    require(d.vars.size() == N, "a record read lacks fields or has more");
    for (std::size_t i = 0; i < N; ++i) require(std::strcmp(d.vars[i].name, names[i]) == 0, "field order");
}

// Packs the record and reads it back with the same version: the same fields and values.
void round_trip(const char* version, const DSECT& d) {
    int len = 0;
    require(DSECT_ONE_evallen(&d, &len) == 1 && len > 0, "a record read cannot be measured");
    std::vector<char> buf(static_cast<std::size_t>(len) + 1);
    require(DSECT_ONE_pack(&d, buf.data(), static_cast<int>(buf.size())) == 1, "a record read cannot be packed");
    std::vector<char> exact(buf.begin(), buf.begin() + len);   // a read past the record is caught
    DSECT again;
    require(DSECT_ONE_unpack(version, &again, exact.data(), exact.data() + exact.size()) == 1,
            "a packed record does not read back");
    require(again.type == d.type && again.vars.size() == d.vars.size(), "read back with other fields");
    for (std::size_t i = 0; i < d.vars.size(); ++i) {
        require(std::strcmp(again.vars[i].name, d.vars[i].name) == 0, "read back with another field name");
        // A number field is written as the number its text reads as, a fixed-width text padded
        // with blanks, any text up to a NUL it may hold (a reader keeps what it was given).
        const int type = d.vars[i].df_type;
        if (type >= DF_I1 && type <= DF_I6) {
            require(std::atoi(again.vars[i].value()) == std::atoi(d.vars[i].value()), "read back with another number");
        } else {
            std::string was = d.vars[i].value();
            std::string now = again.vars[i].value();
            if (type >= DF_C1 && type <= DF_C14) {
                while (!was.empty() && was.back() == ' ') was.pop_back();
                while (!now.empty() && now.back() == ' ') now.pop_back();
            }
            require(was == now, "read back with another value");
        }
    }
    DSECT_ONE_delete(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size < 1 || size > 65536) return 0;
    static const char* const versions[] = {"04", "06", "08", "09", "10", "11", "12", "13"};
    const char* version = versions[data[0] % (sizeof versions / sizeof versions[0])];
    // Exactly the bytes on the heap, so that a read past their end is caught.
    std::vector<char> text(data + 1, data + size);
    const char* pos = text.data();
    DSECT_LIST list;
    DSECT_LIST_init(&list);
    const int rc = DSECT_LIST_unpack_all(version, &pos, text.data() + text.size(), &list);
    fuzzsupport::check_rc("DSECT_LIST_unpack_all", rc, {1, 2, 6});
    if (rc == 1) {
        require(pos <= text.data() + text.size(), "read past the end");
        DSECT d;
        while (DSECT_LIST_getnext(&list, &d) == 1) {
            if (d.type == DSECT_TYPE_ONSTMT) require_fields(d, kOnFields);
            if (d.type == DSECT_TYPE_CAPTURE_DATA) require_fields(d, kCaptureFields);
            if (d.type == DSECT_TYPE_ONSTMT || d.type == DSECT_TYPE_CAPTURE_DATA) round_trip(version, d);
            DSECT_ONE_delete(&d);
        }
        DSECT_ONE_delete(&d);
    }
    DSECT_LIST_free(&list);
    box.check_nothing_outside();
    return 0;
}

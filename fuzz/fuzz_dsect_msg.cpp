// A message of the scheduler server as it arrives: split into the header and its records, every
// record walked and unpacked, each record's variables read, and the nested-list readers run on
// the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "runtime/dsect/dsect_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size > 1 << 20) return 0;
    // The message as the transport hands it over: a heap block of exactly its bytes plus a NUL.
    DSECT_MSG msg;
    msg.text = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(msg.text, data, size);
    msg.text[size] = '\0';
    msg.len = static_cast<int>(size);

    DSECT_LIST list;
    DSECT_LIST_init(&list);
    int rc = DSECT_LIST_mk_from_msg(&list, &msg);
    fuzzsupport::check_rc("DSECT_LIST_mk_from_msg", rc, {1, 2});
    if (rc == 1) {
        DSECT_HEADER h;
        fuzzsupport::check_rc("DSECT_LIST_get_header", DSECT_LIST_get_header(&list, &h), {1, 2});
        unsigned n = 0;
        DSECT_LIST_count(&list, &n);
        DSECT d;
        for (;;) {
            rc = DSECT_LIST_getnext(&list, &d);
            fuzzsupport::check_rc("DSECT_LIST_getnext", rc, {1, 2, 6});
            if (rc == 6) break;
            if (rc == 1) {
                char* name = nullptr;
                char* value = nullptr;
                DSECT_ONE_rewind(&d);
                while (DSECT_ONE_getnext_key_value(&d, &name, &value) == 1) {
                    if (name != nullptr) (void)std::strlen(name);
                }
            }
            DSECT_ONE_delete(&d);
        }
    }
    DSECT_LIST_free(&list);

    DSECT_HEADER h;
    DSECT d;
    DSECT_ONE_init(&d);
    fuzzsupport::check_rc("DSECT_LIST_msg_get_dsect_all", DSECT_LIST_msg_get_dsect_all(&msg, &h, &d), {1, 2, 6});
    DSECT_ONE_delete(&d);

    DSECT_LIST nested;
    DSECT_LIST_init(&nested);
    const char* pos = msg.text;
    fuzzsupport::check_rc("DSECT_LIST_unpack_all", DSECT_LIST_unpack_all("13", &pos, msg.text + size, &nested),
                          {1, 2, 6});
    if (pos < msg.text || pos > msg.text + size) std::abort();
    DSECT_LIST_free(&nested);
    std::free(msg.text);
    box.check_nothing_outside();
    return 0;
}

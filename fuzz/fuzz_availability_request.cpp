// The agent's availability request as it arrives in a list request: the bytes are the request
// XML, whose Accounts element names the accounts to test. Every account of the accounts file is
// disabled, so no connection test leaves the process.
#include <cstdint>
#include <string>

#include "lists/be_list.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    static const bool written = [&] {
        box.write("DATA/sapacc.dat", "[ACC]\nSTATUS disabled\n[XBP20ACC]\nSTATUS DISABLED\n");
        return true;
    }();
    (void)written;
    const std::string xml = fuzzsupport::as_text(data, size);
    list_handle handle;
    BE_LIST_handle_init(&handle);
    ULVError err{};
    fuzzsupport::check_rc("BE_LIST_get_cm_availability", BE_LIST_get_cm_availability(&handle, xml.c_str(), &err),
                          {0, 1});
    for (std::size_t i = 0; i < BE_LIST_entry_count(&handle); ++i) {
        const BE_LIST_cell status = BE_LIST_entry_cell(&handle, i, 2);
        const std::string word(status.text, static_cast<std::size_t>(status.length));
        if (word != "DISABLED" && word != "NOT_FOUND") __builtin_trap();   // nothing was tested
    }
    BE_LIST_release_contents(&handle);
    box.check_nothing_outside();
    return 0;
}

// Stored values and the files around them as an operator or a copied table may leave them: the
// first input line is a stored value (read for its prefix and clear marker, then decrypted with
// an unknown security type and with the NONE key, each into buffers of several sizes, without the
// security module); the whole input is read as a protected file under the NONE key (into a
// buffer whose size the input's size picks) and as the cipher-alias file. Nothing may be
// written past a buffer, and the results are the documented codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox& box = fuzzsupport::Sandbox::get();
    fuzzsupport::traces_off();
    OS_PROC_set_prod_dir(box.agent().c_str());
    const std::string text = fuzzsupport::as_text(data, size);
    const std::string value = text.substr(0, text.find('\n'));

    const char* payload = nullptr;
    const int prefixed = gm_scrty_str_has_prefix(value.c_str(), &payload);
    fuzzsupport::check_rc("gm_scrty_str_has_prefix", prefixed, {0, 1});
    if (prefixed == 1 && (payload <= value.c_str() || payload > value.c_str() + value.size())) std::abort();
    fuzzsupport::check_rc("gm_scrty_is_plaintext", gm_scrty_is_plaintext(value.c_str(), nullptr), {0, 1});

    std::vector<char> none(GM_SCRTY_KEY_SIZE + 1, '\0');
    GM_SCRTY_get_none_key(none.data());
    for (int room : {0, 1, 16, 2047}) {
        if (value.size() > static_cast<std::size_t>(room)) continue;   // callers' values fit their buffers
        std::vector<char> buffer(static_cast<std::size_t>(room) + 1, '\0');
        std::memcpy(buffer.data(), value.data(), value.size());
        fuzzsupport::check_rc("GM_SCRTY_decrypt_with_key", GM_SCRTY_decrypt_with_key(7, buffer.data(), room, nullptr), {1, 2});
        std::memcpy(buffer.data(), value.data(), value.size());
        buffer[value.size()] = '\0';
        fuzzsupport::check_rc("GM_SCRTY_decrypt_with_key", GM_SCRTY_decrypt_with_key(0, buffer.data(), room, none.data()), {1});
    }

    // The file is read once a run, into a room the input's size picks: each read opens and reads
    // the file again, and the rooms are all met across the runs.
    box.write("DATA/protected.dat", data, size);
    static const int kRooms[] = {0, 6, 64, 4096};
    const int room = kRooms[size % 4];
    std::vector<char> out(static_cast<std::size_t>(room) + 1, '\0');
    fuzzsupport::check_rc("GM_SCRTY_readEncryptedFile",
                          GM_SCRTY_readEncryptedFile(0, none.data(), "DATA\\protected.dat", out.data(), room), {1, 2});

    box.write("DATA/CipherAlias.properties", data, size);
    GM_PARAM_set("CONFIG", "ENABLE_GCM_API", "Y");
    char aliases[64];
    fuzzsupport::check_rc("GM_SCRTY_get_encryption_type", GM_SCRTY_get_encryption_type(aliases, sizeof aliases), {1, 2});
    if (std::strlen(aliases) >= sizeof aliases) std::abort();
    box.check_nothing_outside();
    return 0;
}

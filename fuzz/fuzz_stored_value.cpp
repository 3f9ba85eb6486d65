// Stored values and the files around them as an operator or a copied table may leave them: the
// first input line is a stored value (read for its prefix and clear marker, then decrypted with
// an unknown security type and with the NONE key, each into buffers of several sizes, without the
// security module); the whole input is read as a protected file under the NONE key (into a
// buffer whose size the input's size picks) and as the cipher-alias file. Nothing may be
// written past a buffer, and the results are the documented codes.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"

namespace {

// The callers' buffers, one of each size for the life of the process: a value or a file written
// past one of them runs into the sanitizer's red zone around it all the same, while every run
// spared allocating (and the sanitizer filling) buffers of up to 4 KB.
char g_value_0[0 + 1];
char g_value_1[1 + 1];
char g_value_16[16 + 1];
char g_value_2047[2047 + 1];
char g_file_0[0 + 1];
char g_file_6[6 + 1];
char g_file_64[64 + 1];
char g_file_4096[4096 + 1];

struct Room {
    int size;
    char* buffer;
};

// The cipher-alias file is the protected file under a second name: both hold the input, and it
// is written once a run instead of twice. The readers only read the two files.
void link_alias_file(const fuzzsupport::Sandbox& box) {
    static bool linked = false;
    if (linked) return;
    box.write("DATA/protected.dat", std::string_view());
    const std::string from = box.agent() + "/DATA/protected.dat";
    const std::string to = box.agent() + "/DATA/CipherAlias.properties";
    if (::link(from.c_str(), to.c_str()) != 0 && errno != EEXIST) {
        std::perror("link DATA/CipherAlias.properties");
        std::abort();
    }
    linked = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox& box = fuzzsupport::Sandbox::get();
    fuzzsupport::traces_off();
    // The trace lines of every read line (the cipher-alias file is read whole at every run) and of
    // each step were most of a run: they are composed in one run in eight only, which keeps them
    // and the branches taken only while a level is wanted in reach.
    fuzzsupport::start_levels_in_one_run_of_eight(size);
    OS_PROC_set_prod_dir(box.agent().c_str());
    // The first line of the input as a C caller would pass it: up to the first line end or NUL.
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t end = 0;
    while (end < size && bytes[end] != '\n' && bytes[end] != '\0') ++end;
    const std::string value(bytes, end);

    const char* payload = nullptr;
    const int prefixed = gm_scrty_str_has_prefix(value.c_str(), &payload);
    fuzzsupport::check_rc("gm_scrty_str_has_prefix", prefixed, {0, 1});
    if (prefixed == 1 && (payload <= value.c_str() || payload > value.c_str() + value.size())) std::abort();
    fuzzsupport::check_rc("gm_scrty_is_plaintext", gm_scrty_is_plaintext(value.c_str(), nullptr), {0, 1});

    static char none[GM_SCRTY_KEY_SIZE + 1];
    GM_SCRTY_get_none_key(none);
    for (const Room room : {Room{0, g_value_0}, Room{1, g_value_1}, Room{16, g_value_16}, Room{2047, g_value_2047}}) {
        if (value.size() > static_cast<std::size_t>(room.size)) continue;   // callers' values fit their buffers
        char* buffer = room.buffer;
        std::memset(buffer, 0, static_cast<std::size_t>(room.size) + 1);
        std::memcpy(buffer, value.data(), value.size());
        fuzzsupport::check_rc("GM_SCRTY_decrypt_with_key", GM_SCRTY_decrypt_with_key(7, buffer, room.size, nullptr), {1, 2});
        std::memcpy(buffer, value.data(), value.size());
        buffer[value.size()] = '\0';
        fuzzsupport::check_rc("GM_SCRTY_decrypt_with_key", GM_SCRTY_decrypt_with_key(0, buffer, room.size, none), {1});
    }

    // The file is read once a run, into a room the input's size picks: each read opens and reads
    // the file again, and the rooms are all met across the runs.
    link_alias_file(box);
    box.write("DATA/protected.dat", data, size);
    static const Room kRooms[] = {{0, g_file_0}, {6, g_file_6}, {64, g_file_64}, {4096, g_file_4096}};
    const Room room = kRooms[size % 4];
    std::memset(room.buffer, 0, static_cast<std::size_t>(room.size) + 1);
    fuzzsupport::check_rc("GM_SCRTY_readEncryptedFile",
                          GM_SCRTY_readEncryptedFile(0, none, "DATA\\protected.dat", room.buffer, room.size), {1, 2});

    GM_PARAM_set("CONFIG", "ENABLE_GCM_API", "Y");
    char aliases[64];
    fuzzsupport::check_rc("GM_SCRTY_get_encryption_type", GM_SCRTY_get_encryption_type(aliases, sizeof aliases), {1, 2});
    if (std::strlen(aliases) >= sizeof aliases) std::abort();
    box.check_nothing_outside();
    return 0;
}

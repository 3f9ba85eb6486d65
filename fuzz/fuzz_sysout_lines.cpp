// SAP's lines as they reach a job output: an InfoPackage message line with its mark-up (cut to
// 255 characters as the log reader cuts it) through the message filter, and a raw spool line
// through the control translation. Neither may write past its buffer or grow its line.
#include <cstdint>
#include <cstring>
#include <string>

#include "jobs/be_sysout.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    char line[BE_SYSOUT_MESSAGE_LINE_SIZE] = {};
    const std::size_t n = strnlen(text.c_str(), 255);
    std::memcpy(line, text.c_str(), n);
    ULVError err{};
    fuzzsupport::check_rc("BE_SYSOUT_filter_html", BE_SYSOUT_filter_html(line, &err), {0, 1});
    if (strnlen(line, sizeof line) == sizeof line) __builtin_trap();
    if (std::strlen(line) > n + 1 && std::strncmp(line, "Message no. ", 12) != 0) __builtin_trap();

    char out[64];
    const std::size_t written = BE_SYSOUT_translate_controls(text.c_str(), out, sizeof out);
    if (written >= sizeof out || out[written] != '\0' || written > std::strlen(text.c_str())) __builtin_trap();
    return 0;
}

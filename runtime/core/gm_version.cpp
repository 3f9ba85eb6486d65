// Version banners of the runtime's libraries.
#include "runtime/core/gm_version.h"

#include <cstring>

#include "runtime/os/os_msg.h"

namespace {

// strncpy pads a short text with zeros up to size - 1 and never touches the last byte, so the
// caller's zero there ends a cut text: size 5 leaves "GLOB". A text from the hook goes before the
// banner.
char* fill(char* buffer, int size, const char* tag, const char* banner) {
    if (buffer == nullptr || size <= 0) return buffer;
    const char* text = OS_LIB_version_hook(tag);
    std::strncpy(buffer, text != nullptr ? text : banner, static_cast<std::size_t>(size - 1));
    return buffer;
}

}  // namespace

char* GLOBAL_version(char* buffer, int size) {
    return fill(buffer, size, "GLOBAL", "GLOBAL dll 9.0.18.100 - folders 0 - Thur Mar 15 11:37:56 2018");
}

char* ULV_version(char* buffer, int size) {
    return fill(buffer, size, "ULV", "ULV dll 9.0.18.100 - folders 0 - Thur Mar 15 11:37:56 2018");
}

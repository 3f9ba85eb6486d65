// Version banners of the runtime's libraries.
#include "runtime/core/gm_version.h"

#include <cstring>

namespace {

// Stands in for the OS layer's banner override until it is in place: this platform has no
// override, so every library keeps its compiled-in banner.
const char* version_override(const char* /*library_tag*/) { return nullptr; }

char* fill(char* buffer, int size, const char* tag, const char* banner) {
    if (buffer == nullptr || size <= 0) return buffer;
    const char* text = version_override(tag);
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

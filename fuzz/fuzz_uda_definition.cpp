// User-defined application definitions as an operator leaves them: the bytes are the text of a
// definition file, searched for the application MYAPP, its CMDLINE pattern (whose references are
// walked to the end), its AUTOEDIT-PREFIX and each reference's optional element, and the
// APPLICATION-LIST content is replaced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_uda_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();   // the text up to its first NUL, as a file read would give it
    std::vector<char> value(std::strlen(t) + 1);
    char* element = AG_uda_find_XML_tag(t, "MYAPP");
    if (element != nullptr && element != AG_uda_blank_text()) {
        if (AG_uda_get_XML_value(element, "CMDLINE", value.data(), value.size()) != nullptr) {
            const std::string pattern = value.data();
            char name[68];
            for (int pos = 0;;) {
                const int off = AG_uda_locate_autoedit(pattern.c_str(), pos, name, sizeof name);
                if (off == AG_UDA_NONE) break;
                char* optional = AG_uda_find_XML_tag(element, name);
                if (optional != AG_uda_blank_text()) std::free(optional);
                pos += off + static_cast<int>(std::strlen(name));
            }
        }
        (void)AG_uda_get_XML_value(element, "AUTOEDIT-PREFIX", value.data(), value.size());
        std::free(element);
    }
    // Later instances of a tag, walked as the lookups do.
    for (const char* p = t; p != nullptr;) p = AG_uda_get_XML_value(p, "CMDLINE", value.data(), value.size());
    char* out = nullptr;
    if (AG_uda_replace_XML_value(t, "APPLICATION-LIST", "\n   x\n", &out) == 1) std::free(out);
    return 0;
}

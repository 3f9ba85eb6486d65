// Code-page conversion of what applications hand back: strings (byte and 16-bit text), buffers
// through an open converter and text files. The first byte picks the source and target
// encodings and the conversion; the rest is the text (a file's whole bytes).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/core/gc_locale.h"

namespace {

struct Locales {
    GC_locale all[4];
    Locales() {
        const char* names[] = {".UTF-8", ".Latin1", ".932", "EUC-JP"};
        for (int i = 0; i < 4; ++i) all[i] = createLocaleByName(names[i]);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    static Locales locales;
    if (size == 0) return 0;
    const unsigned pick = data[0];
    GC_locale source = locales.all[pick & 3];
    GC_locale target = locales.all[(pick >> 2) & 3];
    const int small = 1 + static_cast<int>(size % 61);   // an output size that is often too small
    const int sizes[] = {small, 4096};
    const std::string text = fuzzsupport::as_text(data + 1, size - 1);

    switch ((pick >> 4) % 5) {
    case 0:   // byte text to byte text
        for (int out_size : sizes) {
            std::vector<char> out(static_cast<std::size_t>(out_size));
            fuzzsupport::check_rc("GC_convertString", GC_convertString(target, out.data(), out_size, text.c_str(), source),
                                  {0, 1});
        }
        break;
    case 1:   // into 16-bit text, and back
        for (int out_size : sizes) {
            std::vector<char16_t> wide(static_cast<std::size_t>(out_size) / 2 + 1);
            int rc = GC_convertString(nullptr, wide.data(), out_size, text.c_str(), source);
            fuzzsupport::check_rc("GC_convertString to 16-bit", rc, {0, 1});
            if (rc == 1) {
                std::vector<char> back(static_cast<std::size_t>(out_size) * 2);
                fuzzsupport::check_rc("GC_convertString from 16-bit",
                                      GC_convertString(target, back.data(), out_size * 2, wide.data(), nullptr), {0, 1});
            }
        }
        break;
    case 2: {   // raw 16-bit input
        std::vector<char16_t> wide((size - 1) / 2 + 1, u'\0');
        std::memcpy(wide.data(), data + 1, ((size - 1) / 2) * 2);
        std::vector<char> out(4096);
        fuzzsupport::check_rc("GC_convertString from raw 16-bit",
                              GC_convertString(target, out.data(), static_cast<int>(out.size()), wide.data(), nullptr),
                              {0, 1});
        break;
    }
    case 3: {   // a buffer through a converter
        GC_converter conv = plat::converter_open(target, source, nullptr);
        for (int out_size : sizes) {
            std::vector<char> out(static_cast<std::size_t>(out_size));
            long n = GC_convertBuffer(conv, target, source, out.data(), out_size, text.c_str());
            if (n < -1 || n > out_size) fuzzsupport::check_rc("GC_convertBuffer", n, {-1});
        }
        if (conv != nullptr) plat::converter_close(conv, 0);
        break;
    }
    default: {   // a file, either way
        box.write("TEMP/in.txt", data + 1, size - 1);
        GC_encoding_info info{};
        info.agent_locale = source;
        info.application_locale = target;
        fuzzsupport::check_rc("GC_convertFile", GC_convertFile(&info, "TEMP\\in.txt", "TEMP\\out.txt", (pick >> 7) & 1),
                              {1, 2});
        break;
    }
    }
    box.check_nothing_outside();
    return 0;
}

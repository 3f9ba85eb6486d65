// The typed parameter list under a stream of operations taken from the input: set entries of
// every type with names and values from the input, read them back with their getters and walk
// the list with small outputs. Each operation is one byte followed by its operands.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/inhouse/tavo_hash.h"

namespace {

// Takes operands off the front of the input and cannot fail: past the end byte() gives 0 and
// text() an empty string, so an operation cut short still runs, with zeros for its missing
// operands. p never passes end.
struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool more() const { return p < end; }
    std::uint8_t byte() { return p < end ? *p++ : 0; }
    // A text of up to 31 bytes (its length is the next byte).
    std::string text() {
        std::size_t n = byte() % 32;
        // A length byte that announces more than is left is cut to the rest, which keeps both the
        // copy and the step of p inside the input.
        if (n > static_cast<std::size_t>(end - p)) n = static_cast<std::size_t>(end - p);
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        // Cuts the text at its first NUL, so that size() and c_str() agree. Length 5 with the
        // bytes a, b, NUL, c, d takes all five from the input but yields "ab".
        s.resize(std::char_traits<char>::length(s.c_str()));
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox::get();
    TAVO_ParamList* list = TAVO_ParamList_New();
    if (list == nullptr) return 0;
    Reader in{data, data + size};
    // Ends for every input, since each pass takes at least the operation byte.
    while (in.more()) {
        const std::uint8_t op = in.byte();
        const std::string name = in.text();
        switch (op % 9) {
        case 0:
            // Shifts the byte's 0 to 255 to -128 to 127, so that negative numbers are set too.
            TAVO_ParamList_SetInt(list, name.c_str(), static_cast<std::int32_t>(in.byte()) - 128);
            break;
        case 1: {
            const std::string v = in.text();
            TAVO_ParamList_SetString(list, name.c_str(), v.c_str());
            break;
        }
        case 2: {
            const std::string v = in.text();
            // The length may be 0, but the bytes hold no NUL, as text() cuts there.
            TAVO_ParamList_SetBinary(list, name.c_str(), v.data(), static_cast<std::int32_t>(v.size()));
            break;
        }
        case 3: {
            std::vector<std::string> texts(in.byte() % 4);
            for (auto& t : texts) t = in.text();
            std::vector<const char*> ptrs;
            // Pointers are collected only once every text is in place: assigning to a string
            // afterwards could move its characters.
            for (auto& t : texts) ptrs.push_back(t.c_str());
            TAVO_ParamList_SetStringArray(list, name.c_str(), ptrs.data(), static_cast<std::int32_t>(ptrs.size()));
            break;
        }
        case 4: {
            const int count = in.byte() % 4;
            const int block = in.byte() % 9;
            // Zero to three blocks of zero to eight bytes, so empty arrays and empty blocks both
            // occur.
            std::vector<std::string> blocks(static_cast<std::size_t>(count), std::string(static_cast<std::size_t>(block), 'b'));
            std::vector<const void*> ptrs;
            for (auto& b : blocks) ptrs.push_back(b.data());
            TAVO_ParamList_SetBinaryArray(list, name.c_str(), ptrs.data(), count, block);
            break;
        }
        case 5: {
            std::int32_t i = 0;
            const char* s = nullptr;
            const void* b = nullptr;
            std::int32_t len = 0;
            (void)TAVO_ParamList_GetInt(list, name.c_str(), &i);
            if (TAVO_ParamList_GetString(list, name.c_str(), &s) == 0 && s != nullptr) (void)std::strlen(s);
            // Reading the last byte announced lets a memory checker catch a length that runs past
            // the value.
            if (TAVO_ParamList_GetBinary(list, name.c_str(), &b, &len) == 0 && b != nullptr && len > 0)
                (void)static_cast<const volatile char*>(b)[len - 1];
            break;
        }
        case 6: {
            char** texts = nullptr;
            std::int32_t count = 0;
            if (TAVO_ParamList_GetStringArray(list, name.c_str(), &texts, &count) == 0 && texts != nullptr) {
                for (std::int32_t k = 0; k < count; ++k)
                    if (texts[k] != nullptr) (void)std::strlen(texts[k]);
            }
            void** blocks = nullptr;
            std::int32_t block_size = 0;
            (void)TAVO_ParamList_GetBinaryArray(list, name.c_str(), &blocks, &count, &block_size);
            break;
        }
        case 7: {
            // 1 to 16, never more than nbuf holds.
            const std::int32_t name_size = 1 + in.byte() % 16;
            char nbuf[16];
            char vbuf[16];
            std::int32_t vlen = in.byte() % 17;
            int rc = TAVO_ParamList_First(list, nbuf, name_size, vbuf, &vlen);
            // Both 0 and -1 carry the walk on; any other code ends it.
            while (rc == 0 || rc == -1) {
                if (vlen < 0 || vlen > 16) std::abort();
                // vlen goes in as the room in vbuf and comes back changed, so it is set anew
                // before each call. Only the first entry meets the smaller room picked from the
                // input.
                vlen = 16;
                rc = TAVO_ParamList_Next(list, nbuf, name_size, vbuf, &vlen);
            }
            break;
        }
        default:
            TAVO_ParamList_Clear(list);
            break;
        }
    }
    TAVO_ParamList_Free(&list);
    return 0;
}

// Base64 of raw bytes: 3 bytes give 4 characters; a last group of 1 or 2 bytes is filled up with
// zero bits and its missing characters written as '='.
#include "common/be_base64.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(const unsigned char* bytes, std::size_t length) {
    std::string out;
    if (bytes == nullptr || length == 0) return out;
    // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form one 24-bit number, which is then read as four 6-bit indexes, highest
        // first.
        const unsigned v = static_cast<unsigned>(bytes[i]) << 16 | static_cast<unsigned>(bytes[i + 1]) << 8 | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += kAlphabet[v & 0x3F];
    }
    const std::size_t left = length - i;
    if (left > 0) {
        // The second byte is read only when it exists. The single byte 0x4D becomes 0x4D0000,
        // whose first two indexes are 19 and 16, giving "TQ==".
        const unsigned v = static_cast<unsigned>(bytes[i]) << 16 | (left == 2 ? static_cast<unsigned>(bytes[i + 1]) << 8 : 0u);
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += left == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

char* base64_encode_cstr(const unsigned char* bytes, std::size_t length) {
    const std::string text = base64_encode(bytes, length);
    // One more byte for the end zero, so an empty encoding still gets storage and differs from a
    // failed malloc.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

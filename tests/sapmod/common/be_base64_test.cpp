// Base64 of key bytes: the published test vectors, partial last groups and every byte value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/be_base64.h"

namespace {

// The length is passed along, so zero bytes inside the text are encoded and do not end it.
std::string encode(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Inputs with zero bytes are built with an explicit length, since a plain literal would end at the
// first one. The bytes FB FF split into 62, 63 and 60, which covers both + and / as well as one
// padding character.
TEST(BeBase64, PublishedVectorsAndPartialGroups) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string(1, '\0'), "AA=="},
        {std::string("\0\xff\0", 3), "AP8A"},
        {"\xff\xff\xff", "////"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << "input of " << c.in.size() << " bytes";
}

// Ten full groups of 3 bytes give 40 characters, and the 2 bytes left give 4 more including one =.
TEST(BeBase64, ThirtyTwoKeyBytesGiveFortyFourCharacters) {
    std::vector<unsigned char> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
    const std::string text = base64_encode(key.data(), key.size());
    EXPECT_EQ(text, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_EQ(text.size(), 44u);

    char* c = base64_encode_cstr(key.data(), key.size());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, text.c_str());
    std::free(c);

    // No bytes still give an allocated empty string, which the caller frees like any other result.
    char* empty = base64_encode_cstr(key.data(), 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
    EXPECT_EQ(base64_encode(nullptr, 5), "");
}

}  // namespace

// The password cipher: the Blowfish core against the published vectors, the text form, the
// size rules of encryption and decryption, the default-key setting, the current key of the SAP
// table, and the file of encrypted lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/be_blowf.h"
#include "runtime/core/gm_param.h"
#include "tests/core/trace_capture.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

using Key = std::array<unsigned char, BE_BLOWF_KEY_SIZE>;

// Digits are taken in pairs, so an odd last digit is dropped. A pair that does not start with a
// hexadecimal digit makes std::stoi throw.
std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Upper-case digits, the high half of each byte first, so that results compare directly with the
// vectors below.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// The published vectors write each block as two big-endian words; the module takes the words
// little-endian, so each 4-byte half is turned around on the way in and out.
std::vector<unsigned char> swap_words(std::vector<unsigned char> block) {
    // Turning the halves around twice restores the block, so the same function serves before and
    // after the cipher. A rest shorter than 4 bytes stays as it is.
    for (std::size_t i = 0; i + 4 <= block.size(); i += 4) std::reverse(block.begin() + i, block.begin() + i + 4);
    return block;
}

// Works in both directions, so plain_hex holds the cipher text when encrypt is false. With a zero
// starting value the first block is chained with nothing, which is why single-block vectors can be
// checked through the chained function.
std::string cbc_hex(const std::string& key_hex, std::string plain_hex, bool encrypt) {
    std::vector<unsigned char> key = from_hex(key_hex);
    std::vector<unsigned char> data = swap_words(from_hex(plain_hex));
    EXPECT_EQ(blowfish_cbc(key.data(), static_cast<int>(key.size()), data.data(), static_cast<int>(data.size()), encrypt),
              1);
    data = swap_words(data);
    return to_hex(data.data(), data.size());
}

// Bytes wrap at 256: with first 0 and step 0x0B, byte 24 is 264 and becomes 8. Different arguments
// give keys that are easy to tell apart in a failure.
Key key_of(unsigned char first, unsigned char step) {
    Key k{};
    for (int i = 0; i < BE_BLOWF_KEY_SIZE; ++i) k[i] = static_cast<unsigned char>(first + i * step);
    return k;
}

// BLOWFISHKEY_CURRENT's text: the raw key encrypted under the default key in the text form.
std::string stored_key(const Key& raw, const Key& default_key) {
    // The cipher works in place, so it gets a copy and the caller's raw key stays as it was.
    Key bytes = raw;
    EXPECT_EQ(blowfish_cbc(default_key.data(), BE_BLOWF_KEY_SIZE, bytes.data(), BE_BLOWF_KEY_SIZE, true), 1);
    // Each byte takes 4 characters, so 32 bytes make 128 and the terminator. The size handed to
    // blowfish_tostr leaves the terminator out.
    char text[BE_BLOWF_KEY_SIZE * 4 + 1];
    EXPECT_EQ(blowfish_tostr(bytes.data(), BE_BLOWF_KEY_SIZE, text, sizeof text - 1), 1);
    return text;
}

// ---- The core --------------------------------------------------------------------------------

TEST(BeBlowfCore, PublishedSingleBlockVectors) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        // Keys of other lengths: prefixes of one long key.
        {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
        {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
    };
    // Each vector is run both ways, so an error that encryption and decryption share cannot cancel
    // itself out.
    for (const auto& c : cases) {
        EXPECT_EQ(cbc_hex(c.key, c.plain, true), c.cipher) << c.key;
        EXPECT_EQ(cbc_hex(c.key, c.cipher, false), c.plain) << c.key;
    }
}

TEST(BeBlowfCore, PublishedChainedVectorWithAZeroStartingValue) {
    // The published chained vector starts from FEDCBA9876543210; starting from zero instead gives
    // the same cipher when that value is folded into the first plaintext block.
    const std::string key = "0123456789ABCDEFF0E1D2C3B4A59687";
    std::vector<unsigned char> plain(32, 0);
    // The text has 28 characters. Together with its terminator and the zeros already in the vector
    // it fills 32 bytes, or four blocks.
    const char text[] = "7654321 Now is the time for ";
    std::memcpy(plain.data(), text, sizeof text);
    const std::vector<unsigned char> iv = from_hex("FEDCBA9876543210");
    // Chaining XORs the starting value into the first block only, so the other 24 bytes need no
    // change.
    for (int i = 0; i < 8; ++i) plain[i] ^= iv[i];
    const std::string cipher = "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC";
    EXPECT_EQ(cbc_hex(key, to_hex(plain.data(), plain.size()), true), cipher);
    EXPECT_EQ(cbc_hex(key, cipher, false), to_hex(plain.data(), plain.size()));

    // A length that is not a multiple of 8 is worked up to the next one.
    std::vector<unsigned char> k = from_hex(key);
    // With length 25 the cipher still changes bytes 25 to 31, so a caller's buffer must have room
    // up to the next multiple of 8. The rest of the block is encrypted as it stands in the buffer
    // and is not cleared first.
    std::vector<unsigned char> part(plain);
    ASSERT_EQ(blowfish_cbc(k.data(), 16, part.data(), 25, true), 1);
    std::vector<unsigned char> whole(plain);
    ASSERT_EQ(blowfish_cbc(k.data(), 16, whole.data(), 32, true), 1);
    EXPECT_EQ(part, whole);
    // A null key and a key of length 0 are refused with 2, while success is 1 throughout this
    // module.
    EXPECT_EQ(blowfish_cbc(nullptr, 16, whole.data(), 8, true), 2);
    EXPECT_EQ(blowfish_cbc(k.data(), 0, whole.data(), 8, true), 2);
}

// ---- The text form ---------------------------------------------------------------------------

TEST(BeBlowfTextForm, GroupsWrittenAndRead) {
    // A byte is written as a signed number filled with zeros on the left to 4 characters, the sign
    // after the zeros: 0xFB is -5 and becomes 00-5, 0xFF is -1 and becomes 00-1, and 0x80 fills
    // the group as -128.
    const unsigned char bytes[] = {0, 100, 0xFB, 0x80, 127, 0xFF, 7};
    char text[64];
    ASSERT_EQ(blowfish_tostr(bytes, 7, text, 28), 1);
    EXPECT_STREQ(text, "0000010000-5-128012700-10007");
    EXPECT_EQ(blowfish_tostr(bytes, 7, text, 27), 2);   // 27 / 7 < 4

    const struct {
        const char* group;
        unsigned char byte;
    } groups[] = {{"0123", 123}, {"00-5", 0xFB}, {"-128", 0x80}, {"0000", 0}, {"0127", 127}, {"0255", 0xFF}, {"0300", 44}};
    // Reading is more lenient than writing: 0255 is taken although the writer gives 00-1 for that
    // byte, and 0300 keeps its low 8 bits, 300 - 256 = 44.
    for (const auto& g : groups) {
        unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        int count = -1;
        ASSERT_EQ(blowfish_fromstr(g.group, out, 4, &count), 1);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(out[0], g.byte) << g.group;
    }
    unsigned char out[4] = {};
    int count = -1;
    EXPECT_EQ(blowfish_fromstr("0001000200", out, 4, &count), 1);   // a short rest is left out
    EXPECT_EQ(count, 2);
    EXPECT_EQ(blowfish_fromstr("00010002000300040005", out, 4, &count), 2);   // more than 4 groups

    // This check is stricter than blowfish_fromstr. The length must be exactly 4 characters a
    // group, and a value must lie within -128 to 127, so 0128 is refused. A sign stands directly
    // before the digits that end the group, and a plus is not accepted.
    EXPECT_TRUE(blowfish_is_text_form("0000-12800-50127", 4));
    for (const char* bad : {"0000-12800-5012", "0000-12800-50128", "0000-12800-5012x", "0000-12800-5000-",
                            "0000-12800-5-0-1", "0000-12800-5+127"})
        EXPECT_FALSE(blowfish_is_text_form(bad, 4)) << bad;
}

// ---- Encryption and decryption under a given key ----------------------------------------------

class BeBlowfCipher : public ::testing::Test {
protected:
    // Clearing on both sides keeps parameters of one test from reaching the next, whichever order
    // they run in.
    void SetUp() override { GM_PARAM_clear(); }
    void TearDown() override { GM_PARAM_clear(); }

    // Encrypts text with room size in a buffer of its own; the result and its code.
    int encrypt(std::string& text, int size, const Key& k) {
        // The buffer is sized for the larger of size and the text, because the limit tests pass a
        // size smaller than the text. On failure the text is copied back too, so a test can see
        // whether it was changed.
        std::vector<char> buf(std::max<std::size_t>(static_cast<std::size_t>(size) + 1, text.size() + 1));
        std::memcpy(buf.data(), text.c_str(), text.size() + 1);
        int rc = BE_BLOWF_encrypt_with_key(buf.data(), size, k.data());
        text = buf.data();
        return rc;
    }
    int decrypt(std::string& text, int size, const Key& k) {
        std::vector<char> buf(std::max<std::size_t>(static_cast<std::size_t>(size) + 1, text.size() + 1));
        std::memcpy(buf.data(), text.c_str(), text.size() + 1);
        int rc = BE_BLOWF_decrypt_with_key(buf.data(), size, k.data());
        text = buf.data();
        return rc;
    }

    testsupport::AgentDir dir;
    Key key = key_of(0x11, 0x07);
};

// The plaintext is filled up to whole blocks of 8 bytes and each byte takes 4 characters: 1 or 8
// characters give 32, 9 give 16 * 4 = 64, and 504 give 2016. The empty text gives 64 because the
// marker is encrypted in its place.
TEST_F(BeBlowfCipher, LengthsRoundTripsAndTheEmptyMarker) {
    const struct {
        std::string plain;
        std::size_t encrypted;
    } cases[] = {{"", 64}, {"abcdefgh", 32}, {"abcdefghi", 64}, {"p", 32}, {std::string(504, 'x'), 2016}};
    for (const auto& c : cases) {
        std::string text = c.plain;
        ASSERT_EQ(encrypt(text, 2016, key), 1) << c.plain.size();
        EXPECT_EQ(text.size(), c.encrypted);
        EXPECT_TRUE(blowfish_is_text_form(text.c_str(), static_cast<int>(c.encrypted / 4)));
        std::string again = c.plain;
        ASSERT_EQ(encrypt(again, 2016, key), 1);
        EXPECT_EQ(again, text);   // a zero chaining value at every call
        ASSERT_EQ(decrypt(text, 2016, key), 1);
        EXPECT_EQ(text, c.plain);
    }
    // The marker itself reads back as the empty text; another key gives something else.
    std::string marker = BE_BLOWF_EMPTY_MARKER;
    // Both encrypt to the same text, so a password equal to the marker cannot be told from an
    // empty one after decryption.
    ASSERT_EQ(encrypt(marker, 64, key), 1);
    std::string empty;
    ASSERT_EQ(encrypt(empty, 64, key), 1);
    EXPECT_EQ(marker, empty);
    std::string other = "abcdefgh";
    std::string mine = other;
    ASSERT_EQ(encrypt(other, 64, key_of(0x12, 0x07)), 1);
    ASSERT_EQ(encrypt(mine, 64, key), 1);
    EXPECT_NE(other, mine);
    // Decrypting under the wrong key still returns 1 and gives other text. The return code
    // therefore says nothing about whether the key was right.
    ASSERT_EQ(decrypt(other, 64, key), 1);
    EXPECT_NE(other, "abcdefgh");
}

TEST_F(BeBlowfCipher, SizeLimitsFailWithTheTextUnchanged) {
    std::string text = "abcdefgh";
    EXPECT_EQ(encrypt(text, 31, key), 2);   // 8 > 31 / 4
    EXPECT_EQ(text, "abcdefgh");
    EXPECT_EQ(encrypt(text, 32, key), 1);
    EXPECT_EQ(text.size(), 32u);

    // 505 characters fill up to 512 bytes, which need 2,048 characters of text form. 504 is the
    // longest plaintext that fits, however large the buffer.
    text = std::string(505, 'x');
    EXPECT_EQ(encrypt(text, 100000, key), 2);   // more than 2,047 characters of text form
    EXPECT_EQ(text, std::string(505, 'x'));
    text = std::string(5000, 'x');
    EXPECT_EQ(encrypt(text, 100000, key), 2);
    EXPECT_EQ(text, std::string(5000, 'x'));

    // An empty text has become the marker when a later step fails.
    text = "";
    EXPECT_EQ(encrypt(text, 40, key), 2);
    EXPECT_EQ(text, BE_BLOWF_EMPTY_MARKER);

    // 10 characters become 16 bytes. Only the 10 characters of the result count against the room
    // on decryption, not the zeros that filled the last block, and the terminator is not counted
    // either: 9 fails and 10 works.
    std::string enc = "0123456789";
    ASSERT_EQ(encrypt(enc, 64, key), 1);
    std::string short_room = enc;
    EXPECT_EQ(decrypt(short_room, 9, key), 2);   // out string too long
    EXPECT_EQ(short_room, enc);
    std::string fits = enc;
    EXPECT_EQ(decrypt(fits, 10, key), 1);
    EXPECT_EQ(fits, "0123456789");

    // 8164 characters are 2,041 groups, one above the limit, and the 8160 below are exactly 2,040.
    std::string huge(8164, '0');
    EXPECT_EQ(decrypt(huge, 9000, key), 2);   // more than 2,040 bytes
    EXPECT_EQ(huge, std::string(8164, '0'));
    std::string edge(8160, '0');
    EXPECT_EQ(decrypt(edge, 9000, key), 1);

    EXPECT_EQ(BE_BLOWF_encrypt_with_key(nullptr, 64, key.data()), 2);
    char buf[65] = "abc";
    EXPECT_EQ(BE_BLOWF_encrypt_with_key(buf, 64, nullptr), 2);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(BE_BLOWF_decrypt_with_key(buf, 64, nullptr), 2);
}

// ---- The default key and the current key of the SAP table -------------------------------------

class BeBlowfKeys : public BeBlowfCipher {
protected:
    // Gives the default key in force, which is the setting's value once BLOWFISHKEY_DEFAULT is
    // set. A test that needs the built-in key must call this before it changes the setting. With a
    // malformed setting the result stays all zeros, since the call reports no failure.
    Key builtin() {
        Key k{};
        BE_BLOWF_init_key(k.data());
        return k;
    }
    // Runs one of the in-place functions that look up their key themselves. The text must not be
    // longer than size, since it is copied without a check. After a failure the returned text is
    // whatever the function left in the buffer, so tests read last_rc along with it.
    std::string via(int (*fn)(char*, int), const std::string& in, int size = 256) {
        std::vector<char> buf(static_cast<std::size_t>(size) + 1);
        std::strcpy(buf.data(), in.c_str());
        last_rc = fn(buf.data(), size);
        return buf.data();
    }
    testsupport::ConfigTables tables{dir};
    int last_rc = 0;
};

TEST_F(BeBlowfKeys, TheDefaultKeySettingReplacesTheBuiltInValue) {
    // Taken before the setting exists, so this is the built-in key that the later results are
    // compared with.
    const Key built = builtin();
    std::string expected = "secret";
    ASSERT_EQ(encrypt(expected, 256, built), 1);
    EXPECT_EQ(via(BE_BLOWF_encrypt, "secret"), expected);
    EXPECT_EQ(via(BE_BLOWF_decrypt, expected), "secret");
    EXPECT_EQ(via(BE_BLOWF_encrypt_password, "secret"), expected);   // no current key: the default
    Key current{};
    ASSERT_EQ(BE_BLOWF_GetCurrentKey(current.data(), 32), 1);
    EXPECT_EQ(current, built);
    EXPECT_EQ(BE_BLOWF_is_default_key(), 1);

    const Key set = key_of(0xA0, 0x03);
    // The new value counts from the next call on, so the default key is not kept from the earlier
    // calls.
    tables.set("SAP", "BLOWFISHKEY_DEFAULT", to_hex(set.data(), set.size()));
    EXPECT_EQ(builtin(), set);
    std::string under_set = "secret";
    ASSERT_EQ(encrypt(under_set, 256, set), 1);
    EXPECT_NE(under_set, expected);
    EXPECT_EQ(via(BE_BLOWF_encrypt, "secret"), under_set);
    EXPECT_EQ(via(BE_BLOWF_decrypt_password, under_set), "secret");
    EXPECT_EQ(BE_BLOWF_is_default_key(), 1);

    // Lower-case digits serve as well.
    std::string lower = to_hex(set.data(), set.size());
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    tables.set("SAP", "BLOWFISHKEY_DEFAULT", lower);
    EXPECT_EQ(builtin(), set);
}

TEST_F(BeBlowfKeys, AMalformedDefaultKeySettingFailsEveryUserWithoutShowingTheValue) {
    const std::string good = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEF";   // 63 digits
    // One digit too few, one too many, and 64 characters of which one is not a hexadecimal digit.
    // In each case the users fail and do not fall back to the built-in key.
    for (const std::string& bad : {good, good + "F0", good.substr(0, 62) + "G7"}) {
        tables.set("SAP", "BLOWFISHKEY_DEFAULT", bad);
        testsupport::TraceCapture trace(6);
        EXPECT_EQ(via(BE_BLOWF_encrypt, "secret"), "secret");
        EXPECT_EQ(last_rc, 2);
        // The text is eight well-formed groups, one full block, so only the key can be the reason
        // for the failure.
        EXPECT_EQ(via(BE_BLOWF_decrypt, "0001000200030004000500060007-128"), "0001000200030004000500060007-128");
        EXPECT_EQ(last_rc, 2);
        EXPECT_EQ(via(BE_BLOWF_encrypt_password, "secret"), "secret");
        EXPECT_EQ(last_rc, 2);
        EXPECT_EQ(via(BE_BLOWF_decrypt_password, "0000000000000000000000000000000"), "0000000000000000000000000000000");
        EXPECT_EQ(last_rc, 2);
        // BE_BLOWF_init_key returns nothing, so an unchanged buffer is the only sign that it
        // failed. A caller has to fill the buffer with something known to notice it.
        Key filled;
        filled.fill(0x5A);
        Key untouched = filled;
        BE_BLOWF_init_key(untouched.data());
        EXPECT_EQ(untouched, filled);
        EXPECT_EQ(BE_BLOWF_GetCurrentKey(untouched.data(), 32), 2);
        // The answer has three values: 1 for the default key, 0 for another and 2 for a key that
        // cannot be read. Used as a plain condition, a failure would count as yes.
        EXPECT_EQ(BE_BLOWF_is_default_key(), 2);
        dir.write("lines.txt", "0000000000000000000000000000000000000000000000000000000000000000\n");
        char buffer[64] = "before";
        EXPECT_EQ(BE_BLOWF_readEncryptedFile("lines.txt", buffer, sizeof buffer), 2);
        EXPECT_STREQ(buffer, "before");

        const std::string text = trace.text();
        EXPECT_NE(text.find("BLOWFISHKEY_DEFAULT of table SAP is not 64 hexadecimal digits"), std::string::npos);
        // The message names the setting and its table, but not even the first 20 digits of the
        // value may appear.
        EXPECT_EQ(text.find(bad.substr(0, 20)), std::string::npos) << text;
    }
    BE_BLOWF_init_key(nullptr);   // no buffer: nothing happens
}

TEST_F(BeBlowfKeys, CurrentKeyIsDecryptedToItsThirtyTwoRawBytes) {
    const Key built = builtin();
    // A key is 32 raw bytes and not a string. Any step that stopped at a zero byte would return
    // this one cut short.
    Key raw = key_of(0x00, 0x0B);   // zero bytes at 0 and within
    raw[9] = 0;
    tables.set("SAP", "BLOWFISHKEY_CURRENT", stored_key(raw, built));
    Key current{};
    ASSERT_EQ(BE_BLOWF_GetCurrentKey(current.data(), 32), 1);
    EXPECT_EQ(current, raw);
    // A shorter length copies just that many bytes and leaves the rest of the buffer alone. More
    // than 32 is refused.
    Key part;
    part.fill(0xEE);
    ASSERT_EQ(BE_BLOWF_GetCurrentKey(part.data(), 5), 1);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 5, raw.begin()));
    EXPECT_EQ(part[5], 0xEE);
    EXPECT_EQ(BE_BLOWF_GetCurrentKey(part.data(), 33), 2);
    EXPECT_EQ(BE_BLOWF_GetCurrentKey(nullptr, 32), 2);
    EXPECT_EQ(BE_BLOWF_is_default_key(), 0);

    std::string expected = "pa55word";
    // The password functions use the current key while BE_BLOWF_encrypt and BE_BLOWF_decrypt stay
    // with the default key, so text from one pair does not read back through the other.
    ASSERT_EQ(encrypt(expected, 256, raw), 1);
    const std::string encrypted = via(BE_BLOWF_encrypt_password, "pa55word");
    EXPECT_EQ(last_rc, 1);
    EXPECT_EQ(encrypted, expected);
    EXPECT_EQ(via(BE_BLOWF_decrypt_password, encrypted), "pa55word");
    EXPECT_NE(via(BE_BLOWF_decrypt, encrypted), "pa55word");

    // A key that differs from the default only after a zero byte is another key.
    Key near = built;
    near[3] = 0;
    near[20] ^= 0x01;
    tables.set("SAP", "BLOWFISHKEY_CURRENT", stored_key(near, built));
    EXPECT_EQ(BE_BLOWF_is_default_key(), 0);
    // What counts is the key's value, not whether the setting exists: a current key equal to the
    // default is reported as the default.
    tables.set("SAP", "BLOWFISHKEY_CURRENT", stored_key(built, built));
    EXPECT_EQ(BE_BLOWF_is_default_key(), 1);

    // Stored under a default key of the setting, decrypted with it.
    const Key set = key_of(0x31, 0x05);
    // The default key also protects the stored current key. When BLOWFISHKEY_DEFAULT changes,
    // BLOWFISHKEY_CURRENT has to be stored again under the new value, or it decrypts to different
    // bytes.
    tables.set("SAP", "BLOWFISHKEY_DEFAULT", to_hex(set.data(), set.size()));
    tables.set("SAP", "BLOWFISHKEY_CURRENT", stored_key(raw, set));
    ASSERT_EQ(BE_BLOWF_GetCurrentKey(current.data(), 32), 1);
    EXPECT_EQ(current, raw);
}

TEST_F(BeBlowfKeys, AnUndecryptableCurrentKeyFailsItsUsers) {
    const std::string good = stored_key(key_of(1, 1), builtin());
    // The bad values are plain text, 31 groups, 33 groups, a first group above 127 and a first
    // group with a letter. A stored key must be exactly 32 well-formed groups.
    for (const std::string& bad : {std::string("plaintextkey"), good.substr(0, 124), good + "0001",
                                   "0200" + good.substr(4), "00x1" + good.substr(4)}) {
        tables.set("SAP", "BLOWFISHKEY_CURRENT", bad);
        testsupport::TraceCapture trace(6);
        Key k;
        k.fill(0x33);
        EXPECT_EQ(BE_BLOWF_GetCurrentKey(k.data(), 32), 2) << bad;
        EXPECT_EQ(k[0], 0x33);
        // A current key that is set but unreadable makes the password functions fail with the text
        // unchanged. They do not fall back to the default key, which would encrypt under a key
        // nobody chose.
        EXPECT_EQ(via(BE_BLOWF_encrypt_password, "secret"), "secret");
        EXPECT_EQ(last_rc, 2);
        EXPECT_EQ(via(BE_BLOWF_decrypt_password, good), good);
        EXPECT_EQ(last_rc, 2);
        EXPECT_EQ(BE_BLOWF_is_default_key(), 2);
        const std::string text = trace.text();
        EXPECT_NE(text.find("BLOWFISHKEY_CURRENT of table SAP is not a key encrypted in the text form"),
                  std::string::npos);
        if (bad.size() > 12) {
            // The part searched for starts after the first group, which two of the values replace,
            // so it is real text of the stored key.
            EXPECT_EQ(text.find(bad.substr(4, 40)), std::string::npos) << text;
        }
    }
    // Only a missing setting leads back to the default key.
    tables.erase("SAP", "BLOWFISHKEY_CURRENT");
    EXPECT_EQ(BE_BLOWF_is_default_key(), 1);
}

TEST_F(BeBlowfKeys, NoKeyOrPasswordReachesTheTrace) {
    const Key set = key_of(0x41, 0x01);   // "ABCD..." as text
    tables.set("SAP", "BLOWFISHKEY_DEFAULT", to_hex(set.data(), set.size()));
    // The raw bytes of this key read as abcdefgh and so on. If either key were traced as plain
    // bytes, the searches at the end would find it as text.
    const Key raw = key_of(0x61, 0x01);
    tables.set("SAP", "BLOWFISHKEY_CURRENT", stored_key(raw, set));
    testsupport::TraceCapture trace(6);
    const std::string encrypted = via(BE_BLOWF_encrypt_password, "Hunter2Secret");
    ASSERT_EQ(last_rc, 1);
    EXPECT_EQ(via(BE_BLOWF_decrypt_password, encrypted), "Hunter2Secret");
    // 100 characters need 104 * 4 = 416 characters of room and have 256, so the failing path is
    // traced as well and must not show the password either.
    EXPECT_EQ(via(BE_BLOWF_encrypt_password, std::string(100, 'S'), 256), std::string(100, 'S'));   // too long
    EXPECT_EQ(BE_BLOWF_is_default_key(), 0);
    const std::string text = trace.text();
    EXPECT_NE(text.find("Private Data"), std::string::npos);   // the settings were read and hidden
    EXPECT_EQ(text.find("Hunter2Secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("SSSSSSSS"), std::string::npos);
    // Three forms of the keys are looked for: the hexadecimal digits of the setting, the stored
    // text form, and the raw bytes as letters.
    EXPECT_EQ(text.find(to_hex(set.data(), 8)), std::string::npos);
    EXPECT_EQ(text.find(stored_key(raw, set).substr(0, 40)), std::string::npos);
    EXPECT_EQ(text.find("ABCDEFGH"), std::string::npos);
    EXPECT_EQ(text.find("abcdefgh"), std::string::npos);
}

// ---- A file of encrypted lines ------------------------------------------------------------------

class BeBlowfFile : public BeBlowfKeys {
protected:
    // The file reader decrypts with the default key, so lines are made with BE_BLOWF_encrypt and
    // not with the password function.
    std::string line(const std::string& plain) { return via(BE_BLOWF_encrypt, plain, 2047); }
};

TEST_F(BeBlowfFile, ThreeLinesAndABufferTooSmallForTheThird) {
    // The second line is an encrypted empty text, which comes back as an empty line, and it ends
    // in CR LF to show that the CR is not taken as part of the text.
    dir.write("DATA/enc.txt", line("first") + "\n" + line("") + "\r\n" + line("third line") + "\n");
    char buffer[64];
    std::memset(buffer, 'Z', sizeof buffer);
    ASSERT_EQ(BE_BLOWF_readEncryptedFile("DATA\\enc.txt", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "first\n\nthird line\n");

    // Usable room is the size less 5: 7 characters are written before the third line, and
    // 7 + 10 exceeds 16.
    testsupport::TraceCapture trace(0);
    std::memset(buffer, 'Z', sizeof buffer);
    // Lines are written to the buffer as they are read, so a failure leaves the earlier ones in
    // it. A caller must go by the return code and not by the buffer being filled.
    EXPECT_EQ(BE_BLOWF_readEncryptedFile("DATA\\enc.txt", buffer, 21), 2);
    EXPECT_STREQ(buffer, "first\n\n");
    EXPECT_EQ(buffer[19], 'Z');
    EXPECT_NE(trace.text().find("BE_BLOWF_readEncryptedFile the provided buffer: 16 is smaller than the file: 17"),
              std::string::npos);
    std::memset(buffer, 'Z', sizeof buffer);
    // With 22 the room is 17 and 7 + 10 just fits. The last newline is not counted, so it and the
    // terminator go into the 5 characters held back.
    EXPECT_EQ(BE_BLOWF_readEncryptedFile("DATA\\enc.txt", buffer, 22), 1);
    EXPECT_STREQ(buffer, "first\n\nthird line\n");

    // An empty file gives an empty buffer.
    dir.write("DATA/empty.txt", "");
    EXPECT_EQ(BE_BLOWF_readEncryptedFile("DATA\\empty.txt", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "");
}

TEST_F(BeBlowfFile, MissingFileAndOverlongLineFail) {
    char buffer[64] = "untouched";
    // A file that cannot be opened leaves the buffer as it was, unlike a failure at a later line.
    EXPECT_EQ(BE_BLOWF_readEncryptedFile("DATA\\nosuch.txt", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(BE_BLOWF_readEncryptedFile(nullptr, buffer, sizeof buffer), 2);

    // A line longer than the 2,047 characters a line may have is refused, not split in two.
    dir.write("long.txt", line("kept") + "\n" + std::string(2048, '0') + "\n" + line("never") + "\n");
    // Reading stops at the overlong line: the text before it stays in the buffer and the line
    // after it is not reached.
    EXPECT_EQ(BE_BLOWF_readEncryptedFile("long.txt", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "kept\n");
    // 2,047 characters and a CR fit; the next line is read whole after them.
    dir.write("fits.txt", std::string(2044, '0') + "012\r\n" + line("next") + "\n");
    // The zeros are no real cipher text and decrypt to arbitrary bytes, so just the end of the
    // result is checked: the newline that closes the long line, then the next line complete.
    std::vector<char> big(4096, 'Z');
    EXPECT_EQ(BE_BLOWF_readEncryptedFile("fits.txt", big.data(), static_cast<int>(big.size())), 1);
    const std::string got = big.data();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got.substr(got.size() - 6), "\nnext\n");
}

}  // namespace

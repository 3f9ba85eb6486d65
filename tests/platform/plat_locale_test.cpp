/*
 * Checks opening locales by name, converting whole strings between encodings and UTF-16, and
 * converting buffers through an explicit converter. Locales sit in a LocalePtr that releases them
 * at the end of the scope, while converters are opened from them and closed by hand. The string
 * conversions return the length written without the terminator, or -1 on failure.
 */
#include "runtime/platform/plat_locale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The release call takes a second argument, so it needs this wrapper. unique_ptr skips its deleter
// for null, so a refused lookup never reaches it.
struct LocaleDeleter {
    void operator()(plat::Locale* l) const { plat::locale_release(l, 0); }
};
using LocalePtr = std::unique_ptr<plat::Locale, LocaleDeleter>;

LocalePtr get(const char* name) {
    int err = -1;
    LocalePtr l(plat::locale_get(name, plat::kLocaleByName, &err));
    // Starting from -1, a 0 proves that success was reported through err too. After a failure this
    // compares err with itself, and the null goes to the caller.
    EXPECT_EQ(err, l ? 0 : err);
    return l;
}

TEST(PlatLocaleKit, InitialisesWithoutLocaleData) {
    // The folder does not exist, and initialisation still has to succeed.
    EXPECT_EQ(plat::locale_kit_init("/nonexistent/exe/locale", 0x80000001u), 0);
    EXPECT_EQ(plat::locale_kit_terminate(), 0);
}

TEST(PlatLocaleKit, MapsConfiguredNamesToEncodings) {
    struct Case {
        const char* name;
        const char* encoding;   // nullptr: refused with the code-page error
    };
    for (const Case& c : std::vector<Case>{{".UTF-8", "UTF-8"},
                                           {".Latin1", "ISO-8859-1"},
                                           {".932", "CP932"},
                                           {".EUC-JP", "EUC-JP"},
                                           {"UTF-16LE", "UTF-16LE"},
                                           {".NO-SUCH-CODE-PAGE", nullptr},
                                           {"", nullptr}}) {
        int err = -1;
        LocalePtr l(plat::locale_get(c.name, plat::kLocaleByName, &err));
        if (c.encoding == nullptr) {
            EXPECT_EQ(l, nullptr) << c.name;
            EXPECT_EQ(err, plat::kLocaleErrCodePage) << c.name;
        } else {
            ASSERT_NE(l, nullptr) << c.name;
            EXPECT_EQ(err, 0);
            EXPECT_STREQ(plat::locale_encoding(l.get()), c.encoding);
        }
    }
    int err = 0;
    EXPECT_EQ(plat::locale_get(".UTF-8", 3, &err), nullptr);
    EXPECT_EQ(err, plat::kLocaleErrOption);

    // The empty name refused above is accepted with this option, which asks for the current
    // locale.
    LocalePtr current(plat::locale_get("", plat::kLocaleCurrent, &err));
    ASSERT_NE(current, nullptr);
    EXPECT_GT(std::strlen(plat::locale_encoding(current.get())), 0u);
}

TEST(PlatLocaleKit, ConvertsStringsAndRefusesWhatDoesNotFit) {
    LocalePtr utf8 = get(".UTF-8");
    LocalePtr latin1 = get(".Latin1");
    char out[16];
    // The two bytes C3 A9 become the single byte E9, so 5 bytes in give 4 out. The terminator is
    // written but not counted.
    EXPECT_EQ(plat::convert_string(latin1.get(), out, sizeof out, utf8.get(), "caf\xC3\xA9", 5, 8), 4);
    EXPECT_STREQ(out, "caf\xE9");
    EXPECT_EQ(plat::convert_string(utf8.get(), out, sizeof out, latin1.get(), "caf\xE9", 4, 8), 5);
    EXPECT_STREQ(out, "caf\xC3\xA9");
    EXPECT_EQ(plat::convert_string(utf8.get(), out, 5, latin1.get(), "caf\xE9", 4, 8), -1) << "needs 6 bytes";
    EXPECT_EQ(plat::convert_string(latin1.get(), out, sizeof out, utf8.get(), "bad\xFF", 4, 8), -1);
    // C3 opens a two-byte character that never comes. A whole string has no later part, so this is
    // an error here, unlike in the buffer conversion.
    EXPECT_EQ(plat::convert_string(latin1.get(), out, sizeof out, utf8.get(), "cut\xC3", 4, 8), -1);

    char16_t wide[8];
    // The three bytes E6 97 A5 make one unit, 65E5, so 4 bytes give 2 units.
    EXPECT_EQ(plat::string_to_utf16(wide, 8, utf8.get(), "\xE6\x97\xA5x", 4, 8), 2);
    EXPECT_EQ(wide[0], u'\u65E5');
    EXPECT_EQ(wide[1], u'x');
    EXPECT_EQ(wide[2], u'\0');
    EXPECT_EQ(plat::utf16_to_string(utf8.get(), out, sizeof out, wide, 2, 8), 4);
    EXPECT_STREQ(out, "\xE6\x97\xA5x");
    EXPECT_EQ(plat::utf16_to_string(latin1.get(), out, sizeof out, wide, 2, 8), -1) << "no Latin-1 form";
    EXPECT_EQ(plat::string_to_utf16(wide, 2, utf8.get(), "ab", 2, 8), -1) << "needs 3 units";
}

// A stateful encoding shifts in and out within one text: every conversion starts from the
// initial state, also after one that failed half-way or left its shift open.
TEST(PlatLocaleKit, EachConversionStartsFromTheInitialState) {
    LocalePtr utf8 = get(".UTF-8");
    LocalePtr jis = get("ISO-2022-JP");
    ASSERT_NE(jis, nullptr);
    const char* nihon = "\xE6\x97\xA5\xE6\x9C\xAC";
    char first[32];
    // The length and bytes of this first run are the reference for the repeat below.
    const long n = plat::convert_string(jis.get(), first, sizeof first, utf8.get(), nihon, 6, 8);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(first, 3), "\x1b$B") << "shifts in";
    EXPECT_EQ(std::string(first + n - 3, 3), "\x1b(B") << "shifts back at the end";
    // Three bytes of shift and two for the first character fill 5 of the 6, so the second
    // character does not fit and the shift stays open.
    char small[6];
    EXPECT_EQ(plat::convert_string(jis.get(), small, sizeof small, utf8.get(), nihon, 6, 8), -1) << "stops shifted";
    char again[32];
    EXPECT_EQ(plat::convert_string(jis.get(), again, sizeof again, utf8.get(), nihon, 6, 8), n);
    EXPECT_STREQ(again, first);

    char back[32];
    EXPECT_EQ(plat::convert_string(utf8.get(), back, sizeof back, jis.get(), "\x1b$BF|\xFF", 6, 8), -1)
        << "stops shifted in";
    // In the shifted state these two bytes would be one character, three bytes long in UTF-8. Read
    // from the initial state they are plain ASCII, so 2 comes back.
    EXPECT_EQ(plat::convert_string(utf8.get(), back, sizeof back, jis.get(), "F|", 2, 8), 2) << "not shifted in";
    EXPECT_STREQ(back, "F|");
}

TEST(PlatLocaleKit, BufferConversionStopsBeforeAnIncompleteCharacter) {
    LocalePtr utf8 = get(".UTF-8");
    LocalePtr latin1 = get(".Latin1");
    // The target comes first and the source second, as in the string conversions.
    plat::Converter* c = plat::converter_open(latin1.get(), utf8.get(), nullptr);
    ASSERT_NE(c, nullptr);
    const char text[] = "ab\xC3\xA9\xC3";   // the last character lacks its second byte
    char buf[16] = {};
    char* out = buf;
    std::size_t out_size = sizeof buf;
    const char* in = text;
    std::size_t in_len = 5;
    // Four input bytes are used for three output bytes. The lone C3 stays unread with in pointing
    // at it, so a caller can put it before the next piece of input.
    EXPECT_EQ(plat::convert_buffer(c, &out, &out_size, &in, &in_len, 0), 3);
    EXPECT_EQ(in_len, 1u);
    EXPECT_EQ(in, text + 4);
    EXPECT_EQ(std::string(buf, 3), "ab\xE9");

    const char bad[] = "x\xFFy";
    in = bad;
    in_len = 3;
    // FF can never start a UTF-8 character, so this is an error and not an incomplete end.
    EXPECT_EQ(plat::convert_buffer(c, &out, &out_size, &in, &in_len, 0), -1);
    EXPECT_EQ(plat::converter_close(c, 0), 0);

    plat::Converter* to16 = plat::converter_open(nullptr, utf8.get(), nullptr);
    ASSERT_NE(to16, nullptr) << "a null locale is 16-bit text";
    out = buf;
    out_size = sizeof buf;
    in = "hi";
    in_len = 2;
    // The result counts bytes, not units: two characters give 4. The low byte comes first and no
    // byte order mark is written.
    EXPECT_EQ(plat::convert_buffer(to16, &out, &out_size, &in, &in_len, 0), 4);
    EXPECT_EQ(std::memcmp(buf, "h\0i\0", 4), 0);
    plat::converter_close(to16, 0);
}

TEST(PlatLocaleKit, Utf16TextReadsAsUtf8ForTraces) {
    // D83D DE00 is a surrogate pair and becomes one four-byte character. The DC00 after it has no
    // partner and becomes a question mark, and the text goes on.
    const char16_t text[] = {u'a', 0x00E9, 0xD83D, 0xDE00, 0xDC00, u'z', 0};
    EXPECT_EQ(plat::utf16_to_utf8(text), "a\xC3\xA9\xF0\x9F\x98\x80?z");
}

}  // namespace

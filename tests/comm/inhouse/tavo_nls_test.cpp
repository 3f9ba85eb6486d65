/*
 * Exercises the locale layer without a kit, with an environment handed in from outside, and with a
 * fake kit whose functions log slot number and text into g_nls_calls. A test clears the log, calls
 * the layer and compares the order of slots and the texts. The layer keeps its kit, handles,
 * output and key source between calls, so tests that set a kit end with TAVO_Nls_Term or a null
 * kit, and the fallback tests count on finding none. The password tests feed keys from an array
 * and compare the echo and the stored text.
 */
#include "runtime/comm/inhouse/tavo_nls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// ---- a fake locale kit that records its calls ----

struct NlsCall {
    // Written as a literal by each fake, so it has to agree with the TAVO_KIT_ index under which
    // make_kit installs that fake.
    int slot;
    std::string text;   // the argument worth checking, if any
};
// Nothing empties this between tests; a test clears it just before the calls it wants to compare.
std::vector<NlsCall> g_nls_calls;
// Only the addresses matter: they serve as opaque handles, and the integers are never read.
int g_locale_token, g_utf8_token, g_catalogue_token, g_other_token;

void record_nls_call(int slot, std::string text = {}) { g_nls_calls.push_back({slot, std::move(text)}); }

std::vector<int> slots_called() {
    std::vector<int> out;
    for (const NlsCall& c : g_nls_calls) out.push_back(c.slot);
    return out;
}

int fk_close_catalogue(void*, int) { record_nls_call(0); return 0; }
// Both locales are released through this one slot; an address other than the UTF-8 token is logged
// as "current".
int fk_release_locale(void* l, int) { record_nls_call(1, l == &g_utf8_token ? "utf8" : "current"); return 0; }
int fk_end(int) { record_nls_call(2); return 0; }
// The flags are logged only when all four pointers are null, so a test that finds the flags has
// checked the pointers too. The answer 10 must count as success, since TAVO_Nls_Init is expected
// to return 0 after it.
int fk_start(void* a, void* b, void* c, void* d, std::uint32_t flags) {
    record_nls_call(3, (a || b || c || d) ? "args" : std::to_string(flags));
    return 10;
}
// Zero means the locale exists. The && binds tighter than the ?:, so both the name and the value 4
// must match to get it.
int fk_test_locale(const char* name, int how) {
    record_nls_call(4, name);
    return std::strcmp(name, "en_US.UTF-8") == 0 && how == 4 ? 0 : 1;
}
// Only a null name together with 2 yields the current locale's token. If the layer passed another
// value, it would hold the UTF-8 token twice and the later check for "current" in slot 24 would
// fail.
void* fk_open_locale(const char* name, int how, int* error) {
    record_nls_call(5, name == nullptr ? "(current)" : name);
    *error = 0;
    return name == nullptr && how == 2 ? static_cast<void*>(&g_locale_token) : &g_utf8_token;
}
// Keeps no log entry, so the expected slot sequences show no trace of calls to it.
int fk_locale_info(void*, int item, char* buffer, int size, int) {
    const char* value = item == 2 || item == 3 ? "en" : "US";
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", value);
    return 0;
}
// The suffix "|utf8" appears only if the catalogue is opened with the UTF-8 handle, which lets one
// string comparison cover three arguments.
void* fk_open_catalogue(void* utf8, const char* pattern, const char* name, int) {
    record_nls_call(7, std::string(pattern == nullptr ? "(none)" : pattern) + "|" + name + (utf8 == &g_utf8_token ? "|utf8" : ""));
    return &g_catalogue_token;
}
int fk_mb_to_wide(char16_t* wide, int size, void*, const char* text, int, int) {
    record_nls_call(8);
    int n = 0;
    // One byte becomes one unit, which is right for ASCII only. The cast to unsigned char keeps
    // bytes above 0x7f from being sign-extended.
    for (; text[n] != '\0' && n < size - 1; ++n) wide[n] = static_cast<unsigned char>(text[n]);
    wide[n] = 0;
    // The count includes the terminator: "abc" gives 4.
    return n + 1;
}
int fk_wide_to_mb(void*, char* buffer, int size, const char16_t* wide, int, int) {
    record_nls_call(9);
    int n = 0;
    for (; wide[n] != 0 && n < size - 1; ++n) buffer[n] = static_cast<char>(wide[n]);
    buffer[n] = '\0';
    return n + 1;
}
int fk_cat_message(void*, int set, int number, char* buffer, int size, const char*, int) {
    record_nls_call(10, std::to_string(set) + ":" + std::to_string(number));
    // Any other number is reported as not found, which makes the caller's default text come
    // through, as for message 500.
    if (number != 199) return 1;
    // The doubled percent signs leave a literal %s in the message, so it can serve as a format
    // afterwards.
    std::snprintf(buffer, static_cast<std::size_t>(size), "catalogue: %%s lacks %%s");
    return 0;
}
int fk_cat_message_wide(void*, int, int number, char16_t* buffer, int size, const char16_t*, int) {
    record_nls_call(11, std::to_string(number));
    static const std::map<int, std::u16string> texts = {{10, u"short"}, {11, u"a much longer message"}};
    auto it = texts.find(number);
    if (it == texts.end()) return 1;
    // Leaves room for the terminator: with a size of 11 the long text is cut to its first ten
    // units, "a much lon".
    std::u16string t = it->second.substr(0, static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, t.c_str(), (t.size() + 1) * sizeof(char16_t));
    return 0;
}
int fk_convert(void*, char* buffer, int size, void*, const char* text, int, int) {
    record_nls_call(12);
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text);
    return static_cast<int>(std::strlen(buffer)) + 1;
}
// Returns what vsnprintf returns, the full length without the terminator, even if the buffer was
// too small.
int fk_format(void* locale, char* buffer, int size, const char* format, int, int, va_list args) {
    record_nls_call(24, locale == &g_utf8_token ? "utf8" : "current");
    return std::vsnprintf(buffer, static_cast<std::size_t>(size), format, args);
}

TAVO_KIT make_kit() {
    TAVO_KIT kit{};
    // The cast erases each signature, so the compiler cannot check that a fake takes the arguments
    // its slot is called with. Slots not put here stay null through kit{}.
    auto put = [&kit](int n, auto fn) { kit.slot[n] = reinterpret_cast<TAVO_KIT_SLOT>(fn); };
    put(TAVO_KIT_CLOSE_CATALOGUE, fk_close_catalogue);
    put(TAVO_KIT_RELEASE_LOCALE, fk_release_locale);
    put(TAVO_KIT_END, fk_end);
    put(TAVO_KIT_START, fk_start);
    put(TAVO_KIT_TEST_LOCALE, fk_test_locale);
    put(TAVO_KIT_OPEN_LOCALE, fk_open_locale);
    put(TAVO_KIT_LOCALE_INFO, fk_locale_info);
    put(TAVO_KIT_OPEN_CATALOGUE, fk_open_catalogue);
    put(TAVO_KIT_MB_TO_WIDE, fk_mb_to_wide);
    put(TAVO_KIT_WIDE_TO_MB, fk_wide_to_mb);
    put(TAVO_KIT_CAT_MESSAGE, fk_cat_message);
    put(TAVO_KIT_CAT_MESSAGE_WIDE, fk_cat_message_wide);
    put(TAVO_KIT_CONVERT, fk_convert);
    put(TAVO_KIT_FORMAT, fk_format);
    return kit;
}

// ---- a scripted key source ----

struct Keys {
    std::vector<int> keys;
    std::size_t next = 0;
};
// Once the keys run out it answers -1 on every call and leaves next alone, so next is the number
// of keys consumed.
int scripted_key(void* context) {
    auto* k = static_cast<Keys*>(context);
    return k->next < k->keys.size() ? k->keys[k->next++] : -1;
}

}  // namespace

TEST(TavoNlsFallback, MessagesKeepTheirDefaultTexts) {
    EXPECT_EQ(TAVO_Nls_GetKit(), nullptr);
    char buffer[128];
    const int n = TAVO_Nls_SnprintfMsgUtf8(buffer, sizeof buffer, 199, "Security policy entry %s does not contain %s entry",
                                           "client", "bindir64");
    EXPECT_STREQ(buffer, "Security policy entry client does not contain bindir64 entry");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
    char* text = TAVO_Nls_GetMessage(-5, "given %d");
    EXPECT_STREQ(text, "given %d");
    // The caller owns the text and frees it, even when it is just the default.
    std::free(text);
    text = TAVO_Nls_GetMessagePadded(12, "abc");
    EXPECT_STREQ(text, "abc");
    std::free(text);
    char16_t* wide = TAVO_Nls_GetMessageWide(3, "caf\xc3\xa9 \xf0\x9f\x98\x80");   // é and an emoji
    EXPECT_EQ(std::u16string(wide), u"caf\u00e9 \U0001F600");
    char back[32];
    // Five bytes for the word with its accented letter, one for the blank, four for the emoji and
    // one for the terminator make 11.
    EXPECT_EQ(TAVO_Nls_WideStrToUtf8(back, sizeof back, wide), 11);
    EXPECT_STREQ(back, "caf\xc3\xa9 \xf0\x9f\x98\x80");
    std::free(wide);
    EXPECT_EQ(TAVO_Nls_Init(), -1);   // no kit
    char local[4];
    // Three characters and the terminator fit; the result counts what was written, terminator
    // included, not the length of the source.
    EXPECT_EQ(TAVO_Nls_Utf8ToLocal(local, sizeof local, "abcdef"), 4);
    EXPECT_STREQ(local, "abc");
}

TEST(TavoNlsFallback, CharacterHelpers) {
    const char* text = "ABC";
    // The last argument 1 makes the search ignore case, so "b" finds the B.
    EXPECT_EQ(TAVO_Nls_FindChar(text, "b", 1), text + 1);
    EXPECT_EQ(TAVO_Nls_FindChar(text, "b", 0), nullptr);
    EXPECT_EQ(TAVO_Nls_FindChar(text, "C", 0), text + 2);
    EXPECT_EQ(TAVO_Nls_CharCount("abc"), 3);
    EXPECT_EQ(TAVO_Nls_IsAlpha("a"), 1);
    EXPECT_EQ(TAVO_Nls_IsAlpha("1"), 0);
    EXPECT_EQ(TAVO_Nls_NextChar(text), text + 1);
    EXPECT_EQ(TAVO_Nls_CharAtIs("a=b", 1, '='), 1);
    EXPECT_EQ(TAVO_Nls_CharAtIsUtf8("a=b", 2, '='), 0);
    EXPECT_EQ(TAVO_Nls_CharAtIs("a", 5, '='), 0);   // past the end
}

TEST(TavoNlsFallback, PrintersWriteAfterInitAndDropTooLongTexts) {
    TAVO_Nls_AttachOutput(nullptr);   // as before the library starts
    testing::internal::CaptureStdout();
    EXPECT_EQ(TAVO_Nls_Printf("before %d", 1), 8);   // no output file yet: formatted, not written
    // Without a kit this returns -1, yet it still connects standard output, which is all that is
    // needed here.
    TAVO_Nls_Init();
    EXPECT_EQ(TAVO_Nls_Printf("after %d\n", 2), 8);
    EXPECT_EQ(TAVO_Nls_PrintfMsgUtf8(311, "lock %s, %d\n", "drel_lock", 42), 19);
    const std::string big(5000, 'x');
    EXPECT_LT(TAVO_Nls_Printf("%s", big.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after 2\nlock drel_lock, 42\n");
    testing::internal::CaptureStderr();
    TAVO_Nls_ErrPrintfUtf8("err %s\n", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "err x\n");
}

TEST(TavoNlsEnvironment, PutEnvironmentKeepsTheFirstValues) {
    TAVO_KIT first = make_kit();
    TAVO_KIT second = make_kit();
    TavoGlobalcPutEnvironment(&first, &g_utf8_token, nullptr, nullptr);
    // Each value is kept on its own: the second kit and g_other_token are dropped because those
    // places are taken, while the two that were null are filled.
    TavoGlobalcPutEnvironment(&second, &g_other_token, &g_locale_token, &g_catalogue_token);
    EXPECT_EQ(TAVO_Nls_GetKit(), &first);
    EXPECT_EQ(TAVO_Nls_GetUtf8Locale(), &g_utf8_token);
    EXPECT_EQ(TAVO_Nls_GetLocale(), &g_locale_token);        // not set by the first call
    EXPECT_EQ(TAVO_Nls_GetCatalogue(), &g_catalogue_token);
    // Initialisation opens only what is still missing: here nothing.
    g_nls_calls.clear();
    ASSERT_EQ(TAVO_Nls_Init(), 0);
    for (const NlsCall& c : g_nls_calls) EXPECT_NE(c.slot, 5) << "a locale was opened again";
    for (const NlsCall& c : g_nls_calls) EXPECT_NE(c.slot, 7) << "the catalogue was opened again";
    EXPECT_EQ(TAVO_Nls_Term(), 0);
    EXPECT_EQ(TAVO_Nls_GetKit(), nullptr);
}

TEST(TavoNlsKit, InitOpensLocalesAndCatalogueThroughTheKit) {
    TAVO_KIT kit = make_kit();
    ::setenv("WARDEX_HOME", "/opt/wardex", 1);
    // The layer holds the kit by address, so this local has to stay alive until TAVO_Nls_Term lets
    // go of it.
    TAVO_Nls_SetKit(&kit);
    g_nls_calls.clear();
    ASSERT_EQ(TAVO_Nls_Init(), 0);
    EXPECT_EQ(TAVO_Nls_Init(), 0);   // already initialised: nothing more
    // Stops the test before the indexing below could run past the end of the log.
    ASSERT_GE(g_nls_calls.size(), 5u);
    EXPECT_EQ(g_nls_calls[0].slot, 3);
    EXPECT_EQ(g_nls_calls[0].text, std::to_string(0x80000001u));
    EXPECT_EQ(g_nls_calls[1].slot, 5);
    EXPECT_EQ(g_nls_calls[1].text, "(current)");
    EXPECT_EQ(g_nls_calls[2].slot, 4);
    // The name is put together from the "en" and "US" of fk_locale_info and tested before it is
    // opened.
    EXPECT_EQ(g_nls_calls[2].text, "en_US.UTF-8");
    EXPECT_EQ(g_nls_calls[3].slot, 5);
    EXPECT_EQ(g_nls_calls[3].text, "en_US.UTF-8");
    EXPECT_EQ(g_nls_calls[4].slot, 7);
    EXPECT_EQ(g_nls_calls[4].text, "/opt/wardex\\lib\\nls\\%N|tavo_en_US.cat|utf8");
    EXPECT_EQ(g_nls_calls.size(), 5u);

    // Message lookup through slots 10 and 11; a negative number keeps the given text.
    g_nls_calls.clear();
    char* msg = TAVO_Nls_GetMessageUtf8(199, "Security policy entry %s does not contain %s entry");
    EXPECT_STREQ(msg, "catalogue: %s lacks %s");
    std::free(msg);
    msg = TAVO_Nls_GetMessageUtf8(-1, "given");
    EXPECT_STREQ(msg, "given");
    std::free(msg);
    msg = TAVO_Nls_GetMessage(-1, "given too");
    EXPECT_STREQ(msg, "given too");
    std::free(msg);
    msg = TAVO_Nls_GetMessageUtf8(500, "absent from the catalogue");
    EXPECT_STREQ(msg, "absent from the catalogue");
    std::free(msg);
    // Two lookups, for 199 and 500, and a single conversion to wide and back; the negative numbers
    // never reach slot 10.
    EXPECT_EQ(slots_called(), (std::vector<int>{10, 8, 9, 10}));

    // Padded messages: a shorter catalogue text is padded with blanks, a longer one cut.
    msg = TAVO_Nls_GetMessagePadded(10, "0123456789");
    // The default text sets the width: five letters plus five blanks make its ten characters.
    EXPECT_STREQ(msg, "short     ");
    std::free(msg);
    msg = TAVO_Nls_GetMessagePadded(11, "0123456789");
    EXPECT_STREQ(msg, "a much lon");
    std::free(msg);

    // Formatting through slot 24 with the named locale.
    g_nls_calls.clear();
    char buffer[64];
    EXPECT_EQ(TAVO_Nls_SnprintfMsgUtf8(buffer, sizeof buffer, 199, "x %s %s", "client", "bindir64"), 32);
    EXPECT_STREQ(buffer, "catalogue: client lacks bindir64");
    EXPECT_EQ(TAVO_Nls_Snprintf(buffer, sizeof buffer, "%d", 5), 1);
    // One lookup and one formatting call for the message, then one formatting call for the plain
    // text, which needs no catalogue.
    ASSERT_EQ(slots_called(), (std::vector<int>{10, 24, 24}));
    EXPECT_EQ(g_nls_calls[1].text, "utf8");
    EXPECT_EQ(g_nls_calls[2].text, "current");

    g_nls_calls.clear();
    EXPECT_EQ(TAVO_Nls_Term(), 0);
    // Teardown order: catalogue, both locales, then the end of the kit.
    EXPECT_EQ(slots_called(), (std::vector<int>{0, 1, 1, 2}));
    EXPECT_EQ(TAVO_Nls_GetLocale(), nullptr);
    EXPECT_EQ(TAVO_Nls_GetCatalogue(), nullptr);
    ::unsetenv("WARDEX_HOME");
}

TEST(TavoNlsKit, ALocaleWithoutUtf8VariantIsReleasedAndInitFails) {
    TAVO_KIT kit = make_kit();
    // The unary plus turns the lambda into a plain function pointer, which reinterpret_cast needs.
    // This replacement does not log, so slot 4 is missing from the sequence below.
    kit.slot[TAVO_KIT_TEST_LOCALE] = reinterpret_cast<TAVO_KIT_SLOT>(+[](const char*, int) { return 1; });
    TAVO_Nls_SetKit(&kit);
    g_nls_calls.clear();
    EXPECT_EQ(TAVO_Nls_Init(), -1);
    EXPECT_EQ(TAVO_Nls_GetLocale(), nullptr);
    EXPECT_EQ(slots_called(), (std::vector<int>{3, 5, 1}));
    // Initialisation failed, so the kit is taken out by hand before the local goes out of scope.
    TAVO_Nls_SetKit(nullptr);
}

TEST(TavoNlsPassword, KeysBackspaceAndReturn) {
    TAVO_Nls_Init();   // output to standard output
    Keys keys{{'a', 'b', 8, 'c', '\r', 'z'}};
    TAVO_Nls_SetKeySource(scripted_key, &keys);
    char buffer[16];
    // Filling the buffer first proves that the terminator is written and not just left over from
    // zeroed memory.
    std::memset(buffer, 'Z', sizeof buffer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TAVO_Nls_ReadPassword(buffer, sizeof buffer), 2);
    // Two stars for a and b, then back, blank, back to wipe one star for key 8, a star for c and a
    // newline for the return.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "**\b \b*\n");
    EXPECT_STREQ(buffer, "ac");
    EXPECT_EQ(keys.next, 5u);   // nothing read after the return

    Keys more{{'x', 'y', 'z', 'w', '\n'}};
    TAVO_Nls_SetKeySource(scripted_key, &more);
    char small[3];
    testing::internal::CaptureStdout();
    EXPECT_EQ(TAVO_Nls_ReadPassword(small, sizeof small), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "**\n");   // the third key is neither stored nor echoed
    EXPECT_STREQ(small, "xy");

    Keys empty{{}};
    TAVO_Nls_SetKeySource(scripted_key, &empty);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TAVO_Nls_ReadPassword(small, sizeof small), 0);   // end of input
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(small, "");
    // The layer still points at a local Keys object, so the source is removed before that object
    // goes away.
    TAVO_Nls_SetKeySource(nullptr, nullptr);
}

namespace {
void read_password_with_ctrl_c() {
    Keys keys{{'a', 3, 'b'}};
    TAVO_Nls_SetKeySource(scripted_key, &keys);
    char buffer[8];
    TAVO_Nls_ReadPassword(buffer, sizeof buffer);
    // Reached only if key 3 did not end the process; the status 0 then fails the test, which
    // expects 1.
    std::exit(0);
}
}  // namespace

TEST(TavoNlsPasswordDeathTest, CtrlCEndsTheProcessWithOne) {
    // This style runs the test binary afresh for the child instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(read_password_with_ctrl_c(), testing::ExitedWithCode(1), "");
}

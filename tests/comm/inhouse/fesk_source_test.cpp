// Configuration sources over the key store and over ini files: the hive order, the walk of
// string values and of subkeys, pattern deletion, saving, and the ini stanza rules.
#include "runtime/comm/inhouse/fesk_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/platform/plat_keystore.h"
#include "tests/support/agent_dir.h"

namespace {

using plat::Hive;

// Set-up goes straight to the platform key store, so a case does not depend on the source code it
// tests. kRegDword ignores the text and stores the number 7; the other types store size() + 1
// bytes, which takes in the closing zero. The helper returns void because ASSERT_EQ needs that,
// and a failed ASSERT_EQ leaves this helper only, not the case that called it.
void put(Hive hive, const std::string& key, const std::string& name, const std::string& value,
         std::uint32_t type = plat::kRegSz) {
    plat::RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_create(hive, key, plat::kKeyAll, &k), 0u);
    if (type == plat::kRegDword) {
        std::uint32_t n = 7;
        ASSERT_EQ(plat::reg_set_value(k, name, type, &n, sizeof n), 0u);
    } else {
        ASSERT_EQ(plat::reg_set_value(k, name, type, value.c_str(), static_cast<std::uint32_t>(value.size() + 1)), 0u);
    }
    plat::reg_close(k);
}

// "rc value" of a read.
std::string get(FESK_SOURCE* s, const char* name) {
    // Starts as null so that a read which hands out nothing adds no text: a refused read gives
    // "-1", a good one "0 lm". The buffer belongs to the caller, and free accepts null.
    char* v = nullptr;
    int rc = FESK_GetValue(s, name, &v);
    std::string out = std::to_string(rc) + (v != nullptr ? " " + std::string(v) : "");
    std::free(v);
    return out;
}

// "name=value;" for each value of the current stanza, then the walk's end code.
std::string walk(FESK_SOURCE* s) {
    std::string out;
    char* n = nullptr;
    char* v = nullptr;
    // Each successful step hands out a new name and a new value, both freed before the next step.
    // The closing code is part of the result, so a walk that ran out of values (-6) can be told
    // from one that stopped for another reason.
    int rc = FESK_FirstValue(s, &n, &v);
    for (; rc == 0; rc = FESK_NextValue(s, &n, &v)) {
        out += std::string(n) + "=" + v + ";";
        std::free(n);
        std::free(v);
    }
    return out + "end " + std::to_string(rc);
}

// One table row: setup fills the key store, run does the work and turns every result into a single
// text, and expected is that text. Codes, values and messages are thus compared together, in the
// order they were produced.
struct SourceCase {
    const char* name;
    std::function<void()> setup;
    std::function<std::string()> run;
    const char* expected;
};

const char* const kKey = "SOFTWARE\\Test\\Policy";

// "rc value" of a read of kKey opened for reading.
std::string read_value(const char* name) {
    // The source is not checked for null here: FESK_GetValue answers -1 for a null source and
    // FESK_Close accepts one, so a failed open shows up as a wrong text, not as a crash.
    FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, kKey, FESK_OPEN_READ);
    std::string r = get(s, name);
    FESK_Close(s);
    return r;
}

// Rows share key names, so each needs a key store without the values of the row before.
// MissingKeyDoesNotOpen, for example, holds only if no earlier row's kKey is left.
const SourceCase kCases[] = {
    {"KeyOnlyUnderLocalMachineIsRead",
     [] { put(Hive::LocalMachine, kKey, "a", "lm"); },
     [] { return read_value("a"); },
     "0 lm"},
    {"CurrentUserCopyIsPreferred",
     [] {
         // Both hives hold the same name with different data, so the text that comes back tells
         // which hive was opened.
         put(Hive::LocalMachine, kKey, "a", "lm");
         put(Hive::CurrentUser, kKey, "a", "cu");
     },
     [] { return read_value("a"); },
     "0 cu"},
    {"WalkListsOnlyPlainStringsWithoutTrailingBlanks",
     [] {
         // The number and the expandable string must be left out of the walk. "text  " loses its
         // two blanks, and "value \t" loses both the blank and the tab, which gives "text=value;".
         put(Hive::LocalMachine, kKey, "num", "", plat::kRegDword);
         put(Hive::LocalMachine, kKey, "text  ", "value \t");
         put(Hive::LocalMachine, kKey, "exp", "%TEMP%", plat::kRegExpandSz);
         put(Hive::LocalMachine, kKey, "", "unnamed");
     },
     [] {
         // Here the parent key and the stanza are given apart; together they name the same key as
         // kKey, where the values were put.
         FESK_SOURCE* s = FESK_OpenSource(FESK_KIND_REGISTRY, "SOFTWARE\\Test", "Policy", nullptr, FESK_OPEN_READ);
         std::string r = walk(s);
         FESK_Close(s);
         return r;
     },
     "text=value;=unnamed;end -6"},
    {"MissingValueGivesMinus5AndMessage210",
     [] { put(Hive::LocalMachine, kKey, "a", "x"); },
     [] {
         FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, kKey, FESK_OPEN_READ);
         std::string r = get(s, "nope");
         // The message is kept with the source, so it has to be fetched before FESK_Close. It
         // names the hive that was opened, the key and the value asked for.
         r += std::string(" | ") + FESK_GetErrorText(s);
         FESK_Close(s);
         return r;
     },
     "-5 | Unable to Query HKEY_LOCAL_MACHINE SOFTWARE\\Test\\Policy registry entry for nope"},
    {"MissingKeyDoesNotOpen",
     [] {},
     [] {
         FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, kKey, FESK_OPEN_READ);
         return std::string(s == nullptr ? "null" : "opened");
     },
     "null"},
    {"StarWalksTheSubkeysAsStanzas",
     [] {
         put(Hive::LocalMachine, "SOFTWARE\\Test\\Roles\\client", "x", "1");
         put(Hive::LocalMachine, "SOFTWARE\\Test\\Roles\\server", "y", "2");
     },
     [] {
         FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, "SOFTWARE\\Test\\Roles\\*", FESK_OPEN_READ);
         // A source opened with a star has no current key until the first stanza is chosen, so
         // this read answers -1 although a subkey holds x.
         std::string r = get(s, "x");
         r += " ";
         char* n = nullptr;
         for (int rc = FESK_FirstStanza(s, &n); rc == 0; rc = FESK_NextStanza(s, &n)) {
             // The value walk runs inside the stanza walk on the same source. It must work on the
             // current stanza and leave the stanza position alone, or server would be skipped or
             // client repeated.
             r += std::string(n) + ":" + walk(s) + " ";
             std::free(n);
         }
         FESK_Close(s);
         return r;
     },
     "-1 client:x=1;end -6 server:y=2;end -6 "},
    {"PatternDeleteRemovesEveryMatch",
     [] {
         put(Hive::LocalMachine, kKey, "a1", "1");
         // b1 separates the matches, and a2 and a3 are neighbours on purpose. A deletion that went
         // by position and stepped on after each removal would take a1, then a2, and miss a3,
         // which has just moved into the place of a2.
         put(Hive::LocalMachine, kKey, "b1", "2");
         put(Hive::LocalMachine, kKey, "a2", "3");
         put(Hive::LocalMachine, kKey, "a3", "4");
     },
     [] {
         FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, kKey, FESK_OPEN_UPDATE);
         // The answer is 0 for success and not the number of values removed, which is three here.
         std::string r = std::to_string(FESK_DeleteValue(s, "a*"));
         r += " " + walk(s);
         FESK_Close(s);
         return r;
     },
     "0 b1=2;end -6"},
    {"UpdateCreatesTheKeyUnderLocalMachineAndWrites",
     [] {},
     [] {
         FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, kKey, FESK_OPEN_UPDATE);
         std::string r = std::to_string(FESK_SetValue(s, "k", "v"));
         // A null value is no error: it is written, and the walk then shows the name with nothing
         // after the equals sign ("e=;").
         r += std::to_string(FESK_SetValue(s, "e", nullptr));
         FESK_Close(s);
         // Opened again for reading, so the walk shows what reached the key store and not what the
         // first source may still hold.
         s = FESK_Open(FESK_KIND_REGISTRY, kKey, FESK_OPEN_READ);
         r += " " + walk(s);
         FESK_Close(s);
         return r;
     },
     "00 k=v;e=;end -6"},
    {"SaveClosesTheKey",
     [] { put(Hive::LocalMachine, kKey, "a", "x"); },
     [] {
         FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, kKey, FESK_OPEN_READ);
         // After saving, the source answers -1 like one with no key, but the object itself still
         // exists and must still be closed.
         std::string r = std::to_string(FESK_Save(s));
         r += " " + get(s, "a");
         FESK_Close(s);
         return r;
     },
     "0 -1"},
    {"IniMissingStanzaRefusedForReading",
     [] {},
     [] {
         FILE* f = std::fopen("conf.ini", "w");
         std::fputs("[main]\nx = 1\n", f);
         std::fclose(f);
         // The text after the backslash names the stanza and the part before it the file. The file
         // exists and has only [main], so the refusal is due to the stanza.
         FESK_SOURCE* s = FESK_Open(FESK_KIND_INI, "conf.ini\\other", FESK_OPEN_READ);
         std::string r = s == nullptr ? "null" : "opened";
         FESK_Close(s);
         s = FESK_Open(FESK_KIND_INI, "conf.ini\\main", FESK_OPEN_READ);
         r += " " + get(s, "x");
         // An absent name answers -6 in an ini file, where the registry kind answers -5. The
         // expected text reads as "null", then "0 1" for x, then "-6" for y.
         r += " " + get(s, "y");
         r += std::string(" | ") + FESK_GetErrorText(s);
         FESK_Close(s);
         return r;
     },
     "null 0 1 -6 | y not found in conf.ini\\main"},
    {"IniUpdateCreatesTheStanzaAndSaves",
     [] {},
     [] {
         // Neither the file nor the stanza exists yet. The fourth argument becomes the head of the
         // new file, followed by a blank line and the stanza.
         FESK_SOURCE* s = FESK_OpenSource(FESK_KIND_INI, "new.ini", "fresh", "; mine\n", FESK_OPEN_UPDATE);
         std::string r = std::to_string(FESK_SetValue(s, "k", "v"));
         r += std::to_string(FESK_Save(s));
         FESK_Close(s);
         FILE* f = std::fopen("new.ini", "r");
         char buf[256] = {};
         // One byte less than the buffer is read, and a file that was not written leaves n at 0,
         // so the case then fails on the comparison.
         std::size_t n = f != nullptr ? std::fread(buf, 1, sizeof buf - 1, f) : 0;
         if (f != nullptr) std::fclose(f);
         return r + " " + std::string(buf, n);
     },
     "00 ; mine\n\n[fresh]\nk = v\n"},
};

class FeskSource : public testing::TestWithParam<SourceCase> {
protected:
    // A member of the fixture, so it is made before setup runs and removed only after run has
    // returned its text.
    testsupport::AgentDir dir;
};

TEST_P(FeskSource, Case) {
    GetParam().setup();
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeskSource, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SourceCase>& i) { return std::string(i.param.name); });

// A value's data read and walked goes through UTF-16 and back: ASCII and other text alike come
// out whole up to 8,191 UTF-16 units and are cut there (a two-byte character is one unit).
TEST(FeskSourceText, DataComesOutWholeOrCutAtTheWideBuffersUnits) {
    // Two bytes in UTF-8 but one UTF-16 unit, which is what lets the cases below tell a limit in
    // bytes from a limit in units.
    const std::string e_acute = "\xC3\xA9";
    std::string mixed(8190, 'a');
    // 8,190 letters and the accent make 8,191 units in 8,192 bytes. The accent must come out whole
    // and "bc" must go; a cut at 8,191 bytes would split the accent in half.
    mixed += e_acute + "bc";
    std::string accents;
    // 10,000 bytes but only 5,000 units, so nothing may be cut.
    for (int i = 0; i < 5000; ++i) accents += e_acute;
    struct Case {
        const char* name;
        std::string data;
        std::string read;   // as FESK_GetValue gives it (the walk gives it without trailing blanks)
    } cases[] = {
        {"short ascii", "x\x01y  ", "x\x01y  "},
        {"ascii at the limit", std::string(8191, 'a'), std::string(8191, 'a')},
        {"ascii past the limit", std::string(9000, 'a'), std::string(8191, 'a')},
        {"accents within the limit", accents, accents},
        {"accent at the limit", mixed, std::string(8190, 'a') + e_acute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew on each turn, so the value v of the previous case is gone before the next one
        // is written.
        testsupport::AgentDir dir;
        put(Hive::LocalMachine, kKey, "v", c.data);
        FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, kKey, FESK_OPEN_READ);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(get(s, "v"), "0 " + c.read);
        // The expected text of the walk is worked out from that of the read: the two blanks after
        // "x\x01y" stay in FESK_GetValue and are dropped by the walk. The control character in the
        // middle is kept by both.
        std::string trimmed = c.read;
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
        EXPECT_EQ(walk(s), "v=" + trimmed + ";end -6");
        FESK_Close(s);
    }
}

TEST(FeskSourceArgs, NullEmptyAndUnknownAreRefusedAndNullSourcesAnswerMinus1) {
    testsupport::AgentDir dir;
    EXPECT_EQ(FESK_Open(FESK_KIND_REGISTRY, nullptr, FESK_OPEN_READ), nullptr);
    EXPECT_EQ(FESK_Open(FESK_KIND_REGISTRY, "", FESK_OPEN_READ), nullptr);
    EXPECT_EQ(FESK_Open(7, "SOFTWARE\\x", FESK_OPEN_UPDATE), nullptr);
    // Opening for update creates missing keys, so a null answer here comes from the 300-character
    // name and not from the key being absent.
    EXPECT_EQ(FESK_Open(FESK_KIND_REGISTRY, std::string(300, 'k').c_str(), FESK_OPEN_UPDATE), nullptr);
    char* v = nullptr;
    EXPECT_EQ(FESK_GetValue(nullptr, "a", &v), -1);
    // There is no result to check: the call passes if it returns.
    FESK_Close(nullptr);
    FESK_SOURCE* s = FESK_Open(FESK_KIND_REGISTRY, "SOFTWARE\\x", FESK_OPEN_UPDATE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(FESK_Op9(s, nullptr, nullptr), -1);   // the registry kind has no such operation
    FESK_Close(s);
}

}  // namespace

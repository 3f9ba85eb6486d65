// Value encryption through the security module double: round trips of both security types with
// the GCM API on and off, the stored forms, the NONE key, the value buffer's bounds, key files,
// re-encryption, the encrypted-file reader, the keystore password, the module's loading and
// binding, and that no clear value or key byte reaches a trace.
#include "runtime/comm/gm_scrty.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/comm/os_comm_ssl.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_machine.h"
#include "runtime/platform/plat_clock.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/security_module.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::SecurityModule;

// Largest result, in characters without the NUL, that most tests let the library write into a
// value. Value holds 4095 characters and a NUL, so a result of 2047 characters leaves room to
// spare.
constexpr int kSize = 2047;

// Room for the encrypted text of a 2,000-character value.
constexpr int kLongSize = 4095;

// The library encrypts and decrypts in place, so a test needs a writable buffer that is larger
// than its text. The array starts zeroed and snprintf cuts at 4095 characters. The text ends at
// its first NUL.
struct Value {
    std::array<char, kLongSize + 1> buf{};
    explicit Value(const std::string& text) { std::snprintf(buf.data(), buf.size(), "%s", text.c_str()); }
    char* data() { return buf.data(); }
    std::string str() const { return buf.data(); }
};

// Holds raw key bytes. They may contain a NUL, so they are copied by count and not as a string.
// The bytes given must fit the array, as the copy takes their full size; what a shorter key leaves
// over stays zero.
struct Key {
    std::array<char, GM_SCRTY_KEY_SIZE + 1> buf{};
    explicit Key(const std::string& bytes) { std::memcpy(buf.data(), bytes.data(), bytes.size()); }
    // Starts from an all-zero key and lets the library write its own marker for the NONE key, so
    // the tests don't depend on what that marker looks like.
    static Key none() {
        Key k("");
        GM_SCRTY_get_none_key(k.buf.data());
        return k;
    }
    const char* data() const { return buf.data(); }
};

// The order of the two members matters: sec is built from the directory tap owns, so tap must be
// declared first. It is then also destroyed last, after sec has finished with the directory.
class GmScrty : public testing::Test {
protected:
    testsupport::TraceTap tap;
    SecurityModule sec{tap.dir()};

    // A null key makes the library take the key file of the given type. The result code is checked
    // with EXPECT because ASSERT can't be used in a function that returns a value. After a failure
    // the caller gets whatever the buffer then holds.
    std::string encrypt(int type, const std::string& clear, const char* key = nullptr, int size = kSize) {
        Value v(clear);
        EXPECT_EQ(GM_SCRTY_encrypt_with_key(type, v.data(), size, key), 1) << "type " << type;
        return v.str();
    }
    std::string decrypt(int type, const std::string& stored, const char* key = nullptr, int size = kSize) {
        Value v(stored);
        EXPECT_EQ(GM_SCRTY_decrypt_with_key(type, v.data(), size, key), 1) << "type " << type;
        return v.str();
    }
    // Counts the calls the module double has recorded. Tests compare it with 0, or with an earlier
    // count, to show that an operation ended before reaching the module.
    int module_calls() { return sec.count("call "); }
};

// ---- Round trips ----------------------------------------------------------------------------------

struct RoundTripCase {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores but
    // no blanks or dashes.
    const char* name;
    int type;
    const char* gcm;
    std::size_t length;
    const char* stored_prefix;   // "" for the unprefixed forms
};

class GmScrtyRoundTrip : public GmScrty, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(GmScrtyRoundTrip, EncryptedTextDecryptsToTheValue) {
    const RoundTripCase& c = GetParam();
    sec.set_gcm(c.gcm);
    // The first half is 'v' and the second 'w', so swapped or repeated parts would show up. Length
    // 16 gives eight of each. Length 1 gives a single 'w', since 1 / 2 is 0, and length 0 gives
    // the empty value.
    const std::string clear = std::string(c.length, 'v').substr(0, c.length / 2) + std::string(c.length - c.length / 2, 'w');
    const std::string stored = encrypt(c.type, clear, nullptr, kLongSize);
    // Compared inside EXPECT_TRUE, so a failure doesn't print two texts that may be thousands of
    // characters long. For the empty value this also demands that the stored text is not empty.
    EXPECT_TRUE(stored != clear);
    // rfind with position 0 finds the prefix at the very start or not at all. An empty prefix
    // matches any text, so the unprefixed forms need the check that follows.
    EXPECT_EQ(stored.rfind(c.stored_prefix, 0), 0u) << stored;
    if (std::string(c.stored_prefix).empty()) {
        // A prefixed value begins with '!', so an old-form text that began with it could be taken
        // for the prefixed form when it is read back.
        EXPECT_NE(stored[0], '!');
    }
    EXPECT_TRUE(decrypt(c.type, stored, nullptr, kLongSize) == clear);
}

// The lengths cover nothing, one byte, exactly one AES block of 16 and a long value. The settings
// include a missing one and a small 'n', which both leave GCM on, and "No", which turns it off
// like "N".
INSTANTIATE_TEST_SUITE_P(Forms, GmScrtyRoundTrip,
                         testing::Values(RoundTripCase{"LocalGcmEmpty", 0, "Y", 0, "!AES256GCM@local!"},
                                         RoundTripCase{"LocalGcmOne", 0, "Y", 1, "!AES256GCM@local!"},
                                         RoundTripCase{"LocalGcmBlock", 0, "", 16, "!AES256GCM@local!"},
                                         RoundTripCase{"LocalGcmLong", 0, "Y", 2000, "!AES256GCM@local!"},
                                         RoundTripCase{"GlobalGcmOne", 1, "Y", 1, "!AES256GCM@global!"},
                                         RoundTripCase{"GlobalGcmLong", 1, "n", 2000, "!AES256GCM@global!"},
                                         RoundTripCase{"LocalOldEmpty", 0, "N", 0, ""},
                                         RoundTripCase{"LocalOldBlock", 0, "No", 16, ""},
                                         RoundTripCase{"LocalOldLong", 0, "N", 2000, ""},
                                         RoundTripCase{"GlobalOldOne", 1, "N", 1, ""},
                                         RoundTripCase{"GlobalOldLong", 1, "N", 2000, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GmScrty, ValuesWrittenWithGcmOffReadWithGcmOn) {
    // A process with the GCM API off writes both types; this one reads them through the GCM API.
    const std::string local_clear = "old local value", global_clear = "old global value";
    // The child runs with the setting off from its first use of the module, while this process
    // hasn't loaded the module yet. That matters because a module loaded with GCM off can't serve
    // GCM calls later in the same process.
    testsupport::Child child([&](testsupport::Child& self) {
        sec.set_gcm("N");
        Value local(local_clear), global(global_clear);
        if (GM_SCRTY_encrypt(0, local.data(), kSize) != 1 || GM_SCRTY_encrypt(1, global.data(), kSize) != 1) return 1;
        self.write_line(local.str());
        self.write_line(global.str());
        return 0;
    });
    const std::string local = child.read_line(), global = child.read_line();
    // Must hold before the two lines are used: the child ends with 1 if either encryption failed,
    // and there would then be no stored values to decrypt.
    ASSERT_EQ(child.wait(), 0);
    sec.set_gcm("Y");   // the child wrote "N" into the shared table file
    ASSERT_EQ(GM_SCRTY_is_gcm_api_enabled(), 1);
    EXPECT_EQ(decrypt(0, local), local_clear);
    EXPECT_EQ(decrypt(1, global), global_clear);

    // The old form written through the string encryptors is the same text.
    Value again(local_clear);
    ASSERT_EQ(GM_SCRTY_encrypt_old_CBC_format(0, again.data(), kSize, sec.local_key.data(),
                                              static_cast<int>(sec.local_key.size())),
              1);
    // The texts can be equal only because the old form is deterministic: the same value and key
    // give the same stored text, in another process too. Anything random in it would break this
    // comparison.
    EXPECT_EQ(again.str(), local);
}

// Doesn't use the fixture, because the trace has to run at level 1 and the module has to be set up
// with GCM off before the first encryption. Two encryptions follow, and the warning may be counted
// once.
TEST(GmScrtyOldForm, WritingTheOldFormIsWarnedOnceAtAnyDebugLevel) {
    testsupport::TraceTap tap(1);
    SecurityModule sec(tap.dir(), "N");
    for (int i = 0; i < 2; ++i) {
        Value v("value");
        ASSERT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 1);
    }
    int warnings = 0;
    for (const std::string& l : tap.all()) warnings += l.find("the old AES-256-CBC form") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1);
}

// The value encrypted under one random 32-byte key must be refused under another. The failed
// decryption returns 2 and leaves the stored text in the buffer, so a caller can still try a
// different key.
TEST_F(GmScrty, AGivenKeyEncryptsAndDecryptsAndOtherKeysFail) {
    const Key key(SecurityModule::random_bytes(32)), other(SecurityModule::random_bytes(32));
    const std::string stored = encrypt(0, "with a key", key.data());
    EXPECT_EQ(decrypt(0, stored, key.data()), "with a key");
    Value v(stored);
    EXPECT_EQ(GM_SCRTY_decrypt_with_key(0, v.data(), kSize, other.data()), 2);
    EXPECT_EQ(v.str(), stored);
    EXPECT_TRUE(tap.contains("    Error message: "));
}

// ---- Stored forms ------------------------------------------------------------------------------------

struct PrefixCase {
    const char* name;
    const char* value;
    // Expected result of gm_scrty_str_has_prefix. The payload is compared when this is 1, so the
    // empty payload of the other rows is a filler.
    int prefixed;
    int plaintext;
    const char* payload;
};

class GmScrtyPrefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(GmScrtyPrefix, PrefixAndClearMarkerAreRecognised) {
    const PrefixCase& c = GetParam();
    const char* payload = nullptr;
    EXPECT_EQ(gm_scrty_str_has_prefix(c.value, &payload), c.prefixed);
    if (c.prefixed == 1) {
        EXPECT_STREQ(payload, c.payload);
    }
    // Cleared so that the second function has to set the payload itself instead of passing with
    // the pointer left by the first.
    payload = nullptr;
    EXPECT_EQ(gm_scrty_is_plaintext(c.value, &payload), c.plaintext);
    // Tests prefixed and not plaintext, because gm_scrty_is_plaintext also gives the payload of a
    // prefixed value it answers 0 for: "!a@b!c" is not clear text, but the payload "c" is still
    // expected.
    if (c.prefixed == 1) {
        EXPECT_STREQ(payload, c.payload);
    }
}

// The case below keeps just the c_str() pointer, so this string has to live as long as the tests
// do. A temporary in the table would leave the pointer dangling.
const std::string kLongCipher = "!" + std::string(50, 'P') + "@a!x";

// A prefix is a leading '!', then an '@', then another '!', and the payload is what follows.
// "!a@b!c" gives "c", whereas in "!a!b@c" a '!' comes before the '@' and there is no prefix. The
// clear marker must be in capitals.
INSTANTIATE_TEST_SUITE_P(Rules, GmScrtyPrefix,
                         testing::Values(PrefixCase{"Prefixed", "!a@b!c", 1, 0, "c"},
                                         PrefixCase{"BangBeforeAt", "!a!b@c", 0, 0, ""},
                                         PrefixCase{"NoAt", "!ab", 0, 0, ""},
                                         PrefixCase{"NoBang", "a@b!c", 0, 0, ""},
                                         PrefixCase{"Empty", "", 0, 0, ""},
                                         PrefixCase{"ClearMarker", "!PLAINTEXT@any!pay", 1, 1, "pay"},
                                         PrefixCase{"ClearMarkerCaseKept", "!plaintext@any!pay", 1, 0, "pay"},
                                         PrefixCase{"FiftyCharacterCipher", kLongCipher.c_str(), 1, 0, "x"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Type 2 is refused elsewhere as unknown, yet it passes here: the clear marker is dealt with
// before the type or a key matters. The part between '@' and '!' is free, and an empty payload
// gives an empty value. The module isn't even initialised.
TEST_F(GmScrty, ClearMarkerDecryptsToItsPayloadForAnyTypeWithoutTheModule) {
    for (int type : {0, 1, 2}) {
        Value v("!PLAINTEXT@whatever!in clear");
        EXPECT_EQ(GM_SCRTY_decrypt_with_key(type, v.data(), kSize, nullptr), 1) << type;
        EXPECT_EQ(v.str(), "in clear");
        Value empty("!PLAINTEXT@x!");
        EXPECT_EQ(GM_SCRTY_decrypt_with_key(type, empty.data(), kSize, nullptr), 1);
        EXPECT_EQ(empty.str(), "");
    }
    EXPECT_EQ(sec.count("init"), 0);
}

// With no valid prefix the text is handed to the module's old-form decryption, which the one
// recorded call shows. The module can't decrypt it, so the result is 2 and the buffer keeps the
// text.
TEST_F(GmScrty, AValueWithABrokenPrefixIsReadAsTheOldFormAndFails) {
    Value v("!a!b@c");
    EXPECT_EQ(GM_SCRTY_decrypt_with_key(0, v.data(), kSize, nullptr), 2);
    EXPECT_EQ(v.str(), "!a!b@c");
    EXPECT_EQ(sec.count("call QrnStringEncryptors_decrypt_with_iv_and_key"), 1);
}

// ---- The NONE key ------------------------------------------------------------------------------------

// Several values encrypted together decrypt each to itself, empty ones included; without the key
// file none is touched and the failure is given.
TEST_F(GmScrty, ValuesEncryptedTogetherDecryptEachToItself) {
    const std::vector<std::string> clear = {"first", "", std::string(2000, 'x'), "dom_alice"};
    std::vector<Value> values;
    for (const std::string& c : clear) values.emplace_back(c);
    // The pointers are collected in a second loop, after the vector has its final size. Taken
    // while it was still growing, they could be left pointing into memory the vector has moved out
    // of.
    std::vector<char*> buffers;
    for (Value& v : values) buffers.push_back(v.data());
    // All buffers share one size limit, so it has to suit the longest value: the 2000 characters
    // of 'x' grow when encrypted, hence kLongSize and not kSize.
    ASSERT_EQ(GM_SCRTY_encrypt_each(0, buffers.data(), static_cast<int>(buffers.size()), kLongSize), 1);
    for (std::size_t i = 0; i < clear.size(); ++i) {
        EXPECT_NE(values[i].str(), clear[i]) << i;
        Value back(values[i].str());
        ASSERT_EQ(GM_SCRTY_decrypt_with_key(0, back.data(), kLongSize, nullptr), 1) << i;
        EXPECT_EQ(back.str(), clear[i]) << i;
    }

    // With the key file gone the call must fail before it changes a buffer; "kept" is still there
    // afterwards.
    ASSERT_EQ(GM_SCRTY_delete_key_file(0), 1);
    Value kept("kept");
    char* one[] = {kept.data()};
    EXPECT_EQ(GM_SCRTY_encrypt_each(0, one, 1, kSize), 2);
    EXPECT_EQ(kept.str(), "kept");
}

// Under the NONE key both directions succeed and change nothing, and a file is copied line by line
// with its blank line kept. A null key is not the NONE key: it stands for the key file. None of
// this reaches the module.
TEST_F(GmScrty, NoneKeyKeepsValuesInClear) {
    const Key none = Key::none();
    EXPECT_EQ(GM_SCRTY_is_none_key(none.data()), 1);
    EXPECT_EQ(GM_SCRTY_is_none_key(nullptr), 0);
    EXPECT_EQ(GM_SCRTY_is_none_key(Key("other").data()), 0);

    Value v("stays as it is");
    EXPECT_EQ(GM_SCRTY_decrypt_with_key(0, v.data(), kSize, none.data()), 1);
    EXPECT_EQ(v.str(), "stays as it is");
    EXPECT_EQ(GM_SCRTY_encrypt_with_key(0, v.data(), kSize, none.data()), 1);
    EXPECT_EQ(v.str(), "stays as it is");

    tap.dir().write("DATA/clear.dat", "first\n\nsecond\n");
    // The earlier content shows that the reader starts the buffer afresh and doesn't append to it.
    char out[100] = "junk";
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, none.data(), "DATA\\clear.dat", out, sizeof out), 1);
    EXPECT_STREQ(out, "first\n\nsecond\n");
    EXPECT_EQ(module_calls(), 0);
}

// ---- Value buffer bounds -------------------------------------------------------------------------------

TEST_F(GmScrty, AResultOfExactlyTheSizeFitsAndOneMoreFailsLeavingTheValue) {
    // The size given to the library counts characters without the NUL. A stored text of n
    // characters therefore fits size n and fails at n - 1. This relies on equal clear lengths
    // giving equal stored lengths, even if the texts themselves differ.
    const std::string clear(16, 'x');
    const std::string stored = encrypt(0, clear);
    const int length = static_cast<int>(stored.size());

    Value fits(clear), over(clear);
    EXPECT_EQ(GM_SCRTY_encrypt(0, fits.data(), length), 1);
    EXPECT_EQ(fits.str().size(), stored.size());
    EXPECT_EQ(GM_SCRTY_encrypt(0, over.data(), length - 1), 2);
    EXPECT_EQ(over.str(), clear);

    // The same limit on the way back: the 16 clear characters fit a size of 16. With 15 the call
    // returns 2 and the stored text stays whole, not half overwritten.
    Value d_fits(stored), d_over(stored);
    EXPECT_EQ(GM_SCRTY_decrypt(0, d_fits.data(), 16), 1);
    EXPECT_EQ(d_fits.str(), clear);
    EXPECT_EQ(GM_SCRTY_decrypt(0, d_over.data(), 15), 2);
    EXPECT_EQ(d_over.str(), stored);
}

TEST_F(GmScrty, TheResultClearsTheBufferOverTheSize) {
    Value v(std::string(200, 'a'));
    v.data()[0] = 'z';
    v.data()[3] = '\0';   // "zaa" followed by the rest of an older value
    ASSERT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 1);
    const std::size_t n = v.str().size();
    // Runs to index kSize inclusive, because a buffer for kSize characters has kSize + 1 bytes.
    // Checking from the end of the result shows that no rest of the older, longer value stays
    // behind the NUL.
    for (std::size_t i = n; i <= kSize; ++i) ASSERT_EQ(v.buf[i], '\0') << i;
}

// ---- Encrypted files -----------------------------------------------------------------------------------

TEST_F(GmScrty, EncryptedFileLinesAreDecryptedEachFollowedByANewline) {
    // The blank line in the middle is not an encrypted text. The reader has to pass it on as a
    // blank line and not try to decrypt it.
    tap.dir().write("DATA/specs.dat", encrypt(0, "line one") + "\n\n" + encrypt(0, "line two") + "\n");
    char out[64] = {};
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\specs.dat", out, sizeof out), 1);
    EXPECT_STREQ(out, "line one\n\nline two\n");

    // Too small: what fitted stays, the rest is refused.
    char small[16] = {};
    // The room is 16 - 5 = 11. "line one" takes 8 and its newline makes 9, the blank line makes
    // 10, and the 8 characters of "line two" no longer fit the 1 left.
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\specs.dat", small, sizeof small), 2);
    EXPECT_STREQ(small, "line one\n\n");

    char tiny[5] = {};
    // The room is 5 - 5 = 0, so the first line is already refused and the result is an empty
    // string.
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\specs.dat", tiny, sizeof tiny), 2);
    EXPECT_STREQ(tiny, "");
}

TEST_F(GmScrty, AnEncryptedFileThatJustFitsIsTakenWholeAndOneByteLessIsRefused) {
    // The room is the size less five, measured without the line's own newline.
    tap.dir().write("DATA/fits.dat", encrypt(0, "a") + "\n" + encrypt(0, "bb") + "\n");
    std::array<char, 16> out{};
    out.fill('#');
    // Size 9 gives a room of 4. "a" and its newline use 2, and "bb" fits exactly in the 2 left, as
    // its own newline isn't counted.
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\fits.dat", out.data(), 9), 1);
    EXPECT_STREQ(out.data(), "a\nbb\n");
    // The bytes from index 9 on lie past the size given and must keep their filler, which shows
    // that the reader stays within its buffer.
    for (std::size_t i = 9; i < out.size(); ++i) EXPECT_EQ(out[i], '#') << i;

    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\fits.dat", out.data(), 8), 2);
    EXPECT_STREQ(out.data(), "a\n");
    // The two numbers are the room, 8 - 5 = 3, and what the refused line would need: the 2
    // characters already written plus the 2 of "bb".
    EXPECT_TRUE(tap.contains("GM_SCRTY_readEncryptedFile the provided buffer: 3 is smaller than the file: 4"));
}

TEST_F(GmScrty, EncryptedFileEdgesEmptyLinesMissingFileAndABadLine) {
    tap.dir().write("DATA/empty.dat", "\n\n\n");
    char out[64] = {};
    // Blank lines use room through their newlines. With size 7 the room is 2, and the third line
    // starts when exactly 2 are used, so it still fits. With size 6 the room is 1, and that line
    // is refused after two newlines.
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\empty.dat", out, 7), 1);
    EXPECT_STREQ(out, "\n\n\n");
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\empty.dat", out, 6), 2);
    EXPECT_STREQ(out, "\n\n");

    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\missing.dat", out, sizeof out), 2);

    // A line that can't be decrypted stops the reading with 2. The lines before it stay in the
    // buffer, so a caller must look at the return code and not at the text.
    tap.dir().write("DATA/bad.dat", encrypt(0, "good") + "\nnot-encrypted\n");
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\bad.dat", out, sizeof out), 2);
    EXPECT_STREQ(out, "good\n");
}

// get_cpu_specs takes no key or type. Its file is written under the type 0 key, and the clear text
// with its newline is expected back, so it must decrypt under that same key.
TEST_F(GmScrty, TheMachineDataReaderDecryptsThroughTheModule) {
    tap.dir().write("DATA/get_cpu_specs.dat", encrypt(0, "cpu: 8 cores") + "\n");
    EXPECT_STREQ(get_cpu_specs(), "cpu: 8 cores\n");
}

// ---- Security types and key files ---------------------------------------------------------------------

TEST_F(GmScrty, AnUnknownSecurityTypeFailsEveryOperation) {
    // Types 0 and 1 are the known ones. With 2, each operation has to return 2 without changing
    // the value or calling the module. Here 2 is the general failure code too, so it says nothing
    // about the type itself.
    Value v("value");
    EXPECT_EQ(GM_SCRTY_encrypt(2, v.data(), kSize), 2);
    EXPECT_EQ(GM_SCRTY_decrypt(2, v.data(), kSize), 2);
    EXPECT_EQ(v.str(), "value");
    EXPECT_EQ(GM_SCRTY_check_key_file_exist(2), 2);
    EXPECT_EQ(GM_SCRTY_delete_key_file(2), 2);
    EXPECT_EQ(GM_SCRTY_save_key_to_file(2, "k", 1), 2);
    char key[GM_SCRTY_KEY_SIZE + 1];
    int length = 0;
    EXPECT_EQ(GM_SCRTY_read_key_from_file(2, key, GM_SCRTY_KEY_SIZE, &length), 2);
    char alias[8];
    EXPECT_EQ(gm_scrty_get_encryption_type_string(2, alias, 7), 2);
    EXPECT_STREQ(alias, "");
    // The size leaves out the NUL: "global" has 6 characters, so 5 is refused and 6 is enough, in
    // an array of 8.
    EXPECT_EQ(gm_scrty_get_encryption_type_string(1, alias, 5), 2);
    EXPECT_EQ(gm_scrty_get_encryption_type_string(1, alias, 6), 1);
    EXPECT_STREQ(alias, "global");
    EXPECT_EQ(module_calls(), 0);
}

TEST_F(GmScrty, KeyFilesExistAreSavedOwnerOnlyWholeAndDeleted) {
    EXPECT_EQ(GM_SCRTY_check_key_file_exist(0), 1);
    EXPECT_EQ(GM_SCRTY_delete_key_file(0), 1);
    // A missing key file has its own code, 54, for checking, deleting and reading. Encryption
    // turns it into the general failure 2, and there the 54 shows up in the trace.
    EXPECT_EQ(GM_SCRTY_check_key_file_exist(0), 54);
    EXPECT_EQ(GM_SCRTY_delete_key_file(0), 54);
    char key[GM_SCRTY_KEY_SIZE + 1];
    int length = 0;
    EXPECT_EQ(GM_SCRTY_read_key_from_file(0, key, GM_SCRTY_KEY_SIZE, &length), 54);
    Value v("value");
    EXPECT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 2);
    EXPECT_EQ(v.str(), "value");
    EXPECT_TRUE(tap.contains("AES key for security type 0 not found or failed to load (rc=54)"));

    // The longer key is saved first, so that the shorter one has to replace the whole file.
    // Overwriting in place without cutting would leave "short" followed by 35 of the 'L'
    // characters.
    const std::string long_key(40, 'L');
    ASSERT_EQ(GM_SCRTY_save_key_to_file(0, long_key.data(), 40), 1);
    ASSERT_EQ(GM_SCRTY_save_key_to_file(0, "short", 5), 1);
    EXPECT_EQ(tap.dir().read("DATA/keys/local.key"), "short");
    struct stat st {};
    ASSERT_EQ(::stat((tap.dir().path() + "/DATA/keys/local.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No half-finished file under the .new name may remain beside the key file after a save.
    EXPECT_FALSE(tap.dir().exists("DATA/keys/local.key.new"));
    EXPECT_EQ(GM_SCRTY_read_key_from_file(0, key, GM_SCRTY_KEY_SIZE, &length), 1);
    EXPECT_EQ(std::string(key, static_cast<std::size_t>(length)), "short");

    char full[GM_SCRTY_KEY_PATH_SIZE], name[GM_SCRTY_KEY_PATH_SIZE];
    // The result 1 also says that the file of type 1 is there. The full path and the bare name
    // come back in two separate buffers.
    EXPECT_EQ(GM_SCRTY_get_key_file_name(1, full, name), 1);
    EXPECT_STREQ(name, "qrn_key.txt");
    EXPECT_EQ(GM_SCRTY_save_key_file_path((tap.dir().path() + "/no/such/dir/k").c_str(), "k", 1), 2);
}

// ---- Re-encryption -------------------------------------------------------------------------------------

TEST_F(GmScrty, ReEncryptionMovesAValueToAnotherKeyAndRestoresItOnFailure) {
    const Key to(SecurityModule::random_bytes(32));
    const std::string stored = encrypt(0, "moving value");
    // The count is taken after the first encryption. An empty value, and a move between the same
    // key and type, must succeed without adding to it.
    const int calls = module_calls();
    Value empty("");
    EXPECT_EQ(GM_SCRTY_transform_key_to_key(empty.data(), kSize, nullptr, 0, to.data(), 1), 1);
    Value same(stored);
    EXPECT_EQ(GM_SCRTY_transform_key_to_key(same.data(), kSize, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(same.str(), stored);
    EXPECT_EQ(module_calls(), calls);

    Value moved(stored);
    ASSERT_EQ(GM_SCRTY_transform_key_to_key(moved.data(), kSize, nullptr, 0, to.data(), 0), 1);
    // Decrypting with the target key named explicitly proves that the value was really moved, and
    // not just returned with a success code.
    EXPECT_EQ(decrypt(0, moved.str(), to.data()), "moving value");

    ::setenv("VEVERIZIR_DOUBLE_FAIL", "QrnStringEncryptors_encrypt:12", 1);
    Value failed(stored);
    // The decryption under the old key works and the encryption after it is made to fail. The
    // buffer has to hold the original stored text again, since otherwise the value would be lost
    // or left in clear.
    EXPECT_EQ(GM_SCRTY_transform_key_to_key(failed.data(), kSize, nullptr, 0, nullptr, 1), 2);
    EXPECT_EQ(failed.str(), stored);
}

// ---- Keystore password ---------------------------------------------------------------------------------

TEST_F(GmScrty, KeystorePasswordComesFromTheTableQuietly) {
    char buffer[4096];
    // The filler makes a write visible: with no *SSL_KEYSTORE entry in the table the call returns
    // 6 and must not touch the buffer.
    std::memset(buffer, '#', sizeof buffer);
    sec.config().set("PASSWRDS", "OTHER_KEY", "x");
    EXPECT_EQ(GM_SCRTY_get_keystore_password(buffer, 0, 1), 6);
    EXPECT_EQ(buffer[0], '#');

    const std::string stored = encrypt(0, "keystore secret");
    sec.config().set("PASSWRDS", "*SSL_KEYSTORE", stored);
    tap.clear();
    // The last argument chooses the form: 0 gives the text as it stands in the table, 1 gives it
    // decrypted.
    ASSERT_EQ(GM_SCRTY_get_keystore_password(buffer, 0, 0), 1);
    EXPECT_EQ(std::string(buffer), stored);
    ASSERT_EQ(GM_SCRTY_get_keystore_password(buffer, 0, 1), 1);
    EXPECT_EQ(std::string(buffer), "keystore secret");
    EXPECT_FALSE(tap.contains("GM_SCRTY_decrypt")) << "nothing is traced during the fetch";
    // A line traced after the fetch has to appear again. Without this check, a trace left switched
    // off would also satisfy the check above.
    OS_DIAG_TRACE(1, "after the fetch");
    EXPECT_TRUE(tap.contains("after the fetch"));

    char direct[OS_COMM_KEYSTORE_PASSWORD_SIZE] = {};
    char through[OS_COMM_KEYSTORE_PASSWORD_SIZE] = {};
    // With 1 as the second argument the fetch has to agree with OS_COMM_get_keystore_password,
    // both in its result code and in the text it gives.
    EXPECT_EQ(GM_SCRTY_get_keystore_password(through, 1, 0), OS_COMM_get_keystore_password(direct));
    EXPECT_STREQ(through, direct);

    // The new password is stored in the clear-marker form, so the fetch after GM_PARAM_clear gives
    // its payload "new" without a key.
    ASSERT_EQ(GM_SCRTY_set_keystore_password("!PLAINTEXT@local!new"), 1);
    GM_PARAM_clear();
    ASSERT_EQ(GM_SCRTY_get_keystore_password(buffer, 0, 1), 1);
    EXPECT_STREQ(buffer, "new");
}

// ---- Loading and binding ---------------------------------------------------------------------------------

struct GcmSettingCase {
    const char* name;
    const char* value;   // "" leaves the key out
    int on;
};

class GmScrtyGcmSetting : public GmScrty, public testing::WithParamInterface<GcmSettingCase> {};

// The first letter alone decides: "No" turns it off like "N", while "n" and a missing key leave it
// on.
TEST_P(GmScrtyGcmSetting, OnlyALeadingCapitalNTurnsTheGcmApiOff) {
    sec.set_gcm(GetParam().value);
    EXPECT_EQ(GM_SCRTY_is_gcm_api_enabled(), GetParam().on);
}

INSTANTIATE_TEST_SUITE_P(Values, GmScrtyGcmSetting,
                         testing::Values(GcmSettingCase{"N", "N", 0}, GcmSettingCase{"No", "No", 0},
                                         GcmSettingCase{"LowerN", "n", 1}, GcmSettingCase{"Missing", "", 1},
                                         GcmSettingCase{"Y", "Y", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FipsCase {
    const char* name;
    const char* value;   // nullptr leaves the key out
    int on;
};

class GmScrtyFips : public GmScrty, public testing::WithParamInterface<FipsCase> {};

// The state is read with a forced load, so the value just written to the table counts. The
// encryption that follows is there to start the module, whose init line records the state it was
// started with; it must appear exactly once.
TEST_P(GmScrtyFips, OnlyAnExactOnTurnsFipsOnAndTheModuleIsStartedSo) {
    if (GetParam().value != nullptr) sec.config().set("CONFIG", "FIPS_STATE", GetParam().value);
    EXPECT_EQ(GM_SCRTY_is_FIPS_on(GM_PARAM_LOAD_FORCE), GetParam().on);
    encrypt(0, "x");
    EXPECT_EQ(sec.count("init QrnStringEncryptors_init fips=" + std::to_string(GetParam().on)), 1);
}

INSTANTIATE_TEST_SUITE_P(Values, GmScrtyFips,
                         testing::Values(FipsCase{"On", "ON", 1}, FipsCase{"LowerOn", "on", 0},
                                         FipsCase{"Missing", nullptr, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The table says ON and this thread overrides it with 0. The second thread gives the agent
// directory for itself, asks, and must still get 1 from the table. Passing -1 removes the override
// and the table counts again.
TEST_F(GmScrty, FipsOverrideHoldsForItsThreadOnly) {
    sec.config().set("CONFIG", "FIPS_STATE", "ON");
    GM_SCRTY_force_FIPS(0);
    EXPECT_EQ(GM_SCRTY_is_FIPS_on(GM_PARAM_LOAD_FORCE), 0);
    int other = -1;
    std::thread([&] {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        other = GM_SCRTY_is_FIPS_on(GM_PARAM_LOAD_FORCE);
    }).join();
    EXPECT_EQ(other, 1);
    GM_SCRTY_force_FIPS(-1);
    EXPECT_EQ(GM_SCRTY_is_FIPS_on(GM_PARAM_LOAD_FORCE), 1);
}

// Each thread writes its own element of results and the checks run after both have been joined, so
// the test needs no lock. Both encryptions must succeed with a single init recorded between them.
TEST_F(GmScrty, TwoThreadsStartingAtOnceInitialiseTheModuleOnce) {
    std::vector<std::thread> threads;
    int results[2] = {};
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            Value v("thread value");
            results[i] = GM_SCRTY_encrypt(0, v.data(), kSize);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(sec.count("init"), 1);
}

TEST_F(GmScrty, AMissingEntryFailsTheLoadAndTheNextCallLoadsAgain) {
    sec.install("veverizir_partial.so");
    Value v("value");
    EXPECT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 2);
    EXPECT_EQ(v.str(), "value");
    EXPECT_TRUE(tap.contains("Function QRNSECU_aes_256_decrypt_2 could not be resolved"));
    // The context must not hand out a half-bound module. A null result here also means that the
    // failed load wasn't kept as a finished one.
    EXPECT_EQ(GM_SCRTY_context()->load(), nullptr);

    sec.install("veverizir.so");
    EXPECT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 1);
    // A single init for both attempts: the module that lacked an entry was given up before it was
    // initialised.
    EXPECT_EQ(sec.count("init"), 1);
}

// Here the module loads but its initialisation returns 17. The cleanup has to run once, and the
// next call starts over, which makes two init lines in all.
TEST_F(GmScrty, AFailedInitialisationIsCleanedUpAndRetried) {
    ::setenv("VEVERIZIR_DOUBLE_FAIL_INIT", "17", 1);
    Value v("value");
    EXPECT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 2);
    EXPECT_TRUE(tap.contains("Failed to init qrnsecure library [rc = 17]"));
    EXPECT_TRUE(tap.contains("Last error message: init failed on request"));
    EXPECT_EQ(sec.count("cleanup QrnStringEncryptors_cleanup"), 1);

    ::unsetenv("VEVERIZIR_DOUBLE_FAIL_INIT");
    EXPECT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 1);
    EXPECT_EQ(sec.count("init"), 2);
}

// The module is bound while GCM is off, then the setting changes. From then on decryption,
// encryption and even the old-form function return 2 and leave the value alone. The unchanged call
// count shows that they stop before the module.
TEST_F(GmScrty, GcmSwitchedOnAfterALoadWithoutItFailsWithoutCallingTheModule) {
    sec.set_gcm("N");
    const std::string stored = encrypt(0, "value");
    sec.set_gcm("Y");
    const int calls = module_calls();
    Value v(stored);
    EXPECT_EQ(GM_SCRTY_decrypt(0, v.data(), kSize), 2);
    EXPECT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 2);
    EXPECT_EQ(GM_SCRTY_encrypt_old_CBC_format(0, v.data(), kSize, sec.local_key.data(), 32), 2);
    EXPECT_EQ(v.str(), stored);
    EXPECT_EQ(module_calls(), calls);
    EXPECT_TRUE(tap.contains("loaded while it was off"));
}

TEST_F(GmScrty, AModuleOutsideTheAgentDirectoryIsRefused) {
    namespace fs = std::filesystem;
    // The process id keeps the directories of test runs going on at the same time apart.
    const std::string outside = testsupport::run_dir() + "/outside_" + std::to_string(::getpid());
    fs::create_directories(outside + "/EXE");
    fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/veverizir.so", outside + "/EXE/veverizir.so",
                  fs::copy_options::overwrite_existing);
    // AGENT_DIR now leads to a complete copy of the module, while the process still has its own
    // agent directory. The copy would load, so the failure comes from where it lies, and it must
    // come before any init.
    sec.config().set("CONFIG", "AGENT_DIR", outside);
    Value v("value");
    EXPECT_EQ(GM_SCRTY_decrypt(0, v.data(), kSize), 2);
    EXPECT_EQ(v.str(), "value");
    EXPECT_EQ(sec.count("init"), 0);
    EXPECT_TRUE(tap.contains("refused"));
    fs::remove_all(outside);
}

TEST_F(GmScrty, CipherAliasesAndTheStrongestCipher) {
    char out[64] = {};
    EXPECT_EQ(GM_SCRTY_get_encryption_type(out, sizeof out), 1);
    EXPECT_STREQ(out, "AES256GCM,AES256CBC");
    // In 15 bytes the first name takes 9 characters, a comma and the NUL, 11 in all. The second
    // would bring that to 21, so the list ends after the first name and the result is 2.
    EXPECT_EQ(GM_SCRTY_get_encryption_type(out, 15), 2);
    EXPECT_STREQ(out, "AES256GCM");
    EXPECT_EQ(GM_SCRTY_get_strongest_cipher_type(out, sizeof out), 1);
    EXPECT_STREQ(out, "AES256GCM");
    EXPECT_EQ(GM_SCRTY_get_strongest_cipher_type(out, 5), 2);

    char info[4][GM_SCRTY_INFO_FIELD_SIZE];
    EXPECT_EQ(GM_SCRTY_encrypt_info(info), 1);
    EXPECT_STREQ(info[0], "aes");
    EXPECT_STREQ(info[1], "AES256GCM");
    EXPECT_NE(std::string(info[2]).find("KeyAlias.properties"), std::string::npos);
    EXPECT_NE(std::string(info[3]).find("CipherAlias.properties"), std::string::npos);

    // The name is written in small letters and comes back in capitals. The next call has to see
    // the changed file.
    tap.dir().write("DATA/CipherAlias.properties", "aes256cbc 1\n");
    EXPECT_EQ(GM_SCRTY_get_strongest_cipher_type(out, sizeof out), 1);
    EXPECT_STREQ(out, "AES256CBC");

    std::remove((tap.dir().path() + "/DATA/CipherAlias.properties").c_str());
    // Without the alias file the call fails and leaves the buffer as it was, so the name from the
    // call before is still there.
    EXPECT_EQ(GM_SCRTY_get_encryption_type(out, sizeof out), 2);
    EXPECT_STREQ(out, "AES256CBC");
    EXPECT_EQ(GM_SCRTY_encrypt_info(info), 2);

    // With GCM off the alias file isn't needed: it has been removed above, and both calls still
    // succeed with fixed answers.
    sec.set_gcm("N");
    EXPECT_EQ(GM_SCRTY_get_strongest_cipher_type(out, sizeof out), 1);
    EXPECT_STREQ(out, "aes");
    EXPECT_EQ(GM_SCRTY_get_encryption_type(out, sizeof out), 1);
    EXPECT_STREQ(out, "1");
}

// The names of the cipher-alias file in its order (up to the 63 characters of a table key, in
// capitals), joined by commas; a buffer that cannot take the next name with its comma and the
// NUL ends the list there.
TEST_F(GmScrty, CipherAliasNamesAreCutAndJoinedInFileOrder) {
    const std::string long_name(63, 'l');
    // Mixes line ends with and without a carriage return, a blank line and a line starting with
    // '#'. None of these may show up in the names.
    tap.dir().write("DATA/CipherAlias.properties", long_name + " 1\r\nb 2\n\n# note\nccc 3\r\n");
    char out[200] = {};
    EXPECT_EQ(GM_SCRTY_get_encryption_type(out, sizeof out), 1);
    EXPECT_EQ(std::string(out), std::string(63, 'L') + ",B,CCC");
    // Each name is counted with a comma after it, even the last. The first needs 63 + 1 + 1 = 65
    // bytes, so 64 gives nothing. ",B" raises the need to 67, and ",CCC" raises it to 71, although
    // the finished list has just 69 characters and the NUL.
    struct Case {
        int size;
        int rc;
        std::string left;
    } cases[] = {
        {63, 2, ""},
        {64, 2, ""},
        {65, 2, std::string(63, 'L')},
        {66, 2, std::string(63, 'L')},
        {67, 2, std::string(63, 'L') + ",B"},
        {70, 2, std::string(63, 'L') + ",B"},
        {71, 1, std::string(63, 'L') + ",B,CCC"},
    };
    for (const Case& c : cases) {
        // Leaves no NUL in the buffer, so the comparison below holds only if the call ends its
        // text itself, also when no name fits.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(GM_SCRTY_get_encryption_type(out, c.size), c.rc) << c.size;
        EXPECT_EQ(std::string(out), c.left) << c.size;
    }
}

// Key and cipher-alias files are kept while unchanged; one rewritten in place, even to the same
// size, is read again by the next call, and a smaller buffer takes the cut a read would give.
TEST_F(GmScrty, KeptKeyAndAliasFilesAreReadAgainOnceRewritten) {
    namespace fs = std::filesystem;
    // Sets the file's time back an hour, so that a rewrite to the same size, as is done below for
    // both files, still gives a clearly different time even where file times are coarse.
    const auto aged = [&](const char* name, const std::string& text) {
        tap.dir().write(name, text);
        fs::last_write_time(tap.dir().path() + "/" + name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    const auto key_now = [](int size) {
        char key[GM_SCRTY_KEY_SIZE + 1] = {};
        int length = 0;
        EXPECT_EQ(GM_SCRTY_read_key_from_file(0, key, size, &length), 1);
        return std::string(key, static_cast<std::size_t>(length));
    };
    const auto types_now = [] {
        char out[64] = {};
        EXPECT_EQ(GM_SCRTY_get_encryption_type(out, sizeof out), 1);
        return std::string(out);
    };
    aged("DATA/keys/local.key", std::string(32, 'a'));
    aged("DATA/CipherAlias.properties", "AES256GCM 1\n");
    for (int round = 0; round < 2; ++round) {   // the second round is served from what was kept
        EXPECT_EQ(key_now(GM_SCRTY_KEY_SIZE), std::string(32, 'a'));
        EXPECT_EQ(types_now(), "AES256GCM");
    }
    // The kept key has 32 bytes, yet a size of 8 must give its first 8 with length 8, as if the
    // file itself had been read.
    EXPECT_EQ(key_now(8), std::string(8, 'a'));
    tap.dir().write("DATA/keys/local.key", std::string(32, 'b'));
    tap.dir().write("DATA/CipherAlias.properties", "AES256CBC 1\n");
    EXPECT_EQ(key_now(GM_SCRTY_KEY_SIZE), std::string(32, 'b'));
    EXPECT_EQ(types_now(), "AES256CBC");
}

// A key file put in place of the one in use is taken by the very next call, whether it is
// renamed over it, rewritten in place with the same size, or comes with a folder on its way put
// in place of the one there: values encrypted then are under the new key and the ones under the
// old key no longer decrypt.
enum class KeyWay { Renamed, InPlace, KeyFolderReplaced, DataFolderReplaced };
struct KeyChangeCase {
    const char* name;
    KeyWay way;
};

class GmScrtyKeyChange : public GmScrty, public testing::WithParamInterface<KeyChangeCase> {
protected:
    // The local key file rewritten with bytes of the same length.
    void replace_key(const std::string& bytes) {
        namespace fs = std::filesystem;
        const std::string root = tap.dir().path();
        const std::string path = root + "/DATA/keys/local.key";
        // A copy of folder (under root) with the new key, renamed in place of it.
        const auto replace_folder = [&](const std::string& folder) {
            fs::copy(root + "/" + folder, root + "/" + folder + ".new", fs::copy_options::recursive);
            // The substr takes the key file's path below the folder: "/local.key" for "DATA/keys"
            // and "/keys/local.key" for "DATA". The copy thus has the new key before it is put in
            // place.
            tap.dir().write(folder + ".new" + std::string(path.substr(root.size() + 1 + folder.size())), bytes);
            // The folder in use has to be moved away first, because a directory can't be renamed
            // over one that isn't empty.
            fs::rename(root + "/" + folder, root + "/" + folder + ".old");
            fs::rename(root + "/" + folder + ".new", root + "/" + folder);
        };
        switch (GetParam().way) {
        case KeyWay::InPlace: {
            // Opened with "r+b", so the same file is kept and not cut. The new bytes must
            // therefore be as long as the old ones, or a rest of the old key would remain.
            std::FILE* f = std::fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            std::fclose(f);
            break;
        }
        case KeyWay::Renamed:
            tap.dir().write("DATA/keys/local.key.tmp", bytes);
            // A rename puts a different file under the same name in one step, so a reader finds
            // either the old key or the new one, whole.
            ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
            break;
        case KeyWay::KeyFolderReplaced: replace_folder("DATA/keys"); break;
        case KeyWay::DataFolderReplaced: replace_folder("DATA"); break;
        }
    }
};

TEST_P(GmScrtyKeyChange, AChangedKeyFileIsTakenByTheNextCall) {
    namespace fs = std::filesystem;
    fs::last_write_time(tap.dir().path() + "/DATA/keys/local.key", fs::file_time_type::clock::now() - std::chrono::hours(1));
    std::string under_old;
    for (int round = 0; round < 2; ++round) {   // the second round is served from the kept key
        under_old = encrypt(0, "the value");
        EXPECT_EQ(decrypt(0, under_old), "the value");
    }
    std::string fresh = sec.local_key;
    // XOR with a value other than zero changes each byte and keeps the length, so the new key
    // can't be told from the old by its size. It may bring in a NUL, which Key copies like any
    // other byte.
    for (char& c : fresh) c = static_cast<char>(c ^ 0x5a);
    replace_key(fresh);

    const std::string under_new = encrypt(0, "the value");
    // The new key is passed explicitly, so this shows which key the encryption used. The
    // decryption without a key further down shows that reading follows the new file as well.
    EXPECT_EQ(decrypt(0, under_new, Key(fresh).data()), "the value");
    Value old_value(under_old);
    EXPECT_EQ(GM_SCRTY_decrypt(0, old_value.data(), kSize), 2);
    EXPECT_EQ(old_value.str(), under_old);
    EXPECT_EQ(decrypt(0, under_new), "the value");
}

INSTANTIATE_TEST_SUITE_P(Ways, GmScrtyKeyChange,
                         testing::Values(KeyChangeCase{"Renamed", KeyWay::Renamed}, KeyChangeCase{"InPlace", KeyWay::InPlace},
                                         KeyChangeCase{"KeyFolderReplaced", KeyWay::KeyFolderReplaced},
                                         KeyChangeCase{"DataFolderReplaced", KeyWay::DataFolderReplaced}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child process started while the parent follows its key file follows it on its own: a key
// changed before the child's first value is the child's key, and the parent still takes it too.
TEST_F(GmScrty, AChildProcessAndItsParentEachTakeAChangedKeyFile) {
    namespace fs = std::filesystem;
    fs::last_write_time(tap.dir().path() + "/DATA/keys/local.key", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const std::string under_old = encrypt(0, "the value");
    std::string fresh = sec.local_key;
    for (char& c : fresh) c = static_cast<char>(c ^ 0x77);
    tap.dir().write("DATA/keys/local.key.tmp", fresh);
    const std::string path = tap.dir().path() + "/DATA/keys/local.key";
    ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);

    // Started after the key was replaced but before this process has used the new one, so neither
    // can rely on the other's reading. The child returns 1 if the encryption fails and 2 if its
    // result doesn't decrypt under the new key.
    testsupport::Child child([&](testsupport::Child&) {
        Value v("the value");
        if (GM_SCRTY_encrypt(0, v.data(), kSize) != 1) return 1;
        return GM_SCRTY_decrypt_with_key(0, v.data(), kSize, Key(fresh).data()) == 1 && v.str() == "the value" ? 0 : 2;
    });
    EXPECT_EQ(child.wait(), 0);
    const std::string under_new = encrypt(0, "the value");
    EXPECT_EQ(decrypt(0, under_new, Key(fresh).data()), "the value");
    Value old_value(under_old);
    EXPECT_EQ(GM_SCRTY_decrypt(0, old_value.data(), kSize), 2);
}

// Threads encrypting and decrypting at once share the kept key; a key file changed while they
// wait is what each of them uses next.
TEST_F(GmScrty, ThreadsShareTheKeptKeyAndAllTakeAChangedKeyFile) {
    namespace fs = std::filesystem;
    fs::last_write_time(tap.dir().path() + "/DATA/keys/local.key", fs::file_time_type::clock::now() - std::chrono::hours(1));
    std::string fresh = sec.local_key;
    for (char& c : fresh) c = static_cast<char>(c ^ 0x33);
    const Key fresh_key(fresh);
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    // One place for each worker and one for the main thread, which is the fifth. The two meetings
    // enclose the change of the key file.
    std::barrier sync(kThreads + 1);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string clear = "value of thread " + std::to_string(t);
            // Returns false at the first step that goes wrong and leaves the counting to the
            // caller. Each thread has its own text, so a value mixed up between threads is
            // noticed. With a check key the stored text must also decrypt under exactly that key.
            const auto round_trip = [&](const char* check_key) {
                Value v(clear);
                if (GM_SCRTY_encrypt(0, v.data(), kSize) != 1 || v.str() == clear) return false;
                const std::string stored = v.str();
                if (GM_SCRTY_decrypt(0, v.data(), kSize) != 1 || v.str() != clear) return false;
                Value again(stored);
                return check_key == nullptr ||
                       (GM_SCRTY_decrypt_with_key(0, again.data(), kSize, check_key) == 1 && again.str() == clear);
            };
            // First phase: 50 round trips in each of 4 threads under the old key. Each thread adds
            // to its own element of failures, so no lock is needed.
            for (int i = 0; i < kRounds; ++i) failures[t] += round_trip(nullptr) ? 0 : 1;
            sync.arrive_and_wait();   // the key file changes
            sync.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) failures[t] += round_trip(fresh_key.data()) ? 0 : 1;
        });
    }
    // Once this returns, all workers have finished the first phase and are waiting at the second
    // meeting. The rename thus falls between two operations, and the workers' next round must
    // already use the new key.
    sync.arrive_and_wait();
    tap.dir().write("DATA/keys/local.key.tmp", fresh);
    std::rename((tap.dir().path() + "/DATA/keys/local.key.tmp").c_str(), (tap.dir().path() + "/DATA/keys/local.key").c_str());
    sync.arrive_and_wait();
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The key file's path is put together once per agent directory: another directory gets its own
// path, and the file there (or its absence) is what counts.
TEST_F(GmScrty, KeyFilePathsFollowTheAgentDirectory) {
    char full[GM_SCRTY_KEY_PATH_SIZE], name[GM_SCRTY_KEY_PATH_SIZE];
    ASSERT_EQ(GM_SCRTY_get_key_file_name(0, full, name), 1);
    const std::string first = full;
    EXPECT_EQ(first.rfind(tap.dir().path(), 0), 0u) << first;
    testsupport::AgentDir other;
    OS_PROC_set_prod_dir(other.path().c_str());
    // The path is filled in even though the file is missing; the code alone tells the difference.
    EXPECT_EQ(GM_SCRTY_get_key_file_name(0, full, name), GM_SCRTY_RC_NO_KEY_FILE);
    EXPECT_EQ(std::string(full).rfind(other.path(), 0), 0u) << full;
    EXPECT_STREQ(name, "local.key");
    // Written after the file was reported missing, so the reading that follows shows that its
    // absence isn't remembered.
    other.write("DATA/keys/local.key", std::string(32, 'o'));
    char key[GM_SCRTY_KEY_SIZE + 1] = {};
    int length = 0;
    ASSERT_EQ(GM_SCRTY_read_key_from_file(0, key, GM_SCRTY_KEY_SIZE, &length), 1);
    EXPECT_EQ(std::string(key, static_cast<std::size_t>(length)), std::string(32, 'o'));
    OS_PROC_set_prod_dir(tap.dir().path().c_str());
    EXPECT_EQ(GM_SCRTY_get_key_file_name(0, full, name), 1);
    EXPECT_EQ(full, first);
}

// The variable names a module function and the code it is to return, separated by a colon. Both
// the code 21 and the module's own text must reach the trace, and the value must stay as it was.
TEST_F(GmScrty, AFailingModuleCallIsReportedWithItsErrorText) {
    ::setenv("VEVERIZIR_DOUBLE_FAIL", "QrnStringEncryptors_encrypt_with_iv_and_key:21", 1);
    Value v("value");
    EXPECT_EQ(GM_SCRTY_encrypt(0, v.data(), kSize), 2);
    EXPECT_EQ(v.str(), "value");
    EXPECT_TRUE(tap.contains("GM_SCRTY_encrypt_with_key: Failed to encrypt, error code 21"));
    EXPECT_TRUE(tap.contains("    Error message: forced failure of QrnStringEncryptors_encrypt_with_iv_and_key"));
}

// ---- Stamps of the trace lines ---------------------------------------------------------------------------

// A clock that moves one millisecond at every reading: lines that read it each get a stamp of
// their own, lines that share one reading share the stamp.
class TickingClock : public plat::ClockSource {
public:
    // Each reading is split into seconds and milliseconds. The first gives 1700000000 s and 0 ms,
    // the second 1 ms, and after 1000 readings the seconds go up by one.
    plat::TimeMs now() override {
        const std::int64_t at = next_ms_++;
        return plat::TimeMs{at / 1000, static_cast<std::uint16_t>(at % 1000)};
    }
    // Moves the clock on without waiting, so a sleep costs no test time but still shows in the
    // stamps.
    void sleep_ms(std::int64_t ms) override { next_ms_ += ms; }

private:
    std::int64_t next_ms_ = 1700000000000;
};

// The lines of one operation share the clock's reading between its steps that may wait and read
// it again after each (the module's call above all); once the operation is over, the next line
// reads the clock again, whether the operation succeeded or not.
struct StampCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    int (*run)(char* value, int size);
    const char* clear;      // the value the operation is given: "" takes an encrypted one
    int rc;
    const char* shared[2];  // two lines with one reading between them (nullptr: none checked)
    const char* apart[2];   // a line before a step that waits and one after it
};

class GmScrtyStamps : public GmScrty, public testing::WithParamInterface<StampCase> {};

TEST_P(GmScrtyStamps, LinesShareTheClockBetweenWaitsAndTheNextLineReadsItAgain) {
    const StampCase& c = GetParam();
    // An encrypted value is made before the clock is replaced. Its readings don't count, and the
    // module is already initialised when the decryption starts, which that case expects to see in
    // the trace.
    Value v(c.clear[0] != '\0' ? std::string(c.clear) : encrypt(0, "the value"));
    TickingClock clock;
    plat::set_clock_source(&clock);
    OS_DIAG_trace("stamp test: before");
    const int rc = c.run(v.data(), kSize);
    OS_DIAG_trace("stamp test: after");
    // The clock is a local object, so it must be taken out before the function can end. No ASSERT
    // stands between setting and resetting it, as that would return early and leave a dangling
    // pointer.
    plat::set_clock_source(nullptr);
    EXPECT_EQ(rc, c.rc);

    // The lines from "before" to "after" as (stamp, text).
    std::vector<std::pair<std::string, std::string>> lines;
    const std::string file = tap.dir().read("PROCLOG/trace_tap.log");
    const std::size_t from = file.rfind("stamp test: before");
    ASSERT_NE(from, std::string::npos);
    std::size_t pos = file.rfind('\n', from);
    pos = pos == std::string::npos ? 0 : pos + 1;
    while (pos < file.size()) {
        const std::size_t nl = file.find('\n', pos);
        const std::string line = file.substr(pos, (nl == std::string::npos ? file.size() : nl) - pos);
        pos = nl == std::string::npos ? file.size() : nl + 1;
        // A line has a stamp of 17 characters, then the 10 of " TRACETAP:", so its text starts at
        // 27. The length is tested first, because compare throws if the position lies past the
        // end. Lines without this head are skipped.
        if (line.size() < 18 || line.compare(17, 10, " TRACETAP:") != 0) continue;
        lines.emplace_back(line.substr(0, 17), line.substr(27));
    }
    // The two marker lines and at least one line of the operation between them; otherwise the loop
    // below would check nothing.
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines.back().second, "stamp test: after");
    const auto stamp_of = [&](const char* part) {
        // Takes the first line that contains the part. If there is none it records a failure and
        // returns an empty stamp, so the test goes on to its other checks.
        for (const auto& [stamp, text] : lines) {
            if (text.find(part) != std::string::npos) return stamp;
        }
        ADD_FAILURE() << "no line with '" << part << "'";
        return std::string();
    };
    // Goes over the operation's own lines, without the two markers. Stamps may repeat but must not
    // go back, and each must lie before that of "after", which shows that no shared reading
    // outlives the operation. They have a fixed width, so comparing them as text works.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_LT(lines[i].first, lines.back().first) << lines[i].second;
        EXPECT_LE(lines[i - 1].first, lines[i].first) << lines[i].second;
    }
    if (c.shared[0] != nullptr) {
        EXPECT_EQ(stamp_of(c.shared[0]), stamp_of(c.shared[1]));
    }
    if (c.apart[0] != nullptr) {
        EXPECT_LT(stamp_of(c.apart[0]), stamp_of(c.apart[1]));
    }
}

// The two failing cases name no lines to compare. They are there for the loop over the stamps,
// which has to hold when an operation ends early as well.
INSTANTIATE_TEST_SUITE_P(
    Operations, GmScrtyStamps,
    testing::Values(
        StampCase{"Encrypt", [](char* v, int n) { return GM_SCRTY_encrypt(0, v, n); }, "the value", 1,
                  {"GM_SCRTY_encrypt enter", "GM_SCRTY_read_key_from_file: Enter with security_type 0"},
                  {"GM_SCRTY_encrypt_with_key: aes_key len=", "GM_SCRTY_encrypt_with_key exit. value size"}},
        StampCase{"Decrypt", [](char* v, int n) { return GM_SCRTY_decrypt(0, v, n); }, "", 1,
                  {"GM_SCRTY_decrypt enter", "GM_SCRTY_decrypt_with_key enter. security_type=0"},
                  {"QRNSECU CTX already initialized", "GM_SCRTY_decrypt_with_key exit. value size"}},
        StampCase{"UnknownType", [](char* v, int n) { return GM_SCRTY_encrypt(2, v, n); }, "the value", 2,
                  {nullptr, nullptr}, {nullptr, nullptr}},
        StampCase{"NotDecrypting", [](char* v, int n) { return GM_SCRTY_decrypt(0, v, n); }, "not a stored value", 2,
                  {nullptr, nullptr}, {nullptr, nullptr}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Secrets in traces -------------------------------------------------------------------------------------

TEST_F(GmScrty, NoClearValueOrKeyByteReachesTheTrace) {
    // Asks for the secret data to be printed, the setting under which a leak would be most likely.
    // The check for "len=" further down makes sure that this tracing really ran.
    OS_LOGICAL_set("GM_SCRTY_PRINT_SEC_DATA", nullptr, "Y");
    const std::string secret = "TopSecretValue-4711";
    const std::string stored = encrypt(0, secret);
    EXPECT_EQ(decrypt(0, stored), secret);
    Value over(stored);
    EXPECT_EQ(GM_SCRTY_decrypt(0, over.data(), 3), 2);   // the over-long result path
    tap.dir().write("DATA/secret.dat", stored + "\n");
    char out[128] = {};
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, nullptr, "DATA\\secret.dat", out, sizeof out), 1);
    // Under the NONE key the encrypted line counts as clear text and is handed on unchanged. The
    // trace must not show it either, which is why the stored text is searched for too.
    EXPECT_EQ(GM_SCRTY_readEncryptedFile(0, Key::none().data(), "DATA\\secret.dat", out, sizeof out), 1);
    char key[GM_SCRTY_KEY_SIZE + 1];
    int length = 0;
    ASSERT_EQ(GM_SCRTY_read_key_from_file(0, key, GM_SCRTY_KEY_SIZE, &length), 1);

    EXPECT_TRUE(tap.contains("len="));   // the protected-data trace ran
    const std::string trace = tap.dir().read("PROCLOG/trace_tap.log");
    EXPECT_EQ(trace.find(secret), std::string::npos);
    EXPECT_EQ(trace.find(stored), std::string::npos) << "a line read under the NONE key is a clear value";
    char hex[8];
    std::string key_hex;
    // Builds the first four key bytes as small hex digits with a blank after each, the way a dump
    // might show them. Four are enough to find such a dump, and the raw bytes of the whole key are
    // searched for separately.
    for (int i = 0; i < 4; ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", static_cast<unsigned char>(sec.local_key[static_cast<std::size_t>(i)]));
        key_hex += hex;
    }
    EXPECT_EQ(trace.find(key_hex), std::string::npos);
    EXPECT_EQ(trace.find(sec.local_key), std::string::npos);
}

}  // namespace

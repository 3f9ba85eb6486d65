/*
 * Checks the INI reader and writer from raw text to saved bytes, along with the attribute,
 * matching and path helpers around it. Most file tests write a small file, load it through the
 * fixture, and compare a flattened dump of stanzas and attributes together with what the load
 * printed to stderr. Walks through stanzas and attributes report their end through a return code,
 * which also separates an empty container (-5) from a finished walk or unknown name (-61). A
 * loaded file belongs to the test, which frees it, and values obtained through the copying calls
 * are freed separately.
 */
#include "runtime/comm/inhouse/fesk_ini.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/agent_dir.h"

namespace {

const std::string kRule(73, ';');
// The header a save writes when none has been set on the file; the save test compares against it
// byte by byte.
const std::string kBanner = kRule + "\n;\n;      EDITING THIS FILE DIRECTLY IS NOT RECOMMENDED\n;\n" + kRule + "\n";

// "stanza: name=value, ..." lines of a loaded file.
std::vector<std::string> dump(FESK_INI* ini) {
    std::vector<std::string> out;
    int rc = 0;
    for (FESK_STANZA* s = FESK_Ini_FirstStanza(ini, &rc); rc == 0; s = FESK_Ini_NextStanza(ini, &rc)) {
        std::string line = std::string(FESK_Stanza_GetName(s)) + ":";
        int arc = 0;
        for (FESK_ATTR* a = FESK_Stanza_FirstAttr(s, &arc); arc == 0; a = FESK_Stanza_NextAttr(s, &arc)) {
            line += " " + std::string(FESK_Attr_GetName(a)) + "=" + FESK_Attr_GetValue(a) + ",";
        }
        out.push_back(line);
    }
    return out;
}

// The return code starts at 99 so that a load that never sets it cannot be mistaken for success.
struct Loaded {
    FESK_INI* ini = nullptr;
    int rc = 99;
    std::string err;
};


}  // namespace

class FeskIni : public testing::Test {
protected:
    // Stderr is captured only around the load, so the text holds just what the loader printed. The
    // caller frees the result when it is not null.
    Loaded load(const std::string& content, char mode = 'r') {
        dir.write("DATA/test.ini", content);
        Loaded l;
        testing::internal::CaptureStderr();
        l.ini = FESK_Ini_Load("DATA\\test.ini", mode, &l.rc);
        l.err = testing::internal::GetCapturedStderr();
        return l;
    }
    testsupport::AgentDir dir;
};

TEST_F(FeskIni, LineRules) {
    // Covers one rule per line. Comments are skipped even with an equals sign in them, names and
    // values lose surrounding blanks, and a stanza is recognised by its brackets even with text
    // around them. A value is split off at the first equals sign, so "a = b = c" gives a with "b =
    // c". " = x" yields an attribute with an empty name, while "=x" in the first column is
    // refused.
    Loaded l = load(
        "REGEDIT4\n"
        "  ; a comment = with equals\n"
        "# another\n"
        "[ main ]\n"
        "  key =  some value \t \n"
        " = x\n"
        "empty=\n"
        "\n"
        "   \n"
        "junk text\n"
        "x[ignored ] tail\n"
        "a = b = c\r\n"
        "=x\n");
    ASSERT_NE(l.ini, nullptr);
    // Syntax errors alone do not fail a load.
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(dump(l.ini), (std::vector<std::string>{"main: key=some value, =x, empty=,", "ignored: a=b = c,"}));
    // Only the text line and the line starting with '=' are syntax errors.
    EXPECT_EQ(l.err, "Syntax error DATA\\test.ini/junk text\nSyntax error DATA\\test.ini/=x\n");
    FESK_Ini_Free(l.ini);
}

TEST_F(FeskIni, SyntaxErrorsComeOutInLineOrderAsTheErrorWriterFormatsThem) {
    // The error writer formats into 4096 bytes: "Syntax error DATA\test.ini/" is 27 of them, so a
    // line of 4069 bytes (with its line feed) makes a text of 4096 that is cut to 4095, and a
    // longer one is not written at all.
    const std::string prefix = "Syntax error DATA\\test.ini/";
    ASSERT_EQ(prefix.size(), 27u);
    // With the line feed added these become 4069 and 4070 bytes, one on each side of the point
    // where a message is dropped: 27 + 4069 = 4096 is still written, 27 + 4070 = 4097 is not.
    const std::string cut(4068, 'x');
    const std::string dropped(4069, 'y');
    Loaded l = load("first junk\n[s]\n" + cut + "\n" + dropped + "\na=1\nlast junk\n");
    ASSERT_NE(l.ini, nullptr);
    EXPECT_EQ(dump(l.ini), (std::vector<std::string>{"s: a=1,"}));
    // No line feed follows the cut text because the shortening to 4095 bytes removed exactly that
    // byte, so the next message continues on the same output line.
    EXPECT_EQ(l.err, prefix + "first junk\n" + prefix + cut + prefix + "last junk\n");
    FESK_Ini_Free(l.ini);

    // A load that fails still tells the errors met before the line that failed it.
    l = load("one\n[s]\ntwo\n[]\nb=2\nthree\n");
    EXPECT_EQ(l.ini, nullptr);
    EXPECT_EQ(l.rc, -1);
    // Loading stops at "b=2", which stands under an empty stanza name, so "three" is never
    // reported.
    EXPECT_EQ(l.err, prefix + "one\n" + prefix + "two\n");
}

TEST_F(FeskIni, LinesAreTakenAsALineReaderOf16383BytesHandsThemOut) {
    // A line longer than 16,383 bytes is cut there and its rest read as a line of its own; a NUL
    // ends what is seen of its line; the last line needs no line feed; mode 'a' reads the file
    // from its start as well.
    const std::string longest = "a=" + std::string(16381, 'v');
    // The long attribute line is exactly 2 + 16381 = 16383 bytes, so whatever follows it starts a
    // new line: "b=2" becomes an attribute, a lone line feed a blank line, and "v[t]" a stanza.
    // The case with a NUL passes its length of 16 explicitly, since the string would otherwise end
    // there; its "[u]" is never seen, so y stays in s.
    const struct {
        std::string content;
        std::vector<std::string> stanzas;
    } cases[] = {
        {"[s]\n" + longest + "b=2\n", {"s: a=" + std::string(16381, 'v') + ", b=2,"}},
        {"[s]\n" + longest + "\nc=3\n", {"s: a=" + std::string(16381, 'v') + ", c=3,"}},
        {"[s]\n" + longest + "v[t]\nd=4\n", {"s: a=" + std::string(16381, 'v') + ",", "t: d=4,"}},
        {std::string("[s]\nx=1\0[u]\ny=2\n", 16), {"s: x=1, y=2,"}},
        {"[s]\r\nz = 3", {"s: z=3,"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        for (char mode : {'r', 'a'}) {
            Loaded l = load(c.content, mode);
            ASSERT_NE(l.ini, nullptr) << c.content.size() << " " << mode;
            EXPECT_EQ(dump(l.ini), c.stanzas) << c.content.size() << " " << mode;
            EXPECT_EQ(l.err, "");
            // The file was read to its end: a line read after the load finds nothing more.
            char more[64];
            EXPECT_EQ(FESK_Ini_ReadLine(l.ini->file, more, sizeof more), nullptr);
            FESK_Ini_Free(l.ini);
        }
    }
}

TEST(FeskIniAttr, ValuesReplacedAndClearedAreFreedOnce) {
    // The first value lives with the attribute; the ones set later are copies of their own.
    for (const char* first : {"v", "", static_cast<const char*>(nullptr)}) {
        FESK_ATTR* a = FESK_Attr_New("name", first);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(FESK_Attr_GetName(a), "name");
        if (first == nullptr) {
            EXPECT_EQ(FESK_Attr_GetValue(a), nullptr);
        } else {
            EXPECT_STREQ(FESK_Attr_GetValue(a), first);
        }
        // The order matters: it replaces the first value, clears a copied one, sets a value after
        // clearing, and replaces one copy with another. Freeing a value twice or freeing the one
        // stored with the attribute would surface in one of these steps.
        for (const char* next : {"longer than the first value", static_cast<const char*>(nullptr), "w", "x"}) {
            ASSERT_EQ(FESK_Attr_SetValue(a, next), 0);
            if (next == nullptr) {
                EXPECT_EQ(FESK_Attr_GetValue(a), nullptr);
            } else {
                EXPECT_STREQ(FESK_Attr_GetValue(a), next);
            }
            // The name must survive every change of value.
            EXPECT_STREQ(FESK_Attr_GetName(a), "name");
        }
        FESK_Attr_Free(a);
    }
    FESK_ATTR* kept = FESK_Attr_New("k", "first");
    FESK_Attr_Free(kept);   // freed with its first value
    // A value may be null, a name may not.
    EXPECT_EQ(FESK_Attr_New(nullptr, "v"), nullptr);
}

TEST_F(FeskIni, AnAttributeBeforeEveryStanzaOrUnderAnEmptyStanzaNameFailsTheLoad) {
    // In the third text the blank-only name does not let y fall back to the earlier stanza "ok";
    // the whole load fails.
    for (const char* content : {"a=b\n[s]\n", "[]\nx=1\n", "[ok]\nx=1\n[  ]\ny=2\n"}) {
        Loaded l = load(content);
        EXPECT_EQ(l.ini, nullptr) << content;
        EXPECT_EQ(l.rc, -1) << content;
    }
    Loaded l = load("[]\n[s]\nx=1\n");   // an empty stanza name alone is dropped
    ASSERT_NE(l.ini, nullptr);
    EXPECT_EQ(dump(l.ini), (std::vector<std::string>{"s: x=1,"}));
    FESK_Ini_Free(l.ini);
}

TEST_F(FeskIni, MissingFilesAndModes) {
    int rc = 0;
    EXPECT_EQ(FESK_Ini_Load("DATA\\absent.ini", 'r', &rc), nullptr);
    EXPECT_EQ(rc, -1);
    FESK_INI* ini = FESK_Ini_Load("DATA\\new.ini", 'a', &rc);   // created when missing
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(dir.exists("DATA/new.ini"));
    EXPECT_EQ(FESK_Ini_FindStanza(ini, "x", &rc), nullptr);
    // An empty file answers -5 to a lookup; a file that has stanzas but not the one asked for
    // answers -61.
    EXPECT_EQ(rc, -5);   // an empty file
    FESK_Ini_Free(ini);
    dir.write("DATA/full.ini", "[s]\na=1\n");
    // The file must exist with content first, so that emptying it can be seen.
    ini = FESK_Ini_Load("DATA\\FULL.INI", 'w', &rc);   // emptied (and found without regard to case)
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(FESK_Ini_FirstStanza(ini, &rc), nullptr);
    EXPECT_EQ(rc, -5);
    FESK_Ini_Free(ini);
    EXPECT_EQ(dir.read("DATA/full.ini"), "");
}

TEST_F(FeskIni, SaveWritesBannerStanzasAndAttributesByteForByte) {
    Loaded l = load("; old comment\n[first]\n  a =  1\n[second]\nb=two words \n");
    ASSERT_NE(l.ini, nullptr);
    ASSERT_EQ(FESK_Ini_Save(l.ini), 0);
    // Comments from the loaded file are not kept. Each stanza is preceded by a blank line, and
    // spacing around the equals sign is made uniform.
    EXPECT_EQ(dir.read("DATA/test.ini"), kBanner + "\n[first]\na = 1\n\n[second]\nb = two words\n");

    // Changes and a header of its own.
    FESK_STANZA* first = FESK_Ini_FindStanza(l.ini, "first", &l.rc);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(FESK_Stanza_AddAttr(first, "c", "3"), 0);
    FESK_ATTR* a = FESK_Stanza_FindAttr(first, "a", &l.rc);
    ASSERT_NE(a, nullptr);
    // A cleared value does not remove the attribute: it is saved as "a = " with nothing after the
    // blank.
    EXPECT_EQ(FESK_Attr_SetValue(a, nullptr), 0);
    EXPECT_EQ(FESK_Ini_DeleteStanza(l.ini, "second"), 0);
    // Deleting a stanza that is no longer there has a code of its own, unlike a failed lookup.
    EXPECT_EQ(FESK_Ini_DeleteStanza(l.ini, "second"), -52);
    // Replaces the banner entirely, while the blank line before the stanza still comes from the
    // save.
    EXPECT_EQ(FESK_Ini_SetHeader(l.ini, "; mine\n"), 0);
    ASSERT_EQ(FESK_Ini_Save(l.ini), 0);
    EXPECT_EQ(dir.read("DATA/test.ini"), "; mine\n\n[first]\na = \nc = 3\n");
    FESK_Ini_Free(l.ini);
}

TEST_F(FeskIni, StanzaLookupAndAdding) {
    Loaded l = load("[A]\nx=1\n[b]\n");
    ASSERT_NE(l.ini, nullptr);
    int rc = 0;
    EXPECT_EQ(FESK_Ini_FindStanza(l.ini, "a", &rc), nullptr);   // names are exact
    EXPECT_EQ(rc, -61);
    EXPECT_NE(FESK_Ini_FindStanza(l.ini, "A", &rc), nullptr);
    EXPECT_EQ(rc, 0);

    TAVO_STRARRAY* texts = TAVO_StrArray_New(4);
    TAVO_StrArray_Add(texts, " k = v ");
    TAVO_StrArray_Add(texts, "");
    TAVO_StrArray_Add(texts, "e=");
    FESK_STANZA* added = FESK_Ini_AddStanza(l.ini, "c", texts);
    ASSERT_NE(added, nullptr);
    char* value = nullptr;
    // Unlike lines read from a file, these texts keep their blanks, so the name to look for is " k
    // " with both of them.
    EXPECT_EQ(FESK_Stanza_FindAttrCopy(added, " k ", &value), 0);   // split as is, no blanks removed
    EXPECT_STREQ(value, " v ");
    std::free(value);
    TAVO_StrArray_Add(texts, "novalue");
    // The three texts before it are acceptable, but the stanza is refused as a whole; the dump
    // below shows no trace of "d".
    EXPECT_EQ(FESK_Ini_AddStanza(l.ini, "d", texts), nullptr);   // a text without '=' adds nothing
    EXPECT_EQ(FESK_Ini_AddStanza(l.ini, "", nullptr), nullptr);
    TAVO_StrArray_Free(texts);
    // The two blanks after "c:" are the dump's separator and the first blank of the name. The
    // empty text in the array added no attribute.
    EXPECT_EQ(dump(l.ini), (std::vector<std::string>{"A: x=1,", "b:", "c:  k = v , e=,"}));

    char* name = nullptr;
    EXPECT_EQ(FESK_Stanza_FirstAttrCopy(added, &name, &value), 0);
    // Name and value are both separate copies, so each is freed before the variables are used
    // again.
    EXPECT_STREQ(name, " k ");
    std::free(name);
    std::free(value);
    EXPECT_EQ(FESK_Stanza_NextAttrCopy(added, &name, &value), 0);
    EXPECT_STREQ(name, "e");
    std::free(name);
    std::free(value);
    EXPECT_EQ(FESK_Stanza_NextAttrCopy(added, &name, &value), -61);
    EXPECT_EQ(FESK_Stanza_FirstAttr(FESK_Ini_FindStanza(l.ini, "b", &rc), &rc), nullptr);
    EXPECT_EQ(rc, -5);   // a stanza without attributes
    EXPECT_EQ(FESK_Stanza_AddAttr(nullptr, "a", "b"), -1);
    FESK_Ini_Free(l.ini);
}

TEST(FeskIniMatch, WildcardTable) {
    // Besides plain text, the cases use '*' for any run, including none, and '?' or '$' for one
    // character. "a" against "a*a" fails because one character cannot serve both ends, and "abcbc"
    // against "a*bc" needs the star to reach past the first "bc".
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"abc", "a*c", true},   {"ac", "a*c", true},     {"ab", "a*c", false},   {"", "*", true},
        {"abc", "a?c", true},   {"abc", "a$c", true},    {"ABC", "abc", false},  {"abc", "abc", true},
        {"abcd", "abc", false}, {"abc", "a**c", true},   {"xaybzc", "*a*b*c", true}, {"acb", "*a*b*c", false},
        {"abcbc", "a*bc", true}, {"abc", "abc*", true},  {"ab", "abc*", false},  {"abxc", "a*b?c", true},
        {"a", "a*a", false},    {"aa", "a*a", true},     {"hello.ini", "*.ini", true}, {"x1", "x*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FESK_Match(c.text, c.pattern) == 0, c.match) << c.text << " ~ " << c.pattern;
    }
    // Only the first two characters are compared, so the 'x' that would not match is never
    // reached.
    EXPECT_EQ(FESK_MatchPrefix("abc", "a?x", 2), 0);
    EXPECT_EQ(FESK_MatchPrefix("ab", "ab", 5), 0);   // both end together before n
    EXPECT_EQ(FESK_MatchPrefix("ab", "abc", 5), -1);
    EXPECT_EQ(FESK_MatchExact("abc", "a?c"), 0);
    // The match starts at index 2 and is two long, so the answer is 4, not the start of the match.
    EXPECT_EQ(FESK_FindPattern("xxabyab", "ab", 2), 4);   // just past the first (leftmost) place
    EXPECT_EQ(FESK_FindPattern("xxx", "ab", 2), -1);
    EXPECT_EQ(FESK_FindStar("ab*c*"), 2);
    EXPECT_EQ(FESK_FindStar("abc"), -1);
}

TEST(FeskIniMatch, DeleteAttrByNameAndPattern) {
    // A pattern with a star removes every attribute it matches; without one the name is compared
    // exactly, so "?2" finds nothing while "?2*" removes x2. When nothing matches, the answer is
    // -5 and the stanza stays as it was.
    struct Case {
        const char* pattern;
        int rc;
        const char* left;
    } cases[] = {
        {"x*", 0, "y,"},          {"x1", 0, "x2,y,x3,"}, {"z*", -5, "x1,x2,y,x3,"},
        {"*", 0, ""},             {"X1", -5, "x1,x2,y,x3,"}, {"?2*", 0, "x1,y,x3,"}, {"?2", -5, "x1,x2,y,x3,"},
        {"*3", 0, "x1,x2,y,"},
    };
    for (const Case& c : cases) {
        FESK_STANZA* s = FESK_Stanza_New("s");
        // The "y" between the x names checks that removal carries on past an attribute that does
        // not match.
        for (const char* n : {"x1", "x2", "y", "x3"}) FESK_Stanza_AddAttr(s, n, "v");
        EXPECT_EQ(FESK_Stanza_DeleteAttr(s, c.pattern), c.rc) << c.pattern;
        std::string left;
        int rc = 0;
        for (FESK_ATTR* a = FESK_Stanza_FirstAttr(s, &rc); rc == 0; a = FESK_Stanza_NextAttr(s, &rc)) {
            left += std::string(a->name) + ",";
        }
        EXPECT_EQ(left, c.left) << c.pattern;
        FESK_Stanza_Free(s);
    }
    EXPECT_EQ(FESK_Stanza_DeleteAttr(nullptr, "x"), -5);
}

TEST(FeskIniPath, ParentAndLast) {
    char path[] = "dir/sub\\file.ini\\stanza";
    EXPECT_STREQ(FESK_PathLast(path), "stanza");
    // Forward slashes come back as backslashes, but only a backslash already in the text marks the
    // place to cut. That is why "a/b" below becomes "a\b" rather than "a".
    EXPECT_STREQ(FESK_PathParent(path), "dir\\sub\\file.ini");
    char plain[] = "a/b";
    EXPECT_STREQ(FESK_PathParent(plain), "a\\b");   // no '\': nothing cut
    EXPECT_STREQ(FESK_PathLast("noslash"), "noslash");
}

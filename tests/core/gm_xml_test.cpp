/*
 * Checks the XML message writers and readers by comparing their results with literal texts, with a
 * plain reference escaper, or with one another. Writer tests append piece after piece to a
 * NUL-terminated buffer and compare both status and text; 2 means refused or failed. The growable
 * text runs through the same steps as the buffer, and the one-pass child reader is measured
 * against the single-element reader. Reader tests fill the outputs with a known text first, so
 * that an output left alone can be told from a written one.
 */
#include "runtime/core/gm_xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/core/gm_param_entry.h"
#include "tests/core/trace_capture.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

class XmlWriterTest : public ::testing::Test {
protected:
    // Must stay declared before config_: members are built in declaration order, and config_ is
    // constructed from dir_.
    testsupport::AgentDir dir_;
    testsupport::ConfigTables config_{dir_};
};

TEST_F(XmlWriterTest, WritesAMessageOnOneLineWithEscapedText) {
    char buf[512] = {};
    EXPECT_EQ(GM_XML_BufInit(buf, sizeof buf), 1);
    EXPECT_EQ(GM_XML_StartParentElement(buf, sizeof buf, "BODY", nullptr), 1);
    EXPECT_EQ(GM_XML_WriteElement(buf, sizeof buf, "Code", "a<b & \"c\"\tz", nullptr), 1);
    EXPECT_EQ(GM_XML_CloseParentElement(buf, sizeof buf, "BODY"), 1);
    EXPECT_EQ(GM_XML_BufEnd(buf, sizeof buf), 1);
    EXPECT_STREQ(buf,
                 "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><BODY><Code>a&lt;b &amp; "
                 "&quot;c&quot;&#9;z</Code></BODY></VEXACM>");
}

TEST_F(XmlWriterTest, DeclarationFollowsTheTextMode) {
    for (auto [i18n, declaration] : std::vector<std::pair<std::string, std::string>>{
             {"CJK", "<?xml version='1.0' encoding='UTF-8'?>"},
             {"cjk", "<?xml version='1.0' encoding='iso-8859-1'?>"},
             {"", "<?xml version='1.0' encoding='iso-8859-1'?>"}}) {
        // An empty string in the table stands for no entry at all, which also removes what the
        // rounds before have set.
        if (i18n.empty())
            config_.erase("CONFIG", "I18N");
        else
            config_.set("CONFIG", "I18N", i18n);
        char buf[128] = {};
        ASSERT_EQ(GM_XML_BufInit(buf, sizeof buf), 1);
        EXPECT_EQ(std::string(buf), declaration + "<VEXACM>") << "I18N '" << i18n << "'";
    }
}

TEST_F(XmlWriterTest, EscapesAttributeValuesAndAttributeTexts) {
    char buf[256] = {};
    // A pair of null pointers ends the array. An octal escape takes at most three digits, so the
    // third value is "cut", byte 1, "here"; that byte ends an attribute value and the rest is
    // dropped.
    GM_xml_attribute attrs[] = {{"a", "x'y"}, {"b", "1<2&\"q\"\n"}, {"c", "cut\001here"}, {nullptr, nullptr}};
    EXPECT_EQ(GM_xml_writeStartElem(buf, sizeof buf, "E", attrs), 1);
    EXPECT_STREQ(buf, "<E a='x&#39;y' b='1&lt;2&amp;&quot;q&quot;&#10;' c='cut'>");

    buf[0] = '\0';
    // This argument is a ready-made list of attributes, not one value, so its quotes must pass
    // unescaped while &, < and > are replaced. Byte 1 ends it here too.
    EXPECT_EQ(GM_XML_StartParentElement(buf, sizeof buf, "P", "n='it's \"q\" & <x>'\001rest"), 1);
    EXPECT_STREQ(buf, "<P n='it's \"q\" &amp; &lt;x&gt;'>");

    buf[0] = '\0';
    EXPECT_EQ(GM_xml_writeAttributeValue(buf, sizeof buf, "o'k\r"), 1);
    // The leading space comes from the caller: nothing is put in front of the text here, whereas
    // GM_XML_StartParentElement sets the space after the element name itself.
    EXPECT_EQ(GM_xml_writeAttributes(buf, sizeof buf, " k='v\t'"), 1);
    EXPECT_STREQ(buf, "='o&#39;k&#13;' k='v&#9;'");

    buf[0] = '\0';
    // The length counts input bytes, not written ones: 5 takes a>b'c and leaves XYZ out, though
    // the escaped result has 8 characters.
    EXPECT_EQ(GM_xml_writeCharacterData(buf, sizeof buf, "a>b'cXYZ", 5), 1);
    EXPECT_STREQ(buf, "a&gt;b'c");
}

// Every writer appends all or nothing: with one byte less than it needs it gives 2 and leaves
// the buffer as it was.
TEST_F(XmlWriterTest, APieceThatDoesNotFitLeavesTheBufferUnchanged) {
    GM_xml_attribute attrs[] = {{"k", "v'"}, {nullptr, nullptr}};
    const std::vector<std::pair<const char*, std::function<int(char*, std::size_t)>>> ops = {
        {"BufInit", [](char* b, std::size_t c) { return GM_XML_BufInit(b, c); }},
        {"StartParent", [](char* b, std::size_t c) { return GM_XML_StartParentElement(b, c, "BODY", "a='&'"); }},
        {"WriteElement", [](char* b, std::size_t c) { return GM_XML_WriteElement(b, c, "Code", "x<y", "n='1'"); }},
        {"CloseParent", [](char* b, std::size_t c) { return GM_XML_CloseParentElement(b, c, "BODY"); }},
        {"BufEnd", [](char* b, std::size_t c) { return GM_XML_BufEnd(b, c); }},
        {"writeHeader", [](char* b, std::size_t c) { return GM_xml_writeHeader(b, c, "<?xml?>"); }},
        {"writeStartElem", [&](char* b, std::size_t c) { return GM_xml_writeStartElem(b, c, "E", attrs); }},
        {"writeEndElem", [](char* b, std::size_t c) { return GM_xml_writeEndElem(b, c, "E"); }},
        {"writeCharacterData", [](char* b, std::size_t c) { return GM_xml_writeCharacterData(b, c, "\"&\"", 3); }},
        {"writeAttributeValue", [](char* b, std::size_t c) { return GM_xml_writeAttributeValue(b, c, "<'>"); }},
        {"writeAttributes", [](char* b, std::size_t c) { return GM_xml_writeAttributes(b, c, "a='<'"); }},
        {"Duplicate",
         [](char* b, std::size_t c) { return GM_XML_DuplicateParentElement("<H><X>1</X></H>", b, c, "H"); }},
    };
    for (const auto& [name, op] : ops) {
        // A first run with ample room finds the size: GM_xml_writeEndElem with E makes prefix</E>,
        // 10 characters, so needed is 11 with the NUL.
        std::string big(600, '\0');
        std::strcpy(big.data(), "prefix");
        ASSERT_EQ(op(big.data(), big.size()), 1) << name;
        std::size_t needed = std::strlen(big.c_str()) + 1;
        std::string expected = big.c_str();

        std::vector<char> exact(needed, 'Z');
        std::strcpy(exact.data(), "prefix");
        EXPECT_EQ(op(exact.data(), exact.size()), 1) << name;
        EXPECT_EQ(std::string(exact.data()), expected) << name;

        // One byte short, 10 in that example: the characters alone would fit, but not their
        // terminator, so the call must refuse.
        std::vector<char> small(needed - 1, 'Z');
        std::strcpy(small.data(), "prefix");
        EXPECT_EQ(op(small.data(), small.size()), 2) << name;
        EXPECT_STREQ(small.data(), "prefix") << name;
        // Index 6 holds the NUL of prefix, so 7 is the first byte behind it. A writer that copied
        // first and checked the space later would change it, even if it put the NUL back.
        EXPECT_EQ(small[7], 'Z') << name << ": nothing written behind the text";
    }
}

TEST_F(XmlWriterTest, DuplicatesTheFirstElementOfThatName) {
    const char* src = "<VEXACM><HEADER><Id>7</Id></HEADER><BODY/><HEADER>2</HEADER></VEXACM>";
    char buf[256] = "<VEXACM>";
    EXPECT_EQ(GM_XML_DuplicateParentElement(src, buf, sizeof buf, "HEADER"), 1);
    EXPECT_STREQ(buf, "<VEXACM><HEADER><Id>7</Id></HEADER>");

    testsupport::TraceCapture trace(1);
    // A name of 61 characters is treated as not found, although the element is there and has no
    // attributes.
    const std::string long_name(61, 'N');
    const std::string with_long = "<" + long_name + ">x</" + long_name + ">";
    for (auto [source, name] : std::vector<std::pair<std::string, std::string>>{
             {src, "BODY"},                    // written with attributes or empty: not found
             {"<A x='1'>t</A>", "A"},
             {src, "MISSING"},
             {with_long, long_name}}) {
        char out[256] = "kept";
        // Finding nothing counts as success; only the unchanged buffer and the trace tell the
        // difference.
        EXPECT_EQ(GM_XML_DuplicateParentElement(source.c_str(), out, sizeof out, name.c_str()), 1) << name;
        EXPECT_STREQ(out, "kept") << name;
    }
    EXPECT_TRUE(trace.has("Found nothing to duplicate"));
}

// The escaping of each writer against a plain byte-at-a-time reference, for texts where
// special characters and runs of plain bytes alternate in every way.
enum class RefMode { kText, kAttributeValue, kAttributeText };

// Works without blocks or runs, so it shares no shortcut with the writers. Both attribute modes
// stop at a byte of 0 or 1; the double quote stays only in attribute texts, and the apostrophe is
// replaced only in attribute values. For a'b"c the text form is a'b&quot;c and the value form
// a&#39;b&quot;c.
std::string reference_escape(const std::string& in, RefMode mode) {
    std::string out;
    for (char ch : in) {
        // Without the cast, a byte such as 0xE9 is negative where char is signed and would end the
        // text at the c <= 1 test.
        const auto c = static_cast<unsigned char>(ch);
        if (mode != RefMode::kText && c <= 1) break;
        if (c == '\t' || c == '\n' || c == '\r')
            out += "&#" + std::to_string(c) + ";";
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"' && mode != RefMode::kAttributeText)
            out += "&quot;";
        else if (c == '\'' && mode == RefMode::kAttributeValue)
            out += "&#39;";
        else
            out += ch;
    }
    return out;
}

struct EscapeCase {
    const char* name;
    std::string text;
};

// Adds the parameter through WithParamInterface, because XmlWriterTest already derives from
// ::testing::Test and TestWithParam would bring that base in twice.
class XmlEscapeTest : public XmlWriterTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(XmlEscapeTest, EveryWriterEscapesAsTheReference) {
    const std::string& bytes = GetParam().text;
    const std::string text = bytes.c_str();   // what the writers of NUL-terminated texts see
    // The start-tag step needs the most room, as it writes the text twice. Its frame takes 17
    // bytes with the NUL and a double quote grows to 6, so a case of 12 double quotes would need
    // 161 bytes and get 160; check this when adding cases.
    std::vector<char> buf(64 + 8 * bytes.size(), 'Z');
    // Only the first four bytes are reset. Older output stays behind them, so each writer has to
    // set its own terminator.
    auto fresh = [&] { std::strcpy(buf.data(), "pre"); };

    fresh();
    ASSERT_EQ(GM_XML_WriteElement(buf.data(), buf.size(), "E", text.c_str(), nullptr), 1);
    EXPECT_EQ(std::string(buf.data()), "pre<E>" + reference_escape(text, RefMode::kText) + "</E>");

    fresh();
    // The space after the element name is written even for an empty attribute text, so Empty
    // expects <E >v</E>.
    ASSERT_EQ(GM_XML_WriteElement(buf.data(), buf.size(), "E", "v", text.c_str()), 1);
    EXPECT_EQ(std::string(buf.data()), "pre<E " + reference_escape(text, RefMode::kAttributeText) + ">v</E>");

    fresh();
    // Takes a length, so a NUL inside the data is passed on like a plain byte. The comparison
    // below goes by length as well, since a C string would end at that NUL.
    ASSERT_EQ(GM_xml_writeCharacterData(buf.data(), buf.size(), bytes.data(), static_cast<int>(bytes.size())), 1);
    const std::string data = "pre" + reference_escape(bytes, RefMode::kText);
    EXPECT_EQ(std::string(buf.data(), data.size() + 1), data + '\0');

    fresh();
    ASSERT_EQ(GM_xml_writeAttributeValue(buf.data(), buf.size(), text.c_str()), 1);
    EXPECT_EQ(std::string(buf.data()), "pre='" + reference_escape(text, RefMode::kAttributeValue) + "'");

    fresh();
    // The same text twice shows that a value cut at byte 1 ends only itself: ControlBytes gives
    // a='a' b='a'.
    GM_xml_attribute attrs[] = {{"a", text.c_str()}, {"b", text.c_str()}, {nullptr, nullptr}};
    ASSERT_EQ(GM_xml_writeStartElem(buf.data(), buf.size(), "S", attrs), 1);
    const std::string value = reference_escape(text, RefMode::kAttributeValue);
    EXPECT_EQ(std::string(buf.data()), "pre<S a='" + value + "' b='" + value + "'>");

    fresh();
    ASSERT_EQ(GM_xml_writeAttributes(buf.data(), buf.size(), text.c_str()), 1);
    EXPECT_EQ(std::string(buf.data()), "pre" + reference_escape(text, RefMode::kAttributeText));
}

// Puts a run of 0 to 6 equal letters behind each special or non-ASCII byte. The 11 entries of
// specials and the 7 run lengths share no factor, so every pairing occurs within 77 rounds.
std::string mixed_text() {
    std::string s;
    const std::string specials = "&<>\"'\t\n\r\xe9\xff\x80";
    for (std::size_t i = 0; i < 300; ++i) {
        s += specials[i % specials.size()];
        s.append(i % 7, static_cast<char>('a' + i % 26));
    }
    return s;
}

// Plain runs of every length from 0 to 40 before each special byte, so that a special one falls
// at every place of a block of plain bytes.
std::string long_runs_text() {
    std::string s;
    const std::string specials = "&<>\"'\t\n\r\x01\x00";
    for (std::size_t i = 0; i <= 40; ++i) {
        // Even lengths use a digit and odd ones the byte 0xE9, so long runs also cover bytes with
        // the high bit set, which count as plain.
        s.append(i, static_cast<char>(i % 2 == 0 ? '0' + i % 10 : '\xe9'));
        s += specials[i % specials.size()];
    }
    return s;
}

// EmbeddedNul needs its explicit length of 6, since a string built from the literal alone would
// end at the NUL. The writers of terminated texts then see only x& of it.
INSTANTIATE_TEST_SUITE_P(
    Texts, XmlEscapeTest,
    ::testing::Values(EscapeCase{"Empty", ""}, EscapeCase{"Plain", "plain text without specials"},
                      EscapeCase{"OnlySpecials", "&<>\"'\t\n\r&&<<>>\"\"''\t\t\n\n\r\r"},
                      EscapeCase{"SpecialsAtBothEnds", "&a<b>c\"d'e\tf\ng\rh&"},
                      EscapeCase{"NonAscii", "caf\xe9 \xc3\xa9t\xc3\xa9 & \xff\x80\x7f <\xa0>"},
                      EscapeCase{"ControlBytes", std::string("a\001b&c\x02<", 7)},
                      EscapeCase{"EmbeddedNul", std::string("x&\0y<z", 6)},
                      EscapeCase{"LongMixed", mixed_text()}, EscapeCase{"LongPlainRuns", long_runs_text()}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// A text's last bytes are judged in one block that may overlap the ones before: a special byte
// at every place of short and block-sized texts, and none, is escaped as the reference does.
TEST(XmlEscapeTail, ASpecialByteAtEveryPlaceOfAShortTextIsEscaped) {
    for (const char special : {'&', '<', '>', '\n', '"', '\x01', 'z'}) {
        for (std::size_t len = 0; len <= 25; ++len) {
            for (std::size_t at = 0; at <= len; ++at) {   // at == len: no special byte
                std::string text(len, 'a');
                if (at < len) text[at] = special;
                // Room for the worst case, in which each byte grows to GM_XML_ESCAPE_MAX; the
                // extra byte keeps the vector from being empty at length 0.
                std::vector<char> out(GM_XML_ESCAPE_MAX * len + 1, 'Z');
                const std::size_t n = GM_XML_escape_text(text.data(), text.size(), out.data());
                EXPECT_EQ(std::string(out.data(), n), reference_escape(text, RefMode::kText))
                    << "special " << static_cast<int>(special) << " length " << len << " at " << at;
            }
        }
    }
}

// ---- Readers

struct Outputs {
    // Tests below rely on these capacities: 64 leaves 63 characters of text, 16 leaves 15 of name
    // or value. The preset word tells an output never written from one set to empty.
    char text[64] = "untouched";
    char name[16] = "untouched";
    char value[16] = "untouched";
};

int body(const char* msg, const char* element, Outputs& o) {
    return GM_XML_ParseBody(msg, element, o.text, sizeof o.text, o.name, sizeof o.name, o.value, sizeof o.value);
}

// The growable text writes what the buffer writer writes, byte for byte, without a capacity.
TEST_F(XmlWriterTest, GrowableTextMatchesTheBufferWriterAndGrowsWithoutLimit) {
    const char* const request = "<VEXACM><HEADER><A x='1'>a&amp;b</A></HEADER><BODY/></VEXACM>";
    // One writing step in both forms. The steps run in order on the same two targets, so each
    // comparison covers the whole text so far.
    struct Step {
        std::function<int(char*, std::size_t)> buffer;
        std::function<int(GM_XML_TEXT&)> text;
    };
    const std::string big(150000, 'z');
    const Step steps[] = {
        {[](char* b, std::size_t n) { return GM_XML_BufInit(b, n); }, [](GM_XML_TEXT& t) { return t.BufInit(); }},
        {[&](char* b, std::size_t n) { return GM_XML_DuplicateParentElement(request, b, n, "HEADER"); },
         [&](GM_XML_TEXT& t) { return t.DuplicateParentElement(request, "HEADER"); }},
        {[](char* b, std::size_t n) { return GM_XML_DuplicateParentElement("<X>", b, n, "HEADER"); },
         [](GM_XML_TEXT& t) { return t.DuplicateParentElement("<X>", "HEADER"); }},
        {[](char* b, std::size_t n) { return GM_XML_StartParentElement(b, n, "BODY", "k=\"v<\""); },
         [](GM_XML_TEXT& t) { return t.StartParentElement("BODY", "k=\"v<\""); }},
        {[](char* b, std::size_t n) { return GM_XML_WriteElement(b, n, "Code", "a<b & \"c\"\tz\n", nullptr); },
         [](GM_XML_TEXT& t) { return t.WriteElement("Code", "a<b & \"c\"\tz\n"); }},
        {[](char* b, std::size_t n) { return GM_XML_WriteElement(b, n, "Empty", nullptr, nullptr); },
         [](GM_XML_TEXT& t) { return t.WriteElement("Empty", nullptr); }},
        {[&](char* b, std::size_t n) { return GM_XML_WriteElement(b, n, "Big", big.c_str(), nullptr); },
         [&](GM_XML_TEXT& t) { return t.WriteElement("Big", big.c_str()); }},
        {[](char* b, std::size_t n) { return GM_XML_CloseParentElement(b, n, "BODY"); },
         [](GM_XML_TEXT& t) { return t.CloseParentElement("BODY"); }},
        {[](char* b, std::size_t n) { return GM_XML_BufEnd(b, n); }, [](GM_XML_TEXT& t) { return t.BufEnd(); }},
    };
    std::vector<char> buffer(400000, '\0');
    GM_XML_TEXT text;
    for (const Step& s : steps) {
        EXPECT_EQ(s.buffer(buffer.data(), buffer.size()), 1);
        EXPECT_EQ(s.text(text), 1);
        EXPECT_EQ(text.str(), std::string(buffer.data()));
    }
    EXPECT_GT(text.size(), 150000u);
    // A null element name is refused and adds nothing, while a null value, in the step for Empty
    // above, is accepted.
    EXPECT_EQ(text.StartParentElement(nullptr), 2);
    EXPECT_EQ(text.WriteElement(nullptr, "v"), 2);
    EXPECT_EQ(text.str(), std::string(buffer.data()));
}

TEST(XmlElementReader, FindsTheLastElementInsideTheParent) {
    // Code stands in HEADER, twice in BODY and once behind it. Reading BODY must give the second
    // of its two, with the nested text joined in, se + co + nd, and the last of its attributes, c.
    const char* msg =
        "<VEXACM><HEADER><Code>head</Code></HEADER><BODY><Code a='1'>first</Code>"
        "<Code b='2' c='3'>se<i>co</i>nd</Code></BODY><Code>outside</Code></VEXACM>";
    Outputs o;
    EXPECT_EQ(body(msg, "Code", o), 1);
    EXPECT_STREQ(o.text, "second");
    EXPECT_STREQ(o.name, "c");
    EXPECT_STREQ(o.value, "3");

    Outputs h;
    EXPECT_EQ(GM_XML_ParseHeader(msg, "Code", h.text, sizeof h.text, h.name, sizeof h.name, h.value,
                                 sizeof h.value),
              1);
    EXPECT_STREQ(h.text, "head");
    EXPECT_STREQ(h.name, "untouched") << "an element without attributes leaves them alone";

    Outputs none;
    EXPECT_EQ(body(msg, "Missing", none), 1);
    EXPECT_STREQ(none.text, "untouched");
}

TEST(XmlElementReader, RefusesNullOutputsAndCutsWhatDoesNotFit) {
    testsupport::TraceCapture trace(0);
    Outputs o;
    EXPECT_EQ(GM_XML_ParseBody("<BODY/>", "X", nullptr, 10, o.name, sizeof o.name, o.value, sizeof o.value), 2);
    EXPECT_TRUE(trace.has("GM_XML_ParseBody: ERROR!!! Can not process. One of the output elements is NULL"));

    // The value has 19 characters and is cut to 15, the text 100 and is cut to 63. The cut pieces
    // are still handed over, but the status becomes 2.
    const std::string msg = "<BODY><X v='0123456789abcdefXYZ'>" + std::string(100, 't') + "</X></BODY>";
    EXPECT_EQ(body(msg.c_str(), "X", o), 2);
    EXPECT_EQ(std::string(o.text), std::string(63, 't'));
    EXPECT_STREQ(o.value, "0123456789abcde");
    EXPECT_TRUE(trace.has("xml element value too long: 100"));
}

TEST(XmlElementReader, AMalformedMessageFailsAndLeavesNoStateBehind) {
    testsupport::TraceCapture trace(0);
    Outputs o;
    EXPECT_EQ(body("<VEXACM><BODY><Code>1</Code>\n<Code>2</Oops>", "Code", o), 2);
    EXPECT_TRUE(trace.has("Parse error at line 2 column")) << trace.text();

    // The broken message ended inside BODY; the next parse must not start there.
    Outputs next;
    // Code stands before BODY here, so a parser that still took itself to be inside BODY would
    // read it.
    EXPECT_EQ(body("<VEXACM><Code>outside</Code><BODY><Other>x</Other></BODY></VEXACM>", "Code", next), 1);
    EXPECT_STREQ(next.text, "untouched");
}

TEST(XmlElementReader, TracesNoMoreOfAnUntouchedOutputThanItsCapacity) {
    // Found by fuzzing: the body and header readers traced the outputs as strings although a
    // missing element or a broken message leaves them as the caller left them, unterminated.
    testsupport::TraceCapture trace(4);
    struct {
        char text[8];
        char name[4];
        char value[4];
        char after[8];
    } out;
    // The NUL set on the next line is then the only one in the struct. Reading text as a C string
    // would run through all members, 23 characters, yet stay inside the struct, so the test can
    // detect it.
    std::memset(&out, 'x', sizeof out);
    out.after[7] = '\0';
    for (const char* message : {"<VEXACM><BODY><Other>1</Other></BODY></VEXACM>", "<VEXACM><BODY><Code>1</Oops>"}) {
        EXPECT_NE(GM_XML_ParseBody(message, "Code", out.text, sizeof out.text, out.name, sizeof out.name, out.value,
                                   sizeof out.value),
                  0);
    }
    EXPECT_TRUE(trace.has("Value - 'xxxxxxxx'   Attribute - 'xxxx'   Attr Value - 'xxxx'")) << trace.text();
    EXPECT_EQ(out.after[0], 'x');
}

// The one-pass reader of all texts of a parent gives for every element what the reader of that
// element alone gives: last occurrence, nested texts, elements outside the parent, broken text.
struct ChildTextsCase {
    const char* name;
    const char* message;
};

class XmlChildTexts : public ::testing::TestWithParam<ChildTextsCase> {};

TEST_P(XmlChildTexts, EveryElementReadsAsTheSingleElementReader) {
    const char* msg = GetParam().message;
    // One object is parsed into again for each element, so a repeated Parse must give the same
    // status and texts as a first one.
    GM_XML_CHILD_TEXTS texts;
    std::vector<char> one(4096);
    char name[64];
    char value[64];
    for (const char* element : {"Code", "i", "X", "Y", "BODY", "HEADER", "Missing"}) {
        std::strcpy(one.data(), "untouched");
        const int single = GM_XML_ParseBody(msg, element, one.data(), one.size(), name, sizeof name, value, sizeof value);
        EXPECT_EQ(texts.Parse(msg, "BODY"), single) << element;
        std::string_view text;
        // The preset word is how a miss of the single reader is recognised, so no message may hold
        // it as the text of an element.
        if (std::strcmp(one.data(), "untouched") == 0) {
            EXPECT_FALSE(texts.Find(element, &text)) << element;
        } else {
            ASSERT_TRUE(texts.Find(element, &text)) << element;
            EXPECT_EQ(text, one.data()) << element;
        }
    }
}

// For the broken message, both readers must agree on the status and on what was read before the
// fault. The nested cases settle which end tag closes an element when its own name or that of the
// parent occurs inside.
INSTANTIATE_TEST_SUITE_P(
    Messages, XmlChildTexts,
    ::testing::Values(
        ChildTextsCase{"LastOccurrenceAndNestedText",
                       "<VEXACM><HEADER><Code>head</Code></HEADER><BODY><Code a='1'>first</Code>"
                       "<Code>se<i>co</i>nd</Code><X/><Y>a &amp; b</Y></BODY><Code>outside</Code></VEXACM>"},
        ChildTextsCase{"NestedSameName", "<BODY><X>a<X>b</X>c</X><Y>y</Y></BODY>"},
        ChildTextsCase{"ParentTwice", "<V><BODY><X>1</X></BODY><X>out</X><BODY><Y>2</Y></BODY></V>"},
        ChildTextsCase{"ParentInsideParent", "<BODY><X>1<BODY>2</BODY>3</X></BODY>"},
        ChildTextsCase{"BrokenAfterSomeElements", "<VEXACM><BODY><Code>1</Code>\n<X>2</Oops>"},
        ChildTextsCase{"NoBody", "<VEXACM><HEADER><Code>1</Code></HEADER></VEXACM>"}),
    [](const ::testing::TestParamInfo<ChildTextsCase>& info) { return std::string(info.param.name); });

// Starts with ULVLIST_reset, so an earlier walk does not matter, and copies into strings that
// remain usable after ULVLIST_clear.
std::vector<std::pair<std::string, std::string>> entries(ULVLIST_handle_typ& list) {
    std::vector<std::pair<std::string, std::string>> out;
    ULVLIST_reset(&list);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&list, &data, &len) == 1) {
        // An entry is a key field of fixed size followed by the value, and its length leaves out
        // the terminator: for the value 1 it is GM_PARAM_KEY_SIZE + 1.
        EXPECT_EQ(len, GM_PARAM_KEY_SIZE + std::strlen(GM_PARAM_entry_value(data)));
        out.emplace_back(GM_PARAM_entry_key(data), GM_PARAM_entry_value(data));
    }
    return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(XmlListReader, ListsTheLeafElementsOfTheParent) {
    ULVLIST_handle_typ list{};
    // C holds another element and so is not listed, but its leaf D is. The empty b gives an empty
    // value, and the line breaks between elements do not become entries.
    const char* msg =
        "<VEXACM><HEADER><H>h</H></HEADER><BODY>\n  <A>1</A>\n  <b/>\n  <C>\n    <D>2</D>\n  </C>\n</BODY>"
        "<E>3</E></VEXACM>";
    EXPECT_EQ(GM_XML_ParseBuf2List(msg, "BODY", &list), 1);
    EXPECT_EQ(entries(list), (Entries{{"A", "1"}, {"b", ""}, {"D", "2"}}));
    ULVLIST_clear(&list);
}

TEST(XmlListReader, LeavesOutTooLongElementsAndFails) {
    testsupport::TraceCapture trace(0);
    ULVLIST_handle_typ list{};
    // 63 is the longest name accepted and 64 is refused; for values the same border lies between
    // 2047 and 2048.
    const std::string name63(63, 'n');
    const std::string name64(64, 'm');
    const std::string msg = "<BODY><A>" + std::string(2047, 'a') + "</A><B>" + std::string(2048, 'b') +
                            "</B><C>" + std::string(30000, 'c') + "</C><" + name63 + ">x</" + name63 + "><" +
                            name64 + ">y</" + name64 + "><Z>z</Z></BODY>";
    // Status 2 does not mean an empty list: entries that fit are kept, and Z shows that reading
    // goes on after the refused ones.
    EXPECT_EQ(GM_XML_ParseBuf2List(msg.c_str(), "BODY", &list), 2);
    EXPECT_EQ(entries(list), (Entries{{"A", std::string(2047, 'a')}, {name63, "x"}, {"Z", "z"}}));
    std::string t = trace.text();
    EXPECT_NE(t.find("xml element value too long: 2048"), std::string::npos);
    EXPECT_NE(t.find("xml element value too long: 30000"), std::string::npos);
    EXPECT_NE(t.find("xml element name too long: 64"), std::string::npos);
    ULVLIST_clear(&list);
}

TEST(XmlListReader, MalformedMessageFailsAndTheNextParseIsRight) {
    testsupport::TraceCapture trace(0);
    ULVLIST_handle_typ list{};
    EXPECT_EQ(GM_XML_ParseBuf2List("<BODY><A>1</A><B>", "BODY", &list), 2);
    EXPECT_TRUE(trace.has("Parse error at line 1 column"));
    ULVLIST_clear(&list);
    // X stands before BODY, so it would be listed if the unclosed BODY of the message above were
    // still in effect.
    EXPECT_EQ(GM_XML_ParseBuf2List("<R><X>out</X><BODY><Y>in</Y></BODY></R>", "BODY", &list), 1);
    EXPECT_EQ(entries(list), (Entries{{"Y", "in"}}));
    ULVLIST_clear(&list);
}

TEST(XmlListReader, ReadsTheGivenEncodingIntoUtf8) {
    ULVLIST_handle_typ list{};
    // The message has no declaration, so the encoding comes from the argument. The single byte E9
    // of ISO-8859-1 becomes the two bytes C3 A9 in UTF-8.
    EXPECT_EQ(GM_XML_ParseBuf2ListByEncoding("<BODY><N>caf\xE9</N></BODY>", "BODY", &list, "ISO-8859-1"), 1);
    EXPECT_EQ(entries(list), (Entries{{"N", "caf\xC3\xA9"}}));
    ULVLIST_clear(&list);
}

TEST(XmlListReader, TracesNoPrivateValue) {
    testsupport::TraceCapture trace(6);
    ULVLIST_handle_typ list{};
    // U is the counter-check: bob must appear in the trace, or the missing password could just
    // mean that nothing was traced.
    EXPECT_EQ(GM_XML_ParseBuf2List("<BODY><PASSWORD>s3cr3t</PASSWORD><U>bob</U></BODY>", "BODY", &list), 1);
    Outputs o;
    EXPECT_EQ(body("<BODY><PASSWORD>s3cr3t</PASSWORD></BODY>", "PASSWORD", o), 1);
    EXPECT_STREQ(o.text, "s3cr3t");
    std::string t = trace.text();
    EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
    EXPECT_NE(t.find("bob"), std::string::npos);
    EXPECT_NE(t.find("Private Data"), std::string::npos);
    ULVLIST_clear(&list);
}

// The nesting bound: comments, CDATA, declarations, empty elements and quoted '>'
// never count as levels; only open elements do.
TEST(XmlDepth, CountsOnlyOpenElements) {
    // Wraps inner in the given number of open elements. The default tag carries a quoted > so that
    // each level also tests the skipping of quotes.
    auto nest = [](int levels, const std::string& inner, const std::string& open = "<e a='>'>") {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        s += inner;
        for (int i = 0; i < levels; ++i) s += "</e>";
        return s;
    };
    // The first two cases fix the bound: GM_XML_MAX_DEPTH levels are accepted, one more is too
    // deep. Markup placed inside a full nest would tip it over if it counted as a level. The
    // siblings open 401 elements but at most 201 at a time, so end tags must lower the count.
    struct Case {
        const char* name;
        std::string text;
        bool too_deep;
    } cases[] = {
        {"at the bound", nest(GM_XML_MAX_DEPTH, ""), false},
        {"past the bound", nest(GM_XML_MAX_DEPTH + 1, ""), true},
        {"siblings", std::string("<r>") + nest(200, "") + nest(200, "") + "</r>", false},
        {"empty elements", nest(GM_XML_MAX_DEPTH, "<x/><y b=\"/>\"/>"), false},
        {"comment and cdata",
         nest(GM_XML_MAX_DEPTH, "<!-- <a><b> --><![CDATA[<c><d>]]><?pi <e>?><!DOCTYPE <f>>"), false},
        {"unended tag", "<a><b", false},
        {"quotes of the other kind inside values",
         nest(GM_XML_MAX_DEPTH + 1, "", "<e a=\"it's > 1\" b='say \"/>\"'>"), true},
        {"unended quote", "<a><b c='x>", false},
    };
    for (const Case& c : cases) EXPECT_EQ(GM_XML_too_deep(c.text), c.too_deep) << c.name;
}

}  // namespace

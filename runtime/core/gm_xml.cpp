// XML writer and readers of the agent's messages.
#include "runtime/core/gm_xml.h"

#include <expat.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "runtime/core/gc_locale.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"

namespace {

// ---- Escaping

enum class Escape { kText, kAttributeValue, kAttributeText };

// How an escaping treats a byte: copied as it is, replaced, or the end of the input.
enum : unsigned char { kCopy = 0, kReplace = 1, kStop = 2 };

using EscapeTable = std::array<unsigned char, 256>;

// Every byte not named here stays kCopy, the zero value of the array. Bytes of 0x80 and above are
// among them, so multi-byte characters pass through unchanged.
constexpr EscapeTable make_table(Escape mode) {
    EscapeTable t{};
    for (unsigned char c : {'\t', '\n', '\r', '&', '<', '>'}) t[c] = kReplace;
    // In a ready-made attribute text the quotes are its own; a value is enclosed in apostrophes.
    if (mode != Escape::kAttributeText) t['"'] = kReplace;
    if (mode == Escape::kAttributeValue) t['\''] = kReplace;
    // In the attribute forms byte 0 or 1 ends the input.
    if (mode != Escape::kText) t[0] = t[1] = kStop;
    return t;
}

// The tables are compile-time constants so that the static_assert below can compare them with the
// block test.
constexpr EscapeTable kTextTable = make_table(Escape::kText);
constexpr EscapeTable kAttributeValueTable = make_table(Escape::kAttributeValue);
constexpr EscapeTable kAttributeTextTable = make_table(Escape::kAttributeText);

const EscapeTable& table_of(Escape mode) {
    switch (mode) {
    case Escape::kAttributeValue:
        return kAttributeValueTable;
    case Escape::kAttributeText:
        return kAttributeTextTable;
    default:
        return kTextTable;
    }
}

// Called only for bytes a table marks kReplace. The apostrophe has no case of its own but takes
// the default, so a further byte marked kReplace needs a case here or it would come out as
// "&#39;".
std::string_view replacement(unsigned char c) {
    switch (c) {
    case '\t':
        return "&#9;";
    case '\n':
        return "&#10;";
    case '\r':
        return "&#13;";
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return "&#39;";
    }
}

// A piece is composed twice by the same steps: first into a Counter for its size, then, when it
// fits, by a Writer straight behind the buffer's text.
struct Counter {
    // The put overloads have to count exactly what those of Writer store, because the room a
    // Writer gets rests on this sum.
    std::size_t size = 0;
    void put(const char*, std::size_t n) { size += n; }
    void put(std::string_view s) { size += s.size(); }
    void put(char) { ++size; }
};

// Writes without any bound check or terminator: whoever creates it must have measured or bounded
// the piece first. Afterwards at points just behind the last byte, which is how callers place the
// terminator or work out the length.
struct Writer {
    char* at;
    void put(const char* s, std::size_t n) {
        std::memcpy(at, s, n);
        at += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c) { *at++ = c; }
};

// A sink that grows by itself, for a piece that is composed once without being measured first.
struct StringSink {
    std::string text;
    void put(const char* s, std::size_t n) { text.append(s, n); }
    void put(std::string_view s) { text.append(s); }
    void put(char c) { text += c; }
};

// true when one of the eight bytes of x may need escaping in any mode: every such byte is below
// '(' or is '<' or '>' (a byte of 0x80 or more never is).
constexpr bool may_need_escape(std::uint64_t x) {
    // Multiplying kOnes by a character repeats it in all eight bytes, so one 64-bit operation
    // tests the whole block.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    // Subtracting '(' (0x28) sets the high bit of a smaller byte: '&' (0x26) becomes 0xFE, while
    // 'A' (0x41) becomes 0x19. Masking with ~x drops the bytes that had the high bit before. For
    // '<' and '>' the XOR turns a matching byte into zero, which has_zero then finds.
    return ((x - kOnes * '(') & ~x & kHigh) != 0 || has_zero(x ^ (kOnes * '<')) || has_zero(x ^ (kOnes * '>'));
}

// The tables replace or stop at no byte the block test above lets through.
constexpr bool block_test_covers_tables() {
    for (int c = 0; c < 256; ++c) {
        const bool covered = c < '(' || c == '<' || c == '>';
        if (!covered && (kTextTable[c] != kCopy || kAttributeValueTable[c] != kCopy || kAttributeTextTable[c] != kCopy))
            return false;
    }
    return true;
}
// Marking a byte such as '{' in a table stops the build here until may_need_escape covers it as
// well; otherwise escape_into would skip over that byte in its block loop.
static_assert(block_test_covers_tables(), "a byte to escape outside the block test");

// Puts the escaped form of len bytes of in: runs of plain bytes whole, each special one replaced.
template <typename Sink>
void escape_into(Sink& out, const char* in, std::size_t len, Escape mode) {
    const EscapeTable& t = table_of(mode);
    std::size_t i = 0;
    // Bytes before i are already put out; in[i..run) is the plain run found so far.
    while (i < len) {
        std::size_t run = i;
        // Eight plain bytes at a time, then byte by byte from the first block that may hold one
        // to replace.
        for (std::uint64_t x; run + 8 <= len; run += 8) {
            // memcpy reads the block at any alignment, and the loop condition keeps the read
            // within len.
            std::memcpy(&x, in + run, 8);
            // The test may stop for nothing: a space is below '(' yet the tables copy it. It only
            // decides where the byte loop takes over, and the table has the last word.
            if (may_need_escape(x)) break;
        }
        // Fewer than eight bytes left after plain blocks: the last eight bytes, which overlap
        // the blocks already found plain, tell at once whether the rest is plain as well.
        if (run + 8 > len && run < len && len - i >= 8) {
            // With len 13 and one plain block, run is 8 and bytes 5 to 12 are read: 5 to 7 are
            // known to be plain, so a negative test clears 8 to 12 and run becomes 13. The
            // condition len - i >= 8 keeps this read from reaching back before i.
            std::uint64_t x;
            std::memcpy(&x, in + len - 8, 8);
            if (!may_need_escape(x)) run = len;
        }
        while (run < len && t[static_cast<unsigned char>(in[run])] == kCopy) ++run;
        if (run > i) out.put(in + i, run - i);
        if (run == len) return;
        const auto c = static_cast<unsigned char>(in[run]);
        // The rest of the input is dropped without an error, even when len reaches further.
        if (t[c] == kStop) return;
        out.put(replacement(c));
        i = run + 1;
    }
}

// A NUL-terminated text with its length, taken once before a piece is composed.
struct Text {
    // A null text keeps s null with n 0. start_tag_into relies on that to tell absent attributes
    // from empty ones: null gives "<A>", an empty text gives "<A >".
    const char* s;
    std::size_t n;
    explicit Text(const char* text) : s(text), n(text != nullptr ? std::strlen(text) : 0) {}
};

// Appends the whole piece compose(sink) puts, or nothing.
template <typename Compose>
int append_composed(char* buffer, std::size_t capacity, Compose compose) {
    // compose runs twice, so it must put the same bytes both times and have no side effects. The
    // buffer has to hold a terminated text already, because the piece goes behind it; a new buffer
    // therefore starts with a zero byte.
    if (buffer == nullptr || capacity == 0) return GM_RC_FAIL;
    std::size_t used = strnlen(buffer, capacity);
    if (used >= capacity) return GM_RC_FAIL;   // not a terminated text within its capacity
    Counter counter;
    compose(counter);
    // used is below capacity here, so the subtraction cannot wrap; the 1 is for the terminator.
    // With capacity 10 and 4 characters used, a piece of 5 still fits and one of 6 leaves the
    // buffer as it was.
    if (counter.size > capacity - used - 1) return GM_RC_FAIL;
    Writer writer{buffer + used};
    compose(writer);
    *writer.at = '\0';
    return GM_RC_OK;
}

// The name goes out as it is, and the attributes are one ready-made text such as n='1' whose
// quotes stay. An '&' in that text is always escaped, so a text that already holds "&amp;" comes
// out with "&amp;amp;".
template <typename Sink>
void start_tag_into(Sink& out, const Text& name, const Text& attributes) {
    out.put('<');
    out.put(name.s, name.n);
    if (attributes.s != nullptr) {
        out.put(' ');
        escape_into(out, attributes.s, attributes.n, Escape::kAttributeText);
    }
    out.put('>');
}

int append_tag(char* buffer, std::size_t capacity, std::string_view before, const char* name) {
    if (name == nullptr) return GM_RC_FAIL;
    const Text n(name);
    return append_composed(buffer, capacity, [&](auto& out) {
        out.put(before);
        out.put(n.s, n.n);
        out.put('>');
    });
}

// Copies the bytes unescaped; it serves pieces that are already finished XML.
int append_text(char* buffer, std::size_t capacity, const char* text, std::size_t length) {
    return append_composed(buffer, capacity, [&](auto& out) { out.put(text, length); });
}

// The root element that the BufInit forms open and the BufEnd forms close, so a message needs both
// calls, in that order.
constexpr const char kRoot[] = "VEXACM";

}  // namespace

// ---- Writer

int GM_XML_BufInit(char* buffer, std::size_t capacity) {
    // This only picks the encoding that is declared. No text is converted by the writers, so the
    // values given later must already be in that encoding.
    const std::string_view declaration = isI18nDefined() ? "<?xml version='1.0' encoding='UTF-8'?>"
                                                         : "<?xml version='1.0' encoding='iso-8859-1'?>";
    return append_composed(buffer, capacity, [&](auto& out) {
        out.put(declaration);
        out.put('<');
        out.put(kRoot);
        out.put('>');
    });
}

int GM_XML_StartParentElement(char* buffer, std::size_t capacity, const char* name, const char* attributes) {
    if (name == nullptr) return GM_RC_FAIL;
    const Text n(name);
    const Text a(attributes);
    return append_composed(buffer, capacity, [&](auto& out) { start_tag_into(out, n, a); });
}

// A null value gives an empty element. Name "A" with value "x<y" and no attributes gives
// "<A>x&lt;y</A>", appended whole or not at all.
int GM_XML_WriteElement(char* buffer, std::size_t capacity, const char* name, const char* value,
                        const char* attributes) {
    if (name == nullptr) return GM_RC_FAIL;
    const Text n(name);
    const Text a(attributes);
    const Text v(value);
    return append_composed(buffer, capacity, [&](auto& out) {
        start_tag_into(out, n, a);
        escape_into(out, v.s, v.n, Escape::kText);
        out.put("</", 2);
        out.put(n.s, n.n);
        out.put('>');
    });
}

int GM_XML_CloseParentElement(char* buffer, std::size_t capacity, const char* name) {
    return append_tag(buffer, capacity, "</", name);
}

int GM_XML_BufEnd(char* buffer, std::size_t capacity) { return append_tag(buffer, capacity, "</", kRoot); }

int GM_XML_DuplicateParentElement(const char* source, char* buffer, std::size_t capacity, const char* name) {
    if (source == nullptr || name == nullptr || buffer == nullptr) return GM_RC_FAIL;
    std::size_t name_len = std::strlen(name);
    // With 60 characters the end tag takes 2 + 60 + 1 = 63 bytes plus its terminator, which
    // exactly fills the 64-byte array. A longer name counts as not found, which is no failure: the
    // result is GM_RC_OK and nothing is appended.
    if (name_len > 60) {
        OS_DIAG_TRACE(1, "Found nothing to duplicate");
        return GM_RC_OK;
    }
    char start_tag[64];
    char end_tag[64];
    std::snprintf(start_tag, sizeof start_tag, "<%s>", name);
    std::snprintf(end_tag, sizeof end_tag, "</%s>", name);
    // Only a start tag without attributes is found, since the search text includes the '>': "<A
    // x='1'>" does not match "<A>". Both searches take the first hit in the source.
    const char* start = std::strstr(source, start_tag);
    const char* end = std::strstr(source, end_tag);
    if (start == nullptr || end == nullptr) {
        OS_DIAG_TRACE(1, "Found nothing to duplicate");
        return GM_RC_OK;
    }
    std::size_t body = end > start ? static_cast<std::size_t>(end - start) : 0;
    std::size_t end_len = std::strlen(end_tag);
    // The element is copied apart before anything is appended, so the source may even be the
    // buffer itself; the copy also gives the trace a terminated text.
    auto* copy = static_cast<char*>(std::calloc(body + end_len + 1, 1));
    if (copy == nullptr) {
        OS_DIAG_trace("calloc failed for DuplicateParentElement");
        return GM_RC_FAIL;
    }
    std::memcpy(copy, start, body);
    std::memcpy(copy + body, end_tag, end_len);
    OS_DIAG_TRACE(4, "DuplicateParentElement: %s\n", copy);
    int rc = append_text(buffer, capacity, copy, body + end_len);
    std::free(copy);
    return rc;
}

// ---- Growable text

namespace {

// The span of the first "<name>" ... "</name>" of source, end tag included; false when either is
// missing or the name has more than 60 characters.
bool parent_span(const char* source, const char* name, std::string_view* span) {
    // The same limit as in the buffer writer, so both forms find or miss the same elements.
    if (std::strlen(name) > 60) return false;
    const std::string start_tag = std::string("<") + name + ">";
    const std::string end_tag = std::string("</") + name + ">";
    const char* start = std::strstr(source, start_tag.c_str());
    const char* end = std::strstr(source, end_tag.c_str());
    if (start == nullptr || end == nullptr) return false;
    // An end tag in front of the start tag copies the start of the element only, as the buffer
    // writer does.
    const std::size_t body = end > start ? static_cast<std::size_t>(end - start) : 0;
    *span = std::string_view(start, body);
    return true;
}

}  // namespace

// The text is grown once for the piece, which is then written in place: one size check instead
// of one per run of text. A small piece gets room for its longest form (bound) and the text is
// cut back behind it; a larger one is measured first.
template <typename Compose>
int GM_XML_TEXT::put(Compose compose, std::size_t bound) {
    // Up to this bound the longest form is simply reserved, which saves the measuring pass; beyond
    // it the exact size is counted first, so that a long text does not claim several times its
    // size.
    constexpr std::size_t kWriteInRoom = 4096;
    // Needed to find the start of the piece again, because the string's size already includes the
    // new room when the Writer is placed.
    const std::size_t before = text_.size();
    std::size_t room = bound;
    // A bound of 0 stands for an unknown length. Any other bound must be at least what compose
    // puts, because the Writer does not check it.
    if (bound == 0 || bound > kWriteInRoom) {
        Counter counter;
        compose(counter);
        room = counter.size;
    }
    try {
        // A failed resize leaves the text as it was. A successful one may move it, so a name,
        // value or source given to these methods must not point into this same text: it is read
        // only afterwards.
        text_.resize(before + room);
    } catch (const std::bad_alloc&) {
        OS_DIAG_trace("GM_XML_TEXT: out of memory after %d bytes", static_cast<int>(before));
        return GM_RC_FAIL;
    }
    // The address is taken after the resize, because growing may have moved the characters.
    Writer writer{text_.data() + before};
    compose(writer);
    // Cuts off the room that was not needed; otherwise the zero bytes from the resize would stay
    // in the message.
    text_.resize(static_cast<std::size_t>(writer.at - text_.data()));
    return GM_RC_OK;
}

namespace {

// The longest escaped form of one byte ("&quot;").
constexpr std::size_t kLongestEscape = GM_XML_ESCAPE_MAX;

// The longest start tag of a name and its attribute text.
std::size_t start_tag_bound(const Text& name, const Text& attributes) {
    // The 2 is for '<' and '>', the 1 for the blank before the attributes. Name "JOB" with the
    // attribute text n='1' gives 3 + 2 + 1 + 5 * kLongestEscape.
    return name.n + 2 + (attributes.s != nullptr ? 1 + kLongestEscape * attributes.n : 0);
}

}  // namespace

int GM_XML_TEXT::BufInit() {
    const std::string_view declaration = isI18nDefined() ? "<?xml version='1.0' encoding='UTF-8'?>"
                                                         : "<?xml version='1.0' encoding='iso-8859-1'?>";
    return put([&](auto& out) {
        out.put(declaration);
        out.put('<');
        out.put(kRoot);
        out.put('>');
    });
}

int GM_XML_TEXT::StartParentElement(const char* name, const char* attributes) {
    if (name == nullptr) return GM_RC_FAIL;
    const Text n(name);
    const Text a(attributes);
    return put([&](auto& out) { start_tag_into(out, n, a); }, start_tag_bound(n, a));
}

int GM_XML_TEXT::WriteElement(const char* name, const char* value, const char* attributes) {
    if (name == nullptr) return GM_RC_FAIL;
    const Text n(name);
    const Text a(attributes);
    const Text v(value);
    // The bound adds up the start tag, the value with each byte at its longest escape, and the end
    // tag, whose fixed characters "</" and ">" make the 3. Any change to what the lambda puts has
    // to be matched in that sum.
    return put(
        [&](auto& out) {
            start_tag_into(out, n, a);
            escape_into(out, v.s, v.n, Escape::kText);
            out.put("</", 2);
            out.put(n.s, n.n);
            out.put('>');
        },
        start_tag_bound(n, a) + kLongestEscape * v.n + n.n + 3);
}

int GM_XML_TEXT::CloseParentElement(const char* name) {
    if (name == nullptr) return GM_RC_FAIL;
    const Text n(name);
    return put(
        [&](auto& out) {
            out.put("</", 2);
            out.put(n.s, n.n);
            out.put('>');
        },
        n.n + 3);
}

// Closes the root only; parents still open have to be closed by the caller before this.
int GM_XML_TEXT::BufEnd() { return CloseParentElement(kRoot); }

// Unlike the buffer form this makes no copy of its own: span points into source, which must stay
// unchanged during the call and must not be this object's text. A missing element is GM_RC_OK with
// nothing added.
int GM_XML_TEXT::DuplicateParentElement(const char* source, const char* name) {
    if (source == nullptr || name == nullptr) return GM_RC_FAIL;
    std::string_view span;
    if (!parent_span(source, name, &span)) {
        OS_DIAG_TRACE(1, "Found nothing to duplicate");
        return GM_RC_OK;
    }
    return put([&](auto& out) {
        out.put(span);
        out.put("</", 2);
        out.put(name);
        out.put('>');
    });
}

// Only the capacity changes, not the length, so the put calls up to that size need not grow the
// text again.
int GM_XML_TEXT::reserve(std::size_t size) {
    try {
        text_.reserve(size);
    } catch (const std::bad_alloc&) {
        return GM_RC_FAIL;
    }
    return GM_RC_OK;
}

// The bytes are added unescaped, so raw has to be finished XML. Its own size is the exact bound.
int GM_XML_TEXT::Append(std::string_view raw) {
    return put([&](auto& out) { out.put(raw); }, raw.size());
}

// The caller provides the room: in the worst case n times GM_XML_ESCAPE_MAX bytes. No terminator
// is written, and only the returned length tells where the text ends.
std::size_t GM_XML_escape_text(const char* in, std::size_t n, char* out) {
    Writer writer{out};
    escape_into(writer, in, n, Escape::kText);
    return static_cast<std::size_t>(writer.at - out);
}

int GM_xml_writeHeader(char* buffer, std::size_t capacity, const char* declaration) {
    if (declaration == nullptr) return GM_RC_FAIL;
    return append_text(buffer, capacity, declaration, std::strlen(declaration));
}

// The attribute array ends at the first entry with a null name, and a null array means no
// attributes. A null value is written as an empty one. Name "A" with x set to a'b gives "<A
// x='a&#39;b'>".
int GM_xml_writeStartElem(char* buffer, std::size_t capacity, const char* name, const GM_xml_attribute* attributes) {
    if (name == nullptr) return GM_RC_FAIL;
    // Composed apart: the attribute texts are measured once, whatever they point to.
    StringSink piece;
    piece.put('<');
    piece.put(name);
    for (const GM_xml_attribute* a = attributes; a != nullptr && a->name != nullptr; ++a) {
        piece.put(' ');
        piece.put(a->name);
        // The length is given so that this picks the pointer overload directly; the enclosing
        // apostrophes are why the value form escapes apostrophes as well.
        piece.put("='", 2);
        const Text v(a->value);
        escape_into(piece, v.s, v.n, Escape::kAttributeValue);
        piece.put('\'');
    }
    piece.put('>');
    return append_text(buffer, capacity, piece.text.data(), piece.text.size());
}

int GM_xml_writeStartElemWithStringAttributes(char* buffer, std::size_t capacity, const char* name,
                                              const char* attributes) {
    return GM_XML_StartParentElement(buffer, capacity, name, attributes);
}

int GM_xml_writeEndElem(char* buffer, std::size_t capacity, const char* name) {
    return append_tag(buffer, capacity, "</", name);
}

// The text is taken by length and needs no terminator; a negative length counts as 0. It should
// hold no zero byte within that length: the text form copies it, and the next append would start
// at that place.
int GM_xml_writeCharacterData(char* buffer, std::size_t capacity, const char* text, int length) {
    if (buffer == nullptr || (text == nullptr && length > 0)) return GM_RC_FAIL;
    const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    auto compose = [&](auto& out) { escape_into(out, text, n, Escape::kText); };
    // Measured here only for the trace line; append_composed counts the piece again for its own
    // check.
    Counter piece;
    compose(piece);
    OS_DIAG_TRACE(5, "%s: Current XML buffer length = %d, Adding element with length %d",
                  "GM_xml_writeCharacterData", static_cast<int>(strnlen(buffer, capacity)),
                  static_cast<int>(piece.size));
    int rc = append_composed(buffer, capacity, compose);
    OS_DIAG_TRACE(5, "%s: New XML buffer length = %d", "GM_xml_writeCharacterData",
                  static_cast<int>(strnlen(buffer, capacity)));
    return rc;
}

// Puts only the part from '=' to the closing apostrophe. The attribute name has to be in the
// buffer before this call, and the '>' has to follow later.
int GM_xml_writeAttributeValue(char* buffer, std::size_t capacity, const char* value) {
    const Text v(value);
    return append_composed(buffer, capacity, [&](auto& out) {
        out.put("='", 2);
        escape_into(out, v.s, v.n, Escape::kAttributeValue);
        out.put('\'');
    });
}

// No blank is put in front, so the caller separates this text from whatever the buffer ends with.
int GM_xml_writeAttributes(char* buffer, std::size_t capacity, const char* attributes) {
    if (attributes == nullptr) return GM_RC_FAIL;
    const Text a(attributes);
    return append_composed(buffer, capacity,
                           [&](auto& out) { escape_into(out, a.s, a.n, Escape::kAttributeText); });
}

// ---- Readers

namespace {

// A bounded output text of the element reader.
struct Output {
    // The capacity must be at least 1, which outputs_usable checks beforehand. After each add, len
    // is at most capacity - 1 and text is terminated.
    char* text;
    std::size_t capacity;
    std::size_t len = 0;     // characters stored
    std::size_t wanted = 0;  // characters the value has; above len when it was cut
    void clear() {
        len = wanted = 0;
        text[0] = '\0';
    }
    void add(const char* s, std::size_t n) {
        // wanted counts on after the room is used up. With capacity 4, "abcdef" leaves "abc", len
        // 3 and wanted 6, and cut() then reports the loss.
        wanted += n;
        std::size_t room = capacity - 1 - len;
        std::size_t take = n < room ? n : room;
        std::memcpy(text + len, s, take);
        len += take;
        text[len] = '\0';
    }
    void set(const char* s) {
        clear();
        add(s, std::strlen(s));
    }
    // set and clear restart both counts, so this speaks only of the last value stored and not of
    // an earlier one that was replaced.
    bool cut() const { return wanted > len; }
};

// The name of the element last started, for deciding whether its text may be traced.
struct CurrentName {
    char name[GM_PARAM_KEY_SIZE] = {};
    void set(const char* s) {
        std::size_t n = std::strlen(s);
        if (n >= sizeof name) n = 0;   // a longer name is no private name
        std::memcpy(name, s, n);
        name[n] = '\0';
    }
};

// The user data of the three handlers below. in_element is set only while in_parent holds, so an
// element of the same name elsewhere in the message is ignored.
struct ElementReader {
    const char* element;
    const char* parent;
    Output text;
    Output attr_name;
    Output attr_value;
    bool in_parent = false;
    bool in_element = false;
    CurrentName current;
};

void trace_text(const char* handler, const char* current, const char* s, int len) {
    if (ULVAPI_UTILS_is_private_name(current)) {
        // Text and length are replaced together, so that even the length of a private value stays
        // out of the trace.
        s = ULVAPI_UTILS_PRIVATE_TEXT;
        len = static_cast<int>(std::strlen(ULVAPI_UTILS_PRIVATE_TEXT));
    }
    OS_DIAG_TRACE(5, "%s: input text(%d)='%-.*s'", handler, len, len, s);
}

void XMLCALL GM_XML_ActOnStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* r = static_cast<ElementReader*>(data);
    OS_DIAG_TRACE(5, "%s: elem - '%s'", "GM_XML_ActOnStart", name);
    r->current.set(name);
    // Tested before in_parent is set below, so when element and parent have the same name the
    // outer tag does not count as its own child.
    if (r->in_parent && std::strcmp(name, r->element) == 0) {
        r->in_element = true;
        // The text starts anew at each matching element, so when the parent holds several of them
        // the last one is returned.
        r->text.clear();
        // Expat passes names and values in turn, ended by a null pointer. Each pair overwrites the
        // one before, so the last attribute remains; without any attribute both outputs keep what
        // they held.
        for (int i = 0; atts != nullptr && atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
            r->attr_name.set(atts[i]);
            r->attr_value.set(atts[i + 1]);
        }
    }
    if (std::strcmp(name, r->parent) == 0) r->in_parent = true;
}

void XMLCALL GM_XML_ActOnEnd(void* data, const XML_Char* name) {
    auto* r = static_cast<ElementReader*>(data);
    OS_DIAG_TRACE(5, "%s: elem - '%s'", "GM_XML_ActOnEnd", name);
    if (std::strcmp(name, r->parent) == 0) {
        // Parents are not counted by depth: the first end tag of that name leaves the parent, even
        // if elements of the same name were nested.
        r->in_parent = false;
    } else if (r->in_parent && std::strcmp(name, r->element) == 0) {
        r->in_element = false;
    }
}

void XMLCALL GM_XML_ActOnCharacterData(void* data, const XML_Char* s, int len) {
    auto* r = static_cast<ElementReader*>(data);
    trace_text("GM_XML_ActOnCharacterData", r->current.name, s, len);
    // Expat may deliver one text in several calls, so the pieces are added up. Text of elements
    // nested inside the wanted one is included, because in_element holds until its own end tag.
    if (r->in_parent && r->in_element && len > 0) r->text.add(s, static_cast<std::size_t>(len));
}

struct ListReader {
    const char* parent = nullptr;
    ULVLIST_handle_typ* list = nullptr;
    // Keeps each insertion at the end of the list without walking it, so the nodes stay in
    // document order.
    ULVLIST_node* tail = nullptr;   // the last node of the list
    char name[GM_PARAM_KEY_SIZE] = {};
    std::size_t name_len = 0;       // the whole name's length
    bool has_name = false;
    // Going on beyond the collector is what lets the end handler notice a value that is too long
    // instead of storing a cut one.
    std::size_t collected = 0;      // characters of the element's text, also beyond the collector
    bool in_parent = false;
    bool too_long = false;
    bool rejected = false;          // any element left out
    bool append_failed = false;
    char collect[GM_XML_COLLECT_SIZE];
};

void XMLCALL GM_XML_ActOnStartForList(void* data, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<ListReader*>(data);
    OS_DIAG_TRACE(5, "%s: elem - '%s'", "GM_XML_ActOnStartForList", name);
    if (r->in_parent) {
        // The name may be cut in the copy, but name_len keeps the whole length, by which the end
        // handler rejects it.
        r->name_len = std::strlen(name);
        std::size_t n = r->name_len < sizeof r->name ? r->name_len : sizeof r->name - 1;
        std::memcpy(r->name, name, n);
        r->name[n] = '\0';
        r->has_name = true;
    }
    // Set after the name is taken, so the parent itself does not become an entry.
    if (std::strcmp(name, r->parent) == 0) r->in_parent = true;
    // Every start tag restarts the text, so what stood in an element before its first child is
    // dropped.
    r->collected = 0;
}

void XMLCALL GM_XML_ActOnCharacterDataForList(void* data, const XML_Char* s, int len) {
    auto* r = static_cast<ListReader*>(data);
    trace_text("GM_XML_ActOnCharacterDataForList", r->has_name ? r->name : "", s, len);
    if (!r->in_parent || len <= 0) return;
    std::size_t n = static_cast<std::size_t>(len);
    // Copies only what still fits and adds no terminator; the end handler uses the bytes by count.
    if (r->collected < sizeof r->collect) {
        std::size_t room = sizeof r->collect - r->collected;
        std::memcpy(r->collect + r->collected, s, n < room ? n : room);
    }
    r->collected += n;
}

void XMLCALL GM_XML_ActOnEndForList(void* data, const XML_Char* name) {
    auto* r = static_cast<ListReader*>(data);
    OS_DIAG_TRACE(5, "%s: elem - '%s'", "GM_XML_ActOnEndForList", name);
    r->too_long = false;
    if (std::strcmp(name, r->parent) == 0) {
        r->in_parent = false;
        return;
    }
    if (!r->in_parent) return;
    // A name of GM_PARAM_KEY_SIZE characters or more would leave no terminator in the entry's name
    // field.
    if (r->has_name && r->name_len >= GM_PARAM_KEY_SIZE) {
        OS_DIAG_trace("xml element name too long: %d", static_cast<int>(r->name_len));
        r->too_long = true;
    }
    if (r->collected > GM_XML_LIST_VALUE_MAX) {
        OS_DIAG_trace("xml element value too long: %d", static_cast<int>(r->collected));
        r->too_long = true;
    }
    if (r->too_long) {
        // The element is left out but the parse goes on, so later elements still reach the list;
        // parse_to_list reports the failure at the end.
        r->rejected = true;
        r->has_name = false;
        return;
    }
    // After a child's end tag no name is pending, so its enclosing element adds nothing. In
    // <P><A><B>x</B></A></P> with parent P only B is listed, with the value x.
    if (!r->has_name) return;

    // An entry is a zero-filled name field of GM_PARAM_KEY_SIZE bytes, followed directly by the
    // value and a terminator.
    char entry[GM_PARAM_KEY_SIZE + GM_XML_LIST_VALUE_MAX + 1];
    std::memset(entry, 0, GM_PARAM_KEY_SIZE);
    // The checks above guarantee that name_len and collected fit; without them these copies would
    // run past entry.
    std::memcpy(entry, r->name, r->name_len);
    std::memcpy(entry + GM_PARAM_KEY_SIZE, r->collect, r->collected);
    entry[GM_PARAM_KEY_SIZE + r->collected] = '\0';
    // The terminator is not counted: a value of 3 characters gives GM_PARAM_KEY_SIZE + 3.
    auto size = static_cast<std::uint32_t>(GM_PARAM_KEY_SIZE + r->collected);
    OS_DIAG_TRACE(5, "%s: size %d, element.name '%s', element.val '%s'", "GM_XML_ActOnEndForList",
                  static_cast<int>(size), r->name, ULVAPI_UTILS_traceable_value(nullptr, r->name, entry + GM_PARAM_KEY_SIZE));
    if (ULV_list_insert_ptr(r->list, r->tail, entry, size) == GM_RC_OK) {
        // The first insertion has no tail yet, so the new node is the head; after that it is the
        // one behind the old tail. On failure the tail stays where it is.
        r->tail = r->tail == nullptr ? r->list->head : r->tail->next;
    } else {
        OS_DIAG_trace("%s: failed to add element '%s' to the list", "GM_XML_ActOnEndForList", r->name);
        r->append_failed = true;
    }
    r->has_name = false;
}

// The hash salt every parser of this process uses: drawn once from the kernel's random source
// (the same protection against crafted colliding names as a salt of each parser's own, without a
// system call for each parse). Zero would let the parser draw its own, so it is never zero.
unsigned long process_hash_salt() {
    // A local static is initialised exactly once even when several threads arrive together; later
    // calls only read it.
    static const unsigned long salt = [] {
        unsigned long v = 0;
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(&v);
        while (got < sizeof v) {
            // The call may return fewer bytes than asked for or be interrupted by a signal, so the
            // loop goes on until v is full; any other error ends it and leads to the fallback.
            const ssize_t n = ::getrandom(bytes + got, sizeof v - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        if (got < sizeof v) {
            // No kernel source: mix what differs between processes and runs.
            struct timespec t {};
            ::clock_gettime(CLOCK_MONOTONIC, &t);
            // The multiplication spreads the nanoseconds over all bits, the process id goes into
            // the upper half, and the stack address adds what address randomisation provides.
            v = static_cast<unsigned long>(t.tv_nsec) * 0x9E3779B97F4A7C15ULL ^
                static_cast<unsigned long>(t.tv_sec) ^ (static_cast<unsigned long>(::getpid()) << 32) ^
                reinterpret_cast<std::uintptr_t>(&got);
        }
        return v != 0 ? v : 0x5DEECE66DUL;
    }();
    return salt;
}

// With a null encoding Expat goes by the message's own declaration. The salt has to be set before
// parsing begins, so parsers are created only through here; the caller frees them.
XML_Parser new_parser(const XML_Char* encoding) {
    XML_Parser parser = XML_ParserCreate(encoding);
    if (parser != nullptr) XML_SetHashSalt(parser, process_hash_salt());
    return parser;
}

// Parses the whole message in one final call; 1, or 2 with Expat's error traced.
int parse_all(XML_Parser parser, const char* message) {
    std::size_t len = std::strlen(message);
    // Expat takes the length as an int, so a longer message is refused before the cast could
    // change its value.
    if (len > static_cast<std::size_t>(INT_MAX)) {
        OS_DIAG_trace("Parse error at line %d column %d: %s", 0, 0, "message too large");
        return GM_RC_FAIL;
    }
    // The final flag makes an unfinished document an error. The handlers have already run for
    // everything before the error, so their results may be partly filled.
    if (XML_Parse(parser, message, static_cast<int>(len), 1) == XML_STATUS_ERROR) {
        OS_DIAG_trace("Parse error at line %d column %d: %s", static_cast<int>(XML_GetCurrentLineNumber(parser)),
                      static_cast<int>(XML_GetCurrentColumnNumber(parser)),
                      XML_ErrorString(XML_GetErrorCode(parser)));
        return GM_RC_FAIL;
    }
    return GM_RC_OK;
}

bool outputs_usable(char* text, std::size_t tc, char* an, std::size_t ac, char* av, std::size_t vc) {
    return text != nullptr && an != nullptr && av != nullptr && tc > 0 && ac > 0 && vc > 0;
}

int parse_in_parent(const char* who, const char* message, const char* element, const char* parent, char* text,
                    std::size_t text_capacity, char* attr_name, std::size_t attr_name_capacity, char* attr_value,
                    std::size_t attr_value_capacity) {
    // Checked here as well as in the callee, because the trace below reads the outputs even when
    // the parse has failed.
    if (!outputs_usable(text, text_capacity, attr_name, attr_name_capacity, attr_value, attr_value_capacity) ||
        message == nullptr || element == nullptr || parent == nullptr) {
        OS_DIAG_trace("%s: ERROR!!! Can not process. One of the output elements is NULL", who);
        return GM_RC_FAIL;
    }
    int rc = GM_XML_ParseByParentElement(message, element, parent, text, text_capacity, attr_name,
                                         attr_name_capacity, attr_value, attr_value_capacity);
    // The outputs stay as the caller left them when the element is missing or the text does not
    // parse: the trace reads no more of each than its capacity.
    const char* value = ULVAPI_UTILS_traceable_value(nullptr, element, text);
    // The pointer comparison tells the caller's own text, which may lack a terminator, from a
    // substitute text, whose length strlen can take.
    const std::size_t value_len = value == text ? strnlen(text, text_capacity) : std::strlen(value);
    OS_DIAG_TRACE(4, "%s: Element - '%s'   Value - '%.*s'   Attribute - '%.*s'   Attr Value - '%.*s'", who, element,
                  static_cast<int>(value_len), value, static_cast<int>(strnlen(attr_name, attr_name_capacity)),
                  attr_name, static_cast<int>(strnlen(attr_value, attr_value_capacity)), attr_value);
    return rc;
}

int parse_to_list(const char* who, const char* message, const char* parent, ULVLIST_handle_typ* list,
                  const char* encoding) {
    if (message == nullptr || parent == nullptr || list == nullptr) return GM_RC_FAIL;
    XML_Parser parser = new_parser(encoding);
    if (parser == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, "%s", who);
    ListReader reader;   // the collector is cleared by length, not filled
    ListReader* r = &reader;
    r->parent = parent;
    r->list = list;
    // The list is initialised only once a parser exists, so the failures above leave it untouched.
    ULVLIST_init(list);
    XML_SetUserData(parser, r);
    XML_SetElementHandler(parser, GM_XML_ActOnStartForList, GM_XML_ActOnEndForList);
    XML_SetCharacterDataHandler(parser, GM_XML_ActOnCharacterDataForList);
    int rc = parse_all(parser, message);
    XML_ParserFree(parser);
    // An element left out or not inserted fails the call even when the XML was well formed. The
    // elements accepted until then are not removed from the list here.
    if (r->rejected || r->append_failed) rc = GM_RC_FAIL;
    return rc;
}

}  // namespace

// An element that is not found is no failure: the result is GM_RC_OK and the outputs keep their
// old contents. A caller who needs to tell the two apart has to preset them.
int GM_XML_ParseByParentElement(const char* message, const char* element, const char* parent, char* text,
                                std::size_t text_capacity, char* attr_name, std::size_t attr_name_capacity,
                                char* attr_value, std::size_t attr_value_capacity) {
    static const char* const kWho = "GM_XML_ParseByParentElement";
    if (!outputs_usable(text, text_capacity, attr_name, attr_name_capacity, attr_value, attr_value_capacity) ||
        message == nullptr || element == nullptr || parent == nullptr) {
        OS_DIAG_trace("%s: ERROR!!! Can not process. One of the output elements is NULL", kWho);
        return GM_RC_FAIL;
    }
    XML_Parser parser = new_parser(nullptr);
    if (parser == nullptr) {
        OS_DIAG_trace("%s: failed to create parser", kWho);
        return GM_RC_FAIL;
    }
    OS_DIAG_TRACE(4, "%s", kWho);
    OS_DIAG_TRACE(5, "%s: Element='%s' ParentElement='%s'", kWho, element, parent);
    // The handlers reach this local object through the user data pointer, which holds because the
    // parser is freed before the function returns.
    ElementReader r{element, parent, Output{text, text_capacity}, Output{attr_name, attr_name_capacity},
                    Output{attr_value, attr_value_capacity}, false, false, CurrentName{}};
    XML_SetUserData(parser, &r);
    XML_SetElementHandler(parser, GM_XML_ActOnStart, GM_XML_ActOnEnd);
    XML_SetCharacterDataHandler(parser, GM_XML_ActOnCharacterData);
    int rc = parse_all(parser, message);
    XML_ParserFree(parser);
    for (const Output* o : {&r.text, &r.attr_name, &r.attr_value}) {
        // A cut value stays in the output, terminated, but the result becomes GM_RC_FAIL, so
        // callers must not use the text without looking at the result.
        if (o->cut()) {
            OS_DIAG_trace("xml element value too long: %d", static_cast<int>(o->wanted));
            rc = GM_RC_FAIL;
        }
    }
    return rc;
}

int GM_XML_ParseHeader(const char* message, const char* element, char* text, std::size_t text_capacity,
                       char* attr_name, std::size_t attr_name_capacity, char* attr_value,
                       std::size_t attr_value_capacity) {
    return parse_in_parent("GM_XML_ParseHeader", message, element, "HEADER", text, text_capacity, attr_name,
                           attr_name_capacity, attr_value, attr_value_capacity);
}

int GM_XML_ParseBody(const char* message, const char* element, char* text, std::size_t text_capacity,
                     char* attr_name, std::size_t attr_name_capacity, char* attr_value,
                     std::size_t attr_value_capacity) {
    return parse_in_parent("GM_XML_ParseBody", message, element, "BODY", text, text_capacity, attr_name,
                           attr_name_capacity, attr_value, attr_value_capacity);
}

int GM_XML_ParseBuf2List(const char* message, const char* parent, ULVLIST_handle_typ* list) {
    return parse_to_list("GM_XML_ParseBuf2List", message, parent, list, nullptr);
}

// A non-null encoding takes precedence over the one the message declares.
int GM_XML_ParseBuf2ListByEncoding(const char* message, const char* parent, ULVLIST_handle_typ* list,
                                   const char* encoding) {
    return parse_to_list("GM_XML_ParseBuf2ListByEncoding", message, parent, list, encoding);
}

// ---- All texts of a parent in one parse

GM_XML_CHILD_TEXTS::Child& GM_XML_CHILD_TEXTS::child(const char* name) {
    // One entry per name, in the order of first appearance. The reference is good only until the
    // next new name, since adding an entry may move the others.
    for (Child& c : children_) {
        if (c.name == name) return c;
    }
    children_.push_back(Child{name, {}, false});
    return children_.back();
}

// The reader of each element apart, for all of them at once: an element starting inside the
// parent opens (its text restarts); character data inside the parent goes to every open
// element; an end tag inside the parent closes its element; the parent's own end tag leaves the
// parent only.
void GM_XML_CHILD_TEXTS::Start(void* data, const char* name, const char**) {
    auto* r = static_cast<GM_XML_CHILD_TEXTS*>(data);
    OS_DIAG_TRACE(5, "%s: elem - '%s'", "GM_XML_ActOnStart", name);
    if (r->in_parent_) {
        // An exception must not pass through Expat's C code, so it is turned into a flag that
        // Parse reports.
        try {
            Child& c = r->child(name);
            // A repeated name uses its old entry again, so the last element of that name wins.
            c.text.clear();
            // Counted only when the entry was closed, so that open_ stays the number of open
            // entries even when an element is nested in one of the same name.
            if (!c.open) ++r->open_;
            c.open = true;
        } catch (const std::bad_alloc&) {
            r->failed_ = true;
        }
    }
    if (std::strcmp(name, r->parent_) == 0) r->in_parent_ = true;
}

void GM_XML_CHILD_TEXTS::End(void* data, const char* name) {
    auto* r = static_cast<GM_XML_CHILD_TEXTS*>(data);
    OS_DIAG_TRACE(5, "%s: elem - '%s'", "GM_XML_ActOnEnd", name);
    if (std::strcmp(name, r->parent_) == 0) {
        r->in_parent_ = false;
        return;
    }
    if (!r->in_parent_) return;
    for (Child& c : r->children_) {
        // An end tag without an open entry changes nothing, and open_ cannot fall below 0.
        if (c.open && c.name == name) {
            c.open = false;
            --r->open_;
            break;
        }
    }
}

void GM_XML_CHILD_TEXTS::Characters(void* data, const char* s, int len) {
    auto* r = static_cast<GM_XML_CHILD_TEXTS*>(data);
    // open_ spares the walk over all entries for text that stands between elements, such as line
    // breaks.
    if (!r->in_parent_ || r->open_ == 0 || len <= 0) return;
    try {
        for (Child& c : r->children_) {
            // Several entries can be open at once: in <A>x<B>y</B></A> the "y" goes to both, so A
            // ends up with "xy".
            if (c.open) c.text.append(s, static_cast<std::size_t>(len));
        }
    } catch (const std::bad_alloc&) {
        r->failed_ = true;
    }
}

int GM_XML_CHILD_TEXTS::Parse(const char* message, const char* parent) {
    // Everything from an earlier parse is dropped first, even when the arguments are then refused,
    // so Find cannot return texts of an earlier message.
    children_.clear();
    in_parent_ = false;
    failed_ = false;
    open_ = 0;
    // Only the pointer is kept, for the handlers, so the text must stay in place while the parse
    // runs.
    parent_ = parent;
    if (message == nullptr || parent == nullptr) return GM_RC_FAIL;
    XML_Parser parser = new_parser(nullptr);
    if (parser == nullptr) {
        OS_DIAG_trace("%s: failed to create parser", "GM_XML_CHILD_TEXTS");
        return GM_RC_FAIL;
    }
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, Start, End);
    XML_SetCharacterDataHandler(parser, Characters);
    int rc = parse_all(parser, message);
    XML_ParserFree(parser);
    // A parse that succeeded still fails here, because a text may be incomplete. The entries
    // gathered so far are kept, so the result has to be looked at before Find is used.
    if (failed_) {
        OS_DIAG_trace("%s: out of memory", "GM_XML_CHILD_TEXTS");
        rc = GM_RC_FAIL;
    }
    return rc;
}

// The view points into the entry and ends with the next Parse or with the object. An element that
// was present but empty gives true with an empty text, which sets it apart from a missing one.
bool GM_XML_CHILD_TEXTS::Find(const char* element, std::string_view* text) const {
    for (const Child& c : children_) {
        if (c.name == element) {
            *text = c.text;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- nesting bound

bool GM_XML_too_deep(std::string_view text) {
    // Runs over the raw text without a parser and stops at the first tag beyond the limit. A false
    // result says nothing about whether the text is well formed; broken markup ends the scan with
    // false and is left to the parser.
    const std::size_t n = text.size();
    int depth = 0;
    std::size_t i = text.find('<');
    // The bound keeps text[i + 1] inside the text when the last character is a '<'.
    while (i != std::string_view::npos && i + 1 < n) {
        std::size_t end;
        const char c = text[i + 1];
        // Only a '!' starts a comment or a CDATA section: the names of elements, most of a
        // document's tags, are told apart by their first character alone.
        if (c == '!' && text.compare(i, 4, "<!--") == 0) {
            end = text.find("-->", i + 4);
            // Moves end from the first '-' to the '>': in "<!--a-->" the find gives 5 and end
            // becomes 7. A '<' inside the comment is thus not taken for a tag.
            if (end != std::string_view::npos) end += 2;
        } else if (c == '!' && text.compare(i, 9, "<![CDATA[") == 0) {
            // A CDATA section may hold '<' and '>' freely, so only its own end mark closes it.
            end = text.find("]]>", i + 9);
            if (end != std::string_view::npos) end += 2;
        } else if (c == '?' || c == '!') {
            end = text.find('>', i + 2);
        } else if (c == '/') {
            end = text.find('>', i + 2);
            // The depth stays at 0 for a surplus end tag; a negative depth would let later tags
            // nest deeper than the limit.
            if (depth > 0) --depth;
        } else {
            // The tag ends at the first '>' outside quotes. Attribute values are most of a document's
            // text: each is skipped with one memchr for its closing quote.
            const char* const data = text.data();
            const char* const stop = data + n;
            const char* p = data + i + 1;
            const char* gt = nullptr;
            for (;;) {
                // The next '>' is only a candidate. In <a b="x>y"> the first one lies behind an
                // opening quote, so p moves behind the closing quote and the next search finds the
                // real end.
                gt = static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(stop - p)));
                if (gt == nullptr) return false;   // an unended tag: the parser's error
                const std::size_t span = static_cast<std::size_t>(gt - p);
                const char* dq = static_cast<const char*>(std::memchr(p, '"', span));
                // Searched only up to the double quote, so an apostrophe found here comes first
                // and is the one that opens the value. An apostrophe inside a double-quoted value
                // is not mistaken for a quote.
                const char* sq = static_cast<const char*>(std::memchr(p, '\'', dq != nullptr ? static_cast<std::size_t>(dq - p) : span));
                const char* quote = sq != nullptr ? sq : dq;
                if (quote == nullptr) break;
                const char* close =
                    static_cast<const char*>(std::memchr(quote + 1, *quote, static_cast<std::size_t>(stop - quote - 1)));
                if (close == nullptr) return false;
                p = close + 1;
            }
            end = static_cast<std::size_t>(gt - data);
            // An empty element such as <a/> ends at once and adds no depth; the '/' test comes
            // first so that depth is not raised for it. A depth of exactly GM_XML_MAX_DEPTH is
            // still accepted.
            if (text[end - 1] != '/' && ++depth > GM_XML_MAX_DEPTH) return true;
        }
        if (end == std::string_view::npos) return false;
        // Goes on behind the markup just passed; plain text up to the next '<' needs no look.
        i = text.find('<', end + 1);
    }
    return false;
}

// The runtime's XML layer for the agent's request and reply messages (root VEXACM, then
// HEADER and BODY).
//
// Writer: every operation appends to a NUL-terminated message buffer whose capacity (bytes,
// NUL included) follows the buffer. A piece is appended whole or not at all: 1 when it was
// appended, 2 with the buffer unchanged when it does not fit (or the buffer is NULL).
//
// Readers: one parser per call over the whole message; all reader state belongs to the call,
// so readers may run in several threads at once. Outputs are bounded by the capacities given;
// a value that does not fit is cut to capacity - 1 characters and the parse returns 2.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/ulvlist.h"

// One attribute of GM_xml_writeStartElem; an array of them ends with a null name.
struct GM_xml_attribute {
    const char* name;
    const char* value;
};

// Characters of an element's text that the list reader keeps (longer texts are rejected).
inline constexpr std::size_t GM_XML_LIST_VALUE_MAX = 2047;
// Bytes of the list reader's text collector.
inline constexpr std::size_t GM_XML_COLLECT_SIZE = 20512;

// ---- Nesting bound
//
// The tree parser reads a document by recursion, one stack frame per open element: a document
// from outside the process (a request, a container reply) nested some ten thousand levels deep
// exhausts the thread's stack. Such a document is refused before that parser sees it; real
// documents nest a dozen levels.
inline constexpr int GM_XML_MAX_DEPTH = 256;

// true when elements of text nest deeper than GM_XML_MAX_DEPTH (comments, CDATA sections,
// declarations and quoted attribute values are passed over; an unended tag or quote ends the
// look, leaving it to the parser to report).
bool GM_XML_too_deep(std::string_view text);

// ---- Writer

// The declaration (UTF-8 in CJK mode, else iso-8859-1) and the start tag of VEXACM.
int GM_XML_BufInit(char* buffer, std::size_t capacity);
// "<name", " " and the escaped attribute text when given, ">".
int GM_XML_StartParentElement(char* buffer, std::size_t capacity, const char* name, const char* attributes);
// The start tag as above, the value escaped as text ("" for NULL), "</name>".
int GM_XML_WriteElement(char* buffer, std::size_t capacity, const char* name, const char* value,
                        const char* attributes);
int GM_XML_CloseParentElement(char* buffer, std::size_t capacity, const char* name);
int GM_XML_BufEnd(char* buffer, std::size_t capacity);
// Copies the first "<name>" ... "</name>" of source to the buffer. 1 with the buffer unchanged
// and "Found nothing to duplicate" when either tag is missing or the name has more than 60
// characters; 2 when the copy cannot be allocated or does not fit.
int GM_XML_DuplicateParentElement(const char* source, char* buffer, std::size_t capacity, const char* name);

int GM_xml_writeHeader(char* buffer, std::size_t capacity, const char* declaration);
int GM_xml_writeStartElem(char* buffer, std::size_t capacity, const char* name, const GM_xml_attribute* attributes);
int GM_xml_writeStartElemWithStringAttributes(char* buffer, std::size_t capacity, const char* name,
                                              const char* attributes);
int GM_xml_writeEndElem(char* buffer, std::size_t capacity, const char* name);
// length bytes of text, escaped as element text.
int GM_xml_writeCharacterData(char* buffer, std::size_t capacity, const char* text, int length);
// "='" the escaped value "'" (the apostrophe written as "&#39;").
int GM_xml_writeAttributeValue(char* buffer, std::size_t capacity, const char* value);
// A ready-made attribute text (name='value'), escaped as attribute text.
int GM_xml_writeAttributes(char* buffer, std::size_t capacity, const char* attributes);

// The n bytes of in escaped as element text into out, which has room for GM_XML_ESCAPE_MAX
// times n bytes (no terminator is written); the escaped length.
inline constexpr std::size_t GM_XML_ESCAPE_MAX = 6;
std::size_t GM_XML_escape_text(const char* in, std::size_t n, char* out);

// ---- Growable text
//
// The same pieces as the buffer writer above, byte for byte, appended to a text without a
// capacity: a reply of any size is built whole. Every operation appends the whole piece and gives
// 1, or 2 with the text unchanged when a name is NULL or memory is exhausted.
class GM_XML_TEXT {
public:
    int BufInit();
    int StartParentElement(const char* name, const char* attributes = nullptr);
    int WriteElement(const char* name, const char* value, const char* attributes = nullptr);
    int CloseParentElement(const char* name);
    int BufEnd();
    // As GM_XML_DuplicateParentElement: 1 with nothing appended when either tag is missing.
    int DuplicateParentElement(const char* source, const char* name);
    // Text appended as it is (no escaping).
    int Append(std::string_view raw);
    void clear() { text_.clear(); }
    // Drops what was appended after the first size bytes.
    void truncate(std::size_t size) {
        if (size < text_.size()) text_.resize(size);
    }
    // Room for size bytes before the text has to grow (1, or 2 when memory is exhausted).
    int reserve(std::size_t size);
    const std::string& str() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    std::size_t size() const { return text_.size(); }

private:
    // bound: the piece's longest size, or 0 when it is not known.
    template <typename Compose>
    int put(Compose compose, std::size_t bound = 0);
    std::string text_;
};

// ---- Readers (1 ok, 2 failure)

// The text of element inside parent (the last occurrence wins; text of nested elements is
// included) and the last attribute of it. Outputs are untouched when the element does not
// occur inside the parent.
int GM_XML_ParseByParentElement(const char* message, const char* element, const char* parent, char* text,
                                std::size_t text_capacity, char* attr_name, std::size_t attr_name_capacity,
                                char* attr_value, std::size_t attr_value_capacity);
// The same with the parent HEADER or BODY; 2 at once when an output is NULL.
int GM_XML_ParseHeader(const char* message, const char* element, char* text, std::size_t text_capacity,
                       char* attr_name, std::size_t attr_name_capacity, char* attr_value,
                       std::size_t attr_value_capacity);
int GM_XML_ParseBody(const char* message, const char* element, char* text, std::size_t text_capacity,
                     char* attr_name, std::size_t attr_name_capacity, char* attr_value,
                     std::size_t attr_value_capacity);

// Initialises list and appends one key/value entry (runtime/core/gm_param_entry.h: the name as
// written, the text) for every element inside parent that holds text or nothing; elements
// holding only other elements give none. An element with a name of 64 characters or more or
// a text of 2,048 or more is left out and the result is 2 (the other entries stay).
int GM_XML_ParseBuf2List(const char* message, const char* parent, ULVLIST_handle_typ* list);
int GM_XML_ParseBuf2ListByEncoding(const char* message, const char* parent, ULVLIST_handle_typ* list,
                                   const char* encoding);

// The texts of every element inside parent, read in one parse: Find gives for each name what
// GM_XML_ParseByParentElement gives as its text (the last occurrence, nested texts included,
// whole). A handler that asks for many elements of one message reads it once this way.
class GM_XML_CHILD_TEXTS {
public:
    // 1, or 2 when the message does not parse (the texts read up to the error stay).
    int Parse(const char* message, const char* parent);
    // false when the element does not occur inside the parent.
    bool Find(const char* element, std::string_view* text) const;

private:
    struct Child {
        std::string name;
        std::string text;
        bool open = false;
    };
    Child& child(const char* name);
    static void Start(void* data, const char* name, const char** atts);
    static void End(void* data, const char* name);
    static void Characters(void* data, const char* s, int len);
    std::vector<Child> children_;
    const char* parent_ = nullptr;
    bool in_parent_ = false;
    std::size_t open_ = 0;   // children whose element is open
    bool failed_ = false;    // memory ran out: the texts are incomplete
};

/*
 * Finds and replaces tagged values in definition texts, scans command patterns for "%%"
 * references, checks an application type against the configured list, and reads or rewrites whole
 * files. The tag functions share one search that yields the bounds of an element's content, and
 * they work out the positions of the tags from those bounds. Texts passed in are never changed:
 * results go to the caller's buffer or to a new malloc block.
 */
#include "runtime/agent/cm/ag_uda_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"

namespace {

const char kBlank[] = " ";

bool is_delimiter(char c) {
    // strchr also finds the closing NUL of its set, so without the first test the end of a text
    // would count as a delimiter.
    return c != '\0' && std::strchr("<>[]{}()=;~|:?.%+*/&^#@!,`\"'\\ \t\n", c) != nullptr;
}

std::string trimmed(const std::string& s) {
    // Only blanks are trimmed, not tabs. For "  AB " b is 2 and the last non-blank is at 3, giving
    // a length of 2.
    const std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The content bounds of the first element of tag: [*begin, *end); false when there is none.
bool element(const char* text, const char* tag, const char** begin, const char** end) {
    if (text == nullptr || tag == nullptr || std::strlen(tag) > static_cast<std::size_t>(AG_UDA_TAG_MAX)) {
        return false;
    }
    const std::string open = std::string("<") + tag + ">";
    const std::string close = std::string("</") + tag + ">";
    const char* o = std::strstr(text, open.c_str());
    // Both searches start at the beginning of the text, so "</T><T>x</T>" is refused: its first
    // closing tag precedes the opening one.
    const char* c = std::strstr(text, close.c_str());
    if (o == nullptr || c == nullptr || c < o + open.size()) return false;
    *begin = o + open.size();
    *end = c;
    return true;
}

}  // namespace

int AG_uda_checkCMList(const char* appl_type) {
    static const char* const kFn = "AG_uda_checkCMList";
    char value[GM_PARAM_GET_SIZE] = {};
    if (appl_type == nullptr || GM_PARAM_get("CONFIG", "CMLIST", value) != 1) return 2;
    // The added piece makes "*" match whatever is configured: "abc|def" is searched as "ABC",
    // "DEF" and "*".
    std::string list = std::string(value) + " | *";
    for (char& ch : list) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::size_t from = 0;
    while (from <= list.size()) {
        std::size_t bar = list.find('|', from);
        if (bar == std::string::npos) bar = list.size();
        if (trimmed(list.substr(from, bar - from)) == appl_type) {
            OS_DIAG_TRACE(4, "%s: Application type %s is in CM list", kFn, appl_type);
            return 1;
        }
        // After the last piece bar equals the list's size, so from ends one past it and the loop
        // stops.
        from = bar + 1;
    }
    return 2;
}

int AG_uda_locate_autoedit(const char* text, int start, char* name, std::size_t size) {
    if (name != nullptr && size > 0) name[0] = '\0';
    if (text == nullptr || start < 0 || static_cast<std::size_t>(start) > std::strlen(text)) return AG_UDA_NONE;
    const char* p = text + start;
    while ((p = std::strstr(p, "%%")) != nullptr) {
        const char next = p[2];
        if (next == '\0') return AG_UDA_NONE;
        if (next == '%') {
            // Moving one character lets the last two signs of a run start the reference: "%%%A"
            // gives offset 1 and the name "%%A".
            ++p;
            continue;
        }
        if (is_delimiter(next)) {
            p += 2;
            continue;
        }
        // The count starts past the "%%", which belongs to the name. In "x %%AB.c" the scan stops
        // at the dot with length 4, and the offset from 0 is 2.
        std::size_t length = 2;
        while (p[length] != '\0' && !is_delimiter(p[length])) ++length;
        if (name != nullptr && size > 0) {
            const std::size_t n = length < size ? length : size - 1;
            std::memcpy(name, p, n);
            name[n] = '\0';
        }
        // The offset counts from start, not from the beginning of the text, so a caller that
        // resumes a scan has to add its own start.
        return static_cast<int>(p - (text + start));
    }
    return AG_UDA_NONE;
}

const char* AG_uda_get_XML_value(const char* text, const char* tag, char* value, std::size_t size) {
    const char* b = nullptr;
    const char* e = nullptr;
    if (value != nullptr && size > 0) value[0] = '\0';
    if (!element(text, tag, &b, &e)) return nullptr;
    if (value != nullptr && size > 0) {
        std::size_t n = static_cast<std::size_t>(e - b);
        // Cutting the value does not move the returned position, which still lies after the
        // closing tag.
        if (n >= size) n = size - 1;
        std::memcpy(value, b, n);
        value[n] = '\0';
    }
    // The 3 covers the "</" and ">" around the tag name.
    return e + std::strlen(tag) + 3;
}

const char* AG_uda_blank_text() { return kBlank; }

char* AG_uda_find_XML_tag(const char* text, const char* tag) {
    const char* b = nullptr;
    const char* e = nullptr;
    if (!element(text, tag, &b, &e)) return nullptr;
    // Empty content never enters the loop and so counts as blank as well.
    bool blank = true;
    for (const char* p = b; p < e && blank; ++p) blank = std::isspace(static_cast<unsigned char>(*p)) != 0;
    // This text is static and must not reach free; callers tell it apart by comparing the pointer
    // with AG_uda_blank_text().
    if (blank) return const_cast<char*>(kBlank);
    // Steps back over "<", the name and ">". For "<AB>x</AB>" b is at 4, so from is at 0 and n
    // comes to 10.
    const char* from = b - std::strlen(tag) - 2;
    const std::size_t n = static_cast<std::size_t>(e + std::strlen(tag) + 3 - from);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, from, n);
    copy[n] = '\0';
    return copy;
}

int AG_uda_replace_XML_value(const char* text, const char* tag, const char* content, char** out) {
    static const char* const kFn = "AG_uda_replace_XML_value";
    if (out == nullptr) return 2;
    *out = nullptr;
    const char* b = nullptr;
    const char* e = nullptr;
    if (text == nullptr || tag == nullptr) return 2;
    if (!element(text, tag, &b, &e)) {
        const std::string open = std::string("<") + tag + ">";
        if (std::strstr(text, open.c_str()) == nullptr) {
            OS_DIAG_trace("%s: opening tag - '%s' not found", kFn, tag);
        } else {
            OS_DIAG_trace("%s: closing tag - '%s' not found", kFn, tag);
        }
        return 2;
    }
    // The head ends after the opening tag and the tail begins at the closing one, so both tags
    // survive. Putting "ab" into "<T>old</T>" takes 3 + 2 + 4 bytes and a NUL.
    const std::size_t head = static_cast<std::size_t>(b - text);
    const std::size_t middle = std::strlen(content != nullptr ? content : "");
    const std::size_t tail = std::strlen(e);
    const std::size_t total = head + middle + tail + 1;
    char* buffer = static_cast<char*>(std::malloc(total));
    if (buffer == nullptr) {
        OS_DIAG_trace("%s: Unable to allocate memory size %d for out_buff", kFn, static_cast<int>(total));
        return 2;
    }
    std::memcpy(buffer, text, head);
    std::memcpy(buffer + head, content != nullptr ? content : "", middle);
    std::memcpy(buffer + head + middle, e, tail + 1);
    *out = buffer;
    return 1;
}

int AG_uda_Read_file_into_buffer(const char* path, char** out) {
    if (out == nullptr) return 2;
    *out = nullptr;
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    // The size found here sets the allocation, so the status has to be read before the file is
    // opened.
    if (path == nullptr || OS_FILE_stat(path, &size, &spare, cdate, mdate) != 1) return 2;
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 12) != 1) return 2;
    char* buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
    if (buffer == nullptr) {
        OS_FILE_fclose(file);
        return 2;
    }
    std::size_t count = 0;
    OS_FILE_fread(buffer, size, &count, file);
    OS_FILE_fclose(file);
    // The NUL follows the bytes actually read, since after a short read the rest of the buffer is
    // unset.
    buffer[count < size ? count : size] = '\0';
    *out = buffer;
    return 1;
}

int AG_UDA_write_buffer_into_file(const char* path, const char* text) {
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    // The size and dates are not used; the call only makes sure that the file exists before it is
    // opened for writing.
    if (path == nullptr || text == nullptr || OS_FILE_stat(path, &size, &spare, cdate, mdate) != 1) return 2;
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 10) != 1) return 2;
    const int rc = OS_FILE_fwrite(text, std::strlen(text), file);
    // The file is closed whether or not the write succeeded, and only then is the result reduced
    // to 1 or 2.
    OS_FILE_fclose(file);
    return rc == 1 ? 1 : 2;
}

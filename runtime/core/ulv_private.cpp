/*
 * Decides which names hold private values and masks those values in plain texts and in XML. The
 * name check picks candidates from a table indexed by the first character, built at compile time,
 * and compares just those; the entry check adds the private tables, and the value and XML
 * functions build on these checks. The XML pass walks the text once from left to right, copying
 * what is public and putting the mask in place of the rest, and it accepts text that breaks off
 * anywhere. A separate short list with its own case-sensitive lookup serves the callers that print
 * attributes.
 */
#include "runtime/core/ulv_private.h"

#include <strings.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A name added here enters the letter table by itself; the static_assert below stops the build
// when it does not start with an upper-case letter or its letter already has three names.
constexpr const char* kPrivateNames[] = {"PASSWORD",     "PASSWORD_KEY",        "KEY_PASSPHRASE",
                                         "INSTREAM_SCRIPT", "SAPR3-PASSWD",       "BLOWFISHKEY_DEFAULT",
                                         "BLOWFISHKEY_CURRENT", "MAIL_PASSWORD"};
constexpr const char* kPrivateTables[] = {"PASSWRDS"};

constexpr std::size_t kPrivateNameCount = sizeof kPrivateNames / sizeof kPrivateNames[0];

// A private name's first letter in lower case (every private name starts with a letter).
constexpr unsigned char lower_first(const char* name) { return static_cast<unsigned char>(name[0] | 0x20); }

// The private names of each first letter (in either case), as indexes ending with -1: most names
// start with a letter no private name starts with and are passed over at once, the others are
// compared with a name or two. The check runs for every value a trace, a table walk or a reply
// writes.
constexpr std::size_t kNamesPerLetter = 3;
// Each row has one slot more than the names allowed, so at least one -1 remains as its end.
// PASSWORD and PASSWORD_KEY have indexes 0 and 1, so the rows of 'P' and 'p' both hold 0, 1, -1,
// -1.
constexpr auto kPrivateByLetter = [] {
    std::array<std::array<signed char, kNamesPerLetter + 1>, 256> by_letter{};
    for (auto& names : by_letter) names.fill(-1);
    for (std::size_t i = 0; i < kPrivateNameCount; ++i) {
        for (const unsigned char c : {lower_first(kPrivateNames[i]), static_cast<unsigned char>(lower_first(kPrivateNames[i]) & ~0x20)}) {
            auto& names = by_letter[c];
            std::size_t k = 0;
            while (names[k] >= 0) ++k;
            names[k] = static_cast<signed char>(i);
        }
    }
    return by_letter;
}();

// Upper-case first letters matter because setting or clearing bit 0x20 changes the case of a
// letter only; the count keeps the -1 that ends a row from being overwritten.
constexpr bool few_names_per_letter() {
    for (std::size_t i = 0; i < kPrivateNameCount; ++i) {
        const char c = kPrivateNames[i][0];
        if (!(c >= 'A' && c <= 'Z')) return false;
        std::size_t count = 0;
        for (const char* name : kPrivateNames) count += name[0] == c ? 1 : 0;
        if (count > kNamesPerLetter) return false;
    }
    return true;
}
static_assert(few_names_per_letter(), "a private name not starting with an upper-case letter, or more names of one "
                                      "first letter than the table holds");

// name equals the private name (upper case) in any case. Letters are compared with their case bit
// set; the few names that pass that way are compared properly.
bool same_name(const char* name, const char* private_name) {
    std::size_t i = 1;   // the first letters are equal
    for (; private_name[i] != '\0'; ++i) {
        // A name that ends early stops here, before anything behind its NUL is read: NUL gives
        // 0x20, which no character of the private names gives.
        if ((name[i] | 0x20) != (private_name[i] | 0x20)) return false;
    }
    // The bit comparison lets some unequal characters through, such as 0x13 for '3', so strcasecmp
    // has the last word. The end test keeps PASSWORD from matching the longer PASSWORD_KEY, which
    // is then found as the next candidate of the same row.
    return name[i] == '\0' && ::strcasecmp(name, private_name) == 0;
}

}  // namespace

bool ULVAPI_UTILS_is_private_name(const char* name) {
    if (name == nullptr) return false;
    // Auto-edit variables carry their name behind "%%".
    if (name[0] == '%' && name[1] == '%') name += 2;
    // An empty name selects the row of NUL, which holds no index, so the answer is false.
    for (const signed char i : kPrivateByLetter[static_cast<unsigned char>(name[0])]) {
        if (i < 0) break;
        if (same_name(name, kPrivateNames[i])) return true;
    }
    return false;
}

bool ULVAPI_UTILS_may_be_private_name(char first) {
    // A single '%' may be the start of "%%", so it has to count as possible; the full check
    // decides.
    return first == '%' || kPrivateByLetter[static_cast<unsigned char>(first)][0] >= 0;
}

bool ULVAPI_UTILS_is_private_entry(const char* table, const char* name) {
    if (table != nullptr) {
        for (const char* t : kPrivateTables) {
            // A private table settles the matter before the name is looked at, so even a null name
            // is private there.
            if (::strcasecmp(table, t) == 0) return true;
        }
    }
    return ULVAPI_UTILS_is_private_name(name);
}

// Returns either the constant mask or the caller's own pointer, not a copy, so the result lasts no
// longer than value does.
const char* ULVAPI_UTILS_traceable_value(const char* table, const char* name, const char* value) {
    if (ULVAPI_UTILS_is_private_entry(table, name)) return ULVAPI_UTILS_PRIVATE_TEXT;
    return value != nullptr ? value : "";
}

namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The copy supplies the NUL that the name check reads up to; a view into the XML text has none at
// its end.
bool private_name(std::string_view name) { return ULVAPI_UTILS_is_private_name(std::string(name).c_str()); }

bool same_nocase(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}

// Where the element name's closing tag "</name" + white space + ">" starts at or after from;
// npos when there is none.
std::size_t closing_tag(std::string_view xml, std::string_view name, std::size_t from) {
    for (std::size_t at = xml.find("</", from); at != std::string_view::npos; at = xml.find("</", at + 2)) {
        // The name must be followed by white space or '>', so "</PASSWORD_KEY>" does not close
        // PASSWORD. The comparison heeds case, as XML names do.
        if (xml.compare(at + 2, name.size(), name) != 0) continue;
        std::size_t p = at + 2 + name.size();
        while (p < xml.size() && xml_space(xml[p])) ++p;
        if (p < xml.size() && xml[p] == '>') return at;
    }
    return std::string_view::npos;
}

// Copies the comment or CDATA section that starts at lt to out whole; returns where it ends.
std::size_t copy_special(std::string_view xml, std::size_t lt, std::string& out) {
    std::string_view end_mark = xml.compare(lt, 4, "<!--") == 0 ? "-->" : "]]>";
    std::size_t end = xml.find(end_mark, lt + 4);
    // A section that is not closed runs to the end of the text.
    end = end == std::string_view::npos ? xml.size() : end + end_mark.size();
    out.append(xml.substr(lt, end - lt));
    return end;
}

}  // namespace

std::string ULVAPI_UTILS_traceable_xml(std::string_view xml) {
    constexpr std::size_t npos = std::string_view::npos;
    const std::size_t n = xml.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t lt = xml.find('<', i);
        if (lt == npos) {
            out.append(xml.substr(i));
            break;
        }
        out.append(xml.substr(i, lt - i));
        // Comments and CDATA come before the tag handling because they may contain '<' and '>'
        // that do not belong to tags.
        if (xml.compare(lt, 4, "<!--") == 0 || xml.compare(lt, 9, "<![CDATA[") == 0) {
            i = copy_special(xml, lt, out);
            continue;
        }
        std::size_t p = lt + 1;
        // Closing tags, processing instructions and declarations are copied up to their first '>'.
        if (p < n && (xml[p] == '/' || xml[p] == '?' || xml[p] == '!')) {
            const std::size_t gt = xml.find('>', p);
            const std::size_t end = gt == npos ? n : gt + 1;
            out.append(xml.substr(lt, end - lt));
            i = end;
            continue;
        }
        while (p < n && !xml_space(xml[p]) && xml[p] != '/' && xml[p] != '>') ++p;
        const std::string_view element = xml.substr(lt + 1, p - lt - 1);

        // The attributes: name, and the span of the value.
        struct Attr {
            std::string_view name;
            std::size_t begin, end;
        };
        std::vector<Attr> attrs;
        std::size_t gt = npos;
        // Quoted values are skipped as a whole, so a '>' inside quotes does not end the tag. If
        // the text breaks off first, gt stays npos and the tag reaches to the end.
        while (p < n) {
            const char c = xml[p];
            if (c == '>') {
                gt = p;
                break;
            }
            if (xml_space(c) || c == '/') {
                ++p;
                continue;
            }
            const std::size_t name_at = p;
            while (p < n && !xml_space(xml[p]) && xml[p] != '=' && xml[p] != '>' && xml[p] != '/') ++p;
            const std::string_view name = xml.substr(name_at, p - name_at);
            while (p < n && xml_space(xml[p])) ++p;
            // A name without '=' has no value to mask and is not recorded.
            if (p >= n || xml[p] != '=') {
                if (p == name_at) ++p;
                continue;
            }
            ++p;
            while (p < n && xml_space(xml[p])) ++p;
            // The span leaves out the quotes, so they survive the masking. A value whose quote is
            // missing at the end extends to the end of the text.
            std::size_t begin = p, end;
            if (p < n && (xml[p] == '"' || xml[p] == '\'')) {
                const char quote = xml[p];
                begin = p + 1;
                end = xml.find(quote, begin);
                if (end == npos) end = n;
                p = end < n ? end + 1 : n;
            } else {
                while (p < n && !xml_space(xml[p]) && xml[p] != '>') ++p;
                end = p;
            }
            attrs.push_back({name, begin, end});
        }
        bool named_private = false, has_value = false;
        // This needs a pass of its own before anything is written, because value may stand before
        // name, as in <Parameter value='x' name='PASSWORD'/>.
        for (const Attr& a : attrs) {
            if (same_nocase(a.name, "name") && private_name(xml.substr(a.begin, a.end - a.begin))) named_private = true;
            if (same_nocase(a.name, "value")) has_value = true;
        }
        const std::size_t tag_end = gt == npos ? n : gt + 1;
        // from marks what has been copied so far: the text up to a private value is copied, the
        // mask written, and copying goes on behind the value. name='PASSWORD' value='x' becomes
        // name='PASSWORD' value='Private Data'.
        std::size_t from = lt;
        for (const Attr& a : attrs) {
            if (private_name(a.name) || (named_private && same_nocase(a.name, "value"))) {
                out.append(xml.substr(from, a.begin - from));
                out += ULVAPI_UTILS_PRIVATE_TEXT;
                from = a.end;
            }
        }
        out.append(xml.substr(from, tag_end - from));
        i = tag_end;
        // A tag that is cut short or closes itself has no content to mask.
        if (gt == npos || xml[gt - 1] == '/') continue;
        if (private_name(element) || (named_private && !has_value)) {
            // Scanning resumes at the closing tag, which the next round copies. Empty content gets
            // the mask too, so the trace does not show that it was empty.
            const std::size_t close = closing_tag(xml, element, i);
            out += ULVAPI_UTILS_PRIVATE_TEXT;
            i = close == npos ? n : close;
        }
    }
    return out;
}

namespace {
constexpr const char* kPrivateKeys[] = {"PASSWORD", "PASSWORD_KEY", "KEY_PASSPHRASE", "INSTREAM_SCRIPT", nullptr};
}  // namespace

const char* const* GM_PARAM_get_private_keys() { return kPrivateKeys; }

int GM_PARAM_is_public_key(const char* name, const char* const* names) {
    if (name == nullptr || names == nullptr) return 1;
    for (const char* const* n = names; *n != nullptr; ++n) {
        // Case counts here, unlike in the private name check: "password" gives 1 although
        // ULVAPI_UTILS_is_private_name accepts it.
        if (std::strcmp(name, *n) == 0) return 2;
    }
    return 1;
}

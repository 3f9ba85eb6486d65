// The locale kit over iconv.
#include "runtime/platform/plat_locale.h"

#include <iconv.h>
#include <langinfo.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace plat {

struct Locale {
    std::string encoding;
};

struct Converter {
    iconv_t cd;
};

namespace {

constexpr const char* kUtf16 = "UTF-16LE";

// An empty string is not a number: for the name "." this keeps locale_encoding_for from answering
// a bare "CP". The cast is needed because isdigit is undefined for negative values, which bytes
// above 0x7F are where char is signed.
bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    }
    return true;
}

const char* encoding_or_utf16(const Locale* l) { return l != nullptr ? l->encoding.c_str() : kUtf16; }

// The descriptors of one thread, by their pair of encodings (the last few used): opening one
// finds and links the conversion's steps, which costs more than converting most texts. A
// descriptor taken again is set back to its initial state first, so each conversion starts as
// with a fresh one whatever the last one left.
class Descriptors {
public:
    Descriptors() = default;
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    // The set is thread_local in run_iconv, so this runs at thread exit. Copying is deleted
    // because two copies would close the same descriptors twice.
    ~Descriptors() {
        for (Entry& e : entries_) ::iconv_close(e.cd);
    }

    iconv_t get(const char* to, const char* from) {
        for (Entry& e : entries_) {
            if (e.to == to && e.from == from) {
                ::iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
                return e.cd;
            }
        }
        iconv_t cd = ::iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
        // With eight pairs kept, the one opened first is closed and erased; Entry does not close
        // its own descriptor. A hit does not move an entry, so age counts from opening.
        if (entries_.size() >= kKept) {
            ::iconv_close(entries_.front().cd);
            entries_.erase(entries_.begin());
        }
        entries_.push_back(Entry{to, from, cd});
        return cd;
    }

private:
    static constexpr std::size_t kKept = 8;
    struct Entry {
        std::string to;
        std::string from;
        iconv_t cd;
    };
    std::vector<Entry> entries_;
};

// Runs one whole conversion; the bytes written, or -1.
long run_iconv(const char* to, const char* from, char* out, std::size_t out_bytes, const char* in,
               std::size_t in_bytes) {
    // An iconv descriptor carries conversion state and must not be used by two threads at once; a
    // set per thread needs no lock.
    thread_local Descriptors descriptors;
    iconv_t cd = descriptors.get(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    char* src = const_cast<char*>(in);
    char* dst = out;
    std::size_t left_out = out_bytes;
    std::size_t r = ::iconv(cd, &src, &in_bytes, &dst, &left_out);
    // Stateful encodings such as ISO-2022-JP need a closing sequence back to their initial state;
    // this call writes it and can fail for lack of room too. A character cut off at the end of the
    // input already gave -1 above, unlike in convert_buffer.
    if (r != static_cast<std::size_t>(-1)) r = ::iconv(cd, nullptr, nullptr, &dst, &left_out);
    if (r == static_cast<std::size_t>(-1)) return -1;
    return static_cast<long>(out_bytes - left_out);
}

}  // namespace

int locale_kit_init(const char*, unsigned) { return 0; }
int locale_kit_terminate() { return 0; }

std::string locale_encoding_for(const char* name) {
    if (name == nullptr || *name == '\0') return {};
    // The two special names go first: the general rule would turn ".Latin1" into "Latin1". The
    // comparison is exact, so ".utf-8" falls through and becomes "utf-8".
    if (std::strcmp(name, ".UTF-8") == 0) return "UTF-8";
    if (std::strcmp(name, ".Latin1") == 0) return "ISO-8859-1";
    const char* rest = name[0] == '.' ? name + 1 : name;
    if (all_digits(rest)) return std::string("CP") + rest;
    return rest;
}

Locale* locale_get(const char* name, int options, int* error) {
    int dummy = 0;
    int& err = error != nullptr ? *error : dummy;
    err = 0;
    std::string encoding;
    // kLocaleCurrent is accepted only with an empty name; with any other it ends in
    // kLocaleErrOption. nl_langinfo answers for the locale the process has set, not for the
    // environment directly.
    if (options == kLocaleCurrent && (name == nullptr || *name == '\0')) {
        encoding = ::nl_langinfo(CODESET);
    } else if (options == kLocaleByName) {
        encoding = locale_encoding_for(name);
    } else {
        err = kLocaleErrOption;
        return nullptr;
    }
    if (encoding.empty()) {
        err = kLocaleErrCodePage;
        return nullptr;
    }
    iconv_t probe = ::iconv_open("UTF-8", encoding.c_str());
    if (probe == reinterpret_cast<iconv_t>(-1)) {
        err = kLocaleErrCodePage;
        return nullptr;
    }
    ::iconv_close(probe);
    auto* l = new (std::nothrow) Locale;
    if (l == nullptr) {
        err = kLocaleErrMemory;
        return nullptr;
    }
    l->encoding = std::move(encoding);
    return l;
}

int locale_release(Locale* locale, int) {
    if (locale == nullptr) return -1;
    delete locale;
    return 0;
}

const char* locale_encoding(const Locale* locale) { return locale != nullptr ? locale->encoding.c_str() : ""; }

long convert_string(Locale* target, char* out, long out_size, Locale* source, const char* in, long in_len, int) {
    if (target == nullptr || source == nullptr || out == nullptr || out_size <= 0 || in == nullptr || in_len < 0)
        return -1;
    long n = run_iconv(target->encoding.c_str(), source->encoding.c_str(), out,
                       static_cast<std::size_t>(out_size - 1), in, static_cast<std::size_t>(in_len));
    // One byte was held back for this NUL. On -1 out becomes an empty string even if some bytes
    // were written: "abcd" into out_size 4 has room for 3 bytes, fails, and leaves out[0] as NUL.
    out[n < 0 ? 0 : n] = '\0';
    return n;
}

long string_to_utf16(char16_t* out, long out_units, Locale* source, const char* in, long in_len, int) {
    if (source == nullptr || out == nullptr || out_units <= 0 || in == nullptr || in_len < 0) return -1;
    long n = run_iconv(kUtf16, source->encoding.c_str(), reinterpret_cast<char*>(out),
                       static_cast<std::size_t>(out_units - 1) * sizeof(char16_t), in,
                       static_cast<std::size_t>(in_len));
    // The -1 is tested before dividing, because -1 / 2 is 0 and would pass for an empty result.
    // With out_units 8 the conversion gets 14 bytes; "abc" fills 6 of them, giving 3.
    long units = n < 0 ? -1 : n / static_cast<long>(sizeof(char16_t));
    out[units < 0 ? 0 : units] = u'\0';
    return units;
}

long utf16_to_string(Locale* target, char* out, long out_size, const char16_t* in, long in_units, int) {
    if (target == nullptr || out == nullptr || out_size <= 0 || in == nullptr || in_units < 0) return -1;
    long n = run_iconv(target->encoding.c_str(), kUtf16, out, static_cast<std::size_t>(out_size - 1),
                       reinterpret_cast<const char*>(in), static_cast<std::size_t>(in_units) * sizeof(char16_t));
    out[n < 0 ? 0 : n] = '\0';
    return n;
}

// The converter has a descriptor of its own, outside the per-thread set, so conversion state
// carries over between convert_buffer calls. It keeps no reference to either locale, so they may
// be released first.
Converter* converter_open(Locale* target, Locale* source, void*) {
    iconv_t cd = ::iconv_open(encoding_or_utf16(target), encoding_or_utf16(source));
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    auto* c = new (std::nothrow) Converter{cd};
    if (c == nullptr) ::iconv_close(cd);
    return c;
}

int converter_close(Converter* converter, int) {
    if (converter == nullptr) return -1;
    // The object is freed whatever iconv_close answers, so the pointer is dead even after -1.
    int rc = ::iconv_close(converter->cd);
    delete converter;
    return rc == 0 ? 0 : -1;
}

long convert_buffer(Converter* converter, char** out, std::size_t* out_size, const char** in, std::size_t* in_len,
                    int) {
    if (converter == nullptr || out == nullptr || *out == nullptr || out_size == nullptr || in == nullptr ||
        *in == nullptr || in_len == nullptr)
        return -1;
    std::size_t before = *out_size;
    char* src = const_cast<char*>(*in);
    std::size_t r = ::iconv(converter->cd, &src, in_len, out, out_size);
    *in = src;
    // UTF-8 input of "a" and a lone 0xC3, going to UTF-16, returns 2 with *in_len at 1. On -1 the
    // pointers and sizes have still moved past what was converted.
    if (r == static_cast<std::size_t>(-1) && errno != EINVAL) return -1;
    return static_cast<long>(before - *out_size);
}

std::string utf16_to_utf8(const char16_t* text) {
    std::string s;
    if (text == nullptr) return s;
    for (std::size_t i = 0; text[i] != u'\0'; ++i) {
        char32_t c = text[i];
        // Reading text[i + 1] stays inside the string: text[i] is not the NUL, so the next unit is
        // at worst the NUL, which fails the range test.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Only the lone surrogate is consumed, so D800 followed by 'A' gives "?A".
            s += '?';
            continue;
        }
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

}  // namespace plat

/*
 * Converts, formats, prints and reads text for the process, through a table of kit functions when
 * one is set and through the C library and the UTF-8 code here otherwise. An operation fetches its
 * slot and its locale at the moment of the call and takes its fallback when either is missing, so
 * one operation can use the kit while another does not. Formatted output runs from the printers
 * through vprint to a writer, which picks a cached kit stream or a plain FILE. The shared state is
 * a set of separate atomics, with no consistent view across them, so start and end must not
 * overlap with calls that use them. The kit has to be set before TAVO_Nls_Init can succeed, and
 * TAVO_Nls_Term clears it again.
 */
#include "runtime/comm/inhouse/tavo_nls.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/comm/inhouse/tavo_string.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/platform/plat_console.h"

namespace {

// Limit in bytes for one formatted print, terminator included. vprint keeps two buffers of this
// size on the stack, and to_output relies on its second buffer being this long.
constexpr int kPrintBuffer = 4096;
// Longest catalogue text, terminator not counted, so the buffers are declared one larger. The same
// number limits UTF-16 units in the wide lookup and bytes in the narrow ones.
constexpr int kMessageChars = 256;

std::atomic<const TAVO_KIT*> g_kit{nullptr};
std::atomic<void*> g_utf8_locale{nullptr};
std::atomic<void*> g_locale{nullptr};
std::atomic<void*> g_catalogue{nullptr};
std::atomic<void*> g_in_stream{nullptr};
std::atomic<void*> g_out_stream{nullptr};
std::atomic<void*> g_err_stream{nullptr};
// Used by TAVO_Nls_WriteOut only when there is no kit stream to write to. It is null until
// TAVO_Nls_Init or TAVO_Nls_AttachOutput sets it, and until then plain output answers -1.
std::atomic<std::FILE*> g_output_file{nullptr};
std::atomic<bool> g_initialised{false};
std::mutex g_stream_mutex;   // making a stream lazily

std::atomic<TAVO_NlsKeySource> g_key_source{nullptr};
std::atomic<void*> g_key_context{nullptr};

// The slot n of the kit in force, or null when there is no kit or the slot is empty.
template <typename Fn>
Fn slot(int n) {
    // The cast is unchecked: Fn must be the signature that the header gives for slot n, and n must
    // lie in 0 to 25. Callers test the result for null before calling it.
    const TAVO_KIT* kit = g_kit.load();
    if (kit == nullptr) return nullptr;
    return reinterpret_cast<Fn>(kit->slot[n]);
}

// ---- our own UTF-8 <-> UTF-16 conversion ----

// Decodes one code point; a malformed sequence yields U+FFFD and consumes one byte.
char32_t decode_utf8(const unsigned char*& p) {
    const unsigned char c = *p;
    int extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        ++p;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        ++p;
        return 0xFFFD;
    }
    // The bytes E2 82 AC start with cp = 2, become 0x82 after the second byte and 0x20AC after the
    // third. A terminator inside a sequence is no continuation byte, so the loop stops there and
    // never reads past the end of the text.
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so decoding resumes at the very next byte. A text
            // that ends after E2 82 therefore gives two replacement characters, one for each byte.
            ++p;
            return 0xFFFD;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Smallest code point that needs this many extra bytes; anything lower is an overlong form. C0
    // 80 decodes to 0, which is below 0x80, and is rejected, so no zero character can come out of
    // the middle of a text.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++p;
        return 0xFFFD;
    }
    p += extra + 1;
    return cp;
}

// Answers the units written including the terminator, so an empty or null text gives 1 and an
// unusable buffer gives 0. Text that does not fit is cut without any sign in the result.
int utf8_to_utf16(char16_t* out, int size, const char* text) {
    if (out == nullptr || size <= 0) return 0;
    int n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text == nullptr ? "" : text);
    while (*p != 0) {
        const char32_t cp = decode_utf8(p);
        const int units = cp >= 0x10000 ? 2 : 1;
        // One unit is kept back for the terminator, and a surrogate pair is written whole or not
        // at all. With size 3, one pair fits exactly; with size 2 it is left out.
        if (n + units > size - 1) break;
        if (units == 2) {
            // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            out[n++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(cp);
        }
    }
    out[n] = 0;
    return n + 1;
}

// A negative count reads up to the zero unit. Otherwise exactly count units are converted, and a
// zero among them is written as a zero byte. The result counts the bytes including the terminator.
int utf16_to_utf8(char* out, int size, const char16_t* wide, int count) {
    if (out == nullptr || size <= 0) return 0;
    int n = 0;
    if (wide != nullptr) {
        for (int i = 0; count < 0 ? wide[i] != 0 : i < count; ++i) {
            char32_t cp = wide[i];
            // Looking one unit ahead stays within the text: with a count the index is checked, and
            // without one the current unit is not zero, so at worst the next is the terminator.
            if (cp >= 0xD800 && cp <= 0xDBFF && (count < 0 || i + 1 < count) && wide[i + 1] >= 0xDC00 &&
                wide[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
                ++i;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                // A surrogate without its partner has no valid UTF-8 form, so it is replaced and
                // takes three bytes.
                cp = 0xFFFD;
            }
            char b[4];
            int len = 0;
            if (cp < 0x80) {
                b[len++] = static_cast<char>(cp);
            } else if (cp < 0x800) {
                b[len++] = static_cast<char>(0xC0 | (cp >> 6));
                b[len++] = static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                b[len++] = static_cast<char>(0xE0 | (cp >> 12));
                b[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                b[len++] = static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                b[len++] = static_cast<char>(0xF0 | (cp >> 18));
                b[len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                b[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                b[len++] = static_cast<char>(0x80 | (cp & 0x3F));
            }
            // The character is encoded in b first, so that the output ends between characters and
            // never within one. Conversion stops at the first character that does not fit, even if
            // a shorter one follows.
            if (n + len > size - 1) break;
            std::memcpy(out + n, b, static_cast<std::size_t>(len));
            n += len;
        }
    }
    out[n] = 0;
    return n + 1;
}

// The text must not be null. The copy comes from malloc and belongs to the caller, who also has to
// expect null when memory runs out.
char16_t* wide_dup(const char16_t* w) {
    std::size_t n = 0;
    while (w[n] != 0) ++n;
    auto* copy = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
    if (copy != nullptr) std::memcpy(copy, w, (n + 1) * sizeof(char16_t));
    return copy;
}

// ---- formatting ----

int format_in(void* locale, char* buffer, int size, const char* format, va_list args) {
    auto fmt = locale != nullptr ? slot<TAVO_KitFormat>(TAVO_KIT_FORMAT) : nullptr;
    if (fmt != nullptr) {
        const int n = fmt(locale, buffer, size, format, -1, 8, args);
        // A negative result or one that reaches the buffer size means the text may lack its
        // terminator, so the last byte is forced to zero. The result itself is passed on
        // unchanged, which lets the caller notice the overflow.
        if (buffer != nullptr && size > 0 && (n < 0 || n >= size)) buffer[size - 1] = '\0';
        return n;
    }
    return TAVO_Str_VFormat(buffer, size, format, args);
}

// Converts UTF-8 text for output when a current locale exists; answers the text to write.
const char* to_output(const char* utf8, char* second) {
    // The answer points either at the caller's own text or at second, so both must outlive the use
    // of it.
    if (g_locale.load() == nullptr || slot<TAVO_KitConvert>(TAVO_KIT_CONVERT) == nullptr) return utf8;
    TAVO_Nls_Utf8ToLocal(second, kPrintBuffer, utf8);
    return second;
}

using Writer = int (*)(const char*, int);

// Formats into a local buffer, converts UTF-8 to the locale's encoding if asked, and passes the
// text to the writer. The result is the formatter's count, taken before conversion; what the
// writer answers is dropped.
int vprint(Writer write, void* locale, bool from_utf8, const char* format, va_list args) {
    char buffer[kPrintBuffer];
    const int n = format_in(locale, buffer, kPrintBuffer, format, args);
    if (n <= 0) return n;   // nothing fitted, or nothing to write
    const char* text = buffer;
    char second[kPrintBuffer];
    if (from_utf8) text = to_output(buffer, second);
    // The length is measured again because conversion can change the number of bytes, and because
    // n can exceed what the buffer holds.
    write(text, static_cast<int>(std::strlen(text)));
    return n;
}

// ---- stream functions handed to the kit ----

int stream_write(void* file, const char* bytes, int n) {
    // An empty request is answered like a failed one. A partial write is answered with the bytes
    // that did go out.
    if (n <= 0) return -2;
    const std::size_t written = std::fwrite(bytes, 1, static_cast<std::size_t>(n), static_cast<std::FILE*>(file));
    return written == 0 ? -2 : static_cast<int>(written);
}

// Reads up to n bytes, stopping after a line feed, so that console input does not wait for
// bytes that were never typed.
int stream_read(void* file, char* buffer, int n) {
    auto* f = static_cast<std::FILE*>(file);
    int count = 0;
    while (count < n) {
        const int c = std::fgetc(f);
        if (c == EOF) break;
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    // Bytes already read are handed over first, so a last line without a line feed still arrives
    // as data. The end or an error is answered only by a call that got no byte at all.
    if (count > 0) return count;
    if (std::ferror(f) != 0) {
        // The error mark stays on the FILE until it is cleared; left in place, it would make a
        // later plain end of input look like an error.
        std::clearerr(f);
        return -2;
    }
    return -1;
}

// The read and write functions have different signatures but travel through one generic pointer
// type. The mode tells the kit which of them it holds, so function and mode must be chosen
// together.
void* make_stream(void* locale, std::FILE* file, bool write) {
    auto make = slot<TAVO_KitMakeStream>(TAVO_KIT_MAKE_STREAM);
    if (make == nullptr || locale == nullptr) return nullptr;
    auto io = write ? reinterpret_cast<TAVO_KIT_SLOT>(stream_write) : reinterpret_cast<TAVO_KIT_SLOT>(stream_read);
    return make(locale, io, file, write ? TAVO_KIT_STREAM_WRITE : TAVO_KIT_STREAM_READ);
}

// Answers the stream in the holder, making it on first use. The first load avoids the lock once a
// stream exists, and the second, under the lock, keeps two threads from making one each.
void* lazy_stream(std::atomic<void*>& holder, std::FILE* file, bool write) {
    void* s = holder.load();
    if (s != nullptr) return s;
    std::lock_guard<std::mutex> lock(g_stream_mutex);
    s = holder.load();
    if (s == nullptr) {
        s = make_stream(g_locale.load(), file, write);
        // A failed attempt stores null, so the next call tries again.
        holder.store(s);
    }
    return s;
}

// Writes text character by character through a kit stream; answers the bytes written.
int write_stream(void* stream, const char* text, int length) {
    void* locale = g_locale.load();
    auto char_len = slot<TAVO_KitCharLength>(TAVO_KIT_CHAR_LENGTH);
    auto write_char = slot<TAVO_KitWriteChar>(TAVO_KIT_WRITE_CHAR);
    auto flush = slot<TAVO_KitFlushStream>(TAVO_KIT_FLUSH_STREAM);
    // Measuring and writing characters are indispensable here, whereas a kit without a flush
    // function can still write.
    if (char_len == nullptr || write_char == nullptr) return -1;
    int written = 0;
    // Length is an upper bound, since a terminator ends the text earlier. The bound is tested only
    // between characters, so one that begins before it is written as a whole.
    for (int i = 0; i < length && text[i] != '\0';) {
        int n = char_len(locale, text + i, 0);
        // A character the kit cannot measure counts as one byte, because a step of zero would
        // never end the loop.
        if (n <= 0) n = 1;
        // A character that could not be written is skipped and not counted, so a result below the
        // length points to a loss.
        if (write_char(stream, locale, text + i, 0) != 0) written += n;
        i += n;
    }
    if (flush != nullptr) flush(stream, locale, 0);
    return written;
}

// Writes at most length bytes, stopping at a terminator, and flushes each time. A negative length
// is turned into 0 because printf takes a negative precision as none at all and would print the
// whole text.
int write_plain(std::FILE* file, const char* text, int length) {
    if (file == nullptr || text == nullptr) return -1;
    const int n = std::fprintf(file, "%.*s", length < 0 ? 0 : length, text);
    std::fflush(file);
    return n;
}

// The exchange empties the holder before closing, so a stream is handed to the kit for closing
// once. The kit and the current locale must still be set at this point, since both are needed for
// the call.
void close_stream(std::atomic<void*>& holder, std::uint32_t mode) {
    void* s = holder.exchange(nullptr);
    auto close = slot<TAVO_KitCloseStream>(TAVO_KIT_CLOSE_STREAM);
    if (s != nullptr && close != nullptr) close(s, g_locale.load(), mode);
}

int next_key() {
    TAVO_NlsKeySource source = g_key_source.load();
    if (source != nullptr) return source(g_key_context.load());
    // The reader may wait for a key, so the stars or prompt still held in the stdout buffer have
    // to be shown first.
    std::fflush(stdout);
    return plat::console_read_key(0);
}

// Opens the current locale, its UTF-8 variant and the catalogue; 0 or -1.
int open_locales() {
    const char* home = std::getenv("WARDEX_HOME");
    if (g_kit.load() == nullptr) return -1;
    auto open_locale = slot<TAVO_KitOpenLocale>(TAVO_KIT_OPEN_LOCALE);
    auto info = slot<TAVO_KitLocaleInfo>(TAVO_KIT_LOCALE_INFO);
    auto test = slot<TAVO_KitTestLocale>(TAVO_KIT_TEST_LOCALE);
    auto release = slot<TAVO_KitReleaseLocale>(TAVO_KIT_RELEASE_LOCALE);
    auto open_cat = slot<TAVO_KitOpenCatalogue>(TAVO_KIT_OPEN_CATALOGUE);
    // These three are required. The release and catalogue functions are optional and are tested
    // where they are used.
    if (open_locale == nullptr || info == nullptr || test == nullptr) return -1;
    // A locale handed over earlier is kept, and one is opened only when none is set.
    if (g_locale.load() == nullptr) {
        int error = 0;
        void* locale = open_locale(nullptr, 2, &error);
        if (error != 0 || locale == nullptr) return -1;
        g_locale.store(locale);
    }
    void* locale = g_locale.load();
    char item2[128] = {}, item6[128] = {};
    info(locale, 2, item2, 128, 0);
    info(locale, 6, item6, 128, 0);
    // Ends the texts even if the kit filled the whole buffer without a terminator.
    item2[127] = item6[127] = '\0';
    char name[300];
    // Items that answer "en" and "US" give the name en_US.UTF-8, which is tested before it is
    // opened.
    TAVO_Str_Format(name, sizeof name, "%s_%s.UTF-8", item2, item6);
    bool ok = test(name, 4) == 0;
    if (ok && g_utf8_locale.load() == nullptr) {
        int error = 0;
        void* utf8 = open_locale(name, 4, &error);
        if (error != 0 || utf8 == nullptr) {
            ok = false;
        } else {
            g_utf8_locale.store(utf8);
        }
    }
    // Without a usable UTF-8 variant the current locale is given up as well, including one that
    // was handed over from outside. Conversions to the locale then fall back to copying.
    if (!ok) {
        if (release != nullptr) release(locale, 0);
        g_locale.store(nullptr);
        return -1;
    }
    char item3[128] = {}, item7[128] = {};
    info(locale, 3, item3, 128, 0);
    info(locale, 7, item7, 128, 0);
    item3[127] = item7[127] = '\0';
    char catalogue[300];
    TAVO_Str_Format(catalogue, sizeof catalogue, "tavo_%s_%s.cat", item3, item7);
    char pattern[1100];
    const char* dir = nullptr;
    if (home != nullptr) {
        // The doubled percent sign leaves %N in the pattern. A WARDEX_HOME of C:\wardex gives
        // C:\wardex\lib\nls\%N, and without the variable the directory stays null.
        TAVO_Str_Format(pattern, sizeof pattern, "%s%clib%cnls%c%%N", home, '\\', '\\', '\\');
        dir = pattern;
    }
    if (g_catalogue.load() == nullptr && open_cat != nullptr) {
        // A catalogue that cannot be opened leaves null here and does not count as a failure,
        // because the message functions then use their default texts.
        g_catalogue.store(open_cat(g_utf8_locale.load(), dir, catalogue, 0));
    }
    return 0;
}

}  // namespace

// ---- environment ----

extern "C" void TavoGlobalcPutEnvironment(const TAVO_KIT* kit, void* utf8_locale, void* locale, void* catalogue) {
    if (ULVAPI_UTILS_calls_refused(nullptr)) return;
    const TAVO_KIT* no_kit = nullptr;
    void* none = nullptr;
    // Each value is taken independently and only while its holder is null, so the first one handed
    // over wins and a later call can still fill the gaps.
    if (kit != nullptr) g_kit.compare_exchange_strong(no_kit, kit);
    if (utf8_locale != nullptr) g_utf8_locale.compare_exchange_strong(none, utf8_locale);
    // A failed exchange writes the holder's present value into none. Without this reset, the next
    // exchange would compare against that pointer instead of null.
    none = nullptr;
    if (locale != nullptr) g_locale.compare_exchange_strong(none, locale);
    none = nullptr;
    if (catalogue != nullptr) g_catalogue.compare_exchange_strong(none, catalogue);
}

// Replaces the kit unconditionally, and null removes it. The locales, catalogue and streams stay
// as they are, so they have to belong to the new kit too.
void TAVO_Nls_SetKit(const TAVO_KIT* kit) { g_kit.store(kit); }
const TAVO_KIT* TAVO_Nls_GetKit() { return g_kit.load(); }
void* TAVO_Nls_GetUtf8Locale() { return g_utf8_locale.load(); }
void* TAVO_Nls_GetLocale() { return g_locale.load(); }
void* TAVO_Nls_GetCatalogue() { return g_catalogue.load(); }

// Starts the kit and opens its locales, answering 0 on success. Without a kit the answer is -1,
// yet plain output works, since its file is set before that test. Every call, even a repeated one,
// points plain output back to stdout.
int TAVO_Nls_Init() {
    g_output_file.store(stdout);
    if (g_kit.load() == nullptr) return -1;
    if (g_initialised.load()) return 0;
    auto start = slot<TAVO_KitStart>(TAVO_KIT_START);
    if (start == nullptr) return -1;
    const int started = start(nullptr, nullptr, nullptr, nullptr, 0x80000001u);
    if (started != 0 && started != 10) return -1;
    const int rc = open_locales();
    // Set only after everything has opened, so a failed start can be tried again with another
    // call.
    if (rc == 0) g_initialised.store(true);
    return rc;
}

// Undoes a completed TAVO_Nls_Init and does nothing without one, in which case values handed over
// from outside stay in force. Streams go first because closing them needs the locale and the kit,
// then the catalogue and the locales, and the kit's own end comes last.
int TAVO_Nls_Term() {
    if (!g_initialised.load()) return 0;
    close_stream(g_out_stream, TAVO_KIT_STREAM_WRITE);
    close_stream(g_err_stream, TAVO_KIT_STREAM_WRITE);
    close_stream(g_in_stream, TAVO_KIT_STREAM_READ);
    auto close_cat = slot<TAVO_KitCloseCatalogue>(TAVO_KIT_CLOSE_CATALOGUE);
    auto release = slot<TAVO_KitReleaseLocale>(TAVO_KIT_RELEASE_LOCALE);
    auto end = slot<TAVO_KitEnd>(TAVO_KIT_END);
    if (void* c = g_catalogue.exchange(nullptr); c != nullptr && close_cat != nullptr) close_cat(c, 0);
    if (void* l = g_utf8_locale.exchange(nullptr); l != nullptr && release != nullptr) release(l, 0);
    if (void* l = g_locale.exchange(nullptr); l != nullptr && release != nullptr) release(l, 0);
    if (end != nullptr) end(0);
    // From here on slot answers null, so later calls take the C library route.
    g_kit.store(nullptr);
    g_initialised.store(false);
    return 0;
}

// ---- messages ----

char* TAVO_Nls_GetMessageUtf8(int number, const char* def) {
    if (def == nullptr) def = "";
    void* catalogue = g_catalogue.load();
    auto message = slot<TAVO_KitCatMessage>(TAVO_KIT_CAT_MESSAGE);
    // Without a catalogue the default is duplicated rather than returned, so that the caller can
    // free the result in every case.
    if (catalogue == nullptr || number < 0 || message == nullptr) return TAVO_Str_Dup(def);
    auto* buffer = static_cast<char*>(std::calloc(kMessageChars + 1, 1));
    if (buffer == nullptr) return nullptr;
    // The buffer may hold anything after a failed lookup, so the default is written over it.
    if (message(catalogue, 1, number, buffer, kMessageChars, def, 0) != 0) TAVO_Str_Copy(buffer, def, kMessageChars + 1);
    buffer[kMessageChars] = '\0';
    return buffer;
}

char16_t* TAVO_Nls_GetMessageWide(int number, const char* def) {
    char16_t wide[kMessageChars + 1] = {};
    // The default is converted up front because it serves twice: as an argument of the kit's
    // lookup and as the result when there is no lookup or it fails.
    TAVO_Nls_Utf8ToWide(wide, kMessageChars + 1, def == nullptr ? "" : def);
    void* catalogue = g_catalogue.load();
    auto message = slot<TAVO_KitCatMessageWide>(TAVO_KIT_CAT_MESSAGE_WIDE);
    if (catalogue != nullptr && number >= 0 && message != nullptr) {
        char16_t found[kMessageChars + 1] = {};
        if (message(catalogue, 1, number, found, kMessageChars, wide, 0) == 0) {
            found[kMessageChars] = 0;
            return wide_dup(found);
        }
    }
    return wide_dup(wide);
}

// Looks the message up as UTF-16 and converts it to the current locale, or to UTF-8 when the kit
// cannot do that. Without a catalogue the default is copied directly and does not pass through the
// buffers that limit its length.
char* TAVO_Nls_GetMessage(int number, const char* def) {
    if (def == nullptr) def = "";
    if (g_catalogue.load() == nullptr) return TAVO_Str_Dup(def);
    char16_t* wide = TAVO_Nls_GetMessageWide(number, def);
    if (wide == nullptr) return nullptr;
    char buffer[kMessageChars + 1] = {};
    void* locale = g_locale.load();
    auto to_mb = slot<TAVO_KitWideToMb>(TAVO_KIT_WIDE_TO_MB);
    if (locale != nullptr && to_mb != nullptr) {
        to_mb(locale, buffer, kMessageChars, wide, -1, 8);
    } else {
        utf16_to_utf8(buffer, kMessageChars + 1, wide, -1);
    }
    buffer[kMessageChars] = '\0';
    std::free(wide);
    return TAVO_Str_Dup(buffer);
}

// Fits the message to the byte length of its default, up to 256. With a default of 10 bytes, a
// message of 7 gets three blanks and one of 12 is cut to 10. The fitting is done in UTF-8, so the
// message is converted there and back.
char* TAVO_Nls_GetMessagePadded(int number, const char* def) {
    if (def == nullptr) def = "";
    char* message = TAVO_Nls_GetMessage(number, def);
    if (message == nullptr) return nullptr;
    char utf8[kMessageChars + 1] = {};
    TAVO_Nls_LocalToUtf8(utf8, kMessageChars + 1, message);
    std::free(message);
    std::size_t width = std::strlen(def);
    if (width > kMessageChars) width = kMessageChars;
    std::size_t have = std::strlen(utf8);
    if (have < width) std::memset(utf8 + have, ' ', width - have);
    // One store serves both cases: it ends the text after the blanks or cuts a longer one.
    utf8[width] = '\0';
    char out[kMessageChars + 1] = {};
    TAVO_Nls_Utf8ToLocal(out, kMessageChars, utf8);
    out[kMessageChars] = '\0';
    return TAVO_Str_Dup(out);
}

// ---- conversions ----

int TAVO_Nls_Utf8ToWide(char16_t* wide, int size, const char* text) {
    void* utf8 = g_utf8_locale.load();
    auto conv = slot<TAVO_KitMbToWide>(TAVO_KIT_MB_TO_WIDE);
    // The locale and the slot are tested together because each can be set without the other. The
    // kit's own result is passed on as it is.
    if (utf8 != nullptr && conv != nullptr) return conv(wide, size, utf8, text, -1, 8);
    return utf8_to_utf16(wide, size, text);
}

int TAVO_Nls_WideToUtf8(char* buffer, int size, const char16_t* wide, int count) {
    void* utf8 = g_utf8_locale.load();
    auto conv = slot<TAVO_KitWideToMb>(TAVO_KIT_WIDE_TO_MB);
    if (utf8 != nullptr && conv != nullptr) return conv(utf8, buffer, size, wide, count, 8);
    // Clears the whole buffer, so the bytes after the terminator are zero on this route.
    if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<std::size_t>(size));
    return utf16_to_utf8(buffer, size, wide, count);
}

int TAVO_Nls_WideStrToUtf8(char* buffer, int size, const char16_t* wide) { return TAVO_Nls_WideToUtf8(buffer, size, wide, -1); }

// Without the kit the text is copied unchanged. That route answers the bytes including the
// terminator, or 0 when nothing could be copied.
int TAVO_Nls_Utf8ToLocal(char* buffer, int size, const char* text) {
    void* locale = g_locale.load();
    auto conv = slot<TAVO_KitConvert>(TAVO_KIT_CONVERT);
    if (locale != nullptr && conv != nullptr) return conv(locale, buffer, size, g_utf8_locale.load(), text, -1, 8);
    if (TAVO_Str_Copy(buffer, text, size) == nullptr || size <= 0) return 0;
    return static_cast<int>(std::strlen(buffer)) + 1;
}

int TAVO_Nls_LocalToUtf8(char* buffer, int size, const char* text) {
    void* utf8 = g_utf8_locale.load();
    auto conv = slot<TAVO_KitConvert>(TAVO_KIT_CONVERT);
    if (utf8 != nullptr && conv != nullptr) return conv(utf8, buffer, size, g_locale.load(), text, -1, 8);
    if (TAVO_Str_Copy(buffer, text, size) == nullptr || size <= 0) return 0;
    return static_cast<int>(std::strlen(buffer)) + 1;
}

// ---- characters ----

int TAVO_Nls_CharCount(const char* text) {
    if (text == nullptr) return 0;
    void* utf8 = g_utf8_locale.load();
    auto count = slot<TAVO_KitCountChars>(TAVO_KIT_COUNT_CHARS);
    const int length = static_cast<int>(std::strlen(text));
    if (utf8 != nullptr && count != nullptr) return count(utf8, text, length, 0);
    // Without the kit this is the number of bytes, so a character of two bytes counts as 2.
    return length;
}

int TAVO_Nls_IsAlpha(const char* ch) {
    if (ch == nullptr) return 0;
    void* utf8 = g_utf8_locale.load();
    auto cls = slot<TAVO_KitCharClass>(TAVO_KIT_CHAR_CLASS);
    if (utf8 != nullptr && cls != nullptr) return (cls(utf8, ch, 0x80000010u) & 1u) != 0 ? 1 : 0;
    // The cast is needed because isalpha is undefined for negative values, which bytes from 0x80
    // up have where char is signed. This route looks at a single byte.
    return std::isalpha(static_cast<unsigned char>(*ch)) != 0 ? 1 : 0;
}

const char* TAVO_Nls_NextChar(const char* ch) {
    if (ch == nullptr) return nullptr;
    void* utf8 = g_utf8_locale.load();
    auto next = slot<TAVO_KitNextChar>(TAVO_KIT_NEXT_CHAR);
    if (utf8 != nullptr && next != nullptr) return next(utf8, ch, 0);
    // A step of one byte with no test for the end, so the caller must not ask for the character
    // after the terminator.
    return ch + 1;
}

const char* TAVO_Nls_FindChar(const char* text, const char* ch, int ignore_case) {
    if (text == nullptr || ch == nullptr) return nullptr;
    void* utf8 = g_utf8_locale.load();
    auto find = slot<TAVO_KitFindChar>(TAVO_KIT_FIND_CHAR);
    if (utf8 != nullptr && find != nullptr) return find(utf8, text, -1, ch, 0);
    // strchr also finds the terminator, hence the test that makes an empty ch match nothing. An
    // exact match wins over an earlier one in the other case: 'A' in "abA" is found at index 2
    // even when case is ignored.
    if (const char* p = std::strchr(text, *ch); p != nullptr && *ch != '\0') return p;
    if (ignore_case != 0) {
        const int want = std::tolower(static_cast<unsigned char>(*ch));
        for (const char* p = text; *p != '\0'; ++p) {
            if (std::tolower(static_cast<unsigned char>(*p)) == want) return p;
        }
    }
    return nullptr;
}

namespace {

int char_at_is(void* locale, const char* text, int n, char c) {
    // Position n counts characters when the kit can step through them and bytes otherwise.
    if (text == nullptr || n < 0) return 0;
    auto next = slot<TAVO_KitNextChar>(TAVO_KIT_NEXT_CHAR);
    if (locale != nullptr && next != nullptr) {
        const char* p = text;
        for (int i = 0; i < n && p != nullptr && *p != '\0'; ++i) p = next(locale, p, 0);
        return p != nullptr && *p == c ? 1 : 0;
    }
    // Walking up to n keeps the final read inside the text. An n equal to the length lands on the
    // terminator, which matches only a c of zero.
    for (int i = 0; i < n; ++i) {
        if (text[i] == '\0') return 0;   // n lies past the end of the text
    }
    return text[n] == c ? 1 : 0;
}

}  // namespace

int TAVO_Nls_CharAtIsUtf8(const char* text, int n, char c) { return char_at_is(g_utf8_locale.load(), text, n, c); }
int TAVO_Nls_CharAtIs(const char* text, int n, char c) { return char_at_is(g_locale.load(), text, n, c); }

// ---- formatted output ----

int TAVO_Nls_VPrintf(const char* format, va_list args) {
    return vprint(TAVO_Nls_WriteOut, g_locale.load(), false, format, args);
}
int TAVO_Nls_VErrPrintf(const char* format, va_list args) {
    return vprint(TAVO_Nls_WriteErr, g_locale.load(), false, format, args);
}
// The format and its arguments are UTF-8, and the finished text is converted before it is written.
// TAVO_Nls_VPrintf expects text already in the locale's encoding and writes it as formatted.
int TAVO_Nls_VPrintfUtf8(const char* format, va_list args) {
    return vprint(TAVO_Nls_WriteOut, g_utf8_locale.load(), true, format, args);
}
int TAVO_Nls_VErrPrintfUtf8(const char* format, va_list args) {
    return vprint(TAVO_Nls_WriteErr, g_utf8_locale.load(), true, format, args);
}
// Answers what the formatter answers, so a result of size or more has to be read as a text that
// did not fit.
int TAVO_Nls_VSnprintf(char* buffer, int size, const char* format, va_list args) {
    return format_in(g_locale.load(), buffer, size, format, args);
}
int TAVO_Nls_VSnprintfUtf8(char* buffer, int size, const char* format, va_list args) {
    return format_in(g_utf8_locale.load(), buffer, size, format, args);
}

// Serves as the whole body of a variadic function whose last named parameter is called format. The
// argument is pasted after "n =", so a caller can append a second statement, as the message
// printers do to free their text after formatting and before the return.
#define TAVO_NLS_VARARGS(call)  \
    va_list args;               \
    va_start(args, format);     \
    const int n = call;         \
    va_end(args);               \
    return n

int TAVO_Nls_Printf(const char* format, ...) { TAVO_NLS_VARARGS(TAVO_Nls_VPrintf(format, args)); }
int TAVO_Nls_ErrPrintf(const char* format, ...) { TAVO_NLS_VARARGS(TAVO_Nls_VErrPrintf(format, args)); }
int TAVO_Nls_PrintfUtf8(const char* format, ...) { TAVO_NLS_VARARGS(TAVO_Nls_VPrintfUtf8(format, args)); }
int TAVO_Nls_ErrPrintfUtf8(const char* format, ...) { TAVO_NLS_VARARGS(TAVO_Nls_VErrPrintfUtf8(format, args)); }
int TAVO_Nls_Snprintf(char* buffer, int size, const char* format, ...) {
    TAVO_NLS_VARARGS(TAVO_Nls_VSnprintf(buffer, size, format, args));
}
int TAVO_Nls_SnprintfUtf8(char* buffer, int size, const char* format, ...) {
    TAVO_NLS_VARARGS(TAVO_Nls_VSnprintfUtf8(buffer, size, format, args));
}

// The catalogue's text replaces the format; it takes the same arguments as the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

int TAVO_Nls_PrintfMsgUtf8(int number, const char* format, ...) {
    // A negative number skips the lookup. The format is also used when no memory was left for the
    // message, and freeing null is then harmless.
    char* message = number >= 0 ? TAVO_Nls_GetMessageUtf8(number, format) : nullptr;
    TAVO_NLS_VARARGS(TAVO_Nls_VPrintfUtf8(message != nullptr ? message : format, args); std::free(message));
}

int TAVO_Nls_SnprintfMsgUtf8(char* buffer, int size, int number, const char* format, ...) {
    char* message = number >= 0 ? TAVO_Nls_GetMessageUtf8(number, format) : nullptr;
    TAVO_NLS_VARARGS(TAVO_Nls_VSnprintfUtf8(buffer, size, message != nullptr ? message : format, args);
                     std::free(message));
}

// Needs no test for a negative number, since TAVO_Nls_GetMessage answers a copy of the default for
// it.
int TAVO_Nls_PrintfMsg(int number, const char* format, ...) {
    char* message = TAVO_Nls_GetMessage(number, format);
    TAVO_NLS_VARARGS(TAVO_Nls_VPrintf(message != nullptr ? message : format, args); std::free(message));
}

int TAVO_Nls_SnprintfMsg(char* buffer, int size, int number, const char* format, ...) {
    char* message = TAVO_Nls_GetMessage(number, format);
    TAVO_NLS_VARARGS(TAVO_Nls_VSnprintf(buffer, size, message != nullptr ? message : format, args);
                     std::free(message));
}

#pragma GCC diagnostic pop
#undef TAVO_NLS_VARARGS

// ---- streams and console ----

int TAVO_Nls_WriteOut(const char* text, int length) {
    if (g_locale.load() != nullptr && slot<TAVO_KitMakeStream>(TAVO_KIT_MAKE_STREAM) != nullptr) {
        void* stream = lazy_stream(g_out_stream, stdout, true);
        // Once the kit route is chosen, a stream that cannot be made is an error and does not lead
        // to plain output.
        return stream == nullptr ? -1 : write_stream(stream, text, length);
    }
    return write_plain(g_output_file.load(), text, length);
}

int TAVO_Nls_WriteErr(const char* text, int length) {
    if (g_locale.load() != nullptr && slot<TAVO_KitMakeStream>(TAVO_KIT_MAKE_STREAM) != nullptr) {
        void* stream = lazy_stream(g_err_stream, stderr, true);
        return stream == nullptr ? -1 : write_stream(stream, text, length);
    }
    return write_plain(stderr, text, length);
}

// Makes a kit stream for this one call and closes it afterwards, because only the three standard
// streams have a holder to keep theirs in.
int TAVO_Nls_WriteFile(const char* text, int length, std::FILE* file) {
    void* locale = g_locale.load();
    if (locale != nullptr && slot<TAVO_KitMakeStream>(TAVO_KIT_MAKE_STREAM) != nullptr) {
        void* stream = make_stream(locale, file, true);
        if (stream == nullptr) return -1;
        const int n = write_stream(stream, text, length);
        if (auto close = slot<TAVO_KitCloseStream>(TAVO_KIT_CLOSE_STREAM); close != nullptr) {
            close(stream, locale, TAVO_KIT_STREAM_WRITE);
        }
        return n;
    }
    return write_plain(file, text, length);
}

namespace {

// Answers 0 when the stream was replaced, 1 when it could not be made, and without_locale when
// there is no kit route. The new stream is made before the old one is closed, so a failure leaves
// the old one in use.
int attach(std::atomic<void*>& holder, std::FILE* file, bool write, int without_locale) {
    void* locale = g_locale.load();
    if (locale == nullptr || slot<TAVO_KitMakeStream>(TAVO_KIT_MAKE_STREAM) == nullptr) return without_locale;
    void* stream = make_stream(locale, file, write);
    if (stream == nullptr) return 1;
    close_stream(holder, write ? TAVO_KIT_STREAM_WRITE : TAVO_KIT_STREAM_READ);
    holder.store(stream);
    return 0;
}

}  // namespace

int TAVO_Nls_AttachInput(std::FILE* file) { return attach(g_in_stream, file, false, 0); }
int TAVO_Nls_AttachOutput(std::FILE* file) {
    // Stored whatever attach answers, which is how the new file takes effect when output goes the
    // plain way.
    g_output_file.store(file);
    return attach(g_out_stream, file, true, 0);
}
// Without the kit the answer is 1, because plain error output goes to stderr whatever file is
// given here.
int TAVO_Nls_AttachError(std::FILE* file) { return attach(g_err_stream, file, true, 1); }

// Reads one line and answers its length without the line end. On the plain route the end of input
// gives an empty text and 0, just like an empty line, and a line longer than the buffer leaves its
// rest for the next call.
int TAVO_Nls_ReadLine(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    void* locale = g_locale.load();
    auto read = slot<TAVO_KitReadStream>(TAVO_KIT_READ_STREAM);
    if (locale != nullptr && read != nullptr && slot<TAVO_KitMakeStream>(TAVO_KIT_MAKE_STREAM) != nullptr) {
        void* stream = lazy_stream(g_in_stream, stdin, false);
        if (stream == nullptr) return -1;
        const int count = read(stream, locale, buffer, size - 1, 0xf08);
        if (count <= 0) return count;
        buffer[count] = '\0';
        auto find_end = slot<TAVO_KitFindLineEnd>(TAVO_KIT_FIND_LINE_END);
        int eol = 0;
        const char* after = find_end != nullptr ? find_end(locale, buffer, count, 0, &eol, 0xf00) : nullptr;
        if (after == nullptr) return count;
        // The kit answers the place after the line end and the length of that end. For "abc"
        // followed by a two-byte line end, after is at 5 and eol is 2, so the text length is 3 and
        // those two bytes are cleared.
        const auto start = static_cast<int>(after - buffer) - eol;
        std::memset(buffer + start, 0, static_cast<std::size_t>(eol));
        return start;
    }
    if (std::fgets(buffer, size, stdin) == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    std::size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
    return static_cast<int>(n);
}

// Collects keys until a line end and answers the bytes stored. It decides once, before the loop,
// whether the kit judges line ends and character lengths or each key is taken as one byte.
int TAVO_Nls_ReadPassword(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    void* locale = g_locale.load();
    auto find_end = slot<TAVO_KitFindLineEnd>(TAVO_KIT_FIND_LINE_END);
    auto char_len = slot<TAVO_KitCharLength>(TAVO_KIT_CHAR_LENGTH);
    const bool kit = locale != nullptr && find_end != nullptr && char_len != nullptr;
    if (kit) lazy_stream(g_in_stream, stdin, false);
    int stored = 0;
    for (;;) {
        const int key = next_key();
        if (key < 0 || key == '\r' || (!kit && key == '\n')) break;
        if (key == 3) {
            std::fflush(stdout);
            std::exit(1);
        }
        if (key == 8) {
            if (stored > 0) {
                --stored;
                // Moves back, overwrites the star with a blank and moves back again. With nothing
                // stored this is not done, so a prompt before the stars stays intact.
                TAVO_Nls_Printf("%c %c", 8, 8);
            }
            continue;
        }
        if (!kit) {
            // Keys beyond the buffer are dropped without a star, and reading goes on until the
            // line ends.
            if (stored < size - 1) {
                buffer[stored++] = static_cast<char>(key);
                TAVO_Nls_Printf("*");
            }
            continue;
        }
        // With a locale: a line end ends the input; a character of several bytes is read whole
        // and stored only when all of it fits.
        char ch[8] = {static_cast<char>(key)};
        int eol = 0;
        // Tested before the check for a full buffer, as otherwise a full buffer could never see
        // this line end.
        if (find_end(locale, ch, 1, 0, &eol, 0xf00) != nullptr) break;
        if (stored >= size - 1) continue;
        int len = char_len(locale, ch, 0);
        // An implausible length is treated as one byte. The limit of 6 also keeps the following
        // loop inside the eight bytes of ch.
        if (len < 1 || len > 6) len = 1;
        for (int i = 1; i < len; ++i) {
            const int more = next_key();
            if (more < 0) {
                // Input that ends within a character leaves only the bytes that arrived to be
                // stored.
                len = i;
                break;
            }
            ch[i] = static_cast<char>(more);
        }
        // With size 8 and 6 bytes stored, a two-byte character would reach 8, above the limit of
        // 7, and is dropped whole, while a single byte still fits.
        if (stored + len <= size - 1) {
            std::memcpy(buffer + stored, ch, static_cast<std::size_t>(len));
            stored += len;
            TAVO_Nls_Printf("*");
        }
    }
    // Stored never exceeds size - 1, so at least one zero is written as the terminator. Clearing
    // the whole rest also wipes characters that were typed and taken back.
    std::memset(buffer + stored, 0, static_cast<std::size_t>(size - stored));
    TAVO_Nls_Printf("\n");
    return stored;
}

void TAVO_Nls_SetKeySource(TAVO_NlsKeySource source, void* context) {
    // The context goes in before the source, so a reader that sees the new source finds its
    // context already in place.
    g_key_context.store(context);
    g_key_source.store(source);
}

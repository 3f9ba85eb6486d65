// Text modes and conversions between locales.
#include "runtime/core/gc_locale.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_fs.h"

namespace {

constexpr int kValueSize = 2048;
// Ten zero bytes end the text whether its units are one, two or four bytes wide.
constexpr std::size_t kTerminatorNuls = 10;
constexpr int kFileRead = 1024;         // one read of the file converter (fgets)
// Less the ten NULs this leaves 8182 bytes for at most 1039 bytes of input, more than seven for
// each.
constexpr int kFileOut = 8192;          // the converted text of one read
// This is both the extra room in the work buffer and the limit above which unconverted input
// counts as an error.
constexpr std::size_t kCarryMax = 16;   // bytes of an incomplete character kept for the next read

// Counts 16-bit units, not characters: a surrogate pair counts as two.
std::size_t utf16_length(const char16_t* s) {
    std::size_t n = 0;
    while (s[n] != u'\0') ++n;
    return n;
}

// Cuts the text to fit and terminates it: with size 4 and len 6, three bytes and a NUL are
// written. Size 0 has to leave first, since size - 1 would wrap to a huge number.
void bounded_copy(char* out, std::size_t size, const char* in, std::size_t len) {
    if (size == 0) return;
    if (len > size - 1) len = size - 1;
    std::memcpy(out, in, len);
    out[len] = '\0';
}

// The kit's buffer conversion of len bytes into output, the ten NULs behind the result, all
// within output_size. left: bytes of the input not converted (an incomplete character);
// produced: bytes written before the NULs.
long convert_into(GC_converter converter, char* output, std::size_t output_size, const char* input,
                  std::size_t len, std::size_t* left, std::size_t* produced) {
    // The kit is told of less room than there is, so the NULs still fit behind a full result: 100
    // bytes become 90. With ten bytes or fewer the kit gets no room at all.
    std::size_t kit_size = output_size > kTerminatorNuls ? output_size - kTerminatorNuls : 0;
    char* out = output;
    const char* in = input;
    std::size_t in_left = len;
    OS_DIAG_TRACE(5, "dst size:'%ld' dst contain: '%s'", static_cast<long>(kit_size), "");
    // The precision bounds the print, because the input from GC_convertFile has no terminator.
    OS_DIAG_TRACE(5, "srcSize:'%ld' src contain: '%.*s'", static_cast<long>(len), static_cast<int>(len), input);
    OS_DIAG_TRACE(5, "Enter GCConvertBuffer");
    // The kit moves out and in forward and lowers in_left; the byte counts returned below are
    // taken from these.
    long rc = plat::convert_buffer(converter, &out, &kit_size, &in, &in_left, 0);
    OS_DIAG_TRACE(5, "Exit GCConvertBuffer");
    // With output_size 100 and 90 bytes produced, room is 10 and all the NULs fit. With
    // output_size 6 nothing was produced, so just six NULs are written.
    std::size_t room = output_size - static_cast<std::size_t>(out - output);
    std::memset(out, 0, room < kTerminatorNuls ? room : kTerminatorNuls);
    OS_DIAG_TRACE(5, "GCConvertBuffer return value: '%ld'", rc);
    *left = in_left;
    *produced = static_cast<std::size_t>(out - output);
    return rc;
}

// A code not listed here gives no line; createLocaleByName still reports a null locale by itself.
void trace_get_locale_error(const char* who, int error) {
    switch (error) {
    case 2: OS_DIAG_trace("%s: GCGetLocale failed - Invalid option specified.", who); break;
    case 11: OS_DIAG_trace("%s: GCGetLocale failed - Fatal data loading error.", who); break;
    case 20: OS_DIAG_trace("%s: GCGetLocale failed - Memory allocation error.", who); break;
    case 30: OS_DIAG_trace("%s: GCGetLocale failed - Invalid  code page specified.", who); break;
    case 31: OS_DIAG_trace("%s: GCGetLocale failed - Invalid language specified.", who); break;
    case 33: OS_DIAG_trace("%s: GCGetLocale failed - Invalid sort specified.", who); break;
    case 34: OS_DIAG_trace("%s: GCGetLocale failed - Invalid territory specified.", who); break;
    default: break;
    }
}

}  // namespace

// The kit reports success as 0, which is turned into the runtime's own result codes here.
int GC_init(const char* product_dir) {
    OS_DIAG_TRACE(4, "GC_init");
    char dir[1024];
    std::snprintf(dir, sizeof dir, "%s\\exe\\locale", product_dir != nullptr ? product_dir : "");
    if (plat::locale_kit_init(dir, 0x80000001u) != 0) {
        OS_DIAG_trace("GC_init: Failed to initialize GC library. searched for locales at: '%s'", dir);
        return GM_RC_FAIL;
    }
    OS_DIAG_TRACE(4, "GC_init: GC library was initialized");
    return GM_RC_OK;
}

// Hands back the kit's own result, which is not mapped to the GM_RC codes as in GC_init.
int GC_release() {
    OS_DIAG_TRACE(4, "GC_release");
    return plat::locale_kit_terminate();
}

// The comparison is exact, so "cjk" does not count. A parameter that cannot be read means Latin-1
// mode.
int isI18nDefined() {
    char value[kValueSize] = {};
    if (GM_PARAM_get_sized("CONFIG", "I18N", value, kValueSize) != GM_RC_OK) return 0;
    return std::strcmp(value, "CJK") == 0 ? 1 : 0;
}

// The caller should judge success by the pointer: a nonzero error code is traced, but a locale
// returned with it is still handed on. The caller owns the locale and gives it back through
// plat::locale_release, as GC_releaseLocales does.
GC_locale createLocaleByName(const char* name) {
    static const char* const kWho = "createLocaleByName";
    if (name == nullptr) name = "";
    OS_DIAG_TRACE(4, "%s: '%s'", kWho, name);
    int error = 0;
    GC_locale locale = plat::locale_get(name, plat::kLocaleByName, &error);
    if (error == 0) {
        OS_DIAG_TRACE(4, "%s: Locale '%s' was created.", kWho, name);
    } else {
        trace_get_locale_error(kWho, error);
    }
    if (locale == nullptr) OS_DIAG_trace("%s: ERROR: Locale - '%s' has not been created", kWho, name);
    return locale;
}

// Works out the agent's and the application's locale names from the configuration first, then
// creates the locale objects. A result of 0 can leave a partly filled record, so it should go to
// GC_releaseLocales even then. The two converter fields are not opened here and stay null.
int GC_getEncodingInfo(GC_encoding_info* info, const char* table_name) {
    static const char* const kWho = "GC_getEncodingInfo";
    if (info == nullptr) return 0;
    if (table_name == nullptr) table_name = "";
    OS_DIAG_TRACE(4, "%s: table name - '%s'", kWho, table_name);
    // Cleared before the mode is looked at, so the early return leaves a record that
    // GC_releaseLocales can take and that the conversions read as "no conversion".
    std::memset(info, 0, sizeof *info);
    int result = 1;
    if (isI18nDefined() == 0) {
        OS_DIAG_TRACE(4, "%s: Using Latin1 mode, no encoding will be applied", kWho);
        OS_DIAG_TRACE(4, "%s: exit with: '%d'", kWho, result);
        return result;
    }
    OS_DIAG_TRACE(4, "%s: Using CJK mode, the encoding will be applied", kWho);

    char agent_name[kValueSize] = {};
    if (GM_PARAM_get_sized("CONFIG", "QRN_LOCALE", agent_name, kValueSize) != GM_RC_OK) {
        std::snprintf(agent_name, sizeof agent_name, "%s", ".UTF-8");
        OS_DIAG_TRACE(4, "%s: Cannot read string for QRN Locale, '.UTF-8' will be used.", kWho);
    }

    char app_key[kValueSize] = {};
    char app_name[kValueSize] = {};
    // The name is found in two steps: the table gives a key, and GC_LOCALE maps that key to a
    // locale name. Without a key the default is used and the second step is skipped.
    if (GM_PARAM_get_sized(table_name, "APPLICATION_LOCALE", app_key, kValueSize) != GM_RC_OK) {
        std::snprintf(app_name, sizeof app_name, "%s", ".UTF-8");
        OS_DIAG_TRACE(4, "%s: Cannot read string for Application Locale, '.UTF-8' will be used.", kWho);
    } else if (GM_PARAM_get_sized("GC_LOCALE", app_key, app_name, kValueSize) == GM_RC_OK) {
        OS_DIAG_TRACE(4, "%s: Found key '%s' in table '%s', locale '%s' will be used", kWho, app_key, "GC_LOCALE",
                      app_name);
    } else {
        // A key that GC_LOCALE does not know is taken as the locale name itself, so a table may
        // name its locale directly.
        std::snprintf(app_name, sizeof app_name, "%s", app_key);
        OS_DIAG_trace("%s: Failed to find key '%s' in table '%s', locale '%s' will be used", kWho, app_key,
                      "GC_LOCALE", app_name);
    }

    // If the agent's locale fails, the application's is not tried and stays null. The current
    // locale below is created in either case.
    info->agent_locale = createLocaleByName(agent_name);
    if (info->agent_locale == nullptr) {
        OS_DIAG_trace("%s: Cannot create globalC locale for '%s'.", kWho, agent_name);
        result = 0;
    } else {
        OS_DIAG_TRACE(4, "%s: globalC locale for '%s' created.", kWho, agent_name);
        // A case-sensitive search anywhere in the name, so ".UTF-16LE" matches as well. The
        // application locale then stays null on purpose, which means 16-bit text to the
        // conversions and is not a failure.
        if (std::strstr(app_name, "UTF-16") != nullptr) {
            OS_DIAG_TRACE(4, "%s: application uses '%s' locale.", kWho, app_name);
        } else {
            OS_DIAG_TRACE(4, "%s: create globalC locale for '%s'.", kWho, app_name);
            info->application_locale = createLocaleByName(app_name);
            if (info->application_locale == nullptr) {
                OS_DIAG_trace("%s: Cannot create globalC locale for '%s'.", kWho, app_name);
                result = 0;
            }
        }
    }

    int error = 0;
    info->current_locale = plat::locale_get("", plat::kLocaleCurrent, &error);
    if (info->current_locale == nullptr) {
        OS_DIAG_trace("%s: Cannot create CURRENT locale.", kWho);
        result = 0;
    }
    OS_DIAG_TRACE(4, "%s: exit with: '%d'", kWho, result);
    return result;
}

// Call it once for each filled record: the fields are not cleared, so a second call would hand the
// same locales and converters back again.
void GC_releaseLocales(GC_encoding_info* info) {
    if (info == nullptr) {
        OS_DIAG_TRACE(4, "GC_releaseLocales: Nothing to release");
        return;
    }
    // Each item is released on its own, converters before locales. A failure is only traced and
    // does not keep the later items from being released.
    if (info->current_to_utf8 != nullptr && plat::converter_close(info->current_to_utf8, 0) != 0)
        OS_DIAG_TRACE(2, "GC_releaseLocales: Cannot close  Current to UTF8 conversion");
    if (info->utf8_to_current != nullptr && plat::converter_close(info->utf8_to_current, 0) != 0)
        OS_DIAG_TRACE(2, "GC_releaseLocales: Cannot close  UTF8 to Current conversion");
    if (info->agent_locale != nullptr && plat::locale_release(info->agent_locale, 0) != 0)
        OS_DIAG_TRACE(2, "GC_releaseLocales: Cannot release UTF8 locale");
    if (info->application_locale != nullptr && plat::locale_release(info->application_locale, 0) != 0)
        OS_DIAG_TRACE(2, "GC_releaseLocales: Cannot release Application locale");
    if (info->current_locale != nullptr && plat::locale_release(info->current_locale, 0) != 0)
        OS_DIAG_TRACE(2, "GC_releaseLocales: Cannot release Current locale");
}

// The null locales choose one of four paths, and with them how the void pointers are read. A
// caller that passes a null locale by mistake therefore has its bytes treated as 16-bit text. Null
// pointers or a size of 0 or less return 0 without touching the output.
int GC_convertString(GC_locale target, void* output, int output_size, const void* input, GC_locale source) {
    static const char* const kWho = "GC_convertString";
    if (output == nullptr || input == nullptr || output_size <= 0) return 0;
    if (target == nullptr && source == nullptr) {
        const auto* in = static_cast<const char*>(input);
        bounded_copy(static_cast<char*>(output), static_cast<std::size_t>(output_size), in, std::strlen(in));
        OS_DIAG_TRACE(5, "%s: both locales are NULL. The string does not need any coverting", kWho);
        return 1;
    }
    if (source == nullptr) {
        // 16-bit input: traced as UTF-8.
        const auto* in = static_cast<const char16_t*>(input);
        OS_DIAG_TRACE(5, "%s: UTF-16 source string - '%s'", kWho, plat::utf16_to_utf8(in).c_str());
        // The input length is in 16-bit units, while the output size stays in bytes.
        long n = plat::utf16_to_string(target, static_cast<char*>(output), output_size, in,
                                       static_cast<long>(utf16_length(in)), 8);
        if (n == -1) {
            OS_DIAG_trace("%s: GCUnicodeToString has failed", kWho);
            return 0;
        }
        OS_DIAG_TRACE(5, "%s: converted string - '%s'", kWho, static_cast<const char*>(output));
        return 1;
    }
    const auto* in = static_cast<const char*>(input);
    OS_DIAG_TRACE(5, "%s: source string - '%s'", kWho, in);
    if (target == nullptr) {
        auto* out = static_cast<char16_t*>(output);
        // The kit wants the room in 16-bit units, so 100 bytes are passed as 50; an odd last byte
        // is left out.
        long n = plat::string_to_utf16(out, output_size / static_cast<int>(sizeof(char16_t)), source, in,
                                       static_cast<long>(std::strlen(in)), 8);
        if (n == -1) {
            OS_DIAG_trace("%s: GCStringToUnicode has failed", kWho);
            return 0;
        }
        OS_DIAG_TRACE(5, "%s: UTF-16 converted string - '%s'", kWho, plat::utf16_to_utf8(out).c_str());
        return 1;
    }
    long n = plat::convert_string(target, static_cast<char*>(output), output_size, source, in,
                                  static_cast<long>(std::strlen(in)), 8);
    if (n == -1) {
        OS_DIAG_trace("%s: GCConvertString has failed", kWho);
        return 0;
    }
    OS_DIAG_TRACE(5, "%s: converted string - '%s'", kWho, static_cast<const char*>(output));
    return 1;
}

// The two locales only decide between a plain copy and a conversion. The conversion itself uses
// the converter, which must already be open whenever a locale is given.
long GC_convertBuffer(GC_converter converter, GC_locale target, GC_locale source, char* output, int output_size,
                      const char* input) {
    if (output == nullptr || input == nullptr || output_size <= 0) return -1;
    std::size_t len = std::strlen(input);
    if (target == nullptr && source == nullptr) {
        bounded_copy(output, static_cast<std::size_t>(output_size), input, len);
        return 0;
    }
    std::size_t left = 0;
    std::size_t produced = 0;
    // The counts of unconverted and produced bytes are dropped, so the caller has only the kit's
    // return value to go by.
    return convert_into(converter, output, static_cast<std::size_t>(output_size), input, len, &left, &produced);
}

// Reads the input piece by piece, converts each piece through one converter and carries a
// character split between two pieces over to the next. Once both files are open, every outcome
// runs through the closing code at the end.
int GC_convertFile(const GC_encoding_info* info, const char* input_path, const char* output_path, int type) {
    static const char* const kWho = "GC_convertFile";
    if (type != 0 && type != 1) {
        OS_DIAG_trace("%s: Invalid conversion type '%d'", kWho, type);
        return GM_RC_FAIL;
    }
    if (info == nullptr || input_path == nullptr || output_path == nullptr) return GM_RC_FAIL;
    std::FILE* in = plat::fopen(input_path, "r");
    if (in == nullptr) {
        OS_DIAG_trace("%s: failed to open input file '%s'", kWho, input_path);
        return GM_RC_FAIL;
    }
    // Opening for writing empties an existing file before anything is converted, so a later
    // failure leaves the output empty or incomplete.
    std::FILE* out = plat::fopen(output_path, "w");
    if (out == nullptr) {
        OS_DIAG_trace("%s: failed to open output file '%s'", kWho, output_path);
        std::fclose(in);
        return GM_RC_FAIL;
    }
    GC_locale target = type == 0 ? info->application_locale : info->agent_locale;
    GC_locale source = type == 0 ? info->agent_locale : info->application_locale;
    if (type == 0)
        OS_DIAG_TRACE(4, "%s : converting original script '%s' to '%s' in user encoding", kWho, input_path,
                      output_path);

    int result = GM_RC_OK;
    // This is the state of a Latin-1 record, where both locales are null. A single null locale
    // still needs a converter.
    bool copy_only = target == nullptr && source == nullptr;
    GC_converter converter = nullptr;
    if (!copy_only) {
        converter = plat::converter_open(target, source, nullptr);
        if (converter == nullptr) {
            OS_DIAG_trace("%s: failed to open a converter from '%s' to '%s'", kWho, plat::locale_encoding(source),
                          plat::locale_encoding(target));
            result = GM_RC_FAIL;
        }
    }

    char line[kFileRead];
    // Holds up to 16 carried bytes and the 1023 that one fgets can deliver, 1039 of 1040.
    char work[kFileRead + kCarryMax];
    char converted[kFileOut];
    std::size_t carry = 0;   // an incomplete character of the last read, at the start of work
    // A line longer than 1023 bytes comes in several pieces, and such a cut can fall inside a
    // multi-byte character. After a failed converter_open the loop is not entered.
    while (result == GM_RC_OK && std::fgets(line, sizeof line, in) != nullptr) {
        std::size_t n = std::strlen(line);
        // The new bytes go directly behind the carried ones, which completes the split character
        // before it is converted.
        std::memcpy(work + carry, line, n);
        std::size_t total = carry + n;
        carry = 0;
        if (copy_only) {
            std::fwrite(work, 1, total, out);
            continue;
        }
        std::size_t left = 0;
        std::size_t produced = 0;
        long rc = convert_into(converter, converted, sizeof converted, work, total, &left, &produced);
        // A few bytes left over are a normal split character; more than the carry room cannot be
        // one and ends the conversion.
        if (rc < 0 || left > kCarryMax) {
            OS_DIAG_trace("%s: failed to convert input file '%s'", kWho, input_path);
            result = GM_RC_FAIL;
            break;
        }
        std::fwrite(converted, 1, produced, out);
        // With total 1023 and left 2, bytes 1021 and 1022 move to the front and the next piece
        // starts at offset 2. The move stays inside one buffer, so it must allow for overlap.
        std::memmove(work, work + total - left, left);
        carry = left;
    }
    // No further piece can complete these bytes, so the input was cut short.
    if (result == GM_RC_OK && carry > 0) {
        OS_DIAG_trace("%s: input file '%s' ends inside a character", kWho, input_path);
        result = GM_RC_FAIL;
    }
    if (converter != nullptr) plat::converter_close(converter, 0);
    if (std::fclose(in) != 0) {
        OS_DIAG_trace("%s: Unable to close input file.", kWho);
        result = GM_RC_FAIL;
    }
    // Closing writes out what is still buffered, so a write error may show only here and must turn
    // the result into a failure.
    if (std::fclose(out) != 0) {
        OS_DIAG_trace("%s: Unable to close output file.", kWho);
        result = GM_RC_FAIL;
    }
    OS_DIAG_TRACE(4, "%s: input and output file closed", kWho);
    return result;
}

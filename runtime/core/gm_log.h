// The daily log: "DAILYLOG\daily_qrnag_<YYYYMMDD>.log", one line per event, each event named by
// a message code whose text comes from the MSGTBL table (and a link from MSGTBLNK).
//
// The code's text is configuration data, so it is never handed to printf as a format: the
// typed arguments go to one checked formatter. Each conversion of the text takes the next
// argument and is formatted with its flags, width and precision when the argument's kind fits
// the conversion, else in the argument's natural form; a conversion with no argument left,
// "%n" and anything unrecognised are written literally; "%%" gives "%".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

struct GM_LOG_arg {
    enum Kind { INT, UINT, FLOAT, TEXT } kind;
    long long i;
    unsigned long long u;
    double d;
    const char* s;
};

inline constexpr std::size_t GM_LOG_MESSAGE_MAX = 4095;   // bytes kept of a formatted message
inline constexpr int GM_LOG_TEXT_SIZE = 1024;             // characters used of a code's text

inline GM_LOG_arg GM_LOG_make_arg(const char* s) { return {GM_LOG_arg::TEXT, 0, 0, 0.0, s != nullptr ? s : "(null)"}; }
inline GM_LOG_arg GM_LOG_make_arg(const std::string& s) { return {GM_LOG_arg::TEXT, 0, 0, 0.0, s.c_str()}; }
template <typename T>
GM_LOG_arg GM_LOG_make_arg(T v) requires std::is_arithmetic_v<T> {
    if constexpr (std::is_floating_point_v<T>) {
        return {GM_LOG_arg::FLOAT, 0, 0, static_cast<double>(v), nullptr};
    } else if constexpr (std::is_signed_v<T>) {
        return {GM_LOG_arg::INT, static_cast<long long>(v), 0, 0.0, nullptr};
    } else {
        return {GM_LOG_arg::UINT, 0, static_cast<unsigned long long>(v), 0.0, nullptr};
    }
}

// Formats text over the arguments into out (size bytes, at most GM_LOG_MESSAGE_MAX characters
// kept); returns the length written.
std::size_t GM_LOG_format(char* out, std::size_t size, const char* text, const GM_LOG_arg* args, int count);

// The text of a code (with the link when AG_LOG_APPEND_LINK is on), cut to size characters
// (buffer holds size + 1): 1, 47 when cut, or the table lookup's failure.
int GM_LOG_get_msg_text(const char* code, char* buffer, int size);

// Writes one line; 1 written or logging off, 2 no text for the code or the file not opened.
int GM_LOG_write_msg_args(const char* code, const GM_LOG_arg* args, int count);

template <typename... A>
int GM_LOG_write_msg(const char* code, const A&... args) {
    const GM_LOG_arg list[sizeof...(A) + 1] = {GM_LOG_make_arg(args)..., GM_LOG_make_arg("")};
    return GM_LOG_write_msg_args(code, list, static_cast<int>(sizeof...(A)));
}

// A strict checker of JSON text as the metric uploader reads it: one value, nothing after it.
// Strings are decoded (escapes resolved) and collected so a test can look at them.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace testdoubles {

// Checks JSON by recursive descent over a private copy of the text. valid() resets the state, and
// value() picks a reader by the first character; object() and array() call back into value() for
// nested items. All readers share the cursor p_, which moves forward only, and the first false
// ends the whole check. string() adds to strings_ as it goes, so text that fails later can leave
// strings behind, and these should be read only after valid() returned true.
class JsonCheck {
public:
    // true when text is exactly one JSON value (surrounding blanks allowed).
    bool valid(const std::string& text) {
        s_ = text;
        p_ = 0;
        strings_.clear();
        blank();
        if (!value()) return false;
        blank();
        // Stopping short of the end means something follows the value: "1 2" leaves the cursor on
        // the 2 and is refused.
        return p_ == s_.size();
    }
    // Every string of the last valid text, decoded, in order (keys included).
    const std::vector<std::string>& strings() const { return strings_; }

private:
    void blank() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }
    // Blanks are skipped even when the character does not match; the mismatching character itself
    // stays unread for the next attempt.
    bool eat(char c) {
        blank();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool value() {
        blank();
        if (p_ >= s_.size()) return false;
        char c = s_[p_];
        if (c == '{') return object();
        if (c == '[') return array();
        if (c == '"') return string();
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return number();
        // Only the word's own length is compared, so "truex" passes here and fails in the caller,
        // which finds an x where a comma, a bracket or the end must be.
        for (const char* w : {"true", "false", "null"}) {
            std::string word(w);
            if (s_.compare(p_, word.size(), word) == 0) {
                p_ += word.size();
                return true;
            }
        }
        return false;
    }
    bool object() {
        ++p_;
        if (eat('}')) return true;
        // After a comma the loop demands another key, so {"a":1,} fails when string() meets the
        // closing brace. Repeated keys are accepted, and each is collected.
        do {
            blank();
            if (!string() || !eat(':') || !value()) return false;
        } while (eat(','));
        return eat('}');
    }
    bool array() {
        ++p_;
        if (eat(']')) return true;
        do {
            if (!value()) return false;
        } while (eat(','));
        return eat(']');
    }
    // Does not skip blanks itself: callers do so first, and p_ must stand on the opening quote.
    bool string() {
        if (p_ >= s_.size() || s_[p_] != '"') return false;
        ++p_;
        std::string out;
        while (p_ < s_.size()) {
            // Unsigned, so that bytes of 0x80 and above do not turn negative and fall under the
            // control character test below.
            unsigned char c = static_cast<unsigned char>(s_[p_++]);
            if (c == '"') {
                strings_.push_back(out);
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (p_ >= s_.size()) return false;
            char e = s_[p_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    // All four digits must be present before the loop reads them without further
                    // bounds checks.
                    if (p_ + 4 > s_.size()) return false;
                    unsigned v = 0;
                    for (int i = 0; i < 4; ++i) {
                        char h = s_[p_++];
                        if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
                        // Each digit shifts the earlier ones up by one hex place: 0041 ends as 4 *
                        // 16 + 1 = 65, the letter A.
                        v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                                                                                                   : (std::tolower(h) - 'a' + 10));
                    }
                    if (v < 0x80) {
                        out += static_cast<char>(v);
                    } else {
                        // Code points outside ASCII are not encoded but become one question mark
                        // for each escape, so a surrogate pair yields two.
                        out += '?';
                    }
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    // value() calls this only with p_ on a minus sign or a digit. For -12.5e+3 the cursor passes
    // the sign, 12, the point, 5, the e with its sign, and 3. Each digit run must be non-empty, so
    // a lone minus, "1." and "1e+" are refused.
    bool number() {
        std::size_t start = p_;
        if (s_[p_] == '-') ++p_;
        std::size_t digits = p_;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
        if (p_ == digits) return false;
        if (p_ < s_.size() && s_[p_] == '.') {
            ++p_;
            std::size_t f = p_;
            while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
            if (p_ == f) return false;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            std::size_t e = p_;
            while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
            if (p_ == e) return false;
        }
        return p_ > start;
    }

    std::string s_;
    std::size_t p_ = 0;
    std::vector<std::string> strings_;
};

}  // namespace testdoubles

// Wildcard patterns.
#include "runtime/core/gm_wildcard.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "runtime/core/gm_param.h"

namespace {

// Two threads that both find 0 may both read the configuration; each then stores the value it
// read, so no lock is taken.
std::atomic<char> g_ignore_eol{0};   // 0 not read yet, else 'Y' or 'N'

bool is_wild(char c) { return c == '*' || c == '?' || c == '$'; }

// The segment seg[0..len) against subject[at..at+len), '?' and '$' taking any character.
bool segment_at(const char* subject, std::size_t at, const char* seg, std::size_t len) {
    // There is no length check here: the caller has to make sure that at + len does not pass the
    // end of the subject.
    for (std::size_t i = 0; i < len; ++i)
        if (seg[i] != '?' && seg[i] != '$' && seg[i] != subject[at + i]) return false;
    return true;
}

// Offsets count from 0 and are good only when any is true; GM_STR_wildcard_search turns them into
// positions from 1.
struct Matched {
    bool any = false;        // a non-empty segment was matched
    std::size_t first = 0;   // offset of its first character
    std::size_t last = 0;    // offset of the last character of the last one
    void note(std::size_t at, std::size_t len) {
        if (len == 0) return;
        if (!any) first = at;
        any = true;
        last = at + len - 1;
    }
};

// Matches subject[0..n) against the whole pattern.
bool match(const char* subject, std::size_t n, const char* pattern, Matched* m) {
    const char* star = std::strchr(pattern, '*');
    // Without a '*' nothing can stretch, so the lengths must be equal before the characters are
    // compared.
    if (star == nullptr) {
        std::size_t len = std::strlen(pattern);
        if (len == 0) return true;   // an empty pattern matches every subject
        if (len != n || !segment_at(subject, 0, pattern, len)) return false;
        m->note(0, len);
        return true;
    }
    auto first_len = static_cast<std::size_t>(star - pattern);
    if (first_len > n || !segment_at(subject, 0, pattern, first_len)) return false;
    m->note(0, first_len);
    std::size_t pos = first_len;

    const char* seg = star + 1;
    for (;;) {
        const char* next_star = std::strchr(seg, '*');
        if (next_star == nullptr) break;
        auto len = static_cast<std::size_t>(next_star - seg);
        if (len > 0) {
            // The leftmost place is enough, since a later one would only leave less of the subject
            // for the segments that follow. Pattern "a*b*c" on "abxbc" puts "b" at offset 1 and
            // still finds "c" at the end.
            std::size_t at = pos;
            for (;; ++at) {
                if (at + len > n) return false;   // the subject ran out
                if (segment_at(subject, at, seg, len)) break;
            }
            m->note(at, len);
            pos = at + len;
        }
        seg = next_star + 1;
    }

    std::size_t len = std::strlen(seg);
    if (len == 0) return true;   // a trailing '*' accepts any tail
    // n < len is tested first because the unsigned n - len would wrap. The comparison with pos
    // keeps the tail from reusing matched characters: "ab*ba" on "aba" fails, as the tail would
    // start at 1 while pos is 2.
    if (n < len || n - len < pos || !segment_at(subject, n - len, seg, len)) return false;
    m->note(n - len, len);
    return true;
}

char ignore_eol_setting() {
    char value = g_ignore_eol.load();
    if (value != 0) return value;
    char text[64] = "";
    value = 'N';
    // A failed read of the key also ends as 'N', and that answer is kept like a real one until
    // GM_STR_wildcard_forget_config.
    if (GM_PARAM_get_sized("CONFIG", "IGNORE_EOL", text, sizeof text) == GM_RC_OK && text[0] == 'Y') value = 'Y';
    g_ignore_eol.store(value);
    return value;
}

// The recursive match of GM_STR_find_pattern; the end of the matched part, or none.
const char* find_rec(const char* s, const char* p, int started) {
    // A blank ends the match only after a character was taken: "ab" on "ab cd" ends at offset 2.
    if (*p == '\0') return (*s == '\0' || (started && *s == ' ')) ? s : nullptr;
    if (*p == '*') {
        if (*s == '\0') return p[1] == '\0' ? s : nullptr;
        // The empty run is tried first, then one more character at a time, so the shortest run
        // that lets the rest match wins.
        if (const char* end = find_rec(s, p + 1, started)) return end;
        return find_rec(s + 1, p, 1);
    }
    if (*s == '\0') return nullptr;
    if (*p == '?' || *p == '$' || *p == *s) return find_rec(s + 1, p + 1, 1);
    return nullptr;
}

// Each character is tested once against the original text, so a character just written is not
// replaced again.
int replace_chars(char* text, char from1, char to1, char from2, char to2) {
    if (text == nullptr) return GM_RC_FAIL;
    bool changed = false;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == from1) {
            *p = to1;
            changed = true;
        } else if (*p == from2) {
            *p = to2;
            changed = true;
        }
    }
    return changed ? GM_RC_OK : GM_RC_FAIL;
}

}  // namespace

int GM_STR_wildcard_match(const char* subject, const char* pattern) {
    if (subject == nullptr || pattern == nullptr) return GM_RC_FAIL;
    Matched m;
    return match(subject, std::strlen(subject), pattern, &m) ? GM_RC_OK : GM_RC_FAIL;
}

int GM_STR_wildcard_search(const char* subject, const char* pattern, int* start, int* end) {
    if (start != nullptr) *start = 0;
    if (end != nullptr) *end = 0;
    if (subject == nullptr || pattern == nullptr) return GM_RC_FAIL;
    std::size_t n = std::strlen(subject);
    if (ignore_eol_setting() == 'Y') {
        const char* lf = std::strchr(subject, '\n');
        if (lf != nullptr) n = static_cast<std::size_t>(lf - subject);
    }
    Matched m;
    if (!match(subject, n, pattern, &m)) return GM_RC_FAIL;
    // For "*ab*" on "xxabc" the segment lies at offsets 2 to 3, which go out as start 3 and end 4.
    if (start != nullptr) *start = m.any ? static_cast<int>(m.first) + 1 : 1;
    if (end != nullptr) *end = m.any ? static_cast<int>(m.last) + 1 : 0;
    return GM_RC_OK;
}

int GM_STR_has_wildcard(const char* text) {
    return text != nullptr && std::strpbrk(text, "*?$") != nullptr ? GM_RC_OK : GM_RC_FAIL;
}

int GM_STR_wildcard_segment_len(const char* pattern) {
    if (pattern == nullptr) return 0;
    return static_cast<int>(std::strcspn(pattern, "*"));
}

int GM_STR_is_wildcard_char(char c) { return is_wild(c) ? 1 : 0; }

int GM_STR_count_wildcards(const char* text) {
    int n = 0;
    if (text != nullptr)
        for (; *text != '\0'; ++text)
            if (is_wild(*text)) ++n;
    return n;
}

int GM_STR_wildcard_to_sql(char* text) { return replace_chars(text, '*', '%', '?', '_'); }

// This undoes GM_STR_wildcard_to_sql only for texts without '%' or '_' of their own: "a%b" passes
// that call unchanged and comes back from here as "a*b".
int GM_STR_sql_to_wildcard(char* text) { return replace_chars(text, '%', '*', '_', '?'); }

int GM_STR_find_pattern(const char* subject, const char* pattern, int* start, int* end,
                        int started) {
    if (start != nullptr) *start = 0;
    if (end != nullptr) *end = 0;
    if (subject == nullptr || pattern == nullptr) return 0;
    // The plain search may hit anywhere: "42" in "job42" gives start 3 and end 5. An empty pattern
    // is found at once with both positions 0.
    if (GM_STR_count_wildcards(pattern) == 0) {
        const char* at = std::strstr(subject, pattern);
        if (at == nullptr) return 0;
        if (start != nullptr) *start = static_cast<int>(at - subject);
        if (end != nullptr) *end = static_cast<int>(at - subject + std::strlen(pattern));
        return 1;
    }
    const char* matched_end = find_rec(subject, pattern, started);
    if (matched_end == nullptr) return 0;
    // *start keeps its 0, because a pattern with wildcards is matched from the first character of
    // the subject.
    if (end != nullptr) *end = static_cast<int>(matched_end - subject);
    return 1;
}

void GM_STR_wildcard_forget_config() { g_ignore_eol.store(0); }

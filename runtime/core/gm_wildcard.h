// Wildcard patterns: '*' stands for any run of characters (also an empty one), '?' and '$'
// each for exactly one character, every other character for itself (case-sensitive).
//
// A pattern is read as segments separated by '*'. The first segment must match at the start
// of the text, a segment between two '*' at the leftmost place after the previous one (it is
// not moved again), and the last segment must end at the text's end; an empty last segment
// accepts any tail (an empty pattern matches every text). Results are 1 yes, 2 no unless stated. No trace lines are written.
#pragma once

#include "runtime/core/gm_rc.h"

// 1 when the whole subject matches the pattern, else 2.
int GM_STR_wildcard_match(const char* subject, const char* pattern);
// As GM_STR_wildcard_match; on 1 also the positions (from 1) of the first character matched by
// the first non-empty segment and of the last character matched by the last non-empty one
// (1 and 0 when the pattern has no non-empty segment). Both are set to 0 first.
// When the CONFIG key IGNORE_EOL begins with Y (read once per process, at the first call), a
// line feed counts as the end of the subject: the match must lie within its first line.
int GM_STR_wildcard_search(const char* subject, const char* pattern, int* start, int* end);
// 1 when the text holds '*', '?' or '$', else 2.
int GM_STR_has_wildcard(const char* text);
// Number of characters before the first '*' or the end.
int GM_STR_wildcard_segment_len(const char* pattern);
// 1 for '$', '*' and '?', else 0.
int GM_STR_is_wildcard_char(char c);
// Number of '$', '*' and '?' characters.
int GM_STR_count_wildcards(const char* text);
// In place: '*' becomes '%', '?' becomes '_' ('$' stays); 1 when anything changed, else 2.
int GM_STR_wildcard_to_sql(char* text);
// In place: '%' becomes '*', '_' becomes '?'; 1 when anything changed, else 2.
int GM_STR_sql_to_wildcard(char* text);
// A pattern without wildcards is searched as a plain substring: *start its offset (from 0),
// *end = *start + its length. A pattern with wildcards is matched from the subject's first
// character, '*' taking none or more characters; the match ends when pattern and subject are
// both used up or, once a character was matched (started, 0 at the top-level call), when the
// pattern is used up at a blank of the subject: *start 0 and *end the offset behind the matched
// part. 1 found, 0 not found (both positions 0).
int GM_STR_find_pattern(const char* subject, const char* pattern, int* start, int* end,
                        int started);

// GM_STR_wildcard_search reads CONFIG IGNORE_EOL (absent counts as N) from the configuration
// tables once and keeps it for the process. This makes the next search read it again (after a
// configuration reload, and in tests).
void GM_STR_wildcard_forget_config();

// The white-space trimmer of the request operations (be_request.h).
#include "be_request.h"

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Cuts the tail in place and returns a pointer into the caller's buffer, behind the leading white
// space: " ab c " gives "ab c". Storage is released through the original pointer, not the result.
char* be_request_trim_white_space(char* text) {
    if (text == nullptr) return nullptr;
    char* first = text;
    while (is_white(*first)) ++first;
    if (*first == '\0') {
        text[0] = '\0';
        return text;
    }
    char* last = first;
    for (char* p = first; *p != '\0'; ++p) {
        if (!is_white(*p)) last = p;
    }
    last[1] = '\0';
    return first;
}

// The EVENT object of the host interface: "PARSE" splits an event message into the order and
// run numbers.
#include <cstring>

#include "entry/be_entry.h"
#include "lists/be_request.h"
#include "common/be_trace.h"
#include "runtime/core/ulvapi_attr.h"

namespace {

constexpr std::size_t kWordMax = 31;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next white-space separated word of text into word (kWordMax + 1 bytes); false when there
// is none or it is longer than kWordMax.
bool next_word(const char*& text, char* word) {
    while (is_blank(*text)) ++text;
    const char* start = text;
    while (*text != '\0' && !is_blank(*text)) ++text;
    const auto length = static_cast<std::size_t>(text - start);
    if (length == 0 || length > kWordMax) return false;
    std::memcpy(word, start, length);
    word[length] = '\0';
    return true;
}

}  // namespace

int BE_event_parse(AttrList* in, AttrList* out) {
    char* message = nullptr;
    if (ULVAPI_UTILS_AttrListValueGetExact(in, "EVENT_MSG", &message) != 0 || message == nullptr) {
        BE_TRACE(1, "BE_event_parse : cannot find %s", "EVENT_MSG");
        return 1;
    }
    char orderno[kWordMax + 1];
    char runno[kWordMax + 1];
    const char* walk = message;
    if (!next_word(walk, orderno) || !next_word(walk, runno)) {
        BE_TRACE(1, " %s BE_event_parse : cannot parse '%s'", __func__, message);
        return 1;
    }
    // Both outputs are checked first, so that a missing one leaves the other untouched.
    char* present = nullptr;
    if (ULVAPI_UTILS_AttrListValueGetExact(out, "RUNNO", &present) != 0) {
        BE_TRACE(1, " %s BE_event_parse : cannot set runno", __func__);
        return 1;
    }
    if (ULVAPI_UTILS_AttrListValueGetExact(out, "ORDERNO", &present) != 0) {
        BE_TRACE(1, " %s BE_event_parse : cannot set orderno", __func__);
        return 1;
    }
    if (ULVAPI_UTILS_AttrListValueSet(out, "RUNNO", runno) != 0 ||
        ULVAPI_UTILS_AttrListValueSet(out, "ORDERNO", orderno) != 0)
        return 1;
    return 0;
}

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_EVENT_ACTION(BeConnection*, const char* action, AttrList* in, AttrList* out,
                                                    ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    if (action == nullptr || std::strcmp(action, "PARSE") != 0) return 0;
    return BE_event_parse(in, out);
}

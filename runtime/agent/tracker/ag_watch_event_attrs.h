// The event lists the tracker and its workers hand to a control module's event parser: attribute
// lists whose values have fixed room, cleared and refilled for each event.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "runtime/core/ulvapi_attr.h"

namespace ag_watch_event {

// An attribute list whose values have room for the given sizes (their NUL included).
struct OwnedAttrs {
    AttrList list{};
    OwnedAttrs(std::initializer_list<std::pair<const char*, std::size_t>> items) {
        list.Attributes = static_cast<Attr*>(std::calloc(items.size(), sizeof(Attr)));
        for (const auto& [name, size] : items) {
            Attr& a = list.Attributes[list.count++];
            a.name = strdup(name);
            a.value = static_cast<char*>(std::calloc(size, 1));
            a.value_size = static_cast<std::uint16_t>(size);
        }
    }
    ~OwnedAttrs() {
        for (int i = 0; i < list.count; ++i) {
            std::free(list.Attributes[i].name);
            std::free(list.Attributes[i].value);
        }
        std::free(list.Attributes);
    }
    OwnedAttrs(const OwnedAttrs&) = delete;
    OwnedAttrs& operator=(const OwnedAttrs&) = delete;
    char* at(int i) { return list.Attributes[i].value; }
    void set(int i, const char* v) {
        std::snprintf(list.Attributes[i].value, list.Attributes[i].value_size, "%s", v);
    }
    void clear() {
        for (int i = 0; i < list.count; ++i) std::memset(list.Attributes[i].value, 0, list.Attributes[i].value_size);
    }
};

// The text of an event as the tracker and its workers receive it (its NUL included).
inline constexpr int kEventTextSize = 256;

// The request list of the event parser: the request and event types, the wait left, the event's
// text and its details.
inline OwnedAttrs event_request_attrs() {
    return OwnedAttrs{{"REQTYPE", 6}, {"EVENT_TYPE", 4}, {"EVENT_TIMEOUT", 11}, {"EVENT_MSG", kEventTextSize},
                      {"EVENT_DTLS", 1392}};
}

// Fills the request list with a job event (its text and the wait left) and empties the answer list.
inline void fill_job_event(OwnedAttrs& in, OwnedAttrs& out, const char* wait, const char* text) {
    in.clear();
    out.clear();
    in.set(0, "EVENT");
    in.set(1, "JOB");
    in.set(2, wait);
    in.set(3, text);
}

// Blanks at the end of a value cut off.
inline void rtrim(char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
}

}  // namespace ag_watch_event

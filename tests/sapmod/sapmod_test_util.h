// Small fixtures of the SAP module's tests: a request attribute list built from pairs and a
// counter of trace lines holding a text.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/core/ulvapi_attr.h"

namespace sapmodtest {

// An attribute list owned by the test, built with the runtime's append.
class Attrs {
public:
    Attrs(std::initializer_list<std::pair<std::string, std::string>> pairs = {}) {
        for (const auto& p : pairs) add(p.first, p.second);
    }
    ~Attrs() { ULVAPI_utils_release_attr(&list_); }
    Attrs(const Attrs&) = delete;
    Attrs& operator=(const Attrs&) = delete;

    void add(const std::string& name, const std::string& value) {
        AttrList old = list_;
        if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&list_, name.c_str(), value.c_str()) == 0)
            ULVAPI_utils_release_attr(&old);
    }
    AttrList* get() { return &list_; }
    std::string value(const std::string& name) {
        char* v = nullptr;
        return ULVAPI_UTILS_AttrListValueGetExact(&list_, name.c_str(), &v) == 0 ? std::string(v) : std::string("<absent>");
    }

private:
    AttrList list_{};
};

inline int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) ++n;
    return n;
}

}  // namespace sapmodtest

// Attribute lists with value areas of fixed sizes owned by the caller, as the job-end readers
// hand them to a module's DATA_READ, and the job's attributes as a key/value list for the open.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/ulvapi_attr.h"

namespace ag_watch_post {

class Areas {
public:
    // Names and value area sizes (bytes, the terminator included).
    Areas(std::initializer_list<std::pair<const char*, int>> items) {
        for (const auto& [name, size] : items) {
            names_.emplace_back(name);
            areas_.emplace_back(static_cast<std::size_t>(size), '\0');
        }
        for (std::size_t i = 0; i < names_.size(); ++i) {
            attrs_.push_back(Attr{names_[i].data(), areas_[i].data(), static_cast<std::uint16_t>(areas_[i].size())});
        }
        list_ = AttrList{static_cast<std::int32_t>(attrs_.size()), attrs_.data(), 0};
    }
    Areas(const Areas&) = delete;
    Areas& operator=(const Areas&) = delete;

    AttrList* list() { return &list_; }
    void clear() {
        for (auto& a : areas_) a[0] = '\0';
    }
    // The value of attribute i, terminated within its area.
    char* value(std::size_t i) {
        areas_[i].back() = '\0';
        return areas_[i].data();
    }

private:
    std::vector<std::string> names_;
    std::vector<std::vector<char>> areas_;
    std::vector<Attr> attrs_;
    AttrList list_{};
};

// The request of a module's DATA_READ for the next piece: NAVIGATE NEXT.
struct NextRequest {
    char name[9] = "NAVIGATE";
    char value[5] = "NEXT";
    Attr nav{name, value, sizeof value};
    AttrList list{1, &nav, 0};

    NextRequest() = default;
    NextRequest(const NextRequest&) = delete;
    NextRequest& operator=(const NextRequest&) = delete;
};

// The text of an attribute, or "" when absent.
inline std::string attr_text(AttrList* attrs, const char* name, bool* found = nullptr) {
    char* v = nullptr;
    const bool ok = attrs != nullptr && ULVAPI_UTILS_AttrListValueGet(attrs, name, &v) == 0 && v != nullptr;
    if (found != nullptr) *found = ok;
    return ok ? std::string(v) : std::string();
}

// The attributes as a key/value list the caller clears.
inline void attrs_to_list(AttrList* attrs, ULVLIST_handle_typ* list) {
    ULVLIST_init(list);
    if (attrs != nullptr) ULVAPI_UTILS_attr2list(list, attrs);
}

}  // namespace ag_watch_post

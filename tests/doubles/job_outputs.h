// The output attribute lists the agent host prepares for the job verbs: each attribute made with
// the room the host gives it (the module cuts a value to that room less one), empty at first.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/core/ulvapi_attr.h"

namespace testsupport {

class OutputAttrs {
public:
    // Name and room (value storage in bytes, NUL included) per attribute, in order.
    explicit OutputAttrs(std::initializer_list<std::pair<std::string, int>> rooms);
    ~OutputAttrs();
    OutputAttrs(const OutputAttrs&) = delete;
    OutputAttrs& operator=(const OutputAttrs&) = delete;

    // SUBMIT: PROCID, START_TIME and OWNER.
    static std::initializer_list<std::pair<std::string, int>> submit_rooms();
    // TRACK: JOBSTATUS, CMRTPROP and CM_STATUS, each 2,047 less the length of its name.
    static std::initializer_list<std::pair<std::string, int>> track_rooms();

    AttrList* get() { return &list_; }
    // The value (exact name); "<absent>" when the host did not prepare the attribute.
    std::string value(const std::string& name);

private:
    AttrList list_{};
};

}  // namespace testsupport

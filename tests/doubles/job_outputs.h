// The output attribute lists the agent host prepares for the job verbs: each attribute made with
// the room the host gives it (the module cuts a value to that room less one), empty at first.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/ulvapi_attr.h"

namespace testsupport {

class OutputAttrs {
public:
    // One attribute: its name, room (value storage in bytes, NUL included) and starting value.
    struct Slot {
        std::string name;
        int room = 0;
        std::string start{};
    };
    OutputAttrs(std::initializer_list<Slot> slots);
    explicit OutputAttrs(const std::vector<Slot>& slots);
    ~OutputAttrs();
    OutputAttrs(const OutputAttrs&) = delete;
    OutputAttrs& operator=(const OutputAttrs&) = delete;

    // SUBMIT: PROCID, START_TIME and OWNER.
    static std::vector<Slot> submit_rooms();
    // TRACK: JOBSTATUS, CMRTPROP and CM_STATUS, each 2,047 less the length of its name.
    static std::vector<Slot> track_rooms();
    // STATISTICS: EXITSTATUS "N", EXITCODE, EXITMSG, SYSOUTSIZE, CPUUSED, ELAPSEDTIME, END_TIME
    // (now as YYYYMMDDhhmmss), PROCID (the run's) and CM_ONSTMT_MATCH.
    static std::vector<Slot> stats_rooms(const std::string& end_time, const std::string& procid);

    AttrList* get() { return &list_; }
    // The value (exact name); "<absent>" when the host did not prepare the attribute.
    std::string value(const std::string& name);

private:
    void add(const Slot& slot);
    AttrList list_{};
    AttrList own_{};   // the items the host made, before a module replaced them
};

}  // namespace testsupport

/*
 * Builds attribute lists whose values have a fixed amount of room and frees them again. Both
 * constructors pass each slot through add() and then record the finished list in own_. The
 * destructor compares that record with list_ to tell whether a module swapped the storage
 * meanwhile.
 */
#include "tests/doubles/job_outputs.h"

namespace testsupport {

OutputAttrs::OutputAttrs(std::initializer_list<Slot> slots) {
    for (const Slot& s : slots) add(s);
    // A shallow copy taken after the last add(), because each add() releases the array before it.
    own_ = list_;
}

OutputAttrs::OutputAttrs(const std::vector<Slot>& slots) {
    for (const Slot& s : slots) add(s);
    own_ = list_;
}

void OutputAttrs::add(const Slot& slot) {
    AttrList old = list_;
    // The blanks reserve the room: 18 gives 17 blanks plus the NUL, and the start value then
    // overwrites them. A room of 0 would make std::string throw, so it must be at least 1.
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&list_, slot.name.c_str(), std::string(slot.room - 1, ' ').c_str());
    if (old.Attributes != nullptr) ULVAPI_utils_release_attr(&old);
    ULVAPI_UTILS_AttrListValueSet(&list_, slot.name.c_str(), slot.start.c_str());
}

OutputAttrs::~OutputAttrs() {
    // A module that needed more room gave the list new storage: the host's own items are still
    // the host's to free, as the agent frees them.
    if (own_.Attributes != nullptr && own_.Attributes != list_.Attributes) ULVAPI_utils_release_attr(&own_);
    if (list_.Attributes != nullptr) ULVAPI_utils_release_attr(&list_);
}

std::vector<OutputAttrs::Slot> OutputAttrs::submit_rooms() {
    return {{"PROCID", 2048, ""}, {"START_TIME", 18, ""}, {"OWNER", 2048, ""}};
}

std::vector<OutputAttrs::Slot> OutputAttrs::track_rooms() {
    return {{"JOBSTATUS", 2047 - 9, ""}, {"CMRTPROP", 2047 - 8, ""}, {"CM_STATUS", 2047 - 9, ""}};
}

std::vector<OutputAttrs::Slot> OutputAttrs::stats_rooms(const std::string& end_time, const std::string& procid) {
    return {{"EXITSTATUS", 3, "N"},   {"EXITCODE", 33, "0"},       {"EXITMSG", 1000, ""},
            {"SYSOUTSIZE", 33, "0"},  {"CPUUSED", 33, "0"},        {"ELAPSEDTIME", 33, "0"},
            {"END_TIME", 18, end_time}, {"PROCID", 2048, procid}, {"CM_ONSTMT_MATCH", 1024, ""}};
}

std::string OutputAttrs::value(const std::string& name) {
    char* v = nullptr;
    if (ULVAPI_UTILS_AttrListValueGetExact(&list_, name.c_str(), &v) != 0 || v == nullptr) return "<absent>";
    return v;
}

}  // namespace testsupport

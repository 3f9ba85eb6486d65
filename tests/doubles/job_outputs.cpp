#include "tests/doubles/job_outputs.h"

namespace testsupport {

OutputAttrs::OutputAttrs(std::initializer_list<std::pair<std::string, int>> rooms) {
    for (const auto& r : rooms) {
        AttrList old = list_;
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&list_, r.first.c_str(), std::string(r.second - 1, ' ').c_str());
        if (old.Attributes != nullptr) ULVAPI_utils_release_attr(&old);
        ULVAPI_UTILS_AttrListValueSet(&list_, r.first.c_str(), "");
    }
}

OutputAttrs::~OutputAttrs() {
    if (list_.Attributes != nullptr) ULVAPI_utils_release_attr(&list_);
}

std::initializer_list<std::pair<std::string, int>> OutputAttrs::submit_rooms() {
    static const std::initializer_list<std::pair<std::string, int>> rooms = {
        {"PROCID", 2048}, {"START_TIME", 18}, {"OWNER", 2048}};
    return rooms;
}

std::initializer_list<std::pair<std::string, int>> OutputAttrs::track_rooms() {
    static const std::initializer_list<std::pair<std::string, int>> rooms = {
        {"JOBSTATUS", 2047 - 9}, {"CMRTPROP", 2047 - 8}, {"CM_STATUS", 2047 - 9}};
    return rooms;
}

std::string OutputAttrs::value(const std::string& name) {
    char* v = nullptr;
    if (ULVAPI_UTILS_AttrListValueGetExact(&list_, name.c_str(), &v) != 0 || v == nullptr) return "<absent>";
    return v;
}

}  // namespace testsupport

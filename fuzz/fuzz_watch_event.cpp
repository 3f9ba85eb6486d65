// A job event from a control module as the tracker takes it off the event channel: the input is
// the unframed event ("appltype text", cut to what one receive buffer holds). It is split, its
// application type validated against CMLIST and the APPLMAP table, its text parsed by the SAP
// module's EVENT action into order and run number (into value buffers of the sizes the tracker
// gives), the order number validated, and the job's status file named from the two. Nothing may be
// written past a buffer, the results are the documented codes, and a status file name the event
// leads to lies inside STATUS.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "lists/be_request.h"
#include "fuzz/fuzz_support.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"

namespace {

const fuzzsupport::Require require("watch event");

int no_alert(const char*, const char*, int, const char*, const char*, int) { return 1; }

// The attribute lists the tracker hands the module, each value with one guard byte behind its room.
struct Attrs {
    AttrList list{};
    Attrs(std::initializer_list<std::pair<const char*, std::size_t>> items) {
        list.Attributes = static_cast<Attr*>(std::calloc(items.size(), sizeof(Attr)));
        for (const auto& [name, size] : items) {
            Attr& a = list.Attributes[list.count++];
            a.name = strdup(name);
            a.value = static_cast<char*>(std::calloc(size + 1, 1));
            a.value[size] = 'G';
            a.value_size = static_cast<std::uint16_t>(size);
        }
    }
    ~Attrs() {
        for (int i = 0; i < list.count; ++i) {
            std::free(list.Attributes[i].name);
            std::free(list.Attributes[i].value);
        }
        std::free(list.Attributes);
    }
    Attrs(const Attrs&) = delete;
    Attrs& operator=(const Attrs&) = delete;
    char* at(int i) { return list.Attributes[i].value; }
    void set(int i, const char* v) { std::snprintf(at(i), list.Attributes[i].value_size, "%s", v); }
    void check() const {
        for (int i = 0; i < list.count; ++i) {
            const Attr& a = list.Attributes[i];
            require(a.value[a.value_size] == 'G' && std::memchr(a.value, '\0', a.value_size) != nullptr,
                    "a value was written past its room");
        }
    }
};

void rtrim(char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    static const bool ready = [&box] {
        AG_WATCH_LOOP_HOOKS hooks{};
        hooks.send_alert = no_alert;
        AG_watch_set_loop_hooks(&hooks);
        OS_PROC_set_prod_dir(box.agent().c_str());   // where job files are named
        box.write("DATA/CONFIG.dat", std::string(fuzzsupport::kConfigTable) + "CMLIST OS| SAP |SAPBW\n");
        box.write("DATA/APPLMAP.dat", "[APPLTYPE]\nALIAS SAP\nMAPPED SAP\n");
        GM_PARAM_clear();
        GM_PARAM_subtable_clear();
        return true;
    }();
    (void)ready;

    // What one receive leaves in the tracker's buffer.
    char message[OS_EVENT_RECV_SIZE] = "";
    const std::size_t len = size < sizeof message - 1 ? size : sizeof message - 1;
    std::memcpy(message, data, len);
    message[len] = '\0';
    char appltype[OS_EVENT_APPLTYPE_SIZE + 1];
    char text[256 + 1];
    appltype[OS_EVENT_APPLTYPE_SIZE] = 'G';
    text[256] = 'G';
    const int split = os_event_extract(message, appltype, OS_EVENT_APPLTYPE_SIZE, text, 256);
    fuzzsupport::check_rc("os_event_extract", split, {1, 2});
    require(appltype[OS_EVENT_APPLTYPE_SIZE] == 'G' && text[256] == 'G', "the split wrote past a buffer");
    if (split != 1) return 0;
    require(std::memchr(appltype, '\0', OS_EVENT_APPLTYPE_SIZE) != nullptr &&
                std::memchr(text, '\0', 256) != nullptr,
            "a split part is not terminated");

    const int valid = ag_watch_validate_appltype(appltype, 1);
    fuzzsupport::check_rc("ag_watch_validate_appltype", valid, {1, 2});
    if (valid != 1) return 0;

    Attrs in{{"REQTYPE", 6}, {"EVENT_TYPE", 4}, {"EVENT_TIMEOUT", 11}, {"EVENT_MSG", 256}, {"EVENT_DTLS", 1392}};
    Attrs out{{"ORDERNO", 32}, {"RUNNO", 32}, {"PROCID", 32}, {"START_TIME", 18}};
    in.set(0, "EVENT");
    in.set(1, "JOB");
    in.set(2, "30");
    in.set(3, text);
    ULVError err{};
    const ULVRC parsed = ULVAPI_EVENT_ACTION(nullptr, "PARSE", &in.list, &out.list, &err);
    fuzzsupport::check_rc("ULVAPI_EVENT_ACTION", parsed, {0, 1});
    in.check();
    out.check();
    require(std::memchr(err.text, '\0', sizeof err.text) != nullptr, "error text not terminated");
    if (parsed != 0) return 0;

    rtrim(out.at(0));
    rtrim(out.at(1));
    if (out.at(0)[0] == '\0' || out.at(1)[0] == '\0') return 0;
    const int order_ok = AG_WATCH_validate_orderno(out.at(0), 1);
    fuzzsupport::check_rc("AG_WATCH_validate_orderno", order_ok, {1, 2});
    if (order_ok != 1) return 0;

    char name_in[OS_FILE_PATH_SIZE];
    std::snprintf(name_in, sizeof name_in, "%s", out.at(0));
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    fuzzsupport::check_rc("OS_FILE_build_filetype",
                          OS_FILE_build_filetype(name_in, std::atoi(out.at(1)), fullname, filename, OS_FILE_TYPE_STATUS),
                          {1});
    const std::string full = fullname;
    require(full.rfind("STATUS\\", 0) == 0 && full.find('\\', 7) == std::string::npos &&
                full.find('/') == std::string::npos && full.find("..") == std::string::npos,
            "the status file of an event lies outside STATUS");
    box.check_nothing_outside();
    return 0;
}

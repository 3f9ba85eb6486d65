// The extractor's configuration files as an administrator edits them: the first byte picks the
// file (cm\SAP\data\xt_cfg.dat or event_cfg.dat), the rest is its content. A load answers 0 or 1
// (1 only for xt_cfg.dat without INTERVAL_TIME or ACTIVITY_LOG) and leaves every setting in its
// range; the event loader never touches the xt_cfg.dat settings and the other way round.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extractor/src/xt.h"
#include "fuzz/fuzz_support.h"

namespace {

const fuzzsupport::Require require("extractor configuration");

bool in(int v, int low, int high) { return v >= low && v <= high; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size == 0) return 0;
    const bool event_file = (data[0] & 1) != 0;
    box.write(event_file ? "cm/SAP/data/event_cfg.dat" : "cm/SAP/data/xt_cfg.dat", data + 1, size - 1);
    XT_PRIORITIES p;
    XT_CONFIG c;
    std::memset(&p, 0, sizeof p);
    std::memset(&c, 0, sizeof c);
    c.event_order_max_retry = 77;
    c.interval_time = 88;
    ULVError err{};
    if (event_file) {
        fuzzsupport::check_rc("XT_MAIN_load_event_config", XT_MAIN_load_event_config(&c, &err), {0});
        require(in(c.event_order_max_retry, 0, 255), "event retry count");
        require(c.extract_event_from_sap == 0 || c.extract_event_from_sap == 1, "event flag");
        require(c.interval_time == 88, "the event loader changed the interval");
    } else {
        const int rc = XT_MAIN_load_xt_proc_config(&p, &c, &err);
        fuzzsupport::check_rc("XT_MAIN_load_xt_proc_config", rc, {0, 1});
        require(c.event_order_max_retry == 77, "the xt_cfg.dat loader changed the event retry count");
        if (rc == 0) {
            for (int i = 1; i <= 3; ++i) require(in(p.priority[i], 0, 3), "priority");
            for (int i = 1; i <= 3; ++i) require(p.add_flag[i] == 0 || p.add_flag[i] == 1, "add flag");
            require(in(c.interval_time, 0, 86399), "interval");
            require(c.activity_log == 0 || c.activity_log == 1, "activity log");
            require(in(c.order_interval_delay, 0, 255) && in(c.order_max_retry, 0, 255), "order counts");
        }
    }
    require(std::memchr(err.text, '\0', sizeof err.text) != nullptr, "error text");
    box.check_nothing_outside();
    return 0;
}

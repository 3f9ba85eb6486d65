// The event rule file: the bytes are cm\SAP\data\event_rules.dat. A load answers 0 or 1, a
// failed one with a text; every rule kept is an order with a job, a table and a list, or a
// condition action without a list; the rules, loaded or not, free cleanly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/be_xt_rules.h"
#include "fuzz/fuzz_support.h"

namespace {

const fuzzsupport::Require require("event rules");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    box.write("cm/SAP/data/event_rules.dat", data, size);
    ULVLIST_handle_typ rules{};
    ULVLIST_handle_typ accounts{};
    ULVError err{};
    const int rc = BE_EVENTW_load_ruletable(&rules, &accounts, &err);
    fuzzsupport::check_rc("BE_EVENTW_load_ruletable", rc, {0, 1});
    require(rc == 0 || err.text[0] != '\0', "failure without a text");
    require(std::memchr(err.text, '\0', sizeof err.text) != nullptr, "error text not terminated");
    for (const ULVLIST_node* n = rules.head; n != nullptr; n = n->next) {
        require(n->len == sizeof(event_rule_line), "rule node");
        const auto& r = *reinterpret_cast<const event_rule_line*>(n->data);
        require(r.account[0] != '\0' && r.event_id[0] != '\0', "condition incomplete");
        require(std::strpbrk(r.account, "*?") == nullptr, "wildcard account");
        if (std::strcmp(r.action_type, "ORD") == 0) {
            require(r.autoedits != nullptr && r.jobname[0] != '\0' && r.schedtab[0] != '\0', "order incomplete");
        } else {
            require(std::strcmp(r.action_type, "CND") == 0 && r.autoedits == nullptr, "condition action");
        }
    }
    fuzzsupport::check_rc("BE_EVENTW_clean_event_rule_list", BE_EVENTW_clean_event_rule_list(&rules), {0});
    require(rules.head == nullptr, "rules left after cleaning");
    ULVLIST_clear(&accounts);
    box.check_nothing_outside();
    return 0;
}

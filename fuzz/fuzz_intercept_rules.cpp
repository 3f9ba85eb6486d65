// The interception rule file: the bytes are cm\SAP\data\intercept_rules.dat. A load answers 0
// or 1; every rule it keeps has its fields terminated, an account, job name and owner pattern,
// and either a user exit or both templates; every watched account is a name without wildcards,
// listed once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/be_xt_rules.h"
#include "fuzz/fuzz_support.h"

namespace {

const fuzzsupport::Require require("interception rules");

template <std::size_t N>
bool terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    box.write("cm/SAP/data/intercept_rules.dat", data, size);
    ULVLIST_handle_typ rules{};
    ULVLIST_handle_typ accounts{};
    ULVError err{};
    const int rc = BE_ICPT_load_ruletable(&rules, &accounts, &err);
    fuzzsupport::check_rc("BE_ICPT_load_ruletable", rc, {0, 1});
    require((rc == 0) == (rules.head != nullptr), "result and rules disagree");
    for (const ULVLIST_node* n = rules.head; n != nullptr; n = n->next) {
        require(n->len == sizeof(icpt_rule_line), "rule node");
        const auto& r = *reinterpret_cast<const icpt_rule_line*>(n->data);
        require(terminated(r.account) && terminated(r.jobname) && terminated(r.owner) && terminated(r.template_job) &&
                    terminated(r.template_table) && terminated(r.user_exit) && terminated(r.group_id) &&
                    terminated(r.use_par_grp_id),
                "rule field");
        require(r.account[0] != '\0' && r.jobname[0] != '\0' && r.owner[0] != '\0', "condition incomplete");
        const bool exit = r.user_exit[0] != '\0';
        require(exit ? r.template_job[0] == '\0' && r.template_table[0] == '\0'
                     : r.template_job[0] != '\0' && r.template_table[0] != '\0',
                "rule names neither a user exit nor both templates");
    }
    for (const ULVLIST_node* a = accounts.head; a != nullptr; a = a->next) {
        const char* name = static_cast<const char*>(a->data);
        require(std::strpbrk(name, "*?") == nullptr, "wildcard account watched");
        for (const ULVLIST_node* b = a->next; b != nullptr; b = b->next)
            require(std::strcmp(name, static_cast<const char*>(b->data)) != 0, "account listed twice");
    }
    ULVLIST_clear(&rules);
    ULVLIST_clear(&accounts);
    box.check_nothing_outside();
    return 0;
}

// The extract rule file as the scheduler's user interface leaves it: the bytes are
// cm\SAP\data\extract_rules.dat. A load answers 0 or 1; a successful load gives a tree whose
// accounts all have conditions, whose conditions all have rules, and whose rules name either a
// user exit or both templates; a failed one gives its reason in printable text; the tree, loaded
// or not, frees cleanly.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extract/be_extract.h"
#include "fuzz/fuzz_support.h"

namespace {

const fuzzsupport::Require require("extract rule tree");

bool terminated(const char* field, std::size_t size) { return std::memchr(field, '\0', size) != nullptr; }

void check_rule(const ext_rule_line& rule) {
    for (const auto& criterion : rule.criteria) require(terminated(criterion, sizeof criterion), "criterion");
    require(terminated(rule.user_exit, sizeof rule.user_exit) && terminated(rule.group_id, sizeof rule.group_id),
            "rule field");
    const bool exit = rule.user_exit[0] != '\0';
    const bool job = rule.template_job[0] != '\0';
    const bool table = rule.template_table[0] != '\0';
    require(exit ? !job && !table : job && table, "rule names neither a user exit nor both templates");
}

void check_tree(const ULVLIST_handle_typ& accounts) {
    for (ULVLIST_node* a = accounts.head; a != nullptr; a = a->next) {
        require(a->len == sizeof(ext_account_line), "account node");
        const auto* account = reinterpret_cast<const ext_account_line*>(a->data);
        require(terminated(account->name, sizeof account->name), "account name");
        require(account->conditions.head != nullptr, "account without conditions");
        for (ULVLIST_node* c = account->conditions.head; c != nullptr; c = c->next) {
            const auto* condition = reinterpret_cast<const ext_condition_line*>(c->data);
            require(condition->rules.head != nullptr, "condition without rules");
            for (ULVLIST_node* r = condition->rules.head; r != nullptr; r = r->next)
                check_rule(*reinterpret_cast<const ext_rule_line*>(r->data));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    box.write("cm/SAP/data/extract_rules.dat", data, size);
    ULVLIST_handle_typ accounts{};
    ULVError err{};
    const int rc = BE_EXT_load_ruletable(&accounts, &err);
    fuzzsupport::check_rc("BE_EXT_load_ruletable", rc, {0, 1});
    if (rc == 0) {
        require(err.code == 0 && err.text[0] == '\0', "a load that worked wrote the error record");
    } else {
        // What the operator reads: a reason, on one line of printable characters.
        require(err.code == 1 && err.text[0] != '\0', "a failed load without its reason");
        for (const char* p = err.text; *p != '\0'; ++p)
            require(std::isprint(static_cast<unsigned char>(*p)) != 0, "a reason that is not printable");
    }
    if (rc == 0) check_tree(accounts);
    fuzzsupport::check_rc("BE_EXT_free_acc", BE_EXT_free_acc(&accounts, &err), {0});
    require(accounts.head == nullptr && accounts.count == 0, "tree left after freeing");
    box.check_nothing_outside();
    return 0;
}

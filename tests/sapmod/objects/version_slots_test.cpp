// The virtual tables of the version classes, as the compiler laid them out, against the agreed
// list of operations (tests/sapmod/version_slots.txt): the same order in every class, and in
// every slot the body of the class the list names (or a pure slot where it says so).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "objects/bw.h"
#include "objects/bw2X.h"
#include "objects/bw30B.h"
#include "objects/xbp.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace {

static_assert(std::is_abstract_v<BW> && std::is_abstract_v<Xbp>, "BW and Xbp are never made");
static_assert(!std::is_abstract_v<BW2X> && !std::is_abstract_v<BW30B> && !std::is_abstract_v<Xbp1> &&
                  !std::is_abstract_v<Xbp2>,
              "the four concrete classes can be made");
static_assert(std::has_virtual_destructor_v<Kestrio>, "owners delete through the root");

struct Operation {
    std::string name;
    std::vector<std::string> bodies;   // classes with a body of their own
    std::vector<std::string> pure;     // classes where it is pure
};

using Groups = std::map<std::string, std::vector<Operation>>;

Groups read_list(const std::string& path) {
    Groups groups;
    std::ifstream in(path);
    std::string line;
    std::string group;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            group = line.substr(1, line.find(']') - 1);
            continue;
        }
        std::istringstream fields(line);
        Operation op;
        std::string classes;
        fields >> op.name >> classes;
        std::istringstream each(classes);
        for (std::string c; std::getline(each, c, ',');) {
            if (!c.empty() && c.back() == '!') {
                c.pop_back();
                op.pure.push_back(c);
            }
            op.bodies.push_back(c);
        }
        groups[group].push_back(op);
    }
    return groups;
}

// The slots of a class's table after the offset and type entries, as "Class::operation",
// "__cxa_pure_virtual" or "0".
std::vector<std::string> dumped_slots(const std::string& dump, const std::string& cls) {
    std::vector<std::string> slots;
    const std::string head = "Vtable for " + cls + "\n";
    const auto at = dump.find(head);
    if (at == std::string::npos) return slots;
    std::istringstream in(dump.substr(at + head.size()));
    std::string line;
    std::getline(in, line);   // "<Class>::_ZTV...: N entries"
    int index = 0;
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream fields(line);
        std::string offset;
        std::string entry;
        fields >> offset >> entry;
        const std::string cast = "(int(*)(...))";
        std::string rest;
        std::getline(fields, rest);
        entry += rest;
        std::string compact;
        for (char ch : entry)
            if (ch != ' ') compact += ch;
        if (compact.rfind(cast, 0) == 0) compact = compact.substr(cast.size());
        if (index++ >= 2) slots.push_back(compact);
    }
    return slots;
}

const std::map<std::string, std::string> kBase = {{"BW", "Kestrio"}, {"BW2X", "BW"},  {"BW30B", "BW"},
                                                  {"Xbp", "Kestrio"}, {"Xbp1", "Xbp"}, {"Xbp2", "Xbp"}};

std::vector<std::string> lineage(std::string cls) {
    std::vector<std::string> chain{cls};
    for (auto it = kBase.find(cls); it != kBase.end(); it = kBase.find(cls)) {
        cls = it->second;
        chain.push_back(cls);
    }
    return chain;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

// What the agreed list says each slot of the class's table holds.
std::vector<std::string> expected_slots(const Groups& groups, const std::string& cls) {
    const std::vector<std::string> chain = lineage(cls);
    const bool abstract = cls == "BW" || cls == "Xbp";
    std::vector<std::string> slots;
    // Groups are appended root first: the root's, then each base's down to the class's own.
    for (auto g = chain.rbegin(); g != chain.rend(); ++g) {
        auto found = groups.find(*g);
        if (found == groups.end()) continue;
        for (const Operation& op : found->second) {
            if (op.name[0] == '~') {
                const std::string dtor = abstract ? "0" : cls + "::~" + cls;
                slots.push_back(dtor);
                slots.push_back(dtor);
                continue;
            }
            std::string slot = "Kestrio::" + op.name;
            for (const std::string& c : chain) {
                if (contains(op.pure, c)) {
                    slot = "__cxa_pure_virtual";
                    break;
                }
                if (contains(op.bodies, c) || c == *g) {
                    slot = c + "::" + op.name;
                    break;
                }
            }
            slots.push_back(slot);
        }
    }
    return slots;
}

class VersionSlots : public ::testing::TestWithParam<const char*> {};

TEST_P(VersionSlots, TableFollowsTheAgreedOrderAndBodies) {
    const Groups groups = read_list(VERSION_SLOTS_LIST);
    ASSERT_EQ(groups.at("Kestrio").size(), 112u);   // the destructor and 111 operations
    ASSERT_EQ(groups.at("BW").size(), 2u);
    ASSERT_EQ(groups.at("Xbp").size(), 21u);
    ASSERT_EQ(groups.at("Xbp1").size(), 3u);
    ASSERT_EQ(groups.at("Xbp2").size(), 1u);

    std::ifstream in(VERSION_LAYOUT_DUMP);
    ASSERT_TRUE(in.good()) << VERSION_LAYOUT_DUMP;
    std::stringstream text;
    text << in.rdbuf();

    const std::string cls = GetParam();
    const std::vector<std::string> want = expected_slots(groups, cls);
    const std::vector<std::string> got = dumped_slots(text.str(), cls);
    ASSERT_EQ(got.size(), want.size()) << cls;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << cls << " slot " << i;
}

INSTANTIATE_TEST_SUITE_P(EveryClass, VersionSlots,
                         ::testing::Values("Kestrio", "BW", "BW2X", "BW30B", "Xbp", "Xbp1", "Xbp2"));

}  // namespace

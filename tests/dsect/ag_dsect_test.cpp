// Conversions between records, parameter lists and attribute lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_param.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/dsect_appl_io.h"
#include "tests/dsect/appl_test_util.h"
#include "tests/support/trace_tap.h"

using namespace appltest;

namespace {

using KV = std::vector<std::pair<std::string, std::string>>;

// Gives the entries in list order with repeated keys kept, so a comparison also checks places and
// duplicates.
KV entries(ULVLIST_handle_typ* list) {
    KV out;
    for (ULVLIST_node* n = list->head; n != nullptr; n = n->next)
        out.emplace_back(GM_PARAM_entry_key(n->data), GM_PARAM_entry_value(n->data));
    return out;
}

KV attrs(const AttrList& l) {
    KV out;
    for (int i = 0; i < l.count; ++i) out.emplace_back(l.Attributes[i].name, l.Attributes[i].value);
    return out;
}

// Type 12 is only the default here; it is what turns up as DSECT_TYPE when such a record is
// converted to a list.
DSECT record(const std::vector<Var>& vars, int type = 12) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = type;
    for (const Var& v : vars) DSECT_ONE_append_dsect_var(&d, v.name.c_str(), v.value.c_str(), v.type);
    return d;
}

// The trace tap's temporary agent directory is current: tables are written below it.
void write_table(const std::string& name, const std::string& content) {
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the two caches are dropped. Without clearing them, a table read earlier would still be
    // served with its old content.
    std::ofstream("DATA/" + name + ".dat", std::ios::binary) << content;
    GM_PARAM_clear();
    GM_PARAM_subtable_clear();
}

class AgDsectConversions : public ::testing::Test {
protected:
    // The tap is a member and so exists before SetUp runs; its temporary directory is already
    // current when the relative path DATA/ is used.
    void SetUp() override { write_table("CONFIG", "AGENT_NAME agentA\n"); }
    void TearDown() override {
        // Puts back the default allocator after a test that installed failing_alloc; the setting
        // is global and would reach the next test.
        dsect_io::set_alloc(nullptr);
        GM_PARAM_clear();
        GM_PARAM_subtable_clear();
    }
    testsupport::TraceTap tap{6};
};

TEST_F(AgDsectConversions, RecordToListsAndAttributes) {
    struct Row {
        std::vector<Var> vars;
        KV list;    // after DSECT_TYPE
        KV attrs;
    };
    const std::string long6000(6000, 'L');
    // The two targets differ. The list holds DSECT_ON_COUNT and the attributes leave it out. A
    // repeated MEMNAME is overwritten in the list, leaving b, while the attributes keep both;
    // repeated %% names stay double in both. A value of 6000 characters is cut to 4095 in the list
    // and stays whole in the attributes. The DF_DSECT_LIST variable appears in neither.
    const Row rows[] = {
        {{{"DSECT_ON_COUNT", "001", DF_I3}, {"JOBNAME", "j", DF_VAR2}, {"%%A", "x", DF_VAR4}},
         {{"DSECT_ON_COUNT", "001"}, {"JOBNAME", "j"}, {"%%A", "x"}},
         {{"JOBNAME", "j"}, {"%%A", "x"}}},
        {{{"%%X", "1", DF_VAR4}, {"%%X", "2", DF_VAR4}, {"MEMNAME", "a", DF_VAR2}, {"MEMNAME", "b", DF_VAR2}},
         {{"%%X", "1"}, {"%%X", "2"}, {"MEMNAME", "b"}},
         {{"%%X", "1"}, {"%%X", "2"}, {"MEMNAME", "a"}, {"MEMNAME", "b"}}},
        {{{"BIG", long6000, DF_VAR5}, {"DSECT_ON_BUFFER", "130000", DF_DSECT_LIST}},
         {{"BIG", long6000.substr(0, 4095)}},
         {{"BIG", long6000}}},
    };
    for (const Row& r : rows) {
        DSECT d = record(r.vars);
        ULVLIST_handle_typ list{};
        ASSERT_EQ(AG_DSECT_dsect2list(&d, &list), 1);
        // The type is not one of the record's variables; the conversion puts it in front of them,
        // taken from d.type.
        KV want = {{"DSECT_TYPE", "12"}};
        want.insert(want.end(), r.list.begin(), r.list.end());
        EXPECT_EQ(entries(&list), want);
        EXPECT_EQ(AG_DSECT_get_dsect_type(&list), 12);
        ULVLIST_clear(&list);

        AttrList out{};
        ASSERT_EQ(AG_DSECT_dsect2attr(&d, &out), 1);
        EXPECT_EQ(attrs(out), r.attrs);
        for (int i = 0; i < out.count; ++i) {
            const Attr& a = out.Attributes[i];
            // One block: name, NUL, value, NUL; the value size counts the NUL.
            EXPECT_EQ(a.value, a.name + std::strlen(a.name) + 1);
            EXPECT_EQ(a.value_size, std::strlen(a.value) + 1);
        }
        EXPECT_EQ(AG_DSECT_release_attr(&out), 1);
        // Release also resets the count, so the same AttrList can be filled again.
        EXPECT_EQ(out.count, 0);
    }
    // A list without a type gives 0, which callers have to treat as no type at all.
    ULVLIST_handle_typ empty{};
    EXPECT_EQ(AG_DSECT_get_dsect_type(&empty), 0);
    // A record without variables gives an empty list.
    DSECT none = record({});
    AttrList out{};
    EXPECT_EQ(AG_DSECT_dsect2attr(&none, &out), 1);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(AG_DSECT_release_attr(&out), 1);
}

// What the list holds when each variable is set into it one by one (an autoedit appended): the
// conversion must give the same entries in the same order.
KV set_one_by_one(const DSECT& d, KV start) {
    // The slow but plain way, used as the measure for AG_DSECT_dsect2list. Entries held before are
    // appended rather than set, so that keys given twice in start really stand in the list twice.
    ULVLIST_handle_typ list{};
    for (const auto& [k, v] : start) GM_PARAM_list_append(&list, k.c_str(), v.c_str());
    // The type is set before the variables, so a variable that is itself called DSECT_TYPE
    // overwrites it in its place.
    GM_PARAM_list_set(&list, "DSECT_TYPE", std::to_string(d.type).c_str());
    for (const DSECT_VAR& v : d.vars) {
        if (v.df_type == DF_DSECT_LIST) continue;
        // A name starting with %% is appended even when the list already has it; other names
        // replace the value of their first entry.
        if (std::strncmp(v.name, "%%", 2) == 0) {
            GM_PARAM_list_append(&list, v.name, v.value());
        } else {
            GM_PARAM_list_set(&list, v.name, v.value());
        }
    }
    KV out = entries(&list);
    ULVLIST_clear(&list);
    return out;
}

TEST_F(AgDsectConversions, RecordToListSetsRepeatedKeysInTheirFirstPlace) {
    const std::string long66(66, 'K');
    std::vector<Var> many;
    // 40 variables over 13 keys, so keys come back three or four times. KEY0 gets 0, 13, 26 and
    // 39, and must end as 39 in the first of its places.
    for (int i = 0; i < 40; ++i) many.push_back({"KEY" + std::to_string(i % 13), std::to_string(i), DF_VAR2});
    std::vector<Var> mixed = many;
    // %%KEY1 is a different key from KEY1 and is appended both times, once among the plain keys
    // and once after them.
    mixed.insert(mixed.begin() + 5, {"%%KEY1", "a", DF_VAR4});
    mixed.push_back({"%%KEY1", "b", DF_VAR4});
    const struct {
        std::vector<Var> vars;
        KV start;   // entries the list holds before
    } rows[] = {
        {many, {}},
        {mixed, {}},
        // Two names alike in their first 63 characters name one key.
        {{{long66, "1", DF_VAR2}, {long66.substr(0, 63) + "xy", "2", DF_VAR2}, {"J", "3", DF_VAR2}}, {}},
        // The record type set by a variable of that name.
        {{{"A", "1", DF_VAR2}, {"DSECT_TYPE", "7", DF_VAR2}, {"A", "2", DF_VAR2}}, {}},
        // A list that holds entries already: a variable may replace one of them.
        {{{"A", "1", DF_VAR2}, {"B", "2", DF_VAR2}, {"A", "3", DF_VAR2}}, {{"B", "0"}, {"C", "0"}}},
        // Held entries named twice, by a long name, or as an autoedit: each is set where a set finds it.
        {{{"B", "2", DF_VAR2}, {long66.substr(0, 63) + "z", "4", DF_VAR2}, {"%%B", "5", DF_VAR4}, {"D", "6", DF_VAR2}},
         {{"B", "0"}, {"B", "1"}, {long66, "0"}, {"%%B", "0"}, {"", "0"}}},
        {{}, {}},
    };
    for (const auto& r : rows) {
        DSECT d = record(r.vars);
        ULVLIST_handle_typ list{};
        for (const auto& [k, v] : r.start) GM_PARAM_list_append(&list, k.c_str(), v.c_str());
        ASSERT_EQ(AG_DSECT_dsect2list(&d, &list), 1);
        // The expected entries are computed for each row and not written out, so a new row needs
        // only its variables and its starting entries.
        EXPECT_EQ(entries(&list), set_one_by_one(d, r.start)) << r.vars.size() << " variables";
        ULVLIST_clear(&list);
    }
}

// DSECT_TYPE does not become an attribute. With INSTALL_CATEGORY NEW in the configuration, one
// more attribute, DSECT_IS_SAAS_ON with the value Y, is added after those of the list.
TEST_F(AgDsectConversions, ListToAttributesWithTheSaasMarker) {
    Params p{{"DSECT_TYPE", "12"}, {"JOBNAME", "j"}, {"%%A", "x"}};
    AttrList out{};
    ASSERT_EQ(AG_DSECT_list2attr(&p.list, &out), 1);
    EXPECT_EQ(attrs(out), (KV{{"JOBNAME", "j"}, {"%%A", "x"}}));
    AG_DSECT_release_attr(&out);
    write_table("CONFIG", "INSTALL_CATEGORY NEW\n");
    ASSERT_EQ(AG_DSECT_list2attr(&p.list, &out), 1);
    EXPECT_EQ(attrs(out), (KV{{"JOBNAME", "j"}, {"%%A", "x"}, {"DSECT_IS_SAAS_ON", "Y"}}));
    AG_DSECT_release_attr(&out);
    Params empty{};
    // The marker doesn't depend on the list: an empty one still gives one attribute.
    ASSERT_EQ(AG_DSECT_list2attr(&empty.list, &out), 1);
    EXPECT_EQ(attrs(out), (KV{{"DSECT_IS_SAAS_ON", "Y"}}));
    // The size counts the closing NUL, so the single character Y has size 2.
    EXPECT_EQ(out.Attributes[0].value_size, 2);
    // This release function reports success with 0, where AG_DSECT_release_attr returns 1.
    EXPECT_EQ(ULVAPI_utils_release_attr(&out), 0);
}

// How many more allocations succeed before failing_alloc starts to return null.
int g_allocs_left = 0;
// The count is tested before it is lowered. With 2 left, two calls succeed and the third gets
// null; the count then goes below zero and later calls fail too.
void* failing_alloc(std::size_t size) { return g_allocs_left-- > 0 ? std::malloc(size) : nullptr; }

TEST_F(AgDsectConversions, AnAllocationFailureFreesTheListAndFails) {
    DSECT d = record({{"JOBNAME", "j", DF_VAR2}, {"PASSWORD", "pw", DF_VAR2}, {"OWNER", "o", DF_VAR2}});
    Params p{{"JOBNAME", "j"}, {"PASSWORD", "pw"}};
    dsect_io::set_alloc(failing_alloc);
    // The array and three blocks: each of the four allocations may fail.
    for (int n = 0; n < 4; ++n) {
        // For n = 0 the array itself fails, for n = 3 the last of the three blocks. In each case
        // the blocks made so far must be gone and out must be left empty, so the caller has
        // nothing to release.
        AttrList out{};
        g_allocs_left = n;
        EXPECT_EQ(AG_DSECT_dsect2attr(&d, &out), 2) << n;
        EXPECT_EQ(out.count, 0) << n;
        EXPECT_EQ(out.Attributes, nullptr) << n;
        // The list p has two entries and so needs only three allocations; with n = 3 its
        // conversion would succeed. The CONFIG table of this fixture sets no INSTALL_CATEGORY, so
        // no marker adds a fourth.
        if (n < 3) {
            g_allocs_left = n;
            EXPECT_EQ(AG_DSECT_list2attr(&p.list, &out), 2) << n;
            EXPECT_EQ(out.Attributes, nullptr) << n;
        }
    }
    AttrList whole{};
    // Exactly enough for the array and three blocks, which shows that the conversion makes no
    // further allocation through this hook.
    g_allocs_left = 4;
    EXPECT_EQ(AG_DSECT_dsect2attr(&d, &whole), 1);
    EXPECT_EQ(whole.count, 3);
    AG_DSECT_release_attr(&whole);
    EXPECT_TRUE(tap.contains("AG_DSECT_dsect2attr: Malloc Failed"));
    EXPECT_TRUE(tap.contains("Error occured"));
}

TEST_F(AgDsectConversions, AttributesIntoAList) {
    Params src{{"A", "new"}};
    AttrList in{};
    ASSERT_EQ(AG_DSECT_list2attr(&src.list, &in), 1);

    Params replace{{"A", "1"}, {"B", "2"}, {"C", "3"}};
    // With 1, the entry of the same key is taken out and the new one goes to the end, so A moves
    // behind C.
    EXPECT_EQ(AG_DSECT_attr2list(&in, &replace.list, 1), 1);
    EXPECT_EQ(entries(&replace.list), (KV{{"B", "2"}, {"C", "3"}, {"A", "new"}}));
    Params keep{{"A", "1"}, {"B", "2"}, {"C", "3"}};
    // With 0, the value is changed where the key stands, so A stays first.
    EXPECT_EQ(AG_DSECT_attr2list(&in, &keep.list, 0), 1);
    EXPECT_EQ(entries(&keep.list), (KV{{"A", "new"}, {"B", "2"}, {"C", "3"}}));
    AG_DSECT_release_attr(&in);
}

TEST_F(AgDsectConversions, CopyWithoutAPrefixAndTheRecordType) {
    Params from{{"%%A", "1"}, {"B", "2"}, {"%%C", "3"}, {"D", "4"}};
    Params to{};
    // The 2 is the length of the prefix. Entries that start with %% are left out of the copy, and
    // the source list keeps all four of its entries.
    EXPECT_EQ(AG_DSECT_delete_entry_prefix(&from.list, &to.list, "%%", 2), 1);
    EXPECT_EQ(entries(&to.list), (KV{{"B", "2"}, {"D", "4"}}));
    EXPECT_EQ(entries(&from.list).size(), 4u);
    EXPECT_EQ(AG_DSECT_set_dsect_type(&to.list, 11), 1);
    // Setting the type again replaces the entry, so the list ends with one DSECT_TYPE, 7.
    EXPECT_EQ(AG_DSECT_set_dsect_type(&to.list, 7), 1);
    EXPECT_EQ(entries(&to.list), (KV{{"B", "2"}, {"D", "4"}, {"DSECT_TYPE", "7"}}));
    EXPECT_EQ(AG_DSECT_get_dsect_type(&to.list), 7);
}

// The record type is what a lookup of DSECT_TYPE gives: the key's first entry, else the list's
// DEFAULT (with its trace line), else 0; keys that only start like it are other keys.
TEST_F(AgDsectConversions, TheRecordTypeIsWhatALookupOfItsKeyGives) {
    struct Row {
        KV list;
        int type;
        // True when the type came from DEFAULT, which must leave its trace line.
        bool by_default;
    };
    // DEFAULT counts only when the key is missing, wherever it stands, and then the last one wins:
    // 2 and 6 give 6. The key is compared whole and with its case, so DSECT_TYPEX, DSECT_TYP and
    // dsect_type don't match. A value that is no number, like x, gives 0 without falling back.
    const Row rows[] = {
        {{{"JOBNAME", "j"}, {"DSECT_TYPE", "11"}}, 11, false},
        {{{"DSECT_TYPE", "7"}, {"DSECT_TYPE", "9"}}, 7, false},
        {{{"DEFAULT", "3"}, {"DSECT_TYPE", "12"}}, 12, false},
        {{{"DSECT_TYPE", "12"}, {"DEFAULT", "3"}}, 12, false},
        {{{"DSECT_TYPEX", "5"}, {"DSECT_TYP", "6"}, {"dsect_type", "8"}, {"DEFAULT", "4"}}, 4, true},
        {{{"DEFAULT", "2"}, {"DEFAULT", "6"}}, 6, true},
        {{{"DSECT_TYPEX", "5"}, {"D", "1"}, {"JOBSTATUS", "4"}}, 0, false},
        {{{"DSECT_TYPE", "x"}}, 0, false},
    };
    for (const Row& r : rows) {
        Params p{};
        for (const auto& [k, v] : r.list) p.add(k, v);
        char* looked_up = nullptr;
        const int want = GM_PARAM_list_get_ptr(&p.list, "DSECT_TYPE", &looked_up) == 1 ? std::atoi(looked_up) : 0;
        // The lookup just above may itself write the default-value line. Clearing the tap makes
        // the check below see only what AG_DSECT_get_dsect_type writes.
        tap.clear();
        EXPECT_EQ(AG_DSECT_get_dsect_type(&p.list), r.type) << r.list.front().first;
        EXPECT_EQ(r.type, want) << r.list.front().first;
        EXPECT_EQ(tap.contains("accepting default value for DSECT_TYPE"), r.by_default) << r.list.front().first;
    }
    EXPECT_EQ(AG_DSECT_get_dsect_type(nullptr), 0);
}

// The copy goes after what the target list already holds, linked both ways, so that the list
// walks and appends as one made by appends alone; a copy into the source list itself takes only
// the entries it had.
TEST_F(AgDsectConversions, CopyWithoutAPrefixAppendsToAListLinkedBothWays) {
    Params from{{"%%A", "1"}, {"B", "2"}, {"%%C", "3"}, {"D", "4"}};
    Params to{{"X", "0"}};
    ASSERT_EQ(AG_DSECT_delete_entry_prefix(&from.list, &to.list, "%%", 2), 1);
    // An append after the copy shows whether the copy left the end of the list right: with a stale
    // end, E would be lost or cut off B and D.
    ASSERT_EQ(GM_PARAM_list_append(&to.list, "E", "5"), 1);
    EXPECT_EQ(entries(&to.list), (KV{{"X", "0"}, {"B", "2"}, {"D", "4"}, {"E", "5"}}));
    EXPECT_EQ(to.list.count, 4);
    KV backwards;
    ULVLIST_node* last = to.list.head;
    while (last->next != nullptr) last = last->next;
    // Walks back over prev and puts each entry in front, so the result is in forward order again
    // and equal to entries() only if both directions agree.
    for (ULVLIST_node* n = last; n != nullptr; n = n->prev)
        backwards.emplace(backwards.begin(), GM_PARAM_entry_key(n->data), GM_PARAM_entry_value(n->data));
    EXPECT_EQ(backwards, entries(&to.list));

    // Source and target are the same list. The copy has to stop at the four entries present at the
    // start; following the growing list it would meet its own copies of B and D and never end.
    ASSERT_EQ(AG_DSECT_delete_entry_prefix(&from.list, &from.list, "%%", 2), 1);
    EXPECT_EQ(entries(&from.list),
              (KV{{"%%A", "1"}, {"B", "2"}, {"%%C", "3"}, {"D", "4"}, {"B", "2"}, {"D", "4"}}));
    EXPECT_EQ(from.list.count, 6);

    Params empty{};
    ASSERT_EQ(AG_DSECT_delete_entry_prefix(&empty.list, &to.list, "%%", 2), 1);
    EXPECT_EQ(to.list.count, 4);
}

// The name is first looked up in the APPLTYPE section of APPLMAP: SAP leads to the table SAPMOD.
// The entries of that table become the attributes, and CODE_VERSION from CONFIG is added after
// them if the table has none.
TEST_F(AgDsectConversions, ConfigurationTableToAttributes) {
    write_table("CONFIG", "CODE_VERSION 9.0.18\n");
    write_table("APPLMAP", "[APPLTYPE]\nSAP SAPMOD\nEVIL ..\\x\nSLASH a/b\n[TASKCLASS]\nX Y\n");
    write_table("SAPMOD", "HOST sap1\nPASSWORD pw\n");
    AttrList out{};
    ASSERT_EQ(AG_DSECT_param2attr("SAP", &out), 1);
    EXPECT_EQ(attrs(out), (KV{{"HOST", "sap1"}, {"PASSWORD", "pw"}, {"CODE_VERSION", "9.0.18"}}));
    AG_DSECT_release_attr(&out);
    // The cached table itself is not changed.
    char value[GM_PARAM_GET_SIZE] = "untouched";
    // 6 is the answer for a missing parameter. It shows that CODE_VERSION was added only to the
    // attributes and not to the cached SAPMOD table.
    EXPECT_EQ(GM_PARAM_get("SAPMOD", "CODE_VERSION", value), 6);
    // A table with its own CODE_VERSION keeps it; an unmapped name names its table itself.
    write_table("OWN", "CODE_VERSION 1.0\nA b\n");
    ASSERT_EQ(AG_DSECT_param2attr("OWN", &out), 1);
    EXPECT_EQ(attrs(out), (KV{{"CODE_VERSION", "1.0"}, {"A", "b"}}));
    AG_DSECT_release_attr(&out);
    // Names that could leave the DATA folder are refused, as table names and as mappings.
    plat::mkdir("x");
    // The file lies beside the DATA folder, where the name ../x would lead. A table is really
    // there to be read, so the refusal below can't be explained by a missing file.
    std::ofstream("x.dat") << "A b\n";
    // EVIL and SLASH look harmless as names, but APPLMAP maps them to values with a path in them;
    // so the check has to cover the mapped name as well as the one passed in.
    for (const char* bad : {"../x", "..\\x", "a\\b", "..", "EVIL", "SLASH", ""})
        EXPECT_EQ(AG_DSECT_param2attr(bad, &out), 2) << bad;
    EXPECT_EQ(out.count, 0);
}

// The record goes through the conversions in both directions and through the attribute print,
// because each of them may trace values. The two private variables have values with a common
// start, which a single search can find.
TEST_F(AgDsectConversions, TracesHidePrivateValues) {
    DSECT d = record({{"PASSWORD", "s3cretA", DF_VAR2}, {"INSTREAM_SCRIPT", "s3cretB", DF_VAR5}, {"JOBNAME", "j", DF_VAR2}});
    ULVLIST_handle_typ list{};
    ASSERT_EQ(AG_DSECT_dsect2list(&d, &list), 1);
    AttrList out{};
    ASSERT_EQ(AG_DSECT_list2attr(&list, &out), 1);
    ULVLIST_handle_typ back{};
    ASSERT_EQ(AG_DSECT_attr2list(&out, &back, 1), 1);
    AG_DSECT_print_attr(&out);
    // out is filled again by the next conversion, so its first content is released before that.
    AG_DSECT_release_attr(&out);
    ASSERT_EQ(AG_DSECT_dsect2attr(&d, &out), 1);
    AG_DSECT_release_attr(&out);
    ULVLIST_clear(&list);
    ULVLIST_clear(&back);
    EXPECT_TRUE(tap.contains("Private Data"));
    EXPECT_TRUE(tap.contains("Attributes begin"));
    for (const std::string& line : tap.all()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace

// The version objects: construction, accessors, the connection list, the root's answers for
// operations a class does not carry out, the constant answers of the XBP classes, and the two
// requests the root sends itself (connection test, job status read) against the fake container.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "objects/bw2X.h"
#include "objects/bw30B.h"
#include "runtime/core/gm_param.h"
#include "tests/doubles/fake_container.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"
#include "tests/sapmod/xbp_op_case.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace {

using testsupport::FakeContainer;
using testsupport::FakeReply;
using testsupport::ReplyBuilder;

// The expected wording is spelled out here, so a change to the text the objects trace fails the
// tests. The placeholder takes the operation with its class prefix, for example
// Kestrio::pc_remove_schedule.
constexpr const char kStub[] = ">>>Error: ACTION NOT SUPPORTED:'%s' - stub called.";

// snprintf cuts the result at 255 characters, far more than the operation names used below need.
std::string version_stub_text(const std::string& operation) {
    char text[256];
    std::snprintf(text, sizeof text, kStub, operation.c_str());
    return text;
}

// The stored fields of an object, read through member pointers of the root (no cast of the
// object to a class it is not).
struct FieldView : Kestrio {
    using Kestrio::m_archStruct;
    using Kestrio::m_connList;
    using Kestrio::m_moveOrWrite;
    using Kestrio::m_printStruct;
    using Kestrio::m_release;
    using Kestrio::m_xmiVer;
};
// A using-declaration names the base's own member, so the type of this pointer is a member of
// Kestrio and not of FieldView. That is why it can be applied with .* to any Kestrio reference,
// and why no FieldView object is ever made. The five constants below work the same way.
constexpr auto kPrintStruct = &FieldView::m_printStruct;
constexpr auto kArchStruct = &FieldView::m_archStruct;
constexpr auto kXmiVer = &FieldView::m_xmiVer;
constexpr auto kRelease = &FieldView::m_release;
constexpr auto kMoveOrWrite = &FieldView::m_moveOrWrite;
constexpr auto kConnList = &FieldView::m_connList;

// ---------------------------------------------------------------- construction

struct MadeCase {
    const char* what;
    // A factory and not a finished object, so that the table itself holds no objects and each run
    // of the loop owns the one it makes.
    std::function<std::unique_ptr<Kestrio>()> make;
    const char* print_struct;
    const char* archive_struct;
    const char* xmi;
    const char* release;
};

// The arguments are taken by value, so a literal such as "XBP10" arrives as a pointer to static
// storage and stays valid after this call. A nullptr keeps its own type and can still be passed on
// to a constructor that expects a pointer.
template <class T, class... A>
std::function<std::unique_ptr<Kestrio>()> maker(A... args) {
    // The lambda holds copies of the arguments and constructs T only when it is called. The result
    // is owned through the base type, so deleting it relies on the destructor of Kestrio being
    // virtual.
    return [=] { return std::unique_ptr<Kestrio>(new T(args...)); };
}

// Looks at objects straight from their constructors, before any setter has run. For BW2X the XMI
// version depends on an exact match of the text: XBP10 gives 1.0 and XBP20 gives 2.0, while XBP25,
// the lower-case xbp20 and a null pointer all leave it empty without failing the construction.
TEST(VersionObjectsMake, EachClassRecordsItsStructuresXmiVersionAndReleaseTag) {
    const MadeCase cases[] = {
        {"Xbp1", maker<Xbp1>(), "PRINT_PARAMETERS", "ARCHIVE_PARAMETERS", "1.0", "1"},
        {"Xbp2", maker<Xbp2>(), "ALLPRIPAR", "ALLARCPAR", "2.0", "2"},
        {"BW2X of XBP10", maker<BW2X>("XBP10"), "", "", "1.0", "2X"},
        {"BW2X of XBP20", maker<BW2X>("XBP20"), "", "", "2.0", "2X"},
        {"BW2X of an unknown XBP text", maker<BW2X>("XBP25"), "", "", "", "2X"},
        {"BW2X of a lower-case text", maker<BW2X>("xbp20"), "", "", "", "2X"},
        {"BW2X of no text", maker<BW2X>(nullptr), "", "", "", "2X"},
        {"BW30B of XBP30", maker<BW30B>("XBP30"), "", "", "3.0", "30B"},
    };
    for (const MadeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Kestrio> k = c.make();
        // The member pointers belong to Kestrio, so they are applied to a base reference. It is
        // const because the test only reads the fields.
        const Kestrio& f = *k;
        EXPECT_STREQ(f.*kPrintStruct, c.print_struct);
        EXPECT_STREQ(f.*kArchStruct, c.archive_struct);
        EXPECT_STREQ(f.*kXmiVer, c.xmi);
        EXPECT_STREQ(f.*kRelease, c.release);
        // The rest starts empty: print errors on, i18n 0, use-extended 0, no connection list.
        EXPECT_TRUE(k->Get_if_Print_Error());
        EXPECT_EQ(k->GetIsI18N(), 0);
        EXPECT_EQ(k->GetUseExtended(), 0);
        EXPECT_EQ((f.*kConnList).count, 0);
        EXPECT_EQ((f.*kConnList).head, nullptr);
        EXPECT_STREQ(f.*kMoveOrWrite, "");
        // GetXbpVer is in this list although some objects were constructed with an XBP text: that
        // text decides the XMI version only, and the version an account uses has to be set through
        // SetXbpVer.
        for (const char* text : {k->GetAccount(), k->GetOwner(), k->GetClient(), k->GetSid(), k->GetLang(),
                                 k->GetXbpVer(), k->GetAppVer(), k->GetAppLocaleName(), k->GetOrderno(),
                                 k->GetRunno(), k->GetPartnerRel()})
            EXPECT_STREQ(text, "");
        EXPECT_FALSE(k->PartnerRel45B());
    }
    // An Xbp2 object of an XBP 3.0 account keeps the XMI version 2.0.
    Xbp2 xbp3;
    ASSERT_TRUE(xbp3.SetXbpVer("XBP30"));
    // The XMI version is fixed by the constructor, and setting the XBP version later changes only
    // the stored text.
    EXPECT_STREQ(xbp3.*kXmiVer, "2.0");
    EXPECT_STREQ(xbp3.GetXbpVer(), "XBP30");
}

// Calls both classes through Xbp pointers, so the virtual answers are compared. The fake container
// is there to show, at the end, that none of these calls sent a request.
TEST(VersionObjectsMake, XbpClassesAnswerTheirConstantsWithoutARequest) {
    testsupport::AgentDir dir;
    FakeContainer fake;
    Xbp1 one;
    Xbp2 two;
    Xbp* both[] = {&one, &two};
    // Row 0 belongs to Xbp1 and row 1 to Xbp2. The columns follow the order of the getter checks
    // in the loop, so a new column has to be added in both places at the same position.
    const char* want[2][7] = {
        {"PRINT_PARAMETERS", "ARCHIVE_PARAMETERS", "EVENT_ID", "EVENT_PARAM", "/ZORQVANT/RAISE_EVENT", "JOB_LIST",
         "/ZORQVANT/TRACK_LIST"},
        {"ALLPRIPAR", "ALLARCPAR", "EVENTID", "EVENTPARM", "BAPI_XBP_EVENT_RAISE", "JOBLIST",
         "BAPI_XBP_JOBLIST_STATUS_GET"},
    };
    for (int i = 0; i < 2; ++i) {
        Xbp* x = both[i];
        SCOPED_TRACE(i == 0 ? "Xbp1" : "Xbp2");
        EXPECT_STREQ(x->GetPrintParams(), want[i][0]);
        EXPECT_STREQ(x->GetArchParams(), want[i][1]);
        EXPECT_STREQ(x->get_event_id_param_name(), want[i][2]);
        EXPECT_STREQ(x->get_event_parm_param_name(), want[i][3]);
        EXPECT_STREQ(x->get_raise_event_function_name(), want[i][4]);
        EXPECT_STREQ(x->get_job_list_param_name(), want[i][5]);
        EXPECT_STREQ(x->get_track_list_function_name(), want[i][6]);
        EXPECT_EQ(x->job_select_has_selection_param(), i == 1);
    }
    // The record starts with a code and text that no call here would produce by itself, which
    // tells an untouched record from one that was cleared.
    ULVError err{77, "kept"};
    ULVLIST_handle_typ print{};
    ULVLIST_handle_typ archive{};
    // These three have nothing to do in the class they are called on: they answer 0, add nothing
    // to the two lists and leave the error record alone, even with a null pointer among the
    // arguments.
    EXPECT_EQ(one.BE_XBP_update_print_and_arc_params(1, nullptr, &print, &archive, &err), 0);
    EXPECT_EQ(two.BE_XBP_update_extended_params("JOB", "12345678", 1, nullptr, &err), 0);
    EXPECT_EQ(two.BE_XBP_ext_print_params("JOB", "12345678", 1, nullptr, &err), 0);
    EXPECT_EQ(print.count + archive.count, 0);
    EXPECT_EQ(err.code, 77);
    EXPECT_STREQ(err.text, "kept");

    // Bulk status lists: XBP 1.0 only with the maker's function modules; never on BW.
    EXPECT_EQ(one.BE_ABAP_job_list_in_use(), 0);
    // The same object is asked before and after the switch, so the change from 0 to 1 can come
    // only from use_extended. The BW2X below gets the same switch and still answers 0.
    one.use_extended = 1;
    EXPECT_EQ(one.BE_ABAP_job_list_in_use(), 1);
    BW2X bw2("XBP20");
    BW30B bw3("XBP30");
    bw2.use_extended = 1;
    EXPECT_EQ(bw2.BE_ABAP_job_list_in_use(), 0);
    EXPECT_EQ(bw3.BE_ABAP_job_list_in_use(), 0);
    EXPECT_TRUE(fake.calls().empty());
}

// Turns a description into one comparable string, each field as name, type/length/decimals and a
// semicolon. A field PRCOP of type 6, length 3 and no decimals becomes "PRCOP 6/3/0;".
std::string describe(const BE_RFC_field_desc* d, int n) {
    std::string out;
    // The array carries no end mark, so n must not exceed its real number of entries.
    for (int i = 0; i < n; ++i)
        out += std::string(d[i].name) + " " + std::to_string(d[i].type) + "/" + std::to_string(d[i].length) + "/" +
               std::to_string(d[i].decimals) + ";";
    return out;
}

TEST(VersionObjectsMake, Xbp1DescribesItsPrintArchiveAndTrackListStructures) {
    Xbp1 one;
    // The sizes are asserted, not just expected, because describe is then called with 12 and 3 as
    // fixed counts and would read past a shorter array.
    ASSERT_EQ(one.get_def_prt_prm_type_sz(), 12);
    ASSERT_EQ(one.get_def_archive_prm_type_sz(), 3);
    ASSERT_EQ(one.get_def_track_list_entry_type_sz(), 3);
    EXPECT_EQ(describe(one.get_def_prt_prm_type(), 12),
              "PDEST 0/4/0;PRIMM 0/1/0;PRREL 0/1/0;PRCOP 6/3/0;ARMOD 0/1/0;PRBER 0/12/0;PRSAP 0/1/0;PRBIG 0/1/0;"
              "PEXPI 6/1/0;PRREC 0/12/0;LINCT 8/4/0;LINSZ 8/4/0;");
    EXPECT_EQ(describe(one.get_def_archive_prm_type(), 3), "SAP_OBJECT 0/10/0;AR_OBJECT 0/10/0;INFO 0/3/0;");
    EXPECT_EQ(describe(one.get_def_track_list_entry_type(), 3), "JOBNAME 0/32/0;JOBCOUNT 0/8/0;STATUS 0/1/0;");
    // Xbp2 keeps the root's answer: no description.
    Xbp2 two;
    // The null pointer goes together with a size of 0, so a caller that loops up to the size does
    // not touch the pointer.
    EXPECT_EQ(two.get_def_prt_prm_type(), nullptr);
    EXPECT_EQ(two.get_def_prt_prm_type_sz(), 0);
}

// ---------------------------------------------------------------- accessors

struct AccessorCase {
    const char* field;   // as the NULL warning names it
    // Setter and getter are held as member function pointers, which lets one loop check all the
    // fields by the same steps.
    bool (Kestrio::*set)(const char*);
    const char* (Kestrio::*get)() const;
    // Given and stored differ wherever the setter cuts or changes case; where they are equal, the
    // value is meant to pass as it is.
    std::string given;
    std::string stored;
};

// Each setter cuts to its field's limit instead of refusing a long value, and some also change to
// upper case. The owner batchuser_night, 15 characters, is kept as the 12 characters BATCHUSER_NI,
// while account, order number and run number keep their case.
TEST(VersionObjectsAccessors, SettersKeepTheirLimitsAndCaseRules) {
    const std::string owner15 = "batchuser_night";   // 15 characters
    const std::string long_name(140, 'l');
    // The long values run past the limits so that the stored length shows them: 76 characters of
    // AppVer are kept as 6 + 57 = 63, 36 of Orderno as 6 + 26 = 32, and 140 of AppLocaleName as
    // 127. Leading zeros of the order number stay in the stored text.
    const AccessorCase cases[] = {
        {"Lang", &Kestrio::SetLang, &Kestrio::GetLang, "en", "E"},
        {"Owner", &Kestrio::SetOwner, &Kestrio::GetOwner, owner15, "BATCHUSER_NI"},
        {"Client", &Kestrio::SetClient, &Kestrio::GetClient, "1234", "123"},
        {"Client", &Kestrio::SetClient, &Kestrio::GetClient, "x1", "X1"},
        {"Account", &Kestrio::SetAccount, &Kestrio::GetAccount, "Prod_Acc-1", "Prod_Acc-1"},
        {"Account", &Kestrio::SetAccount, &Kestrio::GetAccount, std::string(35, 'a'), std::string(30, 'a')},
        {"Sid", &Kestrio::SetSid, &Kestrio::GetSid, "prd1", "PRD"},
        {"XbpVer", &Kestrio::SetXbpVer, &Kestrio::GetXbpVer, "xbp300", "XBP30"},
        {"AppVer", &Kestrio::SetAppVer, &Kestrio::GetAppVer, "bw 3.5" + std::string(70, 'x'),
         "BW 3.5" + std::string(57, 'X')},
        {"AppLocaleName", &Kestrio::SetAppLocaleName, &Kestrio::GetAppLocaleName, long_name,
         std::string(127, 'L')},
        {"Orderno", &Kestrio::SetOrderno, &Kestrio::GetOrderno, "0000ab" + std::string(30, '9'),
         "0000ab" + std::string(26, '9')},
        {"Runno", &Kestrio::SetRunno, &Kestrio::GetRunno, "r07", "r07"},
    };
    // One tap serves all cases. It is emptied before each null call, because Client and Account
    // occur twice and an earlier warning would otherwise satisfy the check.
    testsupport::TraceTap tap(1);
    for (const AccessorCase& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + c.given);
        Xbp2 k;
        EXPECT_TRUE((k.*c.set)(c.given.c_str()));
        EXPECT_EQ((k.*c.get)(), c.stored);
        // NULL: false, the warning naming the field, the stored value kept.
        tap.clear();
        // The null call comes after a good value was stored, so the next check can show that the
        // refusal did not clear it.
        EXPECT_FALSE((k.*c.set)(nullptr));
        EXPECT_EQ((k.*c.get)(), c.stored);
        EXPECT_TRUE(tap.contains(std::string(">>>Warning: No '") + c.field + "' SET, = NULL"));
    }
    Xbp1 k;
    EXPECT_TRUE(k.SetIsI18N(2));
    // A negative value is refused and the 2 set before it stays.
    EXPECT_FALSE(k.SetIsI18N(-1));
    EXPECT_EQ(k.GetIsI18N(), 2);
    EXPECT_TRUE(k.SetIsI18N(0));
    EXPECT_EQ(k.GetIsI18N(), 0);
    k.Set_if_Print_Error(0);
    EXPECT_FALSE(k.Get_if_Print_Error());
    // After 0, a 2 still reads as off, so a value that is merely not zero does not switch printing
    // on.
    k.Set_if_Print_Error(2);
    EXPECT_FALSE(k.Get_if_Print_Error());
    k.Set_if_Print_Error(1);
    EXPECT_TRUE(k.Get_if_Print_Error());
}

// Builds a list whose items belong to the caller. They have to be handed to an object through
// SetConnList or freed with GM_PARAM_list_clear, but not both.
ULVLIST_handle_typ settings(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    ULVLIST_handle_typ list{};
    for (const auto& p : pairs) GM_PARAM_list_set(&list, p.first, p.second);
    return list;
}

// SetConnList copies the handle and takes over the items behind it. From then on the object frees
// them, either when another list replaces them or when it is destroyed, so the test must not clear
// first or second itself.
TEST(VersionObjectsAccessors, ConnectionListIsTakenOverAndFreedOnceByTheObject) {
    // Under the sanitizers a leak or a second free of the items fails the test.
    ULVLIST_handle_typ first = settings({{"USE_EXTENDED", "Y"}, {"SAPR3-CLIENT", "100"}});
    ULVLIST_handle_typ second = settings({{"CONNECT_PERJOB", "N"}});
    {
        std::unique_ptr<Kestrio> k(new BW30B("XBP30"));
        // A null list is refused while the object still holds none.
        EXPECT_FALSE(k->SetConnList(nullptr));
        ASSERT_TRUE(k->SetConnList(&first));
        // A reference and not a copy, so it shows what the object itself holds.
        const ULVLIST_handle_typ& held = (*k).*kConnList;
        EXPECT_EQ(held.count, 2);
        // The same head pointer proves that the items were taken over and not duplicated.
        EXPECT_EQ(held.head, first.head);
        char value[8] = {};
        // The lookup is given the address of a handle that is not const, so it works on a copy.
        // The copy shares the object's items and must not be cleared.
        ULVLIST_handle_typ view = held;
        ASSERT_EQ(GM_PARAM_list_get(&view, "SAPR3-CLIENT", value, sizeof value), GM_RC_OK);
        EXPECT_STREQ(value, "100");
        // A second list replaces the first, whose items the object frees.
        ASSERT_TRUE(k->SetConnList(&second));
        EXPECT_EQ(((*k).*kConnList).head, second.head);
    }
    // Both handles still name the freed items: neither is cleared here.
}

// ---------------------------------------------------------------- the root's answers

struct RootCase {
    const char* what;
    std::function<std::unique_ptr<Kestrio>()> make;
    // Calls the operation with the error record and an output buffer; gives the result.
    std::function<long(Kestrio&, ULVError*, char*)> call;
    // The lambdas that also watch output arguments return -99 in place of the operation's result
    // when one was changed. No case expects that number, so a changed argument fails this
    // comparison.
    long result;
    bool reported;        // code 1 and the text in the error record; else the record is untouched
    // An empty text means that the trace is not checked for the case.
    std::string traced;   // a trace line holding this text (the error text when reported)
};

// Each case picks an operation that its class leaves to the root. The answers come in three kinds:
// a line in the trace and the same text in the error record, a line in the trace alone, or a plain
// result with neither. For example, pc_remove_schedule answers 30 and leaves the record as it was,
// while show_criteria_table answers 1 and fills it.
TEST(VersionObjectsRoot, OperationsAClassDoesNotCarryOutAnswerAsTheRootSays) {
    const RootCase cases[] = {
        {"BE_ABAP_job_abort on BW2X", maker<BW2X>("XBP20"),
         [](Kestrio& k, ULVError* e, char*) { return long(k.BE_ABAP_job_abort("JOB", "12345678", e)); }, 1, true,
         version_stub_text("Kestrio::BE_ABAP_job_abort")},
        {"BE_ABAP_extractor_job_status_get on BW30B", maker<BW30B>("XBP30"),
         [](Kestrio& k, ULVError* e, char* out) {
             return long(k.BE_ABAP_extractor_job_status_get("ACC", "JOB", "12345678", out, e));
         },
         0, false, ""},
        {"pc_remove_schedule on Xbp2", maker<Xbp2>(),
         [](Kestrio& k, ULVError* e, char*) { return long(k.pc_remove_schedule("CHAIN", e)); }, 30, false,
         version_stub_text("Kestrio::pc_remove_schedule")},
        {"reset_background_jobname on Xbp1", maker<Xbp1>(),
         [](Kestrio& k, ULVError*, char*) { return long(k.reset_background_jobname()); }, -1, false,
         version_stub_text("Kestrio::reset_background_jobname")},
        {"GetPrintParams on BW30B", maker<BW30B>("XBP30"),
         [](Kestrio& k, ULVError*, char*) { return long(k.GetPrintParams() != nullptr); }, 0, false,
         version_stub_text("Kestrio::GetPrintParams")},
        {"BE_ABAP_get_usage_measurments on Xbp1", maker<Xbp1>(),
         [](Kestrio& k, ULVError* e, char*) { return long(k.BE_ABAP_get_usage_measurments(nullptr, e)); }, 1,
         false, "Function 'Kestrio::BE_ABAP_get_usage_measurments' is not supported for XBP 1.0"},
        {"BE_ABAP_job_open on BW2X", maker<BW2X>("XBP20"),
         [](Kestrio& k, ULVError* e, char* out) {
             // The value 5 is put in beforehand so that a write to created can be seen.
             int created = 5;
             const long r = k.BE_ABAP_job_open("JOB", out, "A", &created, e);
             return created == 5 ? r : -99;
         },
         1, false, version_stub_text("Kestrio::BE_ABAP_job_open")},
        {"get_background_jobname_ext_NO on Xbp2", maker<Xbp2>(),
         [](Kestrio& k, ULVError*, char* out) {
             // The operation returns nothing, so the fixed 0 only satisfies the table. What is
             // really checked is the traced line and the unchanged buffer.
             k.get_background_jobname_ext_NO(out);
             return 0L;
         },
         0, false, version_stub_text("Kestrio::get_background_jobname_ext_NO")},
        {"show_criteria_table on BW30B", maker<BW30B>("XBP30"),
         [](Kestrio& k, ULVError* e, char*) { return long(k.show_criteria_table(nullptr, e)); }, 1, true,
         version_stub_text("Kestrio::show_criteria_table")},
        {"BE_ABAP_del_obsolete_jobs on BW2X", maker<BW2X>("XBP10"),
         [](Kestrio& k, ULVError* e, char*) { return long(k.BE_ABAP_del_obsolete_jobs(e)); }, 1, true,
         version_stub_text("Kestrio::BE_ABAP_del_obsolete_jobs")},
        {"BE_ABAP_job_children_get on BW30B", maker<BW30B>("XBP30"),
         [](Kestrio& k, ULVError* e, char*) {
             // Both counters start at 4 and have to stay there; a stub that set them to 0 would be
             // caught as well.
             int children = 4;
             unsigned rows = 4;
             const long r = k.BE_ABAP_job_children_get("JOB", "1", "NC", &children, &rows, nullptr, e);
             return children == 4 && rows == 4 ? r : -99;
         },
         1, false, version_stub_text("Kestrio::BE_ABAP_job_children_get")},
    };
    testsupport::TraceTap tap(1);
    ULVLIST_handle_typ conn = settings({{"USE_EXTENDED", "Y"}});
    // Created before the loop, so a request sent by any of the cases would be recorded and seen in
    // the check after it.
    FakeContainer fake;
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Kestrio> k = c.make();
        // Gives the object values that can be compared after the call, to show that the operation
        // did not alter its state.
        k->SetAccount("ACC");
        k->SetOwner("OWNER");
        k->SetOrderno("1234");
        k->SetRunno("1");
        // Set up anew for each case, since a reporting operation overwrites the record and the
        // next case may expect it untouched.
        ULVError err{77, "kept"};
        char out[16] = "untouched";
        tap.clear();
        EXPECT_EQ(c.call(*k, &err, out), c.result);
        if (c.reported) {
            EXPECT_EQ(err.code, 1);
            // The record must hold exactly the stub text, whereas the trace below only has to
            // contain it.
            EXPECT_EQ(std::string(err.text), c.traced);
        } else {
            EXPECT_EQ(err.code, 77);
            EXPECT_STREQ(err.text, "kept");
        }
        EXPECT_STREQ(out, "untouched");
        if (!c.traced.empty()) {
            EXPECT_TRUE(tap.contains(c.traced)) << c.traced;
        }
        // The object is as it was.
        EXPECT_STREQ(k->GetAccount(), "ACC");
        EXPECT_STREQ(k->GetOrderno(), "1234");
    }
    EXPECT_TRUE(fake.calls().empty());
    GM_PARAM_list_clear(&conn);
}

TEST(VersionObjectsRoot, StubLinesReachTheTraceAtEveryDebugLevel) {
    // Debug level 0 too: the unsupported-operation line is a critical line.
    testsupport::TraceTap tap(0);
    Xbp1 k;
    // The error pointer can be null here because this operation reports through its result and the
    // trace alone.
    EXPECT_EQ(k.pc_remove_schedule("CHAIN", nullptr), 30);
    EXPECT_TRUE(tap.contains(version_stub_text("Kestrio::pc_remove_schedule")));
}

// ---------------------------------------------------------------- against the fake container

class VersionObjectsKit : public ::testing::Test {
protected:
    // Writing a file into the folder makes sure that it exists before a call writes its job trace
    // there.
    VersionObjectsKit() { dir.write("cm/SAP/jobtrace/keep", ""); }

    // The values are chosen to change on the way: the owner batch01 is sent as BATCH01, and the
    // order number 00042 appears as 42 in the request signature and in the name of the trace file.
    void identify(Kestrio& k) {
        k.SetAccount("Dev_Acc");
        k.SetOwner("batch01");
        k.SetOrderno("00042");
        k.SetRunno("3");
    }

    // The order of the members matters: cfg is built from dir, so dir has to be declared first and
    // is destroyed after it.
    testsupport::AgentDir dir;
    testsupport::ConfigTables cfg{dir};
    FakeContainer fake;
    ULVError err{};
};

// Runs the same three replies through both objects: a message from SAP, an error of the container
// and a failed delivery. Only the last two may fail the connection test.
TEST_F(VersionObjectsKit, ConnectionTestSendsTheBareBapiAndLooksOnlyAtTheContainer) {
    Xbp1 xbp;
    BW2X bw("XBP20");
    Kestrio* objects[] = {&xbp, &bw};   // the Xbp body and the root's: one behaviour
    for (Kestrio* k : objects) {
        identify(*k);
        // Drops the calls and replies of the previous object, so that the count of three below
        // belongs to this one.
        fake.reset();
        // SAP's own E message does not fail the connection test.
        fake.script("VIRTUAL_BAPI_FOR_CONNECT_TEST",
                    {ReplyBuilder::bapi("VIRTUAL_BAPI_FOR_CONNECT_TEST").ret("E", "function module not found"),
                     ReplyBuilder::bapi("VIRTUAL_BAPI_FOR_CONNECT_TEST").cm_error(12, "Destination Dev_Acc unknown"),
                     FakeReply::failure("Failed to connect to container", 3)});
        // The replies are used up in the order they were scripted, so this call meets the E
        // message and still has to answer 0.
        EXPECT_EQ(k->BE_ABAP_call_virtual_api(&err), 0) << err.text;
        EXPECT_EQ(k->BE_ABAP_call_virtual_api(&err), 1);
        EXPECT_EQ(err.code, 12);
        // For an error inside a reply the text only has to contain the container's message, while
        // the failed delivery below has to hand over its text exactly.
        EXPECT_NE(std::string(err.text).find("Destination Dev_Acc unknown"), std::string::npos) << err.text;
        EXPECT_EQ(k->BE_ABAP_call_virtual_api(&err), 1);
        EXPECT_EQ(err.code, 3);
        EXPECT_STREQ(err.text, "Failed to connect to container");

        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].request.destination, "Dev_Acc");
        // Accepts both a request without an import section and one whose section is empty.
        EXPECT_FALSE(calls[0].request.has_import && !calls[0].request.imports.empty());
        // The signature ends at the brackets: although the object has an order and a run number,
        // neither is attached to this request.
        EXPECT_EQ(testsupport::request_signature(calls[0].request), "VIRTUAL_BAPI_FOR_CONNECT_TEST()");
    }
    // No order and run number: nothing reaches the run's job trace.
    EXPECT_FALSE(dir.exists("cm/SAP/jobtrace/job_trace_42_3.txt"));
}

// Four reads on one object meet four replies in turn: a status, a reply without one, an error
// message and a failed delivery. The buffer is reset to a question mark so that each failure can
// be seen to leave it alone.
TEST_F(VersionObjectsKit, RootStatusReadSendsTheJobAndOwnerAndReadsStatus) {
    BW30B bw("XBP30");
    identify(bw);
    fake.script("BAPI_XBP_JOB_STATUS_GET",
                {ReplyBuilder::bapi("BAPI_XBP_JOB_STATUS_GET").param("STATUS", "FX").ret("S"),
                 ReplyBuilder::bapi("BAPI_XBP_JOB_STATUS_GET").ret("S"),
                 ReplyBuilder::bapi("BAPI_XBP_JOB_STATUS_GET").param("STATUS", "A").ret("E", "Job not found", "XM",
                                                                                      "001"),
                 FakeReply::failure("Failed to connect to container", 3)});
    // There is room for one character and the terminator, so only the F of the scripted FX may be
    // stored.
    char status[2] = "?";
    EXPECT_EQ(bw.BE_ABAP_job_status_get("PAYROLL", "12345678", status, &err), 0) << err.text;
    EXPECT_STREQ(status, "F");

    // No STATUS in the reply: 1, the buffer as it was.
    std::strcpy(status, "?");
    EXPECT_EQ(bw.BE_ABAP_job_status_get("PAYROLL", "12345678", status, &err), 1);
    EXPECT_STREQ(status, "?");
    // SAP's E message fails the read with its text.
    err = ULVError{};
    EXPECT_EQ(bw.BE_ABAP_job_status_get("PAYROLL", "12345678", status, &err), 1);
    // This reply does carry STATUS A, so the unchanged buffer shows that the message is judged
    // before the status is handed over.
    EXPECT_STREQ(status, "?");
    EXPECT_NE(std::string(err.text).find("Job not found"), std::string::npos) << err.text;
    // The container cannot be reached.
    EXPECT_EQ(bw.BE_ABAP_job_status_get("PAYROLL", "12345678", status, &err), 1);
    // The record still holds the previous failure when the call starts, so the 3 shows that it was
    // overwritten.
    EXPECT_EQ(err.code, 3);

    const auto sigs = fake.signatures();
    ASSERT_EQ(sigs.size(), 4u);
    // Job name, job count and owner are the only parameters. The suffix shows the order number
    // without its leading zeros and the run number, which the connection test does not attach.
    EXPECT_EQ(sigs[0], "BAPI_XBP_JOB_STATUS_GET(JOBNAME=PAYROLL,JOBCOUNT=12345678,EXTERNAL_USER_NAME=BATCH01) o=42 r=3");
    EXPECT_EQ(fake.calls()[0].request.destination, "Dev_Acc");
    // The order and run number put the call into the run's job trace.
    EXPECT_NE(dir.read("cm/SAP/jobtrace/job_trace_42_3.txt").find("API : BAPI_XBP_JOB_STATUS_GET : Ended"),
              std::string::npos);
}

// A reply read into a table the caller already filled replaces those rows and frees them: none is
// lost, whether the reply holds the table or not. A row dropped here is what the leak check of
// the sanitizer build reports when the program ends.
TEST_F(VersionObjectsKit, ReplyReadsFreeTheRowsTheyReplace) {
    using Call = std::function<int(Xbp2&, BE_SAPR3_JCO_table*, ULVError*)>;
    // Given as name and value pairs. Once read back, rows_of renders this row as
    // {EVENTGUID=G9,EVENTID=E9}, the text the cases compare with.
    const std::vector<testsupport::Pairs> kEvent = {{{"EVENTGUID", "G9"}, {"EVENTID", "E9"}}};
    const std::vector<testsupport::Pairs> kCalendar = {{{"IDENT", "01"}, {"JAHR", "2026"}}};
    // A writable array and not a literal, which the filtered case captures by reference; it
    // therefore has to outlive the case table.
    char param[] = "P1";
    struct Case {
        const char* label;
        const char* bapi;
        // The case keeps the reply and scripts it afresh in each of its two passes.
        FakeReply reply;
        Call call;
        int result;
        // Empty where the reply brings no table or does not arrive: the caller is then left with
        // no rows, not with the old ones.
        std::string rows;
    } cases[] = {
        {"variant list without its table", "BAPI_XBP_VARIANT_INFO_GET",
         ReplyBuilder::bapi("BAPI_XBP_VARIANT_INFO_GET").ret("S"),
         [](Xbp2& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_variant_info_get("ZPROG", t, e); }, 1, ""},
        {"event list without its table", "/ZORQVANT/GET_EVENTS_LIST",
         ReplyBuilder::bapi("/ZORQVANT/GET_EVENTS_LIST").ret("S"),
         [](Xbp2& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_get_event_list("Z*", 5, t, e); }, 1, ""},
        {"event history", "BAPI_XBP_BTC_EVTHISTORY_GET",
         ReplyBuilder::bapi("BAPI_XBP_BTC_EVTHISTORY_GET").ret("S").table("RAISED_EVENTS", kEvent, 0),
         [](Xbp2& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_XBP_get_triggered_events_table(t, "N", "C", e); },
         0, "{EVENTGUID=G9,EVENTID=E9}"},
        {"filtered event history", "BAPI_XBP_BTC_EVTHISTORY_GET",
         ReplyBuilder::bapi("BAPI_XBP_BTC_EVTHISTORY_GET").ret("S").table("RAISED_EVENTS", kEvent, 0),
         [&param](Xbp2& k, BE_SAPR3_JCO_table* t, ULVError* e) {
             return k.BE_XBP_get_triggered_events_table_filtered(t, "E9", param, "N", "N", e);
         },
         0, "{EVENTGUID=G9,EVENTID=E9}"},
        {"event history not delivered", "BAPI_XBP_BTC_EVTHISTORY_GET", FakeReply::failure("container down"),
         [](Xbp2& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_XBP_get_triggered_events_table(t, "N", "C", e); },
         1, ""},
        {"calendars", "SBFC_FACTORY_CALENDAR_TRANSFER",
         ReplyBuilder::bapi("SBFC_FACTORY_CALENDAR_TRANSFER").table("E_T_TFACS", kCalendar, 0),
         [](Xbp2& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_calendar_table(t, e); }, 0,
         "{IDENT=01,JAHR=2026}"},
        {"calendars without their table", "SBFC_FACTORY_CALENDAR_TRANSFER",
         ReplyBuilder::bapi("SBFC_FACTORY_CALENDAR_TRANSFER"),
         [](Xbp2& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_calendar_table(t, e); }, 1, ""},
    };
    // Seven cases with two kinds of earlier content give fourteen runs, each with its own object
    // and table.
    for (const Case& c : cases) {
        // Rows the caller made itself, and rows of an earlier read of the same table.
        for (bool earlier_read : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (earlier_read ? ", after an earlier read" : ", rows made by hand"));
            fake.reset();
            Xbp2 k;
            identify(k);
            BE_SAPR3_JCO_table table{};
            // Two rows of different width, one with A and B and one with A alone, are what the
            // read has to replace and free.
            xbptest::fill_table(table, "HELD", {{{"A", "1"}, {"B", "2"}}, {{"A", "3"}}});
            if (earlier_read) {
                // The earlier read is the calendar call whatever the case is about. It replaces
                // the two rows made by hand with the calendar row, and one more row is then added
                // by hand, so the call under test finds rows from both sources in one table.
                fake.script("SBFC_FACTORY_CALENDAR_TRANSFER",
                            {ReplyBuilder::bapi("SBFC_FACTORY_CALENDAR_TRANSFER").table("E_T_TFACS", kCalendar, 0)});
                ASSERT_EQ(k.BE_ABAP_get_calendar_table(&table, &err), 0) << err.text;
                xbptest::fill_table(table, "HELD", {{{"A", "4"}}});   // a row the caller adds to the reply's
                // Removes the calendar script and its recorded call, so that the case's own reply
                // is the first one waiting.
                fake.reset();
            }
            fake.script(c.bapi, {c.reply});
            // The text printed when the result is wrong then comes from this call and not from an
            // earlier run, as err belongs to the fixture and is shared by all runs.
            err = ULVError{};
            EXPECT_EQ(c.call(k, &table, &err), c.result) << err.text;
            // The comparison covers the whole table, so a row left over from before the call would
            // show up here even when the result is right.
            EXPECT_EQ(xbptest::rows_of(table), c.rows);
            // Frees the rows the last read put in. Without it the leak check would report the
            // test's own table and hide what it is looking for.
            BE_COMMON_JCO_table_delete(&table);
        }
    }
}

}  // namespace

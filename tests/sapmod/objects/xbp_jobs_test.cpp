// The XBP job operations against the in-process container: opening a job, ABAP steps with
// their print, archive and mask structures and temporary variants, external steps, closing and
// starting, status reads, abort, delete, release, confirmation and the container's table check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/operation_case.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/support/trace_tap.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace {

using testsupport::FakeReply;
using testsupport::KeyScript;
using testsupport::OpOutcome;
using testsupport::Outputs;
using testsupport::ReplyBuilder;
using testsupport::RequestAttrs;
using testsupport::Script;

// Order 42 and run 3 show up in three places that must agree: the ending "o=42 r=3" of a request,
// the job output SYSOUT/42_3.DAT and the job trace.
constexpr const char* kOrder = "42";
constexpr const char* kJobsRun = "3";

// The smallest successful answer: return type S and no output parameter. Operations that must read
// a value, such as JOBCOUNT or STATUS, therefore fail on it, and some cases use it for just that.
FakeReply jobs_ok(const std::string& bapi) { return ReplyBuilder::bapi(bapi).ret("S"); }

// The objects as the environment leaves them for the three accounts of the agent directory.
enum class JobsCls { k1, k1Plain, k2, k3 };

// Sets up an object by hand, with account, owner, version, language, order and run. The owner ends
// up as EXTERNAL_USER_NAME in the requests, so each account has its own user and a mix-up shows in
// the signature.
std::unique_ptr<Xbp> make_jobs_object(JobsCls c) {
    std::unique_ptr<Xbp> x;
    if (c == JobsCls::k1 || c == JobsCls::k1Plain) {
        x = std::make_unique<Xbp1>();
        x->SetAccount("XBP10ACC");
        x->SetOwner("XBP10USER");
        x->SetXbpVer("XBP10");
        // The one difference between k1 and k1Plain. It decides whether Xbp1 may call the
        // /ZORQVANT/ modules for job class, list settings and confirmation.
        x->use_extended = c == JobsCls::k1 ? 1 : 0;
    } else {
        // k2 and k3 are the same class; they differ in account, owner and version text.
        x = std::make_unique<Xbp2>();
        x->SetAccount(c == JobsCls::k2 ? "XBP20ACC" : "XBP30ACC");
        x->SetOwner(c == JobsCls::k2 ? "XBP20USER" : "XBP30USER");
        x->SetXbpVer(c == JobsCls::k2 ? "XBP20" : "XBP30");
    }
    // Used as LANGUAGE of a step whose request has neither LANG nor LANGU.
    x->SetLang("E");
    x->SetOrderno(kOrder);
    x->SetRunno(kJobsRun);
    return x;
}

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator. The return after it serves values outside the enum.
const char* name_of(JobsCls c) {
    switch (c) {
        case JobsCls::k1: return "Xbp1";
        case JobsCls::k1Plain: return "Xbp1 without use-extended";
        case JobsCls::k2: return "Xbp2";
        case JobsCls::k3: return "Xbp2 of XBP 3.0";
    }
    return "";
}

// Each test gets a fresh agent directory, trace and container, so job output and trace lines do
// not leak from one test to another. Within a test they do add up over the cases of a loop, which
// is why some loops delete the output file first and check the trace at the end.
class XbpJobs : public ::testing::Test {
protected:
    // With version 609 a step takes its language from LANG. Tests that give LANG rely on this
    // value.
    XbpJobs() { dir.sap("VERSION", "609"); }

    // Each call makes its own object from the given kind, scripts the container and runs the
    // operation once; the outcome holds the requests, the result, the error and the outputs.
    template <class Op>
    OpOutcome run(JobsCls c, const Script& script, Op op) {
        return testsupport::run_operation(fake, script, [c] { return make_jobs_object(c); }, op);
    }
    // A step request of the agent directory's run, for the given account.
    static void job(RequestAttrs& r, const char* account) { r.job(kOrder, kJobsRun).add("SAPR3-ACCOUNT", account); }
    // Reads as an empty string when the operation wrote nothing, which the tests compare against.
    std::string output() const { return dir.job_output(kOrder, kJobsRun); }
    // Searches the whole log for a part of a line, so a hit can come from an earlier call in the
    // same test.
    bool traced(const std::string& part) const {
        return dir.dir().read("PROCLOG/trace_tap.log").find(part) != std::string::npos;
    }

    // Members are built in the order they are declared and destroyed in reverse, so moving this
    // line below the directory would change when the tracing starts.
    testsupport::TraceTap tap{4};   // the trace file opens in the SAP agent directory made next
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
};

// ---------------------------------------------------------------- opening

TEST_F(XbpJobs, OpenReadsTheJobCountAndHandlesTheJobClassPerClass) {
    // The reply with a JOBCOUNT, shared by five of the six cases; the "no JOBCOUNT" case uses the
    // bare success reply instead.
    const FakeReply opened = ReplyBuilder::bapi("BAPI_XBP_JOB_OPEN").param("JOBCOUNT", "12345678").ret("S");
    // A printf pattern: the two %s are filled with the owner and the job class by the helper
    // below, so a change to one needs the other.
    const std::string open_sig = "BAPI_XBP_JOB_OPEN(JOBNAME=PAYROLL,EXTERNAL_USER_NAME=%s,JOBCLASS=%s) o=42 r=3";
    auto open_of = [&](const char* owner, const char* cls) {
        char s[256];
        std::snprintf(s, sizeof s, open_sig.c_str(), owner, cls);
        return std::string(s);
    };
    // Xbp2 passes the class on unchecked, while Xbp1 acts on it after the job is open. Class B
    // needs a second request with the new job count, and it is sent with use-extended alone; class
    // C needs none. Class X fails with result 1, yet the job count is filled and created is 1, so
    // the caller has an open job in SAP to deal with. An empty error text means the text is not
    // compared.
    struct Case {
        const char* what;
        JobsCls cls;
        const char* job_class;
        FakeReply reply;
        std::vector<std::string> sigs;
        int result;
        const char* jobcount;
        int created;
        const char* error;
    } cases[] = {
        {"Xbp2 any class", JobsCls::k2, "A", opened, {open_of("XBP20USER", "A")}, 0, "12345678", 1, ""},
        {"no JOBCOUNT", JobsCls::k2, "A", jobs_ok("BAPI_XBP_JOB_OPEN"), {open_of("XBP20USER", "A")}, 1, "", 0,
         "Value of parameter 'JOBCOUNT' not found in response XML"},
        {"Xbp1 B extended", JobsCls::k1, "B", opened,
         {open_of("XBP10USER", "B"), "/ZORQVANT/JOBCLASS_CHANGE(JOBNAME=PAYROLL,JOBCOUNT=12345678,JOBCLASS=B)"}, 0,
         "12345678", 1, ""},
        {"Xbp1 B plain", JobsCls::k1Plain, "B", opened, {open_of("XBP10USER", "B")}, 0, "12345678", 1, ""},
        {"Xbp1 C", JobsCls::k1, "C", opened, {open_of("XBP10USER", "C")}, 0, "12345678", 1, ""},
        {"Xbp1 other class", JobsCls::k1, "X", opened, {open_of("XBP10USER", "X")}, 1, "12345678", 1,
         "Value 'X' is not valid for key 'SAPR3-JOBCLASS'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpOutcome o = run(c.cls,
                          {{"BAPI_XBP_JOB_OPEN", {c.reply}}, {"/ZORQVANT/JOBCLASS_CHANGE", {jobs_ok("X")}}},
                          [&](Xbp& x, Outputs& out, ULVError* err) {
                              // Room for the eight digits of "12345678" and the terminator.
                              char jobcount[9] = "";
                              // Neither 0 nor 1, so the checks fail unless the operation sets the
                              // flag itself. Without a JOBCOUNT in the reply it must become 0.
                              int created = 7;
                              int rc = x.BE_ABAP_job_open("PAYROLL", jobcount, c.job_class, &created, err);
                              out["jobcount"] = jobcount;
                              out["created"] = std::to_string(created);
                              return rc;
                          });
        // Compares the list as a whole: order, number and content of the requests all count, so an
        // unwanted class change is caught too.
        EXPECT_EQ(o.signatures, c.sigs) << describe(o);
        EXPECT_EQ(o.result, c.result) << describe(o);
        EXPECT_EQ(o.outputs["jobcount"], c.jobcount);
        EXPECT_EQ(o.outputs["created"], std::to_string(c.created));
        if (*c.error != '\0') {
            EXPECT_EQ(o.text, c.error);
        }
    }
}

// ---------------------------------------------------------------- ABAP steps

struct StepRun {
    OpOutcome outcome;
    std::string step_sig;   // the step request's signature, or ""
};

// Adds the running of one ABAP step to the fixture, with replies ready for what a step may send in
// its usual course.
class XbpSteps : public XbpJobs {
protected:
    // The group is the number of the step within the request attributes: group 2 reads the keys
    // SAPR3-STEP-S02-... and has to match the number given to request.step(). MODIFY also sends it
    // as STEP_NUMBER.
    StepRun step(JobsCls c, RequestAttrs& request, const char* mode = "ADD", int group = 1,
                 const Script& extra = {}) {
        // Default replies that let each part of a step succeed. The table check answers OK, so
        // temporary variants go to SELINFO_L unless a test says otherwise.
        Script script = {{"BAPI_XBP_JOB_ADD_ABAP_STEP", {jobs_ok("BAPI_XBP_JOB_ADD_ABAP_STEP")}},
                         {"BAPI_XBP_JOB_ABAP_STEP_MODIFY", {jobs_ok("BAPI_XBP_JOB_ABAP_STEP_MODIFY")}},
                         {"/ZORQVANT/ABAP_STEP_PARM_ADD", {jobs_ok("/ZORQVANT/ABAP_STEP_PARM_ADD")}},
                         {"QRNSAP_VERIFY_TABLE_IN_API", {ReplyBuilder::general().element("REQUEST_RESULT", "OK")}}};
        // Appended after the defaults on purpose: an answer given here for a module that already
        // has one is meant to take its place, as the NOTFOUND answer to the table check does.
        script.insert(script.end(), extra.begin(), extra.end());
        StepRun r;
        r.outcome = run(c, script, [&](Xbp& x, Outputs&, ULVError* err) {
            return x.BE_ABAP_create_abap_step(group, mode, "PAYROLL", "12345678", request.get(), err);
        });
        // The prefix fits BAPI_XBP_JOB_ADD_ABAP_STEP and BAPI_XBP_JOB_ABAP_STEP_MODIFY, but not
        // the variant, table check or /ZORQVANT/ requests. It stays empty when the step was
        // refused, and the last match wins.
        for (const std::string& s : r.outcome.signatures)
            if (s.rfind("BAPI_XBP_JOB_A", 0) == 0) r.step_sig = s;
        return r;
    }
};

TEST_F(XbpSteps, AStepWithoutPrintAttributesSendsTheDefaultStructures) {
    // The two interfaces carry the same defaults in different shapes. Xbp2 sends ALLPRIPAR with a
    // full PRINT_MASK and ARCH_MASK, Xbp1 sends PRINT_PARAMETERS under other field names and no
    // masks. One copy is written as 001, the lines and columns default to 65 and 80, and the print
    // recipient is the owner.
    struct Case {
        JobsCls cls;
        std::string sig;
    } cases[] = {
        {JobsCls::k2,
         "BAPI_XBP_JOB_ADD_ABAP_STEP(JOBNAME=PAYROLL,JOBCOUNT=12345678,EXTERNAL_USER_NAME=XBP20USER,"
         "SAP_USER_NAME=XBP20USER,ABAP_PROGRAM_NAME=RSPARAM,ABAP_VARIANT_NAME=,LANGUAGE=D,"
         "ALLPRIPAR{PRIMM= ,PRREL= ,PRCOP=001,ARMOD=1,PRSAP=D,PRBIG= ,PEXPI=8,PRREC=XBP20USER,LINCT=65,LINSZ=80,"
         "PRNEW=X,PRUNX=D,PRDSN=LIST1S,PTYPE=TEXT,PRIOT=5},"
         "PRINT_MASK{PDEST=X,PRCOP=X,PLIST=X,PRTXT=X,PRIMM=X,PRREL=X,PRNEW=X,PEXPI=X,LINCT=X,LINSZ=X,PAART=X,"
         "PRBIG=X,PRSAP=X,PRREC=X,PRABT=X,PRBER=X,PRDSN=X,PTYPE=X,ARMOD=X,FOOTL=X,PRIOT=X,PRUNX=X},"
         "ARCH_MASK{SAP_OBJECT=X,AR_OBJECT=X,ARCHIV_ID=X,DOC_TYPE=X,RPC_HOST=X,RPC_SERVIC=X,INTERFACE=X,MANDANT=X,"
         "REPORT=X,INFO=X,ARCTEXT=X,DATUM=X,ARCUSER=X,PRINTER=X,FORMULAR=X,ARCIVPATH=X,PROTOKOLL=X,VERSION=X}"
         ") o=42 r=3"},
        {JobsCls::k1Plain,
         "BAPI_XBP_JOB_ADD_ABAP_STEP(JOBNAME=PAYROLL,JOBCOUNT=12345678,EXTERNAL_USER_NAME=XBP10USER,"
         "SAP_USER_NAME=XBP10USER,ABAP_PROGRAM_NAME=RSPARAM,ABAP_VARIANT_NAME=,LANGUAGE=D,"
         "PRINT_PARAMETERS{PRINTIMM= ,RELEASE= ,COPIES=001,PRIARCMODE=1,SAPBANNER=D,BANNERPAGE= ,EXPIRATION=8,"
         "PRINTRECIP=XBP10USER,NUMLINES=65,NUMCOLUMNS=80}) o=42 r=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c.cls));
        RequestAttrs request;
        // The request names XBP20ACC for the Xbp1 object as well. The expected user is still
        // XBP10USER, so it comes from the object and not from the request.
        job(request, "XBP20ACC");
        // The program is given in lower case and expected as RSPARAM.
        request.step(1, {{"PROGRAM", "rsparam"}, {"LANG", "D"}});
        StepRun r = step(c.cls, request);
        EXPECT_EQ(r.outcome.result, 0) << describe(r.outcome);
        // Exactly one request: without list settings Xbp1 does not touch the extended parameters,
        // so use-extended is not needed.
        EXPECT_EQ(r.outcome.signatures, std::vector<std::string>{c.sig});
    }
}

constexpr const char kLongListText[] = "ttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt";  // 69
// sizeof counts the terminator, so 70 stands for 69 characters. The check stops the build when
// somebody edits the literal and loses count.
static_assert(sizeof kLongListText == 70);

// Runs as step 2, so the refused keys read SAPR3-STEP-S02-... and show that the step number gets
// into the message.
TEST_F(XbpSteps, StepAttributesAreCheckedAndConverted) {
    // Conversions that are easy to miss: "05 " loses its blank but keeps its zero, -1 is allowed
    // for lines and columns but 0 is not for lines, and "archive" and "Print_Archive" become 2 and
    // 3 whatever their case. A banner of "n" becomes "$", while a banner page of "N" becomes a
    // blank. PRINT_IMMED is upper-cased before the check, so "q" is reported as 'Q', while
    // PRINT_EXPIRATION reports 'x' as given. ARCH_TEXT keeps its case; ARCHIVE_OBJECT is
    // upper-cased and trimmed.
    struct Case {
        const char* attr;
        const char* value;
        const char* sent;    // a piece of the step request, or null when refused
        const char* error;   // the refusal
    } cases[] = {
        {"PRINT_COPIES", "0", nullptr, "Value '0' is not valid for key 'SAPR3-STEP-S02-PRINT_COPIES'."},
        {"PRINT_COPIES", "256", nullptr, "Value '256' is not valid for key 'SAPR3-STEP-S02-PRINT_COPIES'."},
        {"PRINT_COPIES", "1x", nullptr, "Value '1x' is not valid for key 'SAPR3-STEP-S02-PRINT_COPIES'."},
        {"PRINT_COPIES", "05 ", "PRCOP=05,", nullptr},
        {"PRINT_NUMLINES", "-1", "LINCT=-1,", nullptr},
        {"PRINT_NUMLINES", "0", nullptr, "Value '0' is not valid for key 'SAPR3-STEP-S02-PRINT_NUMLINES'."},
        {"PRINT_NUMLINES", "60001", nullptr, "Value '60001' is not valid for key 'SAPR3-STEP-S02-PRINT_NUMLINES'."},
        {"PRINT_NUMCOLUMNS", "-1", "LINSZ=-1,", nullptr},
        {"PRINT_NUMCOLUMNS", "256", nullptr, "Value '256' is not valid for key 'SAPR3-STEP-S02-PRINT_NUMCOLUMNS'."},
        {"PRINT_ARCHMODE", "archive", "ARMOD=2,", nullptr},
        {"PRINT_ARCHMODE", "Print_Archive", "ARMOD=3,", nullptr},
        {"PRINT_ARCHMODE", "FAX", nullptr, "Value 'FAX' is not valid for key 'SAPR3-STEP-S02-PRINT_ARCHMODE'."},
        {"PRINT_BANNER", "n", "PRSAP=$,", nullptr},
        {"PRINT_BANNER_PAGE", "N", "PRBIG= ,", nullptr},
        {"PRINT_IMMED", "q", nullptr, "Value 'Q' is not valid for key 'SAPR3-STEP-S02-PRINT_IMMED'."},
        {"PRINT_EXPIRATION", "x", nullptr, "Value 'x' is not valid for key 'SAPR3-STEP-S02-PRINT_EXPIRATION'."},
        {"PRINT_EXPIRATION", "12", nullptr, "Value '12' is too long for key 'SAPR3-STEP-S02-PRINT_EXPIRATION'."},
        {"PRINT_DEST", "lp01", "ALLPRIPAR{PDEST=LP01,", nullptr},
        {"PRINT_RECIPIENT", "smith", "PRREC=SMITH,", nullptr},
        {"ARCHIVE_OBJECT", "obj1 ", "ALLARCPAR{AR_OBJECT=OBJ1}", nullptr},
        {"NEW_LIST_ID", "y", nullptr, "Value 'Y' is not valid for key 'SAPR3-STEP-S02-NEW_LIST_ID'."},
        {"PRINT_HOST_BANNER", "N", "PRUNX=$,", nullptr},
        {"ARCH_TEXT", "for audit", "ALLARCPAR{ARCTEXT=for audit}", nullptr},
        {"LIST_TEXT", kLongListText, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + "=" + c.value);
        RequestAttrs request;
        job(request, "XBP20ACC");
        request.step(2, {{"PROGRAM", "RSPARAM"}, {c.attr, c.value}});
        StepRun r = step(JobsCls::k2, request, "ADD", 2);
        if (c.sent != nullptr) {
            EXPECT_EQ(r.outcome.result, 0) << describe(r.outcome);
            // Looks for a piece and not the whole signature, so a case depends on its own field
            // alone. The trailing comma or brace in the piece pins the end of the value.
            EXPECT_NE(r.step_sig.find(c.sent), std::string::npos) << r.step_sig;
        } else {
            EXPECT_EQ(r.outcome.result, 1);
            // A bad attribute has to stop the step before the first request; otherwise SAP would
            // hold a half-defined step.
            EXPECT_TRUE(r.outcome.signatures.empty()) << describe(r.outcome);
            // The case of the long list text gives neither a piece nor an error, so just the
            // ending of the message is checked and the long value is not repeated.
            if (c.error != nullptr)
                EXPECT_EQ(r.outcome.text, c.error);
            else
                EXPECT_NE(r.outcome.text.find("is too long for key 'SAPR3-STEP-S02-"), std::string::npos);
        }
    }
}

TEST_F(XbpSteps, ModifyModeVariantOwnerAndJobTraceLines) {
    RequestAttrs request;
    job(request, "XBP20ACC");
    // Lower-case variant and owner are expected as V1 and BATCH. An OWNER replaces the job owner
    // as SAP_USER_NAME, while EXTERNAL_USER_NAME stays XBP20USER.
    request.step(3, {{"PROGRAM", "RSPARAM"}, {"VAR-NAME", "v1"}, {"OWNER", "batch"}, {"LANG", "F"}});
    StepRun r = step(JobsCls::k2, request, "MODIFY", 3);
    ASSERT_EQ(r.outcome.result, 0) << describe(r.outcome);
    // rfind with position 0 is a test for a prefix. It ends at the opening of ALLPRIPAR, as the
    // print defaults are covered by an earlier test.
    EXPECT_EQ(r.step_sig.rfind("BAPI_XBP_JOB_ABAP_STEP_MODIFY(STEP_NUMBER=3,JOBNAME=PAYROLL,JOBCOUNT=12345678,"
                               "EXTERNAL_USER_NAME=XBP20USER,SAP_USER_NAME=BATCH,ABAP_PROGRAM_NAME=RSPARAM,"
                               "ABAP_VARIANT_NAME=V1,LANGUAGE=F,ALLPRIPAR{",
                               0),
              0u)
        << r.step_sig;

    // A second step with no variant and no owner, to get the other wording of the job trace and
    // the fallback to the job owner.
    RequestAttrs plain;
    job(plain, "XBP20ACC");
    plain.step(1, {{"PROGRAM", "RSPARAM"}});
    ASSERT_EQ(step(JobsCls::k2, plain).outcome.result, 0);
    // Both steps ran under the same order and run, so their lines are in one trace, in the order
    // in which they were made.
    const auto trace = dir.job_trace(kOrder, kJobsRun);
    std::vector<std::string> about;
    for (const std::string& l : trace)
        if (l.find("About to add") != std::string::npos) about.push_back(l);
    // The lines are indexed right after this, so a wrong count has to end the test here.
    ASSERT_EQ(about.size(), 2u);
    EXPECT_NE(about[0].find("About to add a step for program 'RSPARAM' with Variant 'V1'"), std::string::npos);
    EXPECT_NE(about[1].find("About to add a step for program 'RSPARAM' without a Variant"), std::string::npos);
    EXPECT_TRUE(traced("step 1 has no owner: the job owner 'XBP20USER' runs it"));
}

TEST_F(XbpSteps, TheVersionKeyPicksTheLanguageAttribute) {
    // A missing key and 609 lead to LANG, 700 leads to LANGU. An empty value counts as present and
    // also leads to LANGU, so removing the key and emptying it are not the same.
    struct Case {
        const char* what;
        const char* version;   // null: the key is removed
        const char* language;
    } cases[] = {
        {"no key", nullptr, "LANGUAGE=L,"},
        {"609", "609", "LANGUAGE=L,"},
        {"700", "700", "LANGUAGE=U,"},
        {"empty", "", "LANGUAGE=U,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The key is erased and not set to "" for the null case, because the two give different
        // results. The last round leaves it empty for the checks after the loop.
        if (c.version == nullptr)
            dir.sap_erase("VERSION");
        else
            dir.sap("VERSION", c.version);
        RequestAttrs request;
        job(request, "XBP20ACC");
        // Both attributes are there with different letters, so the one letter in the request tells
        // which was read.
        request.step(1, {{"PROGRAM", "RSPARAM"}, {"LANG", "L"}, {"LANGU", "U"}});
        StepRun r = step(JobsCls::k2, request);
        EXPECT_EQ(r.outcome.result, 0) << describe(r.outcome);
        EXPECT_NE(r.step_sig.find(c.language), std::string::npos) << r.step_sig;
    }
    // Neither attribute: the logon language of the object.
    RequestAttrs request;
    job(request, "XBP20ACC");
    request.step(1, {{"PROGRAM", "RSPARAM"}});
    // VERSION is still empty from the last round, so LANGU is looked for, is missing, and the E of
    // the object is used.
    EXPECT_NE(step(JobsCls::k2, request).step_sig.find("LANGUAGE=E,"), std::string::npos);

    // A parameter file that cannot be read ends the step with the lookup's reason.
    std::remove((dir.path() + "/DATA/SAP.dat").c_str());
    // The same request that has just worked now fails, so the lost parameter file is the one
    // cause. This has to come last, since later steps in this test would fail too.
    StepRun r = step(JobsCls::k2, request);
    EXPECT_EQ(r.outcome.result, 1);
    EXPECT_TRUE(r.outcome.signatures.empty());
    EXPECT_EQ(r.outcome.text, "Failed to load file: 'DATA\\SAP.dat'");
}

TEST_F(XbpSteps, VariantNamesAndVariantValuesAreHandledBeforeTheStep) {
    // A name longer than a variant can be is refused before anything is sent.
    RequestAttrs long_name;
    job(long_name, "XBP20ACC");
    // Fifteen letters. The refusal has to come before the step request, since the variant name is
    // a part of it.
    long_name.step(1, {{"PROGRAM", "RSPARAM"}, {"VAR-NAME", "ABCDEFGHIJKLMNO"}});
    StepRun r = step(JobsCls::k2, long_name);
    EXPECT_EQ(r.outcome.result, 1);
    EXPECT_EQ(r.outcome.text, "Value 'ABCDEFGHIJKLMNO' is too long for key 'SAPR3-STEP-S01-VAR-NAME'.");
    EXPECT_TRUE(r.outcome.signatures.empty());

    // Values given with the request change the variant first; its failure ends the step.
    for (int digits : {3, 2}) {
        SCOPED_TRACE(digits);
        RequestAttrs values;
        job(values, "XBP20ACC");
        values.step(1, {{"PROGRAM", "RSPARAM"}, {"VAR-NAME", "V1"}});
        // With a parameter value beside VAR-NAME the stored variant has to be changed before the
        // step can use it. Both values of digits have to be recognised and lead to the same
        // requests.
        values.variant(1, 1, {{"TYPE", "Simple"}}, digits);
        // The variant read is answered with an error. The expected text is the operation's own,
        // not the "gone" of the reply.
        r = step(JobsCls::k2, values, "ADD", 1,
                 {{"RS_VARIANT_CONTENTS_RFC", {ReplyBuilder::bapi("RS_VARIANT_CONTENTS_RFC").ret("E", "gone")}}});
        EXPECT_EQ(r.outcome.result, 1);
        EXPECT_EQ(r.outcome.text, "Cannot determine variant type") << describe(r.outcome);
        EXPECT_EQ(r.step_sig, "") << describe(r.outcome);
        ASSERT_FALSE(r.outcome.signatures.empty());
        // The variant read is the last request, so nothing is sent after its failure.
        EXPECT_EQ(r.outcome.signatures.back().rfind("RS_VARIANT_CONTENTS_RFC(", 0), 0u) << describe(r.outcome);
    }
}

// ---------------------------------------------------------------- temporary variants

TEST_F(XbpSteps, ATemporaryVariantNeedsAnXbp30Account) {
    RequestAttrs request;
    // The object is the XBP 3.0 one, yet the request names XBP20ACC. The refusal shows that the
    // account in the request is what counts for temporary variants.
    job(request, "XBP20ACC");
    request.step(1, {{"PROGRAM", "RSPARAM"}, {"VAR_TYPE", "TMP"}});
    // A complete parameter, so the refusal cannot be blamed on the variant's content.
    request.add("SAPR3-STEP-S01-VAR-TMP-P001-NAME", "P_A").add("SAPR3-STEP-S01-VAR-TMP-P001-TYPE", "Simple");
    StepRun r = step(JobsCls::k3, request);
    EXPECT_EQ(r.outcome.result, 1);
    EXPECT_EQ(r.outcome.text, "command requires connection profile to be set to XBP 3.0");
    EXPECT_TRUE(r.outcome.signatures.empty());
}

// Holds one request for step 1 that param() extends and send() runs. Parameters add up within a
// test and are not removed between sends.
class TempVariant : public XbpSteps {
protected:
    // The request is declared further down, but members are built before the constructor's body
    // runs, so it can be filled here.
    TempVariant() {
        job(request, "XBP30ACC");
        request.step(1, {{"PROGRAM", "zreport"}, {"VAR_TYPE", "TMP"}});
    }
    // Writes the fields of one parameter under its three-digit number: param(2, {{"SIGN", "i"}})
    // adds SAPR3-STEP-S01-VAR-TMP-P002-SIGN. The numbers have to run on from 1, as reading stops
    // at the first gap.
    void param(int p, std::initializer_list<std::pair<std::string, std::string>> fields) {
        for (const auto& [k, v] : fields) {
            char name[96];
            std::snprintf(name, sizeof name, "SAPR3-STEP-S01-VAR-TMP-P%03d-%s", p, k.c_str());
            request.add(name, v);
        }
    }
    // The answer to the table check decides where the rows go: "OK" means SELINFO_L, other answers
    // lead to SELINFO.
    StepRun send(const char* table_answer = "OK") {
        return step(JobsCls::k3, request, "ADD", 1,
                    {{"QRNSAP_VERIFY_TABLE_IN_API", {ReplyBuilder::general().element("REQUEST_RESULT", table_answer)}}});
    }
    RequestAttrs request;
};

TEST_F(TempVariant, RowsPerTypeGoOutAsTheStepsTableAndTheListingIntoTheJobOutput) {
    // The name is trimmed and upper-cased, and a missing value is sent as one blank: LOW=" ".
    // Simple parameters get KIND=P and neither SIGN nor OPTION.
    param(1, {{"NAME", "p_a "}, {"TYPE", "Simple"}});
    // A CP selection without a star gets one, so AB becomes AB*. SIGN and OPTION are upper-cased.
    param(2, {{"NAME", "s_b"}, {"TYPE", "Selection"}, {"SIGN", "i"}, {"OPTION", "cp"}, {"VALUE", "AB"}});
    // With EQ the value stays AB; the star belongs to patterns.
    param(3, {{"NAME", "s_c"}, {"TYPE", "Selection"}, {"SIGN", "E"}, {"OPTION", "EQ"}, {"VALUE", "AB"}});
    // AB* already ends in a star and gets no second one. The missing SIGN is sent as a blank.
    param(4, {{"NAME", "s_d"}, {"TYPE", "Selection"}, {"OPTION", "CP"}, {"VALUE", "AB*"}});
    // Without an option and a value the row is sent with LOW=" *", a blank followed by the star.
    param(5, {{"NAME", "s_e"}, {"TYPE", "Selection"}});
    // A range sends LOW and HIGH but shares KIND=S with the selections; the listing shows it as "1
    // ==> 9".
    param(6, {{"NAME", "r_f"}, {"TYPE", "Range"}, {"SIGN", "I"}, {"OPTION", "BT"}, {"LOW", "1"}, {"HIGH", "9"}});
    param(8, {{"NAME", "gap"}, {"TYPE", "Simple"}});   // after the gap at 7: not taken
    StepRun r = send();
    ASSERT_EQ(r.outcome.result, 0) << describe(r.outcome);
    ASSERT_EQ(r.outcome.signatures.size(), 2u);
    // The table check comes first because its answer picks the table for the step request that
    // follows.
    EXPECT_EQ(r.outcome.signatures[0],
              "QRNSAP_VERIFY_TABLE_IN_API(API_NAME=BAPI_XBP_JOB_ADD_ABAP_STEP,TABLE_NAME=SELINFO_L)");
    const std::string rows =
        "SELINFO_L[{SELNAME=P_A,LOW= ,KIND=P},{SELNAME=S_B,SIGN=I,OPTION=CP,KIND=S,LOW=AB*},"
        "{SELNAME=S_C,SIGN=E,OPTION=EQ,KIND=S,LOW=AB},{SELNAME=S_D,SIGN= ,OPTION=CP,KIND=S,LOW=AB*},"
        "{SELNAME=S_E,SIGN= ,OPTION= ,KIND=S,LOW= *},{SELNAME=R_F,SIGN=I,OPTION=BT,LOW=1,HIGH=9,KIND=S}]";
    // The table follows the import parameters.
    EXPECT_NE(r.step_sig.find("ABAP_VARIANT_NAME=,LANGUAGE=E,ALLPRIPAR{"), std::string::npos) << r.step_sig;
    // The leading "}," and the trailing ")" pin the place: right after the last structure and at
    // the end of the request, with nothing behind the rows.
    EXPECT_NE(r.step_sig.find("}," + rows + ") o=42 r=3"), std::string::npos)
        << r.step_sig;
    // The listing is made for the reader of the job output and differs from the rows: the program
    // keeps its case as zreport, and a missing sign or option is left out, as in "S_D=,CP,AB*",
    // where the row has a blank.
    EXPECT_EQ(output(),
              "Temporary Variant Parameters for Step number: 1 (Program: zreport)\n" + std::string(72, '-') +
                  "\n"
                  "Parameter 1:\t(Simple)\tP_A= \n"
                  "Parameter 2:\t(Selection)\tS_B=I,CP,AB*\n"
                  "Parameter 3:\t(Selection)\tS_C=E,EQ,AB\n"
                  "Parameter 4:\t(Selection)\tS_D=,CP,AB*\n"
                  "Parameter 5:\t(Selection)\tS_E=,, *\n"
                  "Parameter 6:\t(Range)\tR_F=I,BT,1 ==> 9\n"
                  "\n\n");
    // This local hides the fixture's traced(). It searches the job trace of the run, not the trace
    // log, and there the program is upper-cased.
    bool traced = false;
    for (const std::string& l : dir.job_trace(kOrder, kJobsRun))
        traced |= l.find("About to add a step for program 'ZREPORT' with temporary Variant") != std::string::npos;
    EXPECT_TRUE(traced);
}

TEST_F(TempVariant, WithoutTheLongTableTheRowsGoToSelinfo) {
    param(1, {{"NAME", "p_a"}, {"TYPE", "Simple"}, {"VALUE", "x"}});
    // NOTFOUND and an unknown answer give different results in the table check, 3 and 1, but the
    // step treats them alike: it falls back to SELINFO and goes on. The value x keeps its case.
    for (const char* answer : {"NOTFOUND", "maybe"}) {
        SCOPED_TRACE(answer);
        StepRun r = send(answer);
        EXPECT_EQ(r.outcome.result, 0);
        EXPECT_NE(r.step_sig.find("SELINFO[{SELNAME=P_A,LOW=x,KIND=P}]"), std::string::npos) << r.step_sig;
    }
}

TEST_F(TempVariant, BadParametersFailTheStepWithoutAListing) {
    // The fields are those of a second parameter; the first is a good one. The failure thus comes
    // after one row has been made, and neither that row nor its listing may get out. Type names
    // are compared with their case, so "range" is refused, while SIGN and OPTION may be
    // lower-case. A value of 215 characters is too long; 200 is accepted in the test of the
    // listing's bound.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {"missing TYPE", {{"NAME", "p_b"}}},
        {"lower-case range", {{"NAME", "p_b"}, {"TYPE", "range"}}},
        {"two-character SIGN", {{"NAME", "p_b"}, {"TYPE", "Selection"}, {"SIGN", "IE"}}},
        {"value too long", {{"NAME", "p_b"}, {"TYPE", "Simple"}, {"VALUE", std::string(215, 'v')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A request of its own per case, since the fixture's one would carry the bad fields over
        // to the next.
        RequestAttrs r;
        job(r, "XBP30ACC");
        r.step(1, {{"PROGRAM", "zreport"}, {"VAR_TYPE", "TMP"}});
        r.add("SAPR3-STEP-S01-VAR-TMP-P001-NAME", "p_a").add("SAPR3-STEP-S01-VAR-TMP-P001-TYPE", "Simple");
        for (const auto& [k, v] : c.fields) r.add("SAPR3-STEP-S01-VAR-TMP-P002-" + k, v);
        StepRun s = step(JobsCls::k3, r);
        EXPECT_EQ(s.outcome.result, 1);
        // The different causes end in one text that names the step and not the parameter.
        EXPECT_EQ(s.outcome.text, "Temporary Variant couldn't be created for step #1");
        EXPECT_EQ(s.step_sig, "");
        // The listing must not be written piece by piece: a step that fails later would leave a
        // part of it in the job output.
        EXPECT_EQ(output(), "");
    }
}

TEST(TempVariantFields, OptionalFieldsAreCutSafelyAndRefusedWhenTooLong) {
    testsupport::AgentDir dir;
    Xbp2 x;
    RequestAttrs r{{"K", "abc"}, {"LONG", "xyz"}};
    // Filled to the last byte, so a copy without its own terminator would show leftovers of the
    // digits behind "abc".
    char value[8] = "0123456";
    ULVError err{};
    EXPECT_EQ(x.get_var_optional_field(r.get(), "K", value, 6, &err), 0);
    EXPECT_STREQ(value, "abc");   // terminated, nothing of the old text left
    // The blank plays the part of a caller's default. An optional key that is missing returns 0
    // and leaves that default in place.
    std::strcpy(value, " ");
    EXPECT_EQ(x.get_var_optional_field(r.get(), "MISSING", value, 6, &err), 0);
    EXPECT_STREQ(value, " ");
    // "xyz" has three characters and the limit is 2. The call fails without writing, so the blank
    // is still there.
    EXPECT_EQ(x.get_var_optional_field(r.get(), "LONG", value, 2, &err), 1);
    EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'LONG' was not found.");
    EXPECT_STREQ(value, " ");
}

TEST_F(TempVariant, TheListingStopsAtItsBoundWhileEveryRowIsSent) {
    const std::string value(200, 'v');
    // Each line of the listing holds the 200-character value and more, so 600 of them come to over
    // 120000 characters and pass the bound of 102400. The numbers run from 1 without a gap,
    // otherwise the reading would stop early.
    for (int p = 1; p <= 600; ++p) param(p, {{"NAME", "P" + std::to_string(p)}, {"TYPE", "Simple"}, {"VALUE", value}});
    StepRun r = send();
    ASSERT_EQ(r.outcome.result, 0) << r.outcome.text;
    // The step request is the last one sent, so its tables are taken from the end of the list.
    const auto& tables = r.outcome.requests.back().tables;
    ASSERT_EQ(tables.size(), 1u);
    // The bound holds for the listing alone; a row missing here would change what the report
    // selects.
    EXPECT_EQ(tables[0].rows.size(), 600u);
    const std::string text = output();
    // The upper limit is 100 times 1024. The lower one makes sure that the listing fills its space
    // and does not stop at the first lines.
    EXPECT_LE(text.size(), 102400u);
    EXPECT_GT(text.size(), 100000u);
    // The closing blank lines are expected even when the listing was cut, so room for them has to
    // be kept.
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_TRUE(traced("the listing of the temporary variant of step 1 stops at"));
}

// ---------------------------------------------------------------- XBP 1.0 extended parameters

TEST_F(XbpSteps, Xbp1ListSettingsGoThroughTheExtendedModuleOrAreRefused) {
    RequestAttrs request;
    job(request, "XBP10ACC");
    // The step call of XBP 1.0 has no field for these settings, so they need a second request to
    // the extended module.
    request.step(1, {{"PROGRAM", "RSPARAM"}, {"LIST_NAME", "MYLIST"}, {"DEPT", "FIN"}});
    StepRun r = step(JobsCls::k1, request);
    ASSERT_EQ(r.outcome.result, 0) << describe(r.outcome);
    ASSERT_EQ(r.outcome.signatures.size(), 2u);
    // Sent after the step, because it refers to it by STEP_NUMBER=1. NEW_LIST_ID is expected as X
    // although the request does not give it, and settings that were not given go out empty.
    EXPECT_EQ(r.outcome.signatures[1],
              "/ZORQVANT/ABAP_STEP_PARM_ADD(JOBNAME=PAYROLL,JOBCOUNT=12345678,STEP_NUMBER=1,PRINT_FORMAT=,"
              "NEW_LIST_ID=X,NEW_LIST_NAME=MYLIST,NEW_LIST_TEXT=,DEPARTMENT=FIN,ARCH_ID=,ARCH_TEXT=) o=42 r=3");

    // Without use-extended the step is added, then refused.
    r = step(JobsCls::k1Plain, request);
    EXPECT_EQ(r.outcome.result, 1);
    EXPECT_EQ(r.outcome.text, "Extended parameters are not allowed with Use Extended 'N'");
    // One request means that the step itself went out although the result is 1, so a caller that
    // sees this error already has the step in its job.
    EXPECT_EQ(r.outcome.signatures.size(), 1u);
    EXPECT_NE(r.step_sig, "");
}

TEST_F(XbpSteps, Xbp1NewListNoticeReachesTheJobOutputOnlyOutsideTheForms) {
    const std::string notice =
        "\n>> Extended parameter 'SAPR3-STEP-S01-NEW_LIST_ID' with 'N' value,\n"
        ">> is not allowed with Use Extended 'N'.\n>> This parameter is being ignored.\n\n";
    // An N for the new list leads to a notice and not to a failure: the result is 0 in each case.
    // SAPR3-IN_COMM_MODE suppresses the notice, and X needs none.
    struct Case {
        const char* new_list;
        const char* comm_mode;   // null: absent
        std::string output;
    } cases[] = {{"N", nullptr, notice}, {"N", "X", ""}, {"X", nullptr, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.new_list) + (c.comm_mode != nullptr ? " in forms" : ""));
        // The name is made of order 42 and run 3. The file is removed so that a notice from the
        // round before is not taken for one of this round.
        std::remove((dir.path() + "/SYSOUT/42_3.DAT").c_str());
        RequestAttrs request;
        job(request, "XBP10ACC");
        request.step(1, {{"PROGRAM", "RSPARAM"}, {"NEW_LIST_ID", c.new_list}});
        if (c.comm_mode != nullptr) request.add("SAPR3-IN_COMM_MODE", c.comm_mode);
        StepRun r = step(JobsCls::k1Plain, request);
        EXPECT_EQ(r.outcome.result, 0) << describe(r.outcome);
        EXPECT_EQ(output(), c.output);
    }
}

// ---------------------------------------------------------------- close, recipient, start

TEST_F(XbpJobs, CloseSendsTheRecipientOnlyWhenFilled) {
    // Both rounds pass a list to the call. An empty one has to leave out the RECIPIENT structure
    // altogether, not send it without fields.
    for (bool filled : {false, true}) {
        SCOPED_TRACE(filled);
        OpOutcome o = run(JobsCls::k2, {{"BAPI_XBP_JOB_CLOSE", {jobs_ok("BAPI_XBP_JOB_CLOSE")}}},
                          [&](Xbp& x, Outputs&, ULVError* err) {
                              ULVLIST_handle_typ recipients{};
                              ULVLIST_init(&recipients);
                              if (filled) GM_PARAM_list_set(&recipients, "RECIPIENT", "SMITH");
                              // A null server is sent as an empty TARGET_SERVER, so the parameter
                              // is present in both rounds.
                              int rc = x.BE_ABAP_job_close("PAYROLL", "12345678", filled ? "srv01" : nullptr,
                                                           &recipients, err);
                              // The list belongs to the caller and is cleared here after the call,
                              // whatever the result was.
                              GM_PARAM_list_clear(&recipients);
                              return rc;
                          });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.signatures, std::vector<std::string>{
                                    filled ? "BAPI_XBP_JOB_CLOSE(JOBNAME=PAYROLL,EXTERNAL_USER_NAME=XBP20USER,"
                                             "JOBCOUNT=12345678,TARGET_SERVER=srv01,RECIPIENT{RECIPIENT=SMITH}) o=42 r=3"
                                           : "BAPI_XBP_JOB_CLOSE(JOBNAME=PAYROLL,EXTERNAL_USER_NAME=XBP20USER,"
                                             "JOBCOUNT=12345678,TARGET_SERVER=) o=42 r=3"});
    }
}

TEST_F(XbpJobs, RecipientStructureFollowsTheRequest) {
    // Without SAPR3-RECIPIENT the other attributes are ignored and the list stays empty, which is
    // a success. With one, the flags are not treated alike: an express flag of N is left out,
    // while NO_PRINT=N is kept. Copy and blind copy exclude each other, and the type may have one
    // character.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> attrs;
        int result;
        std::string list;
        const char* error;
    } cases[] = {
        {"none", {{"SAPR3-RECIP_COPY", "X"}}, 0, "", ""},
        {"flags",
         {{"SAPR3-RECIPIENT", "SMITH"},
          {"SAPR3-RECIP_TYPE", "U"},
          {"SAPR3-RECIP_COPY", "X"},
          {"SAPR3-RECIP_EXPRESS", "N"},
          {"SAPR3-RECIP_NOPRINT", "N"}},
         0,
         "RECIPIENT=SMITH;REC_TYPE=U;COPY=X;NO_PRINT=N;",
         ""},
        {"copy and blind copy",
         {{"SAPR3-RECIPIENT", "SMITH"}, {"SAPR3-RECIP_COPY", "X"}, {"SAPR3-RECIP_BLIND_COPY", "X"}},
         1,
         "",
         "'Copy' and 'Blind copy' were both selected"},
        {"type too long", {{"SAPR3-RECIPIENT", "SMITH"}, {"SAPR3-RECIP_TYPE", "UU"}}, 1, "",
         "Value 'UU' is too long for key 'SAPR3-RECIP_TYPE'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script is empty because filling the structure is local work; the check for no
        // signatures below confirms it.
        OpOutcome o = run(JobsCls::k2, {}, [&](Xbp& x, Outputs& out, ULVError* err) {
            RequestAttrs request;
            for (const auto& [n, v] : c.attrs) request.add(n, v);
            ULVLIST_handle_typ list{};
            ULVLIST_init(&list);
            int rc = x.BE_ABAP_fill_recipient_structure(request.get(), &list, err);
            // Sets the list back to its start, so that the loop sees the pairs from the first one
            // on, in the order in which they were added.
            GM_PARAM_list_reset(&list);
            char* k = nullptr;
            char* v = nullptr;
            while (GM_PARAM_list_next(&list, &k, &v) == 1) out["list"] += std::string(k) + "=" + v + ";";
            GM_PARAM_list_clear(&list);
            return rc;
        });
        EXPECT_EQ(o.result, c.result);
        // After a failure the content of the list is not compared, so callers should not rely on
        // it.
        if (c.result == 0) {
            EXPECT_EQ(o.outputs["list"], c.list);
        }
        if (*c.error != '\0') {
            EXPECT_EQ(o.text, c.error);
        }
        EXPECT_TRUE(o.signatures.empty());
    }
}

TEST_F(XbpJobs, StartModesPerClass) {
    // The header is sent whole, with its unused fields empty. EVENTID and EVENTPARM are the two
    // filled ones, and STARTCOND=X in MASK marks what is to be changed.
    const std::string header =
        "JOB_HEADER{SDLSTRTDT=,SDLSTRTTM=,LASTSTRTDT=,LASTSTRTTM=,PREDJOB=,PREDJOBCNT=,CHECHSTAT=,PRDMINS=,"
        "EVENTID=SAP_END,EVENTPARM=P1,PRDHOURS=,PRDDAYS=,PRDWEEKS=,PRDMONTHS=,PERIODIC=,CALENDARID=,IMSTRTPOS=,"
        "PRDBEHAV=,WDAYNO=,WDAYCDIR=,NOTBEFORE=,OPMODE=,LOGSYS=,OBJTYPE=,OBJKEY=,DESCRIBE=,TSERVER=,THOST=,"
        "TSRVGRP=},MASK{STARTCOND=X,THOST=,TSERVER=,TSRVGRP=,RECIPLNT=}";
    // The mode picks the module: X starts as soon as possible, N immediately, and E does not start
    // the job but changes its header to wait for an event. Xbp1 refuses E, and it refuses a target
    // group whatever the mode. Refused starts send nothing.
    struct Case {
        const char* what;
        JobsCls cls;
        const char* mode;
        const char* server;
        const char* group;
        std::vector<std::string> sigs;
        int result;
        const char* error;
    } cases[] = {
        {"Xbp2 asap", JobsCls::k2, "X", "srv01", "",
         {"BAPI_XBP_JOB_START_ASAP(JOBNAME=PAYROLL,JOBCOUNT=12345678,EXTERNAL_USER_NAME=XBP20USER,"
          "TARGET_SERVER=srv01,TARGET_GROUP=) o=42 r=3"},
         0, ""},
        {"Xbp2 immediately", JobsCls::k2, "N", "", "grp",
         {"BAPI_XBP_JOB_START_IMMEDIATELY(JOBNAME=PAYROLL,JOBCOUNT=12345678,EXTERNAL_USER_NAME=XBP20USER,"
          "TARGET_SERVER=,TARGET_GROUP=grp) o=42 r=3"},
         0, ""},
        {"Xbp2 on event", JobsCls::k2, "E", "", "",
         {"BAPI_XBP_JOB_HEADER_MODIFY(JOBNAME=PAYROLL,JOBCOUNT=12345678,EXTERNAL_USER_NAME=XBP20USER," + header +
          ") o=42 r=3"},
         0, ""},
        {"Xbp2 unknown mode", JobsCls::k2, "Q", "", "", {}, 1, "Value 'Q' is not valid for key 'SAPR3-SUBMIT_ASAP'."},
        {"Xbp1 asap", JobsCls::k1, "X", "", "",
         {"BAPI_XBP_JOB_START_ASAP(JOBNAME=PAYROLL,JOBCOUNT=12345678,EXTERNAL_USER_NAME=XBP10USER,"
          "TARGET_SERVER=,TARGET_GROUP=) o=42 r=3"},
         0, ""},
        {"Xbp1 on event", JobsCls::k1, "E", "", "", {}, 1, "Value 'E' is not valid for key 'SAPR3-SUBMIT_ASAP'."},
        {"Xbp1 target group", JobsCls::k1, "X", "", "grp", {}, 1,
         "Xbp1::BE_ABAP_start_job : Target Group is not supported in XBP 1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The output is compared in each round, so a notice from the event case must not be left
        // for the next one.
        std::remove((dir.path() + "/SYSOUT/42_3.DAT").c_str());
        OpOutcome o = run(c.cls,
                          {{"BAPI_XBP_JOB_START_ASAP", {jobs_ok("BAPI_XBP_JOB_START_ASAP")}},
                           {"BAPI_XBP_JOB_START_IMMEDIATELY", {jobs_ok("BAPI_XBP_JOB_START_IMMEDIATELY")}},
                           {"BAPI_XBP_JOB_HEADER_MODIFY", {jobs_ok("BAPI_XBP_JOB_HEADER_MODIFY")}}},
                          [&](Xbp& x, Outputs&, ULVError* err) {
                              // Zeroed, so the fields not copied below are empty strings.
                              BE_SAPR3_start_options options{};
                              std::strcpy(options.start_mode, c.mode);
                              // The event is set in each case, also for the modes that do not use
                              // it. The ASAP and immediate requests must not contain it.
                              std::strcpy(options.event_id, "SAP_END");
                              std::strcpy(options.event_param, "P1");
                              std::strcpy(options.target_server, c.server);
                              std::strcpy(options.target_group, c.group);
                              RequestAttrs request;
                              request.job(kOrder, kJobsRun);
                              return x.BE_ABAP_start_job("PAYROLL", "12345678", &options, request.get(), err);
                          });
        EXPECT_EQ(o.signatures, c.sigs);
        EXPECT_EQ(o.result, c.result) << describe(o);
        if (*c.error != '\0') {
            EXPECT_EQ(o.text, c.error);
        }
        // The notice belongs to the event start that worked; the same mode refused by Xbp1 writes
        // nothing.
        EXPECT_EQ(output(), std::string(c.mode) == "E" && c.cls == JobsCls::k2
                                ? "The job is set to wait for event 'SAP_END' with param 'P1' in the SAP system.\n\n"
                                : "");
    }
}

TEST_F(XbpJobs, TargetServerComesFromTheReplyWhenItNamesOne) {
    // The name in the first reply has more than 20 characters and is cut to
    // "appsrv_01_with_a_lon", which fills the buffer of 21 with its terminator. A reply without
    // the element is a success that leaves the buffer alone, so a caller has to fill in its
    // default beforehand.
    struct Case {
        FakeReply reply;
        int result;
        const char* server;
    } cases[] = {
        {ReplyBuilder::general().element("TARGET_SERVER", "appsrv_01_with_a_long_name"), 0, "appsrv_01_with_a_lon"},
        {ReplyBuilder::general(), 0, "unchanged"},
        {FakeReply::failure("Failed to connect to container", 3), 1, "unchanged"},
    };
    for (const Case& c : cases) {
        OpOutcome o = run(JobsCls::k2, {{"GetTargetServer", {c.reply}}}, [&](Xbp& x, Outputs& out, ULVError* err) {
            // Text that no reply contains, to tell an untouched buffer from an emptied one.
            char server[21] = "unchanged";
            int rc = x.get_target_server(server, sizeof server, err);
            out["server"] = server;
            return rc;
        });
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.outputs["server"], c.server);
        ASSERT_EQ(o.requests.size(), 1u);
        EXPECT_EQ(o.signatures[0], "GetTargetServer()");
        // The request has no parameters, so the destination is what ties it to the object's
        // account.
        EXPECT_EQ(o.requests[0].destination, "XBP20ACC");
        EXPECT_NE(o.requests[0].request_id, "");
    }
}

// ---------------------------------------------------------------- external steps

BE_SAPR3_job_step ext_step(const char* termcntl) {
    // Zeroed first, so fields that are not set here are empty; in the Xbp2 request fields such as
    // LISTIDENT and XPGPID appear as blanks.
    BE_SAPR3_job_step s{};
    std::strcpy(s.Program, "/usr/bin/backup");
    std::strcpy(s.Parameter, "-full");
    std::strcpy(s.Opsystem, "Linux");
    std::strcpy(s.Authcknam, "OPER");
    std::strcpy(s.Xpgtgtsys, "host7");
    std::strcpy(s.Stdoutcntl, "M");
    std::strcpy(s.Stderrcntl, "N");
    std::strcpy(s.Tracecntl, "0");
    // The one field that varies, since Xbp1 turns it into its flag for waiting.
    std::strcpy(s.Termcntl, termcntl);
    return s;
}

TEST_F(XbpJobs, ExternalSteps) {
    // The closing part of the STEP structure with its brace. It contains TERMCNTL=C, so it fits
    // just the cases that pass C.
    const std::string step_fields =
        "PROGRAM=/usr/bin/backup,PARAMETER=-full,XPGTGTSYS=host7,AUTHCKNAM=OPER,STDOUTCNTL=M,STDERRCNTL=N,"
        "TERMCNTL=C,TRACECNTL=0}";
    // Xbp1 knows external programs but no commands: type C returns 1 with no text, just a trace
    // line. It turns Termcntl C into WAIT_FOR_TERMINATION=X and W into a blank, and writes that
    // back into the caller's structure. Xbp2 leaves the structure alone, sends a program as TYP=X
    // without its operating system, and a command as TYP=C with it.
    struct Case {
        const char* what;
        JobsCls cls;
        const char* type;
        const char* mode;
        const char* termcntl;
        std::vector<std::string> sigs;
        int result;
        const char* error;
        const char* termcntl_after;
    } cases[] = {
        {"Xbp1 command", JobsCls::k1, "C", "ADD", "C", {}, 1, "", "C"},
        {"Xbp1 add waiting", JobsCls::k1, "E", "ADD", "C",
         {"BAPI_XBP_JOB_ADD_EXT_STEP(EXTERNAL_USER_NAME=XBP10USER,SAP_USER_NAME=OPER,JOBNAME=PAYROLL,"
          "JOBCOUNT=12345678,EXT_PROGRAM_NAME=/usr/bin/backup,EXT_PROGRAM_PARAMETERS=-full,TARGET_HOST=host7,"
          "DELETE= ,WAIT_FOR_TERMINATION=X)"},
         0, "", "X"},
        {"Xbp1 modify not waiting", JobsCls::k1, "E", "MODIFY", "W",
         {"BAPI_XBP_JOB_EXT_STEP_MODIFY(EXTERNAL_USER_NAME=XBP10USER,SAP_USER_NAME=OPER,JOBNAME=PAYROLL,"
          "JOBCOUNT=12345678,EXT_PROGRAM_NAME=/usr/bin/backup,EXT_PROGRAM_PARAMETERS=-full,TARGET_HOST=host7,"
          "DELETE= ,STEP_NUMBER=4,WAIT_FOR_TERMINATION= )"},
         0, "", " "},
        {"Xbp1 blank termination", JobsCls::k1, "E", "ADD", " ", {}, 1,
         "Value ' ' is not valid for key 'ext_step->Termcntl'.", " "},
        {"Xbp2 program", JobsCls::k2, "E", "ADD", "C",
         {"BAPI_XBP_ADD_JOB_STEP(EXTERNAL_USER_NAME=XBP20USER,JOBNAME=PAYROLL,JOBCOUNT=12345678,STEP_NUM=0,"
          "DELETE= ,STEP{OPSYSTEM= ,LISTIDENT= ,XPGPID= ,XPGRFCDEST= ,LANGUAGE= ,STATUS= ,CONNCNTL= ,STDINCNTL= ,"
          "TYP=X," + step_fields + ")"},
         0, "", "C"},
        {"Xbp2 command modified", JobsCls::k2, "C", "MODIFY", "C",
         {"BAPI_XBP_MODIFY_JOB_STEP(EXTERNAL_USER_NAME=XBP20USER,JOBNAME=PAYROLL,JOBCOUNT=12345678,STEP_NUM=4,"
          "DELETE= ,STEP{OPSYSTEM=Linux,LISTIDENT= ,XPGPID= ,XPGRFCDEST= ,LANGUAGE= ,STATUS= ,CONNCNTL= ,STDINCNTL= ,"
          "TYP=C," + step_fields + ")"},
         0, "", "C"},
        {"Xbp2 unknown type", JobsCls::k2, "A", "ADD", "C", {}, 1, "Value 'A' is not valid for key 'step_type'.", "C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpOutcome o = run(c.cls,
                          {{"BAPI_XBP_JOB_ADD_EXT_STEP", {jobs_ok("BAPI_XBP_JOB_ADD_EXT_STEP")}},
                           {"BAPI_XBP_JOB_EXT_STEP_MODIFY", {jobs_ok("BAPI_XBP_JOB_EXT_STEP_MODIFY")}},
                           {"BAPI_XBP_ADD_JOB_STEP", {jobs_ok("BAPI_XBP_ADD_JOB_STEP")}},
                           {"BAPI_XBP_MODIFY_JOB_STEP", {jobs_ok("BAPI_XBP_MODIFY_JOB_STEP")}}},
                          [&](Xbp& x, Outputs& out, ULVError* err) {
                              // Made anew for each case, because Xbp1 overwrites Termcntl and the
                              // next case needs the original.
                              BE_SAPR3_job_step s = ext_step(c.termcntl);
                              // Step number 4 is passed each time. Adding ignores it, and Xbp2
                              // sends STEP_NUM=0 then; modifying sends 4.
                              int rc = x.BE_ABAP_job_add_or_modify_ext_step(c.type, "PAYROLL", "12345678", &s, 4,
                                                                            c.mode, err);
                              out["termcntl"] = s.Termcntl;
                              return rc;
                          });
        EXPECT_EQ(o.signatures, c.sigs);
        EXPECT_EQ(o.result, c.result);
        if (*c.error != '\0') {
            EXPECT_EQ(o.text, c.error);
        }
        EXPECT_EQ(o.outputs["termcntl"], c.termcntl_after);
    }
    // The log collects lines over the loop, so these two checks after it cover the Xbp1 cases
    // together.
    EXPECT_TRUE(traced("ACTION NOT SUPPORTED:'Kestrio::BE_ABAP_job_add_or_modify_ext_step'"));
    EXPECT_TRUE(traced("External program Control flags are ignored in XBP 1.0."));
}

// ---------------------------------------------------------------- status and control

TEST_F(XbpJobs, StatusAbortDeleteReleaseAndTableCleanup) {
    using Call = std::function<int(Xbp&, Outputs&, ULVError*)>;
    const std::string job = "JOBNAME=PAYROLL,JOBCOUNT=12345678";
    // Each case brings its own script and call. A code of -1 means that the error code is not
    // compared. The abort takes its code from the message number in the reply, "055" becoming 55,
    // and a reply of type W already counts as a refusal. Deleting a job and clearing the table are
    // sent without order and run, the other requests with them.
    struct Case {
        const char* what;
        JobsCls cls;
        Script script;
        Call call;
        std::vector<std::string> sigs;
        int result;
        int code;
        const char* output;   // "status" or "" (none)
    } cases[] = {
        {"status of the object's account", JobsCls::k2,
         {{"BAPI_XBP_JOB_STATUS_GET", {ReplyBuilder::bapi("BAPI_XBP_JOB_STATUS_GET").param("STATUS", "IX").ret("S")}}},
         [](Xbp& x, Outputs& out, ULVError* err) {
             // Starts full of question marks. The reply says "IX", and a terminator in the second
             // place proves that one character is stored and closed off, hence "I|NUL".
             char status[4] = "???";
             int rc = x.BE_ABAP_job_status_get("PAYROLL", "12345678", status, err);
             out["status"] = std::string(status) + (status[1] == '\0' ? "|NUL" : "|?");
             return rc;
         },
         {"BAPI_XBP_JOB_STATUS_GET(" + job + ",EXTERNAL_USER_NAME=XBP20USER) o=42 r=3"}, 0, 0, "I|NUL"},
        {"status for the extractor", JobsCls::k1,
         {{"BAPI_XBP_JOB_STATUS_GET", {ReplyBuilder::bapi("BAPI_XBP_JOB_STATUS_GET").param("STATUS", "R").ret("S")}}},
         [](Xbp& x, Outputs& out, ULVError* err) {
             // Two bytes are enough: one for the status and one for the terminator. The account
             // given to the call is OTHERACC, yet the user in the request is the object's own,
             // XBP10USER.
             char status[2] = "?";
             int rc = x.BE_ABAP_extractor_job_status_get("OTHERACC", "PAYROLL", "12345678", status, err);
             out["status"] = status;
             return rc;
         },
         {"BAPI_XBP_JOB_STATUS_GET(" + job + ",EXTERNAL_USER_NAME=XBP10USER) o=42 r=3"}, 0, 0, "R"},
        {"status without STATUS", JobsCls::k2, {{"BAPI_XBP_JOB_STATUS_GET", {jobs_ok("BAPI_XBP_JOB_STATUS_GET")}}},
         [](Xbp& x, Outputs& out, ULVError* err) {
             // A reply without STATUS gives 1 and has to leave the question mark, so the caller
             // does not read a made-up status.
             char status[2] = "?";
             int rc = x.BE_ABAP_extractor_job_status_get("XBP20ACC", "PAYROLL", "12345678", status, err);
             out["status"] = status;
             return rc;
         },
         {"BAPI_XBP_JOB_STATUS_GET(" + job + ",EXTERNAL_USER_NAME=XBP20USER) o=42 r=3"}, 1, 0, "?"},
        {"abort refused by number", JobsCls::k2,
         {{"BAPI_XBP_JOB_ABORT", {ReplyBuilder::bapi("BAPI_XBP_JOB_ABORT").ret("W", "Job is not active", "XM", "055")}}},
         [](Xbp& x, Outputs&, ULVError* err) { return x.BE_ABAP_job_abort("PAYROLL", "12345678", err); },
         {"BAPI_XBP_JOB_ABORT(" + job + ",EXTERNAL_USER_NAME=XBP20USER) o=42 r=3"}, 1, 55, ""},
        {"abort done", JobsCls::k2,
         {{"BAPI_XBP_JOB_ABORT", {ReplyBuilder::bapi("BAPI_XBP_JOB_ABORT").ret("S", "Job aborted", "XM", "000")}}},
         [](Xbp& x, Outputs&, ULVError* err) { return x.BE_ABAP_job_abort("PAYROLL", "12345678", err); },
         {"BAPI_XBP_JOB_ABORT(" + job + ",EXTERNAL_USER_NAME=XBP20USER) o=42 r=3"}, 0, 0, ""},
        {"delete", JobsCls::k2, {{"BAPI_XBP_JOB_DELETE", {jobs_ok("BAPI_XBP_JOB_DELETE")}}},
         [](Xbp& x, Outputs&, ULVError* err) { return x.BE_ABAP_job_delete("PAYROLL", "12345678", err); },
         {"BAPI_XBP_JOB_DELETE(" + job + ",EXTERNAL_USER_NAME=XBP20USER)"}, 0, 0, ""},
        {"delete refused", JobsCls::k2,
         {{"BAPI_XBP_JOB_DELETE", {ReplyBuilder::bapi("BAPI_XBP_JOB_DELETE").ret("E", "Job is active", "XM", "012")}}},
         [](Xbp& x, Outputs&, ULVError* err) { return x.BE_ABAP_job_delete("PAYROLL", "12345678", err); },
         {"BAPI_XBP_JOB_DELETE(" + job + ",EXTERNAL_USER_NAME=XBP20USER)"}, 1, -1, ""},
        {"release", JobsCls::k2, {{"BAPI_XBP_JOB_START_ASAP", {jobs_ok("BAPI_XBP_JOB_START_ASAP")}}},
         [](Xbp& x, Outputs&, ULVError* err) { return x.BE_ABAP_release_intercepted("PAYROLL", "12345678", "", err); },
         {"BAPI_XBP_JOB_START_ASAP(" + job + ",EXTERNAL_USER_NAME=XBP20USER,TARGET_SERVER=,TARGET_GROUP=) o=42 r=3"},
         0, 0, ""},
        {"clear table", JobsCls::k1, {{"/ZORQVANT/CLEAR_QRN_TABLE", {jobs_ok("/ZORQVANT/CLEAR_QRN_TABLE")}}},
         [](Xbp& x, Outputs&, ULVError* err) { return x.BE_ABAP_clear_qrn_table("PAYROLL", "12345678", err); },
         {"/ZORQVANT/CLEAR_QRN_TABLE(" + job + ")"}, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpOutcome o = run(c.cls, c.script, c.call);
        EXPECT_EQ(o.signatures, c.sigs);
        EXPECT_EQ(o.result, c.result) << describe(o);
        // Skipped for the refused deletion, which is checked by its result and its request alone.
        if (c.code >= 0) {
            EXPECT_EQ(o.code, c.code) << o.text;
        }
        if (*c.output != '\0') {
            EXPECT_EQ(o.outputs["status"], c.output);
        }
    }
}

TEST_F(XbpJobs, AbortRefusalKeepsSapsMessage) {
    // The table above checks the number; this one also checks that SAP's sentence reaches the
    // caller unchanged.
    OpOutcome o = run(JobsCls::k2,
                      {{"BAPI_XBP_JOB_ABORT",
                        {ReplyBuilder::bapi("BAPI_XBP_JOB_ABORT").ret("W", "Job PAYROLL is not active", "XM", "055")}}},
                      [](Xbp& x, Outputs&, ULVError* err) { return x.BE_ABAP_job_abort("PAYROLL", "12345678", err); });
    EXPECT_EQ(o.code, 55);
    EXPECT_EQ(o.text, "Job PAYROLL is not active");
    // The extractor's read goes to the account it names.
    o = run(JobsCls::k2, {{"BAPI_XBP_JOB_STATUS_GET", {jobs_ok("X")}}}, [](Xbp& x, Outputs&, ULVError* err) {
        char status[2] = "";
        return x.BE_ABAP_extractor_job_status_get("XBP30ACC", "PAYROLL", "12345678", status, err);
    });
    ASSERT_EQ(o.requests.size(), 1u);
    // The object belongs to XBP20ACC, so this destination can come from the argument alone.
    EXPECT_EQ(o.requests[0].destination, "XBP30ACC");
    EXPECT_FALSE(o.error_touched);
}

TEST_F(XbpJobs, Confirmations) {
    using Call = std::function<int(Xbp&, Outputs&, ULVError*)>;
    // Makes the call for one job with the given flag, so that the cases differ by class and flag
    // and not by code.
    auto one = [](const char* flag) {
        return Call([flag](Xbp& x, Outputs&, ULVError* err) {
            return x.BE_ABAP_confirm_one_job(flag, "PAYROLL", "12345678", err);
        });
    };
    // Confirms three jobs in one table. Three are needed to see that the work stops: the second is
    // refused, and the third must not be sent.
    auto many = Call([](Xbp& x, Outputs&, ULVError* err) {
        BE_SAPR3_JCO_table jobs{};
        std::strcpy(jobs.name, "JOBS");
        for (const char* count : {"00000001", "00000002", "00000003"}) {
            // Starts as an empty list for each round, so a row does not carry fields of the one
            // before. The rows go with the table, which is deleted after the call.
            ULVLIST_handle_typ row{};
            GM_PARAM_list_set(&row, "JOBNAME", "CHILD");
            GM_PARAM_list_set(&row, "JOBCOUNT", count);
            ULVLIST_append(&jobs.rows, &row, sizeof row);
        }
        int rc = x.BE_XBP_confirm_jobs(&jobs, err);
        BE_COMMON_JCO_table_delete(&jobs);
        return rc;
    });
    const std::string job = "JOBNAME=PAYROLL,JOBCOUNT=12345678";
    struct Case {
        const char* what;
        JobsCls cls;
        Call call;
        std::vector<std::string> sigs;
        int result;
        const char* error;
    } cases[] = {
        {"Xbp2 general", JobsCls::k2, one("G"),
         {"BAPI_XBP_CONFIRM_JOB(EXTERNAL_USER_NAME=XBP20USER,JOBS[{" + job + "}]) o=42 r=3"}, 0, ""},
        {"Xbp2 intercepted", JobsCls::k2, one("I"),
         {"BAPI_XBP_SPECIAL_CONFIRM_JOB(EXTERNAL_USER_NAME=XBP20USER,CONFIRMATION=I,JOBS[{" + job + "}])"}, 0, ""},
        {"Xbp2 child", JobsCls::k2, one("C"),
         {"BAPI_XBP_SPECIAL_CONFIRM_JOB(EXTERNAL_USER_NAME=XBP20USER,CONFIRMATION=C,JOBS[{" + job + "}])"}, 0, ""},
        {"lower-case flag", JobsCls::k2, one("g"), {}, 1, "Value 'g' is not valid for key 'confirm_flag'."},
        {"Xbp1 general", JobsCls::k1, one("G"), {"/ZORQVANT/MARK_AS_QRN(" + job + ") o=42 r=3"}, 0, ""},
        {"Xbp1 without use-extended", JobsCls::k1Plain, one("G"), {}, 0, ""},
        {"Xbp1 intercepted", JobsCls::k1, one("I"), {}, 0, ""},
        {"Xbp1 child", JobsCls::k1, one("C"), {}, 0, ""},
        {"Xbp1 table stops at the first failure", JobsCls::k1, many,
         {"/ZORQVANT/MARK_AS_QRN(JOBNAME=CHILD,JOBCOUNT=00000001) o=42 r=3",
          "/ZORQVANT/MARK_AS_QRN(JOBNAME=CHILD,JOBCOUNT=00000002) o=42 r=3"},
         1, ""},
        {"Xbp1 table without use-extended", JobsCls::k1Plain, many, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The marking module has two replies, a success and then a refusal. A single confirmation
        // uses up the first, and the table runs into the second at its second row.
        OpOutcome o = run(c.cls,
                          {{"BAPI_XBP_CONFIRM_JOB", {jobs_ok("BAPI_XBP_CONFIRM_JOB")}},
                           {"BAPI_XBP_SPECIAL_CONFIRM_JOB", {jobs_ok("BAPI_XBP_SPECIAL_CONFIRM_JOB")}},
                           {"/ZORQVANT/MARK_AS_QRN",
                            {jobs_ok("/ZORQVANT/MARK_AS_QRN"),
                             ReplyBuilder::bapi("/ZORQVANT/MARK_AS_QRN").ret("E", "locked")}}},
                          c.call);
        EXPECT_EQ(o.signatures, c.sigs);
        EXPECT_EQ(o.result, c.result) << describe(o);
        if (*c.error != '\0') {
            EXPECT_EQ(o.text, c.error);
        }
    }
    // Since Xbp1 returns 0 for what it skips, these trace lines are the way to notice it.
    EXPECT_TRUE(traced("For XBP1 you can confirm job only in extended mode"));
    EXPECT_TRUE(traced("Your SAP system does not support this functionality"));
}

// ---------------------------------------------------------------- table check

TEST_F(XbpJobs, TableCheckAnswersFromTheContainersResult) {
    // Three results: 0 for "OK", 3 for "NOTFOUND" and 1 for the rest, be it another text, a
    // missing element or a failed connection. The comparison minds the case, so "ok" gives 1.
    // Callers can thus tell a table that is not there from a check that did not work.
    struct Case {
        FakeReply reply;
        int result;
    } cases[] = {
        {ReplyBuilder::general().element("REQUEST_RESULT", "OK"), 0},
        {ReplyBuilder::general().element("REQUEST_RESULT", "NOTFOUND"), 3},
        {ReplyBuilder::general().element("REQUEST_RESULT", "ok"), 1},
        {ReplyBuilder::general(), 1},
        {FakeReply::failure("Failed to connect to container", 3), 1},
    };
    for (const Case& c : cases) {
        OpOutcome o = run(JobsCls::k2, {{"QRNSAP_VERIFY_TABLE_IN_API", {c.reply}}}, [](Xbp& x, Outputs&, ULVError* err) {
            return x.BE_ABAP_verify_table_in_api("Z<API>&", "T<1>", err);
        });
        EXPECT_EQ(o.result, c.result);
        ASSERT_EQ(o.requests.size(), 1u);
        // The signature shows the names as the container reads them, with their special characters
        // back in place.
        EXPECT_EQ(o.signatures[0], "QRNSAP_VERIFY_TABLE_IN_API(API_NAME=Z<API>&,TABLE_NAME=T<1>)");
        // The raw request shows the other side: "Z<API>&" is escaped exactly once. Escaping it
        // twice would give "&amp;lt;", and the container would look for a wrong name.
        EXPECT_NE(o.requests[0].raw.find("<API_NAME>Z&lt;API&gt;&amp;</API_NAME>"), std::string::npos);
        EXPECT_EQ(o.requests[0].destination, "XBP20ACC");
    }
}

}  // namespace

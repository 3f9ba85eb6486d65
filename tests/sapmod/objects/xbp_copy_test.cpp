// Copying a SAP job through the XBP classes against the in-process container: on XBP 1.0 the
// job is rebuilt step by step from its definition (from a start step on, with its print and
// archive settings, its external programs and, for a copy of the same name, its spool
// recipients); on XBP 2.0 and 3.0 SAP copies it in one call.
#include <memory>
#include <string>
#include <vector>

#include "tests/sapmod/xbp_op_case.h"

namespace {

using testsupport::KeyScript;
using namespace xbptest;

// An XBP 1.0 object as the environment opens it, with or without use-extended.
xbptest::Maker xbp1(bool extended) {
    return [extended] {
        // make returns a maker, and the second pair of parentheses runs it at once, so the new
        // object can be adjusted before the case receives it.
        auto k = xbptest::make<Xbp1>("XBP10ACC")();
        k->SetXbpVer("XBP10");
        // The flag is reached through Xbp1, and the cast is valid because the line above created
        // exactly that class. In the cases below the flag decides whether the extra step
        // parameters and the spool recipients are sent.
        static_cast<Xbp1&>(*k).use_extended = extended ? 1 : 0;
        return k;
    };
}

xbptest::Op copy(const char* target, unsigned start_step) {
    // Only the pointer to the target name is captured, so callers must pass text that outlives the
    // case, such as a literal.
    return [target, start_step](Kestrio& k, Outputs& out, ULVError* err) {
        char count[9] = "";
        // Neither 0 nor 1, so an expected "0" proves that the call itself reported that no job was
        // made.
        int created = -1;
        const int rc = k.BE_Job_Copy("PAY", "11111111", target, count, "app01", start_step, &created, err);
        out["count"] = count;
        out["created"] = std::to_string(created);
        return rc;
    };
}

// ---------------------------------------------------------------- XBP 1.0: rebuilt from the definition

const char* kDef = "BAPI_XBP_JOB_DEFINITION_GET";
const char* kOpen = "BAPI_XBP_JOB_OPEN";
const char* kAbap = "BAPI_XBP_JOB_ADD_ABAP_STEP";
const char* kExt = "BAPI_XBP_JOB_ADD_EXT_STEP";
const char* kParm = "/ZORQVANT/ABAP_STEP_PARM_ADD";
const char* kClose = "BAPI_XBP_JOB_CLOSE";
const char* kRecip = "/ZORQVANT/COPY_RECIP_OBJ";

// The source job: three ABAP steps and two external programs, one that does not wait.
const Pairs kStep1 = {{"PROGRAM", "RSPARAM"}, {"TYP", "A"}, {"AUTHCKNAM", "OPS"}, {"LANGUAGE", "E"}};
// Has no LANGUAGE, so the field is sent empty. PARAMETER holds the variant for an ABAP step, here
// DAILY, but the command-line parameters for an external one.
const Pairs kStep2 = {{"PROGRAM", "BTCTEST"}, {"TYP", "A"}, {"PARAMETER", "DAILY"}, {"AUTHCKNAM", "OPS"}};
// Fills the print and archive fields and has values that are too long for the request. Its data is
// split over two calls: printer, copies, SAPOBJECT and INFO go with the ABAP step, while PAART,
// the list fields, PRABT, ARCHIVID and ARCTEXT go with the extra parameter call.
const Pairs kStep3 = {{"PROGRAM", "RSBTCDEL_WITH_A_NAME_LONGER_THAN_FORTY_CHARS"},
                      {"TYP", "A"},
                      {"PARAMETER", "VARIANT_OF_16CH"},
                      {"AUTHCKNAM", "BATCH_USER_LONG"},
                      {"LANGUAGE", "D"},
                      {"PDEST", "LP01"},
                      {"PRCOP", "002"},
                      {"PRIMM", "X"},
                      {"PRREL", " "},
                      {"ARMOD", "1"},
                      {"PRSAP", "D"},
                      {"PEXPI", "8"},
                      {"PRREC", "OPS"},
                      {"LINCT", "0065"},
                      {"LINSZ", "132"},
                      {"PAART", "X_65_132"},
                      {"PRNEW", "X"},
                      {"PLIST", "LIST1"},
                      {"PRTXT", "Daily deletion"},
                      {"PRABT", "FIN"},
                      {"SAPOBJECT", "BKPF"},
                      {"ARCHIVID", "A1"},
                      {"ARCTEXT", "kept"},
                      {"INFO", "FIX"}};
const Pairs kStep4 = {{"PROGRAM", "/bin/date"}, {"TYP", "X"}, {"PARAMETER", "-u"}, {"XPGTGTSYS", "host1"},
                      {"TERMCNTL", "W"}, {"AUTHCKNAM", "OPS"}};
const Pairs kStep5 = {{"PROGRAM", "/bin/true"}, {"TYP", "X"}, {"XPGTGTSYS", "host2"}, {"TERMCNTL", " "},
                      {"AUTHCKNAM", "OPS"}};

// The job class C in the header must turn up again in the open request, see open_sent. The steps
// are numbered by their position in the table, starting at 1.
FakeReply definition(const std::vector<Pairs>& steps) {
    return ok(kDef).collection("JOB_HEAD", {{"JOBCLASS", "C"}, {"STATUS", "F"}}).table("STEP_TBL", steps, 0);
}
const FakeReply kFiveSteps = definition({kStep1, kStep2, kStep3, kStep4, kStep5});
// The new job's count. It is what the later requests must carry and what the caller gets back,
// whereas 11111111 stays the source job's.
const FakeReply kOpened = ok(kOpen).param("JOBCOUNT", "22222222");

const std::string kDefSent =
    "BAPI_XBP_JOB_DEFINITION_GET(JOBNAME=PAY,JOBCOUNT=11111111,EXTERNAL_USER_NAME=BATCH01) o=42 r=3";
// The name is a parameter because the copy is opened under the target name, which can differ from
// the source name PAY.
std::string open_sent(const std::string& name) {
    return "BAPI_XBP_JOB_OPEN(JOBNAME=" + name + ",EXTERNAL_USER_NAME=BATCH01,JOBCLASS=C) o=42 r=3";
}
std::string abap_sent(const std::string& name, const std::string& user, const std::string& program,
                      const std::string& variant, const std::string& language, const std::string& print,
                      const std::string& archive) {
    // The print and archive arguments are complete inner field lists, placed between the braces
    // unchanged. Field order matters, since the whole request is compared as one text.
    return "BAPI_XBP_JOB_ADD_ABAP_STEP(JOBNAME=" + name +
           ",JOBCOUNT=22222222,EXTERNAL_USER_NAME=BATCH01,SAP_USER_NAME=" + user + ",ABAP_PROGRAM_NAME=" + program +
           ",ABAP_VARIANT_NAME=" + variant + ",LANGUAGE=" + language + ",PRINT_PARAMETERS{" + print +
           "},ARCHIVE_PARAMETERS{" + archive + "}) o=42 r=3";
}
// For a step without print settings the text fields are sent empty, but the two line counts are
// sent as 0.
const std::string kNoPrint =
    "COPIES=,DESTIN=,PRINTIMM=,RELEASE=,PRIARCMODE=,SHOWPASSWD=,SAPBANNER=,BANNERPAGE=,EXPIRATION=,PRINTRECIP=,"
    "NUMLINES=0,NUMCOLUMNS=0";
const std::string kNoArchive = "SAP_OBJECT=,OBJECT=,INFO=";
const std::string kStep1Sent = abap_sent("PAY", "OPS", "RSPARAM", "", "E", kNoPrint, kNoArchive);
const std::string kStep2Sent = abap_sent("PAY", "OPS", "BTCTEST", "DAILY", "", kNoPrint, kNoArchive);
// Cut to 40, 14 and 12 characters; the print keys are the XBP 1.0 names, the line counts decimal.
std::string step3_sent(const std::string& name) {
    // The blank in "RELEASE= " is the source's PRREL value and must stay. SHOWPASSWD, BANNERPAGE
    // and OBJECT are empty here, and the source count 0065 is sent as 65.
    return abap_sent(name, "BATCH_USER_L", "RSBTCDEL_WITH_A_NAME_LONGER_THAN_FORTY_C", "VARIANT_OF_16C", "D",
                     "COPIES=002,DESTIN=LP01,PRINTIMM=X,RELEASE= ,PRIARCMODE=1,SHOWPASSWD=,SAPBANNER=D,BANNERPAGE=,"
                     "EXPIRATION=8,PRINTRECIP=OPS,NUMLINES=65,NUMCOLUMNS=132",
                     "SAP_OBJECT=BKPF,OBJECT=,INFO=FIX");
}
std::string parm_sent(const std::string& name, int step) {
    // The step number is the one in the new job: when copying starts at source step 3, that step's
    // parameters are sent with STEP_NUMBER=1.
    return "/ZORQVANT/ABAP_STEP_PARM_ADD(JOBNAME=" + name + ",JOBCOUNT=22222222,STEP_NUMBER=" + std::to_string(step) +
           ",PRINT_FORMAT=X_65_132,NEW_LIST_ID=X,NEW_LIST_NAME=LIST1,NEW_LIST_TEXT=Daily deletion,DEPARTMENT=FIN,"
           "ARCH_ID=A1,ARCH_TEXT=kept) o=42 r=3";
}
std::string ext_sent(const std::string& name, const char* program, const char* parameters, const char* host,
                     const char* wait) {
    // WAIT_FOR_TERMINATION is derived from TERMCNTL: the cases expect a blank for the source value
    // "W" (/bin/date) and "X" for a blank one (/bin/true).
    return "BAPI_XBP_JOB_ADD_EXT_STEP(EXTERNAL_USER_NAME=BATCH01,SAP_USER_NAME=OPS,JOBNAME=" + name +
           ",JOBCOUNT=22222222,EXT_PROGRAM_NAME=" + program + ",EXT_PROGRAM_PARAMETERS=" + parameters +
           ",TARGET_HOST=" + host + ",DELETE= ,WAIT_FOR_TERMINATION=" + wait + ")";
}
std::string close_sent(const std::string& name) {
    return "BAPI_XBP_JOB_CLOSE(JOBNAME=" + name + ",EXTERNAL_USER_NAME=BATCH01,JOBCOUNT=22222222,TARGET_SERVER=app01) "
           "o=42 r=3";
}
// Holds one job name and two counts, so it can only describe a copy that keeps the source's name.
const std::string kRecipSent = "/ZORQVANT/COPY_RECIP_OBJ(JOBNAME=PAY,JOBCOUNT=22222222,ORIGINAL_JOBCOUNT=11111111)";

// A single reply serves repeated calls: copying the whole job adds three ABAP steps on one ok. To
// fail a certain step, list the replies in order, as in {ok, refused} for the second. Replies for
// functions that a case never calls can stay; the expected requests show what was really sent.
testsupport::Script rebuild(KeyScript abap_steps = {ok(kAbap)}, KeyScript definitions = {kFiveSteps}) {
    return {{kDef, definitions}, {kOpen, {kOpened}},  {kAbap, abap_steps}, {kExt, {ok(kExt)}},
            {kParm, {ok(kParm)}}, {kClose, {ok(kClose)}}, {kRecip, {ok(kRecip)}}};
}

// Also expected by cases that fail after the open: once the job exists, its count and the created
// flag are reported even though the call returns 1, so the caller can find the unfinished job.
const Outputs kCopied = {{"count", "22222222"}, {"created", "1"}};

class XbpJobCopyRebuild : public xbptest::XbpOpTest {};
TEST_P(XbpJobCopyRebuild, RebuildsTheJobAsDefined) { run_case(); }

// The expected order is definition, open, steps, close, recipients. An error ends the sequence
// where it happens: a refused step means no close, and a refused close means no recipients. Start
// step 3 of 5 copies steps 3 to 5, and start step 5 only the last. Recipients need both
// use-extended and an unchanged name; under another name a message says they were not copied. For
// type "ZQ" the error names only its first letter, and a step without a type is passed over while
// the job still closes.
INSTANTIATE_TEST_SUITE_P(
    Xbp1, XbpJobCopyRebuild,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"FromStepThreeTheLastThreeStepsBecomeOneToThree", xbp1(true), copy("PAY", 3), rebuild(),
         {kDefSent, open_sent("PAY"), step3_sent("PAY"), parm_sent("PAY", 1),
          ext_sent("PAY", "/bin/date", "-u", "host1", " "), ext_sent("PAY", "/bin/true", "", "host2", "X"),
          close_sent("PAY"), kRecipSent},
         0, kCopied, ""},
        {"WholeJobWithoutUseExtendedHasNoExtrasAndNoRecipients", xbp1(false), copy("PAY", 1), rebuild(),
         {kDefSent, open_sent("PAY"), kStep1Sent, kStep2Sent, step3_sent("PAY"),
          ext_sent("PAY", "/bin/date", "-u", "host1", " "), ext_sent("PAY", "/bin/true", "", "host2", "X"),
          close_sent("PAY")},
         0, kCopied, ""},
        {"AnotherNameCopiesNoRecipients", xbp1(true), copy("PAY_COPY", 5), rebuild(),
         {kDefSent, open_sent("PAY_COPY"), ext_sent("PAY_COPY", "/bin/true", "", "host2", "X"),
          close_sent("PAY_COPY")},
         0, kCopied, "", "spool recipients of job 'PAY' are not copied to job 'PAY_COPY'"},
        {"FailingSecondStepEndsTheCopyWithTheJobOpen", xbp1(false), copy("PAY", 1),
         rebuild({ok(kAbap), refused(kAbap)}),
         {kDefSent, open_sent("PAY"), kStep1Sent, kStep2Sent}, 1, kCopied, xbptest::bapi_error(kAbap), "", 9},
        {"ExternalCommandCannotBeCopied", xbp1(false), copy("PAY", 1),
         rebuild({ok(kAbap)}, {definition({kStep1, {{"PROGRAM", "ZCMD"}, {"TYP", "C"}}, kStep2})}),
         {kDefSent, open_sent("PAY"), kStep1Sent}, 1, kCopied, "EXTERNAL COMMAND step type NOT SUPPORTED."},
        {"UnknownStepTypeIsRefused", xbp1(false), copy("PAY", 1),
         rebuild({ok(kAbap)}, {definition({{{"PROGRAM", "ZZ"}, {"TYP", "ZQ"}}})}), {kDefSent, open_sent("PAY")},
         1, kCopied, "Step type 'Z' is not supported"},
        {"StepWithoutTypeIsSkipped", xbp1(false), copy("PAY", 1),
         rebuild({ok(kAbap)}, {definition({{{"PROGRAM", "NOTYPE"}}, kStep1})}),
         {kDefSent, open_sent("PAY"), kStep1Sent, close_sent("PAY")}, 0, kCopied, ""},
        {"DefinitionRefusedOpensNothing", xbp1(true), copy("PAY", 1), rebuild({ok(kAbap)}, {refused(kDef)}),
         {kDefSent}, 1, {{"count", ""}, {"created", "0"}}, xbptest::bapi_error(kDef), "", 9},
        {"CloseRefusedCopiesNoRecipients", xbp1(true), copy("PAY", 5),
         {{kDef, {kFiveSteps}}, {kOpen, {kOpened}}, {kExt, {ok(kExt)}}, {kClose, {refused(kClose)}}},
         {kDefSent, open_sent("PAY"), ext_sent("PAY", "/bin/true", "", "host2", "X"), close_sent("PAY")}, 1,
         kCopied, xbptest::bapi_error(kClose), "", 9},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- XBP 2.0 and 3.0: one call

const char* kCopy = "BAPI_XBP_JOB_COPY";
// The start step goes to SAP as STEP_NUMBER, so neither the definition nor single steps are
// requested here.
const std::string kCopySent =
    "BAPI_XBP_JOB_COPY(SOURCE_JOBNAME=PAY,SOURCE_JOBCOUNT=11111111,TARGET_JOBNAME=PAY_COPY,"
    "EXTERNAL_USER_NAME=BATCH01,STEP_NUMBER=3) o=42 r=3";

class XbpJobCopyByCall : public xbptest::XbpOpTest {};
TEST_P(XbpJobCopyByCall, CopiesAsDefined) { run_case(); }

// The new job count is required: an accepted reply without TARGET_JOBCOUNT fails and reports
// created as 0, just as a refusal does.
INSTANTIATE_TEST_SUITE_P(
    Xbp2, XbpJobCopyByCall,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"OneCallWithTheStartStep", xbptest::make<Xbp2>(), copy("PAY_COPY", 3),
         {{kCopy, {ok(kCopy).param("TARGET_JOBCOUNT", "22222222")}}}, {kCopySent}, 0, kCopied, ""},
        {"MissingJobCountFailsWithNoJobMade", xbptest::make<Xbp2>(), copy("PAY_COPY", 3), {{kCopy, {ok(kCopy)}}},
         {kCopySent}, 1, {{"count", ""}, {"created", "0"}},
         "Value of parameter 'TARGET_JOBCOUNT' not found in response XML"},
        {"Refused", xbptest::make<Xbp2>(), copy("PAY_COPY", 3), {{kCopy, {refused(kCopy)}}}, {kCopySent}, 1,
         {{"created", "0"}}, xbptest::bapi_error(kCopy), "", 9},
    }),
    xbptest::case_name);

}  // namespace

// The aggregated status of a tree of children with its XML for the monitoring, and the bulk
// status query of an account's tracked jobs, against the in-process container.
#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sapmod/xbp_op_case.h"

namespace {

using namespace xbptest;

// These names serve twice: as script keys that select the reply, and as the beginning of the
// expected request text.
const char* kTreeChildren = "BAPI_XBP_JOB_CHILDREN_GET";
const char* kList = "BAPI_XBP_JOBLIST_STATUS_GET";

// ---------------------------------------------------------------- aggregated status

struct Child {
    std::string name;
    std::string count;
    std::string status;
    // A blank means no children of its own, while "B" makes the walk query this child's children
    // too.
    std::string has_child = " ";   // "-": the reply row lacks HAS_CHILD
};

// This reply carries only name and count; the statuses come from a second query. An empty list
// gives a count of 0 and a table without rows.
FakeReply children_of(const std::vector<Child>& kids) {
    std::vector<Pairs> rows;
    for (const Child& c : kids) rows.push_back({{"JOBNAME", c.name}, {"JOBCOUNT", c.count}});
    return ok(kTreeChildren).param("NR_OF_CHILDREN", std::to_string(kids.size())).table("JOB_CHILDREN", rows, 0);
}
// Takes the same children as children_of, so that both replies of a level agree in content and
// order.
FakeReply states_of(const std::vector<Child>& kids) {
    std::vector<Pairs> rows;
    for (const Child& c : kids) {
        rows.push_back({{"JOBNAME", c.name}, {"JOBCOUNT", c.count}, {"STATUS", c.status}});
        // The flag is left out of the row altogether, which is a different case from sending it
        // blank.
        if (c.has_child != "-") rows.back().push_back({"HAS_CHILD", c.has_child});
    }
    return ok(kList).table("JOBLIST", rows, 0);
}
// One child element as the monitoring reads it; values given already escaped.
std::string job_xml(const std::string& name, const std::string& status, const std::string& count,
                    const std::string& inner = "") {
    // Nested children stand after the job's own three fields and before its closing tag; the
    // comparisons are by exact text, so this order matters.
    return "<SAPR3-JOB><SAPR3-NAME>" + name + "</SAPR3-NAME><SAPR3-STATUS>" + status +
           "</SAPR3-STATUS><SAPR3-PROCID>" + count + "</SAPR3-PROCID>" + inner + "</SAPR3-JOB>";
}

// Only the opening tag: the walk appends behind it, and the tests add the closing tag when they
// parse.
const std::string kTreeOpen = "<SAPR3-JOBS>";

// Everything a test checks after a walk. The buffers and the list of failed jobs exist only during
// the operation, so their contents are copied here.
struct TreeRun {
    int result = 0;
    std::string status;
    std::string failed;   // "count=name;" per entry
    std::string xml;      // what the walk appended after the caller's opening
    bool xml_kept = true; // the caller's opening is still there
    std::vector<std::string> sent;
    ULVError err{};
};

class XbpChildTree : public ::testing::Test {
protected:
    // Runs one status walk from PARENT against the scripted replies and collects status, failed
    // jobs, XML, error and requests. Replies under one key are listed in the order of the calls,
    // outer level first.
    TreeRun walk(const testsupport::Script& script, const char* disable = "N", xbptest::Maker maker = make<Xbp2>()) {
        TreeRun r;
        const testsupport::OpOutcome o = testsupport::run_operation(
            fake, script, maker, [&](Kestrio& k, Outputs&, ULVError* err) {
                // The walk starts from "F", so a tree that changes nothing returns "F".
                char status[2] = "F";
                ULVLIST_handle_typ failed{};
                // The buffer's length is not passed to the call; 102400 bytes is the room the walk
                // can count on here.
                std::vector<char> xml(102400, '\0');
                std::strcpy(xml.data(), kTreeOpen.c_str());
                const int rc = k.BE_ABAP_get_aggretgated_childs_status("PARENT", "12345678", status, &failed,
                                                                      xml.data(), disable, err);
                r.status = status;
                // Goes back to the first entry before reading; the keys are job counts and the
                // values job names.
                GM_PARAM_list_reset(&failed);
                char* key = nullptr;
                char* value = nullptr;
                while (GM_PARAM_list_next(&failed, &key, &value) == GM_RC_OK)
                    r.failed += std::string(key) + "=" + value + ";";
                GM_PARAM_list_clear(&failed);
                const std::string text = xml.data();
                // Searching backwards from position 0 can match only at the very start, so this is
                // a prefix test. If the opening was damaged, the whole text is kept so that a
                // failing check shows it.
                r.xml_kept = text.rfind(kTreeOpen, 0) == 0;
                r.xml = r.xml_kept ? text.substr(kTreeOpen.size()) : text;
                r.err = *err;
                return rc;
            });
        // The return code and the request texts come from the runner, the other results from
        // inside the operation.
        r.result = o.result;
        r.sent = o.signatures;
        return r;
    }
    // The caller's document closed: it must parse.
    static void expect_parses(const std::string& xml) {
        // An empty text must parse too, as a root without children. The failure message shows only
        // the first 300 characters, since the text can be very long.
        TiXmlDocument doc;
        doc.Parse((kTreeOpen + xml + "</SAPR3-JOBS>").c_str());
        EXPECT_FALSE(doc.Error()) << doc.ErrorDesc() << "\n" << xml.substr(0, 300);
    }
    // Returns the whole log so far; a test that looks for new lines must remember the earlier
    // length.
    std::string trace() const { return dir.dir().read("PROCLOG/trace_tap.log"); }

    // Members are built in this order and destroyed in reverse, so the tap and the directory
    // outlive the container.
    testsupport::TraceTap tap{1};
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
};

// The walk asks with SELECTION=AL, unlike the child detection of the bulk query further down,
// which sends NC.
std::string tree_children_sent(const std::string& name, const std::string& count) {
    return std::string(kTreeChildren) + "(JOBNAME=" + name + ",JOBCOUNT=" + count +
           ",SELECTION=AL,EXTERNAL_USER_NAME=BATCH01)";
}
// Lists the children in reply order with unpadded names: C1 and C2 give
// {JOBNAME=C1,JOBCOUNT=00000001},{JOBNAME=C2,JOBCOUNT=00000002}.
std::string list_sent(const std::vector<Child>& kids) {
    std::string s = std::string(kList) + "(EXTERNAL_USER_NAME=BATCH01,JOBLIST[";
    for (std::size_t i = 0; i < kids.size(); ++i)
        s += (i > 0 ? "," : "") + std::string("{JOBNAME=") + kids[i].name + ",JOBCOUNT=" + kids[i].count + "}";
    return s + "])";
}

// In these cases an "F" never replaces an earlier "A" or "R", and between "A" and "R" the later
// one wins: F,A,R gives "R" and F,R,A gives "A". Aborted children enter the failed list whatever
// the final status is, and running ones do not.
TEST_F(XbpChildTree, TreesGiveTheirStatusFailedChildrenAndNestedXml) {
    const Child f{"C1", "00000001", "F"}, a{"C2", "00000002", "A"}, r{"C3", "00000003", "R"};
    // Going down into C1 uses its own name and count for the next query, and its one child aborts
    // although C1 itself finished.
    const Child parent_b{"C1", "00000001", "F", "B"}, grand{"G1", "00000011", "A"};
    // A copy without the flag; the children reply still names C2 normally. Its row is skipped
    // completely, so its "A" affects neither the status, the failed list nor the XML.
    Child no_flag = a;
    no_flag.has_child = "-";
    // Each case lists the exact requests. Without children a single request is sent, since there
    // is nothing to ask a status for, and switching off the XML changes no request.
    struct Case {
        const char* what;
        testsupport::Script script;
        const char* disable;
        std::string status;
        std::string failed;
        std::string xml;
        std::vector<std::string> sent;
    } cases[] = {
        {"no children", {{kTreeChildren, {children_of({})}}}, "N", "F", "", "", {tree_children_sent("PARENT", "12345678")}},
        {"F,A,R: the running child is last", {{kTreeChildren, {children_of({f, a, r})}}, {kList, {states_of({f, a, r})}}},
         "N", "R", "00000002=C2;",
         job_xml("C1", "F", "00000001") + job_xml("C2", "A", "00000002") + job_xml("C3", "R", "00000003"),
         {tree_children_sent("PARENT", "12345678"), list_sent({f, a, r})}},
        {"F,R,A: the aborted child is last", {{kTreeChildren, {children_of({f, r, a})}}, {kList, {states_of({f, r, a})}}},
         "N", "A", "00000002=C2;",
         job_xml("C1", "F", "00000001") + job_xml("C3", "R", "00000003") + job_xml("C2", "A", "00000002"),
         {tree_children_sent("PARENT", "12345678"), list_sent({f, r, a})}},
        {"a parent child nests its aborted child",
         {{kTreeChildren, {children_of({r, parent_b}), children_of({grand})}},
          {kList, {states_of({r, parent_b}), states_of({grand})}}},
         "N", "A", "00000011=G1;",
         job_xml("C3", "R", "00000003") + job_xml("C1", "F", "00000001", job_xml("G1", "A", "00000011")),
         {tree_children_sent("PARENT", "12345678"), list_sent({r, parent_b}), tree_children_sent("C1", "00000001"),
          list_sent({grand})}},
        {"disabled XML still computes", {{kTreeChildren, {children_of({f, a, r})}}, {kList, {states_of({f, a, r})}}},
         "Y", "R", "00000002=C2;", "", {tree_children_sent("PARENT", "12345678"), list_sent({f, a, r})}},
        {"a row without HAS_CHILD is skipped",
         {{kTreeChildren, {children_of({a, f})}}, {kList, {states_of({no_flag, f})}}}, "N", "F", "",
         job_xml("C1", "F", "00000001"), {tree_children_sent("PARENT", "12345678"), list_sent({a, f})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TreeRun run = walk(c.script, c.disable);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.failed, c.failed);
        EXPECT_TRUE(run.xml_kept);
        EXPECT_EQ(run.xml, c.xml);
        EXPECT_EQ(run.sent, c.sent);
        // Also covers the cases with empty XML, where the caller's root must close properly by
        // itself.
        expect_parses(run.xml);
    }
}

// Checks both directions: the exact escaped text, and that a parser gives back the original
// values.
TEST_F(XbpChildTree, NamesAreEscapedAndParseBackUnchanged) {
    // The name holds all five characters that XML escapes, and the count holds two of them, so
    // both fields must pass through the escaping.
    const Child odd{"A&B<1>\"'", "0000&<01", "F"};
    const TreeRun run = walk({{kTreeChildren, {children_of({odd})}}, {kList, {states_of({odd})}}});
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(run.xml, job_xml("A&amp;B&lt;1&gt;&quot;&apos;", "F", "0000&amp;&lt;01"));
    TiXmlDocument doc;
    doc.Parse((kTreeOpen + run.xml + "</SAPR3-JOBS>").c_str());
    ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
    const TiXmlElement* job = doc.RootElement()->FirstChildElement("SAPR3-JOB");
    ASSERT_NE(job, nullptr);
    EXPECT_STREQ(job->FirstChildElement("SAPR3-NAME")->GetText(), odd.name.c_str());
    EXPECT_STREQ(job->FirstChildElement("SAPR3-PROCID")->GetText(), odd.count.c_str());
}

// Makes n children of which exactly one, at index n / 2, is aborted: index 50 of 100, or 400 of
// 800. That one entry gives the whole tree its "A".
std::vector<Child> many(const char* prefix, int n, const char* status = "F") {
    std::vector<Child> kids;
    char name[40];
    char count[16];
    for (int i = 0; i < n; ++i) {
        // With the prefix GRAND the name has 5 + 1 + 26 = 32 characters, the full width of a job
        // name, which makes each element as long as an unescaped name allows.
        std::snprintf(name, sizeof name, "%s_%026d", prefix, i);
        std::snprintf(count, sizeof count, "%08d", i);
        kids.push_back({name, count, i == n / 2 ? "A" : status});
    }
    return kids;
}

// One grandchild takes 147 characters of XML: 106 for the tags, 32 for the name, 1 for the status
// and 8 for the count. So 100 of them need 14,700 characters and fit, while 800 need 117,600, more
// than the buffer of 102,400.
TEST_F(XbpChildTree, ATreePastTheBoundLeavesExactlyTheCallersText) {
    const Child big{"C1", "00000001", "F", "B"}, last{"C2", "00000002", "F"};
    struct Case {
        const char* what;
        int grandchildren;
        bool complete;
    } cases[] = {{"under the bound", 100, true}, {"past the bound at the inner level", 800, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows over both cases, so the search below starts where this run began and
        // cannot find a line of an earlier one.
        const std::size_t trace_from = trace().size();
        const std::vector<Child> inner = many("GRAND", c.grandchildren);
        // The inner children are the second reply under each key, since they are queried only
        // after C1's row with "B" was read.
        const TreeRun run = walk({{kTreeChildren, {children_of({big, last}), children_of(inner)}},
                                  {kList, {states_of({big, last}), states_of(inner)}}});
        EXPECT_EQ(run.result, 0);
        // Both outer children are "F", so "A" proves that the inner level was counted.
        EXPECT_EQ(run.status, "A");   // the status is computed over the whole tree either way
        EXPECT_TRUE(run.xml_kept);
        const bool cut = trace().find("[CHILDXML] xml too big", trace_from) != std::string::npos;
        if (c.complete) {
            EXPECT_FALSE(cut);
            EXPECT_GT(run.xml.size(), 10000u);
            const std::string tail = job_xml("C2", "F", "00000002");
            // Must hold before the next line, where the unsigned subtraction would otherwise wrap
            // around.
            ASSERT_GT(run.xml.size(), tail.size());
            // C2's element ends the text, so the walk went on with the outer level after the large
            // inner one.
            EXPECT_EQ(run.xml.substr(run.xml.size() - tail.size()), tail);
        } else {
            EXPECT_TRUE(cut);
            // Nothing is left at all, neither the part of C1 that would have fitted nor the later
            // C2, so the monitoring never gets half a tree.
            EXPECT_EQ(run.xml, "");
        }
        expect_parses(run.xml);
    }
}

// The outer level has already succeeded when the inner status query is refused. The error must
// still reach the caller, and nothing from the outer level may stay in the text.
TEST_F(XbpChildTree, AFailedInnerWalkFailsAndLeavesTheCallersText) {
    const Child big{"C1", "00000001", "F", "B"};
    const TreeRun run = walk({{kTreeChildren, {children_of({big}), children_of({{"G1", "00000011", "A"}})}},
                              {kList, {states_of({big}), refused(kList)}}});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err.code, 9);
    EXPECT_EQ(std::string(run.err.text), "Failed in function BE_XBP_job_list_status_get");
    EXPECT_TRUE(run.xml_kept);
    EXPECT_EQ(run.xml, "");
}

// The script is empty because no request is expected. The "F" is simply the value the walk was
// started with, and the call still reports success.
TEST_F(XbpChildTree, Xbp1NeverQueriesNorChangesTheStatus) {
    const TreeRun run = walk({}, "N", make<Xbp1>("XBP10ACC"));
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.status, "F");
    EXPECT_TRUE(run.sent.empty());
    EXPECT_EQ(run.xml, "");
}

// ---------------------------------------------------------------- bulk status

BE_TRACK_job tree_tracked(const char* name, const char* count, int detect = 0, const char* status = "S",
                     const char* has_child = "") {
    // Pads the name like the expected request texts do. By default the status is "S" and the child
    // flag is empty, so untouched entries read "S/;".
    BE_TRACK_job job{};
    std::snprintf(job.jobname, sizeof job.jobname, "%-32.32s", name);
    std::snprintf(job.jobcount, sizeof job.jobcount, "%s", count);
    std::snprintf(job.sapr3_job_status, sizeof job.sapr3_job_status, "%s", status);
    std::snprintf(job.has_child, sizeof job.has_child, "%s", has_child);
    job.detect_child = detect;
    std::strcpy(job.jobmode, "CREATE");
    return job;
}
// Uses the same format as tree_tracked, so expected and sent names agree; 33 bytes hold 32
// characters and the terminator.
std::string pad(const std::string& name) {
    char out[33];
    std::snprintf(out, sizeof out, "%-32.32s", name.c_str());
    return out;
}

// The bulk query of the given jobs: "statuses" holds status/has_child of each entry.
xbptest::Op bulk(std::vector<BE_TRACK_job> jobs) {
    // The jobs are captured by value, because the operation runs long after the call that created
    // it has returned.
    return [jobs](Kestrio& k, Outputs& out, ULVError* err) {
        ULVLIST_handle_typ list{};
        ULVLIST_init(&list);
        for (const BE_TRACK_job& j : jobs) ULVLIST_append(&list, &j, sizeof j);
        const int rc = k.BE_ABAP_track_list(&list, err);
        std::string s;
        // The entries are read back even if the query failed, since the failure cases also check
        // which entries had changed by then.
        ULVLIST_reset(&list);
        void* data = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(&list, &data, &len) == GM_RC_OK) {
            const auto* j = static_cast<const BE_TRACK_job*>(data);
            s += std::string(j->sapr3_job_status) + "/" + j->has_child + ";";
        }
        out["statuses"] = s;
        ULVLIST_clear(&list);
        return rc;
    };
}

// A null status or child flag leaves that field out of the reply row; name and count have no such
// check and must be set.
struct Row {
    const char* name;
    const char* count;
    const char* status;
    const char* has_child;
};
FakeReply reply_of(const char* bapi, const char* table, const std::vector<Row>& rows) {
    std::vector<Pairs> out;
    for (const Row& r : rows) {
        Pairs p = {{"JOBNAME", r.name}, {"JOBCOUNT", r.count}};
        if (r.status != nullptr) p.push_back({"STATUS", r.status});
        if (r.has_child != nullptr) p.push_back({"HAS_CHILD", r.has_child});
        out.push_back(p);
    }
    return ok(bapi).table(table, out, 0);
}
// The two object kinds read differently named tables, JOBLIST here and JOB_LIST in list1, so their
// replies are not interchangeable.
FakeReply list2(const std::vector<Row>& rows) { return reply_of(kList, "JOBLIST", rows); }
const char* kTrack1 = "/ZORQVANT/TRACK_LIST";
FakeReply list1(const std::vector<Row>& rows) { return reply_of(kTrack1, "JOB_LIST", rows); }

// The order matters: replies are matched to these entries by position, and kAnswer keeps the same
// order.
const std::vector<BE_TRACK_job> kThree = {tree_tracked("SHORT", "00000001"), tree_tracked("PAYROLL_RUN", "00000002"),
                                          tree_tracked("NIGHTLY", "00000003")};
// Requests carry the padded names, while the reply rows carry the bare ones.
std::string rows_sent() {
    return "{JOBNAME=" + pad("SHORT") + ",JOBCOUNT=00000001},{JOBNAME=" + pad("PAYROLL_RUN") +
           ",JOBCOUNT=00000002},{JOBNAME=" + pad("NIGHTLY") + ",JOBCOUNT=00000003}";
}
// Both kinds send the same rows, but only this request also names the external user.
const std::string kSent2 = std::string(kList) + "(EXTERNAL_USER_NAME=BATCH01,JOBLIST[" + rows_sent() + "])";
const std::string kSent1 = std::string(kTrack1) + "(JOB_LIST[" + rows_sent() + "])";
// Names NIGHTLY, the only job that kAnswer reports with "I".
const std::string kTreeRelease =
    "BAPI_XBP_JOB_START_ASAP(JOBNAME=" + pad("NIGHTLY") +
    ",JOBCOUNT=00000003,EXTERNAL_USER_NAME=BATCH01,TARGET_SERVER=,TARGET_GROUP=) o=42 r=3";
// One row for each way through the update: finished, running with the child flag, and intercepted.
const std::vector<Row> kAnswer = {{"SHORT", "00000001", "F", " "}, {"PAYROLL_RUN", "00000002", "R", "B"},
                                  {"NIGHTLY", "00000003", "I", " "}};

// An empty class of its own gives these cases a separate suite name; all behaviour comes from the
// base.
class XbpBulkOps : public xbptest::XbpOpTest {};
// Each case runs through the shared check, which compares requests, result, outputs and error
// text.
TEST_P(XbpBulkOps, SendsPairsAndFailsAsDefined) { run_case(); }

// Entries are updated one by one, so a failure keeps earlier changes: a second row without
// HAS_CHILD fails, yet SHORT already reads "F/ ". A reordered reply fails at its first row, so all
// stay "S". Missing rows leave their entries alone, and surplus ones are ignored, even an
// intercepted NIGHTLY. A refused release is only traced and the result stays 0. Of two finished
// jobs flagged "B", only the one with child detection on is queried further and turns to "R". Xbp1
// empties the flag and never asks for children.
INSTANTIATE_TEST_SUITE_P(
    Bulk, XbpBulkOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"Xbp2StatusesAndTheInterceptedJobReleased", make<Xbp2>(), bulk(kThree),
         {{kList, {list2(kAnswer)}}, {"BAPI_XBP_JOB_START_ASAP", {ok("BAPI_XBP_JOB_START_ASAP")}}},
         {kSent2, kTreeRelease}, 0, {{"statuses", "F/ ;R/B;I/ ;"}}, ""},
        {"FailedReleaseKeepsTheIntercepted", make<Xbp2>(), bulk(kThree),
         {{kList, {list2(kAnswer)}}, {"BAPI_XBP_JOB_START_ASAP", {refused("BAPI_XBP_JOB_START_ASAP")}}},
         {kSent2, kTreeRelease}, 0, {{"statuses", "F/ ;R/B;I/ ;"}}, "", "Failed to release intercepted"},
        {"ReorderedReplyFailsBeforeAnyChange", make<Xbp2>(), bulk(kThree),
         {{kList, {list2({kAnswer[1], kAnswer[0], kAnswer[2]})}}}, {kSent2}, 1, {{"statuses", "S/;S/;S/;"}},
         "Mismatch in track list"},
        {"ShortReplyLeavesTheRest", make<Xbp2>(), bulk(kThree), {{kList, {list2({kAnswer[0]})}}}, {kSent2}, 0,
         {{"statuses", "F/ ;S/;S/;"}}, ""},
        {"ExtraReplyRowsArePassedOver", make<Xbp2>(), bulk({kThree[0]}), {{kList, {list2(kAnswer)}}},
         {std::string(kList) + "(EXTERNAL_USER_NAME=BATCH01,JOBLIST[{JOBNAME=" + pad("SHORT") +
          ",JOBCOUNT=00000001}])"},
         0, {{"statuses", "F/ ;"}}, ""},
        {"MissingReplyTable", make<Xbp2>(), bulk(kThree), {{kList, {ok(kList)}}}, {kSent2}, 1,
         {{"statuses", "S/;S/;S/;"}}, "Failed to retrieve 'JOBLIST' table from response XML"},
        {"FailedBulkQuery", make<Xbp2>(), bulk(kThree), {{kList, {refused(kList)}}}, {kSent2}, 1,
         {{"statuses", "S/;S/;S/;"}}, "track_list: Failed to execute Bulk Query"},
        {"RowWithoutHasChild", make<Xbp2>(), bulk(kThree),
         {{kList, {list2({kAnswer[0], {"PAYROLL_RUN", "00000002", "R", nullptr}})}}},
         {kSent2}, 1, {{"statuses", "F/ ;S/;S/;"}},
         "Fail to get status for jobname=<" + pad("PAYROLL_RUN") + ">, jobcount=<00000002>"},
        {"ChildDetectionPerEntry", make<Xbp2>(),
         bulk({tree_tracked("SHORT", "00000001", 1), tree_tracked("PAYROLL_RUN", "00000002", 0)}),
         {{kList, {list2({{"SHORT", "00000001", "F", "B"}, {"PAYROLL_RUN", "00000002", "F", "B"}})}},
          {kTreeChildren, {ok(kTreeChildren).param("NR_OF_CHILDREN", "1")
                           .table("JOB_CHILDREN", {{{"JOBNAME", "KID"}, {"JOBCOUNT", "00000009"}}}, 0)}}},
         {std::string(kList) + "(EXTERNAL_USER_NAME=BATCH01,JOBLIST[{JOBNAME=" + pad("SHORT") +
              ",JOBCOUNT=00000001},{JOBNAME=" + pad("PAYROLL_RUN") + ",JOBCOUNT=00000002}])",
          std::string(kTreeChildren) + "(JOBNAME=" + pad("SHORT") +
              ",JOBCOUNT=00000001,SELECTION=NC,EXTERNAL_USER_NAME=BATCH01)"},
         0, {{"statuses", "R/B;F/B;"}}, ""},
        {"Xbp1EmptiesHasChildAndNeverQueriesChildren", xbp1_extended(),
         bulk({tree_tracked("SHORT", "00000001", 1, "S", "B"), tree_tracked("PAYROLL_RUN", "00000002", 1, "S", "B"),
               tree_tracked("NIGHTLY", "00000003", 1, "S", "B")}),
         {{kTrack1, {list1({{"SHORT", "00000001", "F", nullptr}, {"PAYROLL_RUN", "00000002", "A", nullptr},
                            {"NIGHTLY", "00000003", "R", nullptr}})}}},
         {kSent1}, 0, {{"statuses", "F/;A/;R/;"}}, ""},
        {"Xbp1MissingReplyTable", xbp1_extended(), bulk(kThree), {{kTrack1, {ok(kTrack1)}}}, {kSent1}, 1,
         {{"statuses", "S/;S/;S/;"}}, "Failed to retrieve 'JOB_LIST' table from response XML"},
    }),
    xbptest::case_name);

TEST(XbpBulkUse, Xbp2IsAlwaysQueriedInBulkAndXbp1ByItsExtendedMode) {
    // The first call only returns a maker; the second pair of parentheses creates the object.
    EXPECT_EQ(make<Xbp2>()()->BE_ABAP_job_list_in_use(), 1);
    // Without the extended mode Xbp1 reports 0, so a caller has to check this before it uses the
    // bulk query.
    EXPECT_EQ(make<Xbp1>("XBP10ACC")()->BE_ABAP_job_list_in_use(), 0);
    EXPECT_EQ(xbp1_extended()()->BE_ABAP_job_list_in_use(), 1);
}

}  // namespace

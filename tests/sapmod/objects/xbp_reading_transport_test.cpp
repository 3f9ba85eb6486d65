// The bulk status query and the walk of a tree of children over real transport: the object the
// environment opens for an account sends each request over TCP to the container double.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "tests/doubles/sap_container_setup.h"

namespace {

using testsupport::Pairs;
using testsupport::SapContainerSetup;

// Builds one entry of the tracked list. The name is padded with blanks to 32 characters and cut
// there, so "PAY" becomes PAY plus 29 blanks. The replies below carry the bare name, so matching a
// row to its entry has to tolerate the trailing blanks.
BE_TRACK_job tracked(const char* name, const char* count) {
    BE_TRACK_job job{};
    std::snprintf(job.jobname, sizeof job.jobname, "%-32.32s", name);
    std::snprintf(job.jobcount, sizeof job.jobcount, "%s", count);
    // Each entry starts as "S", a status that none of the reply rows uses, so an entry the query
    // failed to update would show up in the final comparison.
    std::strcpy(job.sapr3_job_status, "S");
    return job;
}

TEST(XbpReadingTransport, BulkStatusOfThreeJobsReleasesTheInterceptedOne) {
    SapContainerSetup setup;
    // The rows stand in the order in which the jobs are appended below. Only BILLING comes back
    // with "I", so exactly one release is expected.
    setup.answer("BAPI_XBP_JOBLIST_STATUS_GET",
                 SapContainerSetup::bapi_ok("BAPI_XBP_JOBLIST_STATUS_GET")
                     .table("JOBLIST",
                            {{{"JOBNAME", "PAY"}, {"JOBCOUNT", "00000001"}, {"STATUS", "F"}, {"HAS_CHILD", " "}},
                             {{"JOBNAME", "BILLING"}, {"JOBCOUNT", "00000002"}, {"STATUS", "I"}, {"HAS_CHILD", " "}},
                             {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "00000003"}, {"STATUS", "R"}, {"HAS_CHILD", "B"}}},
                            0)
                     .str());
    setup.answer("BAPI_XBP_JOB_START_ASAP", SapContainerSetup::bapi_ok("BAPI_XBP_JOB_START_ASAP").str());
    ULVError err{};
    testsupport::VersionObject object = setup.open("XBP20ACC", nullptr, &err);
    ASSERT_NE(object, nullptr) << err.text;
    // The bulk query applies only if the object says it works with job lists, so a zero here ends
    // the test before the list is built.
    ASSERT_NE(object->BE_ABAP_job_list_in_use(), 0);

    ULVLIST_handle_typ jobs{};
    ULVLIST_init(&jobs);
    for (const BE_TRACK_job& j : {tracked("PAY", "00000001"), tracked("BILLING", "00000002"),
                                  tracked("NIGHTLY", "00000003")})
        ULVLIST_append(&jobs, &j, sizeof j);
    // The call writes its results into the entries of the list itself, which is why the list is
    // walked again afterwards.
    EXPECT_EQ(object->BE_ABAP_track_list(&jobs, &err), 0) << err.text;

    std::string statuses;
    // Puts the list back to its start, so that the walk sees the first entry whatever was read
    // before.
    ULVLIST_reset(&jobs);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&jobs, &data, &len) == GM_RC_OK) {
        const auto* j = static_cast<const BE_TRACK_job*>(data);
        // Joins status and child flag of each entry: NIGHTLY with "R" and "B" gives "RB;", and a
        // blank flag stays visible, as in "F ;".
        statuses += std::string(j->sapr3_job_status) + j->has_child + ";";
    }
    // The walk reads the entries through pointers into the list, so it is cleared only after the
    // last one was used.
    ULVLIST_clear(&jobs);
    // BILLING still reads "I" after its successful release: the release does not touch the status
    // in the list.
    EXPECT_EQ(statuses, "F ;I ;RB;");
    // The release can only follow the query, because the query's reply is what shows the
    // intercepted job.
    EXPECT_EQ(setup.keys(), (std::vector<std::string>{"BAPI_XBP_JOBLIST_STATUS_GET", "BAPI_XBP_JOB_START_ASAP"}));
    for (const auto& r : setup.requests()) {
        EXPECT_TRUE(r.well_formed) << r.parse_error;
        EXPECT_TRUE(r.oddities.empty()) << r.key();
    }
    const auto release = setup.requests("BAPI_XBP_JOB_START_ASAP");
    ASSERT_EQ(release.size(), 1u);
    // Job count 00000002 belongs to BILLING, which proves that the release went to the right job.
    EXPECT_EQ(release[0].params.at("JOBCOUNT"), "00000002");
    const auto query = setup.requests("BAPI_XBP_JOBLIST_STATUS_GET");
    ASSERT_EQ(query.size(), 1u);
    ASSERT_EQ(query[0].tables.size(), 1u);
    // All three jobs travel as rows of one table in a single request, not as one request per job.
    EXPECT_EQ(query[0].tables[0].rows.size(), 3u);
}

// The reported number of children is taken from the rows, so the count and the table cannot
// disagree.
std::string transport_children(const std::vector<Pairs>& rows) {
    return SapContainerSetup::bapi_ok("BAPI_XBP_JOB_CHILDREN_GET")
        .param("NR_OF_CHILDREN", std::to_string(rows.size()))
        .table("JOB_CHILDREN", rows, 0)
        .str();
}
std::string states(const std::vector<Pairs>& rows) {
    return SapContainerSetup::bapi_ok("BAPI_XBP_JOBLIST_STATUS_GET").table("JOBLIST", rows, 0).str();
}

// PARENT has the children C1 and C2, and C1 has the child G1. Both outer children are "F", so the
// expected "A" can only come from the inner level.
TEST(XbpReadingTransport, TwoLevelTreeGivesItsStatusAndNestedXml) {
    SapContainerSetup setup;
    const Pairs c1 = {{"JOBNAME", "C1"}, {"JOBCOUNT", "00000001"}};
    const Pairs c2 = {{"JOBNAME", "C2"}, {"JOBCOUNT", "00000002"}};
    const Pairs g1 = {{"JOBNAME", "G1"}, {"JOBCOUNT", "00000011"}};
    // Both levels use the same function name, so the order of the replies decides: the first call
    // gets the children of PARENT, the second those of C1.
    setup.answer("BAPI_XBP_JOB_CHILDREN_GET", {transport_children({c1, c2}), transport_children({g1})});
    // The "B" at C1 makes the walk go one level down; the blank at C2 ends that branch without
    // another request.
    setup.answer("BAPI_XBP_JOBLIST_STATUS_GET",
                 {states({{{"JOBNAME", "C1"}, {"JOBCOUNT", "00000001"}, {"STATUS", "F"}, {"HAS_CHILD", "B"}},
                          {{"JOBNAME", "C2"}, {"JOBCOUNT", "00000002"}, {"STATUS", "F"}, {"HAS_CHILD", " "}}}),
                  states({{{"JOBNAME", "G1"}, {"JOBCOUNT", "00000011"}, {"STATUS", "A"}, {"HAS_CHILD", " "}}})});
    ULVError err{};
    testsupport::VersionObject object = setup.open("XBP30ACC", nullptr, &err);
    ASSERT_NE(object, nullptr) << err.text;

    // The status goes in as "F" and must come back changed, so a walk that left it alone would
    // fail the check for "A".
    char status[2] = "F";
    ULVLIST_handle_typ failed{};
    // The call receives no buffer size, so the caller has to provide enough room. The zero fill
    // also keeps the text terminated.
    std::vector<char> xml(102400, '\0');
    std::strcpy(xml.data(), "<SAPR3-JOBS>");
    // The walk appends to the text already in the buffer and leaves the root element open; the
    // closing tag is added just before parsing.
    ASSERT_EQ(object->BE_ABAP_get_aggretgated_childs_status("PARENT", "00000099", status, &failed, xml.data(), "N",
                                                            &err),
              0)
        << err.text;
    EXPECT_STREQ(status, "A");
    char name[64] = "";
    // Failed jobs are keyed by job count with the job name as value, so G1 is looked up by
    // 00000011.
    EXPECT_EQ(GM_PARAM_list_get(&failed, "00000011", name, sizeof name), GM_RC_OK);
    EXPECT_STREQ(name, "G1");
    GM_PARAM_list_clear(&failed);

    TiXmlDocument doc;
    doc.Parse((std::string(xml.data()) + "</SAPR3-JOBS>").c_str());
    ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
    const TiXmlElement* first = doc.RootElement()->FirstChildElement("SAPR3-JOB");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->FirstChildElement("SAPR3-NAME")->GetText(), "C1");
    // G1 must be a child element of C1's element, not a sibling of it, to show the tree's shape.
    const TiXmlElement* nested = first->FirstChildElement("SAPR3-JOB");
    ASSERT_NE(nested, nullptr);
    EXPECT_STREQ(nested->FirstChildElement("SAPR3-STATUS")->GetText(), "A");
    // C2 follows C1 on the outer level, so going down into C1 did not lose the remaining children.
    ASSERT_NE(first->NextSiblingElement("SAPR3-JOB"), nullptr);
    // Each level costs two requests, first the children and then their statuses, and the inner
    // pair comes after the outer one.
    EXPECT_EQ(setup.keys(), (std::vector<std::string>{"BAPI_XBP_JOB_CHILDREN_GET", "BAPI_XBP_JOBLIST_STATUS_GET",
                                                      "BAPI_XBP_JOB_CHILDREN_GET", "BAPI_XBP_JOBLIST_STATUS_GET"}));
}

}  // namespace

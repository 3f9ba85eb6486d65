// The TRACK verb as the agent host drives it: the library loaded with dlopen and a run submitted
// through ULVAPI_JOB_ACTION, then tracked against the container double answering as SAP's job
// model, which moves the job from released to running to finished over its status reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/deliverables/kestrio_job_host.h"

namespace {

using testsupport::OutputAttrs;
using testsupport::RequestAttrs;

// The job NIGHTLY of run 0000K/1 submitted and tracked while another tracker follows the runs:
// every TRACK reads the job's status from SAP.
class KestrioTrackHost : public kestrio_jobs::JobHostTest {
protected:
    KestrioTrackHost() {
        setup.agent().sap("ENABLE_TRACK", "Y");
        request.nightly("0000K");
    }
    RequestAttrs request;
};

TEST_F(KestrioTrackHost, TrackFollowsTheJobToItsEndAndKeepsTheObjectForStatistics) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    auto action = host->fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
    ASSERT_NE(action, nullptr);

    ASSERT_EQ(host->methods().Connect(nullptr, conn.get(), request.get(), &err), 0) << err.text;
    void* connected = conn.get()->UserData;
    OutputAttrs submitted{OutputAttrs::submit_rooms()};
    ASSERT_EQ(action(conn.get(), "SUBMIT", request.get(), submitted.get(), &err), 0) << err.text;

    EXPECT_EQ(track_statuses(action, request), (std::vector<std::string>{"4 RELEASED", "4 ACTIVE", "5 FINISHED"}));
    // The object of the ended run replaced the connection's one (closed) for the statistics.
    EXPECT_NE(conn.get()->UserData, nullptr);
    EXPECT_NE(conn.get()->UserData, connected);
    int status_reads = 0;
    for (const std::string& k : setup.keys()) status_reads += k == "BAPI_XBP_JOB_STATUS_GET";
    EXPECT_EQ(status_reads, 3);
    for (const auto& r : setup.requests()) EXPECT_TRUE(r.well_formed) << r.parse_error;
    EXPECT_EQ(host->methods().Disconnect(conn.get(), &err), 0);
}

}  // namespace

namespace {

// The host's own TRACK items, made as the agent's tracker makes them: one block per item holding
// its name and then its value area. The host frees them itself once the module has replaced them.
struct HostTrackItems {
    static constexpr const char* kNames[3] = {"JOBSTATUS", "CMRTPROP", "CM_STATUS"};
    AttrList list{};
    Attr* own = nullptr;
    HostTrackItems() {
        own = static_cast<Attr*>(std::calloc(3, sizeof(Attr)));
        for (int i = 0; i < 3; ++i) {
            const std::size_t name_len = std::strlen(kNames[i]);
            auto* block = static_cast<char*>(std::calloc(2048, 1));
            std::memcpy(block, kNames[i], name_len);
            own[i].name = block;
            own[i].value = block + name_len + 1;
            own[i].value_size = static_cast<std::uint16_t>(2047 - name_len);
        }
        list = AttrList{3, own, 0};
    }
    bool replaced() const { return list.Attributes != own; }
    // The host's part: its own blocks and array, whoever holds the list now.
    void free_own() {
        for (int i = 0; i < 3; ++i) std::free(own[i].name);
        std::free(own);
        own = nullptr;
    }
};

TEST_F(KestrioTrackHost, AModuleThatReplacesTheOutputItemsLeavesTheHostsOwnToTheHost) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    auto action = host->fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
    ASSERT_EQ(host->methods().Connect(nullptr, conn.get(), request.get(), &err), 0) << err.text;
    OutputAttrs submitted{OutputAttrs::submit_rooms()};
    ASSERT_EQ(action(conn.get(), "SUBMIT", request.get(), submitted.get(), &err), 0) << err.text;

    bool any_replaced = false;
    for (int pass = 0; pass < 3; ++pass) {
        HostTrackItems out;
        ASSERT_EQ(action(conn.get(), "TRACK", request.get(), &out.list, &err), 0) << err.text;
        if (out.replaced()) {
            any_replaced = true;
            // The host's items are still whole: the module copied them and let them be.
            for (int i = 0; i < 3; ++i) EXPECT_STREQ(out.own[i].name, HostTrackItems::kNames[i]);
            out.free_own();
            host->methods().ReleaseAttr(&out.list);
        } else {
            out.free_own();
        }
    }
    EXPECT_TRUE(any_replaced);
    EXPECT_EQ(host->methods().Disconnect(conn.get(), &err), 0);
}

}  // namespace

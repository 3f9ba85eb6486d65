// Shared support for the extractor, interceptor and event watcher runs: several accounts through
// their real version objects, the container answering in process, and the job rows compared
// byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "extract/be_table.h"
#include "extract/be_xt_records.h"
#include "objects/kestrio.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/support/trace_tap.h"

namespace sapmodtest {

// Copies of the job rows of a table, in order.
inline std::vector<XT_JOB_LINE> job_rows_of(const table_params& jobs) {
    std::vector<XT_JOB_LINE> out;
    for (ULVLIST_node* n = jobs.table_list.head; n != nullptr; n = n->next) {
        XT_JOB_LINE row;
        std::memcpy(&row, n->data, sizeof row);
        out.push_back(row);
    }
    return out;
}

// The job row an engine writes for one SAP job: zeroed, the texts given, and the engine's flags
// ("Y" for the extractor's or the interceptor's own flag, "N" for the others).
enum class XtEngine { Extract, Intercept };
inline XT_JOB_LINE xt_job_row(XtEngine engine, const char* account, const char* jobname, const char* jobcount,
                              const char* job, const char* table, const char* exit, const char* group,
                              const char* parent_group) {
    XT_JOB_LINE row;
    std::memset(&row, 0, sizeof row);
    std::strcpy(row.account, account);
    std::strcpy(row.jobname, jobname);
    std::strcpy(row.jobcount, jobcount);
    std::strcpy(row.qrn_jobname, job);
    std::strcpy(row.qrn_schedtab, table);
    std::strcpy(row.user_exit, exit);
    std::strcpy(row.group_order_id, group);
    std::strcpy(row.use_parent_group_id, parent_group);
    std::strcpy(row.is_extract, engine == XtEngine::Extract ? "Y" : "N");
    std::strcpy(row.is_child, "N");
    std::strcpy(row.is_intercept, engine == XtEngine::Intercept ? "Y" : "N");
    return row;
}

inline void expect_same_bytes(const XT_JOB_LINE& got, const XT_JOB_LINE& want) {
    const auto* g = reinterpret_cast<const unsigned char*>(&got);
    const auto* w = reinterpret_cast<const unsigned char*>(&want);
    for (std::size_t i = 0; i < sizeof got; ++i) ASSERT_EQ(g[i], w[i]) << "byte " << i << " of the job row";
}

// "open DEST" for each connection test and "<verb> DEST" for each call of `key`, in the order
// they went out; the calls of `key` are also kept in `calls`.
inline std::vector<std::string> opens_and_calls(const testsupport::FakeContainer& container, const char* key,
                                                const std::string& verb,
                                                std::vector<testsupport::RecordedRequest>& calls) {
    std::vector<std::string> order;
    for (const auto& request : container.requests()) {
        if (request.key() == "VIRTUAL_BAPI_FOR_CONNECT_TEST") order.push_back("open " + request.destination);
        if (request.key() == key) {
            order.push_back(verb + " " + request.destination);
            calls.push_back(request);
        }
    }
    return order;
}

// A run over several accounts. The table is made here with the given row size and name; the
// derived fixture frees it (and its rule and account lists) in its own way, this one then closes
// the object the run left open.
class AccountsRun : public ::testing::Test {
protected:
    AccountsRun(std::size_t row_size, const char* table_name) {
        table.table_struct_size = static_cast<std::int32_t>(row_size);
        std::strcpy(table.table_desc, table_name);
        BE_TABLE_create_table(&table, &err);
    }
    ~AccountsRun() override { delete object; }

    // A second XBP 2.0 account beside the agent directory's own.
    void add_second_xbp20_account() {
        const std::pair<const char*, const char*> keys[] = {
            {"XBP_VERSION", "XBP20"}, {"APP_VERSION", "R3"},        {"SAPR3-USER", "XBP21USER"},
            {"SAPR3-LANG", "E"},      {"SAPR3-CLIENT", "210"},      {"USE_EXTENDED", "N"},
            {"SAPR3-R3NAME", "X21"},  {"SAPR3-ASHOST", "host-X21"}, {"SAPR3-SYSNR", "00"}};
        for (const auto& [key, value] : keys) dir.account("XBP21ACC", key, value);
    }

    // The trace is written in the current directory, the SAP agent directory made after the tap;
    // opening an account moves it to a trace file of PROCLOG.
    bool traced(const std::string& part) const {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/PROCLOG")) {
            if (dir.dir().read("PROCLOG/" + entry.path().filename().string()).find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    testsupport::TraceTap tap{1};
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer container;
    Kestrio* object = nullptr;
    table_params table{};
    ULVLIST_handle_typ accounts{};
    ULVError err{};
};

}  // namespace sapmodtest

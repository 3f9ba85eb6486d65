// Tables of cases for the SAP operations of the XBP classes: a case names the class, the call,
// the container's script, the requests the call must send (as signatures), its result, the
// outputs it reports, the error text (or none: the record stays untouched) and a trace line.
// The fixture runs each case in a SAP agent directory against the in-process container.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "tests/doubles/operation_case.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/support/trace_tap.h"
#include "objects/bw2X.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace xbptest {

using testsupport::FakeReply;
using testsupport::Outputs;
using testsupport::Pairs;
using testsupport::ReplyBuilder;
using testsupport::Script;

using Maker = std::function<std::unique_ptr<Kestrio>()>;
using Op = std::function<int(Kestrio&, Outputs&, ULVError*)>;

// An object of class T as an open connection sets it up: account, owner, client, versions and
// the run's order and run numbers.
template <class T>
Maker make(const char* account = "XBP20ACC") {
    return [account] {
        std::unique_ptr<Kestrio> k(new T());
        k->SetAccount(account);
        k->SetOwner("batch01");
        k->SetClient("200");
        k->SetXbpVer("XBP20");
        k->SetAppVer("R3");
        k->SetOrderno("00042");
        k->SetRunno("3");
        return k;
    };
}

// An XBP 1.0 object on the XBP 1.0 account with use-extended on.
inline Maker xbp1_extended() {
    return [] {
        auto k = make<Xbp1>("XBP10ACC")();
        static_cast<Xbp1&>(*k).use_extended = 1;
        return k;
    };
}

// A BW 2.x object on its account, as an open connection sets it up.
inline Maker bw2x() {
    return [] {
        std::unique_ptr<Kestrio> k(new BW2X("XBP20"));
        k->SetAccount("BW20ACC");
        k->SetOwner("batch01");
        return k;
    };
}

// The error text of an operation the object's class does not offer.
inline std::string stub_text(const char* operation) {
    return std::string(">>>Error: ACTION NOT SUPPORTED:'Kestrio::") + operation + "' - stub called.";
}

// The reply of a BAPI that went well (RETURN type S).
inline ReplyBuilder ok(const std::string& bapi) { return ReplyBuilder::bapi(bapi).ret("S"); }

// The reply of a BAPI whose RETURN says E with id XM, number 9 and the text.
inline ReplyBuilder refused(const std::string& bapi, const std::string& text = "gone") {
    return ReplyBuilder::bapi(bapi).ret("E", text, "XM", "9");
}

// The container's answer when SAP cannot be reached.
inline FakeReply unreachable() { return FakeReply::failure("container not reachable", 5); }

// The rows of a table as "{F=v,F=v};{F=v}" (each row's fields in order); with trim_blanks,
// the values without their trailing blanks.
inline std::string rows_of(const BE_SAPR3_JCO_table& table, bool trim_blanks = false) {
    std::string out;
    ULVLIST_handle_typ rows = table.rows;   // a view: only its cursor moves
    ULVLIST_reset(&rows);
    void* data = nullptr;
    std::uint32_t length = 0;
    while (ULVLIST_next_ptr(&rows, &data, &length) == 1) {
        if (!out.empty()) out += ';';
        out += '{';
        auto* fields = static_cast<ULVLIST_handle_typ*>(data);
        GM_PARAM_list_reset(fields);
        char* key = nullptr;
        char* value = nullptr;
        bool first = true;
        while (GM_PARAM_list_next(fields, &key, &value) == GM_RC_OK) {
            if (!first) out += ',';
            first = false;
            std::string v = value;
            while (trim_blanks && !v.empty() && v.back() == ' ') v.pop_back();
            out += std::string(key) + "=" + v;
        }
        out += '}';
    }
    return out;
}

// A table record of the test with the given name and rows.
inline void fill_table(BE_SAPR3_JCO_table& table, const char* name, const std::vector<testsupport::Pairs>& rows) {
    std::snprintf(table.name, sizeof table.name, "%s", name);
    for (const testsupport::Pairs& row : rows) {
        ULVLIST_handle_typ fields{};
        for (const auto& [key, value] : row) GM_PARAM_list_set(&fields, key.c_str(), value.c_str());
        ULVLIST_append(&table.rows, &fields, sizeof fields);
    }
}

// A call that reads a table into the record it is given.
using TableCall = std::function<int(Kestrio&, BE_SAPR3_JCO_table*, ULVError*)>;

// The call made on a record that still holds a stale row; output "rows" is what it holds after.
inline Op into_table(TableCall call) {
    return [call](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        fill_table(table, "OLD", {{{"X", "stale"}}});
        const int rc = call(k, &table, err);
        out["rows"] = rows_of(table);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}

// The error text of a BAPI whose RETURN says E with id XM, number 9 and the text "gone".
inline std::string bapi_error(const std::string& bapi) {
    return "BAPI (" + bapi + ") FAILED. BAPI returned:\nEXM9   gone";
}

struct OpCase {
    const char* name;
    Maker make;
    Op op;
    Script script;
    std::vector<std::string> sent;
    int result;
    Outputs outputs;          // each named output must hold this value
    std::string text;         // the error text; empty: the record stays untouched
    std::string traced = "";  // a trace line holding this text
    int code = 1;             // the error code that goes with the text
};

inline void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<OpCase>& info) { return info.param.name; }

class XbpOpTest : public ::testing::TestWithParam<OpCase> {
protected:
    void run_case() {
        const OpCase& c = GetParam();
        const std::size_t trace_from = trace().size();
        const testsupport::OpOutcome o = testsupport::run_operation(fake, c.script, c.make, c.op);
        const std::string account = describe(o);
        EXPECT_EQ(o.signatures, c.sent) << account;
        EXPECT_EQ(o.result, c.result) << account;
        for (const auto& [name, value] : c.outputs) {
            auto found = o.outputs.find(name);
            ASSERT_NE(found, o.outputs.end()) << name;
            EXPECT_EQ(found->second, value) << name << "\n" << account;
        }
        if (c.text.empty()) {
            EXPECT_FALSE(o.error_touched) << account;
        } else {
            EXPECT_EQ(o.text, c.text) << account;
            EXPECT_EQ(o.code, c.code) << account;
        }
        if (!c.traced.empty()) {
            EXPECT_NE(trace().find(c.traced, trace_from), std::string::npos) << c.traced;
        }
    }

    // The thread's trace file: the tap sets the level, and the file opens in the SAP agent
    // directory, current from here on.
    std::string trace() const { return dir.dir().read("PROCLOG/trace_tap.log"); }

    testsupport::TraceTap tap{1};
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
};

}  // namespace xbptest

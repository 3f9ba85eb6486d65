// Record kinds: the catalogue and dispatch, the version gates, the table-driven field reader
// with its field groups, and the builder helper, read back across protocol versions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/dsect/dsect_kinds.h"
#include "runtime/dsect/dsect_list.h"
#include "tests/support/agent_dir.h"
#include "tests/support/trace_tap.h"

namespace {

// The block has no terminator and ends with the last character, so a reader that ignores its end
// pointer leaves the allocation. An empty text still gets one byte.
std::unique_ptr<char[]> exact_kind(const std::string& s) {
    auto p = std::make_unique<char[]>(s.empty() ? 1 : s.size());
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

TEST(DsectKindsCatalogue, OnlyMarkedTypesAreDispatched) {
    for (int t : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 26, 27, 28, 29, 30, 32, 33})
        EXPECT_NE(DSECT_KIND_find(t), nullptr) << t;
    // These are the gaps in the list above (15, 24, 25 and 31) and values beyond both of its ends,
    // the negative one included. Each must give null and not a neighbouring entry.
    for (int t : {-1, 0, 1, 15, 24, 25, 31, 34, 35, 99}) {
        EXPECT_EQ(DSECT_KIND_find(t), nullptr) << t;
    }
    EXPECT_STREQ(DSECT_KIND_find(12)->name, "ORDER");
    EXPECT_STREQ(DSECT_KIND_find(33)->name, "CAPTURE_DATA");
    // Every dispatched type has its reader.
    for (int t : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 26, 27, 28, 29, 30, 32, 33})
        EXPECT_NE(DSECT_KIND_find(t)->reader, nullptr) << t;
}

TEST(DsectKindsGate, ComparesTwoCharactersByteByByte) {
    struct Row {
        const char* version;
        DSECT_GATE gate;
        const char* ref;
        bool want;
    };
    // FROM and UPTO include the reference version, AFTER leaves it out. In "10" against "09" the
    // first character already decides. ALL takes a null reference, and "09x" equals "09" because
    // the comparison stops after two characters.
    const Row rows[] = {
        {"07", DSECT_GATE_FROM, "07", true},    {"06", DSECT_GATE_FROM, "07", false},
        {"10", DSECT_GATE_FROM, "09", true},    {"15", DSECT_GATE_FROM, "14", true},
        {"04", DSECT_GATE_UPTO, "04", true},    {"05", DSECT_GATE_UPTO, "04", false},
        {"02", DSECT_GATE_AFTER, "01", true},   {"01", DSECT_GATE_AFTER, "01", false},
        {"09", DSECT_GATE_EXACTLY, "09", true}, {"10", DSECT_GATE_EXACTLY, "09", false},
        {"01", DSECT_GATE_ALL, nullptr, true},  {"09x", DSECT_GATE_EXACTLY, "09", true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(DSECT_version_gate(r.version, r.gate, r.ref), r.want) << r.version << " " << r.ref;
}

// A kind of test: job key, a field from "07", a count whose type changes at "10", the
// remote-host group from "09", a field only in "09".
const DSECT_FIELD kFields[] = {
    {"ORDERNO", DF_B5},
    {"RUNNO", DF_I5},
    {"MEMNAME", DF_VAR2, DSECT_GATE_FROM, "07"},
    {"SETVAR_COUNT", DF_I3, DSECT_GATE_ALL, nullptr, "10", DF_I4, "Parse SETVAR number failed."},
    {"ONLY09", DF_C2, DSECT_GATE_EXACTLY, "09"},
};
// The count also sizes the value array in build_kind, so a field added to the table needs its
// value at the same index there.
constexpr size_t kN = sizeof kFields / sizeof kFields[0];

// Reading starts behind the six characters of type and length and is bounded by the record's own
// declared size, so a field cannot take characters from a following record. The unnamed last
// argument, the end of the whole text, is not used.
int read_kind(const char* version, DSECT* d, const char* text, const char*) {
    const char* pos = text + 6;
    const char* rec_end = text + d->size;
    int rc = DSECT_KIND_read_fields(version, d, &pos, rec_end, kFields, kN, "error from DSECT_FLD_get_char");
    // A failure in the table fields returns before the remote-host group is tried, since the
    // position would no longer stand at a field start.
    if (rc != 1) return rc;
    return DSECT_KIND_read_remote_host(version, "09", d, &pos, rec_end, "error from DSECT_FLD_get_char");
}

// Builds the record that read_kind reads. Both use kFields and the same "09" limit for the
// remote-host group, so a change to the layout must be made on both sides.
int build_kind(const char* version, DSECT* d, unsigned count) {
    char num[12];
    // Values match the table by index and are given for every version. Those whose gate is closed
    // are left out of the record: "ok" goes out in "09" alone.
    const char* values[kN] = {"0001a", "42", "MEMBER", DSECT_KIND_uint_text(count, num), "ok"};
    int rc = DSECT_KIND_build_begin(d, 18, nullptr);
    if (rc != 1) return rc;
    rc = DSECT_KIND_build_fields(version, d, kFields, values, kN, "error building");
    if (rc != 1) return rc;
    if (DSECT_version_gate(version, DSECT_GATE_FROM, "09")) {
        const char* host[8] = {"S", "hostB", "22", "P", "secret-key", "phrase", "aes", "N"};
        rc = DSECT_KIND_build_fields(version, d, DSECT_FIELDS_REMOTE_HOST, host, 8, "error building");
    }
    return rc;
}

// Reads a packed record of the test kind as DSECT_ONE_unpack hands it to a reader.
int unpack_kind(const char* version, DSECT* d, const char* text, const char* end) {
    int rc = DSECT_ONE_init(d);
    if (rc == 1) rc = DSECT_ONE_parse_dsect_size(text, end, &d->size);
    if (rc != 1) return rc;
    // A record that claims more characters than the text holds is refused here, because read_kind
    // forms its end pointer from d->size without another check.
    if (d->size > end - text) return 2;
    DSECT_ONE_parse_dsect_type(d, text, end);
    // Two characters are copied without a terminator, so the version passed in must have at least
    // two.
    std::memcpy(d->version, version, 2);
    return read_kind(version, d, text, end);
}

class DsectKindsRoundTrip : public ::testing::Test {
protected:
    testsupport::AgentDir dir;   // no configuration tables
};

TEST_F(DsectKindsRoundTrip, WireFormsDifferExactlyByTheGates) {
    struct Row {
        const char* version;
        const char* wire;   // written by hand from the field table
    };
    // Each literal is one field in its wire form, joined by the compiler; for example
    // "00010secret-key" is a five-digit count and ten characters.
    const std::string host = "S" "005hostB" "00022" "P" "00010secret-key" "006phrase" "03aes" "N";
    // 06: 0001a 00042 | 007 (I3)                         -> 13 after the prefix
    // 07: 0001a 00042 06MEMBER | 007                     -> 21
    // 09: ... 06MEMBER 007 ok | remote host (1+8+5+1+15+9+5+1 = 45) -> 68
    // 10: ... 06MEMBER 0007 (I4) | remote host           -> 67
    // 15: read as 10.
    const std::string w06 = "180013" "0001a" "00042" "007";
    const std::string w07 = "180021" "0001a" "00042" "06MEMBER" "007";
    const std::string w09 = "180068" "0001a" "00042" "06MEMBER" "007" "ok" + host;
    // Compared with "09", the count grows by one digit and the two characters of ONLY09 go away:
    // 68 + 1 - 2 = 67.
    const std::string w10 = "180067" "0001a" "00042" "06MEMBER" "0007" + host;
    // The rows keep pointers into the strings above, which therefore have to outlive them.
    const Row rows[] = {{"06", w06.c_str()}, {"07", w07.c_str()}, {"09", w09.c_str()}, {"10", w10.c_str()},
                        {"15", w10.c_str()}};
    for (const Row& r : rows) {
        DSECT d;
        ASSERT_EQ(build_kind(r.version, &d, 7), 1) << r.version;
        int size = 0;
        ASSERT_EQ(DSECT_ONE_evallen(&d, &size), 1);
        auto buf = std::make_unique<char[]>(static_cast<size_t>(size) + 1);
        // The measured size leaves out the terminator, so the buffer and the size given to the
        // packer are one larger.
        ASSERT_EQ(DSECT_ONE_pack(&d, buf.get(), size + 1), 1);
        std::string wire(buf.get(), static_cast<size_t>(size));
        EXPECT_EQ(wire, r.wire) << r.version;

        auto b = exact_kind(wire);
        DSECT back;
        // The text is read with the version that wrote it. Another version would open other gates
        // and take the characters for different fields.
        ASSERT_EQ(unpack_kind(r.version, &back, b.get(), b.get() + wire.size()), 1) << r.version;
        ASSERT_EQ(back.vars.size(), d.vars.size()) << r.version;
        for (size_t i = 0; i < d.vars.size(); ++i) {
            EXPECT_STREQ(back.vars[i].name, d.vars[i].name);
            // Comparing types as well as names catches a count read as DF_I3 where DF_I4 was
            // written, or the reverse.
            EXPECT_EQ(back.vars[i].df_type, d.vars[i].df_type);
        }
        char* v = nullptr;
        ASSERT_EQ(DSECT_ONE_get_key_value(&back, "SETVAR_COUNT", &v), 1);
        // Numbers are kept as the text of their field, leading zeros included, so the width shows
        // which type was used. Comparing versions as strings works because both have two digits.
        EXPECT_STREQ(v, std::strcmp(r.version, "10") >= 0 ? "0007" : "007");
        ASSERT_EQ(DSECT_ONE_get_key_value(&back, "ORDERNO", &v), 1);
        EXPECT_STREQ(v, "0001a");
    }
}

TEST_F(DsectKindsRoundTrip, ReaderStopsAtTheFirstFailureWithTheFieldMessage) {
    testsupport::TraceTap tap;
    // "07": the SETVAR count (I3) is cut short by the record's declared end.
    const std::string wire = "180020" "0001a" "00042" "06MEMBER" "00";
    // The declared length 5 + 5 + 8 + 2 = 20 matches the text, so the size check in unpack_kind
    // passes and the failure comes from the three-digit count finding two characters.
    auto b = exact_kind(wire);
    DSECT d;
    EXPECT_EQ(unpack_kind("07", &d, b.get(), b.get() + wire.size()), 2);
    // The three fields read before the failure (ORDERNO, RUNNO and MEMNAME) stay in the record.
    EXPECT_EQ(DSECT_ONE_count_vars(&d), 3);
    EXPECT_TRUE(tap.contains("Parse SETVAR number failed.\n"));
    // Fields after the last one the reader knows are not read.
    const std::string longer = "180016" "0001a" "00042" "007" "xyz";
    auto c = exact_kind(longer);
    EXPECT_EQ(unpack_kind("06", &d, c.get(), c.get() + longer.size()), 1);
    // In "06" MEMNAME is gated out, so the three are ORDERNO, RUNNO and the count. The declared 16
    // covers 5 + 5 + 3 and the unread "xyz".
    EXPECT_EQ(DSECT_ONE_count_vars(&d), 3);
}

TEST(DsectKindsBuild, UnsignedValuesAreWrittenAsDecimalText) {
    // Twelve bytes hold the longest 32-bit number with its sign, 11 characters, and the
    // terminator.
    char buf[12];
    EXPECT_STREQ(DSECT_KIND_uint_text(0, buf), "0");
    // The highest unsigned value comes out as "-1" because its bits are printed as a signed
    // number, so values above 2147483647 appear negative on the wire.
    EXPECT_STREQ(DSECT_KIND_uint_text(4294967295u, buf), "-1");
    EXPECT_STREQ(DSECT_KIND_uint_text(2147483647u, buf), "2147483647");
    testsupport::TraceTap tap;
    // A null record gives 2, and the message passed in is what gets traced.
    EXPECT_EQ(DSECT_KIND_build_begin(nullptr, 4, "Dsect init failed."), 2);
    EXPECT_TRUE(tap.contains("Dsect init failed."));
}

TEST(DsectKindsLimits, SharedLimitsHaveTheirValues) {
    EXPECT_EQ(DSECT_LIMIT_FIELD_VALUE, DSECT_PARSE_VALUE_AREA - 1);
    EXPECT_EQ(DSECT_LIMIT_VAR_NAME, 65);
    // 999 and 9999 are the highest numbers three and four digits can show, in step with the count
    // in kFields that turns from DF_I3 to DF_I4 at "10".
    EXPECT_EQ(DSECT_LIMIT_SETVARS_BEFORE_10, 999);
    EXPECT_EQ(DSECT_LIMIT_SETVARS_FROM_10, 9999);
    EXPECT_EQ(DSECT_LIMIT_PING_PARAMS, 999);
}

}  // namespace

// The variant requests on a scripted version object: copies (also of a data-archiving write
// program) and changes by position and by name, with the change table the object receives.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lists/be_request.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/request_version_object.h"

namespace {

using sapmodtest::RequestVersion;
using testsupport::RequestAttrs;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Slots = std::map<int, std::string>;
using Lines = std::vector<std::string>;
using Operation = int (*)(Kestrio*, AttrList*, char*, ULVError*);

// Drives the variant copy and change operations, all called through one function-pointer type,
// against a version object that records its calls and answers from scripted rows. Each table case
// supplies request attributes and a row count, and one shared test body compares return code,
// message, change slots and the order of calls. Two separate tests cover failures of the object
// itself and the bound on the result buffer.
const char* const kNoMatch = "Warning: No matching parameter found for '%s' in variant's parameters list. This "
                             "parameter is ignored.\n";

// Builds the expected warning in 256 bytes, which is ample for the short names used here; a much
// longer name would be cut and lose the closing newline.
std::string warning(const std::string& name) {
    char line[256];
    std::snprintf(line, sizeof line, kNoMatch, name.c_str());
    return line;
}

struct VariantCase {
    const char* name;
    Operation op;
    Pairs request;
    int rows;             // variant rows P1 .. Pn (SELNAME)
    int rc;
    std::string text;     // result on success, else the error text
    // Keyed by row position counted from 1, not by the attribute's number: by name, PARAM001 with
    // "P2=x" is expected in slot 2.
    Slots slots;          // the change table handed over
    Lines asked;
    // Change cases without SAPR3-VAR_TEXT expect the old text to be carried over; the copy cases
    // expect an empty one.
    std::string description = "OLD TEXT";
};

std::ostream& operator<<(std::ostream& os, const VariantCase& c) { return os << c.name; }

// Lower case here and upper case in the expected calls, so the cases also cover the conversion of
// both names.
const Pairs kVar = {{"SAPR3-PROGRAM", "zprog"}, {"SAPR3-VAR", "var1"}};

Pairs with(const Pairs& more) {
    Pairs all = kVar;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// A change reads the variant first and then issues one MODIFY copy with an empty source name;
// cases refused because of their parameters show the first call only.
const Lines kModify = {"show ZPROG VAR1", "copy MODIFY ZPROG '' VAR1 mode=1"};
const char* const kDone = "Variant modified successfully.\n";

// By position, the attribute number picks the row and the given name need only be a prefix of it:
// PARAM002 with "P=z" fits row P2. By name, the number does not pick the row, and an unknown name
// costs a warning instead of the whole request.
const VariantCase kCases[] = {
    {"PositionThreeAndTwoDigitNames", BE_REQUEST_modify_variant,
     with({{"SAPR3-VAR_PARAM001", "P1=a"}, {"SAPR3-VAR_PARAM02", "P2=b b"}}), 3, 0, kDone,
     {{1, "P1=a"}, {2, "P2=b b"}}, kModify},
    {"PositionNameIsAPrefixOfTheRow", BE_REQUEST_modify_variant, with({{"SAPR3-VAR_PARAM002", "P=z"}}), 2, 0, kDone,
     {{2, "P=z"}}, kModify},
    {"PositionMismatchFailsTheRequest", BE_REQUEST_modify_variant,
     with({{"SAPR3-VAR_PARAM001", "P2=x"}, {"SAPR3-VAR_PARAM002", "P2=y"}}), 3, 3,
     "No matching parameter found for 'P2' with index 1 in variant's parameters list", {}, {"show ZPROG VAR1"}},
    {"NameMismatchWarnsAndGoesOn", BE_REQUEST_modify_variant_by_name,
     with({{"SAPR3-VAR_PARAM001", "P2=x"}, {"SAPR3-VAR_PARAM002", "NOPE=y"}}), 3, 0,
     warning("NOPE") + kDone, {{2, "P2=x"}}, kModify},
    {"AbsentAttributeBeyondTheRowsStops", BE_REQUEST_modify_variant_by_name,
     with({{"SAPR3-VAR_PARAM001", "P1=x"}, {"SAPR3-VAR_PARAM008", "P5=y"}}), 5, 0, kDone, {{1, "P1=x"}}, kModify},
    {"PositionWithoutEquals", BE_REQUEST_modify_variant, with({{"SAPR3-VAR_PARAM001", "P1"}}), 2, 1,
     "invalid syntax 'P1', missing =", {}, {"show ZPROG VAR1"}},
    {"NameWithoutEqualsIsSkipped", BE_REQUEST_modify_variant_by_name,
     with({{"SAPR3-VAR_PARAM001", "P1"}, {"SAPR3-VAR_PARAM002", "P1=v"}}), 2, 0, kDone, {{1, "P1=v"}}, kModify},
    {"OnlyTheDescription", BE_REQUEST_modify_variant, with({{"SAPR3-VAR_TEXT", "new"}}), 2, 1,
     "No params found to be changed", {}, {"show ZPROG VAR1"}},
    {"NewDescription", BE_REQUEST_modify_variant, with({{"SAPR3-VAR_PARAM001", "P1=1"}, {"SAPR3-VAR_TEXT", "New text"}}),
     1, 0, kDone, {{1, "P1=1"}}, kModify, "New text"},
    {"ChangeTooLong", BE_REQUEST_modify_variant, with({{"SAPR3-VAR_PARAM001", "P1=" + std::string(269, 'v')}}), 1, 1,
     "Value 'P1=" + std::string(269, 'v') + "' is too long for key 'SAPR3-VAR_PARAM001'.", {}, {"show ZPROG VAR1"}},
    {"ChangeWithoutVariant", BE_REQUEST_modify_variant, {{"SAPR3-PROGRAM", "zprog"}}, 1, 1,
     "The keyword 'SAPR3-VAR' is mandatory.", {}, {}},
    {"Copy", BE_REQUEST_copy_variant, with({{"SAPR3-NEW_VAR", "var2"}}), 0, 0, "Variant 'VAR2' was created.\n", {},
     {"copy COPY ZPROG 'VAR1' VAR2 mode=1"}, ""},
    {"CopyOfTheWriteProgram", BE_REQUEST_da_copy_variant,
     {{"SAPR3-DA_ARC_OBJ", "Obj1"}, {"SAPR3-VAR", "v1"}, {"SAPR3-NEW_VAR", "v2"}}, 0, 0,
     "Variant 'V2' was created.\n", {}, {"write_pgm Obj1", "copy COPY RSARCHW1 'V1' V2 mode=1"}, ""},
    {"CopyOfTheWriteProgramKeepsTheRequestsProgram", BE_REQUEST_da_copy_variant,
     with({{"SAPR3-DA_ARC_OBJ", "Obj1"}, {"SAPR3-NEW_VAR", "v2"}}), 0, 0, "Variant 'V2' was created.\n", {},
     {"write_pgm Obj1", "copy COPY ZPROG 'VAR1' V2 mode=1"}, ""},
};

class VariantRequests : public ::testing::TestWithParam<VariantCase> {
protected:
    testsupport::SapAgentDir agent;
    RequestVersion object;
    ULVError err{};
    char result[BE_REQUEST_RESULT_SIZE] = "";
};

TEST_P(VariantRequests, Case) {
    const VariantCase& c = GetParam();
    // Row i is named Pi, so the expected slot number can be read straight from the parameter name.
    for (int i = 1; i <= c.rows; ++i) object.variant_rows.push_back({{"SELNAME", "P" + std::to_string(i)}});
    RequestAttrs request;
    for (const auto& p : c.request) request.add(p.first, p.second);
    EXPECT_EQ(c.op(&object, request.get(), result, &err), c.rc) << err.text;
    if (c.rc == 0) {
        EXPECT_EQ(std::string(result), c.text);
        EXPECT_EQ(object.copy_slots, c.slots);
        EXPECT_EQ(object.copy_text, c.description);
        // The slots look empty both when no change table is passed and when an empty one is; this
        // flag tells the two apart, and copies must pass none.
        EXPECT_EQ(object.copy_had_slots, c.op != BE_REQUEST_copy_variant && c.op != BE_REQUEST_da_copy_variant);
    } else {
        // Error texts keep their first 255 characters.
        EXPECT_EQ(std::string(err.text), c.text.substr(0, BE_COMMON_ERROR_TEXT_MAX));
    }
    // Compared for both outcomes, so a refused change also proves that no copy call followed.
    EXPECT_EQ(object.asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Table, VariantRequests, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VariantRequestFailures, SapFailuresPassThroughAndAFailedReadIsOne) {
    testsupport::SapAgentDir agent;
    ULVError err{};
    char result[BE_REQUEST_RESULT_SIZE] = "";
    RequestAttrs request{{"SAPR3-PROGRAM", "P"}, {"SAPR3-VAR", "V"}, {"SAPR3-NEW_VAR", "W"},
                         {"SAPR3-DA_ARC_OBJ", "O"}, {"SAPR3-VAR_PARAM001", "P1=1"}};
    for (Operation op : {BE_REQUEST_modify_variant, BE_REQUEST_copy_variant, BE_REQUEST_da_copy_variant}) {
        // A fresh object for each operation keeps the recorded calls of one round out of the next
        // count.
        RequestVersion object;
        object.rc = 6;
        object.variant_rows = {{{"SELNAME", "P1"}}};
        // A change reports a failed read of the rows as 1, whereas both copies hand the object's
        // own 6 back unchanged.
        EXPECT_EQ(op(&object, request.get(), result, &err), op == BE_REQUEST_modify_variant ? 1 : 6);
        EXPECT_STREQ(err.text, "scripted failure");
        EXPECT_STREQ(result, "");
        EXPECT_EQ(object.asked.size(), 1u);
    }
}

// Many unmatched names: the warnings stop short of the room the success line needs.
TEST(VariantRequestFailures, WarningsLeaveRoomForTheSuccessLine) {
    testsupport::SapAgentDir agent;
    RequestVersion object;
    object.variant_rows = {{{"SELNAME", "P1"}}};
    RequestAttrs request{{"SAPR3-PROGRAM", "P"}, {"SAPR3-VAR", "V"}};
    for (int i = 1; i <= 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "SAPR3-VAR_PARAM%03d", i);
        request.add(name, "UNKNOWN_PARAMETER_" + std::to_string(i) + "=1");
    }
    ULVError err{};
    // Sixteen bytes beyond the permitted size are filled with 'Z' and compared at the end, so a
    // write past the limit shows up.
    char result[BE_REQUEST_RESULT_SIZE + 16];
    std::memset(result, 0, sizeof result);
    std::memset(result + BE_REQUEST_RESULT_SIZE, 'Z', 16);
    ASSERT_EQ(BE_REQUEST_modify_variant_by_name(&object, request.get(), result, &err), 0) << err.text;
    const std::string text(result);
    EXPECT_LT(text.size(), static_cast<std::size_t>(BE_REQUEST_RESULT_SIZE));
    EXPECT_EQ(text.substr(0, warning("UNKNOWN_PARAMETER_1").size()), warning("UNKNOWN_PARAMETER_1"));
    EXPECT_EQ(text.substr(text.size() - std::strlen(kDone)), kDone);
    // The last of the 40 warnings is missing while the success line is complete, which shows that
    // warnings are dropped to keep room for it.
    EXPECT_EQ(text.find("UNKNOWN_PARAMETER_40'"), std::string::npos);
    EXPECT_EQ(std::string(result + BE_REQUEST_RESULT_SIZE, 16), std::string(16, 'Z'));
}

}  // namespace

// The interception criteria file: the bytes are cm\SAP\data\sap_intercept_criteria_FUZZ.dat and
// REPLACE reads it into SAP's table. It answers 0 or 1; a clear and a replace never both
// happen, and every row it sends has a client, a job name and a creator that fit their fields.
// Every line read is a trace line at the levels of the process's start, and putting those
// together was about a quarter of a run of a file of a few hundred lines: the trace lines are put
// together and written at the start levels in one run in eight (by the input's size; the seed
// shown_traced is one), which keeps the lines, their arguments and the branches taken only while
// a level is wanted in reach, while the other runs neither compose nor write any.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lists/be_request.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"
#include "objects/xbp2.h"

namespace {

const fuzzsupport::Require require("criteria file");

// SAP's side: checks what it is sent instead of sending it.
class CheckingVersion : public Xbp2 {
public:
    int cleared = 0;
    int replaced = 0;

    ULVRC clear_criteria_table(ULVError*) override {
        ++cleared;
        return 0;
    }
    ULVRC replace_criteria_table(const char*, BE_SAPR3_JCO_table* table, ULVError*) override {
        ++replaced;
        for (const ULVLIST_node* n = table->rows.head; n != nullptr; n = n->next) {
            require(n->len == sizeof(ULVLIST_handle_typ), "row node");
            auto* row = reinterpret_cast<ULVLIST_handle_typ*>(n->data);
            static const struct {
                const char* key;
                std::size_t max;
            } kFields[] = {{"CLNT", 3}, {"JOBNAME", 32}, {"JOBCREATOR", 12}};
            for (const auto& f : kFields) {
                char* value = nullptr;
                require(GM_PARAM_list_get_ptr(row, f.key, &value) == GM_RC_OK && value != nullptr, "field missing");
                const std::size_t length = std::strlen(value);
                require(length > 0 && length <= f.max, "field empty or too long");
            }
        }
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    // Set at every run: a run may change the levels.
    fuzzsupport::traces_in_one_run_of_eight(size);
    box.write("cm/SAP/data/sap_intercept_criteria_FUZZ.dat", data, size);
    CheckingVersion object;
    AttrList request{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "SAPR3-ACCOUNT", "FUZZ");
    ULVError err{};
    char result[BE_REQUEST_RESULT_SIZE] = "";
    const int rc = BE_REQUEST_replace_criteria_table(&object, &request, result, &err);
    fuzzsupport::check_rc("BE_REQUEST_replace_criteria_table", rc, {0, 1});
    require(object.cleared + object.replaced <= 1, "sent twice");
    require(rc != 0 || object.cleared + object.replaced == 1, "success without sending");
    require(std::memchr(result, '\0', sizeof result) != nullptr, "result text");
    ULVAPI_utils_release_attr(&request);
    box.check_nothing_outside();
    return 0;
}

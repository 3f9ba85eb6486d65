// The container's replies behind the transport seam: the accessor hands back the input as the
// reply text; perform parses it and runs the container and application error checks, and the
// reply accessors read from what was parsed. The first byte picks the request kind, the kind
// of application error check, and whether the request traces its job.
#include <cstdint>
#include <memory>
#include <string>

#include "transport/be_container_access.h"
#include "transport/be_container_reqs.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"

namespace {

std::string g_reply;

class ReplyAccessor : public RemoteAccessorInterface {
public:
    ReplyAccessor() : RemoteAccessorInterface("0", "invoke", "localhost", "/CmService") {}
    int call(const char*, const char*, ULVError*) override { return 0; }
    std::string getResponse() override { return g_reply; }
};

int no_launch(const char* const*) { return 0; }

void read_bapi(ContRequestBAPIBasic& req) {
    ULVError err{};
    char out[9];
    (void)req.getExportParm("JOBCOUNT", out, 8, &err);
    (void)req.getExportParm("RETURN", out, 0, &err);
    ULVLIST_handle_typ pairs{};
    (void)req.getExportStruct("RETURN", &pairs);
    GM_PARAM_list_clear(&pairs);
    for (int location : {0, 1, 2}) {
        BE_SAPR3_JCO_table table{};
        (void)req.getExportTable("JOBS", &table, location);
        BE_COMMON_JCO_table_delete(&table);
        BE_SAPR3_JCO_table ret{};
        (void)req.getExportTable("RETURN", &ret, location);
        BE_COMMON_JCO_table_delete(&ret);
    }
    ULVError e1{}, e2{}, e3{};
    (void)req.check_Bapiret2_err_struct01(&e1);
    (void)req.check_Bapiret2_err_table01(&e2);
    (void)req.check_ESMessage_err_struct01(&e3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    static bool ready = [&box] {
        BE_set_container_launcher(&no_launch);
        BE_set_accessor_factory([] { return std::unique_ptr<RemoteAccessorInterface>(new ReplyAccessor()); });
        box.write("DATA/SAP.dat", "CM_DIR " + box.agent() + "/cm/SAP/bin\nCREATE_JOB_TRACE Y\n");
        box.write("cm/SAP/jobtrace/keep", "");
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const unsigned pick = data[0];
    g_reply = fuzzsupport::as_text(data + 1, size - 1);
    const int ret_type = pick & 3;
    ULVError err{};
    if (pick & 4) {
        ContRequestBAPIBasic req("ACC", "BAPI_XBP_JOB_STATUS_GET", (pick & 8) != 0);
        if (pick & 16) req.addOrdernoRunno("000012345", "001");
        fuzzsupport::check_rc("perform", req.perform(&err, ret_type), {0, 1});
        read_bapi(req);
    } else {
        ContRequestGeneral req("CHECK");
        if (pick & 16) req.addOrdernoRunno("000012345", "001");
        fuzzsupport::check_rc("perform", req.perform(&err, ret_type), {0, 1});
        char out[16];
        const char* path[] = {"BODY", "REQUEST_RESULT", nullptr};
        (void)req.getTextElemByPath(path, out, sizeof out);
        const char* deep[] = {"BODY", "A", "B", "C", nullptr};
        (void)req.getTextElemByPath(deep, out, 1);
    }
    box.remove("cm/SAP/jobtrace/job_trace_12345_1.txt");   // grows by every traced request
    box.check_nothing_outside();
    return 0;
}

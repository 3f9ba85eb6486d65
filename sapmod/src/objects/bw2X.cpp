// The version object of BW 2.x systems: InfoPackages only. The background job name and the
// log need the extended function modules; without them BW keeps its own job name.
#include "objects/bw2X.h"

#include <cstring>

#include "transport/be_container_reqs.h"
#include "common/be_trace.h"

BW2X::BW2X(const char* xbp_version) : BW("2X") {
    copy_field(m_xmiVer, sizeof m_xmiVer - 1, BW::get_xmi_ver_by_xbp(xbp_version));
}

BW2X::~BW2X() = default;

void BW2X::get_background_jobname_ext_NO(char* bg_jobname) {
    if (bg_jobname != nullptr) bg_jobname[0] = '\0';
}

int BW2X::reset_background_jobname() { return GetUseExtended() ? 0 : 1; }

int BW2X::get_ip_log_function_name(char* name) {
    if (!GetUseExtended()) return 4;
    std::strcpy(name, "/ZORQVANT/BW_GET_IPAK_SYSOUT");
    return 0;
}

int BW2X::set_background_jobname(ContRequestBAPIBasic*, const char* tech_name, const char* bg_jobname,
                                 ULVError* err) {
    if (bg_jobname == nullptr || bg_jobname[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>> ERROR: NO Background Job Name value");
        return 1;
    }
    if (!GetUseExtended()) return 0;
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/BW_SET_JOB_NAME", Get_if_Print_Error());
    req.addStringImportParm("INFOPACKAGE", tech_name);
    req.addStringImportParm("JOBNAME", bg_jobname);
    return req.perform(err, 1) != 0 ? 1 : 0;
}

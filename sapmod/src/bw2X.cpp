/*
 * Sets up a BW for release "2X" and derives m_xmiVer from the XBP version name. Its job name
 * helpers call Kestrio directly, so changes to BW's versions do not reach them.
 */
#include "bw2X.h"

BW2X::BW2X(const char* xbp_version) : BW("2X") {
    copy_field(m_xmiVer, sizeof m_xmiVer - 1, BW::get_xmi_ver_by_xbp(xbp_version));
}

BW2X::~BW2X() = default;

void BW2X::get_background_jobname_ext_NO(char* bg_jobname) { Kestrio::get_background_jobname_ext_NO(bg_jobname); }

int BW2X::reset_background_jobname() { return Kestrio::reset_background_jobname(); }

int BW2X::get_ip_log_function_name(char*) {
    stub_traced("BW2X::get_ip_log_function_name");
    return 1;
}

int BW2X::set_background_jobname(ContRequestBAPIBasic*, const char*, const char*, ULVError* err) {
    return stub_reported(err, "BW2X::set_background_jobname");
}

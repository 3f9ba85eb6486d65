// The version object of BW 2.x systems.
#pragma once

#include "objects/bw.h"

class BW2X : public BW {
public:
    // The XMI version follows from the XBP version text ("XBP10", "XBP20", "XBP30").
    explicit BW2X(const char* xbp_version);
    ~BW2X() override;

    void get_background_jobname_ext_NO(char* bg_jobname) override;
    int reset_background_jobname() override;
    int get_ip_log_function_name(char* name) override;
    int set_background_jobname(ContRequestBAPIBasic* start_request, const char* tech_name, const char* bg_jobname,
                               ULVError* err) override;
};

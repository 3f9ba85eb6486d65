// The agent directory of the SAP module's tests: a temporary agent directory (current while it
// lives) with the SAP module's parameter file DATA\SAP.dat, the accounts file DATA\sapacc.dat
// holding one account of each XBP version, and the folders SYSOUT, TEMP, cm\SAP\TEMP,
// cm\SAP\parents and cm\SAP\jobtrace; readers of a run's job output and job trace; and a
// builder of request attribute lists with numbered step groups.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/ulvapi_attr.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace testsupport {

// One account of DATA\sapacc.dat as the fixture writes it.
struct SapAccount {
    const char* name;           // section name (capitals)
    const char* xbp_version;    // XBP_VERSION
    const char* user;           // SAPR3-USER
    const char* lang;           // SAPR3-LANG
    const char* client;         // SAPR3-CLIENT
    const char* use_extended;   // USE_EXTENDED
    const char* sid;            // SAPR3-R3NAME
};

inline constexpr SapAccount kXbp10Account{"XBP10ACC", "XBP10", "XBP10USER", "E", "100", "Y", "X10"};
inline constexpr SapAccount kXbp20Account{"XBP20ACC", "XBP20", "XBP20USER", "E", "200", "N", "X20"};
inline constexpr SapAccount kXbp30Account{"XBP30ACC", "XBP30", "XBP30USER", "D", "300", "N", "X30"};

class SapAgentDir {
public:
    // DATA\SAP.dat holds CM_DIR (cm\SAP\bin) and CREATE_JOB_TRACE Y; each account has
    // APP_VERSION R3, an application server host and system number 00.
    SapAgentDir();
    SapAgentDir(const SapAgentDir&) = delete;
    SapAgentDir& operator=(const SapAgentDir&) = delete;

    const AgentDir& dir() const { return dir_; }
    const std::string& path() const { return dir_.path(); }
    ConfigTables& tables() { return tables_; }

    // A key of DATA\SAP.dat (set or removed).
    void sap(const std::string& key, const std::string& value);
    void sap_erase(const std::string& key);
    // A key of an account's section of DATA\sapacc.dat (the section is made when new).
    void account(const std::string& account, const std::string& key, const std::string& value);

    // The job output file of a run, as the module names it: SYSOUT\ then "<prefix>_" when there
    // is a prefix, the order number, "_", the run number's leading digits in hexadecimal, ".DAT",
    // all upper-cased.
    static std::string job_output_name(const std::string& orderno, const std::string& runno,
                                       const std::string& prefix = "");
    // Its content; empty when the file is missing.
    std::string job_output(const std::string& orderno, const std::string& runno,
                           const std::string& prefix = "") const;
    bool has_job_output(const std::string& orderno, const std::string& runno, const std::string& prefix = "") const;

    // The job trace file of a run: cm\SAP\jobtrace\job_trace_<orderno>_<runno>.txt with the
    // leading zeros of both numbers dropped.
    static std::string job_trace_name(const std::string& orderno, const std::string& runno);
    // Its entries in order without their time stamps; an entry whose message holds line ends
    // stays one entry. Empty when the file is missing.
    std::vector<std::string> job_trace(const std::string& orderno, const std::string& runno) const;

    // The procid file of a run: PROCID\<ORDERNO>_<RUNNO in hexadecimal>.DAT upper-cased, one
    // "key padded to 35 columns, blank, value" line per pair.
    static std::string procid_name(const std::string& orderno, const std::string& runno);
    void procid(const std::string& orderno, const std::string& runno,
                std::initializer_list<std::pair<std::string, std::string>> pairs);
    std::string procid_text(const std::string& orderno, const std::string& runno) const;
    bool has_procid(const std::string& orderno, const std::string& runno) const;
    // The host's status file of a run (STATUS\<orderno>_<run in base 36>.dsect) with START_TIME
    // when start_time is not empty, and its backup copy in BACKUP.
    void status(const std::string& orderno, const std::string& runno, const std::string& start_time);
    void backup(const std::string& orderno, const std::string& runno, const std::string& start_time);
    // The extractor's PID file and configuration file (cm\SAP\data).
    void xt_pid();
    void xt_cfg(const std::string& text);
    // A marker file in the agent directory ("ignore_days_limit", "fail_job").
    void marker(const std::string& name);

private:
    AgentDir dir_;
    ConfigTables tables_{dir_};
};

// A request attribute list owned by the test, built with the runtime's append; names of step
// groups and their variant parameters are numbered as the job requests number them.
class RequestAttrs {
public:
    RequestAttrs(std::initializer_list<std::pair<std::string, std::string>> pairs = {});
    ~RequestAttrs();
    RequestAttrs(const RequestAttrs&) = delete;
    RequestAttrs& operator=(const RequestAttrs&) = delete;

    // "SAPR3-STEP-S01-" + key for group 1.
    static std::string step_name(int group, const std::string& key);
    // "SAPR3-STEP-S01-VAR-P001-" + key for group 1, parameter 1 (digits 3), or "...-P01-" (digits 2).
    static std::string variant_name(int group, int param, const std::string& key, int digits = 3);

    RequestAttrs& add(const std::string& name, const std::string& value);
    // ORDERNO and RUNNO.
    RequestAttrs& job(const std::string& orderno, const std::string& runno);
    RequestAttrs& step(int group, std::initializer_list<std::pair<std::string, std::string>> pairs);
    // The job the tests submit most: a SUBMIT of run orderno/1 that creates NIGHTLY of account
    // XBP20ACC with one ABAP step of RSPARAM; further steps or keys may follow.
    RequestAttrs& nightly(const std::string& orderno);
    RequestAttrs& variant(int group, int param, std::initializer_list<std::pair<std::string, std::string>> pairs,
                          int digits = 3);

    AttrList* get() { return &list_; }
    // The value of an attribute (exact name); "<absent>" when there is none.
    std::string value(const std::string& name);

private:
    AttrList list_{};
};

}  // namespace testsupport

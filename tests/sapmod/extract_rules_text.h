// Builds the text of an extract rule file as the scheduler's user interface writes it: section
// lines "[KEY=value]" and key lines "KEY=value", every key in its place.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sapmodtest {

// A value that leaves its line out.
inline const std::string kNoLine = "\x01";

inline const char* const kConditionKeys[] = {
    "JOBNAME", "JOBCOUNT", "JOBGROUP", "USERNAME", "FROM_DATE", "FROM_TIME", "TO_DATE", "TO_TIME", "NO_DATE",
    "WITH_PRED", "EVENTID", "EVENTPARM", "PRELIM", "SCHEDULED", "READY", "RUNNING", "FINISHED", "ABORTED"};

inline const char* const kRuleKeys[] = {
    "JOBNAME",   "JOBCOUNT",   "STEPCOUNT",  "SDLSTRTDT",  "SDLSTRTTM",  "BTCSYSTEM", "SDLDATE",
    "SDLTIME",   "SDLUNAME",   "LASTCHDATE", "LASTCHTIME", "LASTCHNAME", "RELDATE",   "RELTIME",
    "RELUNAME",  "STRTDATE",   "STRTTIME",   "ENDDATE",    "ENDTIME",    "PERIODIC",  "STATUS",
    "AUTHCKNAM", "AUTHCKMAN",  "SUCCNUM",    "PREDNUM",    "LASTSTRTDT", "LASTSTRTTM", "WPNUMBER",
    "WPPROCID",  "EVENTID",    "EVENTPARM",  "JOBCLASS",   "CALENDARID", "EXECSERVER", "REAXSERVER"};

using Values = std::map<std::string, std::string>;

inline std::string value_line(const std::string& key, const Values& values, const std::string& fallback = "") {
    auto it = values.find(key);
    const std::string& v = it != values.end() ? it->second : fallback;
    return v == kNoLine ? "" : key + "=" + v + "\n";
}

inline std::string account_text(const std::string& name) { return "[ACCOUNT=" + name + "]\n"; }

inline std::string condition_text(const std::string& name, const Values& values = {}) {
    std::string text = "[CONDITION=" + name + "]\n";
    for (const char* key : kConditionKeys) text += value_line(key, values);
    return text;
}

// A rule with template job "TJ_<name>", template table "TT" and group id "G1" unless values
// say otherwise (TEMPLATE_JOB, TEMPLATE_SCHED_TAB, USER_EXIT, GROUP_ID, CREATE).
inline std::string rule_text(const std::string& name, const Values& values = {}) {
    std::string text = "[RULE=" + name + "]\n";
    for (const char* key : kRuleKeys) text += value_line(key, values);
    auto create = values.find("CREATE");
    text += "[CREATE=" + (create != values.end() ? create->second : name) + "]\n";
    text += value_line("TEMPLATE_JOB", values, "TJ_" + name);
    text += value_line("TEMPLATE_SCHED_TAB", values, "TT");
    text += value_line("USER_EXIT", values);
    text += value_line("GROUP_ID", values, "G1");
    return text;
}

// The order command the utility runner hands to the server for a job that rule R1 (as
// rule_text writes it) extracts with the given name and count.
inline std::string order_text(const std::string& jobname, const std::string& jobcount) {
    const std::vector<std::string> entries = {
        "qrnorder", "-SCHEDTAB", "TT", "-AUTOEDIT", "%%SAPR3-JOBNAME", jobname, "-AUTOEDIT", "%%JOBNAME", jobname,
        "-JOBNAME", "TJ_R1", "-AUTOEDIT", "%%SAPR3-JOBCOUNT", jobcount, "-AUTOEDIT", "%%APPLFORM", "SAP R3",
        "-AUTOEDIT", "%%SAPR3-XT_SOURCE", "E", "-AUTOEDIT", "%%SAPR3-JOB_MODE", "EXTERNAL", "-AUTOEDIT", "%%CYCLIC",
        "N", "-FORCE", "Y", "-ODATE", "ODAT"};
    std::string text = entries[0];
    for (std::size_t i = 1; i < entries.size(); ++i) text += " \"" + entries[i] + "\"";
    return text;
}

}  // namespace sapmodtest

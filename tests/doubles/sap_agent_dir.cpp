/*
 * Writes the agent directory a test runs in, composes the file names belonging to a run, reads
 * those files back, and builds request attribute lists. The SapAgentDir constructor lays out
 * folders, settings and accounts through dir_ and tables_, and later calls add to or change them.
 * Names composed with backslashes are turned to slashes before the directory is accessed, so
 * writer and reader of a run meet at the same path. RequestAttrs stands apart: its builders
 * compose numbered names and pass every pair through add().
 */
#include "tests/doubles/sap_agent_dir.h"

#include <cctype>
#include <filesystem>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

// "00042" becomes "42", but a text of zeros only becomes empty, so run "000" leaves nothing after
// the last underscore of the trace name.
std::string without_leading_zeros(const std::string& text) {
    std::size_t n = text.find_first_not_of('0');
    return n == std::string::npos ? std::string() : text.substr(n);
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "YYYY-MM-DD HH:MM:SS " at pos.
bool stamp_at(const std::string& text, std::size_t pos) {
    // Each 'd' stands for a digit and other characters must match exactly. The shape is 20
    // characters long, the number job_trace() cuts off; sizeof also counts the terminating null,
    // hence the - 1.
    static const char kShape[] = "dddd-dd-dd dd:dd:dd ";
    if (pos + sizeof kShape - 1 > text.size()) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const char c = text[pos + i];
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- the directory

SapAgentDir::SapAgentDir() {
    dir_.write("cm/SAP/jobtrace/.keep", "");
    dir_.write("cm/SAP/bin/.keep", "");
    std::filesystem::create_directories(dir_.path() + "/cm/SAP/TEMP");
    std::filesystem::create_directories(dir_.path() + "/cm/SAP/parents");
    tables_.set("SAP", "CM_DIR", "cm\\SAP\\bin");
    tables_.set("SAP", "CREATE_JOB_TRACE", "Y");
    // The accounts differ only in the fields of SapAccount; the remaining keys are the same for
    // each, apart from the host, which is derived from the sid, as in "host-X20".
    for (const SapAccount& a : {kXbp10Account, kXbp20Account, kXbp30Account}) {
        account(a.name, "XBP_VERSION", a.xbp_version);
        account(a.name, "APP_VERSION", "R3");
        account(a.name, "SAPR3-USER", a.user);
        account(a.name, "SAPR3-LANG", a.lang);
        account(a.name, "SAPR3-CLIENT", a.client);
        account(a.name, "USE_EXTENDED", a.use_extended);
        account(a.name, "SAPR3-R3NAME", a.sid);
        account(a.name, "SAPR3-ASHOST", std::string("host-") + a.sid);
        account(a.name, "SAPR3-SYSNR", "00");
    }
}

void SapAgentDir::sap(const std::string& key, const std::string& value) { tables_.set("SAP", key, value); }

void SapAgentDir::sap_erase(const std::string& key) { tables_.erase("SAP", key); }

void SapAgentDir::account(const std::string& account, const std::string& key, const std::string& value) {
    tables_.set_sub("sapacc", account, key, value);
}

// ---------------------------------------------------------------- readers

std::string SapAgentDir::job_output_name(const std::string& orderno, const std::string& runno,
                                         const std::string& prefix) {
    char name[128];
    // At most 32 characters of the order number are used. atol stops at the first non-digit and
    // gives 0 when there are no digits. Order "00a1b" with run "26" and no prefix gives
    // "SYSOUT\00A1B_1A.DAT".
    std::snprintf(name, sizeof name, "%.32s_%x.dat", orderno.c_str(),
                  static_cast<unsigned>(std::atol(runno.c_str())));
    std::string file = prefix.empty() ? std::string(name) : prefix + "_" + name;
    return "SYSOUT\\" + upper(file);
}

std::string SapAgentDir::procid_name(const std::string& orderno, const std::string& runno) {
    char name[128];
    // Numbered like the job output name, in hexadecimal and not in the base 36 of the status
    // files: run "31" ends in "_1F.DAT".
    std::snprintf(name, sizeof name, "%.32s_%x.DAT", orderno.c_str(), static_cast<unsigned>(std::atol(runno.c_str())));
    return "PROCID\\" + upper(name);
}

namespace {
std::string os_rel(std::string rel) {
    for (char& c : rel)
        if (c == '\\') c = '/';
    return rel;
}
std::string run_b36(const std::string& runno) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Two digits hold 36 * 36 = 1296 values, so higher run numbers wrap around. Run "10" gives
    // "0a", "37" gives "11" and "1296" gives "00". The letters stay in lower case, unlike those in
    // the hexadecimal names.
    unsigned value = static_cast<unsigned>(std::atol(runno.c_str())) % (36 * 36);
    return std::string{kDigits[value / 36], kDigits[value % 36]};
}
}  // namespace

void SapAgentDir::procid(const std::string& orderno, const std::string& runno,
                         std::initializer_list<std::pair<std::string, std::string>> pairs) {
    std::string text;
    char line[4096];
    for (const auto& p : pairs) {
        // The key is padded but not cut, so a key longer than 35 characters moves its value to the
        // right. The whole line has to fit in the buffer to keep its line end.
        std::snprintf(line, sizeof line, "%-35s %s\n", p.first.c_str(), p.second.c_str());
        text += line;
    }
    dir_.write(os_rel(procid_name(orderno, runno)), text);
}

std::string SapAgentDir::procid_text(const std::string& orderno, const std::string& runno) const {
    return dir_.read(os_rel(procid_name(orderno, runno)));
}

bool SapAgentDir::has_procid(const std::string& orderno, const std::string& runno) const {
    return dir_.exists(os_rel(procid_name(orderno, runno)));
}

void SapAgentDir::status(const std::string& orderno, const std::string& runno, const std::string& start_time) {
    std::string text = "ORDERNO " + orderno + "\n";
    // Leaving the line out, rather than writing an empty value, lets a test have a status file
    // without a start time. backup() has no such case and writes START_TIME alone, without
    // ORDERNO.
    if (!start_time.empty()) text += "START_TIME " + start_time + "\n";
    dir_.write("STATUS/" + orderno + "_" + run_b36(runno) + ".dsect", text);
}

void SapAgentDir::backup(const std::string& orderno, const std::string& runno, const std::string& start_time) {
    dir_.write("BACKUP/" + orderno + "_" + run_b36(runno) + ".dsect", "START_TIME " + start_time + "\n");
}

void SapAgentDir::xt_pid() { dir_.write("cm/SAP/data/xt_pid.dat", "4242\n"); }

void SapAgentDir::xt_cfg(const std::string& text) { dir_.write("cm/SAP/data/xt_cfg.dat", text); }

void SapAgentDir::marker(const std::string& name) { dir_.write(name, "\n"); }

std::string SapAgentDir::job_output(const std::string& orderno, const std::string& runno,
                                    const std::string& prefix) const {
    std::string rel = job_output_name(orderno, runno, prefix);
    // The name begins with "SYSOUT\", so the search finds a backslash; only this first one is
    // changed.
    rel[rel.find('\\')] = '/';
    return dir_.read(rel);
}

bool SapAgentDir::has_job_output(const std::string& orderno, const std::string& runno,
                                 const std::string& prefix) const {
    std::string rel = job_output_name(orderno, runno, prefix);
    rel[rel.find('\\')] = '/';
    return dir_.exists(rel);
}

std::string SapAgentDir::job_trace_name(const std::string& orderno, const std::string& runno) {
    return "cm\\SAP\\jobtrace\\job_trace_" + without_leading_zeros(orderno) + "_" + without_leading_zeros(runno) +
           ".txt";
}

std::vector<std::string> SapAgentDir::job_trace(const std::string& orderno, const std::string& runno) const {
    std::string rel = job_trace_name(orderno, runno);
    for (char& c : rel)
        if (c == '\\') c = '/';
    const std::string text = dir_.read(rel);
    std::vector<std::string> entries;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A stamped line opens a new entry and any other line is joined to the entry before it. A
        // stamped "one", a plain "two" and a stamped "three" give "one\ntwo" and "three". A plain
        // first line has no entry to join and becomes one itself. The shape holds no line end, so
        // a stamped line has at least the 20 characters that are cut.
        if (stamp_at(text, pos) || entries.empty())
            entries.push_back(stamp_at(text, pos) ? line.substr(20) : line);
        else
            entries.back() += "\n" + line;
        if (nl == std::string::npos) break;
        // After a final line end pos equals the text size and the loop stops, so no empty entry is
        // added.
        pos = nl + 1;
    }
    return entries;
}

// ---------------------------------------------------------------- request attributes

RequestAttrs::RequestAttrs(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    for (const auto& [name, value] : pairs) add(name, value);
}

RequestAttrs::~RequestAttrs() { ULVAPI_utils_release_attr(&list_); }

std::string RequestAttrs::step_name(int group, const std::string& key) {
    char name[32];
    // The width is a minimum: group 7 gives "S07" and group 100 gives "S100".
    std::snprintf(name, sizeof name, "SAPR3-STEP-S%02d-", group);
    return name + key;
}

std::string RequestAttrs::variant_name(int group, int param, const std::string& key, int digits) {
    char name[48];
    // Any digits value other than 2 selects the three-digit form.
    if (digits == 2)
        std::snprintf(name, sizeof name, "SAPR3-STEP-S%02d-VAR-P%02d-", group, param);
    else
        std::snprintf(name, sizeof name, "SAPR3-STEP-S%02d-VAR-P%03d-", group, param);
    return name + key;
}

RequestAttrs& RequestAttrs::add(const std::string& name, const std::string& value) {
    // The former list is saved before the append changes list_. When the append returns 0 the
    // former list is released, which relies on list_ no longer using its storage. On any other
    // result nothing is released, and the call chain goes on.
    AttrList old = list_;
    if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&list_, name.c_str(), value.c_str()) == 0)
        ULVAPI_utils_release_attr(&old);
    return *this;
}

RequestAttrs& RequestAttrs::job(const std::string& orderno, const std::string& runno) {
    return add("ORDERNO", orderno).add("RUNNO", runno);
}

RequestAttrs& RequestAttrs::step(int group, std::initializer_list<std::pair<std::string, std::string>> pairs) {
    // Attributes are added in the order of the pairs, without a check for names already in the
    // list.
    for (const auto& [key, value] : pairs) add(step_name(group, key), value);
    return *this;
}

RequestAttrs& RequestAttrs::nightly(const std::string& orderno) {
    // Steps added afterwards should use group 2 or higher, since group 1 is taken here and a
    // second use would add its names again.
    return job(orderno, "1")
        .add("REQTYPE", "SUBMIT")
        .add("SAPR3-ACCOUNT", "XBP20ACC")
        .add("SAPR3-JOB_MODE", "CREATE")
        .add("TASKTYPE", "J")
        .add("SAPR3-JOBNAME", "NIGHTLY")
        .step(1, {{"STEP_TYPE", "A"}, {"PROGRAM", "RSPARAM"}});
}

RequestAttrs& RequestAttrs::variant(int group, int param,
                                    std::initializer_list<std::pair<std::string, std::string>> pairs, int digits) {
    for (const auto& [key, value] : pairs) add(variant_name(group, param, key, digits), value);
    return *this;
}

std::string RequestAttrs::value(const std::string& name) {
    char* v = nullptr;
    // "<absent>" lets a test tell a missing attribute from an empty one; a lookup that succeeds
    // with a null value also counts as absent.
    return ULVAPI_UTILS_AttrListValueGetExact(&list_, name.c_str(), &v) == 0 && v != nullptr ? std::string(v)
                                                                                           : std::string("<absent>");
}

}  // namespace testsupport

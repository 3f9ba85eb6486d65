/*
 * Writes a shell script that stands in for the configuration manager's and reads back the files it
 * leaves in the record directory. The test sets answer.txt and exit.txt, which the script reads at
 * each run, so an answer can change between runs without a new script. Each run overwrites the
 * other records, except runs.txt, which grows by a line.
 */
#include "tests/doubles/cm_script_double.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

CmScriptDouble::CmScriptDouble(const std::string& cm_dir, const std::string& record_dir) : record_dir_(record_dir) {
    std::filesystem::create_directories(cm_dir);
    std::filesystem::create_directories(record_dir);
    // The path goes into the script between single quotes, so blanks in it do no harm, but it must
    // not hold a single quote itself.
    const std::string d = "'" + record_dir + "'";
    std::ofstream(cm_dir + "/deravizadaduzovi.bat")
        << "#!/bin/sh\n"
        << "printf '%s\\n' \"$0\" \"$1\" \"$2\" > " << d << "/args.txt\n"
        << "stat -L -c %a \"$1\" > " << d << "/request_mode.txt\n"
        << "stat -L -c %a /proc/self/fd/2 > " << d << "/response_mode.txt\n"
        << "cat \"$1\" > " << d << "/request.xml\n"
        << "echo run >> " << d << "/runs.txt\n"
        << "printf '" << kNoiseBefore << "'\n"
        << "printf '" << kNoiseError << "' >&2\n"
        << "cat " << d << "/answer.txt\n"
        << "printf '" << kNoiseAfter << "'\n"
        << "exit $(cat " << d << "/exit.txt)\n";
    // Both files the script reads must exist before its first run; this makes it print no answer
    // and exit with 0.
    answer("");
}

void CmScriptDouble::answer(const std::string& text, int exit_code) {
    std::ofstream(record_dir_ + "/answer.txt") << text;
    std::ofstream(record_dir_ + "/exit.txt") << exit_code << "\n";
}

// A file that does not exist reads as "", so the accessors work before the first run.
std::string CmScriptDouble::read(const std::string& name) const {
    std::ifstream in(record_dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> CmScriptDouble::arguments() const {
    std::vector<std::string> out;
    std::istringstream in(read("args.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string CmScriptDouble::request_mode() const {
    std::string m = read("request_mode.txt");
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

std::string CmScriptDouble::response_mode() const {
    std::string m = read("response_mode.txt");
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

std::string CmScriptDouble::request() const { return read("request.xml"); }

int CmScriptDouble::runs() const {
    const std::string r = read("runs.txt");
    int n = 0;
    for (char c : r) n += c == '\n' ? 1 : 0;
    return n;
}

}  // namespace testsupport

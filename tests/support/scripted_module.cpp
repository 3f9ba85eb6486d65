/*
 * Loads one build of the scripted module by path, looks up its control functions and passes rules
 * to it, while text_ mirrors the rules it accepted. Once share() has run, each accepted script
 * also goes to a file for processes that load the module themselves. The constructor binds the
 * functions before it calls reset(), and after a failed load the recorded results read as empty.
 */
#include "tests/support/scripted_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace testsupport {

namespace {

// A name the library lacks comes back from dlsym as null and stays null through the cast, so the
// caller has to test the pointer.
template <typename Fn>
Fn bind(void* handle, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

ScriptedModule::ScriptedModule(const std::string& base, const char* build) : base_(base) {
    const std::string path = std::string(kScriptedModuleDir) + "/" + build + ".so";
    // Kept loaded once opened: the module's state, made once, lives
    // for the whole process, and the next open of the same build finds it and starts it afresh.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
        ADD_FAILURE() << "cannot load " << path << ": " << ::dlerror();
        return;
    }
    reset_ = bind<scriptcm_reset_fn>(handle_, "scriptcm_reset");
    script_ = bind<scriptcm_script_fn>(handle_, "scriptcm_script");
    error_ = bind<scriptcm_error_fn>(handle_, "scriptcm_error");
    calls_ = bind<scriptcm_calls_fn>(handle_, "scriptcm_calls");
    kept_ = bind<scriptcm_kept_fn>(handle_, "scriptcm_kept");
    written_ = bind<scriptcm_written_fn>(handle_, "scriptcm_written");
    probe_ = bind<scriptcm_probe_fn>(handle_, "scriptcm_probe");
    // loaded() looks at this pointer, so it must be bound before the check below.
    max_room_ = bind<scriptcm_max_room_fn>(handle_, "scriptcm_max_room");
    if (!loaded()) {
        ADD_FAILURE() << path << " lacks its control functions";
        return;
    }
    reset();
}

ScriptedModule::~ScriptedModule() {
    if (!shared_.empty()) {
        ::unsetenv("SCRIPTCM_FILE");
        std::remove(shared_.c_str());
    }
    // The library stays in the process after dlclose, so its rules and records would outlive this
    // object without the reset.
    if (loaded()) reset_();
    if (handle_ != nullptr) ::dlclose(handle_);
}

void ScriptedModule::reset() {
    if (!loaded()) return;
    reset_();
    // script() appends to text_, so without this clearing the base rules would stand in it twice.
    text_.clear();
    script(base_);
}

void ScriptedModule::script(const std::string& text) {
    if (!loaded()) return;
    // 0 adds to the rules in force, while rescript() passes 1 to replace them. A refused script
    // returns before text_ or the shared file changes.
    if (script_(text.c_str(), 0) != 0) {
        ADD_FAILURE() << "the scripted module refuses the script: " << error_() << "\n" << text;
        return;
    }
    text_ += text;
    if (!text.empty() && text.back() != '\n') text_ += '\n';
    write_shared();
}

void ScriptedModule::rescript(const std::string& text) {
    if (!loaded()) return;
    // The newline keeps the last base rule and the first new one apart: base "x" with text "y"
    // gives "x\ny", an empty base just "y".
    const std::string all = base_ + (base_.empty() || base_.back() == '\n' ? "" : "\n") + text;
    if (script_(all.c_str(), 1) != 0) {
        ADD_FAILURE() << "the scripted module refuses the script: " << error_() << "\n" << all;
        return;
    }
    text_ = all;
    write_shared();
}

void ScriptedModule::share() {
    if (!shared_.empty()) return;
    // mkstemp writes the final name over the X's, so this must be a writable array.
    char name[] = "/tmp/scripted_cm_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a script file";
        return;
    }
    ::close(fd);
    // Set before write_shared(), which does nothing while shared_ is empty. The variable follows
    // last, so it names a file already filled.
    shared_ = name;
    write_shared();
    ::setenv("SCRIPTCM_FILE", shared_.c_str(), 1);
}

void ScriptedModule::write_shared() const {
    if (shared_.empty()) return;
    // Written aside and renamed, so that a reader sees the old script or the new one.
    const std::string aside = shared_ + ".new";
    std::FILE* f = std::fopen(aside.c_str(), "w");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot write " << aside;
        return;
    }
    std::fputs(text_.c_str(), f);
    std::fclose(f);
    std::rename(aside.c_str(), shared_.c_str());
}

std::string ScriptedModule::calls() const { return loaded() ? calls_() : ""; }

std::vector<std::string> ScriptedModule::lines() const {
    std::vector<std::string> out;
    std::istringstream in(calls());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

int ScriptedModule::count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : lines()) n += l == line ? 1 : 0;
    return n;
}

// Tells a list kept empty from none kept at all; kept() returns an empty list for both.
bool ScriptedModule::was_kept(const std::string& slot) const {
    return loaded() && kept_(slot.c_str()) != nullptr;
}

std::vector<std::pair<std::string, std::string>> ScriptedModule::kept(const std::string& slot) const {
    std::vector<std::pair<std::string, std::string>> out;
    const char* all = loaded() ? kept_(slot.c_str()) : nullptr;
    if (all == nullptr) return out;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) {
        // Splits at the first '=': "a=b=c" gives "a" and "b=c", and a line without '=' becomes a
        // name with an empty value.
        const std::size_t eq = l.find('=');
        out.emplace_back(l.substr(0, eq), eq == std::string::npos ? "" : l.substr(eq + 1));
    }
    return out;
}

std::string ScriptedModule::written() const { return loaded() ? written_() : ""; }
int ScriptedModule::max_room() const { return loaded() ? max_room_() : 0; }
void ScriptedModule::probe(void (*p)()) {
    if (loaded()) probe_(p);
}

std::string kept_value(const std::vector<std::pair<std::string, std::string>>& list, const std::string& name) {
    std::string found = "-";
    for (const auto& [n, v] : list) {
        if (n == name) found = v;
    }
    return found;
}

ScriptFile::ScriptFile(const std::string& path, const std::string& text) : path_(path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot write " << path;
        return;
    }
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::setenv("SCRIPTCM_FILE", path.c_str(), 1);
}

// The file stays on disk. The variable is removed, not put back to an earlier value, so scopes
// that set it must not overlap.
ScriptFile::~ScriptFile() { ::unsetenv("SCRIPTCM_FILE"); }

}  // namespace testsupport

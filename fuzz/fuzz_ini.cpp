// Ini files as left on disk: the bytes are TEMP\fuzz.ini, loaded read-only, every stanza and
// attribute walked and looked up again; inputs of odd size are then loaded for append and saved
// back (what was saved loads again).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/inhouse/fesk_ini.h"

namespace {

// Walks every stanza and attribute, then looks each name up again (the look-ups move the
// cursors, so they come after the walk). The names are the loaded file's own, which stay as they
// are until it is freed; their lists keep their room from run to run. The walk's own branches
// and loops are not counted as coverage (the functions it calls are): they only follow the
// lists the ini functions hand out, and each of them would be one more count for libFuzzer to
// look at after every run.
__attribute__((no_sanitize("coverage"))) void walk(FESK_INI* ini) {
    static std::vector<const char*> stanzas;
    static std::vector<std::size_t> first_attr;   // per stanza, its first entry in attrs
    static std::vector<const char*> attrs;
    stanzas.clear();
    first_attr.clear();
    attrs.clear();
    int rc = 0;
    for (FESK_STANZA* s = FESK_Ini_FirstStanza(ini, &rc); s != nullptr; s = FESK_Ini_NextStanza(ini, &rc)) {
        const char* name = FESK_Stanza_GetName(s);
        stanzas.push_back(name != nullptr ? name : "");
        first_attr.push_back(attrs.size());
        int arc = 0;
        for (FESK_ATTR* a = FESK_Stanza_FirstAttr(s, &arc); a != nullptr; a = FESK_Stanza_NextAttr(s, &arc)) {
            const char* an = FESK_Attr_GetName(a);
            const char* av = FESK_Attr_GetValue(a);
            if (av != nullptr) (void)std::strlen(av);
            if (an != nullptr) attrs.push_back(an);
        }
    }
    first_attr.push_back(attrs.size());
    for (std::size_t i = 0; i < stanzas.size(); ++i) {
        int frc = 0;
        FESK_STANZA* s = FESK_Ini_FindStanza(ini, stanzas[i], &frc);
        if (s == nullptr) continue;
        for (std::size_t k = first_attr[i]; k < first_attr[i + 1]; ++k) {
            char* copy = nullptr;
            if (FESK_Stanza_FindAttrCopy(s, attrs[k], &copy) == 0) std::free(copy);
        }
    }
}

// The reader tells each syntax error on the standard error stream, which is libFuzzer's log: a
// long run filled it with about 1.5 MB of them a second. While one is in scope, that stream is
// one on the null device, buffered as a file's is; the errors are still formatted and written.
// libFuzzer and the sanitizers write their reports through handles of their own (taken at
// their start, or the descriptor itself), which this leaves alone; the harness's own checks
// come after it.
class QuietErrors {
public:
    QuietErrors() : saved_(stderr) {
        static std::FILE* const null = std::fopen("/dev/null", "w");
        if (null != nullptr) stderr = null;
    }
    ~QuietErrors() { stderr = saved_; }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    std::FILE* const saved_;
};

// A load of the file, its syntax errors kept out of the log.
FESK_INI* load(const char* path, char mode, int* rc) {
    const QuietErrors quiet;
    return FESK_Ini_Load(path, mode, rc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    fuzzsupport::traces_off();
    box.write("TEMP/fuzz.ini", data, size);
    int rc = 0;
    FESK_INI* ini = load("TEMP\\fuzz.ini", 'r', &rc);
    fuzzsupport::check_rc("FESK_Ini_Load", rc, {0, -1, -44, -52, -54});
    if (ini != nullptr) {
        walk(ini);
        FESK_Ini_Free(ini);
    }
    // Every other run (by the input's size) also loads for append, saves and reads back.
    ini = size % 2 == 0 ? nullptr : load("TEMP\\fuzz.ini", 'a', &rc);
    if (ini != nullptr) {
        fuzzsupport::check_rc("FESK_Ini_Save", FESK_Ini_Save(ini), {0, -1, -54});
        FESK_Ini_Free(ini);
        ini = load("TEMP\\fuzz.ini", 'r', &rc);
        fuzzsupport::check_rc("FESK_Ini_Load of a saved file", rc, {0});
        if (ini != nullptr) {
            walk(ini);
            FESK_Ini_Free(ini);
        }
    }
    box.check_nothing_outside();
    return 0;
}

// The tracker's scans of an ended job's output against a baseline of the same matching in plain
// code, in the same run, over outputs of 1k, 10k, 100k and 1,000,000 lines (about 100 bytes a
// line: 100 MB at the largest), with 10 and 100 definitions that match only on the last line:
// - Capture: AG_WATCH_capture_def reading the output as 30 KB module pieces; baseline: read the
//   same file line by line and run strstr of every search string on every line.
// - OnStmt: AG_WATCH_onstmt reading it as statement/code pairs; baseline: read the same file line
//   by line and run GM_STR_wildcard_search of every pattern pair on every pair of lines.
// The module is a bench double that reads the file itself. Tracing is off (debug and buffered
// level 0). Target: within 2x of the baseline at 100 definitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/tracker/ag_watch_post.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_fld.h"
#include "runtime/os/os_proc.h"
#include "tests/support/agent_dir.h"

namespace {

namespace fs = std::filesystem;

// ---- The module: reads the output file itself ---------------------------------------------------

FILE* g_output = nullptr;
// Set by each scan benchmark before its loop and read by open_output, since nothing passed to the
// module names the file.
std::string g_path;

// The pointer leads into the list itself, so next_line and read_output write straight into the
// caller's areas; nullptr means the list has no attribute of that name.
Attr* find(AttrList* list, const char* name) {
    for (int i = 0; i < list->count; ++i) {
        if (std::strcmp(list->Attributes[i].name, name) == 0) return &list->Attributes[i];
    }
    return nullptr;
}

// Opens the file afresh for each scan, so every pass starts at the first line. The handle goes
// back through data, and the read and close methods get it from there.
ULVRC open_output(BeConnection*, void** data, AttrList*, ULVError*) {
    g_output = std::fopen(g_path.c_str(), "rb");
    *data = g_output;
    return g_output != nullptr ? 0 : 1;
}

// A line into the area without its newline; false at the end.
bool next_line(FILE* f, Attr* a) {
    // Emptied first because fgets leaves the area untouched at the end of the file, and text from
    // the line before would otherwise remain.
    a->value[0] = '\0';
    // A line that does not fit the area is cut, and its rest comes out as the next line, which
    // would shift the statement/code pairs. The longest line written here has 707 characters.
    if (std::fgets(a->value, a->value_size, f) == nullptr) return false;
    a->value[std::strcspn(a->value, "\n")] = '\0';
    return true;
}

// The attributes asked for choose the form: with TEXT in the list the caller gets a block of raw
// bytes, otherwise one ONSTMT/ONCODE pair, and both of those must then be in the list. 0 means
// more may follow, 2 that the end was reached; a 2 can still bring data.
ULVRC read_output(BeConnection*, void* data, AttrList*, AttrList* out, ULVError*) {
    auto* f = static_cast<FILE*>(data);
    if (Attr* text = find(out, "TEXT")) {
        // One byte of the area is kept for the terminator. When the file ends exactly with a full
        // block, this call returns 0 and the next one brings an empty text with 2.
        const std::size_t n = std::fread(text->value, 1, text->value_size - 1u, f);
        text->value[n] = '\0';
        return n < text->value_size - 1u ? 2 : 0;
    }
    const bool stmt = next_line(f, find(out, "ONSTMT"));
    const bool code = stmt && next_line(f, find(out, "ONCODE"));
    // Looks one character ahead so that the last pair itself comes with 2. The character is put
    // back, or the next statement would lose its first letter.
    const int next = code ? std::getc(f) : EOF;
    if (next == EOF) return 2;
    std::ungetc(next, f);
    return 0;
}

ULVRC close_output(BeConnection*, void* data, AttrList*, ULVError*) {
    std::fclose(static_cast<FILE*>(data));
    g_output = nullptr;
    return 0;
}

ULVRC write_output(BeConnection*, void*, AttrList*, ULVError*) { return 0; }

// ---- The job and its definitions -------------------------------------------------------------

std::string stmt_pattern(int k) {
    char p[32];
    // For k = 7 this gives "FINAL*K007*", which fits the closing statement line "FINAL K000 K001
    // ..." but no "STEP" line.
    std::snprintf(p, sizeof p, "FINAL*K%03d*", k);
    return p;
}
const char* const kCodePattern = "RC=0000*";
std::string search_string(int k) {
    char s[16];
    // For k = 7 this gives "C007=", found only in the closing code line, where "1" follows it.
    std::snprintf(s, sizeof s, "C%03d=", k);
    return s;
}

// Asks for the packed size first, packs into a buffer one byte longer, then trims that byte, so
// that definitions can be joined with nothing between them.
std::string packed(const DSECT& d) {
    int size = 0;
    DSECT_ONE_evallen(&d, &size);
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    DSECT_ONE_pack(&d, out.data(), size + 1);
    out.resize(static_cast<std::size_t>(size));
    return out;
}

struct Scratch {
    testsupport::AgentDir agent;
    BeConnection connection{};
    // The order of the slots matters: write_output and close_output have the same signature, so
    // swapping them would still compile.
    ObjectMethods sysout{nullptr, open_output, read_output, write_output, close_output};
    AttrList attrs{};
    // A map keeps its entries in place as others are added, so the reference output() returns
    // stays good while further sizes are made.
    std::map<int, std::string> outputs;   // lines -> file

    Scratch() {
        OS_PROC_set_name("qrnag");
        OS_PROC_set_prod_dir(agent.path().c_str());
        fs::create_directories(agent.path() + "/ONSTMT");
        fs::create_directories(agent.path() + "/CAPDEF");
        std::ofstream(agent.path() + "/DATA/BENCHCM.dat") << "CM_OUTPUT_CHUNK_SIZE 30\n";
        std::ofstream(agent.path() + "/DATA/CONFIG.dat") << "ONSTMT_CASE_SENSITIVE Y\nONSTMT_ADD_WILD N\n";
        std::ofstream(agent.path() + "/DATA/MSGTBL.dat") << "0026 ONSTMT %s %s %s %s\n";
        GM_PARAM_clear();
        // The same name as the BENCHCM table above, which holds the chunk size; change both
        // together.
        std::snprintf(connection.BackEndName, sizeof connection.BackEndName, "%s", "BENCHCM");
        // Order number 00001 and run number 1 go with 00001_0001.dsect, the name both definition
        // files are written under.
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&attrs, "ORDERNO", "00001");
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&attrs, "RUNNO", "1");
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&attrs, "JOBNAME", "BENCH");
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
    }

    // The output of n lines (n even); the last two lines hold what every definition looks for.
    const std::string& output(int lines) {
        auto it = outputs.find(lines);
        if (it != outputs.end()) return it->second;
        const std::string path = agent.path() + "/output_" + std::to_string(lines) + ".txt";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::string pad(70, '.');
        // Even lines are statements and odd ones codes. For 1,000 lines i runs from 0 to 997,
        // ending on a code, so the closing two lines form a pair of their own; an odd count would
        // split them over two pairs.
        for (int i = 0; i < lines - 2; ++i) {
            std::fprintf(f, "%s %07d output of the job %s\n", i % 2 == 0 ? "STEP" : "CODE", i, pad.c_str());
        }
        std::string stmt = "FINAL";
        std::string code = "RC=0000";
        // All 100 marks are written whatever the number of definitions, so one file serves the
        // runs with 10 and with 100. More definitions than that would need a higher bound here.
        for (int k = 0; k < 100; ++k) {
            char s[16];
            std::snprintf(s, sizeof s, " K%03d", k);
            stmt += s;
            code += " " + search_string(k) + "1";
        }
        std::fprintf(f, "%s\n%s\n", stmt.c_str(), code.c_str());
        std::fclose(f);
        return outputs[lines] = path;
    }

    // Takes the text by value because the message points into it and must have writable characters
    // until the write returns.
    void framed(const char* rel, std::string text) {
        DSECT_MSG msg{text.data(), static_cast<int>(text.size())};
        AG_DSECT_file_write(rel, &msg);
    }
    void onstmt_file(int defs) {
        std::string text;
        for (int k = 0; k < defs; ++k) {
            DSECT d;
            DSECT_ONE_init(&d);
            d.type = DSECT_TYPE_ONSTMT;
            char number[8];
            // Keeps the number within two digits: k = 98 gives 99, and k = 99 starts again at 01.
            std::snprintf(number, sizeof number, "%02d", k % 99 + 1);
            DSECT_ONE_append_dsect_var(&d, "DSECT_ON_NUMBER", number, DF_I2);
            DSECT_ONE_append_dsect_var(&d, "ONSTMT", stmt_pattern(k).c_str(), DF_VAR3);
            DSECT_ONE_append_dsect_var(&d, "ONCODE", kCodePattern, DF_VAR3);
            text += packed(d);
            DSECT_ONE_delete(&d);
        }
        framed("ONSTMT\\00001_0001.dsect", text);
    }
    void capdef_file(int defs) {
        std::string text;
        for (int k = 0; k < defs; ++k) {
            DSECT d;
            DSECT_ONE_init(&d);
            d.type = DSECT_TYPE_CAPTURE_DATA;
            const std::string name = "V" + std::to_string(k);
            DSECT_ONE_append_dsect_var(&d, "SEARCH_STRING", search_string(k).c_str(), DF_VAR4);
            DSECT_ONE_append_dsect_var(&d, "FUTURE_USE", "", DF_VAR4);
            DSECT_ONE_append_dsect_var(&d, "LINES_TO_SKIP", "0", DF_VAR1);
            DSECT_ONE_append_dsect_var(&d, "CHARS_WORDS_TO_SKIP", "0", DF_VAR1);
            // With nothing to skip and a count of one, definition 7 is after the single character
            // "1" behind "C007=".
            DSECT_ONE_append_dsect_var(&d, "CAPTURE_BY_WORDS_CHARACTERS", "C", DF_C1);
            DSECT_ONE_append_dsect_var(&d, "DELIMITERS", "", DF_VAR4);
            DSECT_ONE_append_dsect_var(&d, "COUNT_TO_TAKE", "1", DF_VAR1);
            DSECT_ONE_append_dsect_var(&d, "VARIABLE_NAME", name.c_str(), DF_VAR4);
            text += packed(d);
            DSECT_ONE_delete(&d);
        }
        framed("CAPDEF\\00001_0001.dsect", text);
    }
};

Scratch& scratch() {
    // Made on first use and never destroyed, so no destructor runs at exit.
    static auto& s = *new Scratch;
    return s;
}

// Gives eight runs; range(0) is the line count, which must be even, and range(1) the number of
// definitions, at most 100.
void sizes(benchmark::internal::Benchmark* b) {
    for (int lines : {1000, 10000, 100000, 1000000}) {
        for (int defs : {10, 100}) b->Args({lines, defs});
    }
    b->Unit(benchmark::kMillisecond);
}

void BM_Capture(benchmark::State& state) {
    Scratch& s = scratch();
    g_path = s.output(static_cast<int>(state.range(0)));
    s.capdef_file(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        ULVError err{};
        // A pass that does not return 1 fails the run, so a scan that broke off early cannot show
        // up as a fast time.
        if (AG_WATCH_capture_def(&s.connection, &s.sysout, &s.attrs, &err) != 1) state.SkipWithError(err.text);
    }
    // Items are output lines, whatever the number of definitions.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Capture)->Apply(sizes);

void BM_CaptureBaseline(benchmark::State& state) {
    Scratch& s = scratch();
    const std::string& path = s.output(static_cast<int>(state.range(0)));
    std::vector<std::string> searches;
    for (int k = 0; k < state.range(1); ++k) searches.push_back(search_string(k));
    for (auto _ : state) {
        std::ifstream in(path);
        int found = 0;
        for (std::string line; std::getline(in, line);) {
            // No search stops after its first hit, so every string is tried on every line; found
            // ends at the number of definitions.
            for (const std::string& search : searches) found += std::strstr(line.c_str(), search.c_str()) != nullptr;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CaptureBaseline)->Apply(sizes);

void BM_OnStmt(benchmark::State& state) {
    Scratch& s = scratch();
    g_path = s.output(static_cast<int>(state.range(0)));
    s.onstmt_file(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        // Cleared on each pass, so that a "Y" from the pass before cannot hide a missed match.
        char match[AG_ONSTMT_MATCH_SIZE] = "";
        if (AG_WATCH_onstmt(&s.connection, &s.sysout, &s.attrs, match) != 1 || match[0] != 'Y')
            state.SkipWithError("the ON statements did not match");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OnStmt)->Apply(sizes);

void BM_OnStmtBaseline(benchmark::State& state) {
    Scratch& s = scratch();
    const std::string& path = s.output(static_cast<int>(state.range(0)));
    std::vector<std::string> patterns;
    for (int k = 0; k < state.range(1); ++k) patterns.push_back(stmt_pattern(k));
    for (auto _ : state) {
        std::ifstream in(path);
        int found = 0;
        for (std::string stmt, code; std::getline(in, stmt) && std::getline(in, code);) {
            for (const std::string& p : patterns) {
                int a = 0;
                int b = 0;
                // The code pattern is tried only once the statement fits, so a filler pair costs
                // one wildcard search per definition.
                found += GM_STR_wildcard_search(stmt.c_str(), p.c_str(), &a, &b) == 1 &&
                         GM_STR_wildcard_search(code.c_str(), kCodePattern, &a, &b) == 1;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OnStmtBaseline)->Apply(sizes);

}  // namespace

// The list reader over a BODY of 10,000 leaf elements, against a bare parse of the same
// message with empty handlers.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstring>
#include <string>

#include "runtime/core/gm_xml.h"
#include "runtime/core/os_diag.h"

namespace {

// Built once, on first use and before either timed loop, so no iteration pays for the string. Each
// element has its own name: i = 7 adds <ATTR_7>value number 7</ATTR_7>.
const std::string& message() {
    static const std::string msg = [] {
        std::string m = "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><Id>1</Id></HEADER><BODY>";
        for (int i = 0; i < 10000; ++i) {
            m += "<ATTR_" + std::to_string(i) + ">value number " + std::to_string(i) + "</ATTR_" +
                 std::to_string(i) + ">";
        }
        m += "</BODY></VEXACM>";
        return m;
    }();
    return msg;
}

void quiet_levels() {
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
}

// Empty but registered, so the baseline still includes expat's calls for every tag and piece of
// text.
void XMLCALL on_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL on_end(void*, const XML_Char*) {}
void XMLCALL on_text(void*, const XML_Char*, int) {}

void BM_RawExpatParse(benchmark::State& state) {
    quiet_levels();
    const std::string& msg = message();
    for (auto _ : state) {
        // A parser that has finished a document cannot take another without a reset, so each
        // iteration creates and frees its own.
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, on_start, on_end);
        XML_SetCharacterDataHandler(p, on_text);
        // The final 1 marks this buffer as the end of the document, so expat also checks that it
        // is complete.
        int ok = XML_Parse(p, msg.data(), static_cast<int>(msg.size()), 1);
        benchmark::DoNotOptimize(ok);
        XML_ParserFree(p);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_ParseBuf2List(benchmark::State& state) {
    quiet_levels();
    const std::string& msg = message();
    for (auto _ : state) {
        ULVLIST_handle_typ list{};
        int rc = GM_XML_ParseBuf2List(msg.c_str(), "BODY", &list);
        benchmark::DoNotOptimize(rc);
        // The check and the release of the list stay outside the timing. The count must be exactly
        // 10,000: the Id leaf under HEADER would make it 10,001.
        state.PauseTiming();
        if (rc != 1 || list.count != 10000) state.SkipWithError("wrong result");
        ULVLIST_clear(&list);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

}  // namespace

BENCHMARK(BM_RawExpatParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseBuf2List)->Unit(benchmark::kMicrosecond);

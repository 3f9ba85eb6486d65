// Opening an SAP environment without the connection test, on accounts files of 10 and 1,000
// sections (the account asked for is the last one), against loading the same file into
// sections alone: the open reads the file afresh every time, so the load is its floor.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "entry/be_env.h"
#include "objects/kestrio.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"

namespace {

// The agent directory of the run, with its configuration and locale tables.
struct Agent {
    testsupport::AgentDir dir;
    Agent() {
        dir.write("DATA/CONFIG.dat", "I18N LATIN-1\nFD_NUMBER FD.9.0.21\n");
        dir.write("DATA/GC_SAP_LOCALE.dat", "E 1100,en_US.iso88591\nZ 8400,zh_CN.gbk\n");
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
    }
};

Agent& agent() {
    static Agent a;
    return a;
}

// DATA\sapacc.dat with the given number of accounts ACC0 .. ACC<n-1>.
void write_accounts(int sections) {
    std::ofstream out("DATA/sapacc.dat", std::ios::trunc);
    for (int s = 0; s < sections; ++s) {
        out << "[ACC" << s << "]\n"
            << "XBP_VERSION XBP20\nAPP_VERSION R3\nSAPR3-USER user" << s << "\nSAPR3-LANG E\n"
            << "SAPR3-CLIENT 100\nUSE_EXTENDED Y\nSAPR3-R3NAME S" << s % 100 << "\n"
            << "SAPR3-ASHOST host" << s << ".example\nSAPR3-SYSNR 00\nSNC_MODE 0\n";
    }
}

void BM_EnvOpen(benchmark::State& state) {
    agent();
    const int sections = static_cast<int>(state.range(0));
    write_accounts(sections);
    const std::string account = "ACC" + std::to_string(sections - 1);
    AttrList request{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "REQTYPE", "JOB");
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "SAPR3-JOB_MODE", "ABAP");
    for (auto _ : state) {
        Kestrio* object = nullptr;
        ULVError err{};
        int rc = BE_ENV_open(account.c_str(), nullptr, &request, &object, &err, false);
        if (rc != 0) state.SkipWithError(err.text);
        BE_ENV_close(&object, &err);
        benchmark::DoNotOptimize(rc);
    }
    ULVAPI_utils_release_attr(&request);
}

void BM_SectionLoadOnly(benchmark::State& state) {
    agent();
    write_accounts(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ULVLIST_handle_typ list{};
        int rc = GM_PARAM_subtable_load_file(&list, "DATA\\sapacc.dat");
        if (rc != 1) state.SkipWithError("load failed");
        GM_PARAM_subtable_list_clear(&list);
        benchmark::DoNotOptimize(rc);
    }
}

}  // namespace

BENCHMARK(BM_SectionLoadOnly)->Arg(10)->Arg(1000);
BENCHMARK(BM_EnvOpen)->Arg(10)->Arg(1000);

// The module loader over the module doubles copied into the test's agent directory: use counts,
// the cleanup call on every unload, the 64 slots, the binding's messages, entry points found
// only in a dependency, and the trusted-path check.
#include "runtime/comm/inhouse/morvex_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_library.h"
#include "tests/support/agent_dir.h"

namespace fs = std::filesystem;

namespace {

// Makes the test's directory the agent directory and starts the library, so that a name such as
// "lib\\morvexcfg.dll" is looked up as lib/morvexcfg.so below it. The destructor ends the library
// again, which keeps the start count even for the tests that need it at zero.
class MorvexLoader : public testing::Test {
protected:
    MorvexLoader() {
        OS_PROC_set_prod_dir(dir.path().c_str());
        // The loader refuses a module in a directory that others can write to, so the mode is set
        // outright after this and does not depend on the umask.
        fs::create_directories(dir.path() + "/lib");
        ::chmod((dir.path() + "/lib").c_str(), 0755);
        // EXPECT_EQ and not ASSERT_EQ, because the ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(TAVO_Init(), 0);
    }
    ~MorvexLoader() override {
        // The two variables below change how the double behaves and belong to the whole process.
        // Left set, they would make later tests load a double that calls itself incompatible or
        // has no API table.
        TAVO_Term();
        ::unsetenv("MORVEXCFG_DOUBLE_INCOMPATIBLE");
        ::unsetenv("MORVEXCFG_DOUBLE_NULL_API");
    }

public:
    // Copies a built double into lib\<name> of the agent directory.
    void install(const std::string& double_name, const std::string& name) {
        // copy_file also copies the permissions of the built file, which may let the group write;
        // the mode set afterwards keeps the loader from refusing the copy for that.
        fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/" + double_name, dir.path() + "/lib/" + name,
                      fs::copy_options::overwrite_existing);
        ::chmod((dir.path() + "/lib/" + name).c_str(), 0755);
    }
    // The double's count of CRYPTO_cleanup_all_ex_data calls, read through a handle of our own.
    int cleanups(const std::string& name) {
        // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking
        // never loads it. The answer is -1 when it is not loaded and -2 when it lacks the counter.
        void* h = dlopen((dir.path() + "/lib/" + name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr) return -1;
        auto fn = reinterpret_cast<int (*)()>(dlsym(h, "morvexcfg_double_cleanups"));
        int n = fn != nullptr ? fn() : -2;
        dlclose(h);
        return n;
    }
protected:
    bool resident(const std::string& name) {
        void* h = dlopen((dir.path() + "/lib/" + name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this dlclose the
        // library would stay in memory after the loader's last unload, and the next question would
        // wrongly answer true.
        if (h != nullptr) dlclose(h);
        return h != nullptr;
    }
    testsupport::AgentDir dir;
};

TEST_F(MorvexLoader, SamePathSharesOneRecordAndEveryUnloadCallsTheCleanup) {
    install("morvexcfg.so", "morvexcfg.so");
    // Any value but 0 and -1 will do: it shows that the loader writes rc on success too.
    int rc = 9;
    // The double exports no TavoGlobalcPutEnvironment: that is no error.
    MORVEX_MODULE* a = MORVEX_LoadModule("lib\\morvexcfg.dll", &rc, 0, "1.0");
    ASSERT_NE(a, nullptr) << MORVEX_LoadModuleError();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(a->origin, "loaded by user");
    EXPECT_NE(a->api, nullptr);
    EXPECT_NE(a->caps, nullptr);
    // The same path gives the same record with its use count raised to two, so two unloads are
    // needed below.
    EXPECT_EQ(MORVEX_LoadModule("lib\\morvexcfg.dll", &rc, 0, "1.0"), a);
    EXPECT_EQ(MORVEX_UnloadModule(a), 0);
    // The first unload has already called the cleanup once, although the library stays loaded for
    // the second user. The count cannot be read after the last unload, because the library is gone
    // by then.
    EXPECT_EQ(cleanups("morvexcfg.so"), 1);
    EXPECT_TRUE(resident("morvexcfg.so"));
    EXPECT_EQ(MORVEX_UnloadModule(a), 0);
    EXPECT_FALSE(resident("morvexcfg.so"));
    EXPECT_EQ(MORVEX_UnloadModule(nullptr), -1);
}

// Records are told apart by the path text as it was given, while the file lookup accepts either
// slash and either case. All three names therefore reach one file but make three records, and the
// library leaves memory only after all three are unloaded.
TEST_F(MorvexLoader, CaseAndSlashVariantsAreDifferentModules) {
    install("morvexcfg.so", "morvexcfg.so");
    int rc = 0;
    MORVEX_MODULE* a = MORVEX_LoadModule("lib\\morvexcfg.dll", &rc, 0, "1.0");
    MORVEX_MODULE* b = MORVEX_LoadModule("lib/morvexcfg.dll", &rc, 0, "1.0");
    MORVEX_MODULE* c = MORVEX_LoadModule("LIB\\morvexcfg.dll", &rc, 0, "1.0");
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr) << MORVEX_LoadModuleError();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    for (MORVEX_MODULE* m : {a, b, c}) EXPECT_EQ(MORVEX_UnloadModule(m), 0);
    EXPECT_FALSE(resident("morvexcfg.so"));
}

TEST_F(MorvexLoader, A65thPathFailsUntilASlotIsFree) {
    std::vector<MORVEX_MODULE*> loaded;
    int rc = 0;
    // The bound is inclusive: MORVEX_SLOTS + 1 files, m0.so to m64.so, so that the last path fails
    // for want of a slot and not for want of a file.
    for (int i = 0; i <= MORVEX_SLOTS; ++i) install("morvexcfg.so", "m" + std::to_string(i) + ".so");
    for (int i = 0; i < MORVEX_SLOTS; ++i) {
        loaded.push_back(MORVEX_LoadModule(("lib\\m" + std::to_string(i) + ".dll").c_str(), &rc, 0, "1.0"));
        ASSERT_NE(loaded.back(), nullptr) << MORVEX_LoadModuleError();
    }
    const std::string last = "lib\\m" + std::to_string(MORVEX_SLOTS) + ".dll";
    EXPECT_EQ(MORVEX_LoadModule(last.c_str(), &rc, 0, "1.0"), nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(MORVEX_UnloadModule(loaded[10]), 0);
    // The record takes the place of the one just unloaded, so the vector again holds one entry per
    // slot and the loop below releases each of them once.
    loaded[10] = MORVEX_LoadModule(last.c_str(), &rc, 0, "1.0");
    EXPECT_NE(loaded[10], nullptr);
    EXPECT_EQ(rc, 0);
    for (MORVEX_MODULE* m : loaded) EXPECT_EQ(MORVEX_UnloadModule(m), 0);
}

// A plain TEST, because the MorvexLoader fixture would start the library. It also relies on every
// earlier test in the process having matched its starts with ends.
TEST(MorvexLoaderStart, LoadBeforeTheLibraryStartIsRefused) {
    int rc = 0;
    EXPECT_EQ(MORVEX_LoadModule("lib\\morvexcfg.dll", &rc, 0, "1.0"), nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(MORVEX_LoadModuleError(), "MORVEX_LoadModule: Lock pointer is NULL, call TAVO_Init first.\n");
    EXPECT_EQ(MORVEX_LoadModule(nullptr, &rc, 0, "1.0"), nullptr);
}

TEST(MorvexLoaderStart, StartTwiceEndTwiceDeletesTheLockOnlyAtTheEnd) {
    ASSERT_EQ(TAVO_Init(), 0);
    ASSERT_EQ(TAVO_Init(), 0);
    EXPECT_EQ(TAVO_Term(), 0);
    int rc = 0;
    // The load fails either way; what counts is how far it gets. With the lock in place it reaches
    // the file and complains about its stats, without the lock it stops before that. rfind with
    // position 0 tests whether the text begins with the given words.
    MORVEX_LoadModule("missing.dll", &rc, 0, "1.0");
    EXPECT_EQ(std::string(MORVEX_LoadModuleError()).rfind("Cannot get initial values", 0), 0u);   // lock still there
    EXPECT_EQ(TAVO_Term(), 0);
    MORVEX_LoadModule("missing.dll", &rc, 0, "1.0");
    EXPECT_EQ(std::string(MORVEX_LoadModuleError()).rfind("MORVEX_LoadModule: Lock pointer is NULL", 0), 0u);
}

// Four threads make 500 start and end pairs each while this thread holds one start. A lost
// increment would delete the lock too early and show up as a failure in some thread; a lost
// decrement would leave the lock in place after the last end below.
TEST(MorvexLoaderStart, StartsAndEndsOnSeveralThreadsKeepTheCountWhole) {
    ASSERT_EQ(TAVO_Init(), 0);   // held throughout: the lock must survive every other end
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 500; ++i) {
                if (TAVO_Init() != 0) ++failures;
                int rc = 0;
                MORVEX_LoadModule("missing.dll", &rc, 0, "1.0");
                if (std::string(MORVEX_LoadModuleError()).rfind("Cannot get initial values", 0) != 0) ++failures;
                TAVO_Term();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Read only after the joins, when no thread can still add to it.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(TAVO_Term(), 0);
    int rc = 0;
    MORVEX_LoadModule("missing.dll", &rc, 0, "1.0");
    EXPECT_EQ(std::string(MORVEX_LoadModuleError()).rfind("MORVEX_LoadModule: Lock pointer is NULL", 0), 0u);
}

// One way for a load to fail. setup prepares the agent directory, whose path it gets as root, and
// the load of path must then fail with a text that begins with message_start and contains
// message_part.
struct Refusal {
    const char* name;
    std::function<void(MorvexLoader&, const std::string& root)> setup;
    const char* path;
    const char* message_start;    // the loader's text begins with this
    const char* message_part;     // and holds this
};

// The rows of the table take a MorvexLoader&, not this class, so a row's setup can use only the
// public members of the fixture. That is why install is public while dir and resident are not.
class MorvexLoaderRefusal : public MorvexLoader, public testing::WithParamInterface<Refusal> {};

const Refusal kRefusals[] = {
    {"MissingFile", [](MorvexLoader&, const std::string&) {}, "lib\\none.dll",
     "Cannot get initial values of module stats: ", "No such file"},
    {"Directory", [](MorvexLoader&, const std::string&) {}, "lib", "lib must be a regular file\n", ""},
    {"NotALibrary",
     [](MorvexLoader&, const std::string& root) {
         std::FILE* f = std::fopen((root + "/lib/junk.so").c_str(), "w");
         // The file is regular and only its owner may write it, so it passes the checks on the
         // path and fails when the system tries to load it.
         std::fputs("not code", f);
         std::fclose(f);
         ::chmod((root + "/lib/junk.so").c_str(), 0644);
     },
     "lib\\junk.dll", "Error loading shared lib: lib\\junk.dll, error ", ""},
    {"NoEntryPoints", [](MorvexLoader&, const std::string& root) {
         // A real library that loads well but has none of the entry points, so the load ends at
         // the first symbol looked up.
         fs::copy_file(std::string(QRN_TINY_LIB_DIR) + "/qrntiny.so", root + "/lib/tiny.so");
     },
     "lib\\tiny.dll", "Error: symbol (lib\\tiny.dll)::MORVEX_DllVersionCompatibilityFunc not found. ", ""},
    {"EntryPointsOnlyInADependency", [](MorvexLoader&, const std::string& root) {
         // dlsym on a handle also searches the libraries it depends on, so a plain lookup would
         // find the entry point here. The loader must count only what the module itself defines
         // and report the symbol as not found.
         fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/morvexdep.so", root + "/lib/dep.so");
     },
     "lib\\dep.dll", "Error: symbol (lib\\dep.dll)::MORVEX_DllVersionCompatibilityFunc not found. ", ""},
    {"VersionIncompatible", [](MorvexLoader&, const std::string& root) {
         ::setenv("MORVEXCFG_DOUBLE_INCOMPATIBLE", "1", 1);
         fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/morvexcfg.so", root + "/lib/old.so");
     },
     "lib\\old.dll", "Error: shared lib lib\\old.dll is not version compatible with the application.\n", ""},
    {"NullApiTable", [](MorvexLoader&, const std::string& root) {
         ::setenv("MORVEXCFG_DOUBLE_NULL_API", "1", 1);
         fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/morvexcfg.so", root + "/lib/noapi.so");
     },
     "lib\\noapi.dll", "Error: shared lib lib\\noapi.dll API handle retriever returned NULL\n", ""},
    {"OutsideTheAgentDirectory", [](MorvexLoader&, const std::string&) {}, MORVEX_DOUBLE_DIR "/morvexcfg.so",
     "Error loading shared lib: ", "lies outside the agent directory"},
    {"LinkLeadingOut", [](MorvexLoader&, const std::string& root) {
         // The link lies inside lib but its target does not, so the check has to judge the place
         // the link leads to and not the name it was asked for.
         fs::create_symlink(std::string(MORVEX_DOUBLE_DIR) + "/morvexcfg.so", root + "/lib/link.so");
     },
     "lib\\link.dll", "Error loading shared lib: lib\\link.dll, ", "lies outside the agent directory"},
    {"DotDotLeadingOut", [](MorvexLoader&, const std::string&) {}, "lib\\..\\..\\..\\..\\..\\..\\..\\etc\\hostname",
     "Error loading shared lib: ", "lies outside the agent directory"},
    {"GroupWritableFile", [](MorvexLoader& t, const std::string& root) {
         // install leaves the file at 0755; adding write access for the group is then the only
         // thing that sets it apart from a module that loads.
         t.install("morvexcfg.so", "gw.so");
         ::chmod((root + "/lib/gw.so").c_str(), 0775);
     },
     "lib\\gw.dll", "Error loading shared lib: lib\\gw.dll, ", "writable by group or others"},
    {"OtherWritableDirectory", [](MorvexLoader& t, const std::string& root) {
         // The file gets mode 0755 and only its directory is open to others, so the refusal comes
         // from checking the directory as well as the file.
         fs::create_directories(root + "/lib/open");
         fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/morvexcfg.so", root + "/lib/open/m.so");
         ::chmod((root + "/lib/open/m.so").c_str(), 0755);
         ::chmod((root + "/lib/open").c_str(), 0777);
         (void)t;
     },
     "lib\\open\\m.dll", "Error loading shared lib: lib\\open\\m.dll, ", "writable by group or others"},
};

TEST_P(MorvexLoaderRefusal, FailsWithItsMessageAndLeavesNoSlot) {
    const Refusal& r = GetParam();
    r.setup(*this, dir.path());
    int rc = 0;
    EXPECT_EQ(MORVEX_LoadModule(r.path, &rc, 0, "1.0"), nullptr);
    EXPECT_EQ(rc, -1);
    // Copied at once, so the comparisons below do not depend on the loader's buffer, and the
    // second getter can be checked against it.
    const std::string text = MORVEX_LoadModuleError();
    EXPECT_EQ(text.rfind(r.message_start, 0), 0u) << text;
    EXPECT_NE(text.find(r.message_part), std::string::npos) << text;
    EXPECT_STREQ(MORVEX_GetLoadModuleError(), text.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, MorvexLoaderRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// The plain lookup finds the name through the dependency, and the strict one refuses the same name
// with a reason. morvexdep_answer is the counter-check: a strict lookup that refused everything
// would fail there.
TEST(PlatLibrary, OwnSymbolLookupIgnoresWhatOnlyADependencyExports) {
    void* lib = plat::lib_open(std::string(MORVEX_DOUBLE_DIR) + "/morvexdep.so");
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(plat::lib_symbol(lib, "MORVEX_DllAPIHandle"), nullptr);
    std::string err;
    EXPECT_EQ(plat::lib_own_symbol(lib, "MORVEX_DllAPIHandle", &err), nullptr);
    EXPECT_NE(err.find("not defined by the library itself"), std::string::npos);
    EXPECT_NE(plat::lib_own_symbol(lib, "morvexdep_answer"), nullptr);
    plat::lib_close(lib);
}

}  // namespace

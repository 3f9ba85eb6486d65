// The security policy over keys in the test's key store and the security-configuration module
// double in the test's agent directory: key precedence, the settings' special names, the
// module's answers through the wrappers, and every failure code.
#include "runtime/comm/inhouse/tavo_policy.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/support/agent_dir.h"

namespace fs = std::filesystem;

namespace {

// The tests append "\\common" or the role's part, "\\server", to these two paths, which gives the
// four keys a policy can be read from.
const std::string kSite = "SOFTWARE\\Test\\SecurityPolicy\\site";
const std::string kApp = "SOFTWARE\\Test\\SecurityPolicy\\AG";

// A failed ASSERT leaves only this helper, not the calling test, which then goes on without the
// value.
void put(const std::string& key, const std::string& name, const std::string& value,
         plat::Hive hive = plat::Hive::LocalMachine) {
    plat::RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_create(hive, key, plat::kKeyAll, &k), 0u);
    // The size includes the terminator, so "3" is stored with a size of 2.
    ASSERT_EQ(plat::reg_set_value(k, name, plat::kRegSz, value.c_str(), static_cast<std::uint32_t>(value.size() + 1)),
              0u);
    plat::reg_close(k);
}

// Gives each test a product directory holding its own copy of the module double. The directory is
// set and filled before TAVO_Init, and the destructor frees the policy before TAVO_Term. Tests
// write keys with put, run init, and then ask the loaded double what it was given.
class TavoPolicy : public testing::Test {
protected:
    TavoPolicy() {
        OS_PROC_set_prod_dir(dir.path().c_str());
        fs::create_directories(dir.path() + "/bin");
        ::chmod((dir.path() + "/bin").c_str(), 0755);
        install("morvexcfg.so");
        // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(TAVO_Init(), 0);
    }
    ~TavoPolicy() override {
        TAVO_Policy_Free(policy);
        TAVO_Term();
    }
    // Working on a copy lets a test rename or delete the module without touching the built one.
    void install(const std::string& as) {
        fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/morvexcfg.so", dir.path() + "/bin/" + as,
                      fs::copy_options::overwrite_existing);
        ::chmod((dir.path() + "/bin/" + as).c_str(), 0755);
    }
    // What the double received through slot 6, as name -> value.
    std::map<std::string, std::string> received(const std::string& file = "morvexcfg.so") {
        std::map<std::string, std::string> out;
        // RTLD_NOLOAD yields a handle only if the module is already in the process. A null
        // therefore means the policy code did not load it, and the map stays empty.
        void* h = dlopen((dir.path() + "/bin/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr) return out;
        auto fn = reinterpret_cast<const char* (*)()>(dlsym(h, "morvexcfg_double_received"));
        // The text is copied before dlclose, which gives back just the reference taken above.
        std::string text = fn();
        dlclose(h);
        // Each line has the form name=value and must end with a newline, because the next start is
        // computed from it. "x=a\n" stores a under x and moves pos to 4, the end. Only the first
        // equals sign splits, so a value may contain more of them, and a repeated name keeps its
        // last value.
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl - pos);
            out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
            pos = nl + 1;
        }
        return out;
    }
    // Returns slot numbers separated by blanks. Tests look for " 8 " with both blanks so that a
    // number such as 18 does not match.
    std::string calls() {
        void* h = dlopen((dir.path() + "/bin/morvexcfg.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr) return "";
        std::string text = reinterpret_cast<const char* (*)()>(dlsym(h, "morvexcfg_double_calls"))();
        dlclose(h);
        return text;
    }
    int init(const char* site = kSite.c_str(), const char* app = kApp.c_str(), int role = TAVO_ROLE_SERVER) {
        // Overwrites the member without freeing it, so a test that already holds a policy must
        // free it first. The -999 is a code no test expects, which tells a refused policy from a
        // failed initialisation.
        policy = TAVO_Policy_New(site, app, role);
        return policy != nullptr ? TAVO_Policy_InitSecurityPolicy(policy) : -999;
    }
    // Joined with a backslash although the directory was made with a slash; the module has to be
    // found through this spelling too.
    std::string bindir() const { return dir.path() + "\\bin"; }

    testsupport::AgentDir dir;
    TAVO_POLICY* policy = nullptr;
};

// The four flags say which keys exist, and winner is the label that must arrive as x, or null if
// initialisation is to fail.
struct Precedence {
    const char* name;
    bool site_common, site_role, app_common, app_role;
    int rc;
    const char* winner;
};

class TavoPolicyPrecedence : public TavoPolicy, public testing::WithParamInterface<Precedence> {};

// The order is site common, site role, application common, application role, and the later one
// wins. The fourth row is the least obvious: the application's common key beats even the site's
// key for the role.
const Precedence kPrecedence[] = {
    {"AllFourAppRoleWins", true, true, true, true, 0, "app role"},
    {"SiteCommonAlone", true, false, false, false, 0, "site common"},
    {"SiteRoleOverSiteCommon", true, true, false, false, 0, "site role"},
    {"AppCommonOverSiteRole", false, true, true, false, 0, "app common"},
    {"AppRoleOverAppCommon", false, false, true, true, 0, "app role"},
    {"NoKeyAtAll", false, false, false, false, -4, nullptr},
};

TEST_P(TavoPolicyPrecedence, LaterKeysReplaceEarlierValues) {
    const Precedence& c = GetParam();
    // Each key stores its own label under the same name x, so the value that arrives tells which
    // key had the last word. Every key also carries bindir64, because a row may leave it as the
    // only one and initialisation fails without that entry.
    auto key = [&](bool on, const std::string& path, const char* label) {
        if (!on) return;
        put(path, "x", label);
        put(path, "bindir64", bindir());
    };
    key(c.site_common, kSite + "\\common", "site common");
    key(c.site_role, kSite + "\\server", "site role");
    key(c.app_common, kApp + "\\common", "app common");
    key(c.app_role, kApp + "\\server", "app role");
    ASSERT_EQ(init(), c.rc) << policy->error_text;
    if (c.winner != nullptr) {
        auto got = received();
        EXPECT_EQ(got["x"], c.winner);
        // The path is passed on as it was given, without the "\\common" or "\\server" part.
        EXPECT_EQ(got["PARAM_site_plc_loc"], kSite);
        EXPECT_EQ(got["PARAM_app_plc_loc"], kApp);
        // rfind with position 0 looks at the start only, so this is a prefix test: slots 0, 3 and
        // 6 must come first.
        EXPECT_EQ(calls().rfind("0 3 6 ", 0), 0u);
        EXPECT_NE(calls().find(" 8 "), std::string::npos);
    } else {
        EXPECT_EQ(std::string(policy->error_text),
                  "Security policy is either missing or unreadable: " + kSite + "\\common " + kSite + "\\server " +
                      kApp + "\\common " + kApp + "\\server");
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, TavoPolicyPrecedence, testing::ValuesIn(kPrecedence),
                         [](const testing::TestParamInfo<Precedence>& i) { return std::string(i.param.name); });

TEST_F(TavoPolicy, ApplicationPathAloneReadsItsCommonKeyEvenWithoutARoleKey) {
    put(kApp + "\\common", "bindir64", bindir());
    // With no site path there is just the application's common key; the absent role key is
    // tolerated because one key was found.
    ASSERT_EQ(init(nullptr), 0) << policy->error_text;
    auto got = received();
    EXPECT_EQ(got.count("PARAM_site_plc_loc"), 0u);
    EXPECT_EQ(got["PARAM_app_plc_loc"], kApp);
}

TEST_F(TavoPolicy, PolicyLinkRedirectsTheKeyAndIsPassedOn) {
    put(kSite + "\\common", "policy_link", "Shared");
    put(kSite + "\\common", "ignored", "1");
    // The module's directory is given only here, so a result of 0 already proves that the link was
    // followed. The other values of the linking key are dropped.
    put("SOFTWARE\\Morvex Software\\Shared\\server", "bindir64", bindir());
    put("SOFTWARE\\Morvex Software\\Shared\\server", "y", "linked");
    ASSERT_EQ(init(), 0) << policy->error_text;
    auto got = received();
    EXPECT_EQ(got["policy_link"], "Shared");
    EXPECT_EQ(got["y"], "linked");
    EXPECT_EQ(got.count("ignored"), 0u);
}

TEST_F(TavoPolicy, OwnLogFileReplacesTheRegistrysUnderAnyCaseOtherwiseTheValueKeepsItsName) {
    put(kSite + "\\common", "bindir64", bindir());
    put(kSite + "\\common", "LogFile", "reg.log");
    policy = TAVO_Policy_New(kSite.c_str(), kApp.c_str(), TAVO_ROLE_SERVER);
    // This name is accepted before any module is loaded, whereas "other" is refused in that state.
    ASSERT_EQ(TAVO_Policy_SetValue(policy, "LOGFILE", "own.log"), 0);
    ASSERT_EQ(TAVO_Policy_InitSecurityPolicy(policy), 0);
    // The name arrives in lower case, although it was set in capitals and the registry spells it
    // "LogFile".
    EXPECT_EQ(received()["logfile"], "own.log");
    EXPECT_EQ(received().count("LogFile"), 0u);
    // Freed and cleared because init below stores a new policy, this time without an own log file.
    TAVO_Policy_Free(policy);
    policy = nullptr;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(received()["LogFile"], "reg.log");
}

TEST_F(TavoPolicy, DefaultNameNlInAnyCaseLoadsTheNlModule) {
    put(kSite + "\\common", "bindir64", bindir());
    put(kSite + "\\common", "module_name", "default_name_nl");
    // Leaves no module under the usual name, so success is possible only if the other file name
    // was chosen.
    fs::rename(dir.path() + "/bin/morvexcfg.so", dir.path() + "/bin/morvexcfgnl.so");
    ASSERT_EQ(init(), 0) << policy->error_text;
    EXPECT_EQ(received("morvexcfgnl.so")["module_name"], "default_name_nl");
}

TEST_F(TavoPolicy, RolesOutsideTheTableGiveNoPolicy) {
    EXPECT_EQ(TAVO_Policy_New(kSite.c_str(), nullptr, 8), nullptr);
    EXPECT_EQ(TAVO_Policy_New(kSite.c_str(), nullptr, -1), nullptr);
    // An empty application path counts as missing, just like null. The policy is still created,
    // and the error comes at initialisation.
    policy = TAVO_Policy_New(nullptr, "", TAVO_ROLE_CLIENT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TAVO_Policy_InitSecurityPolicy(policy), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NULL sitePolicy and appsPolicy\n");
    EXPECT_EQ(policy->kind, 0);
}

TEST_F(TavoPolicy, ModuleAnswersThroughTheWrappersAndThePasswordMustFit) {
    put(kSite + "\\common", "bindir64", bindir());
    put(kSite + "\\common", "security_level", "3");
    // Lies in a different key than bindir64, so the test also depends on values from several keys
    // being merged.
    put(kApp + "\\server", "keystore_password", "abc");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(TAVO_Policy_Bootstrap(policy, 0), 0);
    EXPECT_EQ(TAVO_Policy_GetSecurityLevel(policy), 3);
    EXPECT_STREQ(TAVO_Policy_GetModuleName(policy), "pryn_session");
    EXPECT_STREQ(TAVO_Policy_GetValue(policy, "security_level"), "3");
    EXPECT_EQ(TAVO_Policy_Load(policy), 0);
    char buffer[8] = "zzzzzzz";
    // "abc" needs four bytes with its terminator. A size of 3 is refused and must leave the buffer
    // as it was, which the z filling shows; a size of 4 is enough.
    EXPECT_EQ(TAVO_Policy_GetPassword(policy, buffer, 3), -1);
    EXPECT_STREQ(buffer, "zzzzzzz");
    EXPECT_EQ(TAVO_Policy_GetPassword(policy, buffer, 4), 0);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(TAVO_Policy_Unload(policy), 0);
}

TEST(TavoPolicyAbsent, WithoutPolicyOrModuleEachWrapperAnswersItsAbsentValue) {
    EXPECT_EQ(TAVO_Policy_GetSecurityLevel(nullptr), -1);
    EXPECT_EQ(TAVO_Policy_GetErrorText(nullptr), nullptr);
    EXPECT_EQ(TAVO_Policy_GetModuleName(nullptr), nullptr);
    EXPECT_EQ(TAVO_Policy_GetPrynProfile(nullptr), nullptr);
    EXPECT_EQ(TAVO_Policy_Bootstrap(nullptr, 0), -1);
    EXPECT_EQ(TAVO_Policy_Load(nullptr), -1);
    EXPECT_EQ(TAVO_Policy_GetPassword(nullptr, nullptr, 0), -1);
    EXPECT_EQ(TAVO_Policy_SetValue(nullptr, "a", "b"), -1);
    // The absent value differs by slot, so callers cannot take -1 as the general sign of a missing
    // policy.
    const std::pair<int, std::intptr_t> slots[] = {{7, -1}, {14, 0}, {16, 0}, {22, 0}, {26, -1}, {27, -1},
                                                   {37, -1}, {40, -1}, {41, 0}};
    for (auto [slot, absent] : slots) EXPECT_EQ(TAVO_Policy_CallSlot(nullptr, slot), absent) << "slot " << slot;
    TAVO_POLICY* p = TAVO_Policy_New("site", nullptr, TAVO_ROLE_CLIENT);
    // A policy without a module answers 0 here, while a null policy answers -1.
    EXPECT_EQ(TAVO_Policy_GetSecurityLevel(p), 0);
    EXPECT_EQ(TAVO_Policy_SetValue(p, "other", "x"), -1);   // no module yet
    // The text lives inside the policy, so the pointer is good only until TAVO_Policy_Free.
    EXPECT_EQ(TAVO_Policy_GetErrorText(p), p->error_text);
    TAVO_Policy_Free(p);
    EXPECT_EQ(tavo_policy_ReadKey(nullptr, "x"), -1);
}

struct Failure {
    const char* name;
    std::vector<std::pair<std::string, std::string>> common;   // values of the site common key
    bool module_present;
    int rc;
    const char* error_start;
};

class TavoPolicyFailure : public TavoPolicy, public testing::WithParamInterface<Failure> {};

// "@" stands for the module directory, which is known only once a fixture exists; the test body
// swaps it in. In the third row the double's own answer, 7, must come back unchanged and without
// an error text.
const Failure kFailures[] = {
    {"NoBindir", {{"x", "1"}}, true, -5, "Security policy entry server does not contain bindir64 entry"},
    {"ModuleMissing", {{"bindir64", "@"}}, false, -49, "Unable to load module '"},
    {"ApplyAnswerIsTheResult", {{"bindir64", "@"}, {"double_apply_result", "7"}}, true, 7, ""},
    {"RefusedParameterShowsNoValue",
     {{"bindir64", "@"}, {"reject_secret", "hunter2"}},
     true, -1, "pMCFG_SecurityPolicyParamListSet failed for name='reject_secret' value='Private Data'"},
};

TEST_P(TavoPolicyFailure, AnswersItsCodeWithItsText) {
    const Failure& f = GetParam();
    for (const auto& [name, value] : f.common) put(kSite + "\\common", name, value == "@" ? bindir() : value);
    if (!f.module_present) fs::remove(dir.path() + "/bin/morvexcfg.so");
    testing::internal::CaptureStdout();
    EXPECT_EQ(init(), f.rc);
    const std::string out = testing::internal::GetCapturedStdout();
    // A prefix test, which an empty error_start passes with any text.
    EXPECT_EQ(std::string(policy->error_text).rfind(f.error_start, 0), 0u) << policy->error_text;
    // Checked for every row: a refused setting's value must not reach the output, where 'Private
    // Data' takes its place.
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    if (f.error_start[0] != '\0') {
        // A failure's text is printed once to standard output with a newline, the same text that
        // error_text holds.
        EXPECT_EQ(out, std::string(policy->error_text) + "\n");
    }
    if (std::string(f.name) == "RefusedParameterShowsNoValue") {
        // After a refused parameter the sequence must stop before slot 8, which successful runs do
        // reach.
        EXPECT_EQ(calls().find(" 8 "), std::string::npos);
    }
}

// gtest allows only letters, digits and underscores in these names, and each may occur once.
INSTANTIATE_TEST_SUITE_P(Codes, TavoPolicyFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

}  // namespace

// The units the agent's programs install where systemd runs: "p_qrnag install" and "p_qrnxt
// install <agent>" write units that start the built programs in their service mode, which
// systemd-analyze accepts as they stand; "p_qrnxt remove <agent>" and "p_qrnag remove" delete
// their units again, for the instance named on the command line, in the environment or Default.
// A program or an agent directory another account could change gets no unit.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/doubles/systemctl_double.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

int run(const std::string& command) {
    const int status = std::system((command + " > program.out 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An agent directory whose CONFIG names it, with systemd's unit folder and systemctl stood in for.
class ServiceUnits : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installing a unit takes root";
        tables.set("CONFIG", "AGENT_DIR", dir.path());
    }

    testsupport::AgentDir dir;
    testsupport::ConfigTables tables{dir};
    testsupport::SystemdSandbox sandbox{dir};
};

TEST_F(ServiceUnits, TheProgramsInstallUnitsSystemdAcceptsAndRemoveDeletesThem) {
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);

    ASSERT_EQ(run(P_QRNAG_PATH " install"), 0) << read_file("program.out");
    ASSERT_EQ(run(P_QRNXT_PATH " install Default"), 0) << read_file("program.out");
    struct Unit {
        const char* file;
        std::string exec;
    };
    for (const Unit& u : {Unit{"qrnag.service", "ExecStart=\"" P_QRNAG_PATH "\" \"service\""},
                          Unit{"qrnxt.service", "ExecStart=\"" P_QRNXT_PATH "\" \"service\" \"Default\""}}) {
        SCOPED_TRACE(u.file);
        const std::string path = sandbox.unit_dir() + "/" + u.file;
        const std::string text = read_file(path);
        EXPECT_NE(text.find("\n" + u.exec + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nWorkingDirectory=" + dir.path() + "\n"), std::string::npos) << text;
        const auto [rc, said] = testsupport::verify_unit(path);
        EXPECT_EQ(rc, 0) << said;
        EXPECT_EQ(said, "");
    }

    ASSERT_EQ(run(P_QRNXT_PATH " remove Default"), 0) << read_file("program.out");
    std::ifstream gone(sandbox.unit_dir() + "/qrnxt.service");
    EXPECT_FALSE(gone.is_open());
    const std::vector<std::string> calls = sandbox.take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "disable qrnxt.service"), calls.end());
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
}

// p_qrnag install and remove work for the instance named after them, else for Default when none is
// named anywhere, and the unit hands the instance on to the service.
TEST_F(ServiceUnits, TheListenerInstallsAndRemovesTheUnitOfItsInstance) {
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    struct Case {
        const char* command;
        const char* unit;
        const char* instance;
    };
    for (const Case& c : {Case{" install", "qrnag.service", "Default"}, Case{" install prod", "qrnag_prod.service", "prod"}}) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(run(P_QRNAG_PATH + std::string(c.command)), 0) << read_file("program.out");
        const std::string text = read_file(sandbox.unit_dir() + "/" + c.unit);
        EXPECT_NE(text.find("ZAD2A_SETENV_MORVEX_AGENT_NAME=" + std::string(c.instance)), std::string::npos) << text;
    }
    for (const Case& c : {Case{" remove", "qrnag.service", ""}, Case{" remove prod", "qrnag_prod.service", ""}}) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(run(P_QRNAG_PATH + std::string(c.command)), 0) << read_file("program.out");
        EXPECT_NE(read_file("program.out").find("Quarnel Agent listener  Removed."), std::string::npos)
            << read_file("program.out");
        EXPECT_FALSE(std::filesystem::exists(sandbox.unit_dir() + "/" + c.unit));
    }
    const std::vector<std::string> calls = sandbox.take_calls();
    for (const char* call : {"disable qrnag.service", "disable qrnag_prod.service"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    }
    // Removing what is not there fails and says so.
    EXPECT_EQ(run(P_QRNAG_PATH " remove"), 3);
    EXPECT_NE(read_file("program.out").find("OpenService failed:"), std::string::npos) << read_file("program.out");
}

// systemd starts an installed unit as root at every boot: a program another account could
// replace, or an agent directory another account could change, gets no unit, and the refusal
// says why.
TEST_F(ServiceUnits, NoUnitIsWrittenForAProgramOrAnAgentDirectoryOfAnotherAccount) {
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);
    const std::string folder = dir.path() + "/nb";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(P_QRNAG_PATH, folder + "/p_qrnag");
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(run(folder + "/p_qrnag install"), 3);
    EXPECT_NE(read_file("program.out").find("p_qrnag: the service qrnag is not installed: the program " + folder +
                                            "/p_qrnag is not safe for root to start at every boot: " + folder +
                                            " is owned by another account\n"),
              std::string::npos)
        << read_file("program.out");

    ASSERT_EQ(::chown((dir.path() + "/DATA").c_str(), 65534, 65534), 0);
    EXPECT_EQ(run(P_QRNXT_PATH " install Default"), 3);
    EXPECT_NE(read_file("program.out").find("is not safe for the service, which runs as root in it: " + dir.path() +
                                            "/DATA is owned by another account\n"),
              std::string::npos)
        << read_file("program.out");
    ASSERT_EQ(::chown((dir.path() + "/DATA").c_str(), 0, 0), 0);

    EXPECT_TRUE(std::filesystem::is_empty(sandbox.unit_dir()));
    EXPECT_EQ(sandbox.take_calls(), std::vector<std::string>{});
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
}

}  // namespace

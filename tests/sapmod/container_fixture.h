// The container fixture of the SAP module's tests: an agent directory with the SAP table's
// CM_DIR, the container configuration file naming the double's port, the fake container script
// run synchronously, and a fake clock whose sleeps let the double act.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "transport/be_container_reqs.h"
#include "tests/doubles/container_double.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace sapmodtest {

class ContainerFixture : public ::testing::Test {
protected:
    ContainerFixture() : dbl(dir.path()) {
        cm_dir = dir.path() + "/cm/SAP/bin";
        record = dir.path() + "/script_record.txt";
        testsupport::write_fake_container_script(cm_dir, record);
        cfg.set("SAP", "CM_DIR", cm_dir);
        write_conf(std::to_string(dbl.port()), "3", "0");
        plat::set_clock_source(&clock);
        BE_set_container_launcher(&testsupport::run_container_script_and_wait);
        // The 5-second pause after a start: the script has run; a "start" makes the double listen.
        clock.on_sleep = [this](std::int64_t ms) {
            if (ms == 5000 && start_listens && dir.read("script_record.txt").find("start") != std::string::npos)
                dbl.listen();
        };
    }
    ~ContainerFixture() override {
        BE_set_container_launcher(nullptr);
        plat::set_clock_source(nullptr);
    }

    void write_conf(const std::string& port, const std::string& retries, const std::string& sleep_ms,
                    const std::string& host = "") {
        std::string text = "<Configuration>";
        if (!port.empty()) text += "<Port>" + port + "</Port>";
        if (!host.empty()) text += "<ContainerHost>" + host + "</ContainerHost>";
        text += "<RecoveryMaxRetry>" + retries + "</RecoveryMaxRetry><RecoveryRetrySleepTime>" + sleep_ms +
                "</RecoveryRetrySleepTime></Configuration>\n";
        dir.write("cm/SAP/data/QRNSAP_container_conf.xml", text);
    }

    testsupport::AgentDir dir;
    testsupport::ConfigTables cfg{dir};
    testsupport::ContainerDouble dbl;
    testsupport::HookedClock clock;
    std::string cm_dir;
    std::string record;
    bool start_listens = true;
};

}  // namespace sapmodtest

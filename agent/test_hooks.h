// Behaviour of the agent's programs that exists only for the project's tests. None of it is on by
// default: a test switches it on for the programs it starts (and their children, which inherit the
// environment) by listing words in the environment variable QRN_AGENT_TEST_HOOKS, separated by
// commas. An installed agent never sets the variable; a word the programs do not know is ignored.
//
//   admin           p_qrnag: the account counts as an administrator, so that the service frame
//                   admits a test that does not run as root.
//   record-stops    p_qrnag as the service: its stop sequence appends each daemon type it would
//                   stop to "stops.record" of the agent directory instead of stopping the daemons
//                   of the machine it runs on.
//   record-stop-cm  stop_cm: appends "started <pid>" when it starts and "ended <result>" when it
//                   has stopped the control modules to "stop_cm.record" of the agent directory.
#pragma once

#include <cstdlib>
#include <string_view>

namespace agent_programs {

inline constexpr const char* kTestHooksEnv = "QRN_AGENT_TEST_HOOKS";
inline constexpr const char* kHookAdmin = "admin";
inline constexpr const char* kHookRecordStops = "record-stops";
inline constexpr const char* kHookRecordStopCm = "record-stop-cm";

// True when QRN_AGENT_TEST_HOOKS lists the word.
inline bool test_hook(std::string_view word) {
    const char* env = std::getenv(kTestHooksEnv);
    if (env == nullptr || word.empty()) return false;
    std::string_view list = env;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == word) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace agent_programs

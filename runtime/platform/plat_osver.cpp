/*
 * Gives the answer set by set_os_version_for_test while there is one, otherwise builds a text from
 * uname; g_lock covers both reading and replacing the test answer.
 */
#include "runtime/platform/plat_osver.h"

#include <sys/utsname.h>

#include <mutex>
#include <optional>

namespace plat {
namespace {

std::mutex g_lock;
std::optional<OsVersion> g_test_answer;

}  // namespace

bool os_version(OsVersion* out) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_test_answer) {
            *out = *g_test_answer;
            return true;
        }
    }
    utsname u{};
    // Nothing has been written to *out yet, so a failure leaves it unchanged.
    if (::uname(&u) != 0) return false;
    out->has_record = false;
    out->record = OsVersionRecord{};
    out->text = std::string(u.sysname) + " " + u.release;
    return true;
}

void set_os_version_for_test(const OsVersion* answer) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (answer != nullptr) {
        g_test_answer = *answer;
    } else {
        g_test_answer.reset();
    }
}

}  // namespace plat

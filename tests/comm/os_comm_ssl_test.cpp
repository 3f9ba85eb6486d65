// The SSL decision per connection and the check of new COMMOPT values, as tables; the stand-in
// SSL steps refuse, so sessions that must use SSL fail rather than run plain.
#include <string>

#include "tests/comm/comm_test_util.h"

namespace {

using commtest::CommTest;

// One row's worth of CONFIG values. A nullptr erases the entry instead of setting it to some text,
// so the tables can tell a missing value from "N".
struct Setting {
    const char* commopt;
    const char* java_ar;      // nullptr: missing
    const char* persistent;   // nullptr: missing
};

// Writes or erases all three entries on each call. Without the erase branches a value set for one
// row would still be there for the next, and the "missing" rows would test the wrong thing.
void apply(testsupport::ConfigTables& params, const Setting& s) {
    params.set("CONFIG", "COMMOPT", s.commopt);
    if (s.java_ar != nullptr) {
        params.set("CONFIG", "JAVA_AR", s.java_ar);
    } else {
        params.erase("CONFIG", "JAVA_AR");
    }
    if (s.persistent != nullptr) {
        params.set("CONFIG", "PERSISTENT_CONNECTION", s.persistent);
    } else {
        params.erase("CONFIG", "PERSISTENT_CONNECTION");
    }
}

TEST_F(CommTest, SslIsDecidedByKindCommoptJavaArPersistenceAndNode) {
    struct Row {
        const char* name;
        Setting setting;
        int proc;
        const char* node;
        int expected;
    };
    const Setting plain{"SSL=N", "N", "N"};
    const Setting transient{"SSL=Y", "N", "N"};
    const Setting persistent{"SSL=Y", "N", "Y"};
    const Setting java{"SSL=Y", "Y", "N"};
    const Row rows[] = {
        {"SSL=N plain", plain, 0, "", 0},
        {"SSL=N kind 9 still SSL", plain, 9, "", 1},
        {"primary other than SSL=Y", {"HTTPS|SSL=Y", "N", "N"}, 2, "", 0},
        {"transient listener", transient, 0, "", 1},
        {"transient tracker", transient, 2, "", 1},
        {"transient request", transient, 5, "", 1},
        {"transient AR NS", transient, 7, "", 1},
        {"transient AM never", transient, 1, "", 0},
        {"transient event channel never", transient, 3, "", 0},
        {"transient Java never", transient, 10, "", 0},
        {"persistent AR NS", persistent, 7, "", 1},
        {"persistent kind 9", persistent, 9, "", 1},
        {"persistent listener", persistent, 0, "", 0},
        {"Java AR listener", java, 0, "", 0},
        {"Java AR tracker", java, 2, "", 0},
        {"Java AR AR NS", java, 7, "", 1},
        {"JAVA_AR missing counts as Y", {"SSL=Y", nullptr, "N"}, 0, "", 0},
        {"persistence missing", {"SSL=Y", "N", nullptr}, 0, "", 0},
        {"utility to the router", java, 4, "127.0.0.1", 0},
        {"utility elsewhere, transient", {"SSL=Y", "Y", "N"}, 4, "server1", 1},
        {"utility elsewhere, persistent", {"SSL=Y", "Y", "Y"}, 4, "server1", 0},
    };
    for (const Row& r : rows) {
        // All rows run in one test on the same tables, so the decision has to follow the current
        // values at each call; a result kept from an earlier row would fail a later one.
        apply(params, r.setting);
        EXPECT_EQ(OS_COMM_get_current_ssl_mode(r.node, r.proc), r.expected) << r.name;
    }
}

TEST_F(CommTest, CommoptValuesAreCheckedAgainstJavaAr) {
    struct Row {
        const char* key;
        const char* value;
        const char* java_ar;   // nullptr: missing
        int expected;
    };
    // Here 1 accepts the value and 2 refuses it. TCP is refused only in the row with JAVA_AR=N; a
    // missing JAVA_AR gives 1, just as Y does. A key other than COMMOPT gives 2 even with SSL=Y,
    // which is accepted under COMMOPT.
    const Row rows[] = {
        {"COMMOPT", "SSL=Y", "N", 1},  {"COMMOPT", "SSL=N", "N", 1}, {"COMMOPT", "HTTPS", "N", 1},
        {"COMMOPT", "SSL=X", "Y", 2},  {"COMMOPT", "SSL=", "Y", 2},  {"COMMOPT", "TCP", "N", 2},
        {"COMMOPT", "TCP", "Y", 1},    {"COMMOPT", "TCP", nullptr, 1}, {"OTHER", "SSL=Y", "Y", 2},
    };
    for (const Row& r : rows) {
        if (r.java_ar != nullptr) {
            params.set("CONFIG", "JAVA_AR", r.java_ar);
        } else {
            params.erase("CONFIG", "JAVA_AR");
        }
        EXPECT_EQ(OS_COMM_validate_commopt(r.key, r.value), r.expected) << r.key << "=" << r.value;
    }
    // The tap is not cleared between rows, so these checks look at the traces of the whole loop.
    EXPECT_TRUE(tap.contains("Invalid SSL mode."));
    EXPECT_TRUE(tap.contains("OS_COMM_validate_commopt: Mode (TCP) is not permitted when JAVA_AR=N."));
}

TEST_F(CommTest, SessionsThatMustUseSslFailWhenNoProfileCanBeBuilt) {
    // A real listener is open on the port, so the failure below cannot come from a refused
    // connection.
    commtest::Listener l;
    std::string port = l.port_text();
    EXPECT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_REMOTE_UTILITY, "127.0.0.1", port.data(), &handle), 2);
    EXPECT_EQ(handle.sock, OS_COMM_NO_SOCKET);   // no socket was made
    EXPECT_TRUE(tap.contains("OS_COMM_ssl_init ERROR: from OS_FILE_build_registry_path"));   // no agent instance

    // A bare session with neither socket nor profile is enough, as the check depends on the kind
    // passed in. The null profile at the end shows that the failed attempt left nothing behind in
    // the session.
    OS_COMM_SESSION s{};
    s.sock = OS_COMM_NO_SOCKET;
    EXPECT_EQ(os_comm_checkSslMode(&s, OS_COMM_PROC_LISTENER), 1);   // plain wanted, plain had
    EXPECT_EQ(os_comm_checkSslMode(&s, OS_COMM_PROC_REMOTE_UTILITY), 2);
    EXPECT_EQ(s.ssl_profile, nullptr);
}

}  // namespace

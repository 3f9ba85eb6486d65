// Stand-in for the ping handling's FIPS-mode test until that handling lands: it only asks the
// security layer. Delete this file when the real AG_PING_is_FIPS_on exists.
#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/core/os_diag.h"

int AG_PING_is_FIPS_on(int reload) {
    const int on = GM_SCRTY_is_FIPS_on(reload);
    OS_DIAG_TRACE(4, "AG_PING_is_FIPS_on: FIPS mode is %s", on == 1 ? "on" : "off");
    return on;
}

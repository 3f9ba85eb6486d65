// Result codes of the runtime's functions.
#pragma once

#ifndef GM_RC_OK
#define GM_RC_OK 1          // success, yes
#endif
#ifndef GM_RC_FAIL
#define GM_RC_FAIL 2        // failure, no
#endif
#ifndef GM_RC_END
#define GM_RC_END 6         // not found, end of a list
#endif
#ifndef GM_RC_DUPLICATE
#define GM_RC_DUPLICATE 59  // list entry already exists
#endif

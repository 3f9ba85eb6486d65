// Result codes of the runtime's functions.
#pragma once

#ifndef GM_RC_OK
#define GM_RC_OK 1          // success, yes
#endif
#ifndef GM_RC_FAIL
#define GM_RC_FAIL 2        // failure, no
#endif
#ifndef GM_RC_NO_ENTRY
#define GM_RC_NO_ENTRY 5    // end of file, no further entry of a delimited list
#endif
#ifndef GM_RC_END
#define GM_RC_END 6         // not found, end of a list
#endif
#ifndef GM_RC_SECTION
#define GM_RC_SECTION 48    // a parsed line is a section header
#endif
#ifndef GM_RC_WARNING
#define GM_RC_WARNING 56    // input dropped, work went on
#endif
#ifndef GM_RC_DUPLICATE
#define GM_RC_DUPLICATE 59  // list entry already exists
#endif

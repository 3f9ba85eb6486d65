// Event jobs: picking the event an event watcher waits for out of SAP's event history.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "be_common.h"
#include "be_job.h"
#include "be_trace.h"

// found_parameter holds 65 bytes, found_id 33 and found_guid 33 (a GUID of SAP's event history
// has 32 characters).
extern "C" int BE_JOB_find_matching_event(BE_SAPR3_JCO_table* history, int, const char* event_id,
                                          const char* event_parameter, char* found_parameter, char* found_id,
                                          char* found_guid) {
    BE_TRACE(3, "entry: '%s' '%s'", event_id, event_parameter);
    // A missing history gives the same answer, 3, as a history in which no event fits.
    if (history == nullptr) return 3;
    const bool any_parameter = event_parameter[0] == '\0' || std::strcmp(event_parameter, "*") == 0;
    // The walk runs on a copy of the list handle, so moving its cursor leaves the table's own
    // cursor where it was. The nodes are still shared with the table.
    ULVLIST_handle_typ walk = history->rows;
    ULVLIST_reset(&walk);
    void* blob = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&walk, &blob, &len) == 1) {
        // A row is itself a list handle stored in the node's data; anything shorter cannot be read
        // as one and is skipped.
        if (len < sizeof(ULVLIST_handle_typ)) continue;
        const auto* row = static_cast<const ULVLIST_handle_typ*>(blob);
        static const char* const kKeys[] = {"EVENTGUID", "EVENTID", "EVENTPARM", "EVENTSERVER", "EVTTIMESTAMP"};
        const char* v[5] = {};
        BE_COMMON_row_fields(row, kKeys, 5, v);
        // The first three sizes equal those of the result buffers, which is what keeps the plain
        // copies after the match within bounds. Longer values are cut here, before they are
        // compared.
        char guid[33], id[33], parameter[65], server[41], stamp[15];
        std::snprintf(guid, sizeof guid, "%s", v[0] != nullptr ? v[0] : "");
        std::snprintf(id, sizeof id, "%s", v[1] != nullptr ? v[1] : "");
        std::snprintf(parameter, sizeof parameter, "%s", v[2] != nullptr ? v[2] : "");
        std::snprintf(server, sizeof server, "%s", v[3] != nullptr ? v[3] : "");
        std::snprintf(stamp, sizeof stamp, "%s", v[4] != nullptr ? v[4] : "");
        // An event without a parameter never matches a specific one.
        const bool parameter_fits =
            any_parameter || (parameter[0] != '\0' && BE_COMMON_fit_to_wild_card(event_parameter, parameter));
        // The wanted id is the pattern and the row's id the text. The first fitting row in list
        // order wins.
        if (!parameter_fits || !BE_COMMON_fit_to_wild_card(event_id, id)) continue;
        BE_TRACE(3, "Event '%s' '%s' (%s) raised on '%s' at %s matches", id, parameter, guid, server, stamp);
        std::strcpy(found_guid, guid);
        std::strcpy(found_id, id);
        std::strcpy(found_parameter, parameter);
        return 0;
    }
    return 3;
}

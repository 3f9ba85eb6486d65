// Job output download: the output of a job is opened through its control module's SYSOUT object
// or as an output link the agent reads itself, read piece by piece and sent to the server as TEXT
// messages, within the configured head and tail limits. The output is opened, read and closed
// through ag_output.h, as the tracker reads outputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/agent/cm/ag_output.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_file.h"

inline constexpr int AG_DWNSYS_READ_BUFFER = 30720;
inline constexpr int AG_DWNSYS_ACCUM_BUFFER = 256000;
inline constexpr int AG_DWNSYS_BANNER_SIZE = 1024;
inline constexpr int AG_DWNSYS_SERVER_ERROR = 50;

int AG_dwnsys_check_incoming(OS_COMM_SESSION* session);

// Limits in bytes (0 when not set) and the truncation banner (AG_DWNSYS_BANNER_SIZE bytes).
int AG_DWNSYS_is_sysout_limit_configured(DSECT* record, int* start, int* end, char* banner);
int AG_DWNSYS_get_from_CM_send_to_server_or_save(DSECT_HEADER* header, ObjectMethods* sysout, BeConnection* connection,
                                                 void* data_handle, int is_link, OS_COMM_SESSION* session,
                                                 ULVError* err, ULVLIST_handle_typ* saved, int* saved_size, int start,
                                                 int end, unsigned* counter, const char* banner);
int AG_DWNSYS_send_saved_to_server(DSECT_HEADER* header, OS_COMM_SESSION* session, unsigned* counter,
                                   const char* banner, ULVLIST_handle_typ* saved, int end, int* saved_size);
int AG_DWNSYS_delete_unnecessary(ULVLIST_handle_typ* saved, int end, int* saved_size);

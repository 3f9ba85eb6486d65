// Sizes of the chunks read from a control module and of the buffer in which text for the
// server is gathered before it goes out as TEXT records.
#pragma once

// The maximum every caller passes, in bytes.
inline constexpr int AG_MAIN_MAX_CHUNK_SIZE = 30720;

// The chunk size in bytes for the control module's table and the caller's key
// (CM_OUTPUT_CHUNK_SIZE, CM_JCLDOC_CHUNK_SIZE, CM_GENERAL_CHUNK_SIZE; empty or NULL for
// CM_CHUNK_SIZE): the key, then CM_CHUNK_SIZE, in the module's table, then the same in CONFIG.
// A value of 1 to 31 gives that many KB, cut to maximum; anything else, or no value, maximum.
int AG_MAIN_get_max_chunk_size(const char* cm_table, const char* key, int maximum);

// The accumulation buffer size in bytes for the calling thread, fixed on its first call:
// CONFIG ACCUMULATED_BUFF_SIZE KB cut to maximum, or maximum without the key. Later calls of the
// same thread return that size whatever maximum they pass.
int AG_MAIN_get_accumulated_buff_size(int maximum);

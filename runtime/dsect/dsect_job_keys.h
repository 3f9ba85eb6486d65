// Records shared with the agent core, which stores job parameter lists in job status files and
// hands unavailabilities to the job-started message: the keys of a job parameter list that carry
// the message header, the unavailability of a job that could not start, and the account record
// the availability files are written from.
//
// The key texts are their own names: they begin with "DSECT_", so the conversions to attribute
// lists (AG_DSECT_dsect2attr, AG_DSECT_list2attr) leave them out.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* DSECT_HEADER_KEY_VERSION = "DSECT_HEADER_KEY_VERSION";
inline constexpr const char* DSECT_HEADER_KEY_APPID = "DSECT_HEADER_KEY_APPID";
inline constexpr const char* DSECT_HEADER_KEY_SID = "DSECT_HEADER_KEY_SID";
inline constexpr const char* DSECT_HEADER_KEY_MID = "DSECT_HEADER_KEY_MID";
inline constexpr const char* DSECT_HEADER_KEY_LAST = "DSECT_HEADER_KEY_LAST";
inline constexpr const char* DSECT_HEADER_KEY_SIID = "DSECT_HEADER_KEY_SIID";
inline constexpr const char* DSECT_HEADER_KEY_SEQ = "DSECT_HEADER_KEY_SEQ";
inline constexpr const char* DSECT_HEADER_KEY_AGENT_NAME = "DSECT_HEADER_KEY_AGENT_NAME";
inline constexpr const char* DSECT_HEADER_KEY_QRNS_HOSTNAME = "DSECT_HEADER_KEY_QRNS_HOSTNAME";
inline constexpr const char* DSECT_HEADER_KEY_TASK_CLASS = "DSECT_HEADER_KEY_TASK_CLASS";
inline constexpr const char* DSECT_HEADER_KEY_APPL_TYPE = "DSECT_HEADER_KEY_APPL_TYPE";
inline constexpr const char* DSECT_HEADER_KEY_APPL_VERSION = "DSECT_HEADER_KEY_APPL_VERSION";

// Why a job could not start. unavContext: 1 (or 2) the job's remote host is unavailable, 3 (or
// 4) its control-module account is.
inline constexpr std::size_t UNAV_ERROR_TEXT_SIZE = 1000;   // at most 999 characters
struct UnavError {
    std::uint32_t error_id;
    char error_text[UNAV_ERROR_TEXT_SIZE];
    std::int32_t unavContext;
};
static_assert(offsetof(UnavError, error_id) == 0);
static_assert(offsetof(UnavError, error_text) == 4);
static_assert(offsetof(UnavError, unavContext) == 1004);
static_assert(sizeof(UnavError) == 1008);

// One control-module account's availability as the availability files take it. error_id holds
// the id as decimal text; the recorder may rewrite it (see GM_AVSTAT_set_account_status).
struct AvStatAccountRecord {
    char appl_type[30];
    char account[128];
    char error_id[20];
    char error_text[1998];
};
static_assert(offsetof(AvStatAccountRecord, account) == 30);
static_assert(offsetof(AvStatAccountRecord, error_id) == 158);
static_assert(offsetof(AvStatAccountRecord, error_text) == 178);
static_assert(sizeof(AvStatAccountRecord) == 2176);

// Records that cross between Kestrio and p_qrnxt (and the job submission): the line-table
// handle, the 801-byte job row of "JOBS_GEN_TABLE", the 640-byte event row of
// "EVENTS_GEN_TABLE" and the release-child record of a parent file. Both deliverables are built against these layouts byte for byte: never add, remove,
// widen or reorder a field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

// The handle of a line table: the rows (each a node owning a copy of table_struct_size bytes)
// and the row size and name the caller sets before the table is created.
struct table_params {
    ULVLIST_handle_typ table_list;
    std::int32_t table_struct_size;
    char table_desc[20];
};

static_assert(sizeof(table_params) == 48, "table_params layout");
static_assert(offsetof(table_params, table_list) == 0, "table_params layout");
static_assert(offsetof(table_params, table_struct_size) == 24, "table_params layout");
static_assert(offsetof(table_params, table_desc) == 28, "table_params layout");

// One SAP job to be ordered in the scheduler. Every field is a NUL-terminated text within its
// width; flags are "Y" or "N".
struct XT_JOB_LINE {
    char account[31];
    char jobname[33];
    char jobcount[9];
    char qrn_jobname[65];
    char qrn_schedtab[65];
    char user_exit[520];
    char group_order_id[13];
    char use_parent_group_id[2];
    char is_extract[2];
    char is_child[2];
    char is_intercept[2];
    char job_type[2];
    char job_priority[2];
    char child_par_nam[33];
    char child_par_id[9];
    char release_child[2];
    char parent_odate[9];
};

static_assert(sizeof(XT_JOB_LINE) == 801, "XT_JOB_LINE layout");
static_assert(alignof(XT_JOB_LINE) == 1, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, account) == 0, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, jobname) == 31, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, jobcount) == 64, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, qrn_jobname) == 73, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, qrn_schedtab) == 138, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, user_exit) == 203, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, group_order_id) == 723, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, use_parent_group_id) == 736, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, is_extract) == 738, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, is_child) == 740, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, is_intercept) == 742, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, job_type) == 744, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, job_priority) == 746, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, child_par_nam) == 748, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, child_par_id) == 781, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, release_child) == 790, "XT_JOB_LINE layout");
static_assert(offsetof(XT_JOB_LINE, parent_odate) == 792, "XT_JOB_LINE layout");

// One action to run for one raised SAP event: order a job ("ORD") or add or delete a condition
// ("CND"). Text fields are NUL-terminated within their width. autoedits is owned by the row and
// freed only inside Kestrio; the line-table operations never follow it.
struct XT_EVENT_LINE {
    char account[31];
    char qrn_jobname[65];
    char qrn_schedtab[65];
    char group_order_id[13];
    char qrn_order_date[9];
    char event_id[33];
    char event_param[65];
    char event_server_name[41];
    char event_timestamp[15];
    char padding[7];             // zero
    AttrList* autoedits;         // auto-edit names (without "%%") and values, or null
    char qrn_cond_name[256];
    char qrn_cond_date[5];
    char qrn_cond_action[13];    // "ADD", "DELETE", "DELETENOWILD" or empty
    char action_type[6];         // "ORD" or "CND"
    std::int32_t submitted;      // set to 1 by p_qrnxt when done or given up
    std::int32_t submit_failures;   // failed attempts, counted by p_qrnxt
};

static_assert(sizeof(XT_EVENT_LINE) == 640, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, account) == 0, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, qrn_jobname) == 31, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, qrn_schedtab) == 96, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, group_order_id) == 161, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, qrn_order_date) == 174, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, event_id) == 183, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, event_param) == 216, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, event_server_name) == 281, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, event_timestamp) == 322, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, padding) == 337, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, autoedits) == 344, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, qrn_cond_name) == 352, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, qrn_cond_date) == 608, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, qrn_cond_action) == 613, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, action_type) == 626, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, submitted) == 632, "XT_EVENT_LINE layout");
static_assert(offsetof(XT_EVENT_LINE, submit_failures) == 636, "XT_EVENT_LINE layout");

// Release-child record of a parent job: the flag ("Y" or "N") and the order date the children
// get (empty, or 8 digits YYYYMMDD).
struct BE_CHILD_release_rec {
    char flag[2];
    char odate[9];
};

static_assert(sizeof(BE_CHILD_release_rec) == 11, "BE_CHILD_release_rec layout");
static_assert(alignof(BE_CHILD_release_rec) == 1, "BE_CHILD_release_rec layout");
static_assert(offsetof(BE_CHILD_release_rec, flag) == 0, "BE_CHILD_release_rec layout");
static_assert(offsetof(BE_CHILD_release_rec, odate) == 2, "BE_CHILD_release_rec layout");

// Kestrio under a platform state root that is not the account's own (a link; another account's
// directory): the host that loads it goes on, every export fails at once with the reason (or
// does nothing), and nothing is written. A table holds a call of every export; a new export
// without one fails the list test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "common/be_blowf.h"
#include "common/be_common.h"
#include "entry/be_entry.h"
#include "entry/be_env.h"
#include "entry/be_security.h"
#include "extract/be_extract.h"
#include "extract/be_table.h"
#include "extract/be_xt_common.h"
#include "extract/be_xt_rules.h"
#include "jobs/be_child.h"
#include "jobs/be_job.h"
#include "lists/be_clireq.h"
#include "lists/be_list.h"
#include "lists/be_request.h"
#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/platform/plat_state.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/support/agent_dir.h"
#include "tests/support/elf_exports.h"
#include "tests/support/fresh_process.h"
#include "transport/be_common_exec.h"

namespace {

using testsupport::HostConnection;
using testsupport::KestrioHost;
using testsupport::RequestAttrs;

// What a call of an export is given: the loaded module, the host's error record (for an export
// that takes one), and a connection record and a job's request list of the host's own.
struct Call {
    // The EXPORT macro finds each export through this member, so every lambda of the table has to
    // call its parameter c.
    const KestrioHost& host;
    // Zeroed anew for each row by the test loop, so a text found in it afterwards comes from that
    // row's call alone.
    ULVError* err;
    // One record for all rows of a run: whatever a row left in it would be handed to the rows
    // after it.
    BeConnection* connection;
    // Shared by all rows too. An export that releases its list must not be given this one, or the
    // later rows would run with an emptied request.
    AttrList* request;
};

// The export of that name as the host binds it, typed by the module's own declaration.
#define EXPORT(name) c.host.fn<decltype(&name)>(#name)

// One row of the table. The test loop runs call, compares what it returns with refused, then
// checks the error record by reason. The lambdas capture nothing, so they convert to plain
// function pointers and the table stays constant data without state.
struct ExportCall {
    // Spelled exactly as in the export list, since the list test compares the two sets of names in
    // both directions.
    const char* name;
    // 1 in most rows and 2 in the BE_BLOWF rows. A row whose export returns nothing, or still
    // answers, has 0 and computes its own result: 0 for as expected, 1 for not.
    long refused;    // its result under the refusal
    // False also states something: the record then has to keep its code of 0.
    bool reason;     // the error record it takes holds the refusal afterwards
    // Returns long so that the exports' various results, and the void exports, fit one type.
    long (*call)(const Call& c);
};

// ---- The shapes of the host's families: nothing comes back in an output list or a handle.

long action(const Call& c, ULVRC (*fn)(BeConnection*, const char*, AttrList*, AttrList*, ULVError*),
            const char* verb) {
    // Starts empty, so any attribute counted after the call was put there by an export that should
    // have refused. The verb goes into the message because many rows share this helper.
    AttrList out{};
    const long rc = fn(c.connection, verb, c.request, &out, c.err);
    EXPECT_EQ(out.count, 0) << verb;
    return rc;
}

// Handle is deduced from the export's own declaration, so each family is called with its real
// handle type and no cast.
template <typename Handle>
long data_open(const Call& c, ULVRC (*fn)(BeConnection*, Handle**, AttrList*, ULVError*)) {
    // Has to be null still after the call: a host that got a handle from a failed open would have
    // something it must read or close.
    Handle* handle = nullptr;
    const long rc = fn(c.connection, &handle, c.request, c.err);
    EXPECT_EQ(handle, nullptr);
    return rc;
}

// The read gets a null handle, because no open under the refusal yields one. The result and the
// reason are expected all the same, so the refusal has to come before the handle is looked at.
template <typename Handle>
long data_read(const Call& c, ULVRC (*fn)(BeConnection*, Handle*, AttrList*, AttrList*, ULVError*)) {
    AttrList out{};
    const long rc = fn(c.connection, nullptr, c.request, &out, c.err);
    EXPECT_EQ(out.count, 0);
    return rc;
}

// Also JOB_DATA_WRITE, which releases the list it is given: an own one, so that the host's
// request outlives a call that would not be refused.
template <typename Handle>
long data_close(const Call& c, ULVRC (*fn)(BeConnection*, Handle*, AttrList*, ULVError*)) {
    // The list's count is not compared here, since closes and the JCL write share this shape. The
    // row of ULVAPI_JOB_DATA_WRITE checks the release for itself.
    RequestAttrs own{{"REQTYPE", "JOB"}};
    return fn(c.connection, nullptr, own.get(), c.err);
}

// A text the export must leave as it was.
long text_kept(long rc, const char* text, const char* was) {
    // Rows put the export's call in the first argument. The order in which arguments are evaluated
    // does not matter: text is only an address, and what it points to is read here, after the call
    // has returned.
    EXPECT_STREQ(text, was);
    return rc;
}

// Calls any two rows equal. It only gives the find and sort exports a valid function to take.
int compare_rows(const void*, const void*) { return 0; }

// The rows run from top to bottom in one process against one loaded module. ULVAPI_Term and
// ULVAPI_Shutdown therefore come before most other calls, and the refusal has to hold after them
// just as before.
const ExportCall kExportCalls[] = {
    // ---- The host's entry points.
    {"ULVAPI_Init", 1, true, [](const Call& c) -> long { return EXPORT(ULVAPI_Init)(nullptr, 0, c.err); }},
    {"ULVAPI_Term", 1, true, [](const Call& c) -> long { return EXPORT(ULVAPI_Term)(nullptr, c.err); }},
    {"ULVAPI_Connect", 1, true,
     [](const Call& c) -> long {
         // UserData still null means the refused connect left nothing on the shared record, which
         // the disconnect and later rows are given next.
         const long rc = EXPORT(ULVAPI_Connect)(nullptr, c.connection, c.request, c.err);
         EXPECT_EQ(c.connection->UserData, nullptr);
         return rc;
     }},
    {"ULVAPI_Disconnect", 1, true, [](const Call& c) -> long { return EXPORT(ULVAPI_Disconnect)(c.connection, c.err); }},
    {"ULVAPI_ReleaseAttr", 1, false,
     [](const Call& c) -> long {
         // One attribute goes in and one has to be there afterwards: a refused release leaves the
         // list to its owner.
         RequestAttrs out{{"STATUS", "ENDED OK"}};
         const long rc = EXPORT(ULVAPI_ReleaseAttr)(out.get());
         EXPECT_EQ(out.get()->count, 1);
         return rc;
     }},
    {"ULVAPI_Shutdown", 1, false, [](const Call& c) -> long { return EXPORT(ULVAPI_Shutdown)(); }},
    {"ULVAPI_LIST_ACTION", 1, true, [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_LIST_ACTION), "LIST"); }},
    {"ULVAPI_LIST_DATA_OPEN", 1, true, [](const Call& c) -> long { return data_open(c, EXPORT(ULVAPI_LIST_DATA_OPEN)); }},
    {"ULVAPI_LIST_DATA_READ", 1, true, [](const Call& c) -> long { return data_read(c, EXPORT(ULVAPI_LIST_DATA_READ)); }},
    {"ULVAPI_LIST_DATA_CLOSE", 1, true,
     [](const Call& c) -> long { return data_close(c, EXPORT(ULVAPI_LIST_DATA_CLOSE)); }},
    {"ULVAPI_JOB_ACTION", 1, true, [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_JOB_ACTION), "SUBMIT"); }},
    {"ULVAPI_REQUEST_ACTION", 1, true,
     [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_REQUEST_ACTION), "REQUEST"); }},
    {"ULVAPI_PASSWORDKEY_ACTION", 1, true,
     [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_PASSWORDKEY_ACTION), "PASSWORDKEY"); }},
    {"ULVAPI_SHOUT_ACTION", 1, true, [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_SHOUT_ACTION), "SHOUT"); }},
    {"ULVAPI_EVENT_ACTION", 1, true, [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_EVENT_ACTION), "PARSE"); }},
    {"ULVAPI_JOB_DATA_OPEN", 1, true, [](const Call& c) -> long { return data_open(c, EXPORT(ULVAPI_JOB_DATA_OPEN)); }},
    {"ULVAPI_JOB_DATA_READ", 1, true, [](const Call& c) -> long { return data_read(c, EXPORT(ULVAPI_JOB_DATA_READ)); }},
    // The request list is the call's to release, refused or not: a host never frees it itself.
    {"ULVAPI_JOB_DATA_WRITE", 1, true,
     [](const Call& c) -> long {
         // Two attributes go in and the count must be 0 afterwards although the call fails, the
         // opposite of the ULVAPI_ReleaseAttr row. Without that release a refused write would leak
         // the list in a host that relies on the call to free it.
         RequestAttrs own{{"SAPR3-JOBNAME", "NIGHTLY"}, {"SAPR3-JOBCOUNT", "10000001"}};
         const long rc = EXPORT(ULVAPI_JOB_DATA_WRITE)(c.connection, nullptr, own.get(), c.err);
         EXPECT_EQ(own.get()->count, 0);
         return rc;
     }},
    {"ULVAPI_JOB_DATA_CLOSE", 1, true,
     [](const Call& c) -> long { return data_close(c, EXPORT(ULVAPI_JOB_DATA_CLOSE)); }},
    {"ULVAPI_JCL_ACTION", 1, true, [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_JCL_ACTION), "JCL"); }},
    {"ULVAPI_JCL_DATA_OPEN", 1, true, [](const Call& c) -> long { return data_open(c, EXPORT(ULVAPI_JCL_DATA_OPEN)); }},
    {"ULVAPI_JCL_DATA_READ", 1, true, [](const Call& c) -> long { return data_read(c, EXPORT(ULVAPI_JCL_DATA_READ)); }},
    {"ULVAPI_JCL_DATA_WRITE", 1, true,
     [](const Call& c) -> long { return data_close(c, EXPORT(ULVAPI_JCL_DATA_WRITE)); }},
    {"ULVAPI_JCL_DATA_CLOSE", 1, true,
     [](const Call& c) -> long { return data_close(c, EXPORT(ULVAPI_JCL_DATA_CLOSE)); }},
    {"ULVAPI_CLIREQ_ACTION", 1, true,
     [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_CLIREQ_ACTION), "CLIREQ"); }},
    {"ULVAPI_CLIREQ_DATA_OPEN", 1, true,
     [](const Call& c) -> long { return data_open(c, EXPORT(ULVAPI_CLIREQ_DATA_OPEN)); }},
    {"ULVAPI_CLIREQ_DATA_READ", 1, true,
     [](const Call& c) -> long { return data_read(c, EXPORT(ULVAPI_CLIREQ_DATA_READ)); }},
    {"ULVAPI_CLIREQ_DATA_CLOSE", 1, true,
     [](const Call& c) -> long { return data_close(c, EXPORT(ULVAPI_CLIREQ_DATA_CLOSE)); }},
    {"ULVAPI_SYSOUT_ACTION", 1, true,
     [](const Call& c) -> long { return action(c, EXPORT(ULVAPI_SYSOUT_ACTION), "STATISTICS"); }},
    {"ULVAPI_SYSOUT_DATA_OPEN", 1, true,
     [](const Call& c) -> long { return data_open(c, EXPORT(ULVAPI_SYSOUT_DATA_OPEN)); }},
    {"ULVAPI_SYSOUT_DATA_READ", 1, true,
     [](const Call& c) -> long { return data_read(c, EXPORT(ULVAPI_SYSOUT_DATA_READ)); }},
    {"ULVAPI_SYSOUT_DATA_CLOSE", 1, true,
     [](const Call& c) -> long { return data_close(c, EXPORT(ULVAPI_SYSOUT_DATA_CLOSE)); }},
    // The banner is a constant text: it still answers.
    {"Kestrio_version", 0, false,
     [](const Call& c) -> long {
         // rfind with position 0 is a starts-with test, so whatever follows the dash is free to
         // change. The version number is part of the comparison and has to be changed here with
         // the module's. A match gives 0, the row's expected result; anything else gives 1.
         char banner[128] = "";
         EXPORT(Kestrio_version)(banner, sizeof banner);
         return std::string(banner).rfind("Kestrio 9.0.21.214 - ", 0) == 0 ? 0 : 1;
     }},

    // ---- What p_qrnxt binds: environments, common functions, the password cipher.
    {"BE_ENV_open", 1, true,
     [](const Call& c) -> long {
         // Null before and after: no environment is handed out. That is why the rows below that
         // take an object can only pass a null one.
         Kestrio* object = nullptr;
         const long rc = EXPORT(BE_ENV_open)("XBP20ACC", c.connection, c.request, &object, c.err, true);
         EXPECT_EQ(object, nullptr);
         return rc;
     }},
    {"BE_ENV_close", 1, true,
     [](const Call& c) -> long {
         // There is no object to close, yet the call has to report the refusal and not a success
         // for having nothing to do.
         Kestrio* object = nullptr;
         return EXPORT(BE_ENV_close)(&object, c.err);
     }},
    {"BE_COMMON_UpdateError", 1, true,
     [](const Call& c) -> long { return EXPORT(BE_COMMON_UpdateError)(c.err, 5, "%s", "the host's own text"); }},
    {"BE_COMMON_XT_write_log", 1, false,
     [](const Call& c) -> long { return EXPORT(BE_COMMON_XT_write_log)("%s", "an extractor line"); }},
    {"BE_COMMON_set_debug_level", 0, false,
     [](const Call& c) -> long {
         // The export returns nothing, so the row supplies the 0 itself. What it shows is that the
         // call comes back, and the comparison of the agent directory after the loop shows that it
         // left no file.
         EXPORT(BE_COMMON_set_debug_level)(6);
         return 0;
     }},
    {"BE_COMMON_build_sysout_path", 1, true,
     [](const Call& c) -> long {
         // A marker text, here and in the rows below: an export that filled or cleared the buffer
         // before it refused would be noticed, which an empty buffer would not show.
         char path[BE_COMMON_PATH_SIZE] = "kept";
         return text_kept(EXPORT(BE_COMMON_build_sysout_path)(path, c.request, c.err), path, "kept");
     }},
    {"BE_COMMON_update_sysout", 1, true,
     [](const Call& c) -> long { return EXPORT(BE_COMMON_update_sysout)("SYSOUT\\REFUSED.DAT", "output", c.err); }},
    {"BE_COMMON_get_value", 1, true,
     [](const Call& c) -> long {
         // Must stay null, so the caller is left with nothing to read or free.
         char* value = nullptr;
         const long rc = EXPORT(BE_COMMON_get_value)(c.request, "REQTYPE", &value, 32, 'M', c.err);
         EXPECT_EQ(value, nullptr);
         return rc;
     }},
    {"BE_COMMON_append_value", 1, true,
     [](const Call& c) -> long {
         // A fresh list and not the shared request, so an append that did happen would show as a
         // count of 1 and not disturb other rows.
         RequestAttrs list;
         const long rc = EXPORT(BE_COMMON_append_value)(list.get(), "KEY", "value", c.err);
         EXPECT_EQ(list.get()->count, 0);
         return rc;
     }},
    {"BE_COMMON_append_autoedit", 1, false,
     [](const Call& c) -> long {
         // As in the row above, but this export takes no error record: its result is the only sign
         // of the refusal.
         RequestAttrs list;
         const long rc = EXPORT(BE_COMMON_append_autoedit)(list.get(), "KEY", "value");
         EXPECT_EQ(list.get()->count, 0);
         return rc;
     }},
    {"BE_COMMON_get_data_from_file", 1, true,
     [](const Call& c) -> long {
         // One byte larger than the 64 passed as the length, which leaves room for the terminator.
         char value[65] = "kept";
         return text_kept(EXPORT(BE_COMMON_get_data_from_file)("DATA\\SAP.dat", "CM_DIR", 64, value, c.err), value,
                          "kept");
     }},
    {"BE_COMMON_replace_chars", 1, false,
     [](const Call& c) -> long {
         // A writable array, since the export edits in place, holding the character that is to be
         // replaced: a call that ran would be seen in the text.
         char text[] = "a-b";
         return text_kept(EXPORT(BE_COMMON_replace_chars)(text, '-', '+'), text, "a-b");
     }},
    // Run, it would leave a file in the agent directory.
    {"BE_COMMON_exec_wait", 1, false,
     [](const Call& c) -> long {
         // The name has no directory, so the file would land in the current directory, where the
         // comparison of the two snapshots at the end of the test would find it.
         char command[] = "touch exec_wait_ran";
         return EXPORT(BE_COMMON_exec_wait)(command);
     }},
    {"BE_COMMON_GetEncryptedAgUtilToken", 1, false,
     [](const Call& c) -> long {
         char token[BE_COMMON_TOKEN_SIZE] = "kept";
         return text_kept(EXPORT(BE_COMMON_GetEncryptedAgUtilToken)(token), token, "kept");
     }},
    {"BE_COMMON_SaaS_encrypt_ag_util_token", 1, false,
     [](const Call& c) -> long {
         char token[BE_COMMON_TOKEN_CRYPT_SIZE] = "kept";
         return text_kept(EXPORT(BE_COMMON_SaaS_encrypt_ag_util_token)(token), token, "kept");
     }},
    {"BE_BLOWF_encrypt_with_key", 2, false,
     [](const Call& c) -> long {
         // The buffer keeps its plain text after the refusal, so a caller can tell only from the
         // result of 2 that nothing was encrypted. The length of 63 leaves the last byte for the
         // terminator.
         char text[64] = "secret";
         const unsigned char key[BE_BLOWF_KEY_SIZE] = {1};
         return text_kept(EXPORT(BE_BLOWF_encrypt_with_key)(text, 63, key), text, "secret");
     }},
    {"BE_BLOWF_decrypt_with_key", 2, false,
     [](const Call& c) -> long {
         // The same the other way round: the input stays in the buffer, and only the 2 tells a
         // caller that it is not a decrypted text.
         char text[64] = "00010002";
         const unsigned char key[BE_BLOWF_KEY_SIZE] = {1};
         return text_kept(EXPORT(BE_BLOWF_decrypt_with_key)(text, 63, key), text, "00010002");
     }},
    {"BE_BLOWF_encrypt", 2, false,
     [](const Call& c) -> long {
         char text[64] = "secret";
         return text_kept(EXPORT(BE_BLOWF_encrypt)(text, 63), text, "secret");
     }},
    {"BE_BLOWF_decrypt", 2, false,
     [](const Call& c) -> long {
         char text[64] = "00010002";
         return text_kept(EXPORT(BE_BLOWF_decrypt)(text, 63), text, "00010002");
     }},
    {"BE_BLOWF_encrypt_password", 2, false,
     [](const Call& c) -> long {
         char text[64] = "secret";
         return text_kept(EXPORT(BE_BLOWF_encrypt_password)(text, 63), text, "secret");
     }},
    {"BE_BLOWF_decrypt_password", 2, false,
     [](const Call& c) -> long {
         char text[64] = "00010002";
         return text_kept(EXPORT(BE_BLOWF_decrypt_password)(text, 63), text, "00010002");
     }},
    {"BE_BLOWF_GetCurrentKey", 2, false,
     [](const Call& c) -> long {
         unsigned char key[BE_BLOWF_KEY_SIZE] = {};
         const long rc = EXPORT(BE_BLOWF_GetCurrentKey)(key, BE_BLOWF_KEY_SIZE);
         EXPECT_EQ(key[0], 0);
         return rc;
     }},
    {"BE_BLOWF_init_key", 0, false,
     [](const Call& c) -> long {
         // With no result to compare, the row makes one from the buffer: 0 when every byte is as
         // it was before the call, 1 otherwise.
         unsigned char key[BE_BLOWF_KEY_SIZE] = {};
         EXPORT(BE_BLOWF_init_key)(key);
         const unsigned char zero[BE_BLOWF_KEY_SIZE] = {};
         return std::memcmp(key, zero, sizeof key) == 0 ? 0 : 1;
     }},
    {"BE_BLOWF_is_default_key", 2, false, [](const Call& c) -> long { return EXPORT(BE_BLOWF_is_default_key)(); }},
    {"BE_BLOWF_readEncryptedFile", 2, false,
     [](const Call& c) -> long {
         char buffer[256] = "kept";
         return text_kept(EXPORT(BE_BLOWF_readEncryptedFile)("DATA\\SAP.dat", buffer, sizeof buffer), buffer, "kept");
     }},

    // ---- Child jobs and the extractor's cycle.
    {"BE_CHILD_main", 1, true,
     [](const Call& c) -> long {
         // An empty table and a null object, so the refusal has to come before either is used.
         table_params table{};
         Kestrio* object = nullptr;
         return EXPORT(BE_CHILD_main)(&table, &object, c.err);
     }},
    {"BE_CHILD_write_parent_file", 1, false,
     [](const Call& c) -> long {
         // This is the buffer for the path. A parent file written in spite of the refusal would
         // also show in the agent directory's snapshot.
         char path[BE_COMMON_PATH_SIZE] = "kept";
         const BE_CHILD_release_rec release{};
         return text_kept(EXPORT(BE_CHILD_write_parent_file)(path, "XBP20ACC", "NIGHTLY", "12345678", "TEMPLATE",
                                                              "TABLE", "GROUP", "0000A", "1", &release),
                          path, "kept");
     }},
    {"BE_CHILD_read_parent_file", 1, false,
     [](const Call& c) -> long {
         // Only the account carries the marker and is compared; the other buffers are there
         // because the export takes them.
         char account[31] = "kept";
         char job[33] = "";
         char count[9] = "";
         char child[65] = "";
         char tab[65] = "";
         char group[32] = "";
         BE_CHILD_release_rec release{};
         return text_kept(EXPORT(BE_CHILD_read_parent_file)("cm\\SAP\\parents\\0000A_1.PAR", account, job, count,
                                                             child, tab, group, &release),
                          account, "kept");
     }},
    {"BE_XT_COMMON_connect_to_SAP", 1, true,
     [](const Call& c) -> long {
         // A connect that fails must not leave an object behind, as with BE_ENV_open.
         Kestrio* object = nullptr;
         const long rc = EXPORT(BE_XT_COMMON_connect_to_SAP)("XBP20ACC", &object, c.err);
         EXPECT_EQ(object, nullptr);
         return rc;
     }},
    {"BE_XT_COMMON_confirm_one_job", 1, true,
     [](const Call& c) -> long {
         return EXPORT(BE_XT_COMMON_confirm_one_job)("G", "NIGHTLY", "12345678", nullptr, c.err);
     }},
    {"BE_TABLE_create_table", 1, true,
     [](const Call& c) -> long {
         table_params table{};
         return EXPORT(BE_TABLE_create_table)(&table, c.err);
     }},
    {"BE_TABLE_add_line_to_table", 1, true,
     [](const Call& c) -> long {
         table_params table{};
         // Matches the 8 bytes of the row below, so the arguments fit together and the refusal is
         // the one reason for failing. The list head must stay null: no line was linked in.
         table.table_struct_size = 8;
         const char row[8] = "row";
         const long rc = EXPORT(BE_TABLE_add_line_to_table)(&table, row, c.err);
         EXPECT_EQ(table.table_list.head, nullptr);
         return rc;
     }},
    {"BE_TABLE_get_line_count", 1, true,
     [](const Call& c) -> long {
         table_params table{};
         // No real count is negative, so an export that wrote even a 0 before refusing would be
         // noticed.
         int count = -1;
         const long rc = EXPORT(BE_TABLE_get_line_count)(&table, &count, c.err);
         EXPECT_EQ(count, -1);
         return rc;
     }},
    {"BE_TABLE_find_line", 1, true,
     [](const Call& c) -> long {
         table_params table{};
         // The table is empty, so a search that ran would have nothing to find. The result of 1 is
         // told apart from that by the reason, which the loop looks for in the error record.
         void* line = nullptr;
         return EXPORT(BE_TABLE_find_line)(&table, "key", compare_rows, 0, &line, c.err);
     }},
    {"BE_TABLE_delete_line_by_line_ptr", 1, true,
     [](const Call& c) -> long {
         table_params table{};
         return EXPORT(BE_TABLE_delete_line_by_line_ptr)(&table, "row", c.err);
     }},
    {"BE_TABLE_sort", 1, true,
     [](const Call& c) -> long {
         table_params table{};
         return EXPORT(BE_TABLE_sort)(&table, compare_rows, c.err);
     }},
    {"BE_TABLE_clear_table", 1, true,
     [](const Call& c) -> long {
         table_params table{};
         return EXPORT(BE_TABLE_clear_table)(&table, c.err);
     }},
    {"BE_TABLE_delete_table", 1, true,
     [](const Call& c) -> long {
         table_params table{};
         return EXPORT(BE_TABLE_delete_table)(&table, c.err);
     }},
    {"BE_EXT_load_ruletable", 1, true,
     [](const Call& c) -> long {
         // A zeroed list handle, as in the rows below: the lists and tables of these calls are
         // empty, so no row depends on what another one loaded.
         ULVLIST_handle_typ accounts{};
         return EXPORT(BE_EXT_load_ruletable)(&accounts, c.err);
     }},
    {"BE_EXT_free_acc", 1, true,
     [](const Call& c) -> long {
         ULVLIST_handle_typ accounts{};
         return EXPORT(BE_EXT_free_acc)(&accounts, c.err);
     }},
    {"BE_EXT_main", 1, true,
     [](const Call& c) -> long {
         table_params jobs{};
         ULVLIST_handle_typ accounts{};
         Kestrio* object = nullptr;
         return EXPORT(BE_EXT_main)(&jobs, &accounts, &object, c.err);
     }},
    {"BE_ICPT_load_ruletable", 1, true,
     [](const Call& c) -> long {
         ULVLIST_handle_typ rules{};
         ULVLIST_handle_typ accounts{};
         return EXPORT(BE_ICPT_load_ruletable)(&rules, &accounts, c.err);
     }},
    {"BE_ICPT_main", 1, true,
     [](const Call& c) -> long {
         table_params jobs{};
         ULVLIST_handle_typ rules{};
         ULVLIST_handle_typ accounts{};
         Kestrio* object = nullptr;
         return EXPORT(BE_ICPT_main)(&jobs, &rules, &accounts, &object, c.err);
     }},
    {"BE_EVENTW_load_ruletable", 1, true,
     [](const Call& c) -> long {
         ULVLIST_handle_typ rules{};
         ULVLIST_handle_typ accounts{};
         return EXPORT(BE_EVENTW_load_ruletable)(&rules, &accounts, c.err);
     }},
    {"BE_EVENTW_clean_event_rule_list", 1, false,
     [](const Call& c) -> long {
         // Takes no error record, unlike its neighbours, so the row is marked as having no reason
         // to check.
         ULVLIST_handle_typ rules{};
         return EXPORT(BE_EVENTW_clean_event_rule_list)(&rules);
     }},
    {"BE_EVENTW_main", 1, true,
     [](const Call& c) -> long {
         table_params events{};
         ULVLIST_handle_typ rules{};
         ULVLIST_handle_typ accounts{};
         Kestrio* object = nullptr;
         return EXPORT(BE_EVENTW_main)(&events, &rules, &accounts, &object, c.err);
     }},
    {"BE_EVENTW_clean_submitted_event_table", 1, true,
     [](const Call& c) -> long {
         table_params events{};
         return EXPORT(BE_EVENTW_clean_submitted_event_table)(&events, c.err);
     }},
    {"BE_EVENTW_delete_event_table", 1, true,
     [](const Call& c) -> long {
         table_params events{};
         return EXPORT(BE_EVENTW_delete_event_table)(&events, c.err);
     }},

    // ---- The runtime's functions the module hands on: the locale kit and attribute lists.
    {"TavoGlobalcPutEnvironment", 0, false,
     [](const Call& c) -> long {
         // Four null arguments and no result: the row shows that the call returns without using
         // them.
         EXPORT(TavoGlobalcPutEnvironment)(nullptr, nullptr, nullptr, nullptr);
         return 0;
     }},
    {"ULVAPI_UTILS_ErrorSet", 1, true,
     [](const Call& c) -> long { return EXPORT(ULVAPI_UTILS_ErrorSet)(c.err, 5, "%s", "the host's own text"); }},
    {"ULVAPI_UTILS_AttrListAppend_Value2Attr", 1, false,
     [](const Call& c) -> long {
         RequestAttrs list;
         const long rc = EXPORT(ULVAPI_UTILS_AttrListAppend_Value2Attr)(list.get(), "KEY", "value");
         EXPECT_EQ(list.get()->count, 0);
         return rc;
     }},
    {"ULVAPI_UTILS_list2attr", 1, false,
     [](const Call& c) -> long {
         // The source list is zeroed and so empty. The target has to keep its null Attributes
         // pointer, which shows that no array was set up for it either.
         ULVLIST_handle_typ params{};
         RequestAttrs list;
         const long rc = EXPORT(ULVAPI_UTILS_list2attr)(&params, list.get());
         EXPECT_EQ(list.get()->Attributes, nullptr);
         return rc;
     }},
};

#undef EXPORT

// A new export is refused as well, or this fails: every C name of the export list has its call
// above, and every C++ name is a method of the version-object class, which only BE_ENV_open
// and the connect calls make (refused above), so a refused module never has one to call.
TEST(KestrioRefusedExports, EveryExportHasItsCallOrIsAMethodOfTheVersionObject) {
    // insert reports false in its second value for a name already present, so two rows for one
    // export fail here and are not silently merged in the set.
    std::set<std::string> called;
    for (const ExportCall& e : kExportCalls) EXPECT_TRUE(called.insert(e.name).second) << e.name << " twice";
    // An empty set would let the loop below pass with nothing checked, hence the fatal assertion.
    const std::set<std::string> listed = testsupport::export_list_names(KESTRIO_MAP_PATH);
    ASSERT_FALSE(listed.empty());
    for (const std::string& name : listed)
        EXPECT_TRUE(called.count(name)) << name << " is exported but has no call in kExportCalls: make it ask "
                                        << "BE_ENV_refused first and add its call";
    // The other direction: a row whose name has left the export list fails here, where the message
    // names it.
    for (const std::string& name : called) EXPECT_TRUE(listed.count(name)) << name << " is not exported";
    // The first part of each entry is the readable C++ name, the second its linker name. Only the
    // first matters here.
    const auto cxx = testsupport::export_list_cxx_names(KESTRIO_MAP_PATH);
    ASSERT_FALSE(cxx.empty());
    // A starts-with test: a free C++ function or a method of another class in the export list
    // fails, because the table has no way to call it.
    for (const auto& entry : cxx) EXPECT_EQ(entry.first.rfind("Kestrio::", 0), 0u) << entry.first;
}

// Each refused root, made its way.
struct RefusedRoot {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other rows.
    const char* name;
    bool needs_root;                               // only root can give a directory away
    // Gets a path that does not exist yet, inside a directory that does.
    void (*make)(const std::string& root);         // puts the refused root in place
    // The words that must follow the quoted path in the error text.
    const char* fault;
};

// The number also stands in the fault text of the OfNobody row, so the two have to change
// together.
constexpr uid_t kNobody = 65534;

const RefusedRoot kRefusedRoots[] = {
    {"Link", false,
     [](const std::string& root) {
         // The target is a proper directory of this account with mode 0700, which leaves the link
         // as the only thing to object to.
         ASSERT_EQ(::mkdir((root + ".target").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((root + ".target").c_str(), root.c_str()), 0);
     },
     "is a symbolic link"},
    {"OfNobody", true,
     [](const std::string& root) {
         // The mode is the same as for the link's target, so only the owner differs. The directory
         // is made first and given away afterwards.
         ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
     },
     "belongs to user 65534, not to this account"},
};

// GoogleTest finds this by argument lookup and prints the name with a failed case; without it, the
// struct's raw bytes would be printed.
void PrintTo(const RefusedRoot& c, std::ostream* os) { *os << c.name; }

// Every file below dir with its size.
std::map<std::string, std::uintmax_t> files_below(const std::string& dir) {
    // Keyed by path, so two equal maps mean the same entries with the same sizes.
    std::map<std::string, std::uintmax_t> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        // Asking for the size of a directory may throw, so anything that is no regular file is
        // entered with 0. It still counts as an entry, so a new empty directory makes the maps
        // differ as well.
        files[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
    }
    return files;
}

// Has no state of its own; it only carries the parameter.
class KestrioRefusedRoot : public ::testing::TestWithParam<RefusedRoot> {};

// The module's load comes once per process: each root in a process of its own.
TEST_P(KestrioRefusedRoot, TheHostGoesOnAndEveryExportFailsWithTheReasonWritingNothing) {
    const RefusedRoot& r = GetParam();
    // Comes before the fresh process is asked for, so no process is started for a case that would
    // be skipped.
    if (r.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can make a directory of another user";
    // The rest of the body runs only where this is true. It changes the environment and loads the
    // module for good, neither of which may reach other tests.
    if (!testsupport::in_fresh_process()) return;
    testsupport::SapAgentDir agent;
    // mkdtemp replaces the six X in place, so the string must be writable, and the root's path can
    // be put together only after the call.
    std::string base = testsupport::run_dir() + "/refused_XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    // One level down, so that the link's target can stand beside it and one removal of base clears
    // both.
    const std::string root = base + "/root";
    r.make(root);

    // The host runs with the refused root throughout, as a real one would; the test's own
    // runtime (lists and records of the host) needs no root, and gets its own back at the end.
    const std::string own_root = std::getenv(plat::kStateRootEnv);
    ::setenv(plat::kStateRootEnv, root.c_str(), 1);
    // The environment must name the refused root before this line, since the module is loaded here
    // and that happens only once.
    KestrioHost host(KESTRIO_LIB_PATH);
    // First half of the promise: the refused root does not make the load itself fail, so the host
    // can go on and call.
    ASSERT_TRUE(host.loaded()) << host.load_error();
    // The module stays mapped to the end of the process, as in a host that keeps it: the
    // runtime's process-wide objects, made once at the load and never freed, would count as
    // leaks once it was unmapped.
    ASSERT_NE(::dlopen(KESTRIO_LIB_PATH, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE), nullptr);

    HostConnection connection;
    RequestAttrs request;
    request.nightly("0000A");
    // Taken after the set-up and right before the calls, so the files the set-up put there are in
    // both snapshots.
    const auto before = files_below(agent.path());
    // For the link this gives: platform state directory '<base>/root' is a symbolic link.
    const std::string reason = "platform state directory '" + root + "' " + r.fault;
    for (const ExportCall& e : kExportCalls) {
        SCOPED_TRACE(e.name);
        // A new record for each row, or the reason left by one export would pass for that of the
        // next.
        ULVError err{};
        const Call call{host, &err, connection.get(), request.get()};
        // Not fatal, so one run reports every export that behaves differently, each under the name
        // set by the trace.
        EXPECT_EQ(e.call(call), e.refused);
        if (e.reason) {
            // BE_COMMON_UpdateError and ULVAPI_UTILS_ErrorSet are called with a code of 5 and a
            // text of the host's. The refusal has to win there too: code 1 and the reason, not the
            // 5.
            EXPECT_EQ(err.code, 1);
            // Only the beginning is compared, so the module may add more after the fault.
            EXPECT_EQ(std::string(err.text).rfind(reason, 0), 0u) << err.text;
        } else {
            // The row's export was given no record, so this one must be as it was made.
            EXPECT_EQ(err.code, 0);
        }
    }

    ::setenv(plat::kStateRootEnv, own_root.c_str(), 1);

    // The module touched nothing: the agent directory (the host's current directory) as it was,
    // nothing under the refused root.
    EXPECT_EQ(files_below(agent.path()), before);
    // For the link the place to look is the directory it points to; otherwise it is the root
    // itself. needs_root tells the two apart here, so a third kind of root has to be fitted into
    // this choice.
    const std::string inside = r.needs_root ? root : root + ".target";
    EXPECT_TRUE(std::filesystem::is_empty(inside)) << inside;
    // Removes the link itself and does not follow it; the target goes because it lies in base too.
    std::filesystem::remove_all(base);
}

// The cases end in /Link and /OfNobody, taken from the name of each row.
INSTANTIATE_TEST_SUITE_P(Roots, KestrioRefusedRoot, ::testing::ValuesIn(kRefusedRoots),
                         [](const ::testing::TestParamInfo<RefusedRoot>& info) { return std::string(info.param.name); });

}  // namespace

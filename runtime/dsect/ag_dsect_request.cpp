// Messages the agent starts itself: the utility request of an agent utility, the ping and the
// utility response, and the job-started and job-ended messages built from a job parameter list,
// with the records that report an unavailable remote host or control-module account.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_appl_io.h"
#include "runtime/os/os_proc.h"

namespace {

// PROTOCOL_VERSION of CONFIG, else "01".
std::string request_version() {
    // Reads CONFIG afresh on every call, unlike AG_dsect_get_config_dsect_version, which keeps a
    // process-wide copy. A setting that is present but empty counts as missing, so the builders
    // below always get a non-empty version.
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "PROTOCOL_VERSION", value, sizeof value) != 1 || value[0] == '\0') return "01";
    return value;
}

// QRNSHOST of CONFIG: 1, or the lookup's result.
int server_host(std::string& host) {
    char value[GM_PARAM_GET_SIZE] = "";
    int rc = GM_PARAM_get_sized("CONFIG", "QRNSHOST", value, sizeof value);
    // On failure host stays as it was and the lookup's own result goes back, which the builders
    // return unchanged. An empty QRNSHOST that is found still gives 1.
    if (rc != 1) {
        OS_DIAG_trace("QRNSHOST not found in CONFIG: no request built");
        return rc;
    }
    host = value;
    return 1;
}

// A parameter's value, or "" when the list has none.
std::string param(ULVLIST_handle_typ* params, const char* key) {
    char* value = nullptr;
    // A missing key, a null value and an empty value all come out as "", so callers need only test
    // empty().
    if (dsect_io::list_get_ptr(params, key, &value) != 1 || value == nullptr) return "";
    return value;
}

// The header fields of a job's parameter list, read in one walk of it: each field's value is its
// key's first entry, else the value of the list's last DEFAULT entry, else "", as a lookup of the
// key alone gives (and traced as it traces a default taken).
class HeaderFields {
public:
    // The order must match kKeys below, because one index serves both. COUNT has to stay last: it
    // sizes kKeys and found_ and bounds the loops.
    enum Field { VERSION, SEQ, APPL_TYPE, APPID, SID, MID, LAST, SIID, AGENT_NAME, QRNS_HOSTNAME, TASK_CLASS,
                 APPL_VERSION, COUNT };

    // found_ keeps the pointers GM_PARAM_entry_value gives and copies no text, so the list must
    // stay unchanged while the fields are read. params is dereferenced at once and must not be
    // null; AG_DSECT_pack_dsect checks it first.
    explicit HeaderFields(ULVLIST_handle_typ* params) {
        static const char kPrefix[] = "DSECT_HEADER_KEY_";
        constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
        const char* last_default = nullptr;
        for (ULVLIST_node* node = params->head; node != nullptr; node = node->next) {
            const char* key = GM_PARAM_entry_key(node->data);
            // Both names sought begin with 'D': the others are passed over at their first two bytes.
            if (key[0] != 'D' || (key[1] != 'S' && key[1] != 'E')) continue;
            if (std::strncmp(key, kPrefix, kPrefixLength) == 0) {
                const char* rest = key + kPrefixLength;
                for (int i = 0; i < COUNT; ++i) {
                    // The null test makes the first entry of a repeated key win. Comparing the
                    // first character after the prefix spares most full comparisons, and strcmp
                    // still decides between names that share it. The index relies on every name in
                    // kKeys being at least as long as the prefix.
                    if (found_[i] == nullptr && rest[0] == kKeys[i][kPrefixLength] && std::strcmp(key, kKeys[i]) == 0) {
                        found_[i] = GM_PARAM_entry_value(node->data);
                        break;
                    }
                }
            } else if (std::strcmp(key, "DEFAULT") == 0) {
                // Each DEFAULT entry replaces the one before, so the last one wins, the opposite
                // of the named keys.
                last_default = GM_PARAM_entry_value(node->data);
            }
        }
        // Defaults are filled in only after the whole walk, since a DEFAULT entry may stand before
        // or after the keys it serves.
        for (int i = 0; i < COUNT; ++i) {
            if (found_[i] != nullptr || last_default == nullptr) continue;
            OS_DIAG_TRACE(4, "accepting default value for %s", kKeys[i]);
            found_[i] = last_default;
        }
    }
    // Never gives null, so a result can go straight into a std::string or atoi. A field with
    // neither an entry nor a default reads as "".
    const char* operator[](Field f) const { return found_[f] != nullptr ? found_[f] : ""; }

private:
    static constexpr const char* kKeys[COUNT] = {
        DSECT_HEADER_KEY_VERSION,    DSECT_HEADER_KEY_SEQ,        DSECT_HEADER_KEY_APPL_TYPE,
        DSECT_HEADER_KEY_APPID,      DSECT_HEADER_KEY_SID,        DSECT_HEADER_KEY_MID,
        DSECT_HEADER_KEY_LAST,       DSECT_HEADER_KEY_SIID,       DSECT_HEADER_KEY_AGENT_NAME,
        DSECT_HEADER_KEY_QRNS_HOSTNAME, DSECT_HEADER_KEY_TASK_CLASS, DSECT_HEADER_KEY_APPL_VERSION};
    const char* found_[COUNT] = {};
};

// Cuts src to size - 1 characters and always terminates dst when size is above 0. src must not be
// null.
void copy_text(char* dst, std::size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

// The records of one group, appended to the message only when the group is whole: a GNRLDTA
// announcing more GENERAL_PARAM records than follow would be misread by the server.
int append_group(DSECT_LIST* list, DSECT_LIST* group) {
    // Only the records are carried over; the group's own header is not used, which is why a group
    // needs no DSECT_LIST_create. The first record refused ends the loop with its result.
    for (const DSECT_LIST::Rec& r : group->records) {
        int rc = DSECT_LIST_append_msg(list, r.text, r.len);
        if (rc != 1) return rc;
    }
    return 1;
}

// count is a promise to the reader of the message: the caller must append exactly that many
// GENERAL_PARAM records right after this one. Whatever step fails, the result is 2.
int append_gnrldta(const char* version, DSECT_LIST* list, const char* subject, unsigned count, const char* fn) {
    DSECT d;
    int rc = DSECT_APPL_create_gnrldta(version, &d, subject, count);
    if (rc == 1) rc = DSECT_LIST_append(list, &d);
    DSECT_ONE_delete(&d);
    if (rc != 1) {
        OS_DIAG_trace("%s: failed to create %s gnrldta dsect", fn, subject);
        return 2;
    }
    return 1;
}

}  // namespace

// ---------------------------------------------------------------- utility request

int AG_DSECT_pack_util_dsect(DSECT_HEADER* ctx, const char* last, unsigned* count, int gen_siid, const char* text,
                             DSECT_MSG* out) {
    // Collects what the configuration and the process supply (version, server host, user name) and
    // leaves the building to AG_DSECT_pack_spec_util_dsect.
    static const char* const fn = "AG_DSECT_pack_util_dsect";
    if (ctx == nullptr || out == nullptr) return 2;
    OS_DIAG_TRACE(4, "%s: last - '%s'   seq - '%d'   new siid - '%d'", fn, last != nullptr ? last : "", ctx->seq,
                  gen_siid);
    const std::string version = request_version();
    std::string host;
    // Looked up before the other builder runs, so a missing host leaves the context's sequence and
    // count untouched.
    int rc = server_host(host);
    if (rc != 1) return rc;
    const char* user = OS_PROC_get_user_name();
    return AG_DSECT_pack_spec_util_dsect(ctx, last, count, gen_siid, text, out, host.c_str(), version.c_str(),
                                         user != nullptr ? user : "");
}

// Builds a header, one utility record and the message. ctx is both input and output: it supplies
// the sequence and, without gen_siid, the siid, and then receives the whole header that was
// created, ready for the next request of the same exchange.
int AG_DSECT_pack_spec_util_dsect(DSECT_HEADER* ctx, const char* last, unsigned* count, int gen_siid,
                                  const char* text, DSECT_MSG* out, const char* host, const char* version,
                                  const char* user) {
    if (ctx == nullptr || out == nullptr) return 2;
    const std::string siid = gen_siid ? "" : ctx->siid;
    // Advanced before the header is built and not taken back on failure: with seq 4 the request
    // carries 5, and ctx keeps 5 even when the result is 2.
    ++ctx->seq;
    DSECT_LIST list;
    int rc = DSECT_LIST_create(&list, gen_siid, version, "CM", "U ", "R", last != nullptr ? last : "", siid.c_str(),
                               ctx->seq, "", host, "", "", "");
    if (rc != 1) {
        OS_DIAG_trace("Can not initialize the utility request");
        DSECT_LIST_free(&list);
        return 2;
    }
    *ctx = list.header;
    // LOGICAL_AGENT_NAME takes precedence, and the machine's host name stands in when it is
    // missing or empty. With neither, no message is built, though ctx already holds the new
    // header.
    char hostname[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "LOGICAL_AGENT_NAME", hostname, sizeof hostname) != 1 || hostname[0] == '\0') {
        rc = OS_COMM_gethostname(hostname, static_cast<int>(sizeof hostname));
        if (rc != 1) {
            OS_DIAG_trace("OS_COMM_hostname failed.");
            DSECT_LIST_free(&list);
            return rc;
        }
    }
    // Counted once the header and host name are ready and before the record is built.
    if (count != nullptr) ++*count;
    DSECT d;
    rc = DSECT_APPL_create_utilact(list.header.version, &d, user != nullptr ? user : "", text != nullptr ? text : "",
                                   hostname);
    // Each step runs only if the one before gave 1, while the record and the list are released on
    // every path.
    if (rc == 1) rc = DSECT_LIST_append(&list, &d);
    DSECT_ONE_delete(&d);
    if (rc == 1) rc = DSECT_LIST_mk_msg(&list, out);
    DSECT_LIST_free(&list);
    return rc;
}

// ---------------------------------------------------------------- ping and utility response

int AG_DSECT_pack_ping_dsect(DSECT_HEADER* ctx, DSECT_MSG* out) {
    // Works out the agent version, protocol version and server host for the ping. An agent version
    // that can't be determined is only traced and sent as "", whereas a missing server host ends
    // the call.
    static const char* const fn = "AG_DSECT_pack_ping_dsect";
    if (ctx == nullptr || out == nullptr) return 2;
    char number[GM_PARAM_GET_SIZE] = "";
    // A FIX_NUMBER of "0" counts as none, so FD_NUMBER is asked next, just as when FIX_NUMBER is
    // missing.
    bool have = GM_PARAM_get_sized("CONFIG", "FIX_NUMBER", number, sizeof number) == 1 &&
                std::strcmp(number, "0") != 0;
    if (!have) have = GM_PARAM_get_sized("CONFIG", "FD_NUMBER", number, sizeof number) == 1;
    std::string agent_version;
    if (!have) {
        OS_DIAG_trace("%s Cannot obtain agent version", fn);
    } else if (const char* dot = std::strchr(number, '.'); dot != nullptr) {
        // Everything behind the first dot is kept, later dots included: "A.1.2" gives "1.2".
        agent_version = dot + 1;
        OS_DIAG_TRACE(4, "%s Extracted Agent version: '%s'", fn, agent_version.c_str());
    } else {
        OS_DIAG_trace("%s Wrong agent version format: '%s'", fn, number);
    }
    const std::string version = request_version();
    std::string host;
    int rc = server_host(host);
    if (rc != 1) return rc;
    return AG_DSECT_pack_spec_ping_dsect(ctx, out, host.c_str(), agent_version.c_str(), version.c_str());
}

int AG_DSECT_pack_spec_ping_dsect(DSECT_HEADER* ctx, DSECT_MSG* out, const char* host, const char* agent_version,
                                  const char* version) {
    if (ctx == nullptr || out == nullptr) return 2;
    // When the variable is unset, agent stays empty and the header is created with an empty agent
    // name. A variable set to "" has the same effect.
    const char* env = std::getenv("AGENT_NAME_AT_QRN");
    std::string agent;
    if (env != nullptr) {
        agent = env;
        OS_DIAG_TRACE(4, "Getting AGENT_NAME_AT_QRN from Environment variable: '%s' ", env);
    } else {
        OS_DIAG_TRACE(4, "Get Agent name from Logical Name");
    }
    // A ping opens an exchange of its own: the sequence restarts at 1 whatever ctx held, and the
    // list is asked for a new siid.
    ctx->seq = 1;
    // "T" goes out as it is for versions before "14" and as "L" from "14" on. A null or empty
    // version makes the rule use the configured one.
    const char* last = AG_DSECT_fix_last(version, "T");
    DSECT_LIST list;
    int rc = DSECT_LIST_create(&list, 1, version, "CM", "P ", "R", last, "", 1, agent.c_str(), host, "", "", "");
    if (rc != 1) {
        OS_DIAG_trace("Can not initialize the ping request");
        DSECT_LIST_free(&list);
        return 2;
    }
    DSECT d;
    rc = DSECT_APPL_create_ping(list.header.version, &d);
    if (rc == 1) rc = DSECT_LIST_append(&list, &d);
    DSECT_ONE_delete(&d);
    if (rc == 1) {
        DSECT g;
        // The version record is an extra. If it can't be built or appended, the ping is still made
        // without it; only the ping record and the final packing decide the result.
        if (DSECT_APPL_create_general_param(list.header.version, &g, "Agent version",
                                            agent_version != nullptr ? agent_version : "") == 1)
            DSECT_LIST_append(&list, &g);
        DSECT_ONE_delete(&g);
        rc = DSECT_LIST_mk_msg(&list, out);
        // ctx learns the new siid only once the message exists; after a failure it keeps its old
        // one, although its sequence is already 1.
        if (rc == 1) copy_text(ctx->siid, sizeof ctx->siid, list.header.siid);
    }
    DSECT_LIST_free(&list);
    return rc;
}

// Opens a new exchange as the ping does, with the same header flags, but carries a utility
// response record and a text. Unlike the ping it does not hand the new siid back: ctx->seq is the
// only field of ctx it changes.
int AG_DSECT_pack_utilresp_dsect(DSECT_HEADER* ctx, DSECT_MSG* out, const char* exit_status, const char* exit_code,
                                 const char* text) {
    if (ctx == nullptr || out == nullptr) return 2;
    const std::string version = request_version();
    std::string host;
    int rc = server_host(host);
    if (rc != 1) return rc;
    ctx->seq = 1;
    const char* last = AG_DSECT_fix_last(version.c_str(), "T");
    DSECT_LIST list;
    rc = DSECT_LIST_create(&list, 1, version.c_str(), "CM", "P ", "R", last, "", 1, "", host.c_str(), "", "", "");
    if (rc != 1) {
        OS_DIAG_trace("Can not initialize the utility response");
        DSECT_LIST_free(&list);
        return 2;
    }
    DSECT d;
    rc = DSECT_APPL_create_utilresp(list.header.version, &d, exit_status != nullptr ? exit_status : "",
                                    exit_code != nullptr ? exit_code : "");
    if (rc == 1) rc = DSECT_LIST_append(&list, &d);
    DSECT_ONE_delete(&d);
    if (rc == 1) {
        DSECT t;
        // A null text still adds a TEXT record, an empty one. Failing to add it does not stop the
        // response.
        if (DSECT_APPL_create_text(list.header.version, &t, text != nullptr ? text : "") == 1) DSECT_LIST_append(&list, &t);
        DSECT_ONE_delete(&t);
        rc = DSECT_LIST_mk_msg(&list, out);
    }
    DSECT_LIST_free(&list);
    return rc;
}

// ---------------------------------------------------------------- job-started and job-ended messages

int AG_dsect_append_general_param(const char* version, DSECT_LIST* list, DSECT* scratch, const char* name,
                                  const char* value, const char* caller) {
    // scratch is the caller's reusable record: past this check it is released on success and
    // failure alike, so consecutive calls can share one without freeing it between them. A null
    // value is sent as "", but a null name is refused.
    if (list == nullptr || scratch == nullptr || name == nullptr) return 2;
    if (value == nullptr) value = "";
    if (caller == nullptr) caller = "";
    int rc = DSECT_APPL_create_general_param(version, scratch, name, value);
    if (rc == 1) rc = DSECT_LIST_append(list, scratch);
    DSECT_ONE_delete(scratch);
    if (rc != 1) {
        OS_DIAG_trace("%s: failed to create general_param dsect with name='%s' and value='%s'", caller, name, value);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: Appended general_param dsect with name='%s' and value='%s'", caller, name, value);
    return 1;
}

// Appends a GNRLDTA record and the two parameters it announces, the host's name and status "U". A
// failure midway leaves the records already added in list, so the caller passes a separate group
// and drops it unless the result is 1.
int AG_dsect_create_gnrldta_unav_RJXRH(const char* version, ULVLIST_handle_typ* params, DSECT_LIST* list) {
    static const char* const fn = "AG_dsect_create_gnrldta_unav_RJXRH";
    if (list == nullptr) return 2;
    OS_DIAG_TRACE(4, ">>> %s enter", fn);
    const std::string host = param(params, "TARGET_MACHINE");
    if (host.empty()) {
        OS_DIAG_trace("%s: failed to retrieve ZIZ remote host", fn);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: Retrieved ZIZ remote host = '%s'", fn, host.c_str());
    // The 2 must equal the number of parameters appended below; change both together.
    if (append_gnrldta(version, list, "RH_AV_STAT", 2, fn) != 1) return 2;
    OS_DIAG_TRACE(4, "%s: Appended gnrldta RH_AV_STAT dsect", fn);
    DSECT scratch;
    if (AG_dsect_append_general_param(version, list, &scratch, "NAME", host.c_str(), fn) != 1 ||
        AG_dsect_append_general_param(version, list, &scratch, "AV_STAT", "U", fn) != 1)
        return 2;
    OS_DIAG_TRACE(4, "<<< %s exiting successfully", fn);
    return 1;
}

// Does two separate jobs: it records the account as unavailable through
// GM_AVSTAT_set_account_status, and it appends the records that tell the server. The result
// reflects only the second; trouble with the first is traced and the records are still appended.
int AG_dsect_create_gnrldta_unav_CMACC(const char* version, ULVLIST_handle_typ* params, DSECT_LIST* list,
                                       const char* appl_type, UnavError* unav) {
    static const char* const fn = "AG_dsect_create_gnrldta_unav_CMACC";
    if (list == nullptr || unav == nullptr) return 2;
    if (appl_type == nullptr) appl_type = "";
    AvStatAccountRecord record{};
    // An array of n bytes holds n - 1 characters and the NUL, so a type of exactly n characters is
    // refused too. Unlike an over-long owner, this ends the call before anything is appended.
    if (std::strlen(appl_type) >= sizeof record.appl_type) {
        OS_DIAG_trace("%s: Error. appl_type '%s' exceeds size (%d). Exiting.", fn, appl_type,
                      static_cast<int>(sizeof record.appl_type));
        return 2;
    }
    const std::string owner = param(params, "OWNER");
    if (owner.empty()) {
        OS_DIAG_trace("%s: failed to retrieve job owner needed for cm account", fn);
        return 2;
    }
    // The read is bounded, so a field without a NUL is not overrun. This copy feeds ERRMSG
    // directly, while the record's own field may hold a shorter cut.
    const std::string error_text(unav->error_text, ::strnlen(unav->error_text, sizeof unav->error_text - 1));
    copy_text(record.appl_type, sizeof record.appl_type, appl_type);
    copy_text(record.error_id, sizeof record.error_id, std::to_string(unav->error_id).c_str());
    copy_text(record.error_text, sizeof record.error_text, error_text.c_str());
    // An owner that doesn't fit skips only the local recording; ACC_NAME below still carries the
    // full name.
    if (owner.size() >= sizeof record.account) {
        // A cut name could name another account's status file.
        OS_DIAG_trace("%s: job owner of %d characters does not fit the account record: availability not recorded",
                      fn, static_cast<int>(owner.size()));
    } else if (AG_WATCH_validate_appltype(appl_type, 0) == 1) {
        copy_text(record.account, sizeof record.account, owner.c_str());
        if (GM_AVSTAT_set_account_status(reinterpret_cast<char*>(&record), 1) != 1)
            OS_DIAG_trace("%s: Failed to write unavailability file for application type %s, account %s", fn, appl_type,
                          owner.c_str());
    } else {
        // A type the agent does not serve is no error here: the local recording is skipped and the
        // message records still follow.
        OS_DIAG_TRACE(4, "%s: Invalid appltype '%s'. Ignoring ...", fn, appl_type);
    }
    // The record has been handed out as writable bytes, and ERRID below reads error_id as a
    // terminated string.
    record.error_id[sizeof record.error_id - 1] = '\0';
    // The 5 must match the five parameters that follow, and the || chain stops at the first that
    // fails.
    if (append_gnrldta(version, list, "CM_AV_STAT", 5, fn) != 1) return 2;
    DSECT scratch;
    if (AG_dsect_append_general_param(version, list, &scratch, "APPLIC_TYPE", appl_type, fn) != 1 ||
        AG_dsect_append_general_param(version, list, &scratch, "ACC_NAME", owner.c_str(), fn) != 1 ||
        AG_dsect_append_general_param(version, list, &scratch, "AV_STAT", "U", fn) != 1 ||
        AG_dsect_append_general_param(version, list, &scratch, "ERRID", record.error_id, fn) != 1 ||
        AG_dsect_append_general_param(version, list, &scratch, "ERRMSG", error_text.c_str(), fn) != 1)
        return 2;
    return 1;
}

// Turns a job's parameter list into one message: header fields first, then the job-end or
// job-start record that DSECT_TYPE selects, then the optional unavailability group for a start.
// out is filled only by the last step, so earlier failures leave it untouched.
int AG_DSECT_pack_dsect(ULVLIST_handle_typ* params, DSECT_MSG* out, int gen_siid, UnavError* unav) {
    static const char* const fn = "AG_DSECT_pack_dsect";
    if (params == nullptr || out == nullptr) return 2;
    // version and appl_type are copied out because header only points at the list's values, and
    // both are used again after params has gone to the record builders.
    const HeaderFields header(params);
    const std::string version = header[HeaderFields::VERSION];
    const char* seq_text = header[HeaderFields::SEQ];
    // The list holds the last sequence used: "7" gives 8, and a missing, empty or non-numeric
    // value gives 1. The new number is not written back to params.
    const int seq = std::atoi(seq_text[0] == '\0' ? "0" : seq_text) + 1;
    const std::string appl_type = header[HeaderFields::APPL_TYPE];
    DSECT_LIST list;
    int rc = DSECT_LIST_create(&list, gen_siid, version.c_str(), header[HeaderFields::APPID], header[HeaderFields::SID],
                               header[HeaderFields::MID], header[HeaderFields::LAST], header[HeaderFields::SIID], seq,
                               header[HeaderFields::AGENT_NAME], header[HeaderFields::QRNS_HOSTNAME],
                               header[HeaderFields::TASK_CLASS], appl_type.c_str(), header[HeaderFields::APPL_VERSION]);
    if (rc != 1) {
        DSECT_LIST_free(&list);
        return rc;
    }
    const int type = AG_DSECT_get_dsect_type(params);
    DSECT d;
    if (type == DSECT_TYPE_LONGEX) {
        rc = DSECT_APPL_create_longex(version.c_str(), params, &d);
    } else if (type == DSECT_TYPE_SHEXIT) {
        rc = DSECT_APPL_create_shexit(version.c_str(), params, &d);
    } else {
        OS_DIAG_trace("%s: DSECT_TYPE %d is neither a job start nor a job end", fn, type);
        DSECT_LIST_free(&list);
        return 2;
    }
    if (rc == 1) rc = DSECT_LIST_append(&list, &d);
    DSECT_ONE_delete(&d);
    if (rc == 1 && type == DSECT_TYPE_SHEXIT && unav != nullptr) {
        // The job-started message goes out whatever becomes of these records.
        DSECT_LIST group;
        int grc = 2;
        // Contexts 1 and 2 report the remote host, 3 and 4 the account. Any other value is traced
        // and leaves grc at 2, so nothing is added.
        if (unav->unavContext == 1 || unav->unavContext == 2) {
            grc = AG_dsect_create_gnrldta_unav_RJXRH(version.c_str(), params, &group);
        } else if (unav->unavContext == 3 || unav->unavContext == 4) {
            grc = AG_dsect_create_gnrldta_unav_CMACC(version.c_str(), params, &group, appl_type.c_str(), unav);
        } else {
            OS_DIAG_trace("Invalid value for UnavError->unavContext: %d", unav->unavContext);
        }
        // The records were collected apart from the message, so a group that broke off, say after
        // three of its five parameters, is dropped whole. rc is not touched here and the start
        // message still goes on to be packed.
        if (grc == 1) append_group(&list, &group);
        DSECT_LIST_free(&group);
    }
    if (rc == 1) rc = DSECT_LIST_mk_msg(&list, out);
    DSECT_LIST_free(&list);
    return rc;
}

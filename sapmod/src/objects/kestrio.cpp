// The root of the version objects: identity fields and accessors, the connection test, the
// job status read used by the BW classes, and the unsupported-operation answers of every other
// operation.
#include "objects/kestrio.h"

#include <cstdio>
#include <cstring>

#include "transport/be_container_reqs.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"

namespace {

// Keeps the identity of a version object (account, owner, client, order number and the like) and
// supplies the default answer for operations that a derived class does not override. The setters
// copy text into fixed fields, and the connection test and the job status read take their request
// values from those fields, so the setters must run before these calls. Unsupported operations end
// in one of two helpers: stub_reported writes the message into the caller's ULVError, while
// stub_traced writes it to the trace and leaves the return value to the stub. A few operations
// count as not needed here and answer 0 after a low-key trace.
constexpr const char kStubText[] = ">>>Error: ACTION NOT SUPPORTED:'%s' - stub called.";

}  // namespace

// ---- Construction and destruction

Kestrio::Kestrio(const char* print_struct, const char* archive_struct, const char* xmi_version, const char* release)
    : Kestrio(release) {
    // The delegated constructor has already emptied all fields, so these copies add the three
    // texts it does not know. The limit is the field size less one because copy_field counts
    // characters without the closing zero.
    copy_field(m_printStruct, sizeof m_printStruct - 1, print_struct);
    copy_field(m_archStruct, sizeof m_archStruct - 1, archive_struct);
    copy_field(m_xmiVer, sizeof m_xmiVer - 1, xmi_version);
}

// Starts with empty texts, so each getter returns a valid, empty string before its setter has run.
// Error printing starts switched on (1) and the I18N flag off (0).
Kestrio::Kestrio(const char* release)
    : m_partnerRel{},
      use_extended(0),
      m_printStruct{},
      m_archStruct{},
      m_xmiVer{},
      m_release{},
      m_lang{},
      m_owner{},
      m_account{},
      m_client{},
      m_connList{},
      m_printError(1),
      m_moveOrWrite{},
      m_i18n(0),
      m_appLocale{},
      m_orderno{},
      m_runno{},
      m_xbpVer{},
      m_appVer{},
      m_sid{} {
    // The list handle must be initialised here because the destructor and SetConnList clear it
    // even if no list was ever handed over.
    ULVLIST_init(&m_connList);
    // A null release is allowed: copy_field stores it as an empty string.
    copy_field(m_release, sizeof m_release - 1, release);
}

// Frees the connection list taken over by SetConnList. The text fields are arrays inside the
// object and need no release.
Kestrio::~Kestrio() {
    GM_PARAM_list_clear(&m_connList);
}

// ---- Helpers

int Kestrio::stub_reported(ULVError* err, const char* operation) {
    // The operation name fills the %s of kStubText. The fixed return of 1 lets a stub report and
    // fail in a single return statement.
    BE_COMMON_UpdateError(err, 1, kStubText, operation);
    return 1;
}

// Has no ULVError to fill, so the caller of a stub learns of the failure from the return value
// alone. Each stub picks that value itself, for example 1, -1, 0 or nullptr. The text repeats
// kStubText, so a change of wording belongs in both places.
void Kestrio::stub_traced(const char* operation) {
    BE_TRACE_CRIT(">>>Error: ACTION NOT SUPPORTED:'%s' - stub called.", operation);
}

// Copies text into a fixed field and cuts it without notice if it is too long. The field must have
// room for max characters plus the closing zero: with a 4-byte field max is 3, and "ABCD" is
// stored as "ABC". The text must not lie inside the field itself, since snprintf does not allow
// overlapping buffers.
void Kestrio::copy_field(char* field, int max, const char* text) {
    // The precision in %.*s stops the copy after max characters, and the size of max + 1 leaves
    // room for the zero. A null text is replaced by "" because %s must not receive null.
    std::snprintf(field, static_cast<std::size_t>(max) + 1, "%.*s", max, text != nullptr ? text : "");
}

// ---- Accessors

namespace {

// Returns true when the value is refused, so a setter can leave at once and keep its earlier
// value. Only null is refused; an empty string passes and clears the field.
bool null_refused(const void* value, const char* field) {
    if (value != nullptr) return false;
    BE_TRACE(1, ">>>Warning: No '%s' SET, = NULL", field);
    return true;
}

}  // namespace

// Returns a pointer into the object, as the other text getters here do. It is valid as long as the
// object lives, and its content changes with the next successful set.
const char* Kestrio::GetAccount() const { return m_account; }
// The account keeps the case it was given in, unlike the owner, client and system ID below.
bool Kestrio::SetAccount(const char* account) {
    if (null_refused(account, "Account")) return false;
    copy_field(m_account, sizeof m_account - 1, account);
    return true;
}

const char* Kestrio::GetOwner() const { return m_owner; }
bool Kestrio::SetOwner(const char* owner) {
    if (null_refused(owner, "Owner")) return false;
    copy_field(m_owner, sizeof m_owner - 1, owner);
    // The upper-casing works on the stored copy, because the caller's text is const and must stay
    // as it is.
    GM_STR_to_upper(m_owner);
    return true;
}

const char* Kestrio::GetClient() const { return m_client; }
// After a refused null the previous client stays in force, so a caller who wants to clear it must
// pass "".
bool Kestrio::SetClient(const char* client) {
    if (null_refused(client, "Client")) return false;
    copy_field(m_client, sizeof m_client - 1, client);
    GM_STR_to_upper(m_client);
    return true;
}

const char* Kestrio::GetSid() const { return m_sid; }
// Stored in upper case, so "prd" reads back as "PRD". Compare against upper-case text.
bool Kestrio::SetSid(const char* sid) {
    if (null_refused(sid, "Sid")) return false;
    copy_field(m_sid, sizeof m_sid - 1, sid);
    GM_STR_to_upper(m_sid);
    return true;
}

const char* Kestrio::GetLang() const { return m_lang; }
// "en" is stored as "EN"; a true return means the text was taken, not that it is a known language.
bool Kestrio::SetLang(const char* lang) {
    if (null_refused(lang, "Lang")) return false;
    copy_field(m_lang, sizeof m_lang - 1, lang);
    GM_STR_to_upper(m_lang);
    return true;
}

const char* Kestrio::GetXbpVer() const { return m_xbpVer; }
// "xbp20" is stored as "XBP20", so later comparisons need to handle just the upper-case form. The
// text is not checked against a list of versions.
bool Kestrio::SetXbpVer(const char* version) {
    if (null_refused(version, "XbpVer")) return false;
    copy_field(m_xbpVer, sizeof m_xbpVer - 1, version);
    GM_STR_to_upper(m_xbpVer);
    return true;
}

const char* Kestrio::GetAppVer() const { return m_appVer; }
// Like the XBP version, this is cut to the field size first and upper-cased afterwards.
bool Kestrio::SetAppVer(const char* version) {
    if (null_refused(version, "AppVer")) return false;
    copy_field(m_appVer, sizeof m_appVer - 1, version);
    GM_STR_to_upper(m_appVer);
    return true;
}

const char* Kestrio::GetAppLocaleName() const { return m_appLocale; }
// The locale name is upper-cased too: "en_US" reads back as "EN_US", so a case-sensitive
// comparison with the usual spelling fails.
bool Kestrio::SetAppLocaleName(const char* name) {
    if (null_refused(name, "AppLocaleName")) return false;
    copy_field(m_appLocale, sizeof m_appLocale - 1, name);
    GM_STR_to_upper(m_appLocale);
    return true;
}

const char* Kestrio::GetOrderno() const { return m_orderno; }
// The order number stays text and is not parsed, so leading zeros survive: "00042" remains
// "00042". It is not upper-cased either, so letters keep their case.
bool Kestrio::SetOrderno(const char* orderno) {
    if (null_refused(orderno, "Orderno")) return false;
    copy_field(m_orderno, sizeof m_orderno - 1, orderno);
    return true;
}

const char* Kestrio::GetRunno() const { return m_runno; }
bool Kestrio::SetRunno(const char* runno) {
    // Kept as text like the order number. job_status_read fetches both anew for each request, so a
    // new run number takes effect with the next status read.
    if (null_refused(runno, "Runno")) return false;
    copy_field(m_runno, sizeof m_runno - 1, runno);
    return true;
}

int Kestrio::GetIsI18N() const { return m_i18n; }
// Accepts zero and any positive number and stores it unchanged, so 2 stays 2 and is not turned
// into 1. A negative value returns false and leaves the old flag in place.
bool Kestrio::SetIsI18N(int flag) {
    if (flag < 0) {
        BE_TRACE(1, ">>>Warning: '%s' value %d refused, not SET", "IsI18N", flag);
        return false;
    }
    m_i18n = flag;
    return true;
}

// Takes ownership of the entries behind the caller's handle. Null is refused and does not drop the
// current list; to do that, hand over an initialised, empty list.
bool Kestrio::SetConnList(ULVLIST_handle_typ* list) {
    if (list == nullptr) {
        BE_TRACE(1, ">>>Warning: No '%s' SET, = NULL", "ConnList");
        return false;
    }
    // Handing the object its own list must stop here, because the clearing below would free the
    // entries that are then to be stored.
    if (list == &m_connList) return true;
    // A list handed over before is the object's own: free it rather than lose it.
    GM_PARAM_list_clear(&m_connList);
    // This copies the handle, not the entries, so both handles now refer to the same list. The
    // destructor or the next SetConnList frees it, and the caller must not clear its own handle
    // afterwards.
    m_connList = *list;
    return true;
}

const char* Kestrio::GetPartnerRel() const { return m_partnerRel; }
// Compares the first three characters only, so "45B" and a longer text such as "45B1" both match.
// The comparison is case-sensitive, and an unset, empty release gives false.
bool Kestrio::PartnerRel45B() const { return std::strncmp(m_partnerRel, "45B", 3) == 0; }

// ---- The two operations the root carries out

int Kestrio::BE_ABAP_call_virtual_api(ULVError* err) {
    // The connection test: no parameters, no order and run number, and no look at SAP's
    // return structure; only the container's answer counts.
    ContRequestBAPIBasic req(GetAccount(), "VIRTUAL_BAPI_FOR_CONNECT_TEST", Get_if_Print_Error());
    // The container's code is returned unchanged, whereas job_status_read turns each failure into
    // 1. The account must have been set before, since an empty name would be passed on otherwise.
    return req.perform(err, 0);
}

// Runs the shared read with the object's own account. The account is a parameter of
// job_status_read so that the same request can also be made for a different one.
int Kestrio::BE_ABAP_job_status_get(const char* jobname, const char* jobcount, char* status, ULVError* err) {
    return job_status_read(GetAccount(), jobname, jobcount, status, err);
}

// Returns 0 only if the call succeeded and the reply held a STATUS value; every other path returns
// 1. The caller should use status only after a 0.
int Kestrio::job_status_read(const char* account, const char* jobname, const char* jobcount, char* status,
                             ULVError* err) {
    // The request is a local object built for each call, so no parameters are left over from an
    // earlier job and it is released on each return path.
    ContRequestBAPIBasic req(account, "BAPI_XBP_JOB_STATUS_GET", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    // SAP receives the stored owner, which SetOwner has upper-cased, as the external user name.
    // Set the owner first, or an empty name is sent.
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    // The second argument is 1 where the connection test passes 0: here SAP's return structure is
    // checked as well, so an error reported by the function module also ends the read.
    if (req.perform(err, 1) != 0) return 1;
    // A successful call does not prove that the reply contains a status, so the lookup is tested
    // separately. This branch writes a trace line and leaves err alone.
    if (!req.getExportParm("STATUS", status, 1, nullptr)) {
        // The names may be null, and null must not reach %s, hence the empty strings in their
        // place.
        BE_TRACE(1, " Kestrio::%s: no STATUS in the reply for job '%s' (%s)", __func__, jobname != nullptr ? jobname : "",
                 jobcount != nullptr ? jobcount : "");
        return 1;
    }
    return 0;
}

// ---- Unsupported operations

const char* Kestrio::GetPrintParams() {
    // The answer is a null pointer, so a caller must test it before reading any print parameters.
    // GetArchParams below follows the same rule.
    stub_traced("Kestrio::GetPrintParams");
    return nullptr;
}

const char* Kestrio::GetArchParams() {
    stub_traced("Kestrio::GetArchParams");
    return nullptr;
}

// The ULVError parameter has no name because the traced stubs do not touch it. A caller must go by
// the 1 and must not expect a message in err.
int Kestrio::BE_da_pre_checks(AttrList*, char*, ULVError*) {
    stub_traced("Kestrio::BE_da_pre_checks");
    return 1;
}

// None of the output parameters is written, so after the 1 the job count buffer still holds
// whatever the caller put there.
int Kestrio::BE_ABAP_job_open(const char*, char*, const char*, int*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_job_open");
    return 1;
}

int Kestrio::get_target_server(char*, int, ULVError*) {
    stub_traced("Kestrio::get_target_server");
    return 1;
}

int Kestrio::BE_ABAP_create_abap_step(int, const char*, const char*, const char*, AttrList*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_create_abap_step");
    return 1;
}

// This one goes through stub_reported, so in contrast to the stubs above the caller finds the
// refused operation named in err.
int Kestrio::BE_ABAP_job_delete(const char*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_job_delete");
}

int Kestrio::BE_ABAP_bi_start(const char*, const char*, char*, char*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_bi_start");
    return 1;
}

int Kestrio::BE_Job_Copy(const char*, const char*, const char*, char*, const char*, unsigned, int*, ULVError*) {
    stub_traced("Kestrio::BE_Job_Copy");
    return 1;
}

// Answers 0, which reads as success, although the status buffer is not written. A caller must
// therefore give it a defined value before the call.
int Kestrio::BE_ABAP_extractor_job_status_get(const char*, const char*, const char*, char*, ULVError*) {
    BE_TRACE(4, " %s: not used by this class", "Kestrio::BE_ABAP_extractor_job_status_get");
    return 0;
}

int Kestrio::BE_ABAP_get_app_mod_status(const char*, const char*, const char*, char*, ULVError*) {
    BE_TRACE(4, " %s: not used by this class", "Kestrio::BE_ABAP_get_app_mod_status");
    return 0;
}

// The table is left as it was passed in, so an empty one stays empty and a loop over the handles
// after the 0 simply finds no rows.
int Kestrio::BE_ABAP_get_app_mod_loghandles(const char*, const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) {
    BE_TRACE(4, " %s: not used by this class", "Kestrio::BE_ABAP_get_app_mod_loghandles");
    return 0;
}

// As with the status reads above, 0 means there is nothing to do here, not that a log was fetched.
int Kestrio::BE_ABAP_get_app_mod_log(const char*, const char*, char*, ULVError*) {
    BE_TRACE(4, " %s: not used by this class", "Kestrio::BE_ABAP_get_app_mod_log");
    return 0;
}

int Kestrio::BE_ABAP_job_close(const char*, const char*, const char*, ULVLIST_handle_typ*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_job_close");
    return 1;
}

int Kestrio::BE_ABAP_start_job(const char*, const char*, BE_SAPR3_start_options*, AttrList*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_start_job");
    return 1;
}

// Returns 0 with the recipient list unchanged, so the caller carries on with the list it passed
// in.
int Kestrio::BE_ABAP_fill_recipient_structure(AttrList*, ULVLIST_handle_typ*, ULVError*) {
    BE_TRACE(4, " %s: not used by this class", "Kestrio::BE_ABAP_fill_recipient_structure");
    return 0;
}

int Kestrio::BE_ABAP_confirm_one_job(const char*, const char*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_confirm_one_job");
    return 1;
}

int Kestrio::BE_ABAP_detect_child(const char*, const char*, char*, int, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_detect_child");
    return 1;
}

// Neither the status nor the list of failed jobs is filled. An empty list after this call does not
// mean that all children succeeded.
int Kestrio::BE_ABAP_get_aggretgated_childs_status(const char*, const char*, char*, ULVLIST_handle_typ*, char*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_get_aggretgated_childs_status");
    return 1;
}

int Kestrio::BE_ABAP_job_add_or_modify_ext_step(const char*, const char*, const char*, BE_SAPR3_job_step*, unsigned, const char*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_job_add_or_modify_ext_step");
    return 1;
}

// The count is not set to zero, so the return value must be checked before the number is used.
int Kestrio::BE_ABAP_job_count(const char*, int*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_job_count");
    return 1;
}

int Kestrio::BE_ABAP_bi_monitor(const char*, const char*, char*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_bi_monitor");
    return 1;
}

// Returns -1 rather than the 1 used by most stubs, so a caller that tests for 1 would not notice
// that the operation is unsupported.
int Kestrio::BE_ABAP_job_list_in_use() {
    stub_traced("Kestrio::BE_ABAP_job_list_in_use");
    return -1;
}

int Kestrio::BE_ABAP_release_intercepted(const char*, const char*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_release_intercepted");
    return 1;
}

int Kestrio::BE_ABAP_job_definition_get(const char*, const char*, JobHeaderData*, BE_SAPR3_JCO_table*, BE_SAPR3_JCO_table*, ULVLIST_handle_typ*, int, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_job_definition_get");
    return 1;
}

int Kestrio::BE_ABAP_get_job_steps(const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_get_job_steps");
    return 1;
}

int Kestrio::BE_ABAP_get_var_selscreen(const char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_get_var_selscreen");
    return 1;
}

int Kestrio::BE_ABAP_get_profiles(const char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_get_profiles");
    return 1;
}

int Kestrio::BE_xbp3_get_event_list(const char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_xbp3_get_event_list");
    return 1;
}

int Kestrio::BE_ABAP_variant_create(const char*, const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_variant_create");
    return 1;
}

int Kestrio::BE_ABAP_job_read(const char*, const char*, int, BE_SAPR3_JCO_table*, char*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_job_read");
    return 1;
}

// The output buffer stays untouched, so it must not be read as a reply after the 1.
int Kestrio::general_request(const char*, char*, ULVError*) {
    stub_traced("Kestrio::general_request");
    return 1;
}

int Kestrio::BE_ABAP_job_steps_get(const char*, const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_job_steps_get");
    return 1;
}

// The request never reaches SAP, so the job keeps running; the caller learns this from both the 1
// and the message in err.
int Kestrio::BE_ABAP_job_abort(const char*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_job_abort");
}

int Kestrio::BE_ABAP_check_account(ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_check_account");
}

int Kestrio::BE_ABAP_initXBP2(char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_initXBP2");
}

int Kestrio::BE_ABAP_get_calendar_table(BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_calendar_table");
}

int Kestrio::BE_detect_da_jobs(const char*, const char*, const char*, char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_detect_da_jobs");
    return 1;
}

int Kestrio::BE_ABAP_get_da_session_nbr(const char*, const char*, char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_da_session_nbr");
}

// None of the selection values is looked at and the table is not changed. Check the return value
// first, since an empty table here does not mean that no job matched.
int Kestrio::BE_ABAP_job_select(const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_job_select");
}

int Kestrio::BE_ABAP_copy_job_select(const char*, const char*, const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_copy_job_select");
    return 1;
}

int Kestrio::BE_ABAP_job_children_get(const char*, const char*, const char*, int*, unsigned*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_job_children_get");
    return 1;
}

int Kestrio::BE_get_intercepted_jobs(BE_SAPR3_JCO_table*, const char*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_get_intercepted_jobs");
    return 1;
}

int Kestrio::BE_select_external_jobs(BE_SAPR3_JCO_table*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_select_external_jobs");
    return 1;
}

int Kestrio::BE_ABAP_clear_qrn_table(const char*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_clear_qrn_table");
    return 1;
}

int Kestrio::BE_ABAP_variant_info_get(const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_variant_info_get");
}

// This and the following list searches fail with a message in err, which lets a caller tell "not
// supported" from an empty search result.
int Kestrio::BE_get_program_list(const char*, int, BE_SAPR3_JCO_table*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_get_program_list");
}

int Kestrio::BE_get_external_cmd_list(const char*, int, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_get_external_cmd_list");
}

int Kestrio::BE_get_user_list(const char*, int, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_get_user_list");
}

int Kestrio::BE_get_dist_list(const char*, int, BE_SAPR3_JCO_table*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_get_dist_list");
}

int Kestrio::BE_get_event_list(const char*, int, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_get_event_list");
}

int Kestrio::BE_variant_show(const char*, const char*, char*, BE_SAPR3_JCO_table*, char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_variant_show");
}

int Kestrio::BE_ABAP_da_get_write_pgm(const char*, char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_da_get_write_pgm");
}

int Kestrio::BE_ABAP_get_arc_obj_list(const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_arc_obj_list");
}

int Kestrio::BE_ABAP_get_target_servers(BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_target_servers");
}

int Kestrio::BE_ABAP_get_job_doc_url(char*, int, const char*, const char*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_job_doc_url");
}

int Kestrio::BE_ABAP_get_target_server_grp(BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_target_server_grp");
}

int Kestrio::BE_print_format_search(const char*, const char*, const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_print_format_search");
}

// The int output is not written either, so it needs a start value if the caller reads it
// regardless of the result.
int Kestrio::BE_output_device_search(const char*, const char*, BE_SAPR3_JCO_table*, int*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_output_device_search");
}

int Kestrio::BE_ABAP_get_da_session_list(const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_da_session_list");
}

// The fifth parameter points to rows of exactly BE_VARIANT_SLOT_SIZE characters. The row size is
// part of the type, so an override and its callers must agree on it.
int Kestrio::BE_copy_or_modify_variant(char*, const char*, char*, const char*, char (*)[BE_VARIANT_SLOT_SIZE], const char*, int, AttrList*, int, ULVError*, int) {
    stub_traced("Kestrio::BE_copy_or_modify_variant");
    return 1;
}

int Kestrio::BE_ABAP_raise_event(const char*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_raise_event");
}

int Kestrio::BE_ABAP_del_obsolete_jobs(ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_del_obsolete_jobs");
}

int Kestrio::BE_ABAP_job_spoollist_read(const char*, const char*, int, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_job_spoollist_read");
}

// No chunk is delivered, so a loop that reads chunk after chunk must stop on the 1 and not wait
// for an empty table.
int Kestrio::BE_ABAP_job_spoollist_chunk_read(const char*, const char*, int, const char*, BE_SAPR3_JCO_table*, int, int, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_job_spoollist_chunk_read");
}

int Kestrio::BE_ABAP_job_joblog_read(const char*, const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_job_joblog_read");
}

int Kestrio::BE_ABAP_direct_proc_job_joblog_read(const char*, const char*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_direct_proc_job_joblog_read");
}

int Kestrio::BE_ABAP_get_spool_as_pdf(const char*, const char*, const char*, const char*, int, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_spool_as_pdf");
}

int Kestrio::BE_COMMAND_manage_sap_profile(const char*, const char*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_COMMAND_manage_sap_profile");
}

int Kestrio::BE_ABAP_verify_table_in_api(const char*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_verify_table_in_api");
}

int Kestrio::BE_ABAP_direct_proc_get_failed_step(const char*, const char*, char*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_direct_proc_get_failed_step");
}

int Kestrio::BE_ABAP_track_list(ULVLIST_handle_typ*, ULVError*) {
    stub_traced("Kestrio::BE_ABAP_track_list");
    return 1;
}

int Kestrio::BE_ABAP_get_qid_list(const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::BE_ABAP_get_qid_list");
}

// Writes its own text at trace level 1 instead of calling stub_traced, but returns 1 like the
// other stubs and leaves the measurement structure unfilled.
int Kestrio::BE_ABAP_get_usage_measurments(BE_SAPR3_usage_measurement*, ULVError*) {
    BE_TRACE(1, "Function '%s' is not supported for XBP 1.0", "Kestrio::BE_ABAP_get_usage_measurments");
    return 1;
}

int Kestrio::BE_XBP_get_triggered_events_table(BE_SAPR3_JCO_table*, const char*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_XBP_get_triggered_events_table");
    return 1;
}

int Kestrio::BE_XBP_get_triggered_events_table_filtered(BE_SAPR3_JCO_table*, const char*, char*, const char*, const char*, ULVError*) {
    stub_traced("Kestrio::BE_XBP_get_triggered_events_table_filtered");
    return 1;
}

// No event is confirmed, so after the 1 the caller must still treat the events in the table as
// open.
int Kestrio::BE_XBP_confirm_events(BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_XBP_confirm_events");
    return 1;
}

int Kestrio::start_ip(char*, const char*, char*, char*, ULVError*) {
    stub_traced("Kestrio::start_ip");
    return 1;
}

int Kestrio::ip_list_get(const char*, const char*, const char*, const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::ip_list_get");
}

int Kestrio::ip_abort_scheduling(const char*, const char*, ULVError* err) {
    return stub_reported(err, "Kestrio::ip_abort_scheduling");
}

int Kestrio::ip_log_read(const char*, BE_SAPR3_ip_log*, ULVError* err) {
    return stub_reported(err, "Kestrio::ip_log_read");
}

// The status buffer is not written, so the 1 must be checked before the status is evaluated.
int Kestrio::ip_status_get(const char*, char*, ULVError*) {
    stub_traced("Kestrio::ip_status_get");
    return 1;
}

int Kestrio::get_back_job_details(const char*, char*, char*, ULVError*) {
    stub_traced("Kestrio::get_back_job_details");
    return 1;
}

// With no return value and no ULVError the caller cannot see that nothing was done. The buffer
// keeps its content, so it should hold a terminated string before the call.
void Kestrio::get_background_jobname_ext_NO(char*) {
    stub_traced("Kestrio::get_background_jobname_ext_NO");
}

// Answers -1, as BE_ABAP_job_list_in_use does, so a check for failure should test for non-zero and
// not for 1.
int Kestrio::reset_background_jobname() {
    stub_traced("Kestrio::reset_background_jobname");
    return -1;
}

// From here to pc_get_s_trigger come the root's answers for process chains. BW30B declares
// overrides for all of them, so a changed signature must be changed in both classes.
int Kestrio::pc_list_get(const char*, const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::pc_list_get");
}

// No chain is started and log_id is not written. The buffer must not be used afterwards as the key
// of a run in the status or log calls.
int Kestrio::start_pc(const char*, char*, const char*, ULVError*) {
    stub_traced("Kestrio::start_pc");
    return 1;
}

int Kestrio::schedule_pc(const char*, const char*, const char*, ULVError*) {
    stub_traced("Kestrio::schedule_pc");
    return 1;
}

int Kestrio::pc_log_read(const char*, const char*, BE_SAPR3_pc_log*, ULVError* err) {
    return stub_reported(err, "Kestrio::pc_log_read");
}

// Both output texts, status and manual abort, stay as the caller left them.
int Kestrio::pc_status_get(const char*, const char*, char*, char*, AttrList*, ULVError*) {
    stub_traced("Kestrio::pc_status_get");
    return 1;
}

int Kestrio::pc_processes_info_get(AttrList*, const char*, const char*, ULVLIST_handle_typ*, ULVError*) {
    stub_traced("Kestrio::pc_processes_info_get");
    return 1;
}

int Kestrio::pc_get_aggretgated_childs_status(const char*, const char*, char*, ULVLIST_handle_typ*, ULVError*) {
    stub_traced("Kestrio::pc_get_aggretgated_childs_status");
    return 1;
}

int Kestrio::pc_job_list_status_get(BE_SAPR3_JCO_table*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::pc_job_list_status_get");
    return 1;
}

int Kestrio::pc_job_children_get(const char*, const char*, const char*, int*, unsigned*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::pc_job_children_get");
    return 1;
}

int Kestrio::BE_XBP_pc_job_children_get(const char*, const char*, const char*, int*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::BE_XBP_pc_job_children_get");
    return 1;
}

int Kestrio::restart_pc(const char*, const char*, ULVError*) {
    stub_traced("Kestrio::restart_pc");
    return 1;
}

int Kestrio::pc_get_pc_list(const char*, const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::pc_get_pc_list");
}

// The failure code is 30 here and not the 1 of the neighbouring stubs, so a caller can tell this
// case apart but must not test for 1 alone.
int Kestrio::pc_remove_schedule(const char*, ULVError*) {
    stub_traced("Kestrio::pc_remove_schedule");
    return 30;
}

int Kestrio::pc_get_pc_job_list(const char*, const char*, const char*, const char*, const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) {
    stub_traced("Kestrio::pc_get_pc_job_list");
    return 1;
}

int Kestrio::pc_get_s_trigger(const char*, char*, ULVError*) {
    stub_traced("Kestrio::pc_get_s_trigger");
    return 1;
}

// The null pointer goes with the size 0 from get_def_prt_prm_type_sz, so a caller that uses the
// pair sees a description without fields.
const BE_RFC_field_desc* Kestrio::get_def_prt_prm_type() {
    stub_traced("Kestrio::get_def_prt_prm_type");
    return nullptr;
}

const BE_RFC_field_desc* Kestrio::get_def_archive_prm_type() {
    stub_traced("Kestrio::get_def_archive_prm_type");
    return nullptr;
}

// The 0 is a size and not a success code: it says that there is no archive structure, in line with
// the null from get_def_archive_prm_type.
int Kestrio::get_def_archive_prm_type_sz() {
    stub_traced("Kestrio::get_def_archive_prm_type_sz");
    return 0;
}

int Kestrio::get_def_prt_prm_type_sz() {
    stub_traced("Kestrio::get_def_prt_prm_type_sz");
    return 0;
}

// The int 1 from stub_reported converts to ULVRC, so the criteria operations fail with the same
// value as the int stubs and also leave the message in err.
ULVRC Kestrio::show_criteria_table(BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::show_criteria_table");
}

ULVRC Kestrio::clear_criteria_table(ULVError* err) {
    return stub_reported(err, "Kestrio::clear_criteria_table");
}

ULVRC Kestrio::replace_criteria_table(const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::replace_criteria_table");
}

ULVRC Kestrio::append_2_criteria_table(const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Kestrio::append_2_criteria_table");
}

// Returns null for every XBP version, so the result must be tested before it is used as text. The
// constructors accept it, because copy_field turns null into an empty string.
const char* Kestrio::get_xmi_ver_by_xbp(const char*) {
    stub_traced("Kestrio::get_xmi_ver_by_xbp");
    return nullptr;
}

// The runner of the agent's command utilities: flags and classification, the access token, the
// command text, and the dispatch of one run. The local actions are in ag_util_local.cpp; the
// server side is reached through the hooks (defaults below).
#include "runtime/agent/util/ag_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "runtime/comm/gm_scrty.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_state.h"

namespace {

// Runs one agent utility from an argument vector and hands back a result code and a text. A run
// reads the SaaS flags, traces the arguments, sets the debug level, maps the name to an id, builds
// a quoted command text while checking a -TOKEN, and then dispatches to a local action or, through
// the hooks, to the server. A refused run stops before the dispatch. The hooks and the access
// token are shared by all threads; the last name, the debug level, the command texts and the spare
// output buffer are kept per thread.
struct NameEntry {
    const char* name;
    AgUtilId id;
    AgentUtilityGroup group;
};

using G = AgentUtilityGroup;
// The group matters only in SaaS mode while the utilities are not enabled: free runs as it is,
// token runs once a matching -TOKEN was given, blocked is refused. is_free_group searches by id
// and takes the first entry, so two names sharing an id must share the group too.
constexpr NameEntry kNames[] = {
    {"QRNCREATE", AG_UTIL_ID_QRNCREATE, G::token},
    {"QRNCONTB", AG_UTIL_ID_QRNCONTB, G::token},
    {"TOLQCTLTB", AG_UTIL_ID_TOLQCTLTB, G::blocked},
    {"TOLQQRTAB", AG_UTIL_ID_TOLQQRTAB, G::blocked},
    {"AG_PING", AG_UTIL_ID_AG_PING, G::free},
    {"QRNLOADSET", AG_UTIL_ID_QRNLOADSET, G::blocked},
    {"QRNLDNRS", AG_UTIL_ID_QRNLDNRS, G::token},
    {"QRNSHOUT", AG_UTIL_ID_QRNSHOUT, G::token},
    {"QRNUDLY", AG_UTIL_ID_QRNUDLY, G::free},
    {"QRNPSM", AG_UTIL_ID_QRNPSM, G::blocked},
    {"QRNDEFINE", AG_UTIL_ID_QRNDEFINE, G::token},
    {"QRNORDER", AG_UTIL_ID_QRNORDER, G::token},
    {"QRNKILLJOB", AG_UTIL_ID_QRNKILLJOB, G::blocked},
    {"QRNVAR", AG_UTIL_ID_QRNVAR, G::token},
    {"QRNNODEGRP", AG_UTIL_ID_QRNNODEGRP, G::blocked},
    {"QRNSTVAR", AG_UTIL_ID_QRNSTVAR, G::token},
    {"QRNGRPDEF", AG_UTIL_ID_QRNGRPDEF, G::blocked},
    {"QRNLOG", AG_UTIL_ID_QRNLOG, G::blocked},
    {"QRNWHY", AG_UTIL_ID_QRNWHY, G::blocked},
    {"QRNSETOWN", AG_UTIL_ID_QRNSETOWN, G::blocked},
    {"QRNDEFTAB", AG_UTIL_ID_QRNDEFTAB, G::blocked},
    {"QRNDEFSUBTAB", AG_UTIL_ID_QRNDEFSUBTAB, G::blocked},
    {"QRNDEFFOLDER", AG_UTIL_ID_QRNDEFFOLDER, G::blocked},
    {"QRNDEFSUBFOLDER", AG_UTIL_ID_QRNDEFSUBFOLDER, G::blocked},
    {"QRNHOSTGRP", AG_UTIL_ID_QRNHOSTGRP, G::blocked},
    {"QRNAGGETCM", AG_UTIL_ID_QRNAGGETCM, G::free},
    {"QRNAGXALERT", AG_UTIL_ID_QRNAGXALERT, G::blocked},
    {"QRNGETCCP", AG_UTIL_ID_QRNGETCCP, G::token},
    {"CMUPDATE", AG_UTIL_ID_CMUPDATE, G::free},
    {"AG_CHG_COMM_OPT", AG_UTIL_ID_AG_CHG_COMM_OPT, G::blocked},
    {"AG_INTERNAL", AG_UTIL_ID_AG_INTERNAL, G::free},
};

// The built-in default of the access token, used while no "agent_util_token" file is set up.
constexpr char kDefaultToken[] = "Qx7#Lm2@Vr9!Kt4$";
static_assert(sizeof(kDefaultToken) == 17, "the access token has 16 characters");
constexpr const char* kTokenFile = "agent_util_token";

// g_token_mutex guards both this flag and g_token. An empty g_token after a read means there is no
// usable token, and equal_constant_time then refuses whatever it is compared with.
bool g_token_read = false;
std::string g_token;
std::mutex g_token_mutex;

// ---- The real server side ----------------------------------------------------------------------

void put_text(char* out, const char* text) {
    // out must have room for AG_UTIL_OUT_SIZE bytes, since the size is assumed here and not
    // passed; a longer text is cut and still terminated.
    std::snprintf(out, AG_UTIL_OUT_SIZE, "%s", text);
}

int default_exec(const char* command, const char* input_path, int raw_lines, char** out_text, std::size_t* out_size) {
    // The last argument has the opposite sense of raw_lines: a caller asking for raw lines passes
    // 0 on.
    return ag_util_exec_sized(command, out_text, out_size, input_path, raw_lines ? 0 : 1);
}
int default_ping(char** out_text, std::size_t* out_size) {
    DSECT_HEADER header;
    DSECT_MSG msg;
    int rc = AG_DSECT_pack_ping_dsect(&header, &msg);
    if (rc != 1) {
        OS_DIAG_trace("%s: the ping request could not be packed", "AG_UTIL_main_dynamic");
        // A packing failure must not reach the caller as success, so a code that happens to equal
        // AG_UTIL_RC_OK is turned into AG_UTIL_RC_FAIL.
        return rc == AG_UTIL_RC_OK ? AG_UTIL_RC_FAIL : rc;
    }
    unsigned seq = 1;
    rc = ag_util_send_utils_get_sized(&msg, out_text, out_size, "", &seq, &header, 0);
    // The message is deleted whether or not the send succeeded; the early return above needs no
    // delete because packing did not succeed there.
    AG_DSECT_message_delete(&msg);
    return rc;
}
int default_general(const char* subject, int argc, char** argv, char** out_text, std::size_t* out_size) {
    return ag_util_general_request_sized(subject, argv, argc, out_text, out_size);
}
int default_xalert(const char* component, const AgUtilXalertRequest* a) {
    return AG_ALERT_send_xalert_to_server(component, a->category, a->message_id, a->severity, a->message, 0);
}

constexpr AgUtilHooks kDefaultHooks{default_exec, default_ping, default_general, default_xalert};
// Read by every run without a lock, so AG_UTIL_set_hooks belongs before the runs start or between
// them.
AgUtilHooks g_hooks = kDefaultHooks;

// The utility name as it is looked up: at most 255 characters, trailing blanks dropped, in upper
// case; written into upper (256 bytes). Returns its length.
std::size_t normalise(const char* name, char* upper) {
    // Blanks are dropped after the cut at 255, and the terminator then lands at index 255 at the
    // latest, the last byte of upper. "qrnorder  " becomes "QRNORDER" with length 8; a null name
    // gives an empty text and length 0.
    std::size_t n = name != nullptr ? ::strnlen(name, 255) : 0;
    while (n > 0 && name[n - 1] == ' ') --n;
    for (std::size_t i = 0; i < n; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    upper[n] = '\0';
    return n;
}

// Compares exactly, so upper must have come through normalise. An empty text matches no entry,
// because its first character is the terminator.
const NameEntry* find_name(const char* upper) {
    for (const auto& e : kNames)
        if (e.name[0] == upper[0] && std::strcmp(upper, e.name) == 0) return &e;
    return nullptr;
}

bool equal_constant_time(const char* a, const std::string& b) {
    std::size_t la = std::strlen(a);
    // An empty b stands for "no access token available" and must match nothing, not even an empty
    // a.
    if (b.empty() || la != b.size()) return false;
    unsigned char diff = 0;
    // The differences of all characters are gathered instead of stopping at the first one, so the
    // time taken does not tell how many leading characters were right. A single differing pair
    // such as 'a' and 'b' leaves 3 in diff, and later equal pairs cannot clear it.
    for (std::size_t i = 0; i < la; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void read_token() {
    std::string dir = plat::state_root();
    int fd = plat::open_in_private_dir(dir, kTokenFile, O_RDONLY, 0);
    if (fd < 0) {
        // Only a file that does not exist selects the built-in token. A file that is there but
        // cannot be opened or is refused below leaves g_token empty, so that a broken setup does
        // not quietly fall back to the default.
        if (errno == ENOENT) {
            g_token = kDefaultToken;
        } else {
            OS_DIAG_trace("%s: '%s' cannot be opened (errno %d): no access token", "ag_util_access_token",
                          kTokenFile, errno);
        }
        return;
    }
    struct stat st{};
    char buf[64] = {};
    ssize_t n = -1;
    // The checks are made on the open descriptor, so they concern the very file that is read. Mode
    // 0600 passes; 0640 fails, since 0640 & 077 is 040. When a check fails n stays -1 and the
    // function ends after the close.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == geteuid())
        n = read(fd, buf, sizeof buf - 1);
    else
        OS_DIAG_trace("%s: '%s' is not a file of this account closed to others: no access token",
                      "ag_util_access_token", kTokenFile);
    close(fd);
    if (n < 0) return;
    std::string v(buf, static_cast<std::size_t>(n));
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    // Line ends were stripped first, so 16 characters plus a newline (17 bytes) are accepted. The
    // range excludes blanks and control characters, and an over-long file fails on its size
    // because up to 63 bytes are read.
    bool printable = v.size() == 16 &&
                     std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 127; });
    if (!printable) {
        OS_DIAG_trace("%s: '%s' does not hold 16 printable characters: no access token",
                      "ag_util_access_token", kTokenFile);
        return;
    }
    g_token = v;
}

}  // namespace

void AG_UTIL_set_hooks(const AgUtilHooks* hooks) {
    // Starting from the defaults means that a null member selects the default for that hook
    // instead of keeping an earlier replacement, and that a null hooks restores all four.
    g_hooks = kDefaultHooks;
    if (!hooks) return;
    if (hooks->exec) g_hooks.exec = hooks->exec;
    if (hooks->ping) g_hooks.ping = hooks->ping;
    if (hooks->general_request) g_hooks.general_request = hooks->general_request;
    if (hooks->send_xalert) g_hooks.send_xalert = hooks->send_xalert;
}

int AG_UTIL_general_request(const char* subject, int argc, char** argv) {
    // With the default hook the request goes out directly without output pointers, so no answer
    // buffer is taken. A replaced hook has an answer to write and needs the buffer below.
    if (g_hooks.general_request == default_general) {
        // Integer division leaves the utility name out of the count: argc 5 gives 2 pairs, and
        // argc 1 or less gives 0.
        unsigned pairs = argc > 1 ? static_cast<unsigned>(argc) / 2 : 0;
        return ag_util_general_data(subject, pairs, argv, argc, nullptr, nullptr, "13");
    }
    std::size_t size = AG_UTIL_OUT_SIZE;
    char* out = static_cast<char*>(std::calloc(size, 1));
    if (!out) return AG_UTIL_RC_NO_MEMORY;
    // The buffer and its size go by address, so the hook may hand back another buffer; out is
    // therefore read again afterwards, and whatever it then points to is freed here.
    int rc = g_hooks.general_request(subject, argc, argv, &out, &size);
    if (out && out[0]) OS_DIAG_TRACE(4, "%s: '%s' answered '%.500s'", "AG_UTIL_general_request", subject, out);
    std::free(out);
    return rc;
}

const char* ag_util_access_token() {
    std::lock_guard<std::mutex> lock(g_token_mutex);
    if (!g_token_read) {
        // Set before the read, so a failed read is not repeated on each call; the file is looked
        // at again after ag_util_access_token_reset.
        g_token_read = true;
        read_token();
    }
    // Points into the shared string, so a caller must be done with it before
    // ag_util_access_token_reset is called.
    return g_token.c_str();
}

void ag_util_access_token_reset() {
    std::lock_guard<std::mutex> lock(g_token_mutex);
    g_token.clear();
    g_token_read = false;
}

// ---- Flags and classification --------------------------------------------------------------------

void AG_UTIL_get_SaasMode_flags(int* saas, int* utils_enabled) {
    static const char* fn = "AG_UTIL_get_SaasMode_flags";
    *saas = GM_PARAM_is_SAAS_on();
    *utils_enabled = 0;
    // Outside SaaS mode utils_enabled stays 0 and has no effect. In SaaS mode each early return
    // below leaves it at 0, which keeps the restrictions of AG_UTIL_translate_param in force.
    if (!*saas) return;
    char value[GM_PARAM_GET_SIZE] = {};
    // Only the first character counts and it must be a capital: "YES" passes, "y" does not. The
    // setting alone does not enable the utilities; the stored token must match as well.
    if (GM_PARAM_get("CONFIG", "ENABLE_AGENT_UTIL", value) != 1 || value[0] != 'Y') return;
    if (GM_PARAM_load("PASSWRDS", GM_PARAM_LOAD_NOFORCE) != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to load passwords repository", fn);
        return;
    }
    char token[GM_PARAM_GET_SIZE] = {};
    if (GM_PARAM_get("PASSWRDS", "*UTIL_TOKEN", token) != 1) {
        OS_DIAG_TRACE(1, "%s: UTIL TOKEN not found in password repository. Possible manual removal of TOKEN value",
                      fn);
        return;
    }
    // The token is decrypted in place, so the same buffer holds the encrypted text first and the
    // clear text afterwards. The comparison runs only when the decryption reported success.
    if (GM_SCRTY_decrypt(0, token, static_cast<int>(AG_UTIL_TOKEN_MAX)) == 1 &&
        equal_constant_time(token, ag_util_access_token())) {
        *utils_enabled = 1;
        OS_DIAG_TRACE(3, "%s: Agent utilities are enable in SaaS mode due to %s=%s", fn, "ENABLE_AGENT_UTIL", value);
    } else {
        OS_DIAG_TRACE(1, "%s: Failed to decrypt UTIL TOKEN. Possible attempt to manually insert TOKEN value", fn);
    }
    // Wipes the clear text on the matching and the failing path alike; the returns above happen
    // before anything was decrypted.
    std::memset(token, 0, sizeof token);
}

namespace {

// The line "%s: name - '%s'   code - '%d'" at level 4, put together without the formatter: every
// run writes it.
void trace_name_code(const char* fn, const char* upper, int id) {
    char digits[24];
    OS_DIAG_trace_pieces(4, {fn, ": name - '", upper, "'   code - '", OS_DIAG_decimal_text(digits, id), "'"});
}

}  // namespace

int AG_UTIL_translate_param(const char* name, int saas, int utils_enabled, int token_allowed) {
    static const char* fn = "AG_UTIL_translate_param";
    // The name last looked up on this thread, as given, folded and found: a caller running the
    // same utility thousands of times neither folds nor searches it again.
    struct LastName {
        bool known = false;
        std::size_t given_length = 0;
        char given[256];
        char upper[256];
        const NameEntry* entry = nullptr;
    };
    static thread_local LastName last;
    const std::size_t given_length = name != nullptr ? ::strnlen(name, 255) : 0;
    // A null and an empty name both have length 0 and share one kept result. The text is compared
    // as given, before folding, so "qrnorder" after "QRNORDER" is looked up afresh and finds the
    // same entry. Keeping the entry pointer is possible because kNames is constant.
    if (!last.known || given_length != last.given_length ||
        (given_length > 0 && std::memcmp(name, last.given, given_length) != 0)) {
        normalise(name, last.upper);
        last.entry = find_name(last.upper);
        if (given_length > 0) std::memcpy(last.given, name, given_length);
        last.given_length = given_length;
        last.known = true;
    }
    const char* const upper = last.upper;
    const NameEntry* e = last.entry;
    int id = e ? e->id : AG_UTIL_ID_UNKNOWN;
    if (OS_DIAG_level_wanted(4)) trace_name_code(fn, upper, id);
    // The restricted case: the group decides. For the token group the id is returned before any
    // token was seen; token_allowed says only that a token may be offered, and run_utility refuses
    // the run later if none matched.
    if (saas && !utils_enabled) {
        OS_DIAG_TRACE(4, "%s: SaaS is ON, utilities are not enabled", fn);
        if (e && e->group == AgentUtilityGroup::token) {
            if (token_allowed) {
                OS_DIAG_TRACE(4, "%s: Agent utility '%s' is running in SaaS mode but requires token", fn, upper);
                return id;
            }
            OS_DIAG_TRACE(4, "%s: Agent utility '%s' token disallowed in SaaS mode. Utility is blocked", fn,
                          upper);
            return AG_UTIL_ID_BLOCKED;
        }
        if (e && e->group == AgentUtilityGroup::free) {
            OS_DIAG_TRACE(4, "%s: Agent utility '%s' is running in SaaS mode. No need for token", fn, upper);
            return id;
        }
        // Blocked entries and names not in the table both end here, so an unknown name gives
        // AG_UTIL_ID_BLOCKED in this mode and AG_UTIL_ID_UNKNOWN in the others. The caller's
        // message differs accordingly.
        OS_DIAG_TRACE(4, "%s: Agent utility '%s' is not supported in SaaS mode", fn, upper);
        return AG_UTIL_ID_BLOCKED;
    }
    // The one entry with a rule of its own: it runs in SaaS mode only, with a token or with the
    // utilities enabled.
    if (!saas && id == AG_UTIL_ID_QRNLDNRS) {
        OS_DIAG_TRACE(4, "%s: Agent utility '%s' is blocked in OnPrem mode", fn, upper);
        return AG_UTIL_ID_BLOCKED;
    }
    return id;
}

// ---- One run --------------------------------------------------------------------------------------

namespace {

bool is_free_group(int id) {
    for (const auto& e : kNames)
        if (e.id == id) return e.group == AgentUtilityGroup::free;
    // An id that is in no entry, such as the unknown one, counts as not free and so falls under
    // the token check.
    return false;
}

// -1 means "no usable number" and makes set_trace_level go on to its next source. "3" gives 3,
// while "", "-1" and "3 " give -1, since every character must be a digit.
int non_negative_number(const char* text) {
    if (!text[0]) return -1;
    for (const char* p = text; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
    return std::atoi(text);
}

void set_trace_level(int argc, char** argv, const unsigned char* is_value) {
    // The level of CONFIG, looked up again only when the thread's tables have changed since.
    struct Kept {
        bool known = false;
        std::uint64_t generation = 0;
        int level = -1;
    };
    static thread_local Kept kept;
    // CONFIG is asked for UTDBGLVL first and for DBGLVL only when that is missing or no number. A
    // result of -1 is kept as well, so an absent setting costs no new lookup until the tables
    // change.
    if (!kept.known || kept.generation != GM_PARAM_cache_generation()) {
        char value[GM_PARAM_GET_SIZE] = {};
        int found = -1;
        int rc = GM_PARAM_get("CONFIG", "UTDBGLVL", value);
        if (rc == 1) found = non_negative_number(value);
        if (found < 0) {
            rc = GM_PARAM_get("CONFIG", "DBGLVL", value);
            if (rc == 1) found = non_negative_number(value);
        }
        kept.level = found;
        // Taken after the lookups: if they changed the tables themselves, the next run still sees
        // the same generation and uses the kept level.
        kept.generation = GM_PARAM_cache_generation();
        // Kept only while CONFIG is there (found or not found): a table not loaded is tried again.
        kept.known = rc == GM_RC_OK || rc == GM_RC_END;
    }
    int level = kept.level;
    if (level < 0) {
        OS_MSG_print("Debug level will be set to %s\n", "0");
        level = 0;
    }
    // The first -DBGLVL option with an entry behind it overrides CONFIG for this run and is not
    // stored in kept. One standing last has no value and is passed over, and an entry marked as a
    // value is not taken for the option.
    for (int i = 1; i + 1 < argc; ++i) {
        if ((is_value && is_value[i]) || argv[i][0] != '-' || argv[i][1] != 'D' ||
            std::strcmp(argv[i], "-DBGLVL") != 0) {
            continue;
        }
        level = std::atoi(argv[i + 1]);
        break;
    }
    OS_DIAG_set_debug_level(level);
}

// text equals word (upper case) in any case; the first letter is compared first, since most
// entries are no such word, and the word as written before the case-blind compare.
bool is_word(const char* text, const char* word) {
    // Clearing bit 0x20 turns a small letter into its capital ('t' 0x74 becomes 'T' 0x54), so word
    // must begin with a capital letter. An empty text fails at this first test.
    return (text[0] & ~0x20) == word[0] && (std::strcmp(text, word) == 0 || ::strcasecmp(text, word) == 0);
}

// "Parm <i>:'" of every entry a vector can have, made once.
struct ParmHeads {
    // Holds "Parm ", up to four digits, ":'" and the terminator: 5 + 4 + 2 + 1 = 12. A larger
    // AG_UTIL_ARGV_MAX with five-digit indexes would need more room.
    static constexpr std::size_t kRoom = 12;
    char text[AG_UTIL_ARGV_MAX][kRoom];
    unsigned char length[AG_UTIL_ARGV_MAX];
    ParmHeads() {
        for (int i = 0; i < AG_UTIL_ARGV_MAX; ++i) {
            length[i] = static_cast<unsigned char>(std::snprintf(text[i], sizeof text[i], "Parm %d:'", i));
        }
    }
};
const ParmHeads& parm_heads() {
    static const ParmHeads heads;
    return heads;
}

// The line "Parm %d:'%s'" of entry i at level 3, put together without the formatter.
void trace_parm(int i, const char* shown, std::size_t length) {
    if (i >= 0 && i < AG_UTIL_ARGV_MAX && length < 2048) {
        const ParmHeads& heads = parm_heads();
        // The text is written where the line goes; the head's whole room is copied at once.
        char* const out = OS_DIAG_line_begin(3, ParmHeads::kRoom + length + 1);
        if (out == nullptr) return;
        // Copying a fixed 12 bytes is cheaper than copying the exact length. The text then
        // overwrites what lies behind the real head: for "Parm 7:'" it starts at offset 8.
        std::memcpy(out, heads.text[i], ParmHeads::kRoom);
        std::size_t n = heads.length[i];
        std::memcpy(out + n, shown, length);
        n += length;
        out[n++] = '\'';
        OS_DIAG_line_end(n);
        return;
    }
    char digits[24];
    OS_DIAG_trace_pieces(3, {"Parm ", OS_DIAG_decimal_text(digits, i), ":'", std::string_view(shown, length), "'"});
}

constexpr std::size_t kUnknownLength = static_cast<std::size_t>(-1);

// "Parm %d:'%s'" for every entry, never a -TOKEN nor its value; a value after a private option
// prints as "Private Data".
// shown, when given, holds the caller's texts of the entries. An order traces some thirty of
// these lines: they are decided first and then written into the trace buffer in one go.
// Where an entry is traced as it stands, its length goes to known[i] for the command text.
// given_lengths, when given with given, holds the lengths of its texts.
void trace_args(int argc, char** argv, const unsigned char* is_value, const char* const* given,
                const std::size_t* given_lengths, std::size_t* known) {
    // Returning here leaves known untouched, so build_command measures each argument itself.
    if (!OS_DIAG_level_wanted(3)) return;
    // The lines go out one right after another: the clock is read once for them.
    const OS_DIAG_stamp_hold hold;
    int index[AG_UTIL_ARGV_MAX];
    const char* text[AG_UTIL_ARGV_MAX];
    std::size_t length[AG_UTIL_ARGV_MAX];
    int lines = 0;
    std::size_t total = 0;
    for (int i = 0; i < argc && i < AG_UTIL_ARGV_MAX; ++i) {
        bool option = !(is_value && is_value[i]);
        // The extra increment skips the value along with the option. The test ignores case, so
        // "-token" is hidden as well; an entry marked as a value is not taken for the option.
        if (option && argv[i][0] == '-' && is_word(argv[i] + 1, "TOKEN")) {
            ++i;
            continue;
        }
        const char* shown = argv[i];
        // Texts given by the caller are written as they stand, without the checks for private
        // options below, so the caller must already have masked what may not be shown.
        if (given != nullptr) {
            shown = given[i];
        } else if (i > 0 && argv[i - 1][0] == '-' && !(is_value && is_value[i - 1])) {
            // The entry before this one is an option, and its name without the '-' decides whether
            // the value may be shown.
            shown = ULVAPI_UTILS_traceable_value(nullptr, argv[i - 1] + 1, argv[i]);
        } else if (i > 1 && argv[i - 2][0] == '-' && is_word(argv[i - 2] + 1, "AUTOEDIT")) {
            // -AUTOEDIT takes a name and a value, so the value stands two entries behind the
            // option and the variable name between them decides. The leading "%%" is dropped
            // first: "%%PWD" is asked about as "PWD".
            const char* name = argv[i - 1];
            if (std::strncmp(name, "%%", 2) == 0) name += 2;
            shown = ULVAPI_UTILS_traceable_value(nullptr, name, argv[i]);
        }
        index[lines] = i;
        text[lines] = shown;
        length[lines] = given != nullptr && given_lengths != nullptr ? given_lengths[i] : std::strlen(shown);
        // The pointers are compared, not the texts: a masked or substituted text has another
        // length, which must not be used for the real argument.
        if (shown == argv[i]) known[i] = length[lines];
        // An upper bound for the line without the common line head: a "Parm" head has at most 11
        // characters, and the closing quote and the newline add 2, which makes 13 = kRoom + 1
        // besides the text.
        total += ParmHeads::kRoom + length[lines] + 1;
        ++lines;
    }
    OS_DIAG_line_room room;
    if (lines > 0 && OS_DIAG_lines_begin(3, static_cast<std::size_t>(lines), total, &room)) {
        const ParmHeads& heads = parm_heads();
        constexpr std::size_t kHeadCopy = 32;   // a head up to this long is copied in one piece
        char* p = room.at;
        for (int k = 0; k < lines; ++k) {
            if (room.head_length <= kHeadCopy) {
                std::memcpy(p, room.head, kHeadCopy);
            } else {
                std::memcpy(p, room.head, room.head_length);
            }
            p += room.head_length;
            std::memcpy(p, heads.text[index[k]], ParmHeads::kRoom);
            p += heads.length[index[k]];
            OS_DIAG_copy(p, text[k], length[k]);
            p += length[k];
            *p++ = '\'';
            *p++ = '\n';
        }
        OS_DIAG_lines_end(p, static_cast<std::size_t>(lines));
        return;
    }
    // Used when the room for all lines together was not granted; each line is then begun on its
    // own.
    for (int k = 0; k < lines; ++k) trace_parm(index[k], text[k], length[k]);
}

bool readable_file(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// A command text built in place: room for the longest command is taken once and kept.
class CommandText {
public:
    CommandText() = default;
    CommandText(const CommandText&) = delete;
    CommandText& operator=(const CommandText&) = delete;
    ~CommandText() { delete[] text_; }
    // false when the room cannot be had.
    bool start(const char* name, std::size_t length) {
        // The extra byte is for the terminator, so a name that fills all AG_UTIL_CMD_MAX
        // characters still fits. The room stays with the object and is used again by later
        // commands.
        if (text_ == nullptr) text_ = new (std::nothrow) char[AG_UTIL_CMD_MAX + 1];
        if (text_ == nullptr) return false;
        std::memcpy(text_, name, length);
        size_ = length;
        text_[size_] = '\0';
        return true;
    }
    // Appends " \"<arg>\"" with each '"' of arg escaped; escaped is its length after escaping,
    // and the caller has made sure the whole fits below AG_UTIL_CMD_MAX.
    void append_quoted(const char* arg, std::size_t length, std::size_t escaped) {
        char* p = text_ + size_;
        *p++ = ' ';
        *p++ = '"';
        // Equal lengths mean there is no '"' to escape, so the text goes over in one piece.
        // Otherwise it is copied up to its terminator, which arg must therefore have.
        if (escaped == length) {
            OS_DIAG_copy(p, arg, length);
            p += length;
        } else {
            for (const char* q = arg; *q; ++q) {
                if (*q == '"') *p++ = '\\';
                *p++ = *q;
            }
        }
        *p++ = '"';
        *p = '\0';
        size_ = static_cast<std::size_t>(p - text_);
    }
    // Empties the text but keeps the room for the next command.
    void clear() {
        size_ = 0;
        if (text_ != nullptr) text_[0] = '\0';
    }
    std::size_t size() const { return size_; }
    const char* c_str() const { return text_ != nullptr ? text_ : ""; }

private:
    char* text_ = nullptr;
    std::size_t size_ = 0;
};

// What build_command leaves for the rest of the run. command holds the name and the quoted
// arguments; short_command, the name with an input file marker, is sent in its place when
// input_path is set. token_ok turns true only for a -TOKEN that matched the access token.
struct Built {
    int rc = AG_UTIL_RC_OK;
    CommandText command;
    std::string short_command;
    std::string input_path;
    bool token_ok = false;
};

// known[i], unless kUnknownLength, is the length of entry i.
void build_command(int argc, char** argv, const unsigned char* is_value, const std::size_t* known, int saas,
                   int enabled, char* out, Built& b) {
    static const char* fn = "AG_UTIL_main_dynamic";
    const std::size_t name_length = ::strnlen(argv[0], AG_UTIL_CMD_MAX);
    if (!b.command.start(argv[0], name_length)) {
        OS_DIAG_trace("%s: ERROR: Memory allocation failed", fn);
        put_text(out, "Memory allocation failed\n");
        b.rc = AG_UTIL_RC_FAIL;
        return;
    }
    // The name is cut at 100 characters here, while command holds it up to AG_UTIL_CMD_MAX.
    b.short_command.assign(argv[0], name_length < 100 ? name_length : 100);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // The caller's mark says that this entry is a value, so one such as "-TOKEN" that is
        // really data is quoted into the command instead of being read as an option.
        bool marked = is_value && is_value[i];
        if (!marked && arg[0] == '-' && arg[1] != '\0') {
            if (is_word(arg + 1, "INPUT_FILE")) {
                // A path that is missing, too long or unreadable leaves input_path empty, and
                // perform then sends the full command. In either case only the option is left out
                // of command here; the next turn of the loop handles the path entry like an
                // argument of its own.
                if (i + 1 < argc && std::strlen(argv[i + 1]) <= AG_UTIL_INPUT_PATH_MAX && readable_file(argv[i + 1])) {
                    b.input_path = argv[i + 1];
                    b.short_command += " \"-INPUT_FILE\"\n";
                }
                continue;
            }
            if (is_word(arg + 1, "TOKEN")) {
                // Restricted SaaS mode is the case in which the token decides. A token that is too
                // long, cannot be decrypted or differs does not end the build: token_ok stays
                // false and run_utility refuses the run if the utility needs it. Option and value
                // are both kept out of the command.
                if (saas && !enabled && i + 1 < argc) {
                    ++i;
                    char work[AG_UTIL_TOKEN_MAX + 1] = {};
                    if (std::strlen(argv[i]) > AG_UTIL_TOKEN_MAX) {
                        OS_DIAG_TRACE(1, "%s: Failed to decrypt token", fn);
                        continue;
                    }
                    // The length was checked just above, so the text and its terminator fit into
                    // work. A copy is decrypted because the decryption overwrites its input and
                    // argv must stay as it was.
                    std::strcpy(work, argv[i]);
                    if (ag_util_decrypt_wrap(work, sizeof work) == 1) {
                        if (equal_constant_time(work, ag_util_access_token())) {
                            b.token_ok = true;
                            OS_DIAG_TRACE(5, "%s: Secure token is OK", fn);
                        }
                    } else {
                        OS_DIAG_TRACE(1, "%s: Failed to decrypt token", fn);
                    }
                    // Wipes the clear text whether the token matched or not.
                    std::memset(work, 0, sizeof work);
                    continue;
                }
                // The utilities are already enabled, so the token is not needed; it is dropped
                // with its value and does not reach the server.
                if (saas && enabled && i + 1 < argc) {
                    ++i;
                    continue;
                }
                // Reached outside SaaS mode, and in SaaS mode when -TOKEN is the last entry and
                // has no value.
                put_text(out, "Incorrect token usage in non SaaS mode or missing token value.\n");
                b.rc = AG_UTIL_RC_FAIL;
                return;
            }
        }
        // The argument goes in quoted, each '"' escaped.
        const std::size_t length = known[i] != kUnknownLength ? known[i] : std::strlen(arg);
        // Each '"' costs one more character for its backslash: a"b has length 3 and escaped 4. The
        // length is worked out before anything is written, so a refused argument leaves the
        // command as it was.
        std::size_t escaped = length;
        const char* const end = arg + length;
        const char* quote = static_cast<const char*>(std::memchr(arg, '"', length));
        while (quote != nullptr) {
            ++escaped;
            quote = static_cast<const char*>(std::memchr(quote + 1, '"', static_cast<std::size_t>(end - quote - 1)));
        }
        if (escaped > AG_UTIL_ARG_MAX) {
            std::snprintf(out, AG_UTIL_OUT_SIZE, "Argument %d is longer than %zu characters after escaping\n", i,
                          AG_UTIL_ARG_MAX);
            b.rc = AG_UTIL_RC_FAIL;
            return;
        }
        // The 3 stands for the blank and the two enclosing quotes. With "QRNORDER" (8) and a"b (4
        // escaped) the command grows to 8 + 4 + 3 = 15 characters. append_quoted relies on this
        // test and makes none of its own.
        if (b.command.size() + escaped + 3 >= AG_UTIL_CMD_MAX) {
            std::snprintf(out, AG_UTIL_OUT_SIZE, "The length of arguments exceeds %ld bytes\n",
                          static_cast<long>(AG_UTIL_CMD_MAX));
            b.rc = AG_UTIL_RC_FAIL;
            return;
        }
        b.command.append_quoted(arg, length, escaped);
    }
}

// A path that cannot be built counts as no marker, so the update is then let through.
bool overload_marker_exists() {
    char name[OS_FILE_PATH_SIZE] = "OVERLOAD_INDICATOR";
    char full[OS_FILE_PATH_SIZE] = {};
    char file[OS_FILE_PATH_SIZE] = {};
    if (OS_FILE_build_filetype(name, 0, full, file, 44) != 1) return false;
    return OS_FILE_check_existence(full, 0) == 1;
}

int perform(int id, int argc, char** argv, const Built& b, char** out_text, std::size_t* out_size) {
    switch (id) {
    case AG_UTIL_ID_AG_PING: {
        int rc = g_hooks.ping(out_text, out_size);
        if (rc == AG_UTIL_RC_OK) {
            // The server's answer is replaced by a fixed text. *out_size is used because the hook
            // may have handed back a buffer of another size.
            std::memset(*out_text, 0, *out_size);
            std::strcpy(*out_text, "Server is alive.");
        }
        return rc;
    }
    case AG_UTIL_ID_QRNAGGETCM:
        // Passes argv itself, since run_utility builds no command text for this utility.
        return g_hooks.general_request("RefreshCmList", argc, argv, out_text, out_size);
    case AG_UTIL_ID_QRNAGXALERT: {
        AgUtilXalertRequest alert{};
        int rc = ag_util_parse_xalert_args(argc, argv, &alert, out_text);
        // The alert is sent only when its arguments were parsed; otherwise the parser's code goes
        // back, and the parser has out_text for its message.
        return rc == AG_UTIL_RC_OK ? g_hooks.send_xalert("QRN_AGENT", &alert) : rc;
    }
    case AG_UTIL_ID_AG_CHG_COMM_OPT:
        return ag_util_change_comm_opt(argc, argv, out_text);
    case AG_UTIL_ID_AG_INTERNAL:
        return ag_util_iternal(argc, argv, out_text);
    default:
        break;
    }
    // While the marker file exists in SaaS mode, the update is turned away here and no request
    // goes to the server.
    if (id == AG_UTIL_ID_CMUPDATE && GM_PARAM_is_SAAS_on() && overload_marker_exists()) {
        put_text(*out_text, "Due to overload do not send cmupdate.\n");
        return AG_UTIL_RC_FAIL;
    }
    bool input = !b.input_path.empty();
    // With an input file the short command goes out together with the path, otherwise the full
    // command with an empty path. CMUPDATE is the one utility that asks for raw lines.
    int rc = g_hooks.exec(input ? b.short_command.c_str() : b.command.c_str(), input ? b.input_path.c_str() : "",
                          id == AG_UTIL_ID_CMUPDATE, out_text, out_size);
    // The hint goes to standard output, not into the output text. A timeout is left out, as the
    // length of the command does not explain it, and the length counted includes quotes and
    // backslashes.
    if (rc != AG_UTIL_RC_OK && rc != AG_UTIL_RC_TIMEOUT && b.command.size() > 1000) {
        std::printf("Server failed to perform your request.\nIn case you passed a command line containing more "
                    "than 1000 characters try to use '-input_file' option\n");
        std::fflush(stdout);
    }
    return rc;
}

// The runner. The output text handed to a caller is zero-filled; one that stays inside
// AG_UTIL_main, which copies only the text up to its end, is only emptied (every writer ends what
// it writes).
// A buffer of AG_UTIL_OUT_SIZE bytes given by the caller (kept from an earlier run) is used in
// place of a new one; *final_size, when asked for, receives the size of the buffer handed back.
int run_utility(int argc, char** argv, const unsigned char* is_value, char** out_text, bool zero_filled,
                char* given = nullptr, std::size_t* final_size = nullptr, const char* const* shown = nullptr,
                const std::size_t* shown_lengths = nullptr) {
    static const char* fn = "AG_UTIL_main_dynamic";
    *out_text = nullptr;
    int saas = 0, enabled = 0;
    AG_UTIL_get_SaasMode_flags(&saas, &enabled);
    std::size_t size = AG_UTIL_OUT_SIZE;
    // Reports the size on every return below. It holds a reference, so a size changed by perform
    // is the one reported; it is declared after size and is therefore destroyed before it.
    struct SizeReport {
        std::size_t* to;
        const std::size_t& size;
        ~SizeReport() {
            if (to != nullptr) *to = size;
        }
    } report{final_size, size};
    char* out = given != nullptr ? given
                                 : static_cast<char*>(zero_filled ? std::calloc(size, 1) : std::malloc(size));
    // *out_text is still null here, which tells the caller that there is no text to read or
    // release.
    if (!out) {
        OS_DIAG_trace("%s: ERROR: Memory allocation failed", fn);
        return AG_UTIL_RC_FAIL;
    }
    // malloc and a kept buffer bring old bytes with them, so the text is emptied before any return
    // can hand it out.
    out[0] = '\0';
    *out_text = out;
    if (argc < 1 || !argv || !argv[0]) {
        put_text(out, "Unsupported utility: ''.");
        return AG_UTIL_RC_FAIL;
    }
    // Must come before the tables sized AG_UTIL_ARGV_MAX are filled; the fill of known just below
    // runs to argc without a check of its own.
    if (argc > AG_UTIL_ARGV_MAX) {
        std::snprintf(out, size, "More than %d arguments are not supported\n", AG_UTIL_ARGV_MAX);
        return AG_UTIL_RC_FAIL;
    }
    std::size_t known[AG_UTIL_ARGV_MAX];
    std::fill_n(known, argc, kUnknownLength);
    // Runs before set_trace_level, so the arguments are traced at the level already in force, and
    // a -DBGLVL among them takes effect for the steps after it.
    trace_args(argc, argv, is_value, shown, shown_lengths, known);
    set_trace_level(argc, argv, is_value);
    int id = AG_UTIL_translate_param(argv[0], saas, enabled, 1);
    int rc = AG_UTIL_RC_OK;
    // The texts are built in the thread's kept strings, so that a caller running thousands of
    // utilities takes no memory for each; a run inside a run builds its own.
    static thread_local Built kept;
    static thread_local bool kept_in_use = false;
    Built own;
    // A hook may start another utility on this thread while the kept strings still hold this run's
    // command; that inner run finds them in use and takes own instead.
    const bool use_kept = !kept_in_use;
    Built& b = use_kept ? kept : own;
    // Gives the kept strings back on every way out. An inner run has active false, so its end does
    // not release what the outer run is still using.
    struct Release {
        bool active;
        ~Release() {
            if (active) kept_in_use = false;
        }
    } release{use_kept};
    if (use_kept) {
        kept_in_use = true;
        b.rc = AG_UTIL_RC_OK;
        b.command.clear();
        b.short_command.clear();
        b.input_path.clear();
        b.token_ok = false;
    }
    if (id == AG_UTIL_ID_BLOCKED) {
        put_text(out, "This Agent utility is for internal use only...\n");
        rc = AG_UTIL_RC_FAIL;
    } else if (id != AG_UTIL_ID_QRNAGGETCM) {
        build_command(argc, argv, is_value, known, saas, enabled, out, b);
        rc = b.rc;
    }
    // The token check that AG_UTIL_translate_param put off. In restricted SaaS mode QRNORDER
    // without a matching -TOKEN is refused here, while QRNUDLY passes because its group is free.
    // It has to follow build_command, which sets token_ok.
    if (rc == AG_UTIL_RC_OK && id != AG_UTIL_ID_UNKNOWN && saas && !enabled && !b.token_ok && !is_free_group(id)) {
        put_text(out, "This Agent utility is limited for internal use only...\n");
        rc = AG_UTIL_RC_FAIL;
    }
    if (rc == AG_UTIL_RC_OK) {
        if (id == AG_UTIL_ID_UNKNOWN) {
            std::snprintf(out, size, "Unsupported utility: '%s'.", argv[0]);
            rc = AG_UTIL_RC_FAIL;
        } else {
            // The hooks get out_text and size by address and may exchange the buffer, so out must
            // not be used after this call.
            rc = perform(id, argc, argv, b, out_text, &size);
        }
    }
    if (OS_DIAG_level_wanted(3)) {
        char digits[24];
        OS_DIAG_trace_pieces(3, {fn, ": Exiting. rc = ", OS_DIAG_decimal_text(digits, rc)});
    }
    return rc;
}

}  // namespace

int AG_UTIL_main_marked(int argc, char** argv, const unsigned char* is_value, char** out_text) {
    return run_utility(argc, argv, is_value, out_text, true);
}

namespace {

// The output text the thread's last AG_UTIL_main_marked_text run handed out, and a buffer of the
// first size kept from an earlier run, so that a caller running thousands of utilities does not
// take and give back a large block of memory for each.
struct TextCache {
    // Kept just to recognise the buffer when it comes back; it belongs to the caller until
    // AG_UTIL_text_release, so the destructor frees the spare one and leaves this alone.
    char* lent = nullptr;
    std::size_t lent_size = 0;
    char* spare = nullptr;
    TextCache() = default;
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    ~TextCache() { std::free(spare); }
};
thread_local TextCache t_text;

}  // namespace

int AG_UTIL_main_marked_text(int argc, char** argv, const unsigned char* is_value, char** out_text) {
    return AG_UTIL_main_shown_text(argc, argv, is_value, nullptr, nullptr, out_text);
}

int AG_UTIL_main_shown_text(int argc, char** argv, const unsigned char* is_value, const char* const* shown,
                            const std::size_t* shown_lengths, char** out_text) {
    TextCache& cache = t_text;
    char* given = cache.spare;
    // The spare buffer is taken out of the cache before the run, so that a run started inside this
    // one cannot be given the same memory.
    cache.spare = nullptr;
    cache.lent = nullptr;
    std::size_t size = 0;
    const int rc = run_utility(argc, argv, is_value, out_text, false, given, &size, shown, shown_lengths);
    cache.lent = *out_text;
    cache.lent_size = size;
    return rc;
}

void AG_UTIL_text_release(char* text) {
    TextCache& cache = t_text;
    // A buffer is kept only when it is the one last lent, still has the first size and the spare
    // place is free. A buffer the run exchanged for one of another size is freed, because the next
    // run would take it to hold AG_UTIL_OUT_SIZE bytes.
    const bool kept = text != nullptr && text == cache.lent && cache.lent_size == AG_UTIL_OUT_SIZE &&
                      cache.spare == nullptr;
    if (text == cache.lent) cache.lent = nullptr;
    if (kept) {
        cache.spare = text;
        return;
    }
    std::free(text);
}

int AG_UTIL_main_dynamic(int argc, char** argv, char** out_text) {
    return AG_UTIL_main_marked(argc, argv, nullptr, out_text);
}

int AG_UTIL_main(int argc, char** argv, char* out, unsigned out_size) {
    if (out && out_size) std::memset(out, 0, out_size);
    char* text = nullptr;
    int rc = run_utility(argc, argv, nullptr, &text, false);
    if (text && out && out_size) {
        // out was zeroed above and at most out_size - 1 characters are copied, so the result is
        // terminated even when cut: with out_size 10 a text of 16 characters gives its first 9.
        std::size_t n = strnlen(text, out_size - 1);
        std::memcpy(out, text, n);
    }
    std::free(text);
    return rc;
}

// ---- The -TOKEN decryption through the agent's runtime module ----------------------------------

int ag_util_decrypt_wrap(char* value, unsigned size) {
    static const char* fn = "ag_util_decrypt_wrap";
    char name[OS_FILE_PATH_SIZE] = "GLOBAL";
    char full[OS_FILE_PATH_SIZE] = {};
    char file[OS_FILE_PATH_SIZE] = {};
    if (OS_FILE_build_filetype(name, 0, full, file, OS_FILE_TYPE_DLL) != 1) return AG_UTIL_RC_FAIL;
    void* handle = nullptr;
    char err[256] = {};
    if (OS_LIB_attach(&handle, full, err) != 1) {
        OS_DIAG_TRACE(1, "%s: Could not attach to '%s'", fn, full);
        return AG_UTIL_RC_FAIL;
    }
    void* sym = nullptr;
    if (OS_LIB_resolve_function(handle, "GM_SCRTY_decrypt", &sym, err) != 1 || !sym) {
        OS_DIAG_TRACE(1, "%s: Function 'GM_SCRTY_decrypt' could not be resolved", fn);
        // Every return after a successful attach detaches the module first, so no handle stays
        // open.
        OS_LIB_detach(handle);
        return AG_UTIL_RC_FAIL;
    }
    auto decrypt = reinterpret_cast<int (*)(int, char*, int)>(sym);
    // The decryption writes up to size characters and the terminator behind them.
    if (size < 2) {
        OS_LIB_detach(handle);
        return AG_UTIL_RC_FAIL;
    }
    // One less than size is passed because of that terminator: build_command's buffer of
    // AG_UTIL_TOKEN_MAX + 1 bytes gives AG_UTIL_TOKEN_MAX. The clear text replaces the encrypted
    // one in value, and the caller has to wipe it.
    int rc = decrypt(0, value, static_cast<int>(size) - 1);
    OS_LIB_detach(handle);
    return rc == 1 ? AG_UTIL_RC_OK : AG_UTIL_RC_FAIL;
}

// The job extractor. The rule file is read strictly, line by line, every key in its place; each
// cycle selects SAP jobs per condition and writes a job row for the first rule that fits each.
#include "extract/be_extract.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/be_common.h"
#include "extract/be_table.h"
#include "common/be_trace.h"
#include "extract/be_xt_common.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/os/os_file.h"

// The order is part of the file format: read_conditions asks for the keys one after another in
// this order, and a key's position is also its index in the selection array. The enum Index names
// the same positions, so FROM_DATE, the fifth entry, is kCondFromDate with value 4. The number is
// the longest value accepted.
const BE_EXT_key BE_EXT_condition_keys[BE_EXT_CONDITION_KEYS] = {
    {"JOBNAME", 32, false},  {"JOBCOUNT", 8, false},  {"JOBGROUP", 12, false}, {"USERNAME", 12, false},
    {"FROM_DATE", 8, false}, {"FROM_TIME", 6, false}, {"TO_DATE", 8, false},   {"TO_TIME", 6, false},
    {"NO_DATE", 1, false},   {"WITH_PRED", 1, false}, {"EVENTID", 32, false},  {"EVENTPARM", 64, false},
    {"PRELIM", 1, false},    {"SCHEDULED", 1, false}, {"READY", 1, false},     {"RUNNING", 1, false},
    {"FINISHED", 1, false},  {"ABORTED", 1, false},
};

// As with the condition keys, the order is both the order in the file and the index into criteria.
// JOBNAME and JOBCOUNT must stay at 0 and 1, where kRuleJobname and kRuleJobcount expect them. The
// entries marked true are compared as whole numbers, the others as wildcard patterns.
const BE_EXT_key BE_EXT_rule_keys[BE_EXT_RULE_KEYS] = {
    {"JOBNAME", 32, false},    {"JOBCOUNT", 8, false},   {"STEPCOUNT", 30, true},  {"SDLSTRTDT", 8, false},
    {"SDLSTRTTM", 6, false},   {"BTCSYSTEM", 32, false}, {"SDLDATE", 8, false},    {"SDLTIME", 6, false},
    {"SDLUNAME", 12, false},   {"LASTCHDATE", 8, false}, {"LASTCHTIME", 6, false}, {"LASTCHNAME", 12, false},
    {"RELDATE", 8, false},     {"RELTIME", 6, false},    {"RELUNAME", 12, false},  {"STRTDATE", 8, false},
    {"STRTTIME", 6, false},    {"ENDDATE", 8, false},    {"ENDTIME", 6, false},    {"PERIODIC", 1, false},
    {"STATUS", 1, false},      {"AUTHCKNAM", 12, false}, {"AUTHCKMAN", 3, false},  {"SUCCNUM", 30, true},
    {"PREDNUM", 30, true},     {"LASTSTRTDT", 8, false}, {"LASTSTRTTM", 6, false}, {"WPNUMBER", 30, true},
    {"WPPROCID", 30, true},    {"EVENTID", 32, false},   {"EVENTPARM", 64, false}, {"JOBCLASS", 1, false},
    {"CALENDARID", 2, false},  {"EXECSERVER", 20, false}, {"REAXSERVER", 20, false},
};

namespace {

constexpr const char* kRuleFile = "cm\\SAP\\data\\extract_rules.dat";
// Lines are read with at most this many characters; a longer one is read as two.
constexpr int kLineMax = 2111;

// Must follow BE_EXT_condition_keys entry by entry: a key inserted there without its name here
// would shift the values that process_condition hands to the job selection.
enum Index : int {
    kCondJobname = 0, kCondJobcount, kCondJobgroup, kCondUsername, kCondFromDate, kCondFromTime, kCondToDate,
    kCondToTime, kCondNoDate, kCondWithPred, kCondEventId, kCondEventParm, kCondPrelim, kCondScheduled,
    kCondReady, kCondRunning, kCondFinished, kCondAborted,
};
constexpr int kRuleJobname = 0;
constexpr int kRuleJobcount = 1;

// ---- The rule file reader -------------------------------------------------------------------

enum class Answer { done, end_of_file, not_recognised, too_long };

// Reads keys and sections with one pending line: a line that is not the expected key stays
// pending for the next reader. It keeps the first fault that fails the load, with the number of
// its line, for the operator: the load reports nothing else.
class RuleReader {
public:
    // The reader borrows the file; BE_EXT_load_ruletable opens and closes it.
    explicit RuleReader(fd_reg* file) : file_(file) {}

    // value must have room for max characters and a terminator. key and section differ in the form
    // of the line and in what a mismatch means: a missing key is noted as a fault, while a missing
    // section is only traced, since another reader may take the line.
    Answer key(const char* name, int max, char* value) { return read(name, max, value, false); }
    Answer section(const char* name, int max, char* value) { return read(name, max, value, true); }

    // Keeps the first fault; later ones follow from it. The names in it come from the file: what
    // is not printable shows as '?', so that the operator's log gets one line of text.
    void fault(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (fault_[0] != '\0') return;
        va_list args;
        va_start(args, format);
        std::vsnprintf(fault_, sizeof fault_, format, args);
        va_end(args);
        for (char* c = fault_; *c != '\0'; ++c) {
            // The cast matters: isprint is undefined for a negative char, which a byte above 127
            // becomes where char is signed.
            if (!std::isprint(static_cast<unsigned char>(*c))) *c = '?';
        }
    }
    // The fault with the pending line: "line <n>: <what>, not '<line>'"; at the end of the file
    // (no line pending) the text given for it.
    void fault_at_line(const char* what, const char* at_end) {
        // While a line is pending no other is read, so number_ is still the number of that line.
        if (pending_) {
            fault("line %d: %s, not '%s'", number_, what, shown_line());
        } else {
            fault("%s", at_end);
        }
    }
    const char* fault_text() const { return fault_; }
    bool has_fault() const { return fault_[0] != '\0'; }

private:
    // The pending line as a fault shows it: cut.
    const char* shown_line() {
        // Fits shown_ exactly: 60 characters, three dots and the terminator make 64 bytes.
        constexpr std::size_t kShown = 60;
        std::size_t n = 0;
        for (; line_[n] != '\0' && n < kShown; ++n) shown_[n] = line_[n];
        if (line_[n] != '\0') {
            std::memcpy(shown_ + n, "...", 3);
            n += 3;
        }
        shown_[n] = '\0';
        return shown_;
    }

    // The next non-empty line into line_; false at the end of the file. A line longer than the
    // reader takes is read, and counted, as two.
    bool fill() {
        while (OS_FILE_fgets(line_, sizeof line_, file_) == 1) {
            // Empty lines are counted as well, so that the number in a fault is the one an editor
            // shows, as long as no line was split.
            ++number_;
            std::size_t n = std::strlen(line_);
            // A carriage return left by a Windows line end would otherwise be taken for the
            // closing character of a section or become part of a value. A line holding nothing
            // else becomes empty and is skipped.
            if (n > 0 && line_[n - 1] == '\r') line_[--n] = '\0';
            if (n > 0) return true;
        }
        return false;
    }

    // Tries the pending line, or the next one, against a single expected name. For "[RULE=ABC]"
    // the length is 10, the value starts at 1 + 4 + 1 = 6 and its length is 10 - 6 - 1 = 3, giving
    // "ABC". For "JOBNAME=X*" it starts at 8 and has 2 characters. "JOBNAME=" gives an empty
    // value, which is allowed.
    Answer read(const char* name, int max, char* value, bool section) {
        if (!pending_) {
            if (!fill()) return Answer::end_of_file;
            pending_ = true;
        }
        const std::size_t length = std::strlen(line_);
        const std::size_t name_length = std::strlen(name);
        // Section: "[" name "=" value "]"; key: name "=" value. The separator and the closing
        // character are not checked, but the line must be long enough to hold them.
        const std::size_t lead = section ? 1 : 0;
        const std::size_t tail = section ? 1 : 0;
        // The length test also guards the subtraction below: the sizes are unsigned, and a line
        // shorter than its frame would give a huge value length.
        const bool recognised = length >= lead + name_length + 1 + tail &&
                                std::strncmp(line_ + lead, name, name_length) == 0;
        if (!recognised) {
            if (section) {
                BE_TRACE(4, "WARNING: Failed to recognize key=<%s> in line=<%s>. Retry in new section.", name, line_);
            } else {
                BE_TRACE(1, "Failed to recognize key=<%s> in line=<%s>", name, line_);
                fault("line %d: the key %s= was expected, not '%s'", number_, name, shown_line());
            }
            // pending_ stays set, so the next reader gets this same line. That is how a list of
            // rules ends at a [CONDITION=...] line without losing it.
            return Answer::not_recognised;
        }
        const std::size_t start = lead + name_length + 1;
        const std::size_t value_length = length - start - tail;
        if (value_length > static_cast<std::size_t>(max)) {
            BE_TRACE(1, "Key value exceeded maximal len=<%d> in line=<%s>", max, line_);
            // A section that is too long is never taken by another reader either: it fails the load.
            fault("line %d: the value of %s is longer than %d characters", number_, name, max);
            return Answer::too_long;
        }
        std::memcpy(value, line_ + start, value_length);
        value[value_length] = '\0';
        // Only a line whose value was taken is used up; the next call then reads a new one.
        pending_ = false;
        return Answer::done;
    }

    fd_reg* file_;
    bool pending_ = false;
    int number_ = 0;   // of the last line read
    char line_[kLineMax + 1] = {};
    char shown_[64] = {};
    char fault_[300] = {};
};

// How a block list ended: the next line belongs to an outer block, the file ended, or the load
// fails.
enum class Ending { next, end_of_file, failed };

// Clears the rules of each condition before the conditions themselves, because the rules' list
// handles lie inside the condition nodes. Failures are added to the caller's counter and do not
// stop the walk.
void free_condition_list(ULVLIST_handle_typ* conditions, int* errors) {
    for (ULVLIST_node* n = conditions->head; n != nullptr; n = n->next) {
        if (n->len < sizeof(ext_condition_line)) continue;
        auto* condition = reinterpret_cast<ext_condition_line*>(n->data);
        if (ULVLIST_clear(&condition->rules) == 2) ++*errors;
    }
    if (ULVLIST_clear(conditions) == 2) ++*errors;
}

// Puts a copy of record at the head of list.
bool insert_at_head(ULVLIST_handle_typ* list, const void* record, int size) {
    // Inserting at the head turns the order round: accounts, and the conditions of an account, are
    // later walked in the reverse of their file order. Rules are appended instead, because among
    // them the first fit wins.
    ULVLIST_reset(list);
    return ULVLIST_insert(list, record, size) == 1;
}

// Accepts a USER_EXIT alone, or TEMPLATE_JOB and TEMPLATE_SCHED_TAB together. A job without a
// table is refused, and so is an exit with either template. Each problem is traced, but the
// operator gets one fault per rule.
bool rule_names_what_to_order(RuleReader& reader, const ext_rule_line& rule) {
    const bool exit = rule.user_exit[0] != '\0';
    const bool job = rule.template_job[0] != '\0';
    const bool table = rule.template_table[0] != '\0';
    if (exit) {
        if (job) BE_TRACE(1, "Template job=<%s> and user exit=<%s> both are defined for rule=<%s>",
                          rule.template_job, rule.user_exit, rule.name);
        if (table) BE_TRACE(1, "Template scheduling table=<%s> and user exit=<%s> both are defined for rule=<%s>",
                            rule.template_table, rule.user_exit, rule.name);
        if (job || table)
            reader.fault("rule %.60s names a USER_EXIT and a TEMPLATE_JOB or TEMPLATE_SCHED_TAB: it must name one "
                         "or the other",
                         rule.name);
        return !job && !table;
    }
    if (!job) BE_TRACE(1, "Template job and user exit both are not defined for rule=<%s>", rule.name);
    if (!table) BE_TRACE(1, "Template scheduling table and user exit both are not defined for rule=<%s>", rule.name);
    if (!job || !table)
        reader.fault("rule %.60s names no USER_EXIT and not both TEMPLATE_JOB and TEMPLATE_SCHED_TAB", rule.name);
    return job && table;
}

// Appends rules until a line is not a rule section. The end of the file inside a rule ends the
// list as well: the unfinished rule is dropped, and read_conditions raises a fault only if no
// whole rule is left.
Ending read_rules(RuleReader& reader, ULVLIST_handle_typ* rules) {
    for (;;) {
        ext_rule_line rule;
        std::memset(&rule, 0, sizeof rule);
        Answer a = reader.section("RULE", 255, rule.name);
        if (a == Answer::end_of_file) return Ending::end_of_file;
        // A section name that is too long also ends up here. Its line stays pending, no outer
        // reader takes it, and so the load fails with the fault already noted.
        if (a != Answer::done) return Ending::next;
        for (int k = 0; k < BE_EXT_RULE_KEYS; ++k) {
            a = reader.key(BE_EXT_rule_keys[k].name, BE_EXT_rule_keys[k].max, rule.criteria[k]);
            if (a == Answer::end_of_file) return Ending::end_of_file;
            if (a != Answer::done) return Ending::failed;
        }
        char create_name[256] = "";
        struct Tail {
            const char* name;
            int max;
            char* value;
            bool section;
        };
        // These lines follow the criteria in this fixed order, and all four must be present,
        // though a value may be empty. The [CREATE=...] name is read only to be compared with the
        // rule's name; a difference gives a warning.
        const Tail tail[] = {{"CREATE", 255, create_name, true},
                             {"TEMPLATE_JOB", 64, rule.template_job, false},
                             {"TEMPLATE_SCHED_TAB", 64, rule.template_table, false},
                             {"USER_EXIT", 519, rule.user_exit, false}};
        for (const Tail& t : tail) {
            a = t.section ? reader.section(t.name, t.max, t.value) : reader.key(t.name, t.max, t.value);
            if (a == Answer::end_of_file) return Ending::end_of_file;
            if (a != Answer::done) return Ending::failed;
        }
        if (std::strcmp(create_name, rule.name) != 0)
            BE_TRACE(1, "WARNING: rule=<%s> has create section with different name=<%s>", rule.name, create_name);
        // The only key that may be left out. Another line found here stays pending for the next
        // section, and at the end of the file the rule still counts as whole; in both cases the
        // group becomes "NONE".
        if (reader.key("GROUP_ID", 12, rule.group_id) != Answer::done) {
            BE_TRACE(1, ">>>Warning: Attribute |%s| not found in rule file - entered GROUP_ID = 0 (LAST)", "GROUP_ID");
            std::strcpy(rule.group_id, "NONE");
        }
        if (!rule_names_what_to_order(reader, rule)) return Ending::failed;
        if (ULVLIST_append(rules, &rule, static_cast<int>(sizeof rule)) != 1) {
            BE_TRACE_CRIT("no memory for rule=<%s>", rule.name);
            reader.fault("no memory for rule %.60s", rule.name);
            return Ending::failed;
        }
    }
}

// Each condition is built on the stack with its rules hanging from it, and is put into the list
// only when complete. Until then the rules belong to this function, which must clear them on a
// failure; afterwards the copy in the list owns them.
Ending read_conditions(RuleReader& reader, ULVLIST_handle_typ* conditions) {
    for (;;) {
        ext_condition_line condition;
        std::memset(&condition, 0, sizeof condition);
        Answer a = reader.section("CONDITION", 255, condition.name);
        if (a == Answer::end_of_file) return Ending::end_of_file;
        if (a != Answer::done) return Ending::next;
        for (int k = 0; k < BE_EXT_CONDITION_KEYS; ++k) {
            a = reader.key(BE_EXT_condition_keys[k].name, BE_EXT_condition_keys[k].max, condition.selection[k]);
            // A condition cut off by the end of the file is dropped without a fault here;
            // read_accounts complains if the account is then left without any.
            if (a == Answer::end_of_file) return Ending::end_of_file;
            if (a != Answer::done) return Ending::failed;
        }
        const Ending rules_end = read_rules(reader, &condition.rules);
        if (rules_end == Ending::failed) {
            BE_TRACE(1, "Failed to read rules for condition=<%s>", condition.name);
            ULVLIST_clear(&condition.rules);
            return Ending::failed;
        }
        if (condition.rules.head == nullptr) {
            BE_TRACE(1, "Empty rules list for condition=<%s>", condition.name);
            char what[128];
            char at_end[160];
            std::snprintf(what, sizeof what, "[RULE=<name>] was expected after the keys of condition %.60s",
                          condition.name);
            std::snprintf(at_end, sizeof at_end, "the file ends before condition %.60s has a whole rule",
                          condition.name);
            reader.fault_at_line(what, at_end);
            return Ending::failed;
        }
        if (!insert_at_head(conditions, &condition, static_cast<int>(sizeof condition))) {
            BE_TRACE_CRIT("no memory for condition=<%s>", condition.name);
            reader.fault("no memory for condition %.60s", condition.name);
            ULVLIST_clear(&condition.rules);
            return Ending::failed;
        }
        // Passed on only after the condition is in the list, so the last condition of a file is
        // kept.
        if (rules_end == Ending::end_of_file) return Ending::end_of_file;
    }
}

// The outermost reader: the end of the file is its normal end, so an empty file gives true and no
// accounts. On a failure, the accounts inserted before stay in the list for the caller to free,
// while the unfinished one is freed here.
bool read_accounts(RuleReader& reader, ULVLIST_handle_typ* accounts) {
    for (bool first = true;; first = false) {
        ext_account_line account;
        std::memset(&account, 0, sizeof account);
        const Answer a = reader.section("ACCOUNT", 30, account.name);
        if (a == Answer::end_of_file) return true;
        if (a != Answer::done) {
            // Every reader after a whole rule passed the line on: none of them takes it.
            reader.fault_at_line(first ? "the file must begin with [ACCOUNT=<name>]"
                                       : "[RULE=<name>], [CONDITION=<name>] or [ACCOUNT=<name>] was expected",
                                 "");
            return false;
        }
        const Ending end = read_conditions(reader, &account.conditions);
        if (end == Ending::failed) {
            BE_TRACE(1, "Failed to read conditions for account=<%s>", account.name);
            // The count is needed for the call only; the load has already failed and keeps its
            // first reason.
            int errors = 0;
            free_condition_list(&account.conditions, &errors);
            return false;
        }
        if (account.conditions.head == nullptr) {
            BE_TRACE(1, "Empty conditions list for account=<%s>", account.name);
            char what[128];
            char at_end[160];
            std::snprintf(what, sizeof what, "[CONDITION=<name>] was expected after [ACCOUNT=%.30s]", account.name);
            std::snprintf(at_end, sizeof at_end, "the file ends before account %.30s has a whole condition",
                          account.name);
            reader.fault_at_line(what, at_end);
            return false;
        }
        if (!insert_at_head(accounts, &account, static_cast<int>(sizeof account))) {
            BE_TRACE_CRIT("no memory for account=<%s>", account.name);
            reader.fault("no memory for account %.30s", account.name);
            int errors = 0;
            free_condition_list(&account.conditions, &errors);
            return false;
        }
        // The account is stored by now, and asking for another section would only meet the end of
        // the file again.
        if (end == Ending::end_of_file) return true;
    }
}

// ---- Whole numbers ----------------------------------------------------------------------------

// The number text reads as, in a normal form ("-" only before a non-zero value, no leading
// zeros; "0" when there are no digits): white space, a sign, then digits up to the first
// non-digit. Looks at no more than limit characters and keeps at most max_digits digits; out
// holds max_digits + 2 bytes.
void whole_number(const char* text, std::size_t limit, char* out, std::size_t max_digits) {
    std::size_t i = 0;
    while (i < limit && text[i] != '\0' && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // For " -007x" the blank is skipped, the sign noted, the zeros skipped and "7" copied up to
    // the x, giving "-7".
    bool negative = false;
    if (i < limit && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < limit && text[i] == '0') ++i;
    std::size_t o = 0;
    if (negative) out[o++] = '-';
    const std::size_t first_digit = o;
    while (i < limit && text[i] >= '0' && text[i] <= '9' && o - first_digit < max_digits) out[o++] = text[i++];
    // No significant digit was found, as in "abc", "000" or "-0". The result is "0", and a "-"
    // already written is overwritten, so that minus zero equals zero.
    if (o == first_digit) {
        out[0] = '0';
        o = 1;
    }
    out[o] = '\0';
}

// ---- Matching ---------------------------------------------------------------------------------

// A rule's number has at most 30 digits; a job's number is kept to one digit more, which is
// enough to tell that it differs from every rule's.
constexpr std::size_t kNumberDigits = 31;
// A sign, 31 digits and the terminator: 33 bytes.
constexpr std::size_t kIntegerSize = kNumberDigits + 2;

// A rule made ready for one condition's jobs: the criteria it sets, in key order.
struct ReadyRule {
    // Points into the condition's rule list, which must outlive this record. number is filled only
    // for the criteria compared as numbers.
    const ext_rule_line* rule;
    std::vector<int> criteria;
    std::array<std::array<char, kIntegerSize>, BE_EXT_RULE_KEYS> number{};
};

// The criterion values of one selected job, taken from its row once.
struct JobValues {
    // Pointers into the selected table's row, null where the row lacks the field; they are good
    // only until that table is deleted. text and number are filled just for fields that some rule
    // tests, so they may hold values of an earlier job elsewhere.
    std::array<const char*, BE_EXT_RULE_KEYS> raw{};
    std::array<std::array<char, BE_EXT_VALUE_SIZE>, BE_EXT_RULE_KEYS> text{};
    std::array<std::array<char, kIntegerSize>, BE_EXT_RULE_KEYS> number{};
};

// Rule keys by name, for one walk of a job's row.
struct KeyIndex {
    // Pairs of key name and position in BE_EXT_rule_keys, sorted by name for a binary search.
    std::array<std::pair<std::string_view, int>, BE_EXT_RULE_KEYS> sorted{};
    KeyIndex() {
        for (int k = 0; k < BE_EXT_RULE_KEYS; ++k) sorted[static_cast<std::size_t>(k)] = {BE_EXT_rule_keys[k].name, k};
        std::sort(sorted.begin(), sorted.end());
    }
    int find(std::string_view name) const {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                                   [](const std::pair<std::string_view, int>& e, std::string_view n) { return e.first < n; });
        // lower_bound gives the first name not smaller than the one sought, which may be a
        // different name, so equality is checked. -1 stands for a field no rule can test.
        return it != sorted.end() && it->first == name ? it->second : -1;
    }
};

const KeyIndex& key_index() {
    // Built on the first call and shared afterwards, as the key table does not change.
    static const KeyIndex index;
    return index;
}

// Walks the row once and sorts its fields into slots by rule key, so that the rules can be tried
// without searching the row again.
void take_values(ULVLIST_handle_typ* row, const std::array<bool, BE_EXT_RULE_KEYS>& used, JobValues& job) {
    // Marks all fields of the previous job as absent. The old texts and numbers can stay, because
    // rule_fits looks at raw first.
    job.raw.fill(nullptr);
    const KeyIndex& index = key_index();
    for (ULVLIST_node* n = row->head; n != nullptr; n = n->next) {
        if (n->len < GM_PARAM_KEY_SIZE) continue;
        const char* key = GM_PARAM_entry_key(n->data);
        // The length is bounded by the key field, so a key that fills it without a terminator is
        // still read within it.
        const int k = index.find(std::string_view(key, strnlen(key, GM_PARAM_KEY_SIZE)));
        // When a field occurs twice in a row, the first one counts.
        if (k < 0 || job.raw[static_cast<std::size_t>(k)] != nullptr) continue;
        const char* value = GM_PARAM_entry_value(n->data);
        const auto slot = static_cast<std::size_t>(k);
        job.raw[slot] = value;
        // raw is set before this test on purpose: add_job_row needs the job name and count even
        // when no rule tests them.
        if (!used[slot]) continue;
        const BE_EXT_key& spec = BE_EXT_rule_keys[k];
        if (spec.whole_number) {
            whole_number(value, GM_PARAM_VALUE_MAX, job.number[slot].data(), kNumberDigits);
        } else {
            char* text = job.text[slot].data();
            // Cut to the length the rule key allows, then the trailing blanks are dropped, so that
            // a value padded as "ABC   " compares as "ABC".
            std::size_t length = strnlen(value, static_cast<std::size_t>(spec.max));
            std::memcpy(text, value, length);
            while (length > 0 && text[length - 1] == ' ') --length;
            text[length] = '\0';
        }
    }
}

// A rule fits when none of its criteria fails. A rule without criteria fits any job, and a
// criterion whose field is absent from the row is passed over, not counted against the job.
bool rule_fits(const ReadyRule& ready, const JobValues& job) {
    for (const int k : ready.criteria) {
        const auto slot = static_cast<std::size_t>(k);
        if (job.raw[slot] == nullptr) {
            BE_TRACE(5, "%s not found", BE_EXT_rule_keys[k].name);
            continue;
        }
        // Numbers are compared as normalised text: "007" in the rule equals "7" in the job, and 30
        // digits are handled without the overflow an integer type would bring.
        const bool fits = BE_EXT_rule_keys[k].whole_number
                              ? std::strcmp(job.number[slot].data(), ready.number[slot].data()) == 0
                              : BE_COMMON_fit_to_wild_card(ready.rule->criteria[k], job.text[slot].data());
        if (!fits) return false;
    }
    return true;
}

// Keeps whichever is shorter, max characters or what the field holds beside its terminator. text
// need not be terminated within max, as the length is looked up only that far.
void copy_cut(char* field, std::size_t size, const char* text, std::size_t max) {
    const std::size_t length = strnlen(text, std::min(max, size - 1));
    std::memcpy(field, text, length);
    field[length] = '\0';
}

// tail: the table's last row as this cycle last saw it (none: looked up once), so that a cycle of
// many jobs does not walk the whole table for every row it adds.
int add_job_row(table_params* jobs, ULVLIST_node** tail, const ext_account_line& account, const JobValues& job,
                const ext_rule_line& rule, ULVError* err) {
    XT_JOB_LINE row;
    std::memset(&row, 0, sizeof row);
    copy_cut(row.account, sizeof row.account, account.name, 30);
    // A job without name or count still gives a row, with the field empty and a trace.
    if (const char* name = job.raw[kRuleJobname]) {
        copy_cut(row.jobname, sizeof row.jobname, name, 32);
    } else {
        BE_TRACE(1, "JOBNAME not found");
    }
    if (const char* count = job.raw[kRuleJobcount]) {
        copy_cut(row.jobcount, sizeof row.jobcount, count, 8);
    } else {
        BE_TRACE(1, "JOBCOUNT not found");
    }
    copy_cut(row.qrn_jobname, sizeof row.qrn_jobname, rule.template_job, 64);
    copy_cut(row.qrn_schedtab, sizeof row.qrn_schedtab, rule.template_table, 64);
    copy_cut(row.user_exit, sizeof row.user_exit, rule.user_exit, 519);
    copy_cut(row.group_order_id, sizeof row.group_order_id, rule.group_id, 12);
    std::strcpy(row.use_parent_group_id, "N");
    std::strcpy(row.is_extract, "Y");
    std::strcpy(row.is_child, "N");
    std::strcpy(row.is_intercept, "N");
    if (jobs != nullptr && jobs->table_struct_size != static_cast<std::int32_t>(sizeof row)) {
        // A table of other rows would copy past the end of this one.
        BE_COMMON_UpdateError(err, 1, "table <%.20s> holds rows of %d bytes, not job rows of %d",
                              jobs->table_desc, jobs->table_struct_size, static_cast<int>(sizeof row));
    } else if (BE_TABLE_add_line_after(jobs, tail, &row, err) == 0) {
        return 0;
    }
    BE_TRACE(1, "Failed to add line to XT jobs table: <%s>", err != nullptr ? err->text : "");
    return 1;
}

// Builds the six status flags in the order of from, which is not that of the file: SCHEDULED comes
// before PRELIM. "X" and "N" are kept, anything else becomes "X", and only a non-empty odd value
// is traced. N, empty, X, N, "x", X in that order gives "NXXNXX".
void status_selection(const ext_condition_line& condition, char* status) {
    static const int from[6] = {kCondScheduled, kCondPrelim, kCondReady, kCondRunning, kCondFinished, kCondAborted};
    for (int i = 0; i < 6; ++i) {
        const char* value = condition.selection[from[i]];
        if (std::strcmp(value, "X") == 0 || std::strcmp(value, "N") == 0) {
            status[i] = value[0];
            continue;
        }
        status[i] = 'X';
        if (value[0] != '\0')
            BE_TRACE(1, "Incorrect status bitmap value=<%s> for index=<%d>. Set <%c> (TRUE) by default.", value, i, 'X');
    }
    status[6] = '\0';
}

// Notes the first failure of an account's run: what failed and the reason from its own error
// record, which the run's record then keeps as its last failure. A call may fail without a
// text of its own (a disabled account): the failure says so rather than repeat an older text.
void note_failure(ext_account_line& account, const char* what, const ULVError& local, ULVError* err) {
    if (local.text[0] != '\0' && err != nullptr) *err = local;
    if (account.failure[0] != '\0') return;
    const char* reason = local.text[0] != '\0' ? local.text : "no reason given (see the trace)";
    std::snprintf(account.failure, sizeof account.failure, "%.100s: %.255s", what, reason);
}

// Selects the jobs of one condition, prepares its rules once, then gives each job to the first
// rule that fits. Returns 1 only when the selection fails; a row that could not be added is traced
// and the other jobs go on.
int process_condition(table_params* jobs, ULVLIST_node** tail, ext_account_line& account,
                      const ext_condition_line& condition, Kestrio* kestrio, ULVError* err) {
    char status[7];
    status_selection(condition, status);
    const auto& sel = condition.selection;
    BE_SAPR3_JCO_table selected;
    // Zeroed so that it is a defined, empty table when it is deleted, even after a selection that
    // failed early.
    std::memset(&selected, 0, sizeof selected);
    ULVError local{};
    // Error printing is off for this call alone and switched on again before the result is
    // examined, so no return path leaves it off.
    kestrio->Set_if_Print_Error(0);
    const int rc = kestrio->BE_ABAP_job_select("NC", sel[kCondJobname], sel[kCondUsername], sel[kCondJobcount],
                                               sel[kCondJobgroup], sel[kCondFromDate], sel[kCondFromTime],
                                               sel[kCondToDate], sel[kCondToTime], sel[kCondNoDate],
                                               sel[kCondWithPred], sel[kCondEventId], sel[kCondEventParm], status,
                                               &selected, &local);
    kestrio->Set_if_Print_Error(1);
    // Passes on a code or text even when the call succeeded, so that a message given along with a
    // good result is not lost.
    if ((local.code != 0 || local.text[0] != '\0') && err != nullptr) *err = local;
    if (rc != 0) {
        BE_TRACE(1, "Failed to select jobs for condition=<%s> of account=<%s>", condition.name, account.name);
        char what[128];
        std::snprintf(what, sizeof what, "the selection of condition %.60s failed", condition.name);
        note_failure(account, what, local, err);
        BE_COMMON_JCO_table_delete(&selected);
        return 1;
    }

    // The rules with the criteria they set, and the job fields any of them looks at.
    std::vector<ReadyRule> rules;
    // The union of the criteria over these rules. take_values converts only these fields, which
    // saves work when a condition selects many jobs.
    std::array<bool, BE_EXT_RULE_KEYS> used{};
    for (ULVLIST_node* n = condition.rules.head; n != nullptr; n = n->next) {
        if (n->len < sizeof(ext_rule_line)) continue;
        ReadyRule ready;
        ready.rule = reinterpret_cast<const ext_rule_line*>(n->data);
        for (int k = 0; k < BE_EXT_RULE_KEYS; ++k) {
            // An empty criterion makes no demand, so it is left out of the rule's list.
            if (ready.rule->criteria[k][0] == '\0') continue;
            const auto slot = static_cast<std::size_t>(k);
            ready.criteria.push_back(k);
            used[slot] = true;
            if (BE_EXT_rule_keys[k].whole_number)
                whole_number(ready.rule->criteria[k], static_cast<std::size_t>(BE_EXT_rule_keys[k].max),
                             ready.number[slot].data(), kNumberDigits);
        }
        rules.push_back(std::move(ready));
    }

    // One record for all jobs, since it holds a buffer for each key; take_values resets what has
    // to be reset.
    JobValues job;
    for (ULVLIST_node* n = selected.rows.head; n != nullptr; n = n->next) {
        if (n->len < sizeof(ULVLIST_handle_typ)) continue;
        take_values(reinterpret_cast<ULVLIST_handle_typ*>(n->data), used, job);
        for (const ReadyRule& ready : rules) {
            if (!rule_fits(ready, job)) continue;
            if (add_job_row(jobs, tail, account, job, *ready.rule, err) != 0)
                BE_TRACE(1, "Failed to insert job under condition=<%s> into XT table", condition.name);
            // Reached whether or not the row was added: a job whose row failed is not offered to
            // later rules.
            break;
        }
    }
    // Not before the loop is done, because job.raw points into the rows of this table.
    BE_COMMON_JCO_table_delete(&selected);
    return 0;
}

}  // namespace

extern "C" KESTRIO_EXPORT int BE_EXT_load_ruletable(ULVLIST_handle_typ* accounts, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    if (accounts == nullptr) {
        BE_TRACE(1, "NULL Accounts list pointer received");
        return 1;
    }
    // The loader inserts into the list as it finds it, so a list still holding accounts is
    // refused; it has to be emptied with BE_EXT_free_acc before a reload.
    if (accounts->head != nullptr || accounts->count != 0) {
        BE_TRACE(1, "Accounts list is not empty before loading a rule table");
        return 1;
    }
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(kRuleFile, &file, OS_FILE_READ_NOLOCK) != 1) {
        BE_TRACE(1, "Failed to open rule file=<%s>", kRuleFile);
        BE_COMMON_UpdateError(err, 1, "%s", "it cannot be opened for reading");
        return 1;
    }
    RuleReader reader(file);
    const bool loaded = read_accounts(reader, accounts);
    // Closed on both outcomes. The reader keeps the fault text in its own buffer, so it can still
    // be reported afterwards.
    OS_FILE_fclose(file);
    if (!loaded) {
        BE_TRACE(1, "Failed to read extract rule file");
        // The text is passed as an argument, not as the format, because it can quote a line of the
        // file that contains '%'.
        BE_COMMON_UpdateError(err, 1, "%s", reader.has_fault() ? reader.fault_text() : "it is not a rule file");
        return 1;
    }
    if (accounts->head == nullptr) BE_TRACE(1, "WARNING: Accounts list is empty after loading a rule table");
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_EXT_free_acc(ULVLIST_handle_typ* accounts, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    // Nothing to free is a success, so this may follow a load that stored no account.
    if (accounts == nullptr || accounts->head == nullptr) return 0;
    int errors = 0;
    for (ULVLIST_node* n = accounts->head; n != nullptr; n = n->next) {
        if (n->len < sizeof(ext_account_line)) continue;
        // From the inside out: rules, then conditions, then the accounts, because each handle lies
        // in a node of the list outside it.
        free_condition_list(&reinterpret_cast<ext_account_line*>(n->data)->conditions, &errors);
    }
    if (ULVLIST_clear(accounts) == 2) ++errors;
    if (errors > 0) {
        BE_TRACE(1, "<%d> errors occured during the clearing procedure", errors);
        return 1;
    }
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_EXT_main(table_params* jobs, ULVLIST_handle_typ* accounts, Kestrio** kestrio,
                                          ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    if (accounts == nullptr || accounts->head == nullptr) return 0;
    // The loop below uses the list's own cursor, so it has to start from the beginning and nothing
    // else may walk this list during a run.
    if (ULVLIST_reset(accounts) != 1) {
        BE_COMMON_UpdateError(err, 1, "ERROR: Failed to reset accounts list");
        return 1;
    }
    void* data = nullptr;
    std::uint32_t len = 0;
    // Kept over all accounts and conditions of this run, so that each new row is added behind the
    // last without walking the table.
    ULVLIST_node* tail = nullptr;
    while (ULVLIST_next_ptr(accounts, &data, &len) == 1) {
        if (len < sizeof(ext_account_line)) continue;
        auto* account = static_cast<ext_account_line*>(data);
        // Emptied at the start of each run, so that a text found afterwards tells of this run and
        // not of an earlier one.
        account->failure[0] = '\0';
        if (account->conditions.head == nullptr) {
            BE_TRACE(4, "account=<%s> has no conditions", account->name);
            continue;
        }
        // A fresh record for each account; note_failure can then tell a reason given by this
        // connection from one left by another.
        ULVError local{};
        if (BE_XT_COMMON_connect_to_SAP(account->name, kestrio, &local) != 0) {
            BE_TRACE(1, "Failed to connect to account=<%s>", account->name);
            note_failure(*account, "the connection to the account failed", local, err);
            // One account that cannot be reached does not keep the others from being extracted.
            continue;
        }
        for (ULVLIST_node* n = account->conditions.head; n != nullptr; n = n->next) {
            if (n->len < sizeof(ext_condition_line)) continue;
            const auto* condition = reinterpret_cast<const ext_condition_line*>(n->data);
            if (process_condition(jobs, &tail, *account, *condition, *kestrio, err) != 0)
                BE_TRACE(1, "Failed to process condition=<%s> of account=<%s>", condition->name, account->name);
        }
    }
    // The result is 0 even when accounts or conditions failed. The caller learns of those from
    // each account's failure text and from err.
    return 0;
}

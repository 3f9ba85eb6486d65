// Ordering and confirming jobs: each merged SAP job is ordered in the scheduler from its template
// job through the in-process utility qrnorder (or handed to its user exit), then confirmed in SAP.
// Jobs whose orders keep failing are remembered in the verification table and held back for some
// cycles. The argument vectors mark every value entry, so that no job name or parameter is ever
// read as an option of the utility runner.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/src/xt.h"
#include "runtime/agent/util/ag_util.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_job.h"
#include "runtime/platform/plat_launch.h"

namespace {

// Copies at most size - 1 characters of value and its end into field.
void set_text(char* field, std::size_t size, const char* value) {
    const std::size_t n = ::strnlen(value, size - 1);
    std::memcpy(field, value, n);
    field[n] = '\0';
}

bool exists(const char* path) { return OS_FILE_check_existence(path, 0) == 1; }

// The installation's markers and settings an order reads. Within one pass over the jobs table
// they are read once, so that thousands of orders do not stat and load the same files each.
struct OrderFacts {
    bool saas;
    bool no_folder;
    bool remove_slashes;
};
thread_local const OrderFacts* t_pass_facts = nullptr;

OrderFacts read_facts() {
    char keep_slashes[33] = "";
    ULVError quiet{};
    const bool kept = XT_imports().get_data_from_file(XT_SAP_TABLE_FILE, "REMOVE_SLASHES_IN_CHILD_JOBNAME", 32,
                                                      keep_slashes, &quiet) == 0 &&
                      std::strcmp(keep_slashes, "N") == 0;
    return OrderFacts{exists(XT_SAAS_FILE), exists(XT_NO_FOLDER_FILE), !kept};
}

OrderFacts facts() { return t_pass_facts != nullptr ? *t_pass_facts : read_facts(); }

struct PassFacts {
    OrderFacts facts = read_facts();
    PassFacts() { t_pass_facts = &facts; }
    ~PassFacts() { t_pass_facts = nullptr; }
};

// The texts of the argument entries built on this thread. They are kept in blocks that later
// commands reuse, so that thousands of orders take no memory of their own for their entries; a
// run gives back what it took by going back to the mark it began at, and what it gives back is
// wiped, since an entry may be the utility token.
class EntryStore {
public:
    struct Mark {
        std::size_t block = 0;
        std::size_t used = 0;
    };

    EntryStore() = default;
    EntryStore(const EntryStore&) = delete;
    EntryStore& operator=(const EntryStore&) = delete;
    ~EntryStore() {
        rewind(Mark{});
        for (Block& b : blocks_) std::free(b.data);
    }

    Mark mark() const { return blocks_.empty() ? Mark{} : Mark{blocks_.size() - 1, blocks_.back().used}; }

    // The text (after the one-character prefix, when not '\0') with an end; nullptr when memory
    // runs out.
    char* copy(char prefix, const char* text, std::size_t length) {
        const std::size_t n = length + (prefix != '\0' ? 1 : 0);
        if (blocks_.empty() || blocks_.back().size - blocks_.back().used <= n) {
            const std::size_t size = n + 1 > kBlockSize ? n + 1 : kBlockSize;
            auto* data = static_cast<char*>(std::malloc(size));
            if (data == nullptr) return nullptr;
            try {
                blocks_.push_back(Block{data, size, 0});
            } catch (...) {
                std::free(data);
                return nullptr;
            }
        }
        Block& block = blocks_.back();
        char* const out = block.data + block.used;
        char* to = out;
        if (prefix != '\0') *to++ = prefix;
        OS_DIAG_copy(to, text, length);
        out[n] = '\0';
        block.used += n + 1;
        return out;
    }

    // Wipes and gives back every entry made after the mark; only the first block is kept empty.
    void rewind(const Mark& to) {
        for (std::size_t i = blocks_.size(); i-- > 0;) {
            Block& block = blocks_[i];
            const std::size_t keep = i < to.block ? block.used : i == to.block ? to.used : 0;
            if (i < to.block) break;
            ::explicit_bzero(block.data + keep, block.used - keep);
            block.used = keep;
            if (i > to.block && i > 0) {
                std::free(block.data);
                blocks_.pop_back();
            }
        }
    }

private:
    static constexpr std::size_t kBlockSize = 4096;
    struct Block {
        char* data;
        std::size_t size;
        std::size_t used;
    };
    std::vector<Block> blocks_;   // entries are made in the last
};
thread_local EntryStore t_entries;

// The entries of a command being built and, when asked for, the length of each and whether the
// trace shows it as a private value (1), as it stands (0) or as the rule decides from the entries
// before it (-1).
struct Entries {
    char** argv;
    unsigned char* is_value;
    std::size_t* lengths;   // may be null
    int* argc;
    signed char* shown_private = nullptr;   // may be null
};

bool push(EntryStore& store, const Entries& to, const char* text, std::size_t length, bool value,
          char prefix = '\0') {
    if (*to.argc >= XT_ORDER_ARGV_MAX) return false;
    char* copy = store.copy(prefix, text, length);
    if (copy == nullptr) return false;
    to.argv[*to.argc] = copy;
    to.is_value[*to.argc] = value ? 1 : 0;
    if (to.lengths != nullptr) to.lengths[*to.argc] = length + (prefix != '\0' ? 1 : 0);
    if (to.shown_private != nullptr) to.shown_private[*to.argc] = -1;
    ++*to.argc;
    return true;
}

bool push(EntryStore& store, const Entries& to, const char* text, bool value) {
    return push(store, to, text, std::strlen(text), value);
}

// An entry that is a whole text living as long as the command (an attribute's name or value):
// the entry is the text itself, length characters long. The runner only reads its entries.
bool put(const Entries& to, char* text, std::size_t length, bool value) {
    if (*to.argc >= XT_ORDER_ARGV_MAX) return false;
    to.argv[*to.argc] = text;
    to.is_value[*to.argc] = value ? 1 : 0;
    if (to.lengths != nullptr) to.lengths[*to.argc] = length;
    if (to.shown_private != nullptr) to.shown_private[*to.argc] = -1;
    ++*to.argc;
    return true;
}

// The option before each auto-edit's name and value.
char g_autoedit_option[] = "-AUTOEDIT";

// The attribute list the conversion from a key/value list has just traced, and where its lines are
// kept in memory: the command built from that list traces the same lines again, and writes them
// from memory instead of formatting them once more.
// The lengths of an attribute's name and value, where they are known, and whether its name is a
// private one (-1: not decided).
struct AttrLengths {
    std::size_t name;
    std::size_t value;
    signed char private_name;
};

struct TracedList {
    const AttrList* list = nullptr;
    OS_DIAG_mark from{};
    OS_DIAG_mark to{};
    const AttrLengths* lengths = nullptr;   // of each attribute of list, when known
};
thread_local TracedList t_traced;

// The lines ULVAPI_utils_print_attr writes for a list ("\t%-8s = %.500s" for each attribute,
// its value as the one rule for private values shows it, inside three lines of frame), put
// together here at level 4 without the formatter: every order traces its list twice.
// known, when given, holds the lengths of each attribute's name and value.
void print_attributes(const AttrList* list, const AttrLengths* known = nullptr) {
    static constexpr std::string_view kFirst = "ULVAPI_utils_print_attr";
    static constexpr std::string_view kBegin = "Attributes begin";
    static constexpr std::string_view kEnd = "Attributes end";
    if (list == nullptr || list->Attributes == nullptr) {
        OS_DIAG_trace_pieces(4, {kFirst});
        return;
    }
    // The lines are decided first, then written into the trace buffer together when they are
    // kept only in memory, else one by one.
    struct Shown {
        const char* name;
        std::size_t name_length;
        const char* value;
        std::size_t value_length;
    };
    constexpr int kTogether = 64;
    Shown shown[kTogether];
    const int count = list->count > 0 ? list->count : 0;
    std::size_t total = kFirst.size() + kBegin.size() + kEnd.size();
    for (int i = 0; i < count && i < kTogether; ++i) {
        const Attr& a = list->Attributes[i];
        Shown& s = shown[i];
        s.name = a.name != nullptr ? a.name : "";
        s.value = known != nullptr && known[i].private_name >= 0 && a.value != nullptr
                      ? (known[i].private_name != 0 ? ULVAPI_UTILS_PRIVATE_TEXT : a.value)
                      : ULVAPI_UTILS_traceable_value(nullptr, a.name, a.value);
        if (known != nullptr && a.name != nullptr) {
            s.name_length = known[i].name;
            s.value_length = s.value == a.value ? std::min(known[i].value, ULVAPI_UTILS_ATTR_VALUE_SHOWN)
                                                : ::strnlen(s.value, ULVAPI_UTILS_ATTR_VALUE_SHOWN);
        } else {
            s.name_length = std::strlen(s.name);
            s.value_length = ::strnlen(s.value, ULVAPI_UTILS_ATTR_VALUE_SHOWN);
        }
        total += ULVAPI_utils_attr_line_length(s.name_length, s.value_length);
    }
    OS_DIAG_line_room room;
    if (count <= kTogether && OS_DIAG_lines_begin(4, static_cast<std::size_t>(count) + 3, total, &room)) {
        char* p = room.at;
        auto head = [&] {
            std::memcpy(p, room.head, room.head_length);
            p += room.head_length;
        };
        auto put = [&](const char* text, std::size_t length) {
            std::memcpy(p, text, length);
            p += length;
        };
        head();
        put(kFirst.data(), kFirst.size());
        *p++ = '\n';
        head();
        put(kBegin.data(), kBegin.size());
        *p++ = '\n';
        for (int i = 0; i < count; ++i) {
            const Shown& s = shown[i];
            head();
            p = ULVAPI_utils_put_attr_line(p, s.name, s.name_length, s.value, s.value_length);
            *p++ = '\n';
        }
        head();
        put(kEnd.data(), kEnd.size());
        *p++ = '\n';
        OS_DIAG_lines_end(p, static_cast<std::size_t>(count) + 3);
        return;
    }
    OS_DIAG_trace_pieces(4, {kFirst});
    OS_DIAG_trace_pieces(4, {kBegin});
    for (int i = 0; i < count; ++i) {
        const Attr& a = list->Attributes[i];
        const char* const name = a.name != nullptr ? a.name : "";
        const char* const value = ULVAPI_UTILS_traceable_value(nullptr, a.name, a.value);
        const std::size_t name_length = std::strlen(name);
        const std::size_t value_length = ::strnlen(value, ULVAPI_UTILS_ATTR_VALUE_SHOWN);
        const std::size_t length = ULVAPI_utils_attr_line_length(name_length, value_length);
        if (length < 2048) {
            // Written where the line goes.
            char* const out = OS_DIAG_line_begin(4, length);
            if (out == nullptr) return;
            ULVAPI_utils_put_attr_line(out, name, name_length, value, value_length);
            OS_DIAG_line_end(length);
            continue;
        }
        std::vector<char> text(length);
        ULVAPI_utils_put_attr_line(text.data(), name, name_length, value, value_length);
        OS_DIAG_trace_pieces(4, {std::string_view(text.data(), length)});
    }
    OS_DIAG_trace_pieces(4, {kEnd});
}

// Traces the list at level 4 as ULVAPI_utils_print_attr does.
void trace_attributes(const AttrList* attributes) {
    if (!OS_DIAG_level_wanted(4)) return;
    // The list is traced at the level of the lines around it, never as a critical line.
    OS_DIAG_set_msg_level(4);
    const OS_DIAG_stamp_hold hold;
    const TracedList traced = t_traced;
    t_traced = TracedList{};
    const bool repeated = traced.list == attributes && attributes->Attributes != nullptr &&
                          OS_DIAG_kept_lines(traced.from, traced.to) == attributes->count + 3 &&
                          OS_DIAG_repeat_lines(traced.from, traced.to);
    if (!repeated) print_attributes(attributes);
    OS_DIAG_set_msg_level(0);
}

// The attribute list of an order, made entry by entry as a key/value list appended to and then
// converted by ULVAPI_UTILS_list2attr would make it (a key cut to GM_PARAM_KEY_SIZE - 1
// characters, a value to GM_PARAM_VALUE_MAX, traced as those do), but written once into storage
// the thread keeps for the next order: "key\0value\0" for each entry. One order at a time uses
// the thread's builder; an order inside an order builds in one of its own.
class AttributeBuilder {
public:
    // Starts an empty list; false when the builder is in use.
    bool begin() {
        if (in_use_) return false;
        in_use_ = true;
        used_ = 0;
        count_ = 0;
        return true;
    }
    bool in_use() const { return in_use_; }

    // Appends the entry, its key behind "%%" for an auto-edit variable; false when memory runs out.
    // key is a whole text (its end follows it).
    bool add(std::string_view key, const char* value, bool autoedit = false) {
        if (value == nullptr) value = "";
        std::size_t value_length = std::strlen(value);
        if (value_length > GM_PARAM_VALUE_MAX) {
            OS_DIAG_TRACE(4, "value too long: %d - truncated", static_cast<int>(GM_PARAM_VALUE_MAX + 1));
            value_length = GM_PARAM_VALUE_MAX;
        }
        const std::size_t prefix = autoedit ? 2 : 0;
        const std::size_t key_length = prefix + std::min(key.size(), GM_PARAM_KEY_SIZE - 1 - prefix);
        try {
            if (text_.size() < used_ + key_length + value_length + 2) {
                text_.resize(std::max(text_.size() * 2, used_ + key_length + value_length + 2));
            }
            if (offsets_.size() <= count_) offsets_.resize(count_ + 16);
        } catch (...) {
            return false;
        }
        char* const at = text_.data() + used_;
        if (autoedit) {
            at[0] = '%';
            at[1] = '%';
        }
        OS_DIAG_copy(at + prefix, key.data(), key_length - prefix);
        at[key_length] = '\0';
        OS_DIAG_copy(at + key_length + 1, value, value_length);
        at[key_length + 1 + value_length] = '\0';
        offsets_[count_++] = Entry{used_, key_length, value_length};
        used_ += key_length + value_length + 2;
        return true;
    }

    // The list of the entries added, traced as the conversion traces it; false when memory runs
    // out.
    bool finish(AttrList* out) {
        try {
            if (attributes_.size() < count_) attributes_.resize(count_);
            if (lengths_.size() < count_) lengths_.resize(count_);
        } catch (...) {
            return false;
        }
        const bool traced = OS_DIAG_level_wanted(3);
        for (std::size_t i = 0; i < count_; ++i) {
            const Entry& e = offsets_[i];
            char* const name = text_.data() + e.at;
            attributes_[i] = Attr{name, name + e.key_length + 1, static_cast<std::uint16_t>(e.value_length + 1)};
            // Decided once for the attribute lines and the command's trace, when they are written.
            const signed char private_name =
                traced ? static_cast<signed char>(ULVAPI_UTILS_is_private_name(name) ? 1 : 0) : -1;
            lengths_[i] = AttrLengths{e.key_length, e.value_length, private_name};
            OS_DIAG_TRACE(6, "Parameter -> Key:'%s', Value:'%s'", name,
                          ULVAPI_UTILS_traceable_value(nullptr, name, name + e.key_length + 1));
        }
        out->count = static_cast<std::int32_t>(count_);
        out->Attributes = count_ > 0 ? attributes_.data() : nullptr;
        out->current = 0;
        if (count_ > 0 && OS_DIAG_level_wanted(4)) {
            OS_DIAG_set_msg_level(4);
            const OS_DIAG_stamp_hold hold;
            print_attributes(out, lengths_.data());
            OS_DIAG_set_msg_level(0);
        }
        return true;
    }

    // The lengths of the names and values of the list finish made.
    const AttrLengths* lengths() const { return lengths_.data(); }

    // Gives the storage back; what it held is wiped, as a value may be private.
    void release(AttrList* list) {
        if (used_ > 0) ::explicit_bzero(text_.data(), used_);
        used_ = 0;
        count_ = 0;
        list->count = 0;
        list->Attributes = nullptr;
        in_use_ = false;
    }

private:
    struct Entry {
        std::size_t at;
        std::size_t key_length;
        std::size_t value_length;
    };
    std::vector<Attr> attributes_;
    std::vector<AttrLengths> lengths_;
    std::vector<Entry> offsets_;
    std::vector<char> text_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    bool in_use_ = false;
};
thread_local AttributeBuilder t_builder;

// Runs the utility on the attributes the builder holds; they are given back in every case.
int run_built(const char* utility, AttributeBuilder& builder, const char* copy_failure, ULVError* error) {
    AttrList attributes{};
    const OS_DIAG_mark before = OS_DIAG_get_mark();
    if (!builder.finish(&attributes)) {
        XT_error(error, 1, "%s", copy_failure);
        builder.release(&attributes);
        return 1;
    }
    t_traced = TracedList{&attributes, before, OS_DIAG_get_mark(), builder.lengths()};
    char reply[XT_ORDER_REPLY_SIZE];
    reply[0] = '\0';
    const int rc = XT_ORDER_run_command(utility, &attributes, reply, error) != 0 ? 1 : 0;
    t_traced = TracedList{};
    builder.release(&attributes);
    return rc;
}

XT_VER_LINE* find_ver(table_params* ver, const XT_JOB_LINE* row, ULVError* error, int* rc) {
    void* found = nullptr;
    *rc = XT_imports().table_find(ver, row, XT_MAIN_compare_by_acc_job_nm_cnt, 0, &found, error);
    return *rc == 0 ? static_cast<XT_VER_LINE*>(found) : nullptr;
}

const char* type_word(int type) {
    switch (type) {
    case XT_JOB_TYPE_INTERCEPT: return "Intercepted";
    case XT_JOB_TYPE_EXTRACT: return "Extracted";
    case XT_JOB_TYPE_CHILD: return "Spawned";
    default: return "";
    }
}

// The version object lives in Kestrio, whose type information stays inside the module: the call
// goes by the virtual slot alone, so the sanitizer's type check is not asked for here.
__attribute__((no_sanitize("vptr"))) int child_status(Kestrio* object, const XT_JOB_LINE* row, char* status,
                                                      ULVError* error) {
    return object->BE_ABAP_extractor_job_status_get(row->account, row->jobname, row->jobcount, status, error);
}

// text equals word (upper case) in any case; the first letter is compared first, since most
// entries are no such word, and the word as written before the case-blind compare.
bool is_word(const char* text, const char* word) {
    return (text[0] & ~0x20) == word[0] && (std::strcmp(text, word) == 0 || ::strcasecmp(text, word) == 0);
}

// entry is the option -AUTOEDIT in any case; the entries this file makes for it are the one text
// g_autoedit_option, known at once.
bool is_autoedit_option(const char* entry) {
    return entry == g_autoedit_option || (entry[0] == '-' && is_word(entry + 1, "AUTOEDIT"));
}

// An entry as the trace shows it: the token as "*****", a private option's or auto-edit's value
// as the one rule for private values says. shown_private, when not -1, is what that rule decides
// for the entry, known where it was made.
const char* shown_entry(char** argv, const unsigned char* is_value, int i, signed char shown_private = -1) {
    if (i == 0 || !is_value[i]) return argv[i];
    if (shown_private >= 0) return shown_private != 0 ? ULVAPI_UTILS_PRIVATE_TEXT : argv[i];
    if (!is_value[i - 1] && argv[i - 1][0] == '-') {
        if (is_word(argv[i - 1] + 1, "TOKEN")) return "*****";
        return ULVAPI_UTILS_traceable_value(nullptr, argv[i - 1] + 1, argv[i]);
    }
    if (i > 1 && !is_value[i - 2] && is_autoedit_option(argv[i - 2])) {
        const char* name = argv[i - 1];
        if (std::strncmp(name, "%%", 2) == 0) name += 2;
        return ULVAPI_UTILS_traceable_value(nullptr, name, argv[i]);
    }
    return argv[i];
}

// Entry i as the runner's "Parm" lines show it, by the runner's own rule (which looks at the
// entries before it without asking whether they are values); shown is the entry as this file's
// rule shows it, taken where both rules make the same decision.
const char* runner_entry(char** argv, const unsigned char* is_value, int i, const char* shown) {
    if (i > 0 && argv[i - 1][0] == '-' && !is_value[i - 1]) {
        return is_value[i] ? shown : ULVAPI_UTILS_traceable_value(nullptr, argv[i - 1] + 1, argv[i]);
    }
    if (i > 1 && is_autoedit_option(argv[i - 2])) {
        if (is_value[i] && !is_value[i - 2]) return shown;
        const char* name = argv[i - 1];
        if (std::strncmp(name, "%%", 2) == 0) name += 2;
        return ULVAPI_UTILS_traceable_value(nullptr, name, argv[i]);
    }
    return argv[i];
}

// Hands "%%" and the key, an auto-edit variable's name, to add.
template <typename Add>
int with_autoedit_name(const char* key, Add add) {
    char name[128];
    const std::size_t length = std::strlen(key);
    if (length + 3 > sizeof name) return add((std::string("%%") + key).c_str());
    name[0] = '%';
    name[1] = '%';
    std::memcpy(name + 2, key, length + 1);
    return add(name);
}

// An order's keys are all different: each goes to the end, as appending to a key/value list does,
// without the search for an earlier entry of the same key that setting a key makes. Failures read
// as those of setting.
// key is a whole text (its end follows it); a literal's length is known where it is written.
inline int add_value(AttributeBuilder& builder, std::string_view key, const char* value, ULVError* error) {
    if (!builder.add(key, value)) {
        XT_error(error, 1, ">>> GM_PARAM_list_set failed.\n key: '%s'\n value: '%s'", key.data(), value);
        return 1;
    }
    return 0;
}

inline int add_autoedit(AttributeBuilder& builder, std::string_view key, const char* value, ULVError* error) {
    if (!builder.add(key, value, true)) {
        XT_error(error, 1, ">>> GM_PARAM_list_set failed.\n key: '%%%%%s'\n value: '%s'", key.data(), value);
        return 1;
    }
    return 0;
}

// Appends the entries of a key/value list, in their order.
int add_list(AttributeBuilder& builder, ULVLIST_handle_typ* list, ULVError* error) {
    ULVLIST_handle_typ walk = *list;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t length = 0;
    while (ULVLIST_next_ptr(&walk, &data, &length) == GM_RC_OK) {
        const char* value = length >= GM_PARAM_KEY_SIZE ? GM_PARAM_entry_value(data) : "";
        if (add_value(builder, GM_PARAM_entry_key(data), value, error) != 0) return 1;
    }
    return 0;
}

}  // namespace

int XT_MAIN_append_value(ULVLIST_handle_typ* list, const char* key, const char* value, ULVError* error) {
    if (GM_PARAM_list_set(list, key, value) != GM_RC_OK) {
        XT_error(error, 1, ">>> GM_PARAM_list_set failed.\n key: '%s'\n value: '%s'", key, value);
        return 1;
    }
    return 0;
}

int XT_MAIN_append_autoedit(ULVLIST_handle_typ* list, const char* key, const char* value, ULVError* error) {
    return with_autoedit_name(key, [&](const char* name) { return XT_MAIN_append_value(list, name, value, error); });
}

int XT_ORDER_check_if_base_36(const char* text) {
    const std::size_t len = std::strlen(text);
    if (len == 0) {
        OS_DIAG_TRACE(1, ">>>Error: numeric string length is 0");
        return 1;
    }
    // What survives the round trip through base 36 (digits, then lower-case letters) unchanged.
    for (const char* p = text; *p; ++p) {
        const bool digit = *p >= '0' && *p <= '9';
        const bool letter = *p >= 'a' && *p <= 'z';
        if (!digit && !letter) {
            OS_DIAG_TRACE(1, ">>>'%s' is not base 36", text);
            return 1;
        }
    }
    return len <= 8 ? 0 : 1;
}

int XT_ORDER_group_id_kind(const char* group, bool empty_is_none, ULVError* error) {
    if (std::strcmp(group, "NONE") == 0 || std::strcmp(group, "0") == 0 || (empty_is_none && group[0] == '\0')) {
        OS_DIAG_trace_pieces(3, {"Group order id type is: |", group, "| - no value entered for INGROUPORDERID"});
        return 0;
    }
    if (std::strcmp(group, "ALONE") == 0 || std::strcmp(group, "NEWG") == 0 || std::strcmp(group, "LAST") == 0 ||
        XT_ORDER_check_if_base_36(group) == 0) {
        return 1;
    }
    XT_error(error, 1, ">>>Error: '%s' is not valid as 'Force Into' mode", group);
    return -1;
}

namespace {

// XT_ORDER_makeCommand, giving the length of each entry made when lengths is not null.
int make_command(const Entries& to, AttrList* attributes, ULVError* error) {
    static const char* fn = "XT_ORDER_makeCommand";
    EntryStore& store = t_entries;
    // The lengths of the names and values, when the list is the one just made and traced here.
    const TracedList& traced = t_traced;
    const AttrLengths* const known =
        traced.list == attributes && attributes->Attributes != nullptr ? traced.lengths : nullptr;
    trace_attributes(attributes);
    for (int i = 0; i < attributes->count; ++i) {
        char* const name = attributes->Attributes[i].name;
        char* const given = attributes->Attributes[i].value;
        char* const value = given != nullptr ? given : const_cast<char*>("");
        const std::size_t whole = known != nullptr && given != nullptr ? known[i].value : std::strlen(value);
        std::size_t length = whole;
        while (length > 0 && value[length - 1] == ' ') --length;
        if (length == 0 || value[0] == '*') {
            OS_DIAG_TRACE(4, "Empty value or asterisk sign --> skip");
            continue;
        }
        auto name_length = [&] { return known != nullptr ? known[i].name : std::strlen(name); };
        // A value without trailing blanks is the entry itself; one with them is cut in a copy.
        auto put_value = [&] {
            return length == whole ? put(to, value, length, true) : push(store, to, value, length, true);
        };
        // The value's privacy, decided for the list, is what the trace's rule decides from the
        // option or auto-edit name just before it (the rule takes one more "%%" off an
        // auto-edit name, and shows a -TOKEN's value its own way).
        auto decided = [&](bool same_rule) {
            if (to.shown_private != nullptr && known != nullptr && same_rule) {
                to.shown_private[*to.argc - 1] = known[i].private_name;
            }
        };
        bool ok;
        if (name[0] == '%' && name[1] == '%' && name[2] != '\0') {
            ok = put(to, g_autoedit_option, sizeof g_autoedit_option - 1, false) &&
                 put(to, name, to.lengths != nullptr ? name_length() : 0, true) && put_value();
            if (ok) decided(!(name[2] == '%' && name[3] == '%'));
        } else if (std::strcmp(name, "<NONE>") == 0) {
            ok = put_value();
        } else {
            ok = push(store, to, name, name_length(), false, '-');
            if (ok && !(length == 6 && std::memcmp(value, "<NONE>", 6) == 0)) {
                ok = put_value();
                if (ok) decided(!is_word(name, "TOKEN"));
            }
        }
        if (!ok) {
            XT_error(error, 1, "%s: the command needs more than %d entries", fn, XT_ORDER_ARGV_MAX);
            return 1;
        }
    }
    if (facts().saas) {
        char token[XT_ORDER_REPLY_SIZE] = "";
        if (XT_imports().get_token(token) != 0) {
            XT_error(error, 1, " %s Failed to encrypt token", fn);
            return 1;
        }
        const bool ok = push(store, to, "-TOKEN", false) && push(store, to, token, true);
        std::memset(token, 0, sizeof token);
        if (!ok) {
            XT_error(error, 1, "%s: the command needs more than %d entries", fn, XT_ORDER_ARGV_MAX);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int XT_ORDER_makeCommand(char** argv, unsigned char* is_value, int* argc, AttrList* attributes, ULVError* error) {
    return make_command(Entries{argv, is_value, nullptr, argc}, attributes, error);
}

int XT_ORDER_run_command(const char* utility, AttrList* attributes, char* reply, ULVError* error) {
    static const char* fn = "XT_ORDER_run_command";
    // One more than the entries, for the end mark after the last.
    char* argv[XT_ORDER_ARGV_MAX + 1];
    unsigned char is_value[XT_ORDER_ARGV_MAX + 1];
    std::size_t lengths[XT_ORDER_ARGV_MAX + 1];
    signed char shown_private[XT_ORDER_ARGV_MAX + 1];
    int argc = 0;
    const Entries to{argv, is_value, lengths, &argc, shown_private};
    struct Kept {
        EntryStore::Mark from = t_entries.mark();
        ~Kept() { t_entries.rewind(from); }
    } kept;
    if (!push(t_entries, to, utility, false)) {
        XT_error(error, 1, "Error : Allocation memory problem !!!!!");
        return 1;
    }
    if (make_command(to, attributes, error) != 0) {
        XT_error(error, 1, "ERROR in %s::%s FAILED", fn, "XT_ORDER_makeCommand");
        return 1;
    }
    argv[argc] = nullptr;
    is_value[argc] = 0;
    // Each entry's text in the traces is decided once, here: the command's trace line below and
    // the runner's "Parm" lines show the same texts. An entry shown as it stands has the length
    // it was made with.
    const char* shown[XT_ORDER_ARGV_MAX + 1];
    std::size_t shown_lengths[XT_ORDER_ARGV_MAX + 1];
    const char* runner_shown[XT_ORDER_ARGV_MAX + 1];
    std::size_t runner_lengths[XT_ORDER_ARGV_MAX + 1];
    const bool traced = OS_DIAG_level_wanted(3);
    if (traced) {
        auto length_of = [&](int i, const char* text) { return text == argv[i] ? lengths[i] : std::strlen(text); };
        for (int i = 0; i < argc; ++i) {
            shown[i] = shown_entry(argv, is_value, i, shown_private[i]);
            shown_lengths[i] = length_of(i, shown[i]);
            runner_shown[i] = runner_entry(argv, is_value, i, shown[i]);
            runner_lengths[i] = runner_shown[i] == shown[i] ? shown_lengths[i] : length_of(i, runner_shown[i]);
        }
        shown[argc] = nullptr;
        runner_shown[argc] = nullptr;
    }
    if (OS_DIAG_level_wanted(4)) {
        // The line is written where it goes when it is short enough for that, else its text is
        // built in the thread's kept buffer, which holds every command of the run.
        static constexpr std::string_view kHead = " XT_ORDER_run_command command to run: ";
        std::size_t whole = kHead.size();
        for (int i = 0; i < argc; ++i) whole += shown_lengths[i] + 1;
        if (char* const line = whole < 2048 ? OS_DIAG_line_begin(4, whole) : nullptr) {
            std::memcpy(line, kHead.data(), kHead.size());
            std::size_t n = kHead.size();
            for (int i = 0; i < argc; ++i) {
                if (i > 0) line[n++] = ' ';
                OS_DIAG_copy(line + n, shown[i], shown_lengths[i]);
                n += shown_lengths[i];
            }
            OS_DIAG_line_end(n);
        } else {
            static thread_local std::vector<char> text;
            std::size_t used = 0;
            for (int i = 0; i < argc; ++i) {
                if (text.size() < used + shown_lengths[i] + 2) {
                    text.resize(std::max(text.size() * 2, used + shown_lengths[i] + 2) + 1024);
                }
                if (i > 0) text[used++] = ' ';
                std::memcpy(text.data() + used, shown[i], shown_lengths[i]);
                used += shown_lengths[i];
            }
            OS_DIAG_trace_pieces(4, {kHead, std::string_view(text.data(), used)});
        }
    }
    char* out = nullptr;
    const int rc = XT_imports().run_utility(argc, argv, is_value, traced ? runner_shown : nullptr,
                                            traced ? runner_lengths : nullptr, &out);
    if (reply != nullptr) set_text(reply, XT_ORDER_REPLY_SIZE, out != nullptr ? out : "");
    if (rc != 1) {
        XT_error(error, 1, "Error: AG_UTIL_main failed, ORDER FAILED: %.900s", out != nullptr ? out : "");
        AG_UTIL_text_release(out);
        return 1;
    }
    AG_UTIL_text_release(out);
    return 0;
}

int XT_ORDER_set_job_type_info(const XT_JOB_LINE* row, char letters[4], char word[15], ULVError* error) {
    int type = 0;
    XT_MERGE_get_job_type(row, &type);
    int n = 0;
    const struct {
        const char* flag;
        int type;
        char letter;
    } kSources[] = {{row->is_intercept, XT_JOB_TYPE_INTERCEPT, 'I'},
                    {row->is_extract, XT_JOB_TYPE_EXTRACT, 'E'},
                    {row->is_child, XT_JOB_TYPE_CHILD, 'C'}};
    for (const auto& s : kSources) {
        if (s.flag[0] != 'Y') continue;
        letters[n++] = s.type == type ? s.letter : static_cast<char>(s.letter - 'A' + 'a');
    }
    letters[n] = '\0';
    set_text(word, 15, type_word(type));
    if (n == 0) {
        XT_error(error, 1, ">>> No job type found");
        return 1;
    }
    return 0;
}

int xt_order_set_child_jobmode(char* mode, ULVLIST_handle_typ* attributes, const XT_JOB_LINE* row,
                               Kestrio** environment, ULVError* error) {
    static const char* fn = "xt_order_set_child_jobmode";
    if (std::strcmp(row->release_child, "Y") != 0) {
        std::strcpy(mode, "EXTERNAL");
        return 0;
    }
    // The object is kept when it is already open on the row's account.
    if (XT_imports().connect(row->account, environment, error) != 0) {
        XT_error(error, 1, "ERROR: Failed to get status for child job '%s' - '%s'", row->jobname, row->jobcount);
        return 1;
    }
    char status[8] = {};
    if (child_status(*environment, row, status, error) != 0) {
        XT_error(error, 1, "ERROR: Failed to get status for child job '%s' - '%s'", row->jobname, row->jobcount);
        return 1;
    }
    if (status[0] == 'P') {
        std::strcpy(mode, "RUN_ORG");
        OS_DIAG_TRACE(3, " %s jobmode set to RUN_ORG, according to user request", fn);
        return XT_MAIN_append_autoedit(attributes, "SAPR3-JOB_COUNT", "Specific_Job", error);
    }
    OS_DIAG_TRACE(1, " %s WARNING: Release child requested, but child job", fn);
    OS_DIAG_TRACE(1, " %s       '%s' - '%s'", fn, row->jobname, row->jobcount);
    OS_DIAG_TRACE(1, " %s   is not in SCHEDULED state.", fn);
    OS_DIAG_TRACE(1, " %s   Setting jobmode to default value EXTERNAL", fn);
    std::strcpy(mode, "EXTERNAL");
    return 0;
}

int XT_ORDER_order_job(XT_JOB_LINE* row, const char* letters, Kestrio** environment, ULVError* error) {
    // The thread's builder, or one of this order's own when an order runs inside an order.
    AttributeBuilder own;
    AttributeBuilder& list = t_builder.in_use() ? own : t_builder;
    list.begin();
    auto fail = [&](int rc) {
        AttrList none{};
        list.release(&none);
        return rc;
    };
    char jobname[sizeof row->jobname];
    set_text(jobname, sizeof jobname, row->jobname);
    GM_STR_unpad(jobname);
    if (add_value(list, "SCHEDTAB", row->qrn_schedtab, error) != 0 ||
        add_autoedit(list, "SAPR3-JOBNAME", jobname, error) != 0) {
        return fail(1);
    }
    char name[sizeof row->jobname];
    set_text(name, sizeof name, jobname);
    for (char* p = name; *p; ++p) {
        if (*p == ' ') *p = '_';
    }
    const OrderFacts known = facts();
    if (known.remove_slashes) {
        for (char* p = name; *p; ++p) {
            if (*p == '/' || *p == '\\') *p = '_';
        }
    }
    if (add_autoedit(list, "JOBNAME", name, error) != 0 ||
        add_value(list, "JOBNAME", row->qrn_jobname, error) != 0 ||
        add_autoedit(list, "SAPR3-JOBCOUNT", row->jobcount, error) != 0 ||
        add_autoedit(list, "APPLFORM", "SAP R3", error) != 0) {
        return fail(1);
    }
    const int group = XT_ORDER_group_id_kind(row->group_order_id, false, error);
    if (group < 0) return fail(1);
    if (group == 1) {
        if (add_value(list, "INGROUPORDERID", row->group_order_id, error) != 0) return fail(1);
        if (!known.no_folder && add_value(list, "INTO_FOLDER_ORDERID", "LAST", error) != 0) {
            return fail(1);
        }
    }
    char mode[16] = "";
    int type = 0;
    XT_MERGE_get_job_type(row, &type);
    switch (type) {
    case XT_JOB_TYPE_INTERCEPT:
        std::strcpy(mode, "RUN_ORG");
        if (add_autoedit(list, "SAPR3-JOB_COUNT", "Specific_Job", error) != 0) {
            OS_DIAG_TRACE(1, "WARNING: Failed to add the <%s> autoedit", "SAPR3-JOB_COUNT");
        }
        break;
    case XT_JOB_TYPE_EXTRACT: std::strcpy(mode, "EXTERNAL"); break;
    case XT_JOB_TYPE_CHILD: {
        ULVLIST_handle_typ child{};
        const int rc = xt_order_set_child_jobmode(mode, &child, row, environment, error) != 0 ||
                               add_list(list, &child, error) != 0
                           ? 1
                           : 0;
        GM_PARAM_list_clear(&child);
        if (rc != 0) return fail(1);
        break;
    }
    default: XT_error(error, 1, "Job type <%d> is not valid", type); return fail(1);
    }
    if (add_autoedit(list, "SAPR3-XT_SOURCE", letters, error) != 0) return fail(1);
    if (std::strpbrk(letters, "Cc") != nullptr &&
        (add_autoedit(list, "SAPR3-PARENT_NAME", row->child_par_nam, error) != 0 ||
         add_autoedit(list, "SAPR3-PARENT_ID", row->child_par_id, error) != 0)) {
        return fail(1);
    }
    if (add_autoedit(list, "SAPR3-JOB_MODE", mode, error) != 0 ||
        add_autoedit(list, "CYCLIC", "N", error) != 0 ||
        add_value(list, "FORCE", "Y", error) != 0 ||
        add_value(list, "ODATE", row->parent_odate[0] != '\0' ? row->parent_odate : "ODAT", error) !=
            0) {
        return fail(1);
    }
    return run_built("qrnorder", list, ">>> Error:failed in copy of temp. attr. list to Attributes_for_order", error);
}

int XT_ORDER_run_user_exit(XT_ROW_CONTEXT* context) {
    static const char* fn = "XT_ORDER_run_user_exit";
    const auto* row = static_cast<const XT_JOB_LINE*>(context->row);
    // Only the administrator's text is split; the SAP job's fields are whole arguments of their own.
    plat::JobSpec spec;
    spec.argv = plat::split_command_line(row->user_exit);
    if (spec.argv.empty()) {
        XT_error(context->error, 1, " %s the user exit is empty", fn);
        return 1;
    }
    // The rule file names the user exit; the extractor runs it as its own account, through the
    // very file judged.
    std::string refused;
    plat::TrustedFile judged;
    const int trust = OS_TRUST_open_program(fn, spec.argv, &judged, &refused);
    if (trust == OS_TRUST_MISSING) {
        XT_error(context->error, 1, " %s cannot start the user exit '%s': %s", fn, spec.argv[0].c_str(),
                 refused.c_str());
        return 1;
    }
    if (trust != OS_TRUST_OK) {
        XT_error(context->error, 1, " %s the user exit '%s' is refused: %s", fn, spec.argv[0].c_str(), refused.c_str());
        return 1;
    }
    spec.judged = &judged;
    spec.argv.push_back(row->jobname);
    spec.argv.push_back(row->jobcount);
    spec.argv.push_back(row->account);
    plat::Job job;
    int code = -1;
    if (plat::job_start(spec, &job) != 0) {
        XT_error(context->error, 1, " %s cannot start the user exit '%s'", fn, spec.argv[0].c_str());
        return 1;
    }
    if (plat::job_resume(&job) != 0 || plat::job_wait(&job, -1, &code) != 1) {
        XT_error(context->error, 1, " %s the user exit '%s' did not run", fn, spec.argv[0].c_str());
        plat::job_kill(&job, true);
        return 1;
    }
    if (code != 0) {
        XT_error(context->error, 1, " %s user exit FAILED with exit code %d", fn, code);
        return 1;
    }
    return 0;
}

int XT_ORDER_confirm_job(XT_ROW_CONTEXT* context, Kestrio** environment) {
    static const char* fn = "XT_ORDER_confirm_job";
    auto* row = static_cast<XT_JOB_LINE*>(context->row);
    if (XT_imports().connect(row->account, environment, context->error) != 0) return 1;
    int type = 0;
    if (XT_MAIN_get_job_type(row, &type, context->error) != 0 || type < 1 || type > 3) {
        XT_error(context->error, 1, "Job type <%d> is not valid", type);
        return 1;
    }
    if (XT_imports().confirm("G", row->jobname, row->jobcount, *environment, context->error) != 0) {
        XT_error(context->error, 1, "ERROR in %s::%s FAILED", fn, "BE_XT_COMMON_confirm_one_job");
        return 1;
    }
    return 0;
}

int XT_ORDER_check_order_validity(table_params* ver, const XT_JOB_LINE* row, ULVError* error, int order_interval_delay,
                                  int order_max_retry) {
    int rc = 0;
    XT_VER_LINE* found = find_ver(ver, row, error, &rc);
    if (found == nullptr) return 0;
    if (found->fail_count < order_max_retry) return 0;
    if (found->check_num > order_interval_delay) {
        found->check_num = 0;
        found->fail_count = 0;
        return 0;
    }
    ++found->check_num;
    return 1;
}

int XT_ORDER_order_and_confirm_job(table_params* ver, XT_ROW_CONTEXT* context, int kind, Kestrio** environment,
                                   XT_JOB_LINE* row, ULVError* error) {
    char letters[4] = "";
    char word[15] = "";
    if (XT_ORDER_set_job_type_info(row, letters, word, error) != 0) return 1;
    char jobname[sizeof row->jobname];
    set_text(jobname, sizeof jobname, row->jobname);
    GM_STR_unpad(jobname);
    // The job as the logs describe it, written only when a log line needs it.
    char text[1200];
    text[0] = '\0';
    auto describe = [&]() -> const char* {
        if (text[0] != '\0') return text;
        if (kind == 1) {
            std::snprintf(text, sizeof text,
                          "\n  Account : %s\n  Jobname : %s\n  Jobcount: %s\n  Template: %s\n  Table   : %s\n  "
                          "Job Type: %s\n",
                          row->account, jobname, row->jobcount, row->qrn_jobname, row->qrn_schedtab, word);
        } else {
            std::snprintf(text, sizeof text,
                          "\n  Account  : %s\n  Jobname  : %s\n  Jobcount : %s\n  User Exit: %s\n  Job Type : %s\n",
                          row->account, jobname, row->jobcount, row->user_exit, word);
        }
        return text;
    };
    const bool logged = context->activity_log == 1;
    if (kind == 1) {
        if (XT_ORDER_order_job(row, letters, environment, error) != 0) {
            OS_DIAG_TRACE(1, ">>> ERROR: ORDER job failed in job:%s", describe());
            if (logged) XT_MAIN_write_activity_log(context->activity_log, "Failed to order job: %s", describe());
            int rc = 0;
            XT_VER_LINE* found = find_ver(ver, row, error, &rc);
            if (found != nullptr) {
                ++found->fail_count;
            } else if (rc == 3) {
                XT_VER_LINE line{};
                set_text(line.account, sizeof line.account, row->account);
                set_text(line.jobname, sizeof line.jobname, row->jobname);
                set_text(line.jobcount, sizeof line.jobcount, row->jobcount);
                line.fail_count = 1;
                if (XT_imports().table_add(ver, &line, error) != 0) {
                    OS_DIAG_TRACE(1, ">>>>ERROR: Cannot and new entry to verification table ");
                }
            } else {
                OS_DIAG_TRACE(1, ">>>>ERROR: GENERAL Problem in BE_TABLE_find_line");
            }
            char shout[700];
            std::snprintf(shout, sizeof shout,
                          "\"Failed to order SAP Job '%s' by template job '%s' in Table '%s', please verify template "
                          "job definition\"",
                          jobname, row->qrn_jobname, row->qrn_schedtab);
            XT_EVENT_ACT_shout(shout, error);
            return 1;
        }
    } else {
        if (XT_ORDER_run_user_exit(context) != 0) {
            OS_DIAG_TRACE(1, ">>> ERROR: USER EXIT failed in job:%s", describe());
            if (logged) {
                XT_MAIN_write_activity_log(context->activity_log, "Failed to perform USER EXIT job: %s", describe());
            }
            return 1;
        }
    }
    if (XT_ORDER_confirm_job(context, environment) != 0) {
        OS_DIAG_TRACE(1, ">>> ERROR: CONFIRM job failed in job:%s", describe());
        if (logged) XT_MAIN_write_activity_log(context->activity_log, "Failed to confirm job: %s", describe());
        return 1;
    }
    int rc = 0;
    XT_VER_LINE* found = find_ver(ver, row, error, &rc);
    if (found != nullptr && XT_imports().table_delete_line(ver, found, error) != 0) {
        OS_DIAG_TRACE(1, ">>>> ERROR: Cannot delete entry from verification table");
    }
    if (logged) {
        XT_MAIN_write_activity_log(context->activity_log, "The following job was ordered and confirmed: %s",
                                   describe());
    }
    return 0;
}

namespace {

// Asks for the parts of a row an order reads (its names and counts, the user exit's first
// character, the group id, flags and dates) ahead of its turn: sorted rows lie scattered in
// memory, and each order is long enough for them to arrive meanwhile.
void prefetch_row(const ULVLIST_node* node) {
    if (node == nullptr) return;
    const char* const row = static_cast<const char*>(node->data);
    for (const std::size_t at : {std::size_t{0}, std::size_t{64}, std::size_t{128}, std::size_t{192},
                                 std::size_t{256}, offsetof(XT_JOB_LINE, group_order_id),
                                 offsetof(XT_JOB_LINE, job_type), offsetof(XT_JOB_LINE, parent_odate) + 8}) {
        __builtin_prefetch(row + at);
    }
    __builtin_prefetch(node->next);
}

}  // namespace

int XT_ORDER_order_and_confirm_jobs(table_params* ver, table_params* jobs, int activity_log, int order_interval_delay,
                                    int order_max_retry, int* again, Kestrio** environment, ULVError* error) {
    int count = 0;
    if (XT_imports().table_count(jobs, &count, error) != 0) return 1;
    if (OS_PROC_is_shutdown()) return 0;
    const PassFacts pass;
    int result = 0;
    for (ULVLIST_node* node = jobs->table_list.head; node != nullptr; node = node->next) {
        auto* row = reinterpret_cast<XT_JOB_LINE*>(node->data);
        prefetch_row(node->next);
        if (XT_ORDER_check_order_validity(ver, row, error, order_interval_delay, order_max_retry) != 0) {
            OS_DIAG_TRACE(1,
                          "Job Name:|%s| Job Count:|%s| handling is sustained because of previous failure to order "
                          "the job.\nCheck if QRN Template exists.",
                          row->jobname, row->jobcount);
            continue;
        }
        XT_ROW_CONTEXT context{row, activity_log, error};
        result = XT_ORDER_order_and_confirm_job(ver, &context, row->user_exit[0] != '\0' ? 2 : 1, environment, row,
                                                error);
        if (result == 0) {
            *again = 1;
        } else {
            OS_DIAG_TRACE(1, ">>> Error in XT_ORDER_order_and_confirm_job");
        }
    }
    return result;
}

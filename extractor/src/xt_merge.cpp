// Merging duplicates: the rows of one SAP job (account, jobname, jobcount) reported by several
// sources end as the one row of the highest configured priority. The table is sorted once and
// walked by neighbouring nodes with the row count kept here, so the merge costs the sort and
// one delete per dropped row.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <vector>

#include "extractor/src/xt.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"

namespace {

// Compares two texts case-insensitively over at most n characters.
int compare_field(const char* a, const char* b, std::size_t n) { return ::strncasecmp(a, b, n); }

int compare_keys(const char* acc_a, const char* job_a, const char* cnt_a, const char* acc_b, const char* job_b,
                 const char* cnt_b) {
    // The three fields in turn, never joined: account AB with job CX is not account ABC with job X.
    int r = compare_field(acc_a, acc_b, 30);
    if (r == 0) r = compare_field(job_a, job_b, 32);
    if (r == 0) r = compare_field(cnt_a, cnt_b, 8);
    return r;
}

int priority_of(int type, const XT_PRIORITIES* p) {
    for (int i = 1; i <= 3; ++i) {
        if (p->priority[i] == type && type != XT_JOB_TYPE_NONE) return i;
    }
    return 0;
}

void set_text(char* field, std::size_t size, const char* value) {
    const std::size_t n = ::strnlen(value, size - 1);
    std::memmove(field, value, n);
    field[n] = '\0';
}

// Which of the pair was deleted: 1 a, 2 b, 0 none.
int solve(table_params* jobs, XT_JOB_LINE* a, XT_JOB_LINE* b, const XT_PRIORITIES* p, ULVError* error,
          int* deleted) {
    static const char* fn = "XT_MERGE_solve_duplication";
    *deleted = 0;
    int ta = 0, tb = 0;
    XT_MERGE_get_job_type(a, &ta);
    XT_MERGE_get_job_type(b, &tb);
    const int pa = priority_of(ta, p);
    const int pb = priority_of(tb, p);
    if (pa == 0 || pb == 0) {
        XT_error(error, 1, "ERROR in %s::%s FAILED", fn, "XT_MAIN_get_job_priority");
        return 1;
    }
    XT_JOB_LINE* keep = a;
    XT_JOB_LINE* drop = b;
    int drop_type = tb;
    if (pb < pa) {
        keep = b;
        drop = a;
        drop_type = ta;
    } else if (pa == pb) {
        keep = b;
        drop = a;
        drop_type = 0;
        OS_DIAG_TRACE(2, ">>> Job Name: '%s' Job Count: '%s' matched more than ONE criteria.", a->jobname,
                      a->jobcount);
    }
    if (drop_type != 0 && drop_type <= 3 && p->add_flag[drop_type] == 1 &&
        XT_MERGE_additional_set_job_type(keep, drop_type, error) != 0) {
        XT_error(error, 1, "ERROR in %s::%s FAILED", fn, "XT_MERGE_additional_set_job_type");
        return 1;
    }
    if (XT_imports().table_delete_line(jobs, drop, error) != 0) {
        XT_error(error, 1, "ERROR in %s::%s FAILED", fn, "BE_TABLE_delete_line_by_line_ptr");
        return 1;
    }
    *deleted = drop == a ? 1 : 2;
    return 0;
}

// Asks for the key fields of the row after node and for the node after that one: the sorted rows
// lie scattered over the table's memory, and each pair's compare and trace line leave time for
// them to arrive.
void prefetch_keys_ahead(const ULVLIST_node* node) {
    const ULVLIST_node* const ahead = node->next;
    if (ahead == nullptr) return;
    __builtin_prefetch(ahead->next);
    const char* const row = static_cast<const char*>(ahead->data);
    __builtin_prefetch(row);
    __builtin_prefetch(row + offsetof(XT_JOB_LINE, jobcount) + sizeof(XT_JOB_LINE::jobcount) - 1);
}

}  // namespace

int XT_MAIN_compare_by_job_name_count(const void* a, const void* b) {
    const auto* ra = static_cast<const XT_JOB_LINE*>(a);
    const auto* rb = static_cast<const XT_JOB_LINE*>(b);
    return compare_keys(ra->account, ra->jobname, ra->jobcount, rb->account, rb->jobname, rb->jobcount);
}

int XT_MAIN_compare_by_acc_job_nm_cnt(const void* a, const void* b) {
    // a is a jobs row, b a verification row.
    const auto* ra = static_cast<const XT_JOB_LINE*>(a);
    const auto* rb = static_cast<const XT_VER_LINE*>(b);
    return compare_keys(ra->account, ra->jobname, ra->jobcount, rb->account, rb->jobname, rb->jobcount);
}

void XT_MERGE_order_by_keys(table_params* jobs) {
    // Each row's key as the comparison sees it: every field folded as strncasecmp folds it, cut
    // at its end or its length and padded with NULs, the three fields side by side. Comparing two
    // such keys bytewise answers as XT_MAIN_compare_by_job_name_count does, and a stable sort of
    // the keys leaves ties in the order the table's own stable sort would; the table's sort then
    // finds its rows in order. The keys lie together, where the rows' fields are spread over the
    // table's 801-byte rows: sorting them touches far less memory.
    static constexpr std::size_t kFields[3] = {30, 32, 8};
    static constexpr std::size_t kKey = 30 + 32 + 8;
    struct Keyed {
        unsigned char key[kKey];
        ULVLIST_node* node;
    };
    thread_local std::vector<Keyed> keyed;
    keyed.clear();
    unsigned char fold[256];
    for (int c = 0; c < 256; ++c) fold[c] = static_cast<unsigned char>(std::tolower(c));
    for (ULVLIST_node* node = jobs->table_list.head; node != nullptr; node = node->next) {
        const auto* row = static_cast<const XT_JOB_LINE*>(static_cast<const void*>(node->data));
        Keyed& k = keyed.emplace_back();
        k.node = node;
        unsigned char* out = k.key;
        const char* const fields[3] = {row->account, row->jobname, row->jobcount};
        for (int f = 0; f < 3; ++f) {
            std::size_t i = 0;
            for (; i < kFields[f] && fields[f][i] != '\0'; ++i) out[i] = fold[static_cast<unsigned char>(fields[f][i])];
            std::memset(out + i, 0, kFields[f] - i);
            out += kFields[f];
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return std::memcmp(a.key, b.key, kKey) < 0; });
    const std::size_t n = keyed.size();
    for (std::size_t i = 0; i < n; ++i) {
        keyed[i].node->prev = i > 0 ? keyed[i - 1].node : nullptr;
        keyed[i].node->next = i + 1 < n ? keyed[i + 1].node : nullptr;
    }
    if (n > 0) jobs->table_list.head = keyed[0].node;
    jobs->table_list.current = nullptr;
}

int XT_MERGE_get_job_type(const XT_JOB_LINE* row, int* type) {
    *type = std::isdigit(static_cast<unsigned char>(row->job_type[0])) ? row->job_type[0] - '0' : 0;
    return 0;
}

int XT_MERGE_additional_set_job_type(XT_JOB_LINE* row, int type, ULVError* error) {
    char* flag = nullptr;
    switch (type) {
    case XT_JOB_TYPE_INTERCEPT: flag = row->is_intercept; break;
    case XT_JOB_TYPE_EXTRACT: flag = row->is_extract; break;
    case XT_JOB_TYPE_CHILD: flag = row->is_child; break;
    default: return 1;
    }
    if (flag[0] == 'Y') {
        XT_error(error, 1, "XT_MERGE_additional_set_job_type::job allready set to type %d", type);
        return 1;
    }
    flag[0] = 'Y';
    flag[1] = '\0';
    return 0;
}

int XT_MERGE_manage_intr_child(XT_JOB_LINE* a, XT_JOB_LINE* b, const XT_PRIORITIES* p, ULVError* error) {
    int ta = 0, tb = 0;
    XT_MERGE_get_job_type(a, &ta);
    XT_MERGE_get_job_type(b, &tb);
    XT_JOB_LINE* intercepted = nullptr;
    XT_JOB_LINE* child = nullptr;
    if (ta == XT_JOB_TYPE_INTERCEPT && tb == XT_JOB_TYPE_CHILD) {
        intercepted = a;
        child = b;
    } else if (ta == XT_JOB_TYPE_CHILD && tb == XT_JOB_TYPE_INTERCEPT) {
        intercepted = b;
        child = a;
    } else {
        OS_DIAG_TRACE(4, "The duplicated jobs are NOT Intercepted AND Child");
        return 0;
    }
    const int pi = priority_of(XT_JOB_TYPE_INTERCEPT, p);
    const int pc = priority_of(XT_JOB_TYPE_CHILD, p);
    if (pi == 0 || pc == 0) {
        XT_error(error, 1, ">>> Job Priority for job type %d  not found", pi == 0 ? 1 : 3);
        return 1;
    }
    if (pc < pi) {
        OS_DIAG_TRACE(4, "The Child job's priority is higher then the Integrated one");
        return 0;
    }
    set_text(intercepted->child_par_nam, sizeof intercepted->child_par_nam, child->child_par_nam);
    set_text(intercepted->child_par_id, sizeof intercepted->child_par_id, child->child_par_id);
    if (intercepted->use_parent_group_id[0] == 'Y') {
        set_text(intercepted->group_order_id, sizeof intercepted->group_order_id, child->group_order_id);
    } else {
        OS_DIAG_TRACE(4, "The Intercepted job is NOT configured to use parent's group id");
    }
    return 0;
}

int XT_MERGE_solve_duplication(table_params* jobs, XT_JOB_LINE* a, XT_JOB_LINE* b, const XT_PRIORITIES* p,
                               ULVError* error) {
    int deleted = 0;
    return solve(jobs, a, b, p, error, &deleted);
}

int XT_MERGE_proc(table_params* jobs, const XT_PRIORITIES* p, ULVError* error) {
    static const char* fn = "XT_MERGE_proc";
    int count = 0;
    if (XT_imports().table_count(jobs, &count, error) != 0) return 1;
    if (count <= 1) {
        OS_DIAG_TRACE(3, "Only one line in jobs table");
        return 0;
    }
    XT_MERGE_order_by_keys(jobs);
    if (XT_imports().table_sort(jobs, XT_MAIN_compare_by_job_name_count, error) != 0) {
        XT_error(error, 1, "Error in BE_TABLE_sort");
        return 1;
    }
    ULVLIST_node* node = jobs->table_list.head;
    while (node != nullptr && node->next != nullptr && count > 1) {
        ULVLIST_node* next = node->next;
        prefetch_keys_ahead(next);
        auto* a = reinterpret_cast<XT_JOB_LINE*>(node->data);
        auto* b = reinterpret_cast<XT_JOB_LINE*>(next->data);
        const bool same = XT_MAIN_compare_by_job_name_count(a, b) == 0;
        OS_DIAG_trace_pieces(4, {"Jobname [", a->jobname, "] and Jobcount [", a->jobcount, "] duplicated: ",
                            same ? "YES" : "NO"});
        if (!same) {
            node = next;
            continue;
        }
        if (XT_MERGE_manage_intr_child(a, b, p, error) != 0) {
            XT_error(error, 1, "ERROR in %s::%s FAILED", fn, "XT_MERGE_manage_intr_child");
            return 1;
        }
        int deleted = 0;
        // The table's cursor on the pair lets the delete find the dropped row without a walk.
        jobs->table_list.current = node;
        if (solve(jobs, a, b, p, error, &deleted) != 0) {
            XT_error(error, 1, "ERROR in %s::%s FAILED", fn, "XT_MERGE_solve_duplication");
            return 1;
        }
        --count;
        // The kept row meets the next neighbour: b's node when a went, a's own node when b went.
        if (deleted == 1) node = next;
    }
    return 0;
}

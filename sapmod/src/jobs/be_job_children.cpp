// Tracked runs and their children: the aggregated status of a parent's child tree and its XML in
// chunks, parents kept running while children wait to be taken over, the child jobs of process
// chains; and the step from which a failed job is to be rerun.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/be_common.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"

namespace {

// Root element of the child XML. be_job_consider_child_status writes its opening and closing tag,
// and be_job_set_child_xml builds the childless form from the same constant, so both have to keep
// using it for the comparison to work.
constexpr const char* kJobs = "SAPR3-JOBS";
// Characters per XML chunk. With kMaxChunks this limits the XML handed on to 999 * 99 = 98901
// characters.
constexpr int kChunk = 99;
// The highest chunk number that still fits the three digits of the "_%03d" suffix.
constexpr int kMaxChunks = 999;

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Appends text to the job output of the run described by in. A failed write is only traced, so no
// caller's status depends on it.
void sysout(AttrList* in, const char* text) {
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_sysout_name(path, in, 0);
    ULVError quiet{};
    if (BE_COMMON_update_sysout(path, text, &quiet) != 0) BE_TRACE(1, "Failed to write into '%s'", path);
}

// Leaves the flag CHILD_JOB_FAILED=Y in the run's procid file. A failed write is only traced, and
// the status the caller has set stays as it is.
void mark_child_failed(const char* procid_path) {
    ULVError quiet{};
    if (BE_COMMON_set_data_to_file(procid_path, "CHILD_JOB_FAILED", "Y", &quiet) != 0)
        BE_TRACE(1, "Failed to write CHILD_JOB_FAILED into '%s'", procid_path);
}

void job_trace(Kestrio* kestrio, const char* text) {
    BE_COMMON_write_job_trace(kestrio->GetOrderno(), kestrio->GetRunno(), text);
}

// The failed children as lines "count| name" under a heading.
void print_children(AttrList* in, ULVLIST_handle_typ* failed, const char* intro, const char* heading) {
    std::string text = intro;
    // With no failed children the heading is left out, and just the intro and a blank line are
    // written.
    if (failed->count > 0) {
        text += heading;
        for (ULVLIST_node* n = failed->head; n != nullptr; n = n->next) {
            // Each node holds two fixed fields: the job count at offset 0 and the job name
            // GM_PARAM_KEY_SIZE bytes further on.
            const char* count = n->data;
            const char* name = n->data + GM_PARAM_KEY_SIZE;
            char line[512];
            // The count is padded to 11 characters to match the 11 dashes before the "+" in the
            // heading.
            std::snprintf(line, sizeof line, "%-11s| %s\n", count, name);
            text += line;
        }
    }
    text += "\n";
    sysout(in, text.c_str());
}

}  // namespace

extern "C" {

// Combines the status of a parent with that of its child tree. The status is overwritten only for
// running children, or for failed ones when the setting is "Y"; otherwise the parent's own status
// stands. The caller's child_xml must have BE_JOB_CHILD_XML_SIZE bytes and status at least two.
int be_job_consider_child_status(Kestrio* kestrio, const char* account, const char* jobname, const char* jobcount,
                                 char* status, const char* child_status_setting, const char* procid_path,
                                 AttrList* in, char* child_xml, const char* disable_flag, ULVError* err) {
    (void)account;
    // The opening tag has to be in the buffer before the call below, which gets the same buffer
    // for the child elements.
    std::snprintf(child_xml, BE_JOB_CHILD_XML_SIZE, "<%s>", kJobs);
    char aggregated[2] = "F";
    ULVLIST_handle_typ failed{};
    const int rc = kestrio->BE_ABAP_get_aggretgated_childs_status(jobname, jobcount, aggregated, &failed, child_xml,
                                                                  disable_flag, err);
    // The closing tag goes behind whatever the call has left in the buffer, so the length is
    // measured only now.
    const std::size_t used = std::strlen(child_xml);
    std::snprintf(child_xml + used, BE_JOB_CHILD_XML_SIZE - used, "</%s>", kJobs);
    if (rc != 0) {
        BE_TRACE(1, "[CHILDSTAT] ERROR: Failed to check child status for parent: JOBNAME='%s', JOBCOUNT='%s' %s",
                 jobname, jobcount, err != nullptr ? err->text : "");
        ULVLIST_clear(&failed);
        // After a failure the caller gets an empty string instead of a partly filled tree. The
        // status is not touched.
        child_xml[0] = '\0';
        return rc;
    }
    // Running children keep the parent running whatever the setting says; the setting matters only
    // for failed children.
    if (is(aggregated, "R")) {
        std::strcpy(status, "R");
    } else if (is(aggregated, "A") && is(child_status_setting, "Y")) {
        std::strcpy(status, "A");
        mark_child_failed(procid_path);
        print_children(in, &failed, "\nList of failed child jobs:\n\n",
                       " Job Count        Job Name\n-----------+-------------------\n");
    }
    ULVLIST_clear(&failed);
    return 0;
}

// Splits the XML into numbered values of at most 99 characters. Returns -1 if there are no
// children, otherwise the number of chunks stored, which is 0 if the first one could not be added.
int be_job_set_child_xml(AttrList* out, const char* child_xml) {
    char empty[64];
    std::snprintf(empty, sizeof empty, "<%s>%s</%s>", kJobs, "", kJobs);
    if (is(child_xml, empty)) return -1;
    const std::size_t length = std::strlen(child_xml);
    std::size_t at = 0;
    int chunks = 0;
    for (int i = 1; i <= kMaxChunks; ++i) {
        const std::size_t rest = length - at;
        // A rest of up to 99 characters is taken whole, so no empty chunk follows a text whose
        // length is a multiple of 99. 250 characters give chunks of 99, 99 and 52.
        const std::size_t take = rest < static_cast<std::size_t>(kChunk) + 1 ? rest : kChunk;
        char name[64];
        // Four percent signs in the format yield two in the name, so the first chunk is called
        // "%%SAPR3-CHILD_XML_001".
        std::snprintf(name, sizeof name, "%%%%%s_%03d", "SAPR3-CHILD_XML", i);
        const std::string chunk(child_xml + at, take);
        ULVError quiet{};
        // Stopping at the first failure keeps the stored chunks consecutive, and the returned
        // count covers only those.
        if (BE_COMMON_append_value(out, name, chunk.c_str(), &quiet) != 0) {
            BE_TRACE(1, "Failed to add %s", name);
            break;
        }
        chunks = i;
        if (take == rest) break;
        at += take;
    }
    return chunks;
}

// Public entry to print_children with its own intro and heading. It returns 0 in every case, as a
// failed write is only traced.
int be_job_print_failed_children(AttrList* in, ULVLIST_handle_typ* failed_children, ULVError*) {
    print_children(in, failed_children, "List of failed child jobs:\n\n",
                   " Job Count  Job Name\n-----------+-------------------\n");
    return 0;
}

// Asks SAP for the children of a job and, where the job is still running and nobody waits for its
// children, enters it in the tracked list. A failed detection is returned before the list is
// considered.
int be_job_detect_child(Kestrio* kestrio, const char* account, const char* jobname, const char* jobcount,
                        char* status, int detect_child, const char* job_mode, const char* wait_child, int tracker,
                        ULVError* err) {
    const int rc = kestrio->BE_ABAP_detect_child(jobname, jobcount, status, detect_child, err);
    if (rc != 0) {
        BE_TRACE(1, "Child detection of '%s' '%s' failed: %s", jobname, jobcount, err != nullptr ? err->text : "");
        return rc;
    }
    // A call with tracker set ends here and never adds to the list.
    if (tracker) return rc;
    // All three must hold: the status after detection is "R", the caller does not wait for the
    // children itself, and the list is in use.
    if (is(status, "R") && !is(wait_child, "Y") && kestrio->BE_ABAP_job_list_in_use() != 0) {
        char name[34] = "";
        BE_COMMON_copy_cut(name, sizeof name, jobname);
        // A parent that could not be added is only traced; the result is still that of the
        // detection, 0.
        if (BE_TRACK_insert_2_list(account, kestrio->GetOwner(), name, jobcount, status, detect_child, job_mode) != 0)
            BE_TRACE(1, "Failed to add parent '%s' '%s' to the tracked list", jobname, jobcount);
    }
    return rc;
}

// Looks up one child of a process chain. The job count comes before the job name here, the reverse
// of the call it makes. The status is left alone unless the child tree is running, or has failed
// and consider is set. The caller owns failed_children and clears it.
int be_job_get_pc_child_status(Kestrio* kestrio, const char*, const char* jobcount, const char* jobname,
                               char* status, int consider, const char*, AttrList*,
                               ULVLIST_handle_typ* failed_children, ULVError* err) {
    char aggregated[2] = "F";
    const int rc = kestrio->pc_get_aggretgated_childs_status(jobname, jobcount, aggregated, failed_children, err);
    if (rc != 0) return rc;
    if (is(aggregated, "R"))
        std::strcpy(status, "R");
    else if (is(aggregated, "A") && consider)
        std::strcpy(status, "A");
    return 0;
}

}  // extern "C"

// The child jobs of an ended process chain.
void be_job_follow_pc_children(Kestrio* kestrio, const char* account, char* status, const char* follow_setting,
                               const char* consider_setting, const char* procid_path, AttrList* in) {
    // Both settings count as on only when they are exactly "Y", and both are written to the job
    // trace even if the children are not followed.
    const bool follow = is(follow_setting, "Y");
    const bool consider = is(consider_setting, "Y");
    char line[128];
    std::snprintf(line, sizeof line, "Wait for PC child jobs: %s", follow ? "True" : "False");
    job_trace(kestrio, line);
    std::snprintf(line, sizeof line, "Consider PC child jobs status: %s", consider ? "True" : "False");
    job_trace(kestrio, line);
    if (!follow) return;

    // The chain's own status is kept because the loop below writes the children's results into the
    // same buffer.
    const char own = status[0];
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_pc_child_file_name(path, kestrio->GetOrderno(), kestrio->GetRunno());
    ULVLIST_handle_typ children{};
    // When the child list is absent or cannot be loaded, the file is created and the chain
    // reported as running, so that a later call can find the list. If the file cannot be created
    // the status stays as it was.
    if (OS_FILE_check_existence(path, 0) != 1 || GM_PARAM_load_file(&children, path) != GM_RC_OK) {
        ULVLIST_clear(&children);
        fd_reg* file = nullptr;
        // Append mode creates the file when it is absent and leaves the content of an existing one
        // alone.
        if (OS_FILE_fopen(path, &file, OS_FILE_APPEND) == GM_RC_OK) {
            OS_FILE_fclose(file);
            std::strcpy(status, "R");
        } else {
            BE_TRACE(1, "Failed to create the chain's child list '%s'", path);
        }
        return;
    }
    // A list that exists but is empty means there is nothing to wait for, and the chain keeps its
    // own status.
    if (children.count == 0) return;

    // One list is passed for every child of the chain, so its count after the loop tells whether
    // any of them failed.
    ULVLIST_handle_typ failed{};
    bool walk_failed = false;
    for (ULVLIST_node* n = children.head; n != nullptr; n = n->next) {
        const char* count = n->data;
        const char* name = n->data + GM_PARAM_KEY_SIZE;
        ULVError quiet{};
        if (be_job_get_pc_child_status(kestrio, account, count, name, status, consider, procid_path, in, &failed,
                                       &quiet) != 0) {
            BE_TRACE(1, "[CHILDPC] failed to get child status fpr PC job %s", name);
            walk_failed = true;
            break;
        }
        // One running child settles the result, so the rest are not asked. It also replaces an "A"
        // set by an earlier child in the same loop.
        if (is(status, "R")) {
            std::snprintf(line, sizeof line, "Found jobs running, PC job status is changing to '%s'", status);
            job_trace(kestrio, line);
            break;
        }
    }
    // The final status is worked out only when every child was read and none is running. Otherwise
    // it stays as the loop left it.
    if (!walk_failed && !is(status, "R")) {
        if (!consider) {
            status[0] = own;
            status[1] = '\0';
        } else if (failed.count > 0) {
            std::strcpy(status, "A");
            mark_child_failed(procid_path);
            std::snprintf(line, sizeof line, "At least one PC child job has failed, PC job status changed to '%s'",
                          status);
            job_trace(kestrio, line);
            ULVError quiet{};
            be_job_print_failed_children(in, &failed, &quiet);
        } else if (own == 'A') {
            // The chain itself had failed, and children that all ended well do not turn that into
            // a success.
            std::strcpy(status, "A");
        } else {
            std::strcpy(status, "F");
        }
    }
    ULVLIST_clear(&failed);
    ULVLIST_clear(&children);
}

namespace {

// An optional request value as text; empty when absent.
bool request_text(AttrList* in, const char* key, int max, std::string& value) {
    char* found = nullptr;
    ULVError quiet{};
    // Cleared first, so a string used for several lookups never keeps an earlier value when the
    // key is absent.
    value.clear();
    if (BE_COMMON_get_value(in, key, &found, max, 'O', &quiet) != 0 || found == nullptr) return false;
    value = found;
    return true;
}

// The failed step from the job log: the largest number after a line's leading "step".
int failed_step_from_log(Kestrio* kestrio, const char* jobname, const char* jobcount) {
    BE_SAPR3_JCO_table log{};
    ULVError quiet{};
    int step = 0;
    if (kestrio->BE_ABAP_job_joblog_read(jobname, jobcount, &log, &quiet) != 0) {
        BE_TRACE(1, "Failed to read the job log of '%s' '%s': %s", jobname, jobcount, quiet.text);
    } else {
        for (ULVLIST_node* n = log.rows.head; n != nullptr; n = n->next) {
            // Each row of the log table is itself a list of names and values, stored in the node's
            // data.
            auto* row = reinterpret_cast<ULVLIST_handle_typ*>(n->data);
            char* text = nullptr;
            if (GM_PARAM_list_get_ptr(row, "TEXT", &text) != GM_RC_OK || text == nullptr) continue;
            std::string line = text;
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which accented characters can have.
            for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (line.compare(0, 4, "step") != 0) continue;
            // The words are separated by blanks; the second one is the step's number.
            std::size_t first_end = line.find(' ');
            std::string second;
            if (first_end != std::string::npos) {
                const std::size_t start = line.find_first_not_of(' ', first_end);
                // If no blank follows the second word, find returns npos and the oversized count
                // makes substr run to the end of the line.
                if (start != std::string::npos) second = line.substr(start, line.find(' ', start) - start);
            }
            // "Step 002 started" gives 2. A second word that is no number gives 0 and never
            // replaces a step already found.
            const int number = std::atoi(second.c_str());
            if (number > step) step = number;
        }
    }
    // The table is released whether or not the log was read; after a failed read the function
    // returns 0, which the caller takes as no known step.
    BE_COMMON_JCO_table_delete(&log);
    return step;
}

}  // namespace

// Works out the step to rerun a failed job from and writes a note to the job output. The number is
// put into out only when the rerun is requested through "%%SAPR3-RERUN_FROM_POF".
void be_job_set_rerun_step(Kestrio* kestrio, AttrList* in, AttrList* out, const char* job_mode, const char* jobname,
                           const char* jobcount, const char* status_text, const char* child_status_setting) {
    // The same name is used twice: to read the step this run was started from, and to return the
    // new one.
    const char* variable = is(job_mode, "CREATE") ? "%%SAPR3-RERUN_STEP_NUM" : "%%SAPR3-START_STEP";
    std::string text;
    const bool from_pof = request_text(in, "%%SAPR3-RERUN_FROM_POF", 20, text) && text == "Y";
    if (is(status_text, "FINISHED")) {
        ULVError quiet{};
        // A finished job has no failed step, so a rerun starts at step 1.
        if (from_pof) BE_COMMON_append_value(out, variable, "1", &quiet);
        return;
    }
    if (is(child_status_setting, "Y")) return;

    int n = 0;
    char joblogread[GM_PARAM_GET_SIZE] = "";
    // Any non-empty JOBLOGREAD setting selects the job log as the source of the failed step;
    // otherwise SAP is asked directly.
    if (GM_PARAM_get("SAP", "JOBLOGREAD", joblogread) == GM_RC_OK && joblogread[0] != '\0') {
        n = failed_step_from_log(kestrio, jobname, jobcount);
    } else {
        char step[64] = "";
        ULVError quiet{};
        if (kestrio->BE_ABAP_direct_proc_get_failed_step(jobname, jobcount, step, &quiet) == 0)
            n = std::atoi(step);
        else
            BE_TRACE(1, "Failed to get the failed step of '%s' '%s': %s", jobname, jobcount, quiet.text);
    }
    // Without a known failed step neither a value nor a note is written.
    if (n <= 0) return;

    std::string rerun;
    const bool has_rerun = request_text(in, variable, 20, rerun);
    const int s = has_rerun ? std::atoi(rerun.c_str()) : 0;
    std::string status;
    const bool counts_from_start = request_text(in, "SAPR3-STATUS", 50, status) || is(job_mode, "RUN_COPY");
    // Turns a step counted from the start step into one counted from the beginning of the job.
    // Started at step 3 and failed in its second step, the run failed in step 3 + 2 - 1 = 4.
    if (has_rerun && counts_from_start) n = n + s - 1;

    int o = 0;
    // m keeps the failed step itself, because the note has to name it even when the rerun step is
    // moved by the offset or clipped.
    int m = n;
    bool clipped = false;
    char number[16];
    if (from_pof) {
        std::string offset;
        request_text(in, "%%SAP-POF_STEP_OFFSET", 20, offset);
        // An offset needs a sign and at least one more character: "+2" gives 2 and "-1" gives -1.
        // Anything shorter, an absent offset included, leaves the failed step as the rerun step.
        if (offset.size() > 1) {
            o = std::atoi(offset.c_str() + 1);
            if (offset[0] == '-') o = -o;
            m = n;
            n += o;
            // The rerun cannot begin before step 1. The offset is set to 0 so that the note does
            // not report it as applied.
            if (n < 1) {
                n = 1;
                o = 0;
                clipped = true;
            }
            char count[16] = "";
            BE_SAPR3_JCO_table spool{};
            ULVError quiet{};
            // The number of steps is the upper limit. If it cannot be read, the limit is not
            // applied and the step stays as calculated.
            if (kestrio->BE_ABAP_job_read(jobname, jobcount, 1, &spool, count, &quiet) == 0) {
                int c = std::atoi(count);
                // The count is shifted like the failed step, so both are on the same scale: 4
                // steps from start step 3 end at step 6.
                if (counts_from_start) c = c + s - 1;
                // Failed step 4 with offset "+3" gives 7; in a job of 5 steps it is cut to 5, and
                // the note still says step_4_failed.
                if (n > c) {
                    n = c;
                    o = 0;
                    clipped = true;
                }
            } else {
                BE_TRACE(1, "Failed to read the steps of '%s' '%s': %s", jobname, jobcount, quiet.text);
            }
            BE_COMMON_JCO_table_delete(&spool);
        } else {
            o = 0;
            BE_TRACE(1, "Offset '%s' not used: a sign followed by digits is expected", offset.c_str());
        }
        std::snprintf(number, sizeof number, "%d", n);
        ULVError quiet{};
        BE_COMMON_append_value(out, variable, number, &quiet);
    }
    char line[256];
    // Without clipping, n - o takes the offset off again and gives the failed step; after clipping
    // that sum no longer works, so m is used.
    std::snprintf(line, sizeof line, "step_%d_failed\n\n", clipped ? m : n - o);
    std::string note = line;
    if (from_pof) {
        if (o != 0)
            std::snprintf(line, sizeof line, "Offset value was set to '%d', rerun from step number was set to '%s'\n\n",
                          o, number);
        else
            std::snprintf(line, sizeof line, "Rerun from step number was set to '%s'\n\n", number);
        note += line;
    }
    sysout(in, note.c_str());
}

// Capture definitions: values taken from an ended job's output (find a search string, skip
// lines, take words or characters) and written as "!!name=value" lines to the job's capture
// result file, which the post-processing turns into the job's capture variables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/cm/ag_chunk.h"
#include "runtime/agent/cm/ag_output.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_post.h"
#include "runtime/agent/tracker/ag_watch_post_areas.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_list.h"

namespace {

using ag_watch_post::Areas;
using ag_watch_post::attr_text;
using ag_watch_post::NextRequest;

// Returns 2 so that a caller can fill the error and leave in one statement; callers with a result
// of their own ignore it. The text goes through "%s", so a percent sign in it is not taken as a
// format.
int failed(ULVError* err, const char* text) {
    ULVAPI_UTILS_ErrorSet(err, 1, "%s", text);
    return 2;
}

// The delimiter characters the DELIMITERS text stands for.
std::string delimiter_set(const std::string& given) {
    // Only a text that is exactly one of these codes is translated. Anything else is a set of
    // single characters: ",;" splits at either one, and "\s," means a backslash, an 's' or a
    // comma, not a blank.
    if (given == "\\s") return " ";
    if (given == "\\t" || given == "\t") return "\t";
    if (given == "\\w") return " \t";
    return given;
}

// Builds the line that the post-processing splits at its first '='. A failed write is only traced
// here; the missing line then shows up there as a count that is too low.
void write_value(fd_reg* result, const std::string& name, const char* value) {
    std::string line = "!!";
    line += name;
    line += '=';
    line += value;
    line += '\n';
    if (OS_FILE_fwrite(line.data(), line.size(), result) != 1)
        OS_DIAG_trace("AG_watch_search_output_line: Failed to write the value of '%s'", name.c_str());
}

// Value taken from subject for the entry, written, and the entry marked done.
void take_value(const char* subject, const CaptureDefEntry& e, fd_reg* result) {
    char value[AG_CAPTURE_VALUE_MAX + 1];
    // When nothing can be cut, an empty value is written all the same, so the definition still
    // produces its line and is counted as done.
    if (AG_watch_find_search_value(subject, &e, value) != 1) value[0] = '\0';
    write_value(result, e.variable, value);
}

// The chunk read from the module into a line; whole lines go to the search.
class LineSplitter {
public:
    LineSplitter(AgCaptureList* list, fd_reg* result) : list_(list), result_(result) { line_.reserve(256); }

    // Takes pieces of any length; an unfinished line stays in line_ until a later piece completes
    // it. Stops as soon as the list is empty, since no definition is left to search for.
    void feed(const char* text) {
        for (const char* p = text; *p != '\0' && !list_->empty(); ++p) {
            const char c = *p;
            // A carriage return is held back until the next character shows what it was, even
            // across pieces: "ab\r" followed by "\ncd" ends the line "ab". Without a newline after
            // it, it belongs to the line and is added before the current character is handled.
            if (pending_cr_) {
                pending_cr_ = false;
                if (c == '\n') {
                    end_line();
                    continue;
                }
                add('\r');
            }
            if (c == '\n') {
                end_line();
            } else if (c == '\r') {
                pending_cr_ = true;
            } else {
                add(c);
            }
        }
    }
    // To be called once after the last piece, as output need not end with a newline. An empty
    // remainder is not searched as a line.
    void finish() {
        if (pending_cr_) add('\r');
        pending_cr_ = false;
        if (!line_.empty() && !list_->empty()) end_line();
    }

private:
    void add(char c) {
        // Characters past the limit are dropped while the line is still read to its newline, so
        // the next line starts at the right place. A search string beyond the limit is not found.
        if (line_.size() < static_cast<std::size_t>(AG_CAPTURE_LINE_MAX)) {
            line_.push_back(c);
        } else if (!warned_) {
            warned_ = true;
            OS_DIAG_TRACE(1, "%s: Current sysout line is greater than the limit of %d chars, rest of the line will be ignored.",
                          "AG_watch_handle_capture_def", AG_CAPTURE_LINE_MAX + 1);
        }
    }
    void end_line() {
        AG_watch_search_output_line(line_.c_str(), list_, result_);
        line_.clear();
    }

    // Owned by the caller. The search removes finished entries from it, and its becoming empty is
    // what stops both feed and the read loop.
    AgCaptureList* list_;
    fd_reg* result_;
    std::string line_;
    bool pending_cr_ = false;
    // Not reset at the end of a line, so the warning comes once for the whole output.
    bool warned_ = false;
};

}  // namespace

// Works out the range from..to of subject and copies it. The value is emptied first, so every
// return of 2 leaves an empty string.
int AG_watch_find_search_value(const char* subject, const CaptureDefEntry* e, char* value) {
    static const char* const kFn = "AG_watch_find_search_value";
    value[0] = '\0';
    const std::size_t len = std::strlen(subject);
    // Negative numbers count as 0: nothing skipped, and everything taken to the end of the line.
    const int skip = e->skip > 0 ? e->skip : 0;
    const int count = e->count > 0 ? e->count : 0;
    std::size_t from = 0;
    std::size_t to = len;
    if (e->capture_by == 'W') {
        const std::string delims = delimiter_set(e->delimiters);
        // With neither a skip nor a count the range stays the whole subject, leading delimiters
        // included.
        if (skip != 0 || count != 0) {
            // A subject without any delimiter is taken whole, even when words were to be skipped.
            if (delims.empty() || std::strpbrk(subject, delims.c_str()) == nullptr) {
                OS_DIAG_TRACE(4, "%s: Delimiter %s was not found in string. the entire line, %s, will be captured. ", kFn,
                              e->delimiters.c_str(), subject);
            } else {
                // Word k (from 1) starts where a run of delimiters ends.
                int words = 0;
                bool found_start = false;
                std::size_t i = 0;
                while (i < len) {
                    // Runs of delimiters count as one and leading ones make no empty word. For " a
                    // b c" with blanks, skip 1 and count 1, the second word runs from 3 to 4, and
                    // the value is "b".
                    i += std::strspn(subject + i, delims.c_str());
                    if (i >= len) break;
                    const std::size_t end = i + std::strcspn(subject + i, delims.c_str());
                    ++words;
                    if (words == skip + 1) {
                        from = i;
                        found_start = true;
                    }
                    // The range ends with the last wanted word and keeps the delimiters between
                    // words: skip 1 and count 2 on "a b c d" give "b c". Without a count, to stays
                    // at the end of the line.
                    if (count > 0 && words == skip + count) {
                        to = end;
                        break;
                    }
                    i = end;
                }
                // Fewer words than were to be skipped, or just as many, leave nothing to capture.
                if (!found_start) return 2;
                // Too few words is not a failure: the value runs to the end of the line, trailing
                // delimiters included.
                if (count > 0 && words < skip + count) {
                    OS_DIAG_TRACE(4, "Number of requested words '%d' is greater than the actual words in output line, "
                                  "only '%d' were captured", count, words - skip);
                }
            }
        }
    } else {
        // Also catches an empty subject, as with a search string at the very end of its line: 0 >=
        // 0 returns 2.
        if (static_cast<std::size_t>(skip) >= len) return 2;
        from = static_cast<std::size_t>(skip);
        // Compares what is left with count, so a count beyond the line takes the rest. "abcdef"
        // with skip 2 and count 3 has 4 characters left, to becomes 5 and the value is "cde".
        if (count > 0 && len - from > static_cast<std::size_t>(count)) to = from + static_cast<std::size_t>(count);
    }
    std::size_t n = to - from;
    if (n > static_cast<std::size_t>(AG_CAPTURE_VALUE_MAX)) {
        OS_DIAG_TRACE(1, "%s: Error size to take '%d' is greater than the allowed size '%d'. Value will be truncated", kFn,
                      static_cast<int>(n), AG_CAPTURE_VALUE_MAX);
        n = AG_CAPTURE_VALUE_MAX;
    }
    std::memcpy(value, subject + from, n);
    value[n] = '\0';
    return 1;
}

// Each entry moves on its own: it waits for its search string with found 'N', then counts lines
// with found 'Y', and leaves the list once its value is written. Only the first match of an entry
// is used, and several entries may take values from the same line.
void AG_watch_search_output_line(const char* line, AgCaptureList* list, fd_reg* result) {
    static const char* const kFn = "AG_watch_search_output_line";
    for (auto it = list->begin(); it != list->end();) {
        CaptureDefEntry& e = *it;
        bool taken = false;
        if (e.found == 'N') {
            // An empty line is never a match. On other lines an empty search string matches at the
            // start, as strstr defines it.
            const char* at = line[0] != '\0' ? std::strstr(line, e.search.c_str()) : nullptr;
            if (at != nullptr) {
                if (e.lines_to_skip > 0) {
                    e.found = 'Y';
                } else {
                    // The search text is not part of the value: skipping and counting start at the
                    // character after it.
                    take_value(at + e.search.size(), e, result);
                    taken = true;
                }
            }
        } else if (++e.lines_counted >= e.lines_to_skip) {
            if (line[0] == '\0') {
                OS_DIAG_TRACE(4, "%s: Match requested for search '%s' and variable '%s' is on an empty line", kFn,
                              e.search.c_str(), e.variable.c_str());
            }
            // After skipped lines the whole line is the subject, from its first character.
            take_value(line, e, result);
            taken = true;
        }
        // The erase ends the life of the entry that e refers to, so nothing may use e after this
        // point.
        it = taken ? list->erase(it) : it + 1;
    }
}

int ag_watch_capture_def_create_list_entry(DSECT* record, AgCaptureList* list, ULVError* err) {
    static const char* const kFn = "ag_watch_capture_def_create_list_entry";
    struct Field {
        const char* key;
        const char* what;
    };
    // The order is fixed: the values are picked by index below, and the length check relies on
    // index 7 being the variable name.
    static const Field kFields[] = {
        {"SEARCH_STRING", "search string"},       {"FUTURE_USE", "future use"},
        {"LINES_TO_SKIP", "lines to skip"},       {"CHARS_WORDS_TO_SKIP", "chars words to skip"},
        {"CAPTURE_BY_WORDS_CHARACTERS", "capture words by"}, {"DELIMITERS", "delimiter"},
        {"COUNT_TO_TAKE", "count to take"},       {"VARIABLE_NAME", "variable into name"},
    };
    const char* values[8] = {};
    for (int i = 0; i < 8; ++i) {
        char* v = nullptr;
        bool ok = DSECT_ONE_get_key_value(record, kFields[i].key, &v) == 1 && v != nullptr;
        // A name that cannot fit the result line the post-processing reads is refused as missing.
        if (ok && i == 7 && std::strlen(v) > static_cast<std::size_t>(AG_CAPTURE_NAME_MAX)) ok = false;
        if (!ok) {
            char text[ULVERROR_TEXT_SIZE];
            std::snprintf(text, sizeof text, "Capture definitions: Failed to get '%s' from dsect", kFields[i].what);
            OS_DIAG_TRACE(1, "%s: %s", kFn, text);
            // Leaves before anything is added, so a bad record does not put a half-filled entry in
            // the list.
            return failed(err, text);
        }
        values[i] = v;
    }
    CaptureDefEntry e;
    // The texts are copied into the entry, which therefore outlives the record that the caller
    // deletes right after this call.
    e.search = values[0];
    e.future_use = values[1];
    // A text that is not a number gives 0 here and in the two fields below: no lines or words
    // skipped, and a value up to the end of the line.
    e.lines_to_skip = std::atoi(values[2]);
    e.skip = std::atoi(values[3]);
    // Only the first character matters, and only a capital 'W' selects words.
    e.capture_by = values[4][0] == 'W' ? 'W' : 'C';
    e.delimiters = values[5];
    e.count = std::atoi(values[6]);
    e.variable = values[7];
    list->push_back(std::move(e));
    return 1;
}

int AG_watch_handle_capture_def(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, AgCaptureList* list,
                                fd_reg* result, ULVError* err) {
    static const char* const kFn = "AG_watch_handle_capture_def";
    // Characters read at a time: the module's chunk size less one.
    const int chunk = connection != nullptr
                          ? AG_MAIN_get_max_chunk_size(connection->BackEndName, "CM_OUTPUT_CHUNK_SIZE",
                                                       AG_MAIN_MAX_CHUNK_SIZE)
                          : AG_CAPTURE_NO_CONNECTION_READ + 1;
    ULVLIST_handle_typ params{};
    ag_watch_post::attrs_to_list(attrs, &params);
    GM_PARAM_list_set(&params, "REQTYPE", "CAPDEF");
    AttrList request{};
    void* data = nullptr;
    const int open_rc = AG_DWNSYS_Data_Open(sysout, connection, &data, &params, &request, err);
    // Both lists serve the open alone and are released before its result is looked at, so the
    // failure return below has nothing to free.
    AG_DSECT_release_attr(&request);
    GM_PARAM_list_clear(&params);
    // 7 is the second good result of the open; it has to be passed on as is_link to every read and
    // to the close.
    if (open_rc != ULV_SUCCESS && open_rc != 7) {
        OS_DIAG_trace("%s: SysoutMethods::DataOpen failed. Setting rc to CM_FAIL.", kFn);
        return 2;
    }
    const int is_link = open_rc == 7 ? 1 : 0;
    NextRequest next;
    Areas out{{"TEXT", chunk}};
    LineSplitter lines(list, result);
    int rc = ULV_SUCCESS;
    // Ends at the end of the output, at a read error, or once every definition has its value, so a
    // long output is not read further than needed.
    while (rc == ULV_SUCCESS && !list->empty()) {
        // Emptied before each read, so a read that delivers no text does not feed the previous
        // piece a second time.
        out.clear();
        rc = AG_DWNSYS_Data_Read(sysout, connection, data, is_link, &next.list, out.list(), err);
        // The read that reports the end may still carry text, so its piece is fed before the loop
        // stops.
        if (rc == ULV_SUCCESS || rc == ULV_EOS) {
            lines.feed(out.value(0));
        } else {
            // A failed read ends the loop but not the run: the result is still 1, values already
            // written stay, and the caller gives the remaining definitions an empty value.
            OS_DIAG_TRACE(4, "%s: AG_DWNSYS_Data_Read ulv_rc=%d", kFn, rc);
        }
    }
    // Has to come after the last read and before the caller looks at the list, because the final
    // unterminated line may still hold a match.
    lines.finish();
    AG_DWNSYS_Data_Close(sysout, connection, data, is_link, err);
    return 1;
}

int AG_WATCH_capture_def(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, ULVError* err) {
    static const char* const kFn = "AG_WATCH_capture_def";
    // Set only when the module is attached here. It decides at the end whether to detach, so a
    // connection passed in by the caller is left attached.
    BeConnection* own = nullptr;
    ObjectMethods own_sysout{};
    if (connection == nullptr) {
        char appl[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_get("CONFIG", "CM_APPL_TYPE", appl) != 1 || appl[0] == '\0') {
            OS_DIAG_trace("%s: Failed to get key %s from table %s", kFn, "CM_APPL_TYPE", "CONFIG");
            return failed(err, "Capture definitions failed to get attribute 'CM_APPL_TYPE'");
        }
        const int arc = AG_ATTACH_attach_only(appl, nullptr, &own, err);
        if (arc != AG_ATTACH_SUCCESS || own == nullptr) {
            OS_DIAG_TRACE(4, "%s: AG_ATTACH_attach_only for CM %s failed with rc=%d", kFn, appl, arc);
            // Only the code is set, which keeps the text the attach may have put into err.
            if (err != nullptr) err->code = 1;
            return arc;
        }
        if (AG_ATTACH_resolve(own->Handle, "SYSOUT", &own_sysout, err) != AG_ATTACH_SUCCESS) {
            // A separate error area keeps the detach from mixing its own error into the one
            // reported to the caller.
            ULVError ignored{};
            AG_ATTACH_detach_disconnect(own, &ignored);
            return failed(err, "Capture definitions: Failed to open job output file.");
        }
        connection = own;
        sysout = &own_sysout;
    }
    int rc = 2;
    bool has_order = false;
    bool has_run = false;
    const std::string orderno = attr_text(attrs, "ORDERNO", &has_order);
    const std::string runno = attr_text(attrs, "RUNNO", &has_run);
    char path[OS_FILE_PATH_SIZE] = "";
    DSECT_MSG msg{};
    DSECT_LIST records;
    AgCaptureList list;
    if (!has_order || !has_run) {
        const char* missing = !has_order ? "ORDERNO" : "RUNNO";
        OS_DIAG_trace("%s: ERROR: Failed to get attribute '%s'", kFn, missing);
        ULVAPI_UTILS_ErrorSet(err, 1, "Capture definitions failed to get attribute '%s'", missing);
    } else if (AG_watch_job_dsect_path("CAPDEF", orderno.c_str(), runno.c_str(), path) != 1) {
        rc = failed(err, "Capture definitions file was not found, it will not be performed.");
    } else if (OS_FILE_check_existence(path, 0) != 1) {
        OS_DIAG_TRACE(4, "%s: File '%s' doesn't exist, capture def will not be performed", kFn, path);
        failed(err, "Capture definitions file was not found, it will not be performed.");
        // Replaces the 2 that failed returns, so the caller can tell a job without a definition
        // file from a failed step; err is filled in both cases.
        rc = AG_WATCH_NOTHING_TO_DO;
    } else if ((rc = AG_DSECT_file_read(path, &msg)) != 1) {
        OS_DIAG_trace("%s: Failed to read '%s' (rc=%d)", kFn, path, rc);
        failed(err, "Capture definition file is corrupt, it will not be performed.");
    } else if ((rc = DSECT_LIST_unpack_msg(&records, &msg)) != 1) {
        failed(err, "Failed to unpack capture definitions, it will not be performed");
    } else if (records.records.empty()) {
        OS_DIAG_TRACE(4, "%s: No capture defs to do.", kFn);
        rc = 1;
    } else {
        DSECT d;
        // Stays at 1 when an entry fails and the loop stops through rc, so the check after the
        // loop looks at next only while rc is 1.
        int next = 1;
        while (rc == 1 && (next = DSECT_LIST_getnext(&records, &d)) == 1) {
            rc = ag_watch_capture_def_create_list_entry(&d, &list, err);
            DSECT_ONE_delete(&d);
        }
        // 6 is the normal end of the records. Any other result means that one could not be
        // unpacked, and then no definition is run at all.
        if (rc == 1 && next != 6) {
            rc = failed(err, "Failed to unpack capture definitions, it will not be performed");
        }
        if (rc != 1) {
            OS_DIAG_trace("%s: Error occurred while trying to create capture defs entry list. Capture defs will not be "
                          "performed.", kFn);
            rc = 2;
        } else {
            char name[OS_FILE_PATH_SIZE] = "";
            char full[OS_FILE_PATH_SIZE] = "";
            char file[OS_FILE_PATH_SIZE] = "";
            int run = 0;
            std::snprintf(name, sizeof name, "%s", orderno.c_str());
            fd_reg* result = nullptr;
            // The run number is parsed before the name is built, and the name built before the
            // open. The result file is opened before any output is read, so values can be written
            // as they are found.
            if (AG_JOBFILE_parse_runno(runno.c_str(), &run) != 1 ||
                OS_FILE_build_filetype(name, run, full, file, OS_FILE_TYPE_CAPDEF) != 1 ||
                OS_FILE_fopen(full, &result, 10) != 1) {
                OS_DIAG_trace("%s: Failed to open Capture definitions result file %s.", kFn, full);
                ULVAPI_UTILS_ErrorSet(err, 1, "Failed to open Capture definitions result file %s.", full);
                rc = 2;
            } else if (AG_watch_handle_capture_def(connection, sysout, attrs, &list, result, err) != 1) {
                failed(err, "Capture definitions: Failed to open job output file.");
                OS_FILE_fclose(result);
                // The unfinished file must not stay: the post-processing takes an existing result
                // file as a sign that the captures are already done.
                OS_FILE_delete(full);
                rc = 2;
            } else {
                // What is left had no match, or the output ended before the lines to skip were
                // over. Each still gets a line with an empty value, so three definitions give
                // three lines and the count check of the post-processing holds.
                for (const CaptureDefEntry& e : list) {
                    OS_DIAG_TRACE(5, "%s: Failed to find match for search '%s'. Variable name is '%s'.", kFn,
                                  e.search.c_str(), e.variable.c_str());
                    write_value(result, e.variable, "");
                }
                // Closed before returning, as the post-processing then opens the same file by name
                // to read it.
                OS_FILE_fclose(result);
                rc = 1;
            }
        }
    }
    list.clear();
    DSECT_LIST_free(&records);
    // The message has text to free only when the definition file was read; the earlier branches
    // leave it null.
    if (msg.text != nullptr) AG_DSECT_message_delete(&msg);
    // Comes last, since the output read above still works through this connection and its SYSOUT
    // operations.
    if (own != nullptr) {
        ULVError ignored{};
        AG_ATTACH_detach_disconnect(own, &ignored);
    }
    return rc;
}

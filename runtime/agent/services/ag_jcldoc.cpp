// Job script requests: the handler binds the module named by the caller, adds the request's
// attributes and runs the read, write or release of the request's SID; the read sends what it
// gathered, the write answers every failure itself after rolling the data stream back.
#include "runtime/agent/services/ag_jcldoc.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/cm/ag_chunk.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/services/ag_jobreq.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_list.h"

namespace {

// Serves one job script request over a control module's JCL data stream. The handler turns the
// request record into attributes, attaches and connects to the module, resolves its JCL methods
// and picks the direction by SID. A read pulls pieces from the stream and passes them to the
// sender, which may gather several before a message goes out; a write pulls messages from the
// session and pushes them into the stream. The session and server functions report success as 1,
// while the module's methods report it as 0, with 2 also accepted from a data read or write, so
// results are translated between the two.
constexpr const char* kFn = "AG_JCLDOC_handle_request";
constexpr int kAccumArea = 255999;   // the accumulation buffer's text, chunk size not included

// Appends one attribute; the list's previous array and blocks are freed once the new ones exist.
bool append_attr(AttrList* list, const char* name, const char* value) {
    // This shallow copy keeps the old array reachable, because the append points the list at a new
    // one. It is released only after success; on failure the caller's list is still the one to
    // free.
    AttrList old = *list;
    if (ULVAPI_UTILS_AttrListAppend_Value2Attr(list, name, value) != 0) return false;
    AG_DSECT_release_attr(&old);
    return true;
}

int close_stream(ObjectMethods* jcl, BeConnection* connection, void* data, const char* open_mode,
                 const char* close_mode, ULVError* err) {
    char open_name[] = "OPEN_MODE";
    char close_name[] = "CLOSE_MODE";
    std::string open_value = open_mode;
    std::string close_value = close_mode;
    // The lengths count the terminating NUL: "READ" goes in as 5. The values live on this stack
    // frame, so the list is not released after the call.
    Attr items[2] = {{open_name, open_value.data(), static_cast<std::uint16_t>(open_value.size() + 1)},
                     {close_name, close_value.data(), static_cast<std::uint16_t>(close_value.size() + 1)}};
    AttrList in{2, items, 0};
    OS_DIAG_TRACE(3, "ULVAPI_JCL_DATA_CLOSE %s %s", open_mode, close_mode);
    return jcl->DataClose(connection, data, &in, err);
}

}  // namespace

// Gathering and sending share the result 1, so the read loop goes on in either case. With a limit
// of 1,000 and pieces of 600, the first returns 1 unsent, the second brings the text to 1,200 and
// sends it, and the third starts from empty text.
int AG_jcldoc_send_to_server(int read_rc, DSECT_HEADER* header, OS_COMM_SESSION* session, unsigned* count,
                             const char* text, int chunk, AG_JCL_ACCUM* accum) {
    static const char* const fn = "AG_jcldoc_send_to_server";
    // One chunk is taken off the area so that a last piece still fits. With a chunk of 32,000 the
    // figure passed is 223,999; if that is the limit, 223,998 gathered characters plus a piece of
    // 31,999 make 255,997, still inside the area.
    const int limit = AG_MAIN_get_accumulated_buff_size(kAccumArea - chunk);
    const char* out = text != nullptr ? text : "";
    std::size_t len = std::strlen(out);
    if (limit > 0) {
        if (accum->sent) {
            accum->text.clear();
            accum->sent = false;
        }
        accum->text.append(out, len);
        // End of data (2) overrides the size test; otherwise a script shorter than the limit would
        // never leave the buffer.
        if (static_cast<int>(accum->text.size()) < limit && read_rc != 2) {
            OS_DIAG_TRACE(4, "%s: Accumulated size: %d. Send when size >= %d", fn,
                          static_cast<int>(accum->text.size()), limit);
            return 1;
        }
        out = accum->text.c_str();
        len = accum->text.size();
    }
    const int last = read_rc == 2 ? 1 : 0;
    if (last != 0) {
        OS_DIAG_TRACE(3, "%s: 0 saved. Sending last DSECT to the server. size: %d", fn, static_cast<int>(len));
    } else {
        OS_DIAG_TRACE(3, "%s: Sending non-last DSECT to the server. size: %d", fn, static_cast<int>(len));
    }
    int rc;
    // Empty text takes the plain call even while gathering, so an end of data without any text
    // still produces a message marked last.
    if (limit > 0 && len > 0) {
        rc = AG_DSECT_send_long_text_dsect(session, header, last, count, out, static_cast<unsigned>(len));
    } else {
        rc = AG_DSECT_send_text_dsect(session, header, last, count, out);
    }
    // The text is only marked here and cleared when the next piece arrives.
    if (limit > 0) accum->sent = true;
    return rc;
}

int AG_jcl_read(OS_COMM_SESSION* session, DSECT_HEADER* header, ObjectMethods* jcl, BeConnection* connection,
                AttrList* attrs, ULVError* err) {
    const int chunk = AG_MAIN_get_max_chunk_size(connection->BackEndName, "CM_JCLDOC_CHUNK_SIZE",
                                                 AG_MAIN_MAX_CHUNK_SIZE);
    void* data = nullptr;
    if (jcl->DataOpen(connection, &data, attrs, err) != 0) {
        OS_DIAG_trace("Error occurred: %s", err->text);
        return 2;
    }
    // The read buffer: chunk - 1 characters at most, and a NUL the module never overwrites.
    std::vector<char> buffer(static_cast<std::size_t>(AG_MAIN_MAX_CHUNK_SIZE) + 1, '\0');
    AG_JCL_ACCUM accum;
    unsigned count = 0;
    char nav_name[] = "NAVIGATE";
    char nav_value[] = "NEXT";
    char text_name[] = "TEXT";
    int r = 0;
    int send_rc = 1;
    bool read_failed = false;
    while (r == 0 && send_rc == 1) {
        // The sender measures the piece with strlen, so a short piece must not be followed by what
        // a longer one left in the buffer.
        std::fill(buffer.begin(), buffer.end(), '\0');
        Attr nav{nav_name, nav_value, sizeof nav_value};
        Attr text{text_name, buffer.data(), static_cast<std::uint16_t>(chunk)};
        AttrList in{1, &nav, 0};
        AttrList out{1, &text, 0};
        r = jcl->DataRead(connection, data, &in, &out, err);
        // 0 means more follows and 2 means the end, where the buffer may still hold text to send.
        // Anything else leaves the loop before the send, so text gathered but not yet sent is
        // dropped.
        if (r != 0 && r != 2) {
            OS_DIAG_trace("ULVAPI_JCL_DATA_READ failed. Error: %s", err->text);
            read_failed = true;
            break;
        }
        send_rc = AG_jcldoc_send_to_server(r, header, session, &count, buffer.data(), chunk, &accum);
    }
    // The close reports into its own record, which keeps the text of an earlier read failure in
    // err. Its result does not affect the request.
    ULVError close_err{};
    close_stream(jcl, connection, data, "READ", "COMMIT", &close_err);
    // A failed send is looked at first and ends the request without the closing message. The
    // general text is filled in only where err has none yet.
    if (send_rc != 1) {
        if (err->text[0] == '\0') ag_jobreq_error(err, 1, "Failed to send the job script to the server");
        return send_rc;
    }
    if (read_failed) return 2;
    return AG_DSECT_send_text_dsect(session, header, 1, &count, "");
}

// Runs the receive loop under two flags: failed decides between rollback and commit and between
// error record and confirmation, done ends the loop after the last message. Failures inside the
// loop only set failed, so the stream is closed and the server answered in one place below.
int AG_jcl_write(OS_COMM_SESSION* session, DSECT_HEADER* header, ObjectMethods* jcl, BeConnection* connection,
                 AttrList* attrs, ULVError* err) {
    static const char* const fn = "AG_jcl_write";
    DSECT_HEADER received_header = *header;
    DSECT_HEADER* reply = header;   // the header the answers continue
    void* data = nullptr;
    bool failed = false;
    if (jcl->DataOpen(connection, &data, attrs, err) != 0) {
        OS_DIAG_trace("Error occurred: %s", err->text);
        failed = true;
    } else {
        OS_DIAG_TRACE(3, "%s: Send first confirmation before all chunks were received. Current seq=%d", fn,
                      header->seq);
        // The server gets this confirmation before the first read from the session; it is sent
        // only once the stream is open, so a failed open is answered with the error record
        // instead.
        int rc = AG_DSECT_send_confirm_dsect(session, header, "L");
        if (rc != 1) {
            OS_DIAG_trace("AG_DSECT_send_confirm_dsect() failed, rc = %d", rc);
            ag_jobreq_error(err, 2, "Failed to confirm the job script request to the server");
            failed = true;
        }
        bool done = false;
        while (!failed && !done) {
            DSECT_MSG msg{};
            if (AG_DSECT_comm_message_read(session, &msg) != 1) {
                ag_jobreq_error(err, 2, "Failed to read the job script from the server");
                failed = true;
                break;
            }
            DSECT_HEADER h;
            DSECT d;
            DSECT_ONE_init(&d);
            rc = DSECT_LIST_msg_get_dsect(&msg, &h, &d);
            // The message is deleted before the unpacking result is tested, so both outcomes free
            // it.
            AG_DSECT_message_delete(&msg);
            if (rc != 1) {
                ag_jobreq_error(err, 2, "Failed to unpack the job script message from the server");
                failed = true;
            } else {
                // Noted before the text is handled: the message marked last may carry text too,
                // and it is still written below before the loop ends.
                done = std::strcmp(h.last, "T") == 0 || std::strcmp(h.last, "L") == 0;
                if (DSECT_ONE_get_type(&d) != DSECT_TYPE_TEXT) {
                    ag_jobreq_error(err, 2, "Invalid DSECT Type");
                    OS_DIAG_trace("%s: %s %d", fn, err->text, DSECT_ONE_get_type(&d));
                    failed = true;
                } else {
                    AttrList in{};
                    if (AG_DSECT_dsect2attr(&d, &in) != 1) {
                        ag_jobreq_error(err, 2, "Failed to read the job script text into attributes");
                        failed = true;
                    } else {
                        const int wrc = jcl->DataWrite(connection, data, &in, err);
                        if (wrc != 0 && wrc != 2) {
                            OS_DIAG_trace("ULVAPI_JCL_DATA_WRITE failed. Error: %s", err->text);
                            failed = true;
                        } else if (AG_DSECT_fix_seq(header->version) != 0) {
                            // The header is copied because h ends with this pass of the loop. The
                            // final answer then continues the sequence number of the last message
                            // written, not that of the original request.
                            received_header = h;
                            reply = &received_header;
                            OS_DIAG_TRACE(4, "%s: Point to next_header_dsect to fix seq for PROTOCOL_VERSION >= 14. "
                                          "Last seq=%d", fn, received_header.seq);
                        }
                    }
                    AG_DSECT_release_attr(&in);
                }
            }
            DSECT_ONE_delete(&d);
        }
        // A stream that was opened is always closed, also when the first confirmation failed.
        ULVError close_err{};
        // After a failure the close gets a separate record, so a rollback error cannot replace the
        // text the server is about to be sent. On a commit, err itself is used, because a failed
        // commit is then the first error.
        const int crc = close_stream(jcl, connection, data, "WRITE", failed ? "ROLLBACK" : "COMMIT",
                                     failed ? &close_err : err);
        if (crc != 0 && !failed) {
            OS_DIAG_trace("ULVAPI_JCL_DATA_CLOSE failed. Error: %s", err->text);
            if (err->text[0] == '\0') ag_jobreq_error(err, 2, "Failed to commit the job script");
            failed = true;
        }
    }
    if (!failed) {
        OS_DIAG_TRACE(3, "%s: Send final confirmation after all chunks were received. Last seq=%d", fn, reply->seq);
        // Sent after the commit has succeeded, so the server never hears of success for a script
        // the module refused to commit. The result of this send is returned as it is.
        return AG_DSECT_send_confirm_dsect(session, reply, "L");
    }
    AG_DSECT_send_error_dsect(session, reply, 2, err->text);
    return 2;
}

int AG_jcl_release(OS_COMM_SESSION* session, DSECT_HEADER* header, ObjectMethods* jcl, BeConnection* connection,
                   AttrList* attrs, ULVError* err) {
    AttrList out{};
    const int urc = jcl->Action(connection, "RELEASE", attrs, &out, err);
    // Released before the result is tested, since the module may have filled the list even when
    // the action failed.
    ag_jobreq_release_out(connection, &out);
    if (urc != 0) {
        OS_DIAG_trace("Error: %s", err->text);
        return 2;
    }
    return AG_DSECT_send_confirm_dsect(session, header, "L");
}

int AG_JCLDOC_handle_request(DSECT_HEADER* header, DSECT* record, const char* cm_type, const char* request_type,
                             OS_COMM_SESSION* session, ULVError* err) {
    ULVError local{};
    if (err == nullptr) err = &local;
    if (header == nullptr || record == nullptr || session == nullptr || cm_type == nullptr) {
        ag_jobreq_error(err, 1, "No job script request");
        return 2;
    }
    const std::string orderno = ag_jobreq_value(record, "ORDERNO");
    const std::string runno = ag_jobreq_value(record, "RUNNO");
    char sid[sizeof header->sid] = "";
    std::snprintf(sid, sizeof sid, "%s", header->sid);
    // The SID arrives padded, and the comparisons below expect "V", "L" or "R" without the blank.
    GM_STR_unpad(sid);
    // Stays null for a release and for an unknown SID; those two are told apart only after the
    // module has been resolved.
    const char* open_mode = std::strcmp(sid, "V") == 0 ? "READ" : std::strcmp(sid, "L") == 0 ? "WRITE" : nullptr;
    // Replaced rather than appended: the request thread may call again with another module.
    if (open_mode != nullptr) DSECT_ONE_replace_dsect_var(record, "OPEN_MODE", open_mode, DF_VAR2);

    AttrList attrs{};
    int rc = ag_jobreq_request_attrs(record, "JCLDOC", &attrs, err, kFn);
    if (rc != 1) {
        OS_DIAG_TRACE(2, "%s: GM_PARAM_list_set Failed to set request type attr.", kFn);
        // Each way out from here on deletes the request's spilled data file, named by order and
        // run number, so a new early return has to do the same.
        AG_SUBMIT_delete_cpdata_file(orderno.c_str(), runno.c_str());
        return rc;
    }
    BeConnection* conn = nullptr;
    rc = AG_ATTACH_attach_connect(cm_type, &attrs, &conn, err);
    if (rc != AG_ATTACH_SUCCESS || conn == nullptr) {
        OS_DIAG_trace("%s: AG_ATTACH_attach_connect failed with rc=%d", kFn, rc);
        AG_SUBMIT_delete_cpdata_file(orderno.c_str(), runno.c_str());
        AG_DSECT_release_attr(&attrs);
        // An attach that reports success without a connection is turned into 2, so the caller does
        // not take it for a handled request.
        return rc != AG_ATTACH_SUCCESS ? rc : 2;
    }
    ObjectMethods jcl{};
    rc = AG_ATTACH_resolve(conn->Handle, "JCL", &jcl, err);
    if (rc == AG_ATTACH_SUCCESS) {
        // APPLTYPE names the module bound for this call and ORIG_APPLTYPE the type the request
        // came with; the two can differ when the caller tries another module.
        if (!append_attr(&attrs, "APPLTYPE", cm_type) ||
            !append_attr(&attrs, "ORIG_APPLTYPE", request_type != nullptr ? request_type : "")) {
            ag_jobreq_error(err, 1, "Failed to add the application type to the request's attributes");
            rc = 2;
        } else if (open_mode != nullptr && open_mode[0] == 'R') {
            rc = AG_jcl_read(session, header, &jcl, conn, &attrs, err);
        } else if (open_mode != nullptr) {
            rc = AG_jcl_write(session, header, &jcl, conn, &attrs, err);
        } else if (std::strcmp(sid, "R") == 0) {
            rc = AG_jcl_release(session, header, &jcl, conn, &attrs, err);
        } else {
            ag_jobreq_error(err, 1, "Invalid SID");
            rc = 2;
        }
    }
    // A failed resolve, a refused SID and a finished request all meet here. The connection is
    // detached with its own error record, so err and rc still describe the request itself.
    AG_SUBMIT_delete_cpdata_file(orderno.c_str(), runno.c_str());
    ULVError detach_err{};
    AG_ATTACH_detach_disconnect(conn, &detach_err);
    AG_DSECT_release_attr(&attrs);
    return rc;
}

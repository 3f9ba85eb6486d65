/*
 * Reads a control module's LIST DATA stream and hands it line by line to a callback. The public
 * function attaches and connects, resolves the operations, lets the helper open, read and close
 * the stream, and then disconnects. Failures before the first read give 2.
 */
#include "runtime/agent/cm/ag_cm_data.h"

#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"

namespace {

// The opened stream read to its end; 1, or 2 when it cannot be opened.
int read_stream(BeConnection* connection, ObjectMethods* methods, const char* request, const char* caller,
                const std::function<void(const char*)>& on_line, ULVError* err) {
    *err = ULVError{};
    AttrList open_in{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&open_in, "TEXT", request);
    // An append copies the list into a new array and leaves the old one to the caller.
    AttrList first = open_in;
    // The old array is released only when the append succeeded; otherwise open_in still refers to
    // it and the release after DataOpen frees it.
    if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&open_in, "OPEN_MODE", "READ") == 0) AG_DSECT_release_attr(&first);
    void* handle = nullptr;
    int rc = methods->DataOpen(connection, &handle, &open_in, err);
    AG_DSECT_release_attr(&open_in);
    if (rc != 0) {
        OS_DIAG_TRACE(1, "%s Error: '%.100s'", caller, err->text);
        return 2;
    }
    const std::string room(1023, ' ');
    // Both lists are built afresh for each read and released at the end of the round, so nothing
    // carries over from one line to the next.
    do {
        AttrList read_in{};
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&read_in, "NAVIGATE", "NEXT");
        AttrList read_out{};
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&read_out, "TEXT", room.c_str());
        ULVAPI_UTILS_AttrListValueSet(&read_out, "TEXT", "");
        rc = methods->DataRead(connection, handle, &read_in, &read_out, err);
        // Result 2 still delivers its line but ends the loop, whereas 0 asks for another. Other
        // results are traced and end the loop too, and the function still returns 1. The callback
        // should copy what it wants to keep, because read_out is released right after it.
        if (rc == 0 || rc == 2) {
            char* line = nullptr;
            if (ULVAPI_UTILS_AttrListValueGetExact(&read_out, "TEXT", &line) == 0 && line != nullptr) on_line(line);
        } else {
            OS_DIAG_TRACE(1, "%s ObjectMethods->DataRead returned ULV_Error: %s", caller, err->text);
        }
        AG_DSECT_release_attr(&read_in);
        AG_DSECT_release_attr(&read_out);
    } while (rc == 0);
    AttrList close_in{};
    methods->DataClose(connection, handle, &close_in, err);
    return 1;
}

}  // namespace

int AG_CM_read_list_data(const char* cm, const char* request, const char* caller,
                         const std::function<void(const char* line)>& on_line) {
    AttrList in{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&in, "TEXT", request);
    BeConnection* connection = nullptr;
    ULVError err{};
    // Stays 2 when attaching or resolving fails; only read_stream changes it.
    int rc = 2;
    if (AG_ATTACH_attach_connect(cm, &in, &connection, &err) != 1 || connection == nullptr) {
        OS_DIAG_TRACE(1, "%s Failed to attach '%s', error: '%s'", caller, cm, err.text);
    } else {
        ObjectMethods methods{};
        if (AG_ATTACH_resolve_specific(connection->Handle, "LIST", "DATA", &methods, &err) != 1) {
            OS_DIAG_TRACE(1, "%s Failed to resolve specific functions with the error: '%s'", caller, err.text);
        } else if ((rc = read_stream(connection, &methods, request, caller, on_line, &err)) != 1) {
            OS_DIAG_TRACE(1, "%s Failed to get CM data, error: '%s'", caller, err.text);
        }
        // Once connected, the detach runs whether or not resolving and reading worked. Its own
        // error variable keeps it apart from the read's error, and its outcome does not alter rc.
        ULVError detach{};
        AG_ATTACH_detach_disconnect(connection, &detach);
    }
    AG_DSECT_release_attr(&in);
    return rc;
}

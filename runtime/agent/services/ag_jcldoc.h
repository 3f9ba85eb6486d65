// The server's job script requests (record type 5), by the request header's SID: "V " reads the
// job's script from its control module's JCL data stream and sends it as TEXT messages, "L "
// receives the script in TEXT messages and writes it to the data stream, "R " asks the module to
// release the script (JCL action "RELEASE"). The handler is AG_JCLDOC_handle_request;
// the request thread calls it again with CONFIG CM_APPL_TYPE when it fails.
#pragma once

#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/dsect/dsect_one.h"

// The text read for one request, gathered until the accumulation size of the calling thread
// (chunk sizes in ag_chunk.h) is reached; sent says the text went out and is emptied before the
// next piece is added.
struct AG_JCL_ACCUM {
    std::string text;
    bool sent = true;
};

// Reads the script through the data stream and sends it: open, read pieces of at most chunk - 1
// characters (CM_JCLDOC_CHUNK_SIZE), send them gathered, close, then one more empty TEXT message
// marked last. 1, 2 when the open or a read failed (the error record holds the module's text),
// or the failing send's result.
int AG_jcl_read(OS_COMM_SESSION* session, DSECT_HEADER* header, ObjectMethods* jcl, BeConnection* connection,
                AttrList* attrs, ULVError* err);
// Receives the script and writes it: open, first confirmation, one TEXT record per received
// message until a message marked last, close with COMMIT (or ROLLBACK after any failure), final
// confirmation. Every failure is answered here with an error record of code 2; the result is 2.
int AG_jcl_write(OS_COMM_SESSION* session, DSECT_HEADER* header, ObjectMethods* jcl, BeConnection* connection,
                 AttrList* attrs, ULVError* err);
// The JCL action "RELEASE", confirmed with LAST "L". 1, 2 when the module failed, or the
// confirmation's result.
int AG_jcl_release(OS_COMM_SESSION* session, DSECT_HEADER* header, ObjectMethods* jcl, BeConnection* connection,
                   AttrList* attrs, ULVError* err);
// One piece read with result read_rc (0 more to come, 2 the end): gathered in accum while the
// thread's accumulation size is above 0 and not reached, otherwise sent, marked last when
// read_rc is 2; gathered text goes out in one message of TEXT records of at most 32,768 bytes.
// 1, or the failing send's result.
int AG_jcldoc_send_to_server(int read_rc, DSECT_HEADER* header, OS_COMM_SESSION* session, unsigned* count,
                             const char* text, int chunk, AG_JCL_ACCUM* accum);

// Job script (5): cm_type names the control module asked, request_type the request's own type.
int AG_JCLDOC_handle_request(DSECT_HEADER* header, DSECT* record, const char* cm_type, const char* request_type,
                             OS_COMM_SESSION* session, ULVError* err);

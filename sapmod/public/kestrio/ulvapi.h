/* The calls libKestrio.so exports to an agent host, for C and C++ hosts.
 *
 * A host loads the library (dlopen("libKestrio.so", RTLD_NOW | RTLD_LOCAL)) from the agent
 * directory, binds the calls it uses by name (dlsym) into pointers of the *_fn types below, and
 * then:
 *   1. ULVAPI_Init once;
 *   2. per connection: a zeroed KestrioConnection whose BackEndName is "SAP", ULVAPI_Connect with
 *      the request's attribute list (built with ULVAPI_UTILS_AttrListAppend_Value2Attr;
 *      SAPR3-ACCOUNT names an account of DATA\sapacc.dat), the object calls
 *      (ULVAPI_<family>_ACTION and _DATA_OPEN/_READ/_WRITE/_CLOSE), ULVAPI_Disconnect;
 *   3. ULVAPI_Term (or ULVAPI_Shutdown), and ULVAPI_ReleaseAttr on every attribute list the
 *      library handed out.
 * Every call answers 0 (ULV_SUCCESS) on success; on failure the error record holds a code and
 * the reason.
 *
 * The records below are shared with the library as they stand: their layout is fixed (64-bit),
 * and every block in them comes from the C heap (malloc/free). */
#ifndef KESTRIO_ULVAPI_H
#define KESTRIO_ULVAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int ULVRC;
#define ULV_SUCCESS 0
#define ULV_EOS 2          /* a data read is past the last item */
#define ULV_UNAVAILABLE 6  /* the library does not offer the call */

/* ---- The error record: a code and a reason of at most 999 characters. */
#define ULVERROR_TEXT_SIZE 1000
typedef struct ULVError {
    int32_t code;
    char text[ULVERROR_TEXT_SIZE];
} ULVError;

/* ---- Attribute lists: name/value pairs. Each attribute the library or the helpers below
 * build keeps "name\0value\0" in one heap block starting at name. */
typedef struct Attr {
    char* name;
    char* value;
    uint16_t value_size; /* bytes of storage behind value, its NUL included */
} Attr;

typedef struct AttrList {
    int32_t count;
    Attr* Attributes;
    int32_t current; /* search cursor */
} AttrList;

/* A key/value list (ULVAPI_UTILS_list2attr's input): nodes of "KEY value" texts. */
typedef struct ULVLIST_node {
    char* data; /* len bytes, then a NUL */
    uint32_t len;
    struct ULVLIST_node* prev;
    struct ULVLIST_node* next;
} ULVLIST_node;

typedef struct ULVLIST_handle_typ {
    int32_t count;
    ULVLIST_node* head;
    ULVLIST_node* current;
} ULVLIST_handle_typ;

/* ---- The host's records. */
struct BeHandle; /* the host's record of the loaded library; the library does not look inside */

typedef struct KestrioConnection {
    struct BeHandle* Handle;
    char BackEndName[128]; /* "SAP" */
    AttrList Attributes;   /* the connection settings */
    void* UserData;        /* the library's own; leave it alone */
    int DataWrite;         /* non-zero allows data writes */
} KestrioConnection;

#ifdef __cplusplus
#define KESTRIO_LAYOUT(cond, what) static_assert(cond, what)
#else
#define KESTRIO_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
KESTRIO_LAYOUT(sizeof(void*) == 8, "the library is 64-bit");
KESTRIO_LAYOUT(sizeof(ULVError) == 1004 && offsetof(ULVError, text) == 4, "ULVError layout");
KESTRIO_LAYOUT(sizeof(Attr) == 24 && offsetof(Attr, value_size) == 16, "Attr layout");
KESTRIO_LAYOUT(sizeof(AttrList) == 24 && offsetof(AttrList, current) == 16, "AttrList layout");
KESTRIO_LAYOUT(sizeof(ULVLIST_handle_typ) == 24 && offsetof(ULVLIST_handle_typ, current) == 16,
               "ULVLIST_handle_typ layout");
KESTRIO_LAYOUT(sizeof(KestrioConnection) == 176 && offsetof(KestrioConnection, Attributes) == 136 &&
                   offsetof(KestrioConnection, UserData) == 160 && offsetof(KestrioConnection, DataWrite) == 168,
               "KestrioConnection layout");
#undef KESTRIO_LAYOUT

/* ---- The library's version banner into buffer (size bytes); buffer. */
char* Kestrio_version(char* buffer, int size);

/* ---- Module-wide calls. */
ULVRC ULVAPI_Init(struct BeHandle* handle, int flags, ULVError* err);
ULVRC ULVAPI_Term(struct BeHandle* handle, ULVError* err);
ULVRC ULVAPI_Connect(struct BeHandle* handle, KestrioConnection* connection, AttrList* request, ULVError* err);
ULVRC ULVAPI_Disconnect(KestrioConnection* connection, ULVError* err);
ULVRC ULVAPI_ReleaseAttr(AttrList* list);
ULVRC ULVAPI_Shutdown(void);

/* ---- Object calls. An ACTION carries the action's name; a DATA_OPEN hands back a handle
 * that the library frees at the DATA_CLOSE; DATA_READ answers ULV_EOS past the last item. */
#define KESTRIO_ACTION(family)                                                                            \
    ULVRC ULVAPI_##family##_ACTION(KestrioConnection* connection, const char* action, AttrList* in, AttrList* out, \
                                   ULVError* err);
#define KESTRIO_DATA_OPEN(family) \
    ULVRC ULVAPI_##family##_DATA_OPEN(KestrioConnection* connection, void** data, AttrList* in, ULVError* err);
#define KESTRIO_DATA_READ(family)                                                                  \
    ULVRC ULVAPI_##family##_DATA_READ(KestrioConnection* connection, void* data, AttrList* in, AttrList* out, \
                                      ULVError* err);
#define KESTRIO_DATA_WRITE(family) \
    ULVRC ULVAPI_##family##_DATA_WRITE(KestrioConnection* connection, void* data, AttrList* in, ULVError* err);
#define KESTRIO_DATA_CLOSE(family) \
    ULVRC ULVAPI_##family##_DATA_CLOSE(KestrioConnection* connection, void* data, AttrList* in, ULVError* err);

KESTRIO_ACTION(JOB)
KESTRIO_ACTION(REQUEST)
KESTRIO_ACTION(PASSWORDKEY)
KESTRIO_ACTION(SHOUT)
KESTRIO_ACTION(EVENT)
KESTRIO_ACTION(LIST)
KESTRIO_DATA_OPEN(LIST)
KESTRIO_DATA_READ(LIST)
KESTRIO_DATA_CLOSE(LIST)
KESTRIO_DATA_OPEN(JOB)
KESTRIO_DATA_READ(JOB)
KESTRIO_DATA_WRITE(JOB)
KESTRIO_DATA_CLOSE(JOB)
KESTRIO_ACTION(JCL)
KESTRIO_DATA_OPEN(JCL)
KESTRIO_DATA_READ(JCL)
KESTRIO_DATA_WRITE(JCL)
KESTRIO_DATA_CLOSE(JCL)
KESTRIO_ACTION(CLIREQ)
KESTRIO_DATA_OPEN(CLIREQ)
KESTRIO_DATA_READ(CLIREQ)
KESTRIO_DATA_CLOSE(CLIREQ)
KESTRIO_ACTION(SYSOUT)
KESTRIO_DATA_OPEN(SYSOUT)
KESTRIO_DATA_READ(SYSOUT)
KESTRIO_DATA_CLOSE(SYSOUT)

#undef KESTRIO_ACTION
#undef KESTRIO_DATA_OPEN
#undef KESTRIO_DATA_READ
#undef KESTRIO_DATA_WRITE
#undef KESTRIO_DATA_CLOSE

/* ---- Attribute-list and error helpers the library exports. */

/* Stores the code and the formatted reason (cut to 999 characters); 0, or 1 for a NULL record. */
int ULVAPI_UTILS_ErrorSet(ULVError* error, int code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* Appends one attribute (copies of name and value); 0, or 1 (NULL list, no memory, a value
 * over 65,534 characters) with the list unchanged. A new array replaces the old one, which is
 * not freed: pointers taken before stay valid. */
int ULVAPI_UTILS_AttrListAppend_Value2Attr(AttrList* list, const char* name, const char* value);
/* A new attribute array from a key/value list; 0 or 1. */
int ULVAPI_UTILS_list2attr(ULVLIST_handle_typ* params, AttrList* list);

/* ---- Pointer types for binding by name (dlsym). */
typedef char* (*Kestrio_version_fn)(char* buffer, int size);
typedef ULVRC (*ULVAPI_Init_fn)(struct BeHandle* handle, int flags, ULVError* err);
typedef ULVRC (*ULVAPI_Term_fn)(struct BeHandle* handle, ULVError* err);
typedef ULVRC (*ULVAPI_Connect_fn)(struct BeHandle* handle, KestrioConnection* connection, AttrList* request,
                                   ULVError* err);
typedef ULVRC (*ULVAPI_Disconnect_fn)(KestrioConnection* connection, ULVError* err);
typedef ULVRC (*ULVAPI_ReleaseAttr_fn)(AttrList* list);
typedef ULVRC (*ULVAPI_Shutdown_fn)(void);
typedef ULVRC (*ULVAPI_Action_fn)(KestrioConnection* connection, const char* action, AttrList* in, AttrList* out,
                                  ULVError* err);
typedef ULVRC (*ULVAPI_DataOpen_fn)(KestrioConnection* connection, void** data, AttrList* in, ULVError* err);
typedef ULVRC (*ULVAPI_DataRead_fn)(KestrioConnection* connection, void* data, AttrList* in, AttrList* out,
                                    ULVError* err);
typedef ULVRC (*ULVAPI_DataWrite_fn)(KestrioConnection* connection, void* data, AttrList* in, ULVError* err);
typedef ULVRC (*ULVAPI_DataClose_fn)(KestrioConnection* connection, void* data, AttrList* in, ULVError* err);
typedef int (*ULVAPI_UTILS_ErrorSet_fn)(ULVError* error, int code, const char* format, ...);
typedef int (*ULVAPI_UTILS_AttrListAppend_Value2Attr_fn)(AttrList* list, const char* name, const char* value);
typedef int (*ULVAPI_UTILS_list2attr_fn)(ULVLIST_handle_typ* params, AttrList* list);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIO_ULVAPI_H */

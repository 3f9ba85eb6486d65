/* The smallest host of the SAP module: what an agent host does, one step after the other, each
 * step's result printed on a line of its own.
 *
 *     tiny_host [<agent directory> [<account>]]      (defaults: the current directory, XBP20ACC)
 *
 *   1. changes to the agent directory (the module finds DATA\sapacc.dat, its settings and its
 *      container configuration there, and writes its traces to PROCLOG);
 *   2. loads the module where the agent loads it, cm/SAP/exe/Kestrio.so, and binds its calls by
 *      name;
 *   3. ULVAPI_Init;
 *   4. ULVAPI_Connect with the account (a section of DATA\sapacc.dat): the module opens the
 *      account and tests the connection through the container;
 *   5. one call against the container: the list of SAP users (LIST GETOWNERSLIST), read in pieces;
 *   6. ULVAPI_Disconnect and ULVAPI_Term.
 * Exit 0 when every step succeeded, 1 at the first that failed (after disconnecting).
 *
 *     cc -std=c11 -I<prefix>/include tiny_host.c -o tiny_host -ldl
 *
 * The module's first load creates the platform state root ($QRN_PLATFORM_ROOT, by default
 * $HOME/.qrnagent/platform). */
#define _POSIX_C_SOURCE 200809L
#include <kestrio/ulvapi.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The module's calls this host uses, bound by name. */
typedef struct Module {
    Kestrio_version_fn version;
    ULVAPI_Init_fn init;
    ULVAPI_Term_fn term;
    ULVAPI_Connect_fn connect;
    ULVAPI_Disconnect_fn disconnect;
    ULVAPI_ReleaseAttr_fn release;
    ULVAPI_DataOpen_fn list_open;
    ULVAPI_DataRead_fn list_read;
    ULVAPI_DataClose_fn list_close;
} Module;

/* dlsym's object pointer into a function pointer of the type at to (as POSIX allows). */
static int bind_call(void* lib, const char* name, void* to, size_t size) {
    void* found = dlsym(lib, name);
    if (found == NULL) {
        printf("bind %s: failed: %s\n", name, dlerror());
        return 0;
    }
    memcpy(to, &found, size);
    return 1;
}
#define BIND(lib, name, field) bind_call(lib, name, &(field), sizeof(field))

/* An attribute list of n name/value pairs as the library keeps its own, so that ULVAPI_ReleaseAttr
 * frees it: an array from the C heap, and per attribute one heap block "name\0value\0". */
static int make_list(AttrList* list, int n, const char* const names[], const char* const values[]) {
    memset(list, 0, sizeof *list);
    list->Attributes = calloc((size_t)n, sizeof(Attr));
    if (list->Attributes == NULL) return 0;
    for (int i = 0; i < n; ++i) {
        const size_t name_size = strlen(names[i]) + 1;
        const size_t value_size = strlen(values[i]) + 1;
        char* block = malloc(name_size + value_size);
        if (block == NULL || value_size > UINT16_MAX) {
            free(block);
            return 0; /* the attributes made so far are released with the list */
        }
        memcpy(block, names[i], name_size);
        memcpy(block + name_size, values[i], value_size);
        list->Attributes[i].name = block;
        list->Attributes[i].value = block + name_size;
        list->Attributes[i].value_size = (uint16_t)value_size;
        list->count = i + 1;
    }
    return 1;
}

static int step(const char* what, ULVRC rc, const ULVError* err) {
    if (rc == ULV_SUCCESS) {
        printf("%s: ok\n", what);
        return 1;
    }
    printf("%s: failed (%d): %s\n", what, (int)rc, err->text);
    return 0;
}

/* The list of SAP users as the container answers it: open, read until the end, close. */
static int list_users(const Module* m, KestrioConnection* conn) {
    static const char kRequest[] =
        "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><ACTION>GETOWNERSLIST</ACTION>"
        "<ID>tiny-1</ID></HEADER><BODY><SAPR3-OWNER>*</SAPR3-OWNER></BODY></VEXACM>";
    ULVError err;
    memset(&err, 0, sizeof err);
    static const char* const kName[] = {"TEXT"};
    const char* const text[] = {kRequest};
    AttrList request;
    if (!make_list(&request, 1, kName, text)) {
        printf("list of SAP users: failed: the request could not be built\n");
        m->release(&request);
        return 0;
    }
    void* handle = NULL;
    int ok = step("list of SAP users (LIST GETOWNERSLIST)", m->list_open(conn, &handle, &request, &err), &err);
    m->release(&request);
    if (!ok) return 0;

    /* Each read fills the room of the output attribute TEXT with the next piece of the reply. */
    static char room[4001];
    memset(room, ' ', sizeof room - 1);
    room[sizeof room - 1] = '\0';
    static const char* const kNavigate[] = {"NAVIGATE"};
    static const char* const kNext[] = {"NEXT"};
    const char* const blanks[] = {room};
    AttrList next;
    int pieces = 0;
    ULVRC rc = make_list(&next, 1, kNavigate, kNext) ? ULV_SUCCESS : 1;
    while (rc == ULV_SUCCESS) {
        AttrList out;
        if (!make_list(&out, 1, kName, blanks)) {
            m->release(&out);
            rc = 1;
            break;
        }
        rc = m->list_read(conn, handle, &next, &out, &err);
        if (rc == ULV_SUCCESS) {
            printf("  | %s\n", out.Attributes[0].value);
            ++pieces;
        }
        m->release(&out);
    }
    m->release(&next);
    ok = rc == ULV_EOS;
    if (ok) {
        printf("list read: ok (%d pieces)\n", pieces);
    } else {
        printf("list read: failed (%d): %s\n", (int)rc, err.text);
    }
    return step("list closed", m->list_close(conn, handle, NULL, &err), &err) && ok;
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    const char* account = argc > 2 ? argv[2] : "XBP20ACC";
    if (argc > 3) {
        fprintf(stderr, "usage: tiny_host [<agent directory> [<account>]]\n");
        return 2;
    }
    if (chdir(dir) != 0) {
        printf("agent directory %s: failed: cannot change to it\n", dir);
        return 1;
    }
    printf("agent directory %s: ok\n", dir);

    /* As the agent loads it: RTLD_NOW | RTLD_LOCAL, from the directory DATA\SAP.dat names. */
    void* lib = dlopen("./cm/SAP/exe/Kestrio.so", RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        printf("load cm/SAP/exe/Kestrio.so: failed: %s\n", dlerror());
        return 1;
    }
    Module m;
    memset(&m, 0, sizeof m);
    if (!BIND(lib, "Kestrio_version", m.version) || !BIND(lib, "ULVAPI_Init", m.init) ||
        !BIND(lib, "ULVAPI_Term", m.term) || !BIND(lib, "ULVAPI_Connect", m.connect) ||
        !BIND(lib, "ULVAPI_Disconnect", m.disconnect) || !BIND(lib, "ULVAPI_ReleaseAttr", m.release) ||
        !BIND(lib, "ULVAPI_LIST_DATA_OPEN", m.list_open) || !BIND(lib, "ULVAPI_LIST_DATA_READ", m.list_read) ||
        !BIND(lib, "ULVAPI_LIST_DATA_CLOSE", m.list_close)) {
        return 1;
    }
    char banner[256];
    printf("load cm/SAP/exe/Kestrio.so: ok (%s)\n", m.version(banner, (int)sizeof banner));

    ULVError err;
    memset(&err, 0, sizeof err);
    if (!step("init", m.init(NULL, 0, &err), &err)) return 1;

    /* A zeroed connection record of the SAP module; the request names the account. */
    KestrioConnection conn;
    memset(&conn, 0, sizeof conn);
    strcpy(conn.BackEndName, "SAP");
    static const char* const kNames[] = {"REQTYPE", "SAPR3-JOB_MODE", "SAPR3-ACCOUNT"};
    const char* const values[] = {"SUBMIT", "ABAP", account};
    AttrList request;
    if (!make_list(&request, 3, kNames, values)) {
        printf("connect %s: failed: the request could not be built\n", account);
        m.release(&request);
        return 1;
    }
    char what[128];
    snprintf(what, sizeof what, "connect %s", account);
    const int connected = step(what, m.connect(NULL, &conn, &request, &err), &err);
    m.release(&request);
    const int listed = connected && list_users(&m, &conn);

    const int disconnected = step("disconnect", m.disconnect(&conn, &err), &err);
    m.release(&conn.Attributes);
    const int ended = step("term", m.term(NULL, &err), &err);
    return connected && listed && disconnected && ended ? 0 : 1;
}

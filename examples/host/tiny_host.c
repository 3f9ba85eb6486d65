/* The smallest host of libKestrio.so: prints the library's banner, builds an attribute list
 * with the library's helper and reads it back, fills an error record, and checks that every
 * call of the public header is there to be bound (a missing one fails the link).
 *
 *     cc -std=c11 -I<prefix>/include tiny_host.c -L<prefix>/lib -lKestrio -Wl,-rpath,<prefix>/lib
 *
 * The library's first load creates the platform state root ($QRN_PLATFORM_ROOT, by default
 * $HOME/.qrnagent/platform). */
#include <kestrio/ulvapi.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char banner[256];
    printf("%s\n", Kestrio_version(banner, (int)sizeof banner));

    AttrList request;
    memset(&request, 0, sizeof request);
    if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "SAPR3-ACCOUNT", "XBP20ACC") != 0 ||
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "SAPR3-JOBNAME", "TINYJOB") != 0) {
        fprintf(stderr, "tiny_host: the attribute list could not be built\n");
        return 1;
    }
    for (int i = 0; i < request.count; ++i) {
        printf("%s = %s\n", request.Attributes[i].name, request.Attributes[i].value);
    }
    ULVAPI_ReleaseAttr(&request);

    ULVError err;
    memset(&err, 0, sizeof err);
    ULVAPI_UTILS_ErrorSet(&err, 4, "account %s not found", "NOSUCHACC");
    printf("error %d: %s\n", (int)err.code, err.text);

    const void* calls[] = {
        (const void*)ULVAPI_Init,            (const void*)ULVAPI_Term,
        (const void*)ULVAPI_Connect,         (const void*)ULVAPI_Disconnect,
        (const void*)ULVAPI_Shutdown,        (const void*)ULVAPI_UTILS_list2attr,
        (const void*)ULVAPI_JOB_ACTION,      (const void*)ULVAPI_REQUEST_ACTION,
        (const void*)ULVAPI_PASSWORDKEY_ACTION, (const void*)ULVAPI_SHOUT_ACTION,
        (const void*)ULVAPI_EVENT_ACTION,    (const void*)ULVAPI_LIST_ACTION,
        (const void*)ULVAPI_LIST_DATA_OPEN,  (const void*)ULVAPI_LIST_DATA_READ,
        (const void*)ULVAPI_LIST_DATA_CLOSE, (const void*)ULVAPI_JOB_DATA_OPEN,
        (const void*)ULVAPI_JOB_DATA_READ,   (const void*)ULVAPI_JOB_DATA_WRITE,
        (const void*)ULVAPI_JOB_DATA_CLOSE,  (const void*)ULVAPI_JCL_ACTION,
        (const void*)ULVAPI_JCL_DATA_OPEN,   (const void*)ULVAPI_JCL_DATA_READ,
        (const void*)ULVAPI_JCL_DATA_WRITE,  (const void*)ULVAPI_JCL_DATA_CLOSE,
        (const void*)ULVAPI_CLIREQ_ACTION,   (const void*)ULVAPI_CLIREQ_DATA_OPEN,
        (const void*)ULVAPI_CLIREQ_DATA_READ, (const void*)ULVAPI_CLIREQ_DATA_CLOSE,
        (const void*)ULVAPI_SYSOUT_ACTION,   (const void*)ULVAPI_SYSOUT_DATA_OPEN,
        (const void*)ULVAPI_SYSOUT_DATA_READ, (const void*)ULVAPI_SYSOUT_DATA_CLOSE,
    };
    size_t bound = 0;
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) bound += calls[i] != NULL;
    printf("calls bound: %zu\n", bound);
    return bound == sizeof calls / sizeof calls[0] ? 0 : 1;
}

// The open, read and close of a job's output: through its control module's SYSOUT object, or as
// an output link (a file the agent reads itself). The download and the tracker read outputs
// through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"
#include "runtime/os/os_file.h"

inline constexpr int ULV_LINK_NONE = 0;
inline constexpr int ULV_LINK_FILENAME = 1;
inline constexpr int ULV_LINK_FP = 2;
inline constexpr int ULV_LINK_HTTP = 3;
inline constexpr int ULV_LINK_FTP = 4;

inline constexpr int ULV_LINK_ADDR_SIZE = 1000;
inline constexpr int ULV_LINK_STMT_SIZE = 100;     // template (at most 98) and the exclude flag
inline constexpr int ULV_LINK_PENDING_SIZE = 32768;

// Output the agent reads itself; made by the agent or by a module whose DataOpen answers 7. Its
// layout is shared by agent and modules.
struct ULVLinkHandle {
    std::int32_t LinkType;
    char LinkAddr[ULV_LINK_ADDR_SIZE];
    char StmtIdTemplate[ULV_LINK_STMT_SIZE];   // template, then at [99] the exclude-in-view flag
    fd_reg* LinkFile;
    std::int32_t FromModule;
    char Pending[ULV_LINK_PENDING_SIZE];
};
static_assert(offsetof(ULVLinkHandle, LinkType) == 0, "ULVLinkHandle layout");
static_assert(offsetof(ULVLinkHandle, LinkAddr) == 4, "ULVLinkHandle layout");
static_assert(offsetof(ULVLinkHandle, StmtIdTemplate) == 1004, "ULVLinkHandle layout");
static_assert(offsetof(ULVLinkHandle, LinkFile) == 1104, "ULVLinkHandle layout");
static_assert(offsetof(ULVLinkHandle, FromModule) == 1112, "ULVLinkHandle layout");
static_assert(offsetof(ULVLinkHandle, Pending) == 1116, "ULVLinkHandle layout");

int AG_DWNSYS_Data_Open(ObjectMethods* sysout, BeConnection* connection, void** data_handle,
                        ULVLIST_handle_typ* params, AttrList* request, ULVError* err);
int AG_DWNSYS_Data_Read(ObjectMethods* sysout, BeConnection* connection, void* data_handle, int is_link, AttrList* in,
                        AttrList* out, ULVError* err);
int AG_DWNSYS_Data_Close(ObjectMethods* sysout, BeConnection* connection, void* data_handle, int is_link,
                         ULVError* err);

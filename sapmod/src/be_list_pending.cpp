// The list builders and the configuration-manager hand-off that are not built yet: each answers
// 1 with "<name>: not built yet" and appends nothing.
#include "be_common.h"
#include "be_list.h"
#include "be_trace.h"

namespace {

int not_built(const char* name, ULVError* err) {
    BE_TRACE(4, "%s is not built yet", name);
    BE_COMMON_UpdateError(err, 1, "%s: not built yet", name);
    return 1;
}

}  // namespace

int ULVAPI_LIST_Handle_ZELCON(list_handle**, AttrList*, const char*, const char*, list_handle*, AttrList*,
                              ULVError* err) {
    return not_built("ULVAPI_LIST_Handle_ZELCON", err);
}

// A table name a request gives.
#include "runtime/agent/util/ag_table_name.h"

#include <cstddef>
#include <cstring>

// Looks for ".." anywhere in the name, not just as a path step, so "a..b" fails while "a.b"
// passes.
bool AG_ADMIN_table_name_ok(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strlen(name) > static_cast<std::size_t>(AG_ADMIN_TABLE_NAME_MAX)) return false;
    return std::strpbrk(name, "/\\:") == nullptr && std::strstr(name, "..") == nullptr;
}

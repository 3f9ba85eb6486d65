// A table name a request gives: the name of a table file "DATA\<name>.dat".
#pragma once

// The longest table name an administration request may give.
inline constexpr int AG_ADMIN_TABLE_NAME_MAX = 200;

// true when name may name a table file inside DATA: not empty, not too long, without a path
// separator, a drive colon or "..".
bool AG_ADMIN_table_name_ok(const char* name);

// The APPLICATION-LIST of a user-defined application definition: entries encrypted with the
// agent's value encryption (security type 0), separated by blanks, commas, tabs or newlines.
#pragma once

// Re-encrypts the APPLICATION-LIST of DATA\<name>.dat (relative to the agent directory) from the
// old key to the new key (key buffers as the value encryption takes them; null: the key file).
// 1, or 2 with the file unchanged. A name that could leave the DATA folder is refused.
int AG_UDA_change_password_key(const char* name, const char* old_key, const char* new_key);

// *out (malloc): a newline, then each entry re-encrypted on a line of its own indented by three
// blanks. 1, or 2 at the first entry that fails.
int AG_uda_changeApplListKey(const char* list, char** out, const char* old_key, const char* new_key);

// 1 when an entry of the list decrypts to the name; 2 otherwise. The list is split in place.
int AG_uda_checkApplList(char* list, const char* name);

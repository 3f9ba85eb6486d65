// Running an agent utility with its standard streams on files and a time-out.
#pragma once

#include <string>
#include <vector>

#include "runtime/core/ulvlist.h"

inline constexpr int OS_PROC_UTIL_OUT_SIZE = 20480;
inline constexpr int OS_PROC_UTIL_XML_OUT_SIZE = 81920;
inline constexpr int OS_PROC_UTIL_NAME_SIZE = 500;

// The utility's command from the settings, the values of both parameter lists, the input text
// on its standard input; standard output and error into the buffers (20,480 bytes each), the
// exit code as "%ld". 1 ran to its end (or started without waiting), 2 any failure.
int OS_PROC_exec_util_with_params(const char* action, ULVLIST_handle_typ* settings, ULVLIST_handle_typ* params,
                                  const char* input, ULVLIST_handle_typ* params2, char* out, char* err,
                                  char* exit_code);
// As OS_PROC_exec_util_with_params, but every value is one argument of the utility as it is: a
// value holding blanks or quotes is never split again.
int OS_PROC_exec_util_with_args(const char* action, ULVLIST_handle_typ* settings, ULVLIST_handle_typ* params,
                                const char* input, ULVLIST_handle_typ* params2, char* out, char* err,
                                char* exit_code);
// The XML request on standard input; standard output into out (81,920 bytes).
int OS_PROC_exec_util_with_xml(const char* action, ULVLIST_handle_typ* settings, const char* xml, char* out);

int exec_util_set_exe(ULVLIST_handle_typ* settings, char* command);   // command: 1024 bytes
int exec_util_create_tempfile(char* name);
// names: four 500-byte names: script, stdin, stdout, stderr.
int exec_util_set_temp_files(char (*names)[OS_PROC_UTIL_NAME_SIZE]);
int exec_util_create_file(const char* path, const char* text);
int exec_util_read_file(const char* path, char* buffer, int size);
int exec_util_check_invalid_char(ULVLIST_handle_typ* list);
// argv_line: the command and values as the argument vector's source (Windows quoting rules).
int exec_util_execute(const char* script, const char* command_line, const char* stdin_path, const char* stdout_path,
                      const char* stderr_path, ULVLIST_handle_typ* settings, char* exit_code);
// The same with the argument vector itself (argv[0] the program).
int exec_util_execute_argv(const char* script, const std::vector<std::string>& argv, const char* stdin_path,
                           const char* stdout_path, const char* stderr_path, ULVLIST_handle_typ* settings,
                           char* exit_code);
void exec_util_del_temp_files(char (*names)[OS_PROC_UTIL_NAME_SIZE]);

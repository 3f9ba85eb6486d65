// Loading libraries and resolving their functions by name (the platform's LoadLibrary and
// GetProcAddress). Paths go through the file layer's mapping; a name ending ".dll" or ".DLL"
// stands for the ".so" of the same name. A name without a directory is searched for the way
// the dynamic loader searches.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// The path the loader is given for a system name ("exe\\ZAD2A.dll" -> "EXE/ZAD2A.so").
std::string lib_path(std::string_view name);

// Loads the library (RTLD_NOW | RTLD_LOCAL). nullptr on failure, with the loader's text in
// *error (optional) and kErrModNotFound as last error. A resident library stays mapped for the
// life of the process whatever lib_close is called (RTLD_NODELETE): code of it that the
// threads still hold (thread-exit destructors of its thread_local objects, a thread it started)
// never runs in unmapped memory.
void* lib_open(std::string_view name, std::string* error = nullptr, bool resident = false);

// The library when the process has it loaded already (RTLD_NOLOAD), else nullptr; a handle
// it gives is closed with lib_close.
void* lib_open_loaded(std::string_view name);

// The address of a function or variable; nullptr when missing (kErrProcNotFound, loader text
// in *error) or when lib is nullptr (kErrInvalidHandle).
void* lib_symbol(void* lib, const char* symbol, std::string* error = nullptr);

// As lib_symbol, but only an address inside the library's own image counts: the dynamic
// loader also searches the libraries it depends on, which Windows' lookup by name never does.
// A name found only in a dependency is missing (kErrProcNotFound).
void* lib_own_symbol(void* lib, const char* symbol, std::string* error = nullptr);

// Unloads. false for nullptr (kErrInvalidHandle) or a loader failure.
bool lib_close(void* lib, std::string* error = nullptr);

}  // namespace plat

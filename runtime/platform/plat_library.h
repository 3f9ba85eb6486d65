// Loading libraries and resolving their functions by name (the platform's LoadLibrary and
// GetProcAddress). Paths go through the file layer's mapping; a name ending ".dll" or ".DLL"
// stands for the ".so" of the same name. A name without a directory is searched for the way
// the dynamic loader searches.
#pragma once

#include <string>
#include <string_view>

#include "runtime/platform/plat_trust.h"

namespace plat {

// The path the loader is given for a system name ("exe\\ZAD2A.dll" -> "EXE/ZAD2A.so").
std::string lib_path(std::string_view name);

// Loads the library (RTLD_NOW | RTLD_LOCAL). nullptr on failure, with the loader's text in
// *error (optional) and kErrModNotFound as last error. A resident library stays mapped for the
// life of the process whatever lib_close is called (RTLD_NODELETE): code of it that the
// threads still hold (thread-exit destructors of its thread_local objects, a thread it started)
// never runs in unmapped memory.
void* lib_open(std::string_view name, std::string* error = nullptr, bool resident = false);

// Loads the library the trust rule judged and holds open (plat_trust.h). The loader finds it by
// its name in the folder the walk judged, through that folder's descriptor
// ("/proc/self/fd/<folder>/<name>", a descriptor of this layer's own, kept while the library is
// loaded): no change above the folder reaches it, and no other account may replace an entry of
// a judged folder. The library keeps its place: "$ORIGIN" in its run path and its own location
// (dladdr) lead to its real folder. Just before the load and just after it, the name must still
// be the file judged (its device and inode): a library put in its place meanwhile (by root or
// the agent's account, the only ones who can) is not taken, with the reason "<path> was replaced
// after it was judged" or "... while it was loaded". A file loaded already is that library again.
// Otherwise as lib_open; loader texts name file.path().
void* lib_open_file(const TrustedFile& file, std::string* error = nullptr, bool resident = false);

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

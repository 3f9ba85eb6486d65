// Named kernel objects ("Global\..." mutexes) of the platform layer.
//
// A named object is a lock file under the state root ("kobj"), one per name. "Global\X",
// "Local\X" and "X" name the same object; names compare with case, as on Windows. A name too
// long for a file name keeps a readable prefix and a hash. The directory is the agent
// account's own (0700) and every lock file is 0600: other accounts can neither take a name
// nor squat it, and their probes fail with "access denied".
//
// Every handle holds an open-file-description read lock on byte 0 of the file, so the object
// exists exactly while some handle is open; the kernel drops a dead holder's locks, so an
// object vanishes with its last holder, whatever way that holder ended. Ownership of the
// mutex is a write lock on byte 1, waited for by polling through the clock seam.
//
// Failures leave a Windows code in plat::last_error().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

struct KObj;   // an open handle

inline constexpr std::int64_t kWaitInfinite = -1;

// Creates the named object, or opens it when it exists (CreateMutex without initial
// ownership). nullptr on failure. *already_existed (optional) tells which: the handle is
// open either way. An empty name is refused (kErrInvalidName).
KObj* kobj_create(std::string_view name, bool* already_existed = nullptr);

// Opens an existing object (OpenMutex). nullptr with kErrFileNotFound when no handle of any
// process has it open.
KObj* kobj_open(std::string_view name);

// Whether some handle of any process has the object open: 1 yes, 0 no, -1 the probe failed
// (last error set, e.g. kErrAccessDenied).
int kobj_exists(std::string_view name);

// Takes ownership of the mutex. Recursive for the owning thread. timeout_ms 0 tries once,
// kWaitInfinite waits for ever. Returns 0 (owned), kErrWaitTimeout, or another error code.
std::uint32_t kobj_wait(KObj* handle, std::int64_t timeout_ms);

// Gives ownership up once (the last of nested waits releases it). false with kErrNotOwner
// when the calling thread does not own it.
bool kobj_release(KObj* handle);

// Closes the handle (releasing ownership the handle still held). nullptr: false with
// kErrInvalidHandle.
bool kobj_close(KObj* handle);

// The lock file that stands for a name (OS path); exposed for tests.
std::string kobj_file(std::string_view name);

}  // namespace plat

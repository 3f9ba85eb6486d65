// The library's load and unload notices. Built into the shared library only: programs that
// link the module's objects directly call the notices themselves when they need them.
#include "be_entry.h"

namespace {

__attribute__((constructor)) void kestrio_loaded() { BE_ENV_process_attach(); }

__attribute__((destructor)) void kestrio_unloaded() { BE_ENV_process_detach(); }

}  // namespace

// The library's load and unload notices. Built into the shared library only, and linked behind
// the runtime, so that the load notice runs after the runtime's own objects are set up and the
// unload notice before they go. Programs that link the module's objects directly call the
// notices themselves when they need them.
#include "entry/be_entry.h"

extern "C" {

__attribute__((constructor, visibility("hidden"))) void kestrio_load_notice() { BE_ENV_process_attach(); }

__attribute__((destructor, visibility("hidden"))) void kestrio_unload_notice() { BE_ENV_process_detach(); }

}  // extern "C"

// Every target's runs pass through here: the link hands libFuzzer __wrap_LLVMFuzzerTestOneInput
// for the target's own entry (see CMakeLists.txt).
//
// libFuzzer takes a run that allocated more blocks than it freed for a possible leak: it runs the
// input again and then scans the whole heap, which costs a hundred runs or more, and after a
// thousand such scans it stops looking for leaks for the rest of the process. The layers under
// test keep memory across runs on purpose (folder caches, tables read once, kept list nodes, the
// key store's looked-up names), and which run adds to them and which frees from them depends on
// the inputs, so many runs look like leaks that are not. The harness therefore holds a reserve of
// blocks of its own: a run that kept blocks frees as many of the reserve, and a run that freed
// more than it allocated gives the reserve as many new ones, so that the run's allocations and
// frees add up the same. A run that leaks still shows: the blocks it leaks are never freed again
// and so are never given back to the reserve, which runs out after some thousands of them at
// most; the runs after that are looked at as libFuzzer always does, and the leak check at the
// process's end reports every block left unreachable.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int __real_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Blocks allocated and not freed, by every thread (as libFuzzer counts them).
std::atomic<long> g_held{0};

__attribute__((no_sanitize("coverage"))) void on_allocate(const volatile void*, std::size_t) {
    g_held.fetch_add(1, std::memory_order_relaxed);
}
__attribute__((no_sanitize("coverage"))) void on_free(const volatile void*) {
    g_held.fetch_sub(1, std::memory_order_relaxed);
}

constexpr int kReserve = 16384;
void* g_reserve[kReserve];
int g_reserved = 0;

// Before main, while the process has no other thread: the hooks are installed and the reserve
// filled outside any run.
__attribute__((constructor, no_sanitize("coverage"))) void start_counting() {
    if (__sanitizer_install_malloc_and_free_hooks(on_allocate, on_free) == 0) std::abort();
    while (g_reserved < kReserve) g_reserve[g_reserved++] = std::malloc(1);
}

}  // namespace

extern "C" __attribute__((no_sanitize("coverage"))) int __wrap_LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                                                                      std::size_t size) {
    const long before = g_held.load(std::memory_order_relaxed);
    const int rc = __real_LLVMFuzzerTestOneInput(data, size);
    long kept = g_held.load(std::memory_order_relaxed) - before;
    for (; kept > 0 && g_reserved > 0; --kept) std::free(g_reserve[--g_reserved]);
    for (; kept < 0 && g_reserved < kReserve; ++kept) g_reserve[g_reserved++] = std::malloc(1);
    return rc;
}

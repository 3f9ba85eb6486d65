// Crash capture of the platform layer: the last-chance handler for fatal signals.
//
// crash_install puts one handler on SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT
// (sigaction, SA_SIGINFO | SA_ONSTACK; SIGABRT is where an uncaught C++ exception ends). The
// handler turns the signal into a Windows exception code and calls the runtime's callback on
// the crashing thread's alternate stack. Everything the callback may use while a crash is
// handled is here and async-signal-safe: fixed buffers, the frame list taken with
// backtrace (preloaded at install), dladdr, readlink, open/write, the clock, _exit.
//
// Every runtime thread calls crash_thread_setup at its start so that a stack overflow (a
// fault in the thread's stack guard) still reaches the handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

struct CrashEvent {
    std::uint32_t code;        // Windows exception code
    const char* signal_text;   // for a code of 0xE0000000 + signal: the signal's name
    std::uintptr_t address;    // the fault address (the instruction pointer when none)
    std::uintptr_t pc;         // the instruction pointer of the fault
    std::uintptr_t sp;         // the stack pointer of the fault
    int signo;
};

using CrashCallback = void (*)(const CrashEvent& event);

// Installs the handler (once per process; later calls replace the callback). Prepares the
// signal texts, preloads backtrace and sets up the calling thread. false when sigaction fails.
bool crash_install(CrashCallback callback);

// Gives the calling thread an alternate signal stack (unless it has one) and records its
// stack's bounds.
void crash_thread_setup();

// The code of a signal: SEGV and BUS C0000005, BUS_ADRALN 80000002, FPE_INTDIV C0000094,
// FPE_INTOVF C0000095, the floating-point codes, ILL C000001D, ILL_PRVOPC C0000096, TRAP
// 80000003, a fault in the stack guard C00000FD, any other signal 0xE0000000 + its number.
std::uint32_t crash_code(int signo, int si_code, bool in_stack_guard);

// ---- Async-signal-safe helpers for the callback.

// A bounded text that only ever appends.
struct SafeText {
    char* buf;
    std::size_t cap;   // bytes, the NUL included
    std::size_t len;
    void clear();
    void add(const char* s);
    void add(const char* s, std::size_t n);
    void add_char(char c, std::size_t count = 1);
    void add_hex(std::uint64_t v, int width);    // upper case, zero padded to width
    void add_dec(std::uint64_t v, int width);    // zero padded to width
};

// The frames of the crashing thread, innermost first, starting at the faulting instruction
// when it is found among them. Returns the count.
int crash_frames(const CrashEvent& event, void** frames, int max);

// "name+offset" (hex offset) when the loader knows a symbol for pc, else nullptr is returned
// and module/offset are set from the containing module (offset from its base; "" and pc when
// no module contains it).
bool crash_symbol(std::uintptr_t pc, SafeText* out);
void crash_module(std::uintptr_t addr, SafeText* module, std::uintptr_t* offset);

struct CrashTime {
    int year, month, day, hour, minute, second, ms;
};
// The local time (the UTC offset taken at install).
void crash_local_time(CrashTime* out);

// open(O_WRONLY | O_APPEND | O_SYNC | O_CREAT, 0600); -1 on failure.
int crash_open_append(const char* os_path);
void crash_write(int fd, const char* data, std::size_t size);
void crash_close(int fd);
// Waits (the calling thread sleeps for ever in steps).
[[noreturn]] void crash_wait_forever();
[[noreturn]] void crash_exit(int code);

// The executable's path (/proc/self/exe), "" when it cannot be read.
std::string exe_path();

}  // namespace plat

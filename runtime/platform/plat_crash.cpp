/*
 * Turns a fatal signal into a CrashEvent, hands it to the registered callback and ends the process
 * with code 99 if the callback returns. What the handler cannot do safely is done beforehand:
 * crash_install prepares the signal texts, the UTC offset and the unwinder, and crash_thread_setup
 * records the stack bounds and alternate stack of the thread that calls it. The remaining
 * functions let the callback format text, name frames and modules, tell the time and write a
 * report without the heap or stdio.
 */
#include "runtime/platform/plat_crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace plat {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr int kMaxSignal = 65;

std::atomic<CrashCallback> g_callback{nullptr};
std::atomic<bool> g_installed{false};
// localtime_r may take locks and read files, so the handler adds this stored offset to UTC
// instead.
long g_utc_offset = 0;                       // seconds, taken at install
char g_signal_texts[kMaxSignal][48];         // prepared at install

struct ThreadStack {
    std::uintptr_t low = 0;    // lowest usable address of the thread's stack
    std::size_t guard = 0;
    void* alt = nullptr;       // our alternate stack, when we made one
    ~ThreadStack() {
        if (alt != nullptr) {
            stack_t ss{};
            // The stack is disabled before it is freed, so no later signal on this thread can be
            // delivered onto released memory.
            ss.ss_flags = SS_DISABLE;
            ::sigaltstack(&ss, nullptr);
            std::free(alt);
        }
    }
};
thread_local ThreadStack t_stack;

bool in_guard(std::uintptr_t addr) {
    if (t_stack.low == 0) return false;
    std::size_t guard = t_stack.guard > 0 ? t_stack.guard : 4096;
    // The range reaches 64 KiB below the guard, because a large frame can step past it, and one
    // page above the lowest address. With low 0x200000 and a guard of 0x1000 it runs from 0x1EF000
    // up to, but not including, 0x201000. The comparison keeps the subtraction from wrapping below
    // zero.
    std::uintptr_t below = t_stack.low > guard + 65536 ? t_stack.low - guard - 65536 : 0;
    return addr >= below && addr < t_stack.low + 4096;
}

void on_signal(int signo, siginfo_t* info, void* uc) {
    CrashEvent ev{};
    ev.signo = signo;
    auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
    if (ctx != nullptr) {
        ev.pc = static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
        ev.sp = static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_RSP]);
    }
#else
    (void)ctx;
#endif
    bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
    // si_addr holds a fault address just for these four signals; for SIGTRAP and SIGABRT the
    // instruction pointer stands in.
    ev.address = fault && info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : ev.pc;
    if (ev.address == 0) ev.address = ev.pc;
    bool guard = signo == SIGSEGV && info != nullptr && in_guard(reinterpret_cast<std::uintptr_t>(info->si_addr));
    ev.code = crash_code(signo, info != nullptr ? info->si_code : 0, guard);
    ev.signal_text = signo > 0 && signo < kMaxSignal ? g_signal_texts[signo] : "";
    CrashCallback cb = g_callback.load();
    if (cb != nullptr) cb(ev);
    crash_exit(99);
}

}  // namespace

std::uint32_t crash_code(int signo, int si_code, bool in_stack_guard) {
    switch (signo) {
        case SIGSEGV:
            return in_stack_guard ? 0xC00000FDu : 0xC0000005u;
        case SIGBUS:
            return si_code == BUS_ADRALN ? 0x80000002u : 0xC0000005u;
        case SIGFPE:
            switch (si_code) {
                case FPE_INTDIV: return 0xC0000094u;
                case FPE_INTOVF: return 0xC0000095u;
                case FPE_FLTDIV: return 0xC000008Eu;
                case FPE_FLTOVF: return 0xC0000091u;
                case FPE_FLTUND: return 0xC0000093u;
                case FPE_FLTRES: return 0xC000008Fu;
                case FPE_FLTINV: return 0xC0000090u;
                case FPE_FLTSUB: return 0xC000008Cu;
                default: break;
            }
            break;
        case SIGILL:
            return si_code == ILL_PRVOPC ? 0xC0000096u : 0xC000001Du;
        case SIGTRAP:
            return 0x80000003u;
        default:
            break;
    }
    // Reached by SIGABRT (6), which gives 0xE0000006, and by a SIGFPE (8) with an unlisted
    // si_code, which gives 0xE0000008.
    return 0xE0000000u + static_cast<std::uint32_t>(signo);
}

void crash_thread_setup() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        if (::pthread_attr_getstack(&attr, &addr, &size) == 0) t_stack.low = reinterpret_cast<std::uintptr_t>(addr);
        std::size_t guard = 0;
        if (::pthread_attr_getguardsize(&attr, &guard) == 0) t_stack.guard = guard;
        ::pthread_attr_destroy(&attr);
    }
    stack_t old{};
    // An existing stack under 32 KiB counts as too small for the callback and is replaced by one
    // of kAltStackSize.
    if (::sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE) == 0 && old.ss_size >= 32 * 1024) {
        return;   // the thread has one already (ours, or a sanitizer's)
    }
    if (t_stack.alt != nullptr) return;
    void* mem = std::malloc(kAltStackSize);
    if (mem == nullptr) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        std::free(mem);
        return;
    }
    // Recorded once the kernel has accepted it; from here the thread's ThreadStack owns the memory
    // and frees it at thread exit.
    t_stack.alt = mem;
}

bool crash_install(CrashCallback callback) {
    // Stored before the handlers go in, so the first signal already finds its callback.
    g_callback.store(callback);
    crash_thread_setup();
    if (g_installed.exchange(true)) return true;
    for (int s = 1; s < kMaxSignal; ++s) {
        const char* t = ::strsignal(s);
        std::snprintf(g_signal_texts[s], sizeof g_signal_texts[s], "%s", t != nullptr ? t : "");
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm) != nullptr) g_utc_offset = tm.tm_gmtoff;
    void* warm[4];
    ::backtrace(warm, 4);   // loads the unwinder now, not in the handler
    Dl_info di{};
    ::dladdr(reinterpret_cast<void*>(&crash_install), &di);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK matters for a stack overflow, where the normal stack has no room for the handler.
    // Without SA_NODEFER the signal stays blocked while it is handled, so the same fault inside
    // the callback makes the kernel end the process instead of recursing.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    bool ok = true;
    // The call stands before "&& ok" so that one failure does not keep the later signals from
    // getting their handler.
    for (int s : kSignals) ok = ::sigaction(s, &sa, nullptr) == 0 && ok;
    return ok;
}

void SafeText::clear() {
    len = 0;
    if (cap > 0) buf[0] = '\0';
}

void SafeText::add(const char* s, std::size_t n) {
    if (s == nullptr || cap == 0) return;
    // One byte is kept for the NUL and the rest is cut silently: with cap 4, "abcd" becomes "abc".
    // The source needs no NUL when n bounds it.
    for (std::size_t i = 0; i < n && s[i] != '\0' && len + 1 < cap; ++i) buf[len++] = s[i];
    buf[len] = '\0';
}

void SafeText::add(const char* s) { add(s, s != nullptr ? std::strlen(s) : 0); }

void SafeText::add_char(char c, std::size_t count) {
    for (std::size_t i = 0; i < count && len + 1 < cap; ++i) buf[len++] = c;
    if (cap > 0) buf[len] = '\0';
}

void SafeText::add_hex(std::uint64_t v, int width) {
    char tmp[17];
    int n = 0;
    do {
        // Digits come out lowest first and are then added in reverse. 0x1F with width 4 gives
        // "001F"; a width smaller than the number cuts nothing.
        tmp[n++] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v != 0 && n < 16);
    for (int i = n; i < width; ++i) add_char('0');
    while (n > 0) add_char(tmp[--n]);
}

void SafeText::add_dec(std::uint64_t v, int width) {
    char tmp[21];
    // Twenty digits hold the largest 64-bit value. 7 with width 2 gives "07".
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 20);
    for (int i = n; i < width; ++i) add_char('0');
    while (n > 0) add_char(tmp[--n]);
}

int crash_frames(const CrashEvent& event, void** frames, int max) {
    int n = ::backtrace(frames, max);
    if (event.pc == 0) return n;
    for (int i = 0; i < n; ++i) {
        // backtrace starts inside the handler, so the frames before the faulting one are dropped:
        // with pc at index 2 of 10, 8 remain. When pc is not found, the list stays whole.
        if (reinterpret_cast<std::uintptr_t>(frames[i]) == event.pc) {
            std::memmove(frames, frames + i, static_cast<std::size_t>(n - i) * sizeof(void*));
            return n - i;
        }
    }
    return n;
}

bool crash_symbol(std::uintptr_t pc, SafeText* out) {
    Dl_info di{};
    if (::dladdr(reinterpret_cast<void*>(pc), &di) == 0 || di.dli_sname == nullptr || di.dli_saddr == nullptr) {
        return false;
    }
    out->add(di.dli_sname);
    out->add("+");
    out->add_hex(pc - reinterpret_cast<std::uintptr_t>(di.dli_saddr), 1);
    return true;
}

void crash_module(std::uintptr_t addr, SafeText* module, std::uintptr_t* offset) {
    Dl_info di{};
    if (::dladdr(reinterpret_cast<void*>(addr), &di) != 0 && di.dli_fbase != nullptr) {
        const char* name = di.dli_fname != nullptr ? di.dli_fname : "";
        // A library loaded through its judged folder's descriptor is known as
        // "/proc/self/fd/<n>/<name>" (held open while it is loaded): the report names the
        // folder it is.
        constexpr std::size_t kFd = sizeof "/proc/self/fd/" - 1;
        // For "/proc/self/fd/7/libx.so" rest is "/libx.so" and the link read is "/proc/self/fd/7";
        // if that leads to "/opt/mods", the report says "/opt/mods/libx.so".
        const char* rest = std::strncmp(name, "/proc/self/fd/", kFd) == 0 ? std::strchr(name + kFd, '/') : nullptr;
        char folder[1024];
        ssize_t n = -1;
        if (rest != nullptr && static_cast<std::size_t>(rest - name) < 32) {
            char link[32];
            std::memcpy(link, name, static_cast<std::size_t>(rest - name));
            link[rest - name] = '\0';
            n = ::readlink(link, folder, sizeof folder - 1);
        }
        // readlink cuts a long target without saying so, so a full buffer is not believed and the
        // loader's own name is used.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof folder - 1) {
            module->add(folder, static_cast<std::size_t>(n));
            module->add(rest);
        } else {
            module->add(name);
        }
        *offset = addr - reinterpret_cast<std::uintptr_t>(di.dli_fbase);
        return;
    }
    *offset = addr;
}

void crash_local_time(CrashTime* out) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long long t = static_cast<long long>(ts.tv_sec) + g_utc_offset;
    long long days = t / 86400;
    long long rem = t % 86400;
    // Division rounds toward zero, so times before 1970 need moving back a day: -1 becomes day -1,
    // second 86399.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    out->hour = static_cast<int>(rem / 3600);
    out->minute = static_cast<int>(rem % 3600 / 60);
    out->second = static_cast<int>(rem % 60);
    out->ms = static_cast<int>(ts.tv_nsec / 1000000);
    // Civil date from days since 1970-01-01.
    long long z = days + 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
    // days. Day 19723 gives z 739191, era 5, doe 8706, yoe 23, doy 306 and mp 10, hence day 1,
    // month 1, and year 2023 + 1: 2024-01-01.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    out->year = static_cast<int>(m <= 2 ? y + 1 : y);
    out->month = static_cast<int>(m);
    out->day = static_cast<int>(d);
}

int crash_open_append(const char* os_path) {
    return ::open(os_path, O_WRONLY | O_APPEND | O_SYNC | O_CREAT | O_CLOEXEC, 0600);
}

void crash_write(int fd, const char* data, std::size_t size) {
    while (fd >= 0 && size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // An interrupted write is tried again and a short one goes on with the rest; other
            // errors drop the remaining text, as the caller gets no result.
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void crash_close(int fd) {
    if (fd >= 0) ::close(fd);
}

void crash_wait_forever() {
    for (;;) {
        timespec ts{1, 0};
        ::nanosleep(&ts, nullptr);
    }
}

// _exit runs no atexit handlers or static destructors, which could hang or fault again on the
// state a crash left behind.
void crash_exit(int code) { ::_exit(code); }

std::string exe_path() {
    char buf[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no NUL itself; the size passed to it left room for this one.
    buf[n] = '\0';
    return buf;
}

}  // namespace plat

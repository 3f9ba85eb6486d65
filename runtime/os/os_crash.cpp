/*
 * Writes a crash report for the process and then ends it. OS_initExceptionHandler builds the one
 * ExceptionHandler while the process is healthy, so the report path and settings are ready before
 * a fault. On a crash, on_crash takes the Locker, opens the file and lets GenerateExceptionReport
 * fill it through a Writer, with stack_walk printing the frames. The report works in static
 * buffers shared by these functions, so it must run in the one thread that owns the Locker.
 */
#include "runtime/os/os_crash.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_crash.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_thread.h"

namespace {

constexpr int kBannerWidth = 63;
constexpr int kMaxFrames = 64;

// Atomic so that the crash path can pick up the pointer without a lock; null until initialisation
// has stored it.
std::atomic<ExceptionHandler*> g_handler{nullptr};
std::atomic<int> g_lock_owner{0};   // thread id of the reporting thread, 0 = free

// Static buffers of the report (used only while holding the Locker).
char g_line[16384];
// Holds symbol and module names while g_line holds the unfinished output line, which is why one
// buffer would not do.
char g_aux[4096];
void* g_frames[kMaxFrames];

// Collects a line in g_line and writes it out on flush. Pieces added without a flush stay pending
// and go out in front of the next line. Since the buffer is shared, only one Writer may be in use
// at a time.
struct Writer {
    int fd;
    plat::SafeText t{g_line, sizeof g_line, 0};
    void flush() {
        plat::crash_write(fd, t.buf, t.len);
        t.clear();
    }
    void line(const char* s) {
        t.add(s);
        flush();
    }
};

// The lock is not given back: the process ends here, even when no handler is stored or the file
// cannot be opened.
void on_crash(const plat::CrashEvent& event) {
    Locker::EnterCriticalSection();
    ExceptionHandler* h = g_handler.load();
    if (h != nullptr) {
        int fd = plat::crash_open_append(h->report_path());
        if (fd >= 0) {
            h->GenerateExceptionReport(event, fd);
            plat::crash_close(fd);
        }
    }
    plat::crash_exit(99);
}

// Prints the frames already gathered in g_frames, one per line, and stops early at the first
// address that belongs to no module.
void stack_walk(Writer& w, const plat::CrashEvent& event, int count, bool locals) {
    w.line("\r\nCall stack:\r\n");
    w.line("Address   Frame     Function                             SourceFile\r\n");
    w.line("-------   -----     --------                             ----------\r\n");
    for (int i = 0; i < count; ++i) {
        auto pc = reinterpret_cast<std::uintptr_t>(g_frames[i]);
        // backtrace gives no frame addresses: the first frame shows the stack pointer.
        std::uintptr_t frame = i == 0 ? event.sp : 0;
        w.t.add_hex(pc, 8);
        w.t.add("  ");
        w.t.add_hex(frame, 8);
        w.t.add("  ");
        plat::SafeText sym{g_aux, sizeof g_aux, 0};
        sym.clear();
        if (plat::crash_symbol(pc, &sym)) {
            // Keeps the source column aligned: a name is cut to 34 characters and padded to 35, so
            // a 10-character name gets 25 blanks.
            std::size_t n = sym.len > 34 ? 34 : sym.len;
            w.t.add(sym.buf, n);
            w.t.add_char(' ', 35 - n);
        } else {
            std::uintptr_t offset = 0;
            // Text left from the symbol lookup must go, because an empty buffer is the sign below
            // that no module was found.
            sym.clear();
            plat::crash_module(pc, &sym, &offset);
            if (sym.len == 0) {
                // Drops the half-built line with the address and frame, which would otherwise be
                // written in front of the next text.
                w.t.clear();
                break;   // the address lies in no module
            }
            w.t.add_hex(0, 4);
            w.t.add(":");
            w.t.add_hex(offset, 8);
            w.t.add(" ");
            w.t.add(sym.buf);
        }
        w.t.add("\r\n");
        w.flush();
        if (locals) w.line("\r\n");   // no debug information: no locals or parameters
    }
}

}  // namespace

void Locker::InitializeCriticalSection() {
    OS_DIAG_TRACE(4, "Locker::InitializeCriticalSection ");
    g_lock_owner.store(0);
}

// A failed exchange puts the current owner into expected, which then tells the two cases apart:
// the same thread has faulted again, or another thread is reporting. Thread ids must not be 0, as
// that value marks the lock as free.
void Locker::EnterCriticalSection() {
    int me = plat::thread_id();
    int expected = 0;
    if (g_lock_owner.compare_exchange_strong(expected, me)) return;
    if (expected == me) plat::crash_exit(99);   // a fault while reporting
    plat::crash_wait_forever();                 // the first report ends the process
}

void Locker::LeaveCriticalSection() { g_lock_owner.store(0); }

// Only the part from the last '#' is dropped: "qrnag#x" with dir "D" and pid 42 gives
// "D\CrashReport#qrnag#42.log". It builds a std::string, so it belongs to the setup and not to the
// crash path.
int OS_CRASH_report_name(const char* dir, const char* program, unsigned pid, char* out, std::size_t size) {
    std::string prog = program != nullptr ? program : "";
    std::size_t hash = prog.rfind('#');
    if (hash != std::string::npos) prog.resize(hash);
    int n = std::snprintf(out, size, "%s\\CrashReport#%s#%u.log", dir != nullptr ? dir : ".\\PROCLOG\\", prog.c_str(),
                          pid);
    // snprintf returns the length it wanted, so n equal to size already means a cut name. An empty
    // result is left instead of a wrong path.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0) out[0] = '\0';
        return 2;
    }
    return 1;
}

// A plain scan of a constant table without allocation, since the report calls it during a crash.
// On nullptr the report prints the signal text instead.
const char* OS_CRASH_code_name(std::uint32_t code) {
    static const struct {
        std::uint32_t code;
        const char* name;
    } kNames[] = {
        {0x80000001u, "GUARD_PAGE"},           {0x80000002u, "DATATYPE_MISALIGNMENT"},
        {0x80000003u, "BREAKPOINT"},           {0x80000004u, "SINGLE_STEP"},
        {0xC0000005u, "ACCESS_VIOLATION"},     {0xC0000006u, "IN_PAGE_ERROR"},
        {0xC0000008u, "INVALID_HANDLE"},       {0xC000001Du, "ILLEGAL_INSTRUCTION"},
        {0xC0000025u, "NONCONTINUABLE_EXCEPTION"}, {0xC0000026u, "INVALID_DISPOSITION"},
        {0xC000008Cu, "ARRAY_BOUNDS_EXCEEDED"}, {0xC000008Du, "FLT_DENORMAL_OPERAND"},
        {0xC000008Eu, "FLT_DIVIDE_BY_ZERO"},   {0xC000008Fu, "FLT_INEXACT_RESULT"},
        {0xC0000090u, "FLT_INVALID_OPERATION"}, {0xC0000091u, "FLT_OVERFLOW"},
        {0xC0000092u, "FLT_STACK_CHECK"},      {0xC0000093u, "FLT_UNDERFLOW"},
        {0xC0000094u, "INT_DIVIDE_BY_ZERO"},   {0xC0000095u, "INT_OVERFLOW"},
        {0xC0000096u, "PRIV_INSTRUCTION"},     {0xC00000FDu, "STACK_OVERFLOW"},
    };
    for (const auto& e : kNames) {
        if (e.code == code) return e.name;
    }
    return nullptr;
}

// Starts from the struct's defaults of 1, so a missing key or value leaves its setting at 1.
OS_CRASH_settings OS_CRASH_read_settings() {
    OS_CRASH_settings s;
    char path[512];
    std::snprintf(path, sizeof path, "%s\\%s\\%s", "Software", "Morvex Software\\QUARNEL\\Agent", "CrashHandler");
    plat::RegKey* key = nullptr;
    if (plat::reg_open(plat::Hive::CurrentUser, path, plat::kKeyRead, &key) != 0) return s;
    struct {
        const char* name;
        std::uint32_t* slot;
    } values[] = {{"FaultReason", &s.fault_reason}, {"StackTrace", &s.stack_trace},
                  {"StackTraceEx", &s.stack_trace_ex}, {"Registries", &s.registries},
                  {"Globals", &s.globals},          {"LetCrash", &s.let_crash}};
    for (auto& v : values) {
        std::uint32_t data = 0;
        std::uint32_t type = 0;
        // Set anew for each value, because the call takes it by address and the test below reads
        // it back. Data of another type or length is ignored: a StackTrace stored as text keeps
        // the default.
        std::uint32_t size = sizeof data;
        if (plat::reg_get_value(key, v.name, &type, &data, &size) == 0 && type == plat::kRegDword &&
            size == sizeof data) {
            *v.slot = data;
        }
    }
    plat::reg_close(key);
    return s;
}

ExceptionHandler::ExceptionHandler(const char* dir) {
    std::string exe = plat::exe_path();
    std::size_t slash = exe.rfind('/');
    std::snprintf(program_, sizeof program_, "%s", slash == std::string::npos ? exe.c_str() : exe.c_str() + slash + 1);
    char name[1024];
    // Stays empty if the report name does not fit.
    report_os_path_[0] = '\0';
    if (OS_CRASH_report_name(dir, program_, static_cast<unsigned>(plat::process_id()), name, sizeof name) == 1) {
        // Resolved now: the handler cannot map names while a crash is handled.
        std::string os = plat::os_path(name);
        // Made absolute so that a later change of the working directory does not move the report.
        if (!os.empty() && os[0] != '/') os = plat::current_dir() + "/" + os;
        std::snprintf(report_os_path_, sizeof report_os_path_, "%s", os.c_str());
    }
    settings_ = OS_CRASH_read_settings();
}

// Each optional section is written only when its setting is exactly 1; the banner is written in
// any case.
void ExceptionHandler::GenerateExceptionReport(const plat::CrashEvent& event, int fd) {
    Writer w{fd};
    w.line("===============================================================\r\n");
    w.line("=                        CRASH REPORT                         =\r\n");
    // The 11 stands for "Program: " and the two '=' signs. For "qrnag" 63 - 16 leaves 47 blanks,
    // 23 before and 24 after, the odd one going right. Longer names get no blanks and widen the
    // line.
    int free_width = kBannerWidth - static_cast<int>(std::strlen(program_) + 11);
    if (free_width < 0) free_width = 0;
    int p = free_width / 2;
    w.t.add("=");
    w.t.add_char(' ', static_cast<std::size_t>(p));
    w.t.add("Program: ");
    w.t.add(program_);
    w.t.add_char(' ', static_cast<std::size_t>(free_width - p));
    w.t.add("=\r\n");
    w.flush();
    plat::CrashTime tm{};
    plat::crash_local_time(&tm);
    w.t.add("=        Crash date: ");
    w.t.add_dec(static_cast<unsigned>(tm.month), 2);
    w.t.add("/");
    w.t.add_dec(static_cast<unsigned>(tm.day), 2);
    w.t.add("/");
    w.t.add_dec(static_cast<unsigned>(tm.year % 100), 2);
    w.t.add(", Crash time: ");
    w.t.add_dec(static_cast<unsigned>(tm.hour), 2);
    w.t.add(":");
    w.t.add_dec(static_cast<unsigned>(tm.minute), 2);
    w.t.add(":");
    w.t.add_dec(static_cast<unsigned>(tm.second), 2);
    w.t.add(":");
    w.t.add_dec(static_cast<unsigned>(tm.ms), 1);
    w.t.add("       =\r\n");
    w.flush();
    w.line("===============================================================\r\n\r\n");

    if (settings_.fault_reason == 1) {
        w.line("\r\n===============================\r\n");
        w.line("Fault Reason and Address:\r\n");
        w.line("===============================\r\n\r\n");
        w.t.add("Exception code: ");
        w.t.add_hex(event.code, 8);
        w.t.add(" ");
        const char* name = OS_CRASH_code_name(event.code);
        w.t.add(name != nullptr ? name : event.signal_text);
        w.t.add("\r\n");
        w.flush();
        plat::SafeText module{g_aux, sizeof g_aux, 0};
        module.clear();
        std::uintptr_t offset = 0;
        plat::crash_module(event.address, &module, &offset);
        w.t.add("Fault address:  ");
        w.t.add_hex(event.address, 8);
        w.t.add(" 00:");
        // Without a module the offset has no meaning, so zeros are printed.
        w.t.add_hex(module.len > 0 ? offset : 0, 8);
        w.t.add(" ");
        w.t.add(module.buf);
        w.t.add("\r\n");
        w.flush();
    }
    int count = 0;
    if (settings_.stack_trace == 1 || settings_.stack_trace_ex == 1) {
        // Gathered once for both stack sections; g_frames must stay unchanged until the second
        // walk is done.
        count = plat::crash_frames(event, g_frames, kMaxFrames);
    }
    if (settings_.stack_trace == 1) {
        w.line("\r\n===============================\r\n");
        w.line("Stack Trace:\r\n");
        w.line("===============================\r\n");
        stack_walk(w, event, count, false);
    }
    if (settings_.stack_trace_ex == 1) {
        w.line("\r\n===============================\r\n");
        w.line("Local Variables And Parameters:\r\n");
        w.line("===============================\r\n");
        stack_walk(w, event, count, true);
    }
    w.line("\r\n");
}

// The exchange lets just the first caller through, even when several threads arrive together.
void OS_initExceptionHandler() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    OS_DIAG_TRACE(4, "OS_initExceptionHandler");
    Locker::InitializeCriticalSection();
    g_handler.store(new ExceptionHandler(nullptr));   // lives as long as the process
    // Comes last, because from here on on_crash can run and needs the lock and the handler in
    // place.
    plat::crash_install(on_crash);
}

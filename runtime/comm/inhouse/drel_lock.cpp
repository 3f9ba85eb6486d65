/*
 * Provides locks, dynamically loaded libraries and time conversions on top of the platform layer.
 * A lock's is_mutex flag tells which private type its object pointer holds, and waiting, releasing
 * and deleting cast the pointer by that flag. Libraries travel as a small heap record around the
 * platform handle; their calls clear the caller's error buffer first and turn the platform's last
 * error into text when they fail. The time functions take the present from the platform clock, so
 * that they and the lock time-outs follow one source.
 */
#include "runtime/comm/inhouse/drel_lock.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/comm/inhouse/tavo_string.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_kobj.h"
#include "runtime/platform/plat_library.h"
#include "runtime/platform/plat_thread.h"

namespace {

// Longest sleep between two tries in wait_mutex, so a waiter may notice a freed mutex up to about
// 10 ms late.
constexpr std::int64_t kPollMs = 10;

// Kind 1: a re-entrant section.
struct Section {
    pthread_mutex_t m;
};

// Kind 2: an in-process robust, re-entrant mutex for the threads of this process and, for a
// named mutex, the platform's named object for the other processes. The robust mutex tells
// when its owner thread ended while holding it: the next waiter takes it over (abandoned).
struct Mutex {
    // Held from a successful wait to its release, one recursive level for each nested wait, so
    // pthread's depth and count move together. owner and count are written only while this is
    // held.
    pthread_mutex_t m;
    int owner = 0;       // kernel thread id of the owner, 0 when free
    int count = 0;       // nesting of the owner's waits
    // Null for an unnamed mutex. The name below is kept because the object has to be created again
    // from it after an abandoned hold.
    plat::KObj* obj = nullptr;
    std::string name;    // empty: unnamed, process-local
};

// The steps stop at the first failure, so false means that m was never initialised and must not be
// destroyed. The attributes are needed only during the init and go away on either outcome.
bool init_mutex(pthread_mutex_t* m, bool robust) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              (!robust || pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0) &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// The millisecond parts are subtracted as signed values because the later one may be smaller: from
// 10 s 900 ms to 12 s 100 ms gives 2000 - 800 = 1200.
std::int64_t elapsed_ms(const plat::TimeMs& start) {
    const plat::TimeMs now = plat::clock_now();
    return (now.sec - start.sec) * 1000 + (static_cast<std::int64_t>(now.ms) - start.ms);
}

// Returns -1 so that the public functions can report a null lock and fail in one statement.
int null_lock(const char* def, int line) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    TAVO_Nls_PrintfMsgUtf8(311, def, "drel_lock", line);
#pragma GCC diagnostic pop
    return -1;
}

// Polls with trylock so that one time limit covers both the in-process mutex and the named object.
// A limit of 0 still makes one try. With 25 ms on a busy mutex the sleeps are about 10, 10 and 5
// ms, then the result is -1.
int wait_mutex(Mutex* mx, std::uint32_t milliseconds) {
    const int me = plat::thread_id();
    const plat::TimeMs start = plat::clock_now();
    const bool forever = milliseconds == DREL_INFINITE;
    for (;;) {
        const int rc = pthread_mutex_trylock(&mx->m);
        // EOWNERDEAD also means that this thread now holds the mutex, so each way out from here
        // must either keep it as a success or unlock it.
        if (rc == 0 || rc == EOWNERDEAD) {
            if (rc == EOWNERDEAD) {
                // The owner thread ended holding the mutex. Its hold on the named object went
                // with the handle it used: close that handle and take a fresh one.
                pthread_mutex_consistent(&mx->m);
                // Forgets the ended thread's nesting, so that the code below treats this as a
                // first acquisition and waits on the named object again.
                mx->owner = 0;
                mx->count = 0;
                if (mx->obj != nullptr) {
                    plat::kobj_close(mx->obj);
                    mx->obj = plat::kobj_create(mx->name);
                    if (mx->obj == nullptr) {
                        pthread_mutex_unlock(&mx->m);
                        return -1;
                    }
                }
            }
            // The named object is already held since the outermost wait. It is taken once and
            // released once, however deep the nesting.
            if (mx->count > 0 && mx->owner == me) {   // re-entered by the owner
                ++mx->count;
                return 0;
            }
            // The in-process mutex comes first, so only one thread of this process at a time waits
            // on the object through this lock.
            if (mx->obj != nullptr) {
                std::int64_t left = plat::kWaitInfinite;
                if (!forever) {
                    // Only the rest of the limit is left for the object: with 100 ms asked for and
                    // 30 spent on the mutex, 70 remain. An overrun becomes 0 rather than a
                    // negative wait.
                    left = static_cast<std::int64_t>(milliseconds) - elapsed_ms(start);
                    if (left < 0) left = 0;
                }
                if (plat::kobj_wait(mx->obj, left) != plat::kErrSuccess) {   // time-out or failure
                    pthread_mutex_unlock(&mx->m);
                    return -1;
                }
            }
            mx->owner = me;
            mx->count = 1;
            return 0;
        }
        // Only a busy mutex is worth another try; other codes, such as EAGAIN at the recursion
        // limit, end the wait at once.
        if (rc != EBUSY) return -1;
        std::int64_t step = kPollMs;
        if (!forever) {
            const std::int64_t left = static_cast<std::int64_t>(milliseconds) - elapsed_ms(start);
            if (left <= 0) return -1;
            if (left < step) step = left;
        }
        plat::clock_sleep_ms(step);
    }
}

// A thread that is not the owner gets -1 and changes nothing. At the outermost release the owner
// is cleared and the object let go before the mutex is unlocked, since afterwards another thread
// may already be writing these fields. If the object's release fails, the mutex is still unlocked
// and -1 returned.
int release_mutex(Mutex* mx) {
    if (mx->owner != plat::thread_id() || mx->count <= 0) return -1;
    int rc = 0;
    if (--mx->count == 0) {
        mx->owner = 0;
        if (mx->obj != nullptr && !plat::kobj_release(mx->obj)) rc = -1;
    }
    if (pthread_mutex_unlock(&mx->m) != 0) rc = -1;
    return rc;
}

// Expects a lock already checked for null by the public functions.
int unlock(DREL_LOCK* lock) {
    if (lock->is_mutex != 0) return release_mutex(static_cast<Mutex*>(lock->object));
    return pthread_mutex_unlock(&static_cast<Section*>(lock->object)->m) == 0 ? 0 : -1;
}

}  // namespace

// The name matters only for a mutex; null or empty makes it local to the process. A failure at any
// step undoes the earlier ones and returns null.
DREL_LOCK* DREL_NewLock(int kind, const char* name) {
    if (kind != DREL_LOCK_SECTION && kind != DREL_LOCK_MUTEX) return nullptr;
    // Zeroed memory leaves is_mutex at 0, which is why the section branch never sets it.
    auto* lock = static_cast<DREL_LOCK*>(std::calloc(1, sizeof(DREL_LOCK)));
    if (lock == nullptr) return nullptr;
    if (kind == DREL_LOCK_SECTION) {
        auto* s = new (std::nothrow) Section;
        if (s == nullptr || !init_mutex(&s->m, false)) {
            delete s;
            std::free(lock);
            return nullptr;
        }
        lock->object = s;
        return lock;
    }
    auto* mx = new (std::nothrow) Mutex;
    if (mx == nullptr || !init_mutex(&mx->m, true)) {
        delete mx;
        std::free(lock);
        return nullptr;
    }
    if (name != nullptr && *name != '\0') {
        mx->name = name;
        mx->obj = plat::kobj_create(mx->name);
        if (mx->obj == nullptr) {
            // Here the mutex was initialised, so unlike the branch above it must be destroyed
            // before its memory goes.
            pthread_mutex_destroy(&mx->m);
            delete mx;
            std::free(lock);
            return nullptr;
        }
    }
    lock->object = mx;
    lock->is_mutex = 1;
    return lock;
}

// The lock must be neither held nor waited on, as destroying a locked pthread mutex is undefined.
// The memory is freed even when closing the object fails, so the pointer is dead after -1 too.
int DREL_DeleteLock(DREL_LOCK* lock) {
    if (lock == nullptr) return null_lock("TAVO DREL_DeleteLock Null lock address, %s, %d\n", __LINE__);
    int rc = 0;
    if (lock->is_mutex != 0) {
        auto* mx = static_cast<Mutex*>(lock->object);
        if (mx->obj != nullptr && !plat::kobj_close(mx->obj)) rc = -1;
        pthread_mutex_destroy(&mx->m);
        delete mx;
    } else {
        auto* s = static_cast<Section*>(lock->object);
        pthread_mutex_destroy(&s->m);
        delete s;
    }
    std::free(lock);
    return rc;
}

// The time limit applies to the mutex kind only: a section blocks until it is free, whatever
// milliseconds says. The lock is not checked for null here.
int drel_lock_Wait(DREL_LOCK* lock, std::uint32_t milliseconds) {
    if (lock->is_mutex != 0) return wait_mutex(static_cast<Mutex*>(lock->object), milliseconds);
    return pthread_mutex_lock(&static_cast<Section*>(lock->object)->m) == 0 ? 0 : -1;
}

// Read and write locks are the same exclusive lock: two readers shut each other out, and any of
// the unlock functions ends either.
int DREL_ReadLock(DREL_LOCK* lock, std::uint32_t milliseconds) {
    if (lock == nullptr) return null_lock("TAVO DREL_ReadLock Null lock address, %s, %d\n", __LINE__);
    return drel_lock_Wait(lock, milliseconds);
}

int DREL_WriteLock(DREL_LOCK* lock, std::uint32_t milliseconds) {
    if (lock == nullptr) return null_lock("TAVO DREL_WriteLock Null lock address, %s, %d\n", __LINE__);
    return drel_lock_Wait(lock, milliseconds);
}

int DREL_ReadUnLock(DREL_LOCK* lock) {
    if (lock == nullptr) return null_lock("TAVO DREL_ReadUnLock Null lock address, %s, %d\n", __LINE__);
    return unlock(lock);
}

int DREL_WriteUnLock(DREL_LOCK* lock) {
    if (lock == nullptr) return null_lock("TAVO DREL_WriteUnLock Null lock address, %s, %d\n", __LINE__);
    return unlock(lock);
}

int DREL_UnLock(DREL_LOCK* lock) {
    if (lock == nullptr) return null_lock("TAVO DREL_UnLock Null lock address, %s, %d\n", __LINE__);
    return unlock(lock);
}

// ---- libraries ----

namespace {

// Clears the full DREL_ERROR_SIZE bytes, so a caller's buffer must be at least that large.
void clear_error(char* error_buffer) {
    if (error_buffer != nullptr) std::memset(error_buffer, 0, DREL_ERROR_SIZE);
}

void library_error(char* error_buffer) {
    // Read before anything else, since later calls could replace the code.
    const std::uint32_t code = plat::last_error();
    if (error_buffer == nullptr) return;
    char local[DREL_ERROR_SIZE];
    TAVO_Nls_SnprintfMsg(local, sizeof local, 178, "error %d\n", static_cast<int>(code));
    TAVO_Nls_LocalToUtf8(error_buffer, DREL_ERROR_SIZE, local);
}

// Takes over the handle: it ends up in the returned record or is closed here.
DREL_LIBRARY* wrap_library(void* handle, char* error_buffer) {
    if (handle == nullptr) {
        library_error(error_buffer);
        return nullptr;
    }
    auto* library = static_cast<DREL_LIBRARY*>(std::calloc(1, sizeof(DREL_LIBRARY)));
    if (library == nullptr) {
        plat::lib_close(handle);
        // Set after the close, so that the close cannot change the code being reported.
        plat::set_last_error(plat::kErrNotEnoughMemory);
        library_error(error_buffer);
        return nullptr;
    }
    library->handle = handle;
    return library;
}

}  // namespace

DREL_LIBRARY* DREL_LoadLibrary(const char* path, char* error_buffer, int flags) {
    (void)flags;   // accepted, not used
    clear_error(error_buffer);
    if (path == nullptr) {
        plat::set_last_error(plat::kErrInvalidParameter);
        library_error(error_buffer);
        return nullptr;
    }
    return wrap_library(plat::lib_open(path), error_buffer);
}

DREL_LIBRARY* DREL_LoadLibraryFile(const plat::TrustedFile& file, char* error_buffer, int flags) {
    (void)flags;   // accepted, not used
    clear_error(error_buffer);
    return wrap_library(plat::lib_open_file(file), error_buffer);
}

// The record is freed whether or not the close succeeds, so the pointer must not be used again or
// freed a second time after -1.
int DREL_FreeLibrary(DREL_LIBRARY* library, char* error_buffer) {
    clear_error(error_buffer);
    if (library == nullptr) {
        plat::set_last_error(plat::kErrInvalidHandle);
        library_error(error_buffer);
        return -1;
    }
    const bool ok = plat::lib_close(library->handle);
    std::free(library);
    if (!ok) {
        library_error(error_buffer);
        return -1;
    }
    return 0;
}

void* DREL_GetSymbol(DREL_LIBRARY* library, const char* name, char* error_buffer) {
    clear_error(error_buffer);
    // A null library or name is passed down as a null handle or an empty name, leaving the
    // platform call to fail and set the error that is reported below.
    void* address = plat::lib_own_symbol(library == nullptr ? nullptr : library->handle, name == nullptr ? "" : name);
    if (address == nullptr) library_error(error_buffer);
    return address;
}

// ---- time ----

namespace {

thread_local char t_ctime[32];   // the runtime's ctime buffer is per thread

bool local_tm(std::int64_t seconds, struct tm* out) {
    const auto t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}

}  // namespace

std::int32_t DREL_Time(std::int32_t* out) {
    const auto now = static_cast<std::int32_t>(plat::clock_now().sec);
    if (out != nullptr) *out = now;
    return now;
}

// The names come from fixed English tables, so the locale does not change them. With local time at
// UTC, 0 gives "Thu Jan 01 00:00:00 1970" and a newline. The text lasts until the same thread's
// next call; a negative time gives null.
const char* DREL_CTime(std::int32_t time) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    if (time < 0 || !local_tm(time, &tm)) return nullptr;
    std::snprintf(t_ctime, sizeof t_ctime, "%s %s %02d %02d:%02d:%02d %04d\n", kDays[tm.tm_wday % 7],
                  kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return t_ctime;
}

// A time that cannot be converted becomes an empty string.
char* DREL_CTimeCopy(std::int32_t time, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return buffer;
    const char* text = DREL_CTime(time);
    TAVO_Str_Copy(buffer, text == nullptr ? "" : text, size);
    return buffer;
}

char* DREL_Now(char* buffer, int size) {
    DREL_CTimeCopy(DREL_Time(nullptr), buffer, size);
    if (buffer != nullptr && size > 0) {
        // Drops the newline that DREL_CTime puts at the end.
        if (char* nl = std::strchr(buffer, '\n'); nl != nullptr) *nl = '\0';
    }
    return buffer;
}

// Local time as month and day, two spaces, then the time: 5 March, 14:07:09.042 gives "0305
// 14:07:09.042" and returns 18. The result is measured in the caller's buffer, and is 0 when the
// time cannot be converted.
int DREL_TimeStamp(char* buffer, int size) {
    const plat::TimeMs now = plat::clock_now();
    struct tm tm {};
    if (!local_tm(now.sec, &tm)) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%02d%02d  %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, static_cast<int>(now.ms));
    TAVO_Str_Copy(buffer, text, size);
    return buffer == nullptr || size <= 0 ? 0 : static_cast<int>(std::strlen(buffer));
}

// A file time counts 100 ns units from 1601, and the constant is 1970 on that scale:
// 116444736010000000 gives 1. Fractions of a second are cut off.
std::int32_t DREL_FileTimeToUnix(DREL_FILETIME file_time) {
    const std::int64_t ft = static_cast<std::int64_t>((static_cast<std::uint64_t>(file_time.high) << 32) | file_time.low);
    return static_cast<std::int32_t>((ft - 116444736000000000LL) / 10000000LL);
}

void DREL_UnixToFileTime(std::int32_t seconds, DREL_FILETIME* out) {
    if (out == nullptr) return;
    // Widened to 64 bits before the sum. The offset exceeds the size of any negative 32-bit time,
    // so the result stays positive; 0 gives 116444736000000000.
    const auto ft = static_cast<std::uint64_t>((static_cast<std::int64_t>(seconds) + 11644473600LL) * 10000000LL);
    out->low = static_cast<std::uint32_t>(ft & 0xFFFFFFFFu);
    out->high = static_cast<std::uint32_t>(ft >> 32);
}

// Gives UTC, unlike DREL_CTime and DREL_TimeStamp, which give local time. On 0 the output is left
// untouched.
int DREL_UnixToSystemTime(std::int32_t seconds, DREL_SYSTEMTIME* out) {
    if (out == nullptr) return 0;
    const auto t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) return 0;
    out->year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    // tm counts months from 0 and years from 1900, while the output holds 1 to 12 and the full
    // year.
    out->month = static_cast<std::uint16_t>(tm.tm_mon + 1);
    out->day_of_week = static_cast<std::uint16_t>(tm.tm_wday);
    out->day = static_cast<std::uint16_t>(tm.tm_mday);
    out->hour = static_cast<std::uint16_t>(tm.tm_hour);
    out->minute = static_cast<std::uint16_t>(tm.tm_min);
    out->second = static_cast<std::uint16_t>(tm.tm_sec);
    out->milliseconds = 0;
    return 1;
}

void DREL_Sleep(std::int32_t seconds) {
    // Zero and negative values return at once. The product is formed in 64 bits, as 3000000
    // seconds would already overflow 32.
    if (seconds > 0) plat::clock_sleep_ms(static_cast<std::int64_t>(seconds) * 1000);
}

std::uint32_t DREL_TickCount(std::uint32_t* out) {
    // Milliseconds since the system started, read through the clock seam: the moment of the
    // start is fixed once from the system's own counters, the present comes from the seam.
    static const std::int64_t boot_ms = [] {
        struct timespec real {}, up {};
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_BOOTTIME, &up);
        // The nanosecond difference may be negative and then corrects the seconds: 100.2 s real
        // and 40.7 s up give 60000 - 500 = 59500 ms.
        return (static_cast<std::int64_t>(real.tv_sec) - up.tv_sec) * 1000 + (real.tv_nsec - up.tv_nsec) / 1000000;
    }();
    const plat::TimeMs now = plat::clock_now();
    // Only the low 32 bits are kept, so the count starts again from 0 after 4294967296 ms, about
    // 49.7 days.
    const auto tick = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.sec * 1000 + now.ms - boot_ms));
    if (out != nullptr) *out = tick;
    return tick;
}

// Subtracts as unsigned, so a wide span does not overflow: 2000000000 and -1000000000 give
// 3000000000. The result is never negative; 90 and 100 give 4294967286, so the later time belongs
// in a.
double DREL_DiffTime(std::int32_t a, std::int32_t b) {
    return static_cast<double>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

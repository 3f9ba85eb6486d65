// The queued logger and its writer thread.
#include "runtime/core/gm_logger.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_thread.h"

namespace {

// Queues trace lines from many threads and lets one background thread append them to per-thread
// files, so a producer never waits for file output. Registering stores a record under a thread id,
// and the first registration also creates the logger and its writer. Enqueueing copies the line
// onto a shared stack, which the writer empties in batches, looking up each line's record to
// decide whether and where to write it. Records are guarded by a reader-writer lock, while a mutex
// and two counters let a caller wait until the queue is finished.
struct Logger_print {
    Logger_print* next;   // link of the queue
    int thread_id;
    char* text;
    int level;
};

// The map owns the record, and whoever takes it out of the map closes the stream and deletes it.
struct Logger_file {
    char trace_name[500];
    char trace_path[500];
    int level_slots[OS_DIAG_LEVEL_SLOTS];
    int rotation_enabled;
    // Highest number among the rotated files. It grows by one per rotation until it reaches
    // max_versions.
    int generation;
    std::int64_t max_size;   // bytes
    int max_versions;
    std::FILE* stream;
    int keep_open;
    int thread_id;
    // Lines handled since the last rotation check that returned 1.
    int lines;
};

constexpr int kLinesPerCheck = 100;

// One per process, created at the first registration and never destroyed: its detached
// writer thread may still run while static objects are destroyed at exit.
class Logger {
public:
    // The thread starts in the constructor body, when every member is already initialised, because
    // run() uses them at once.
    Logger() { std::thread([this] { run(); }).detach(); }

    void insert(Logger_file* record) {
        Logger_file* old = nullptr;
        {
            std::unique_lock lock(records_mutex_);
            auto& slot = records_[record->thread_id];
            // A second registration for the same thread replaces the first. Once the exclusive
            // lock is released no reader can still hold the old record, so it is closed and
            // deleted outside the lock.
            old = slot;
            slot = record;
        }
        if (old != nullptr) {
            if (old->stream != nullptr) std::fclose(old->stream);
            delete old;
        }
    }

    // Producers push onto a lock-free stack; the writer takes it whole and reverses it, so lines
    // come out in the order they were pushed.
    void push(Logger_print* item) {
        // Counted before the item becomes visible. Otherwise the writer could finish it first and
        // finished_ would run ahead of queued_.
        queued_.fetch_add(1, std::memory_order_relaxed);
        item->next = head_.load(std::memory_order_relaxed);
        // A failed exchange reloads item->next with the current head, so the loop body is empty.
        // After success the writer may free the item at any moment, so it must not be touched
        // again.
        while (!head_.compare_exchange_weak(item->next, item, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        // The writer is woken only when it waits for an empty queue.
        if (waiting_.load(std::memory_order_seq_cst)) {
            // Taking the mutex keeps the notification from falling between the writer's test of
            // the head and its sleep, where it would be lost.
            std::lock_guard lock(queue_mutex_);
            queue_cv_.notify_one();
        }
    }

    // true with slot 0 of the thread's record.
    bool level(int thread_id, int* out) {
        std::shared_lock lock(records_mutex_);
        auto it = records_.find(thread_id);
        if (it == records_.end()) return false;
        *out = std::atomic_ref<int>(it->second->level_slots[0]).load(std::memory_order_relaxed);
        return true;
    }
    // The shared lock is enough, since it only keeps the record alive; the slot itself is accessed
    // atomically here, in level() and in write().
    void set_level(int thread_id, int value) {
        std::shared_lock lock(records_mutex_);
        auto it = records_.find(thread_id);
        if (it != records_.end()) std::atomic_ref<int>(it->second->level_slots[0]).store(value, std::memory_order_relaxed);
    }
    bool has(int thread_id) {
        std::shared_lock lock(records_mutex_);
        return records_.count(thread_id) != 0;
    }

    // Waits until every queued item has been finished by the writer.
    void drain() {
        std::unique_lock lock(queue_mutex_);
        // An empty head alone is not enough, because the writer may still be working through a
        // batch it has taken. Lines pushed during the wait are waited for too. The writer thread
        // must not call this, as it would wait for itself.
        done_cv_.wait(lock, [this] {
            return head_.load(std::memory_order_acquire) == nullptr &&
                   finished_ == queued_.load(std::memory_order_relaxed);
        });
    }

    void remove(int thread_id) {
        Logger_file* gone = nullptr;
        {
            std::unique_lock lock(records_mutex_);
            auto it = records_.find(thread_id);
            if (it == records_.end()) return;
            gone = it->second;
            records_.erase(it);
        }
        if (gone->stream != nullptr) std::fclose(gone->stream);
        delete gone;
    }

private:
    // Takes every queued line at once and writes them in queue order; the finished count moves
    // after the whole batch.
    void run() {
        for (;;) {
            Logger_print* taken = head_.exchange(nullptr, std::memory_order_acq_rel);
            if (taken == nullptr) {
                std::unique_lock lock(queue_mutex_);
                // The flag is set before the head is tested, while push() changes the head before
                // reading the flag. With sequentially consistent order at least one side sees the
                // other, so a line cannot be left with the writer asleep.
                waiting_.store(true, std::memory_order_seq_cst);
                queue_cv_.wait(lock, [this] { return head_.load(std::memory_order_seq_cst) != nullptr; });
                waiting_.store(false, std::memory_order_relaxed);
                continue;
            }
            Logger_print* in_order = nullptr;
            std::uint64_t count = 0;
            // Pushing A, B, C leaves the stack C, B, A; relinking each item in front of the
            // previous one restores A, B, C.
            while (taken != nullptr) {
                Logger_print* next = taken->next;
                taken->next = in_order;
                in_order = taken;
                taken = next;
                ++count;
            }
            while (in_order != nullptr) {
                Logger_print* next = in_order->next;
                write(in_order);
                delete[] in_order->text;
                delete in_order;
                in_order = next;
            }
            {
                std::lock_guard lock(queue_mutex_);
                finished_ += count;
            }
            done_cv_.notify_all();
        }
    }

    void write(const Logger_print* item) {
        if (std::strstr(item->text, LOGGER_CLOSE_MARKER) != nullptr) {
            // The marker travels through the queue, so the thread's earlier lines are written
            // first. remove() needs the exclusive lock, so it has to run before the shared one is
            // taken below.
            remove(item->thread_id);
            return;
        }
        // The shared lock keeps the record from being removed while it is written.
        std::shared_lock lock(records_mutex_);
        auto it = records_.find(item->thread_id);
        if (it == records_.end()) return;
        Logger_file& r = *it->second;
        const int slot0 = std::atomic_ref<int>(r.level_slots[0]).load(std::memory_order_relaxed);
        if (r.trace_path[0] != '\0') {
            // The level is compared when the line is written, not when it was queued. With slot 0
            // at 3, a line of level 3 is written and one of level 4 is dropped; 0 or less drops
            // everything.
            if (open_stream(r) && slot0 > 0 && slot0 >= item->level) std::fputs(item->text, r.stream);
            close_stream(r, 0);
        }
        if (slot0 > 0 && r.rotation_enabled != 0) {
            // Lines dropped for their level count as well. If rotate() returns 2 the count stays
            // at the limit, so the next line tries again.
            if (++r.lines >= kLinesPerCheck && rotate(r) == 1) r.lines = 0;
        }
    }

    static bool open_stream(Logger_file& r) {
        if (r.stream != nullptr && r.keep_open == 1) return true;
        if (r.stream != nullptr) std::fclose(r.stream);
        r.stream = plat::fopen(r.trace_path, "at");
        return r.stream != nullptr;
    }
    // flag 0: flush when kept open, close otherwise; 1: close.
    static void close_stream(Logger_file& r, int flag) {
        if (r.stream == nullptr) return;
        if (flag == 0 && r.keep_open == 1) {
            std::fflush(r.stream);
        } else {
            std::fclose(r.stream);
            r.stream = nullptr;
        }
    }
    static std::string generation_name(const std::string& base, int generation) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "_%02d.log", generation);
        return base + suffix;
    }
    static int rotate(Logger_file& r) {
        // Buffered text must reach the file first, or the size read below would be too small.
        if (r.stream != nullptr) std::fflush(r.stream);
        plat::FileInfo info = plat::stat(r.trace_path);
        if (!info.exists || info.size <= 0) return 2;
        const std::string path = r.trace_path;
        const std::string base = path.substr(0, path.rfind('.'));
        if (info.size <= r.max_size) return 1;
        close_stream(r, 1);
        // Works from the oldest file down so no rename hits a name still in use. With generation 2
        // and max_versions 3, a_02.log becomes a_03.log, a_01.log becomes a_02.log and a.log
        // becomes a_01.log. At generation 3 the next round first deletes a_03.log. The following
        // line then creates a new a.log.
        for (int i = r.generation; i >= 0; --i) {
            if (i + 1 > r.max_versions) {
                // A failed delete matters only if the file is still there; one already gone leaves
                // the name free.
                if (plat::remove(generation_name(base, i)) != 0 && plat::exists(generation_name(base, i))) {
                    OS_DIAG_TRACE(2, "OS_FILE_delete FAILED, Error: %d", errno);
                    return 2;
                }
            } else {
                const std::string from = i == 0 ? path : generation_name(base, i);
                if (plat::rename(from, generation_name(base, i + 1)) != 0) return 2;
            }
        }
        if (r.generation < r.max_versions) ++r.generation;
        return 1;
    }

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::condition_variable done_cv_;
    std::atomic<Logger_print*> head_{nullptr};
    std::atomic<std::uint64_t> queued_{0};
    std::uint64_t finished_ = 0;                // under queue_mutex_
    std::atomic<bool> waiting_{false};          // the writer waits for a line
    std::shared_mutex records_mutex_;
    std::map<int, Logger_file*> records_;
};

std::atomic<Logger*> g_logger{nullptr};
std::once_flag g_logger_once;

// Null until the first registration. The acquire load pairs with the release store there, so a
// non-null pointer leads to a fully built logger.
Logger* logger() { return g_logger.load(std::memory_order_acquire); }

bool on_main_thread() {
    const unsigned main_id = OS_PROC_get_main_thread_id();
    const int self = plat::thread_id();
    if (main_id != 0) return static_cast<unsigned>(self) == main_id;
    // With no main thread id recorded, falls back on the Linux rule that the main thread's id
    // equals the process id.
    return self == plat::process_id();
}

}  // namespace

// Copies the block into a new record, cutting name and path to 499 characters. The record is filed
// under the block's thread id, not the caller's.
void Logger_register(const OS_DIAG_logger_registration* block) {
    if (block == nullptr) return;
    auto* r = new Logger_file{};
    std::snprintf(r->trace_name, sizeof r->trace_name, "%.499s", block->trace_name);
    std::snprintf(r->trace_path, sizeof r->trace_path, "%.499s", block->trace_path);
    std::memcpy(r->level_slots, block->level_slots, sizeof r->level_slots);
    r->rotation_enabled = block->rotation_enabled;
    r->generation = block->generation;
    r->max_size = block->max_size;
    r->max_versions = block->max_versions;
    r->stream = nullptr;
    r->keep_open = block->keep_open;
    r->thread_id = block->thread_id;
    r->lines = block->lines;
    // Threads registering at the same time still create a single logger, and each continues only
    // once it is stored.
    std::call_once(g_logger_once, [] { g_logger.store(new Logger, std::memory_order_release); });
    logger()->insert(r);
}

// Lines from a thread without a record are dropped here. The queued item owns its copy of the
// text, which the writer frees.
void Logger_enqueue(const char* line, int thread_id, int level) {
    Logger* l = logger();
    if (l == nullptr || line == nullptr || line[0] == '\0' || !l->has(thread_id)) return;
    const std::size_t n = std::strlen(line);
    auto* item = new Logger_print{nullptr, thread_id, new char[n + 1], level};
    std::memcpy(item->text, line, n + 1);
    l->push(item);
}

void Logger_close() {
    Logger* l = logger();
    if (l == nullptr) return;
    const int self = plat::thread_id();
    if (!on_main_thread()) {
        // Other threads return without waiting, and the writer removes the record when it reaches
        // the marker. The main thread instead waits for the whole queue, other threads' lines
        // included, and removes its own record directly.
        Logger_enqueue(LOGGER_CLOSE_MARKER, self, 5);
        return;
    }
    l->drain();
    l->remove(self);
}

void Logger_flush() {
    if (Logger* l = logger()) l->drain();
}

void Logger_set_level(int level) {
    if (Logger* l = logger()) l->set_level(plat::thread_id(), level);
}

// Returns -1 both before any registration and when the calling thread has no record.
int Logger_get_level() {
    int value = -1;
    if (Logger* l = logger(); l == nullptr || !l->level(plat::thread_id(), &value)) return -1;
    return value;
}

// Stays true after Logger_close(), which removes a thread's record but not the logger.
bool Logger_exists() { return logger() != nullptr; }

#pragma once

#include <sanitizer/asan_interface.h>

namespace plat {

// One block of a kind that a thread keeps for its next use, where a thread frees and takes such
// blocks one after another (a file's record, a stream's reader). take() hands out the kept block
// (nullptr when there is none); keep() keeps a block unless one is kept already or the thread is
// ending (false: the caller frees it). The kept block is freed by Release when the thread ends.
// While kept it is out of bounds to the address checker, as freed memory would be: a use of the
// block after it was given back is still caught.
template <class T, void (*Release)(T*)>
class ThreadSpare {
public:
    static T* take() {
        T* block = block_;
        if (block != nullptr) {
            block_ = nullptr;
            ASAN_UNPOISON_MEMORY_REGION(block, sizeof *block);
        }
        return block;
    }
    static bool keep(T* block) {
        if (block_ != nullptr || ending_) return false;
        reaper_.armed = true;   // made on this first use, so that the thread's end frees the block
        block_ = block;
        ASAN_POISON_MEMORY_REGION(block, sizeof *block);
        return true;
    }

private:
    struct Reaper {
        bool armed = false;
        ~Reaper() {
            if (T* block = take()) Release(block);
            ending_ = true;
        }
    };
    // Plain values, valid for the whole life of the thread: a block given back after the reaper
    // ran is freed by its caller.
    static inline thread_local T* block_ = nullptr;
    static inline thread_local bool ending_ = false;
    static inline thread_local Reaper reaper_;
};

}  // namespace plat

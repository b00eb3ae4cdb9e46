/*
 * Answers thread counts through a thread-local pointer, and shares split work among sleeping
 * helpers. run() publishes a round under mutex_; the caller and the woken helpers then draw part
 * numbers from next_, and whoever finishes the last part wakes the caller. The mutex guards that
 * bookkeeping but is released while a part runs.
 */
#include "convert/codec_threads.h"

#include <algorithm>
#include <utility>

#include "convert/cancel.h"

namespace batch_resize {
namespace {
thread_local const CodecThreadsAnswer* current_threads = nullptr;
}  // namespace

unsigned codec_threads(unsigned wanted, ThreadUse use) {
    wanted = std::max(wanted, 1u);
    if (current_threads == nullptr || !*current_threads) return 1;
    // With 4 wanted, an answer of 9 gives 4 and an answer of 0 gives 1.
    return std::clamp((*current_threads)(wanted, use), 1u, wanted);
}

// Keeps only the address, so the function must outlive the scope.
CodecThreadsScope::CodecThreadsScope(const CodecThreadsAnswer& threads) noexcept
    : previous_(current_threads) {
    current_threads = &threads;
}

CodecThreadsScope::~CodecThreadsScope() {
    current_threads = previous_;
}

HelperThreads::HelperThreads() : job_(current_job_number()) {}

HelperThreads::~HelperThreads() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void HelperThreads::use(unsigned count) {
    while (threads_.size() < count) {
        const unsigned index = unsigned(threads_.size());
        threads_.emplace_back([this, index] { serve(index); });
    }
    std::lock_guard lock(mutex_);
    used_ = count;
}

void HelperThreads::run(unsigned parts, const std::function<void(unsigned)>& part) {
    std::unique_lock lock(mutex_);
    part_ = &part;
    parts_ = parts;
    next_ = 0;
    unfinished_ = parts;
    error_ = nullptr;
    ++round_;
    if (used_ > 0) work_.notify_all();
    take_parts(lock);
    // No parts left to draw does not mean all are done: helpers may still be using `part`, which
    // must live until the count is zero.
    done_.wait(lock, [&] { return unfinished_ == 0; });
    part_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

// Takes parts until none is left; called and left with the lock held.
void HelperThreads::take_parts(std::unique_lock<std::mutex>& lock) {
    while (next_ < parts_) {
        const unsigned index = next_++;
        const std::function<void(unsigned)>& part = *part_;
        lock.unlock();
        std::exception_ptr error;
        try {
            part(index);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        // Later errors are dropped, and the remaining parts still run.
        if (error && !error_) error_ = error;
        if (--unfinished_ == 0) done_.notify_all();
    }
}

void HelperThreads::serve(unsigned index) {
    const CurrentJob polls(job_);  // a part's polls answer for this file
    std::unique_lock lock(mutex_);
    // A helper started after earlier rounds finds next_ equal to parts_ and sleeps again without
    // touching part_.
    std::uint64_t seen = 0;
    for (;;) {
        work_.wait(lock, [&] { return ending_ || (round_ != seen && index < used_); });
        if (ending_) return;
        seen = round_;
        take_parts(lock);
    }
}

}  // namespace batch_resize

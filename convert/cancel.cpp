#include "convert/cancel.h"

#include <atomic>

#include "convert/failure.h"

namespace batch_resize {
namespace {
std::atomic<bool> cancel_flag{false};
std::atomic<bool> cancel_all{false};
std::atomic<std::uint64_t> oldest_in_flight{0};
// Only the latest interrupt's file is kept: an earlier one's file is no longer the
// oldest in flight, so it has been committed or given up already.
std::atomic<std::uint64_t> cancelled_job{0};
thread_local std::uint64_t current_job = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "read from a signal handler");
}  // namespace

void request_cancel() noexcept {
    std::uint64_t oldest = oldest_in_flight.load();
    if (oldest != 0)
        cancelled_job.store(oldest);
    else
        cancel_flag.store(true, std::memory_order_relaxed);
}
void request_cancel_all() noexcept {
    cancel_all.store(true);
    cancel_flag.store(true, std::memory_order_relaxed);
}
bool cancel_requested() noexcept {
    if (current_job != 0) return job_cancelled(current_job);
    return cancel_flag.load(std::memory_order_relaxed);
}
void clear_cancel() noexcept {
    cancel_flag.store(false, std::memory_order_relaxed);
}

void throw_if_cancelled() {
    if (cancel_requested()) fail("cancelled");
}

void set_oldest_in_flight(std::uint64_t job) noexcept {
    oldest_in_flight.store(job);
}
bool job_cancelled(std::uint64_t job) noexcept {
    return cancel_all.load(std::memory_order_relaxed) ||
           cancelled_job.load(std::memory_order_relaxed) == job;
}

std::uint64_t current_job_number() noexcept {
    return current_job;
}

CurrentJob::CurrentJob(std::uint64_t job) noexcept : previous_(current_job) {
    current_job = job;
}
CurrentJob::~CurrentJob() {
    current_job = previous_;
}

}  // namespace batch_resize

#include "run/scheduler.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "convert/cancel.h"
#include "platform/platform.h"

namespace batch_resize {

struct Scheduler::Job {
    std::uint64_t number;
    std::uint64_t expected_work;
    bool held;  // handed in while starts were held, not yet let go
    FileWork work;
    std::optional<platform::ConversionScope> in_flight;
    std::unique_ptr<PendingCommit> result;
    std::uint64_t memory = 0;
    bool kept = false;          // `memory` is what its result holds until committed
    unsigned lent_threads = 0;  // idle workers its codec holds (see codec_threads)
    bool done = false;
};

namespace {
// The scheduler and file whose work runs on this thread, for reserve_memory.
thread_local Scheduler* current_scheduler = nullptr;
thread_local void* current_job = nullptr;
// Files are numbered across every scheduler of the process, so that a cancel meant for
// one scheduler's file never lands in a later scheduler's file of the same number.
std::atomic<std::uint64_t> last_job{0};
}  // namespace

Scheduler::Scheduler(unsigned workers, std::uint64_t memory_bytes)
    : worker_count_(std::max(workers, 1u)),
      memory_total_(memory_bytes),
      // Enough finished files may wait behind a slow one to keep every worker busy; the
      // bound keeps their temporary files well within the names a folder offers.
      window_(std::min<std::size_t>(4 * std::size_t(worker_count_), 64)) {
    for (unsigned i = 0; i < worker_count_; ++i)
        workers_.emplace_back([this] { work_loop(); });
}

Scheduler::~Scheduler() {
    wait_until_committed();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

void Scheduler::submit(FileWork work, std::uint64_t expected_work) {
    std::unique_lock lock(mutex_);
    // A full window leaves nothing more to choose from: what is held may start.
    if (in_order_.size() >= window_) let_held_start(lock);
    room_.wait(lock, [&] { return in_order_.size() < window_; });
    auto job = std::make_shared<Job>();
    job->number = ++last_job;
    job->work = std::move(work);
    job->expected_work = expected_work;
    job->held = holding_;
    // The number is published before the file counts as in flight, so an interrupt
    // that finds a file in flight also finds the file to abandon.
    if (in_order_.empty()) set_oldest_in_flight(job->number);
    job->in_flight.emplace();
    in_order_.push_back(job);
    to_run_.push_back(std::move(job));
    ++handed_;
    if (progress_) progress_(finished_, handed_);
    if (holding_) return;
    lock.unlock();
    work_ready_.notify_one();
}

void Scheduler::hold_starts() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void Scheduler::release_starts() {
    std::unique_lock lock(mutex_);
    let_held_start(lock);
}

void Scheduler::let_held_start(std::unique_lock<std::mutex>&) {
    holding_ = false;
    for (const std::shared_ptr<Job>& job : to_run_)
        job->held = false;
    work_ready_.notify_all();
}

void Scheduler::wait_until_committed() {
    std::unique_lock lock(mutex_);
    let_held_start(lock);
    walk_waiting_ = true;
    room_.wait(lock, [&] { return in_order_.empty(); });
    walk_waiting_ = false;
}

void Scheduler::work_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The window bounds the files waiting, so a look at each is cheap.
        auto next = to_run_.end();
        auto startable = [&] {
            next = to_run_.end();
            for (auto job = to_run_.begin(); job != to_run_.end(); ++job)
                if (!(*job)->held &&
                    (next == to_run_.end() || (*job)->expected_work > (*next)->expected_work))
                    next = job;  // the first of the largest wins
            return next != to_run_.end();
        };
        work_ready_.wait(lock, [&] { return startable() || stopping_; });
        if (next == to_run_.end()) return;
        std::shared_ptr<Job> job = std::move(*next);
        to_run_.erase(next);
        lock.unlock();
        run(*job);
        lock.lock();
        keep_for_commit(*job);
        job->done = true;
        commit_ready(lock);
    }
}

void Scheduler::run(Job& job) {
    // A file an interrupt landed in before it started is given up unopened.
    if (job_cancelled(job.number)) return;
    CurrentJob cancel_scope(job.number);
    current_scheduler = this;
    current_job = &job;
    try {
        job.result = job.work();
    } catch (...) {
        job.result.reset();  // the file fails alone
    }
    job.work = nullptr;
    current_scheduler = nullptr;
    current_job = nullptr;
}

void Scheduler::reserve_memory(std::uint64_t bytes) {
    if (current_scheduler != nullptr)
        current_scheduler->reserve(*static_cast<Job*>(current_job), bytes);
}

unsigned Scheduler::codec_threads(unsigned wanted, ThreadUse use) {
    return current_scheduler != nullptr
               ? current_scheduler->threads_for_codec(*static_cast<Job*>(current_job), wanted, use)
               : 1;
}

unsigned Scheduler::threads_for_codec(Job& job, unsigned wanted, ThreadUse use) {
    std::lock_guard lock(mutex_);
    if (use == ThreadUse::pool) {
        if (!walk_waiting_ || to_run_.size() >= worker_count_) return 1;
        return std::min(wanted, worker_count_ - unsigned(to_run_.size()));
    }
    job.lent_threads = 0;
    if (!walk_waiting_ || !to_run_.empty() || wanted <= 1) return 1;
    // Files running, and the workers the others hold; a finished file holds none.
    unsigned running = 0, lent = 0;
    for (const std::shared_ptr<Job>& other : in_order_)
        if (!other->done) {
            ++running;
            lent += other->lent_threads;
        }
    const unsigned busy = running + lent;
    if (busy >= worker_count_) return 1;
    const unsigned idle = worker_count_ - busy;
    // An even share of the idle workers among the files running, rounded up so that a
    // lone idle worker goes to the first file to ask.
    const unsigned share = std::min((idle + running - 1) / running, wanted - 1);
    job.lent_threads = share;
    return 1 + share;
}

void Scheduler::reserve(Job& job, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    release(job);
    if (memory_total_ == 0) return;
    waiting_for_memory_.insert(job.number);
    memory_free_.wait(lock, [&] {
        // What finished files keep is freed only as they are committed, in order, so
        // it never holds back a file that could be the next to commit.
        if (memory_held_ == memory_kept_) return true;
        return *waiting_for_memory_.begin() == job.number && memory_held_ + bytes <= memory_total_;
    });
    waiting_for_memory_.erase(job.number);
    memory_held_ += bytes;
    job.memory = bytes;
    lock.unlock();
    // The next file in line may fit beside this one.
    memory_free_.notify_all();
}

void Scheduler::keep_for_commit(Job& job) {
    const std::uint64_t kept = job.result ? std::min(job.memory, job.result->held_bytes()) : 0;
    memory_held_ -= job.memory - kept;
    memory_kept_ += kept;
    job.memory = kept;
    job.kept = true;
    memory_free_.notify_all();
}

void Scheduler::release(Job& job) {
    if (job.memory == 0) return;
    memory_held_ -= job.memory;
    if (job.kept) memory_kept_ -= job.memory;
    job.memory = 0;
    memory_free_.notify_all();
}

void Scheduler::commit_ready(std::unique_lock<std::mutex>& lock) {
    if (committing_) return;  // that thread will reach this file too
    committing_ = true;
    while (!in_order_.empty() && in_order_.front()->done) {
        std::shared_ptr<Job> job = in_order_.front();
        lock.unlock();
        // An interrupt that lands in a finished file still gives it up, as it would
        // before its last step one file at a time.
        if (job->result && !job_cancelled(job->number)) {
            try {
                job->result->commit();
            } catch (...) {
                // A refused rename fails this file alone.
            }
        }
        job->result.reset();
        lock.lock();
        release(*job);
        in_order_.pop_front();
        set_oldest_in_flight(in_order_.empty() ? 0 : in_order_.front()->number);
        job->in_flight.reset();
        ++finished_;
        if (progress_) progress_(finished_, handed_);
        room_.notify_all();
    }
    committing_ = false;
}

}  // namespace batch_resize

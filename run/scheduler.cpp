#include "run/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "convert/cancel.h"
#include "platform/platform.h"

namespace batch_resize {

struct Scheduler::Job {
    std::uint64_t number;
    std::uint64_t expected_work;
    bool held;  // handed in while starts were held, not yet let go
    bool started = false;
    FileWork work;
    std::optional<platform::ConversionScope> in_flight;
    std::unique_ptr<PendingCommit> result;
    std::uint64_t memory = 0;
    bool kept = false;          // `memory` is what its result holds until committed
    unsigned lent_threads = 0;  // idle workers its codec holds (see codec_threads)
    bool done = false;
};

bool Scheduler::CostliestFirst::operator()(const std::shared_ptr<Job>& a,
                                           const std::shared_ptr<Job>& b) const {
    // The earlier of equal ones first.
    if (a->expected_work != b->expected_work) return a->expected_work > b->expected_work;
    return a->number < b->number;
}

namespace {
// Tells the processor that this thread only waits, for a sibling thread of its core.
inline void pause_spinning() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The scheduler and file whose work runs on this thread, for reserve_memory.
thread_local Scheduler* current_scheduler = nullptr;
thread_local void* current_job = nullptr;
// Files are numbered across every scheduler of the process, so that a cancel meant for
// one scheduler's file never lands in a later scheduler's file of the same number.
std::atomic<std::uint64_t> last_job{0};
}  // namespace

void Scheduler::lock_spinning(std::unique_lock<std::mutex>& lock) {
    // Held for a few instructions at a time; a thread that slept on it would cost the one
    // releasing it a system call to wake it, longer than the wait.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (lock.try_lock()) return;
        pause_spinning();
    }
    lock.lock();
}

std::unique_lock<std::mutex> Scheduler::lock_scheduler() {
    std::unique_lock lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    return lock;
}

Scheduler::Scheduler(unsigned workers, std::uint64_t memory_bytes)
    : worker_count_(std::max(workers, 1u)),
      memory_total_(memory_bytes),
      // Enough finished files may wait behind a slow one to keep every worker busy; the
      // bound keeps their temporary files well within the names a folder offers.
      window_(std::min<std::size_t>(4 * std::size_t(worker_count_), 64)),
      // Past this many, files start in walk order, so that the one the others wait for
      // to be committed can always start, on every worker.
      any_order_below_(window_ - std::min<std::size_t>(worker_count_, window_ / 2)),
      // Twice the window to choose from: reaching further, the files started far ahead
      // would hold the window while the ones before them ran a few at a time.
      listed_ahead_(2 * window_),
      // A walk kept waiting for room is woken once a quarter of it is free, not for
      // every file committed: each wake-up costs the committing thread a system call.
      listed_again_at_(listed_ahead_ - listed_ahead_ / 4) {
    for (unsigned i = 0; i < worker_count_; ++i)
        workers_.emplace_back([this] { work_loop(); });
}

Scheduler::~Scheduler() {
    wait_until_committed();
    {
        std::unique_lock lock = lock_scheduler();
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

void Scheduler::submit(FileWork work, std::uint64_t expected_work) {
    std::unique_lock lock = lock_scheduler();
    // A walk that has listed as far ahead as it may leaves nothing more to choose from:
    // what is held may start.
    if (in_order_.size() >= listed_ahead_) {
        let_held_start(lock);
        room_.wait(lock, [&] { return in_order_.size() <= listed_again_at_; });
    }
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
    ++handed_;
    if (progress_) progress_(finished_, handed_);
    if (holding_) {
        held_.push_back(std::move(job));
        return;
    }
    unstarted_.insert(std::move(job));
    note_startable();
    lock.unlock();
    work_ready_.notify_one();
}

void Scheduler::hold_starts() {
    std::unique_lock lock = lock_scheduler();
    holding_ = true;
}

void Scheduler::release_starts() {
    std::unique_lock lock = lock_scheduler();
    let_held_start(lock);
}

void Scheduler::let_held_start(std::unique_lock<std::mutex>&) {
    holding_ = false;
    if (held_.empty()) return;
    for (std::shared_ptr<Job>& job : held_) {
        job->held = false;
        unstarted_.insert(std::move(job));
    }
    held_.clear();
    note_startable();
    work_ready_.notify_all();
}

void Scheduler::wait_until_committed() {
    std::unique_lock lock = lock_scheduler();
    let_held_start(lock);
    walk_waiting_ = true;
    room_.wait(lock, [&] { return in_order_.empty(); });
    walk_waiting_ = false;
}

void Scheduler::work_loop() {
    std::unique_lock lock = lock_scheduler();
    for (;;) {
        if (!can_start() && !stopping_) {
            // On one CPU the walk needs this one to hand in the next file.
            if (worker_count_ > 1) {
                lock.unlock();
                wait_briefly_for_work();
                lock_spinning(lock);
            }
            work_ready_.wait(lock, [&] { return can_start() || stopping_; });
        }
        if (!can_start()) return;
        std::shared_ptr<Job> job = take_next();
        lock.unlock();
        run(*job);
        lock_spinning(lock);
        keep_for_commit(*job);
        job->done = true;
        commit_ready(lock);
    }
}

bool Scheduler::can_start() const {
    return !unstarted_.empty() && started_uncommitted_ < window_;
}

void Scheduler::note_startable() {
    startable_.store(can_start(), std::memory_order_release);
}

std::shared_ptr<Scheduler::Job> Scheduler::take_next() {
    auto next = unstarted_.begin();
    if (started_uncommitted_ >= any_order_below_) {
        // The earliest file not started: the held ones come last in the order.
        for (const std::shared_ptr<Job>& job : in_order_) {
            if (!job->started && !job->held) {
                next = unstarted_.find(job);
                break;
            }
        }
    }
    std::shared_ptr<Job> job = *next;
    unstarted_.erase(next);
    job->started = true;
    ++started_uncommitted_;
    note_startable();
    return job;
}

void Scheduler::wait_briefly_for_work() const {
    // Small files follow each other within microseconds; a worker that went to sleep
    // between them would cost the walk a wake-up each (tens of microseconds in a virtual
    // machine) and fall behind. So a worker looks for a while before it sleeps.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(100);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (startable_.load(std::memory_order_acquire)) return;
            pause_spinning();
        }
        if (Clock::now() >= until) return;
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
    std::unique_lock lock = lock_scheduler();
    const std::size_t waiting = unstarted_.size() + held_.size();
    if (use == ThreadUse::pool) {
        if (!walk_waiting_ || waiting >= worker_count_) return 1;
        return std::min(wanted, worker_count_ - unsigned(waiting));
    }
    job.lent_threads = 0;
    if (!walk_waiting_ || waiting != 0 || wanted <= 1) return 1;
    // Files running, and the workers the others hold; a finished file holds none.
    unsigned running = 0, lent = 0;
    for (const std::shared_ptr<Job>& other : in_order_)
        if (other->started && !other->done) {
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
    std::unique_lock lock = lock_scheduler();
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
        lock_spinning(lock);
        release(*job);
        in_order_.pop_front();
        set_oldest_in_flight(in_order_.empty() ? 0 : in_order_.front()->number);
        job->in_flight.reset();
        // Each file committed makes room for one more: a worker looking for work takes
        // it, or one asleep is woken.
        --started_uncommitted_;
        note_startable();
        if (can_start()) work_ready_.notify_one();
        ++finished_;
        if (progress_) progress_(finished_, handed_);
        if (in_order_.size() <= listed_again_at_) room_.notify_all();
    }
    committing_ = false;
}

}  // namespace batch_resize

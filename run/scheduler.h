// Converting several files at once while everything on disk stays what converting them
// one after another leaves: the walk lists files ahead, their work runs on worker
// threads, the costliest of those listed first as far as a window of files started and
// not yet committed allows, and each file's result is committed strictly in the order
// the files were handed in. A file's work ends in
// something to commit (its encoded output); the commit is what puts it in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "convert/codec_threads.h"

namespace batch_resize {

// A file's finished work, waiting for its turn. Destroyed uncommitted, it is given up.
class PendingCommit {
  public:
    virtual ~PendingCommit() = default;
    // Whatever it throws fails this one file.
    virtual void commit() = 0;
    // Memory it holds until committed, which stays reserved (up to what the work had
    // reserved) until then.
    virtual std::uint64_t held_bytes() const { return 0; }
};

// A file's work. Whatever it throws fails this one file; so does an empty result.
using FileWork = std::function<std::unique_ptr<PendingCommit>()>;

class Scheduler {
  public:
    // `workers` threads; `memory_bytes` shared by the files in flight (0: no limit).
    Scheduler(unsigned workers, std::uint64_t memory_bytes);
    // Waits until every file handed in is committed or given up.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Told how many files are committed or given up and how many were handed in, each
    // time either changes; never two calls at once.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t handed)>;
    void on_progress(Progress progress) { progress_ = std::move(progress); }

    // Hands in the next file in walk order, with the work it is expected to take (in any
    // unit, the same for every file). Waits while twice the window is handed in and not
    // committed. A free worker starts the file with the most expected work of those
    // handed in and not started (the earliest of equals), so that no long file is left
    // to run alone at the end; once the window of files started and not committed is
    // nearly full, the earliest. The file is in flight (see platform::ConversionScope) from here
    // until it is committed or given up; a file an interrupt lands in is given up.
    void submit(FileWork work, std::uint64_t expected_work = 0);
    // Returns once every file handed in so far is committed or given up.
    void wait_until_committed();

    // Files handed in from now on wait, unstarted, until release_starts(), so that the
    // choice of the costliest is made among all of them (a folder's files, say): a file
    // handed in later may be the one to start first. Files already handed in start as
    // ever; a full listing ahead, or waiting until committed, lets the held ones start too.
    void hold_starts();
    void release_starts();

    // From inside a file's work: holds `bytes` of the shared memory until the work ends,
    // replacing what it held before. Waits while others hold too much of it, files
    // handed in earlier served first; never waits when nothing else is held, so a file
    // larger than the whole is not failed here.
    static void reserve_memory(std::uint64_t bytes);

    // From inside a file's work: how many threads its codec may run, itself included and
    // `wanted` at most (see ThreadUse). One while the walk goes on, since more files may
    // come. Once the walk waits for everything handed in to be committed: threads working
    // from now on, while no file waits to run, are the file's share of the idle workers
    // that no other file holds, held until the same file asks again or its work ends; a
    // pool, once fewer files wait to run than there are workers, may have every worker no
    // waiting file will need, since its threads sleep while the other files keep theirs.
    static unsigned codec_threads(unsigned wanted, ThreadUse use);

  private:
    struct Job;

    // Orders the files not started: the costliest first, the earliest of equals.
    struct CostliestFirst {
        bool operator()(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) const;
    };

    static void lock_spinning(std::unique_lock<std::mutex>& lock);
    std::unique_lock<std::mutex> lock_scheduler();
    void work_loop();
    bool can_start() const;
    // Keeps startable_ up to date after a change to what may start.
    void note_startable();
    // The file to start next: the costliest, or the earliest once the window is nearly
    // full of files started and not yet committed.
    std::shared_ptr<Job> take_next();
    void wait_briefly_for_work() const;
    void let_held_start(std::unique_lock<std::mutex>& lock);
    void run(Job& job);
    void reserve(Job& job, std::uint64_t bytes);
    void release(Job& job);
    // Trims a finished file's reservation to what its result holds until committed.
    void keep_for_commit(Job& job);
    unsigned threads_for_codec(Job& job, unsigned wanted, ThreadUse use);
    // Commits the finished files at the head of the order, unless another thread is
    // already doing so.
    void commit_ready(std::unique_lock<std::mutex>& lock);

    const unsigned worker_count_;
    std::mutex mutex_;
    std::condition_variable work_ready_, room_, memory_free_;
    std::deque<std::shared_ptr<Job>> in_order_;                 // handed in, not yet committed
    std::set<std::shared_ptr<Job>, CostliestFirst> unstarted_;  // not held
    std::vector<std::shared_ptr<Job>> held_;                    // in the order handed in
    std::set<std::uint64_t> waiting_for_memory_;
    std::uint64_t memory_total_, memory_held_ = 0;
    std::uint64_t memory_kept_ = 0;  // of memory_held_, by finished files until committed
    // Files started and not yet committed, at most: the outputs waiting for their turn.
    const std::size_t window_;
    const std::size_t any_order_below_;  // started and uncommitted, for a free choice
    const std::size_t listed_ahead_;     // handed in and not committed, at most
    const std::size_t listed_again_at_;  // a full listing ahead has room again
    std::size_t started_uncommitted_ = 0;
    std::atomic<bool> startable_{false};  // can_start(), for workers looking without the lock
    std::uint64_t handed_ = 0, finished_ = 0;
    Progress progress_;
    bool committing_ = false;
    bool walk_waiting_ = false;  // in wait_until_committed: nothing is handed in meanwhile
    bool holding_ = false;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace batch_resize

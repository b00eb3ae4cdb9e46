#include "run/scheduler.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convert/cancel.h"
#include "convert/failure.h"

namespace batch_resize {
namespace {

using namespace std::chrono_literals;

// What the files' commits left, in the order they happened: the stand-in for the disk.
struct Disk {
    std::mutex mutex;
    std::vector<int> committed;
    std::atomic<int> given_up{0};
    std::atomic<int> abandoned{0};
};

class Output final : public PendingCommit {
  public:
    Output(Disk& disk, int file, bool refused) : disk_(disk), file_(file), refused_(refused) {}
    ~Output() override {
        if (!committed_) ++disk_.given_up;
    }
    void commit() override {
        if (refused_) fail("refused");
        std::lock_guard lock(disk_.mutex);
        disk_.committed.push_back(file_);
        committed_ = true;
    }

  private:
    Disk& disk_;
    int file_;
    bool refused_;
    bool committed_ = false;
};

struct Plan {
    std::chrono::microseconds delay;
    enum { fine, work_throws, no_result, commit_refused } outcome;
};

class SchedulerOrder : public testing::TestWithParam<unsigned> {};

// Files finish in any order (random delays), some fail in their work, some at their
// commit; whatever the number of workers, what reaches the disk is every file that
// succeeds, in the order handed in, and every other result is given up.
TEST_P(SchedulerOrder, CommitsInHandOrderUnderRandomDelaysAndFailures) {
    std::mt19937 random(GetParam());
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int files = int(random() % 40);
        std::vector<Plan> plans;
        std::vector<int> expected;
        for (int file = 0; file < files; ++file) {
            Plan plan{std::chrono::microseconds(random() % 400), Plan::fine};
            switch (random() % 8) {
                case 0:
                    plan.outcome = Plan::work_throws;
                    break;
                case 1:
                    plan.outcome = Plan::no_result;
                    break;
                case 2:
                    plan.outcome = Plan::commit_refused;
                    break;
                default:
                    expected.push_back(file);
            }
            plans.push_back(plan);
        }
        Disk disk;
        {
            Scheduler scheduler(GetParam(), 0);
            for (int file = 0; file < files; ++file) {
                const Plan plan = plans[std::size_t(file)];
                scheduler.submit([&disk, file, plan]() -> std::unique_ptr<PendingCommit> {
                    std::this_thread::sleep_for(plan.delay);
                    if (plan.outcome == Plan::work_throws) fail("damaged");
                    if (plan.outcome == Plan::no_result) return nullptr;
                    return std::make_unique<Output>(disk, file,
                                                    plan.outcome == Plan::commit_refused);
                });
            }
        }  // the scheduler's end waits for every commit
        EXPECT_EQ(disk.committed, expected);
        int results = 0;
        for (const Plan& plan : plans)
            results += plan.outcome == Plan::fine || plan.outcome == Plan::commit_refused;
        EXPECT_EQ(disk.given_up.load(), results - int(expected.size()));
    }
}

// The walk lists a folder only after this returns: every file handed in before it must
// be on disk by then, never one handed in after.
TEST_P(SchedulerOrder, WaitUntilCommittedLeavesEveryEarlierFileOnDisk) {
    std::mt19937 random(GetParam() + 100);
    Disk disk;
    Scheduler scheduler(GetParam(), 0);
    int handed = 0;
    for (int folder = 0; folder < 30; ++folder) {
        const int files = int(random() % 6);
        for (int i = 0; i < files; ++i, ++handed) {
            const auto delay = std::chrono::microseconds(random() % 300);
            scheduler.submit([&disk, file = handed, delay] {
                std::this_thread::sleep_for(delay);
                return std::make_unique<Output>(disk, file, false);
            });
        }
        scheduler.wait_until_committed();
        std::lock_guard lock(disk.mutex);
        ASSERT_EQ(int(disk.committed.size()), handed);
    }
}

// Files hold memory at random; the shared amount is never exceeded, except by one file
// larger than all of it, which runs alone instead of failing.
TEST_P(SchedulerOrder, MemoryHeldNeverExceedsTheWholeAndNothingIsFailedForIt) {
    constexpr std::uint64_t whole = 1000;
    std::mt19937 random(GetParam() + 200);
    std::mutex mutex;
    std::uint64_t held = 0, most_held = 0;
    int others_beside_oversized = 0;
    bool oversized_running = false;
    Disk disk;
    std::vector<int> expected;
    {
        Scheduler scheduler(GetParam(), whole);
        for (int file = 0; file < 80; ++file) {
            const std::uint64_t need = file % 17 == 5 ? whole + 1 : random() % 700 + 1;
            const auto delay = std::chrono::microseconds(random() % 300);
            expected.push_back(file);
            scheduler.submit([&, file, need, delay] {
                Scheduler::reserve_memory(need);
                {
                    std::lock_guard lock(mutex);
                    held += need;
                    if (need <= whole) {
                        most_held = std::max(most_held, held);
                        if (oversized_running) ++others_beside_oversized;
                    } else {
                        if (held != need) ++others_beside_oversized;
                        oversized_running = true;
                    }
                }
                std::this_thread::sleep_for(delay);
                {
                    std::lock_guard lock(mutex);
                    held -= need;
                    if (need > whole) oversized_running = false;
                }
                return std::make_unique<Output>(disk, file, false);
            });
        }
    }
    EXPECT_LE(most_held, whole);
    EXPECT_EQ(others_beside_oversized, 0);
    EXPECT_EQ(disk.committed, expected);
}

INSTANTIATE_TEST_SUITE_P(Workers, SchedulerOrder, testing::Values(1u, 2u, 3u, 8u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + "_workers";
                         });

// One worker, busy with a first file while the others are handed in (as many as its
// window holds): it then starts them costliest first, the earlier of equal ones first,
// and commits them in the order they were handed in.
TEST(SchedulerChoice, StartsTheCostliestWaitingFileFirstAndCommitsInHandOrder) {
    Disk disk;
    std::mutex mutex;
    std::vector<int> started;
    std::atomic<bool> first_started{false}, release{false};
    const std::vector<std::uint64_t> costs = {0, 5, 1, 5};
    {
        Scheduler scheduler(1, 0);
        for (int file = 0; file < int(costs.size()); ++file) {
            scheduler.submit(
                [&, file] {
                    {
                        std::lock_guard lock(mutex);
                        started.push_back(file);
                    }
                    first_started = true;
                    while (file == 0 && !release)
                        std::this_thread::sleep_for(1ms);
                    return std::make_unique<Output>(disk, file, false);
                },
                costs[std::size_t(file)]);
            while (file == 0 && !first_started)
                std::this_thread::sleep_for(1ms);
        }
        release = true;
    }
    EXPECT_EQ(started, (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(disk.committed, (std::vector<int>{0, 1, 2, 3}));
}

// An output that counts itself among the files started and not yet committed.
class CountedOutput final : public PendingCommit {
  public:
    CountedOutput(Disk& disk, int file, std::atomic<int>& uncommitted)
        : output_(disk, file, false), uncommitted_(uncommitted) {}
    ~CountedOutput() override { --uncommitted_; }
    void commit() override { output_.commit(); }

  private:
    Output output_;
    std::atomic<int>& uncommitted_;
};

// The walk lists beyond the files that may be started at once: the costliest file,
// fifteen files after a slow first one, starts next. However slow the first file is, no
// more files are started and uncommitted than the window holds (four per worker), and
// once it is nearly full the files start in walk order, so the one the others wait for
// is never left behind and everything commits in order.
TEST(SchedulerChoice, ChoosesAmongFilesListedBeyondTheWindowWithinItsBound) {
    Disk disk;
    std::mutex mutex;
    std::vector<int> started;
    std::atomic<bool> release{false};
    std::atomic<int> uncommitted{0}, most{0};
    constexpr int files = 16;
    {
        Scheduler scheduler(2, 0);  // a window of 8
        auto file = [&](int number) {
            return [&, number] {
                {
                    std::lock_guard lock(mutex);
                    started.push_back(number);
                }
                int now = ++uncommitted;
                int seen = most;
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Let go by the test, or after a while should the walk be stuck behind it.
                for (int waited = 0; number == 0 && !release && waited < 2000; ++waited)
                    std::this_thread::sleep_for(1ms);
                return std::make_unique<CountedOutput>(disk, number, uncommitted);
            };
        };
        scheduler.submit(file(0), 1);
        for (int waited = 0; uncommitted == 0 && waited < 5000; ++waited)
            std::this_thread::sleep_for(1ms);
        scheduler.hold_starts();
        for (int number = 1; number < files; ++number)
            scheduler.submit(file(number), number == files - 1 ? 100 : 1);
        scheduler.release_starts();
        for (int waited = 0; uncommitted < 8 && waited < 5000; ++waited)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(started, (std::vector<int>{0, 15, 1, 2, 3, 4, 5, 6}));
        }
        release = true;
    }
    EXPECT_EQ(most.load(), 8);
    std::vector<int> expected(files);
    for (int number = 0; number < files; ++number)
        expected[std::size_t(number)] = number;
    EXPECT_EQ(disk.committed, expected);
}

// Files handed in while starts are held wait, the worker idle, until they are let go;
// then the costliest of them starts first. A file handed in before the hold runs.
TEST(SchedulerChoice, HeldFilesStartOnlyWhenLetGoAndThenCostliestFirst) {
    Disk disk;
    std::mutex mutex;
    std::vector<int> started;
    {
        Scheduler scheduler(1, 0);
        auto file = [&](int number) {
            return [&, number] {
                {
                    std::lock_guard lock(mutex);
                    started.push_back(number);
                }
                return std::make_unique<Output>(disk, number, false);
            };
        };
        scheduler.submit(file(0), 0);
        scheduler.hold_starts();
        const std::vector<std::uint64_t> costs = {1, 3, 2};
        for (int number = 1; number <= 3; ++number)
            scheduler.submit(file(number), costs[std::size_t(number - 1)]);
        std::this_thread::sleep_for(30ms);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(started, std::vector<int>{0});
        }
        scheduler.release_starts();
    }
    EXPECT_EQ(started, (std::vector<int>{0, 2, 3, 1}));
    EXPECT_EQ(disk.committed, (std::vector<int>{0, 1, 2, 3}));
}

// An output kept in memory until its commit keeps its share of the memory until then,
// yet never holds back the file whose commit would free it.
class KeptOutput final : public PendingCommit {
  public:
    KeptOutput(Disk& disk, int file, std::uint64_t bytes)
        : output_(disk, file, false), bytes_(bytes) {}
    void commit() override { output_.commit(); }
    std::uint64_t held_bytes() const override { return bytes_; }

  private:
    Output output_;
    std::uint64_t bytes_;
};

TEST(SchedulerMemory, FinishedOutputsKeepTheirShareUntilCommittedWithoutHoldingBackTheFirst) {
    constexpr std::uint64_t whole = 100;
    Disk disk;
    std::atomic<bool> first_reserved{false}, second_done{false}, first_may_go_on{false};
    std::atomic<bool> third_reserved{false};
    {
        Scheduler scheduler(2, whole);
        scheduler.submit([&] {
            Scheduler::reserve_memory(10);
            first_reserved = true;
            while (!first_may_go_on)
                std::this_thread::sleep_for(1ms);
            // The second file's output keeps 60 until this one is committed: this must
            // not wait for it.
            Scheduler::reserve_memory(whole);
            return std::make_unique<Output>(disk, 0, false);
        });
        while (!first_reserved)
            std::this_thread::sleep_for(1ms);
        scheduler.submit([&] {
            Scheduler::reserve_memory(60);
            second_done = true;
            return std::make_unique<KeptOutput>(disk, 1, 60);
        });
        while (!second_done)
            std::this_thread::sleep_for(1ms);
        scheduler.submit([&] {
            Scheduler::reserve_memory(60);
            third_reserved = true;
            return std::make_unique<Output>(disk, 2, false);
        });
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(third_reserved) << "60 kept and 10 held, yet 60 more reserved of 100";
        first_may_go_on = true;
    }
    EXPECT_TRUE(third_reserved);
    EXPECT_EQ(disk.committed, (std::vector<int>{0, 1, 2}));
}

// Polls like a codec does until its file is cancelled, or finishes after `lasting`.
std::unique_ptr<PendingCommit> convert_until_cancelled(Disk& disk, int file,
                                                       std::atomic<bool>& started,
                                                       std::chrono::milliseconds lasting = 10s) {
    started = true;
    for (auto end = std::chrono::steady_clock::now() + lasting;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(1ms)) {
        if (cancel_requested()) {
            ++disk.abandoned;
            fail("cancelled");
        }
    }
    return std::make_unique<Output>(disk, file, false);
}

// An interrupt gives up the oldest file not yet committed; the files after it, already
// finished or still running, carry on.
TEST(SchedulerInterrupt, AbandonsTheOldestFileInFlightAndNoOther) {
    const auto started_at = std::chrono::steady_clock::now();
    Disk disk;
    std::atomic<bool> first_started{false}, third_started{false};
    {
        Scheduler scheduler(3, 0);
        scheduler.submit([&] { return convert_until_cancelled(disk, 0, first_started); });
        scheduler.submit([&] { return std::make_unique<Output>(disk, 1, false); });
        scheduler.submit([&] { return convert_until_cancelled(disk, 2, third_started, 200ms); });
        while (!first_started || !third_started)
            std::this_thread::sleep_for(1ms);
        request_cancel();
        scheduler.wait_until_committed();
    }
    clear_cancel();
    EXPECT_EQ(disk.committed, (std::vector<int>{1, 2}));
    EXPECT_EQ(disk.abandoned.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 5s) << "the oldest file ran on";
}

// A second interrupt, once the first file is given up, lands in the next one.
TEST(SchedulerInterrupt, ASecondInterruptLandsInTheNextFile) {
    Disk disk;
    std::atomic<bool> first_started{false}, second_started{false};
    const auto started_at = std::chrono::steady_clock::now();
    {
        Scheduler scheduler(2, 0);
        scheduler.submit([&] { return convert_until_cancelled(disk, 0, first_started); });
        scheduler.submit([&] { return convert_until_cancelled(disk, 1, second_started); });
        scheduler.submit([&] { return std::make_unique<Output>(disk, 2, false); });
        while (!first_started || !second_started)
            std::this_thread::sleep_for(1ms);
        request_cancel();
        // The second interrupt must wait for the first file to be given up, as one file
        // at a time would have moved on to the next before it arrived.
        while (disk.abandoned.load() == 0 && std::chrono::steady_clock::now() - started_at < 5s)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        request_cancel();
    }
    clear_cancel();
    EXPECT_EQ(disk.committed, (std::vector<int>{2}));
    EXPECT_EQ(disk.abandoned.load(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, 5s);
}

// Spins until `done` holds, for five seconds at most.
template <typename Condition>
bool eventually(Condition done) {
    for (auto end = std::chrono::steady_clock::now() + 5s; !done();
         std::this_thread::sleep_for(1ms))
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

// One thread for a file's codec while the walk goes on (more files may come) or files
// wait to run. Once neither, the idle workers are shared among the files running: an ask
// takes its share of those no other file holds (rounded up), holds them until the same
// file asks again, and a finished file holds none; a pool may have every worker.
TEST(SchedulerCodecThreads, IdleWorkersSharedAmongTheFilesStillRunning) {
    constexpr int files = 4;
    struct Asks {
        std::atomic<unsigned> wanted{0}, answer{0};
        std::atomic<bool> pool{false};
        std::atomic<bool> started{false}, may_end{false};
    };
    std::array<Asks, files> asks;
    Disk disk;
    Scheduler scheduler(3, 0);
    // Each file answers the asks it is handed, one at a time, until let end.
    auto asking = [&](int file) {
        return [&, file] {
            Asks& mine = asks[file];
            mine.started = true;
            for (;;) {
                eventually([&] { return mine.wanted != 0 || mine.may_end; });
                if (mine.wanted == 0) break;
                mine.answer = Scheduler::codec_threads(
                    mine.wanted, mine.pool ? ThreadUse::pool : ThreadUse::working);
                mine.wanted = 0;
            }
            return std::make_unique<Output>(disk, file, false);
        };
    };
    auto ask = [&](int file, unsigned wanted, bool pool = false) {
        asks[file].pool = pool;
        asks[file].answer = 0;
        asks[file].wanted = wanted;
        eventually([&] { return asks[file].wanted == 0; });
        return asks[file].answer.load();
    };
    // Alone while the walk goes on.
    for (int file = 0; file < files; ++file)
        scheduler.submit(asking(file));
    ASSERT_TRUE(eventually([&] { return asks[0].started.load(); }));
    std::vector<unsigned> answers{ask(0, 8)};
    std::thread steering([&] {
        answers.push_back(ask(0, 8));  // the fourth file waits to run
        asks[2].may_end = true;
        eventually([&] { return asks[3].started.load(); });
        answers.push_back(ask(0, 8));  // three running on three workers
        asks[3].may_end = true;
        // One worker idle once the fourth file is done: the first to ask has it.
        eventually([&] { return ask(0, 8) > 1; });
        answers.push_back(ask(0, 8));
        // A pool may have every worker, and holds none.
        answers.push_back(ask(1, 8, true));
        answers.push_back(ask(1, 2, true));
        answers.push_back(ask(1, 8));
        answers.push_back(ask(0, 1));  // given back
        answers.push_back(ask(1, 8));
        answers.push_back(ask(1, 1));
        asks[1].may_end = true;
        // The first file alone: both idle workers, or as many as it wants.
        eventually([&] { return ask(0, 8) > 2; });
        answers.push_back(ask(0, 8));
        answers.push_back(ask(0, 2));
        asks[0].may_end = true;
    });
    scheduler.wait_until_committed();
    steering.join();
    EXPECT_EQ(answers, (std::vector<unsigned>{1, 1, 1, 2, 3, 2, 1, 1, 2, 1, 3, 2}));
    EXPECT_EQ(disk.committed, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace batch_resize

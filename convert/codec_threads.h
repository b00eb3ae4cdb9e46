// How many threads a codec may start for the file converted on the calling thread. The
// conversion's caller decides (ConvertOptions::codec_threads); with no caller's word, and
// on any other thread, it is one. Codecs ask as they start, and only those whose output
// is the same whatever the number of threads take more than one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace batch_resize {

// What a codec asks threads for: threads that work from now on, which the caller counts
// as busy for this file until its next ask or the file's end (so an ask of one gives back
// what the last one took); or a pool made once for the rest of the file, whose threads
// sleep while it has nothing for them, sized for the CPUs the file may have before it ends
// (the workers fall idle as the other files end) and counted as no one's.
enum class ThreadUse : unsigned char { working, pool };

// The threads a codec may run, the calling one included: `wanted` at most, at least one.
unsigned codec_threads(unsigned wanted = ~0u, ThreadUse use = ThreadUse::working);

using CodecThreadsAnswer = std::function<unsigned(unsigned wanted, ThreadUse use)>;

// Makes `threads` the answer of codec_threads() on this thread while it lives (given
// what is wanted, the answer is then kept between one and that); an empty function
// answers one.
class CodecThreadsScope {
  public:
    explicit CodecThreadsScope(const CodecThreadsAnswer& threads) noexcept;
    ~CodecThreadsScope();
    CodecThreadsScope(const CodecThreadsScope&) = delete;
    CodecThreadsScope& operator=(const CodecThreadsScope&) = delete;

  private:
    const CodecThreadsAnswer* previous_;
};

// Threads that take parts of one piece of work beside the thread that hands it over, for
// a codec that splits its work where the bytes do not change with the split. They answer
// for the file of the thread that made them (its cancel flag) and end with this object.
class HelperThreads {
  public:
    HelperThreads();
    ~HelperThreads();
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Keeps `count` threads at work in run() from the next call on, starting those
    // missing; threads beyond it stay asleep. Throws std::system_error when no thread
    // can be had (those started stay).
    void use(unsigned count);
    unsigned used() const { return used_.load(); }
    // Calls part(0) .. part(parts - 1), each once, on this thread and the helpers in use,
    // and returns once all are done; then rethrows the first thing a part threw.
    void run(unsigned parts, const std::function<void(unsigned part)>& part);

  private:
    void serve(unsigned index);
    void take_parts(std::unique_lock<std::mutex>& lock);

    const std::uint64_t job_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    const std::function<void(unsigned)>* part_ = nullptr;
    unsigned parts_ = 0, next_ = 0, unfinished_ = 0;
    std::uint64_t round_ = 0;
    std::exception_ptr error_;
    std::atomic<unsigned> used_{0};
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace batch_resize

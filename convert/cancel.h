// Cancellation of a file being converted. The console interrupt handler asks for it;
// long loops (codec scanlines, resampler rows) poll it and abandon the file.
//
// Several files may be in flight at once, numbered upwards from 1 in walk order. An interrupt
// abandons the oldest of them not yet committed, so a thread converting a file names
// its number (CurrentJob) and its polls answer for that file alone. A thread that names
// none polls one flag of its own kind, as when one file is converted on its own.
#pragma once

#include <cstdint>

namespace batch_resize {

// Async-signal-safe: may be called from a signal handler or another thread.
void request_cancel() noexcept;
// Every file in flight, and every later one (the console window is closing).
void request_cancel_all() noexcept;
bool cancel_requested() noexcept;
void clear_cancel() noexcept;

// Throws ConversionFailure when a cancel is pending. Never call it from inside a
// C library callback: poll cancel_requested() there and fail in the adapter's own frame.
void throw_if_cancelled();

// The oldest file in flight not yet committed, which the next interrupt abandons;
// 0 when none is.
void set_oldest_in_flight(std::uint64_t job) noexcept;
bool job_cancelled(std::uint64_t job) noexcept;

// The file the calling thread's polls answer for (0: none), for a helper thread of its own.
std::uint64_t current_job_number() noexcept;

// Ties the calling thread's polls to file `job` while it lives.
class CurrentJob {
  public:
    explicit CurrentJob(std::uint64_t job) noexcept;
    ~CurrentJob();
    CurrentJob(const CurrentJob&) = delete;
    CurrentJob& operator=(const CurrentJob&) = delete;

  private:
    std::uint64_t previous_;
};

}  // namespace batch_resize

// Cancellation of the file being converted. The console interrupt handler sets the
// flag; long loops (codec scanlines, resampler rows) poll it and abandon the file.
#pragma once

namespace batch_resize {

// Async-signal-safe: may be called from a signal handler or another thread.
void request_cancel() noexcept;
bool cancel_requested() noexcept;
void clear_cancel() noexcept;

// Throws ConversionFailure when a cancel is pending. Never call it from inside a
// C library callback: poll cancel_requested() there and fail in the adapter's own frame.
void throw_if_cancelled();

}  // namespace batch_resize

#include "convert/cancel.h"

#include <atomic>

#include "convert/failure.h"

namespace batch_resize {
namespace {
std::atomic<bool> cancel_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
}  // namespace

void request_cancel() noexcept {
    cancel_flag.store(true, std::memory_order_relaxed);
}
bool cancel_requested() noexcept {
    return cancel_flag.load(std::memory_order_relaxed);
}
void clear_cancel() noexcept {
    cancel_flag.store(false, std::memory_order_relaxed);
}

void throw_if_cancelled() {
    if (cancel_requested()) fail("cancelled");
}

}  // namespace batch_resize

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_state.h"

namespace batch_resize::platform {

std::atomic<int> run_state{idle};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

ConversionScope::ConversionScope() {
    int expected = idle;
    // Only `stopping` makes this fail: an interrupt handler is ending the process right
    // now, so no new file is started.
    while (!run_state.compare_exchange_strong(expected, converting)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        expected = idle;
    }
}

ConversionScope::~ConversionScope() {
    run_state.store(idle);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.native_;
        other.native_ = closed;
    }
    return *this;
}

}  // namespace batch_resize::platform

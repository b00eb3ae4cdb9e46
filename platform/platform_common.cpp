#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_state.h"

namespace batch_resize::platform {

std::atomic<int> run_state{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

ConversionScope::ConversionScope() {
    int state = run_state.load();
    // Only `stopping` or `closing` hold this up: an interrupt handler is ending the
    // process right now, so no new file is started.
    for (;;) {
        if (state >= 0 && state < closing) {
            if (run_state.compare_exchange_weak(state, state + 1)) return;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state = run_state.load();
    }
}

ConversionScope::~ConversionScope() {
    run_state.fetch_sub(1);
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

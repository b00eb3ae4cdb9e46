#include <atomic>
#include <chrono>
#include <thread>

#include "convert/cancel.h"
#include "run/platform.h"
#include "run/platform_state.h"

namespace batch_resize::platform {

std::atomic<int> run_state{idle};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

ConversionScope::ConversionScope() {
    clear_cancel();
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

}  // namespace batch_resize::platform

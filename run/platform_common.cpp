#include <atomic>

#include "convert/cancel.h"
#include "run/platform.h"
#include "run/platform_state.h"

namespace batch_resize::platform {

std::atomic<bool> converting{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

ConversionScope::ConversionScope() {
    clear_cancel();
    converting.store(true);
}

ConversionScope::~ConversionScope() {
    converting.store(false);
}

}  // namespace batch_resize::platform

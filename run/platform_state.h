// Shared between the interrupt handlers of both platform sides.
#pragma once

#include <atomic>

namespace batch_resize::platform {

// True while a file is being converted: an interrupt then cancels only that file.
extern std::atomic<bool> converting;

}  // namespace batch_resize::platform

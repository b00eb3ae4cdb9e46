// Shared between the interrupt handlers of both platform sides.
#pragma once

#include <atomic>

namespace batch_resize::platform {

// Where the run stands, as the interrupt handlers see it: how many files are in flight
// (ConversionScopes alive), or `stopping`. Windows runs its handler on a thread of its
// own, so a handler that ends the process first moves 0 to `stopping`, and a file is
// only handed out by counting up from a value that is not `stopping`: no file can be
// half-written when the process ends. `closing` is added while the console window
// closes, so that no further file is handed out.
constexpr int stopping = -1;
constexpr int closing = 1 << 30;
extern std::atomic<int> run_state;

}  // namespace batch_resize::platform

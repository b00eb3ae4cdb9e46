// Shared between the interrupt handlers of both platform sides.
#pragma once

#include <atomic>

namespace batch_resize::platform {

// Where the run stands, as the interrupt handlers see it. Windows runs its handler on a
// thread of its own, so a handler that ends the process first moves `idle` to
// `stopping`, and a file is only started by moving `idle` to `converting`: no file can
// be half-written when the process ends.
enum RunState : int { idle, converting, stopping };
extern std::atomic<int> run_state;

}  // namespace batch_resize::platform

#include <cstdlib>
#include <exception>

#include "platform/platform.h"
#include "run/batch_resize.h"

namespace {

int run() {
    try {
        return batch_resize::run_batch_resize();
    } catch (const std::exception& error) {
        // Only failures outside a file's conversion get here (a conversion's own
        // failures are dropped by the walk): the run cannot go on.
        batch_resize::platform::write_error(error.what());
        return EXIT_FAILURE;
    }
}

}  // namespace

int BATCH_RESIZE_ENTRY_POINT() {
    return run();
}

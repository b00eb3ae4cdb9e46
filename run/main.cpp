#include <cstdlib>
#include <exception>

#include "run/batch_resize.h"
#include "run/platform.h"

int main() {
    try {
        return batch_resize::run_batch_resize();
    } catch (const std::exception& error) {
        // Only failures outside a file's conversion get here (a conversion's own
        // failures are dropped by the walk): the run cannot go on.
        batch_resize::platform::write_error(error.what());
        return EXIT_FAILURE;
    }
}

#include <cstdlib>
#include <exception>

#include "run/batch_resize.h"
#include "run/platform.h"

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

#ifdef _WIN32
// The wide entry point: nothing the system hands over goes through the ANSI code page.
int wmain() {
    return run();
}
#else
int main() {
    return run();
}
#endif

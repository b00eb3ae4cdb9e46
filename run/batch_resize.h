#pragma once

namespace batch_resize {

// The whole program: ask for the width, rescale the tree, wait for Enter.
// Returns the process exit status.
int run_batch_resize();

}  // namespace batch_resize

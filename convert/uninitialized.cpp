#include "convert/uninitialized.h"

#include <cstdlib>

#include "platform/platform.h"

namespace batch_resize {

// Every large buffer, ours and the codecs' alike, comes from the one C heap, which keeps
// what is freed (keep_freed_memory_for_reuse): the pages one file faulted in serve the
// next, whichever buffer they belonged to, and the peak stays that of the largest file
// instead of the sum of separately cached blocks.
void keep_freed_memory_for_reuse() {
    static const bool done = [] {
        platform::keep_freed_heap_memory();
        return true;
    }();
    (void)done;
}

void* allocate_pixel_memory(std::size_t bytes) {
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) throw std::bad_alloc();
    platform::prefer_huge_pages(memory, bytes);
    return memory;
}

void release_pixel_memory(void* memory, std::size_t) noexcept {
    std::free(memory);
}

}  // namespace batch_resize

#include "convert/uninitialized.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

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

namespace {

int fill_from_environment() {
    const char* value = std::getenv("BATCH_RESIZE_TEST_FILL");
    if (value == nullptr || *value == '\0') return -1;
    char* end = nullptr;
    const long byte = std::strtol(value, &end, 0);
    return *end == '\0' && byte >= 0 && byte <= 255 ? int(byte) : -1;
}

std::atomic<int> fresh_fill{fill_from_environment()};

}  // namespace

void set_fresh_memory_fill(int byte) {
    fresh_fill.store(byte >= 0 && byte <= 255 ? byte : -1, std::memory_order_relaxed);
}

void fill_freed_heap_for_tests() {
    thread_local bool filled = false;
    const int fill = fresh_fill.load(std::memory_order_relaxed);
    if (filled || fill < 0) return;
    filled = true;
    // Every size class of the heap up to 4 MiB, 128 KiB of each small one, twice: a heap
    // hands out a page's untouched blocks before those freed, so the second round fills
    // what the first left untouched.
    for (int round = 0; round < 2; ++round) {
        std::vector<void*> blocks;
        for (std::size_t size = 16; size <= std::size_t{4} << 20; size += size / 8 + 8) {
            for (std::size_t n = std::max<std::size_t>(1, (std::size_t{128} << 10) / size); n > 0;
                 --n) {
                void* block = std::malloc(size);
                if (block == nullptr) break;
                std::memset(block, fill, size);
                blocks.push_back(block);
            }
        }
        for (void* block : blocks)
            std::free(block);
    }
    platform::release_empty_heap_pages();
}

void* allocate_pixel_memory(std::size_t bytes) {
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) throw std::bad_alloc();
    platform::prefer_huge_pages(memory, bytes);
    if (const int fill = fresh_fill.load(std::memory_order_relaxed); fill >= 0)
        std::memset(memory, fill, bytes);
    return memory;
}

void release_pixel_memory(void* memory, std::size_t) noexcept {
    std::free(memory);
}

}  // namespace batch_resize

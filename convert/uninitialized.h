// A vector whose new elements are left uninitialised, for pixel buffers: they are
// always written in full before they are read, so zero-filling them first is wasted
// memory traffic. Large buffers are also placed in huge pages where the system offers
// them, which spares most of the page faults a photo's buffers cost the first time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace batch_resize {

void* allocate_pixel_memory(std::size_t bytes);
// Asks the C heap to keep freed memory for the next request instead of returning it to
// the system, so that a batch of photos faults in the codecs' large buffers (a
// progressive JPEG's coefficients, an encoder's output) once rather than per file.
// Idempotent; does nothing where the heap offers no such setting.
void keep_freed_memory_for_reuse();
void release_pixel_memory(void* memory, std::size_t bytes) noexcept;

// For tests: a byte (0-255) that every pixel buffer allocate_pixel_memory hands out is
// filled with, so that a decoder which leaves a sample unwritten gives outputs that differ
// with the fill; -1 (the default) fills nothing. The variable BATCH_RESIZE_TEST_FILL sets
// it at start, for tests that run the program.
void set_fresh_memory_fill(int byte);
// With a fill set (BATCH_RESIZE_TEST_FILL), fills a spread of blocks of the C heap and
// frees them, once per thread, before its first file: where the heap itself fills nothing
// (mimalloc; glibc without MALLOC_PERTURB_), what a codec then allocates holds the fill
// wherever it reuses them. Does nothing without a fill.
void fill_freed_heap_for_tests();

template <class T>
class DefaultInitAllocator {
  public:
    using value_type = T;

    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_pixel_memory(count * sizeof(T)));
    }
    void deallocate(T* memory, std::size_t count) noexcept {
        release_pixel_memory(memory, count * sizeof(T));
    }

    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;  // default-, not value-initialised
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <class U>
    friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator<U>&) {
        return true;
    }
};

template <class T>
using UninitializedVector = std::vector<T, DefaultInitAllocator<T>>;

// Contents compare equal whichever allocator holds them (C++20 adds the reverse order).
template <class T>
bool operator==(const UninitializedVector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace batch_resize

#include "convert/codec_threads.h"

#include <algorithm>

namespace batch_resize {
namespace {
thread_local const std::function<unsigned()>* current_threads = nullptr;
}  // namespace

unsigned codec_threads() {
    if (current_threads == nullptr || !*current_threads) return 1;
    return std::max((*current_threads)(), 1u);
}

CodecThreadsScope::CodecThreadsScope(const std::function<unsigned()>& threads) noexcept
    : previous_(current_threads) {
    current_threads = &threads;
}

CodecThreadsScope::~CodecThreadsScope() {
    current_threads = previous_;
}

}  // namespace batch_resize

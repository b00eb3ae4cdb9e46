// How many threads a codec may start for the file converted on the calling thread. The
// conversion's caller decides (ConvertOptions::codec_threads); with no caller's word, and
// on any other thread, it is one. Codecs ask as they start, and only those whose output
// is the same whatever the number of threads take more than one.
#pragma once

#include <functional>

namespace batch_resize {

unsigned codec_threads();

// Makes `threads` the answer of codec_threads() on this thread while it lives; an empty
// function answers one.
class CodecThreadsScope {
  public:
    explicit CodecThreadsScope(const std::function<unsigned()>& threads) noexcept;
    ~CodecThreadsScope();
    CodecThreadsScope(const CodecThreadsScope&) = delete;
    CodecThreadsScope& operator=(const CodecThreadsScope&) = delete;

  private:
    const std::function<unsigned()>* previous_;
};

}  // namespace batch_resize

#include "convert/codec/muted_errors.h"

#include <mutex>

#include "platform/platform.h"

namespace batch_resize {

#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
// Fuzzing builds keep the stream: sanitizer reports from inside a codec must be seen.
MutedErrorStream::MutedErrorStream() {}
MutedErrorStream::~MutedErrorStream() {}
#else
namespace {
std::mutex muting;
int mutes = 0;
int saved = -1;  // a duplicate of the error stream's descriptor, or -1
}  // namespace

MutedErrorStream::MutedErrorStream() {
    std::lock_guard lock(muting);
    if (mutes++ == 0) saved = platform::mute_error_stream();
}

MutedErrorStream::~MutedErrorStream() {
    std::lock_guard lock(muting);
    if (--mutes == 0) {
        platform::restore_error_stream(saved);
        saved = -1;
    }
}
#endif

}  // namespace batch_resize

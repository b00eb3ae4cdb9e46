#include "convert/formats/muted_errors.h"

#include "platform/platform.h"

namespace batch_resize {

#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
// Fuzzing builds keep the stream: sanitizer reports from inside a codec must be seen.
MutedErrorStream::MutedErrorStream() {}
MutedErrorStream::~MutedErrorStream() {}
#else
MutedErrorStream::MutedErrorStream() : saved_(platform::mute_error_stream()) {}

MutedErrorStream::~MutedErrorStream() {
    platform::restore_error_stream(saved_);
}
#endif

}  // namespace batch_resize

#include "convert/formats/muted_errors.h"

#include <cstdio>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace batch_resize {

#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
// Fuzzing builds keep the stream: sanitizer reports from inside a codec must be seen.
MutedErrorStream::MutedErrorStream() {}
MutedErrorStream::~MutedErrorStream() {}
#elif defined(_WIN32)
MutedErrorStream::MutedErrorStream() {
    std::fflush(stderr);
    saved_ = _dup(2);
    int null = _open("NUL", _O_WRONLY);
    if (saved_ >= 0 && null >= 0) _dup2(null, 2);
    if (null >= 0) _close(null);
}

MutedErrorStream::~MutedErrorStream() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
}
#else
MutedErrorStream::MutedErrorStream() {
    std::fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, 2);
    if (null >= 0) close(null);
}

MutedErrorStream::~MutedErrorStream() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
}
#endif

}  // namespace batch_resize

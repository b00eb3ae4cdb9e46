// Some codec libraries write their complaints about damaged data straight to the error
// stream, with no way to turn that off (libjxl's failure traces, dav1d's log). The
// program prints nothing while it converts, so the stream points at the null device for
// as long as such a library works. The stream is the whole process's, and several files
// convert at once: it stays muted until the last thread that muted it is done.
#pragma once

namespace batch_resize {

class MutedErrorStream {
  public:
    MutedErrorStream();
    ~MutedErrorStream();
    MutedErrorStream(const MutedErrorStream&) = delete;
    MutedErrorStream& operator=(const MutedErrorStream&) = delete;
};

}  // namespace batch_resize

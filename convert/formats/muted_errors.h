// Some codec libraries write their complaints about damaged data straight to the error
// stream, with no way to turn that off (libjxl's failure traces, dav1d's log). The
// program prints nothing while it converts, so the stream points at the null device for
// as long as such a library works. One thread converts, so nothing else is silenced.
#pragma once

namespace batch_resize {

class MutedErrorStream {
  public:
    MutedErrorStream();
    ~MutedErrorStream();
    MutedErrorStream(const MutedErrorStream&) = delete;
    MutedErrorStream& operator=(const MutedErrorStream&) = delete;

  private:
    int saved_ = -1;  // a duplicate of the error stream's descriptor, or -1
};

}  // namespace batch_resize

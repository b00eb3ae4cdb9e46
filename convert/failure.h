// The one kind of failure a conversion raises. The walk never looks at the reason; the
// reason is there for the tests that must tell a refusal from damage, and the text only
// helps while debugging.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace batch_resize {

enum class FailureReason : std::uint8_t {
    unspecified,         // damaged or unsupported data, a refused write, ...
    size_refused,        // a size check refused the stored picture size
    larger_than_memory,  // what must be held at once exceeds the machine's memory
    beyond_data,         // a header declares more than its data could ever decode to
};

class ConversionFailure : public std::runtime_error {
  public:
    explicit ConversionFailure(const char* why, FailureReason reason = FailureReason::unspecified)
        : std::runtime_error(why), reason_(reason) {}
    FailureReason reason() const noexcept { return reason_; }

  private:
    FailureReason reason_;
};

[[noreturn]] inline void fail(const char* why) {
    throw ConversionFailure(why);
}
[[noreturn]] inline void fail(FailureReason reason, const char* why) {
    throw ConversionFailure(why, reason);
}

}  // namespace batch_resize

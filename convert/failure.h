// The one kind of failure a conversion raises. Callers never look at the reason;
// the text only helps while debugging.
#pragma once

#include <stdexcept>

namespace batch_resize {

class ConversionFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const char* why) {
    throw ConversionFailure(why);
}

}  // namespace batch_resize

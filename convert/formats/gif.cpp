// Placeholder until the gif adapter is written.
#include "convert/failure.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {
constexpr std::string_view extensions[] = {"gif"};
bool recognises(ByteView) { return false; }
Image decode(ByteView, const SizeCheck&) { fail("gif decoding not built yet"); }
Bytes encode(const Image&) { fail("gif encoding not built yet"); }
}  // namespace

const ImageFormat gif_format = {"gif", extensions, recognises, decode, 0, encode};

}  // namespace batch_resize

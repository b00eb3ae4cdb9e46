// Placeholder until the png adapter is written.
#include "convert/failure.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {
constexpr std::string_view extensions[] = {"png"};
bool recognises(ByteView) { return false; }
Image decode(ByteView, const SizeCheck&) { fail("png decoding not built yet"); }
Bytes encode(const Image&) { fail("png encoding not built yet"); }
}  // namespace

const ImageFormat png_format = {"png", extensions, recognises, decode, 0, encode};

}  // namespace batch_resize

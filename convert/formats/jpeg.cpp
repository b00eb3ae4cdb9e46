// Placeholder until the jpeg adapter is written.
#include "convert/failure.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {
constexpr std::string_view extensions[] = {"jpeg"};
bool recognises(ByteView) { return false; }
Image decode(ByteView, const SizeCheck&) { fail("jpeg decoding not built yet"); }
Bytes encode(const Image&) { fail("jpeg encoding not built yet"); }
}  // namespace

const ImageFormat jpeg_format = {"jpeg", extensions, recognises, decode, 0, encode};

}  // namespace batch_resize

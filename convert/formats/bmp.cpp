// Placeholder until the bmp adapter is written.
#include "convert/failure.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {
constexpr std::string_view extensions[] = {"bmp"};
bool recognises(ByteView) { return false; }
Image decode(ByteView, const SizeCheck&) { fail("bmp decoding not built yet"); }
Bytes encode(const Image&) { fail("bmp encoding not built yet"); }
}  // namespace

const ImageFormat bmp_format = {"bmp", extensions, recognises, decode, 0, encode};

}  // namespace batch_resize

// Placeholder until the tiff adapter is written.
#include "convert/failure.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {
constexpr std::string_view extensions[] = {"tiff"};
bool recognises(ByteView) { return false; }
Image decode(ByteView, const SizeCheck&) { fail("tiff decoding not built yet"); }
Bytes encode(const Image&) { fail("tiff encoding not built yet"); }
}  // namespace

const ImageFormat tiff_format = {"tiff", extensions, recognises, decode, 0, encode};

}  // namespace batch_resize

// Placeholder until the webp adapter is written.
#include "convert/failure.h"
#include "convert/formats/format.h"

namespace batch_resize {
namespace {
constexpr std::string_view extensions[] = {"webp"};
bool recognises(ByteView) { return false; }
Image decode(ByteView, const SizeCheck&) { fail("webp decoding not built yet"); }
Bytes encode(const Image&) { fail("webp encoding not built yet"); }
}  // namespace

const ImageFormat webp_format = {"webp", extensions, recognises, decode, 0, encode};

}  // namespace batch_resize

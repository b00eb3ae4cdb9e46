// WebP files our writer does not make (it writes one lossy picture), made with libwebp's
// own encoder and muxer: lossless pictures and animations.
#pragma once

#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "convert/codec/format.h"
#include "convert/image.h"

namespace batch_resize::testing {

// An RGB or RGBA picture as a lossless WebP.
inline Bytes lossless_webp(const Image& image) {
    const bool alpha = image.layout == PixelLayout::rgba;
    std::uint8_t* output = nullptr;
    const int width = int(image.width), height = int(image.height);
    const std::size_t size =
        alpha ? WebPEncodeLosslessRGBA(image.pixels.data(), width, height, width * 4, &output)
              : WebPEncodeLosslessRGB(image.pixels.data(), width, height, width * 3, &output);
    EXPECT_GT(size, 0u) << "libwebp cannot encode the picture";
    Bytes file(output, output + size);
    WebPFree(output);
    return file;
}

struct WebpFrame {
    Bytes bitstream;  // a WebP file of the frame's own
    int x, y;         // where it lies on the canvas (even numbers)
};

// An animation of the frames on a canvas of `width` x `height`, each shown for 100 ms,
// blended over what is below.
inline Bytes webp_animation(int width, int height, const std::vector<WebpFrame>& frames) {
    WebPMux* mux = WebPMuxNew();
    EXPECT_NE(mux, nullptr);
    for (const WebpFrame& frame : frames) {
        WebPMuxFrameInfo info{};
        info.bitstream = {frame.bitstream.data(), frame.bitstream.size()};
        info.x_offset = frame.x;
        info.y_offset = frame.y;
        info.duration = 100;
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = WEBP_MUX_DISPOSE_NONE;
        info.blend_method = WEBP_MUX_BLEND;
        EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
    }
    EXPECT_EQ(WebPMuxSetCanvasSize(mux, width, height), WEBP_MUX_OK);
    WebPMuxAnimParams params{0, 0};
    EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
    WebPData assembled{};
    EXPECT_EQ(WebPMuxAssemble(mux, &assembled), WEBP_MUX_OK);
    WebPMuxDelete(mux);
    Bytes file(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return file;
}

}  // namespace batch_resize::testing

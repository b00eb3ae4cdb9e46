// The decode floor of the JPEG benchmarks: libjpeg(-turbo) decoding each file named to RGB
// rows (grey and CMYK files to their own), and nothing else. Built with BUILD_BENCHMARKS.
#include <cstdio>
#include <vector>

#include <jpeglib.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::FILE* file = std::fopen(argv[i], "rb");
        if (!file) {
            std::perror(argv[i]);
            return 1;
        }
        jpeg_decompress_struct codec;
        jpeg_error_mgr errors;
        codec.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&codec);
        jpeg_stdio_src(&codec, file);
        jpeg_read_header(&codec, TRUE);
        if (codec.jpeg_color_space == JCS_YCbCr) codec.out_color_space = JCS_RGB;
        jpeg_start_decompress(&codec);
        std::vector<JSAMPLE> pixels(std::size_t(codec.output_width) * codec.output_components);
        JSAMPROW row = pixels.data();
        while (codec.output_scanline < codec.output_height)
            jpeg_read_scanlines(&codec, &row, 1);
        jpeg_finish_decompress(&codec);
        jpeg_destroy_decompress(&codec);
        std::fclose(file);
    }
    return 0;
}

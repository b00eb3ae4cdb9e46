// The fast paths of the Windows build, held against the processor the tests run on: a
// cross-built library whose run-time detection failed under mingw would fall back to
// portable code without a word, and only the speed would tell. Under Wine the host's
// /proc/cpuinfo is readable through the Z: drive and names the instruction sets each
// path must then use; on Windows itself there is no such witness and the cases skip.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "convert/resample/resample_kernels.h"

// Each static codec library's own record of what its detection chose.
extern "C" {
unsigned int jpeg_simd_cpu_support(void);  // libjpeg-turbo: one bit per instruction set
int jsimd_can_idct_islow(void);            // libjpeg-turbo: 1 when the SIMD IDCT is used
extern int (*VP8GetCPUInfo)(int feature);  // libwebp: null when detection is compiled out
extern volatile unsigned int libdeflate_x86_cpu_features;  // libdeflate: set on first use
}

namespace batch_resize {
namespace {

// libjpeg-turbo's simd/jsimd.h, libwebp's src/dsp/cpu.h, libdeflate's lib/x86/cpu_features.h.
constexpr unsigned jsimd_sse2 = 0x08, jsimd_avx2 = 0x80;
constexpr int webp_sse2 = 0, webp_sse41 = 3;
constexpr unsigned deflate_known = 0x80000000u, deflate_pclmul = 0x2, deflate_avx2 = 0x8;

std::set<std::string> host_cpu_flags() {
    std::ifstream cpuinfo(std::filesystem::path(L"Z:\\proc\\cpuinfo"));
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        return {std::istream_iterator<std::string>(words), {}};
    }
    return {};
}

bool deflate_chose(unsigned feature) {
    static const unsigned features = [] {
        const char byte = 0;
        libdeflate_crc32(0, &byte, 1);  // the first checksum runs the detection
        return unsigned(libdeflate_x86_cpu_features);
    }();
    return (features & deflate_known) != 0 && (features & feature) != 0;
}

struct FastPath {
    const char* name;
    std::vector<std::string> host_flags;
    bool (*live)();
};

const FastPath fast_paths[] = {
    {"resampler_avx512",
     {"avx2", "fma", "avx512f", "avx512bw"},
     [] { return best_simd_target() == SimdTarget::avx512; }},
    {"resampler_avx2", {"avx2", "fma"}, [] { return best_simd_target() >= SimdTarget::avx2; }},
    {"resampler_sse41", {"sse4_1"}, [] { return best_simd_target() >= SimdTarget::sse41; }},
    {"libjpeg_turbo_sse2",
     {"sse2"},
     [] { return (jpeg_simd_cpu_support() & jsimd_sse2) != 0 && jsimd_can_idct_islow() == 1; }},
    {"libjpeg_turbo_avx2", {"avx2"}, [] { return (jpeg_simd_cpu_support() & jsimd_avx2) != 0; }},
    {"libwebp_sse2",
     {"sse2"},
     [] { return VP8GetCPUInfo != nullptr && VP8GetCPUInfo(webp_sse2) != 0; }},
    {"libwebp_sse41",
     {"sse4_1"},
     [] { return VP8GetCPUInfo != nullptr && VP8GetCPUInfo(webp_sse41) != 0; }},
    {"libdeflate_pclmul", {"pclmulqdq"}, [] { return deflate_chose(deflate_pclmul); }},
    {"libdeflate_avx2", {"avx2"}, [] { return deflate_chose(deflate_avx2); }},
};

void PrintTo(const FastPath& path, std::ostream* out) {
    *out << path.name;
}

class FastPathTest : public ::testing::TestWithParam<FastPath> {};

TEST_P(FastPathTest, IsChosenWhereTheHostProcessorHasIt) {
    static const std::set<std::string> host = host_cpu_flags();
    if (host.empty()) GTEST_SKIP() << "no /proc/cpuinfo to say what the processor has";
    const FastPath& path = GetParam();
    bool host_has_it = std::all_of(path.host_flags.begin(), path.host_flags.end(),
                                   [](const std::string& flag) { return host.contains(flag); });
    if (!host_has_it) GTEST_SKIP() << "the processor lacks it";
    EXPECT_TRUE(path.live()) << path.name << " fell back to slower code";
}

INSTANTIATE_TEST_SUITE_P(Host, FastPathTest, ::testing::ValuesIn(fast_paths),
                         [](const ::testing::TestParamInfo<FastPath>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace batch_resize

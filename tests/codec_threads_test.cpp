// Codecs that start threads of their own for a file (convert/codec_threads.h): what they
// write and what they read must be the same whatever the number of threads, or an
// output would depend on how many files happened to be left in flight beside it.
#include "convert/codec_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "convert/cancel.h"
#include "convert/codec/format.h"
#include "convert/convert_image.h"
#include "convert/failure.h"
#include "convert/formats/format_table.h"
#include "test_images.h"
#ifdef __linux__
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#endif
#ifndef _WIN32
#include "tool_files.h"
#endif

namespace batch_resize {
namespace {

using testing::any_size;

// Like a photograph: gradients under a fine grain, so that the coders' choices vary from
// block to block. Alpha runs from clear to opaque.
Image photo_like(PixelLayout layout, std::uint32_t width, std::uint32_t height,
                 SampleType sample = SampleType::u8) {
    Image image(layout, width, height, sample);
    const int channels = image.channels();
    std::uint32_t grain = 12345;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                grain = grain * 1103515245 + 12345;
                const bool alpha = has_alpha(layout) && c == channels - 1;
                const std::uint32_t level =
                    alpha ? x * 255 / width
                          : (x * 160 / width + y * 70 / height + 30 * c + (grain >> 16) % 26) % 256;
                const std::size_t at = std::size_t{x} * channels + c;
                if (sample == SampleType::u8) {
                    image.row(y)[at] = std::uint8_t(level);
                } else {
                    const auto deep = std::uint16_t((level * 257) ^ ((grain >> 8) & 0xFF));
                    std::memcpy(image.row(y) + 2 * at, &deep, 2);
                }
            }
    return image;
}

// Several rows of x265's 64-pixel blocks and of OpenJPEG's code blocks in each, for the
// threads to share.
std::vector<Image> pictures() {
    std::vector<Image> all;
    all.push_back(photo_like(PixelLayout::rgb, 320, 256));
    all.push_back(photo_like(PixelLayout::grey, 200, 300));
    all.push_back(photo_like(PixelLayout::rgba, 256, 200));
    all.push_back(photo_like(PixelLayout::rgb, 300, 200, SampleType::u16));
    all.push_back(photo_like(PixelLayout::grey_alpha, 240, 180));
    all.push_back(photo_like(PixelLayout::rgba, 200, 150, SampleType::u16));
    return all;
}

const ImageFormat& writer(const char* extension) {
    const ImageFormat* format = format_for_extension(extension);
    EXPECT_NE(format, nullptr) << extension;
    return *format;
}

// And as many as this machine has.
const std::vector<unsigned> more_threads = {2, 3, 8,
                                            std::max(std::thread::hardware_concurrency(), 1u)};

template <typename Work>
auto with_threads(unsigned threads, Work work) {
    const CodecThreadsAnswer answer = [threads](unsigned, ThreadUse) { return threads; };
    const CodecThreadsScope scope(answer);
    return work();
}

class CodecThreadsBytes : public ::testing::TestWithParam<const char*> {};

// The bytes with one thread, then with more; and each output read back the same way.
TEST_P(CodecThreadsBytes, SameOutputAndPixelsWhateverTheThreads) {
    const ImageFormat& format = writer(GetParam());
    for (const Image& picture : pictures()) {
        SCOPED_TRACE(testing::layout_name(picture.layout) + " " +
                     testing::sample_name(picture.sample));
        const Bytes alone = with_threads(1, [&] { return encode_for_writer(format, picture); });
        const Image read_alone = with_threads(1, [&] { return format.decode(alone, any_size); });
        for (unsigned threads : more_threads) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const Bytes shared =
                with_threads(threads, [&] { return encode_for_writer(format, picture); });
            EXPECT_TRUE(shared == alone);
            const Image read_shared =
                with_threads(threads, [&] { return format.decode(alone, any_size); });
            EXPECT_TRUE(read_shared.pixels == read_alone.pixels);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, CodecThreadsBytes, ::testing::Values("heic", "jp2", "j2k"),
                         [](const auto& info) { return std::string(info.param); });

#ifndef _WIN32
// libheif decodes the tiles of a grid picture on threads of its own; avifenc writes one.
TEST(CodecThreadsPixels, GridTilesReadTheSameWhateverTheThreads) {
    testing::ScratchFolder folder;
    folder.write("photo.png", writer("png").encode(photo_like(PixelLayout::rgb, 256, 192)));
    ASSERT_TRUE(folder.run("avifenc -s 10 --grid 4x3 photo.png grid.avif"));
    const Bytes grid = folder.read("grid.avif");
    const ImageFormat* format = format_for_content(signature_head(grid));
    ASSERT_NE(format, nullptr);
    const Image alone = with_threads(1, [&] { return format->decode(grid, any_size); });
    EXPECT_EQ(alone.width, 256u);
    EXPECT_EQ(alone.height, 192u);
    for (unsigned threads : more_threads)
        EXPECT_TRUE(with_threads(threads, [&] { return format->decode(grid, any_size); }).pixels ==
                    alone.pixels)
            << threads << " threads";
}
#endif

#ifndef _WIN32
// With threads to spare, a streamed picture is resampled on a thread of its own while the
// next rows are decoded, its batches split among the others: the outputs are those of one
// thread, for every streaming reader and for pictures of many batches of rows as of one.
TEST(CodecThreadsStreaming, ResamplingBesideTheDecoderWritesWhatOneThreadWrites) {
    testing::ScratchFolder folder;
    for (const char* extension : {"png", "jpg"}) {
        for (std::uint32_t height : {40u, 1500u}) {
            SCOPED_TRACE(std::string(extension) + " " + std::to_string(height) + " rows");
            const std::string name = std::string("source.") + extension;
            folder.write(name, encode_for_writer(writer(extension),
                                                 photo_like(PixelLayout::rgb, 700, height)));
            auto convert = [&](unsigned threads, const std::string& output) {
                const ConvertOptions options{nullptr,
                                             [threads](unsigned, ThreadUse) { return threads; }};
                convert_to_temporary(folder / name, 300, folder / output, options).commit();
                return folder.read(output);
            };
            const Bytes alone = convert(1, std::string("one.") + extension);
            EXPECT_FALSE(alone.empty());
            // The resampling thread alone, then helpers splitting its batches.
            for (unsigned threads : {2u, 4u, 9u})
                EXPECT_TRUE(convert(threads, std::to_string(threads) + "." + extension) == alone)
                    << threads << " threads";
        }
    }
}
#endif

// What a part throws on a helper reaches the thread that handed the work over, once every
// part has run; the helpers then take the next work as before. Their polls answer for the
// file of the thread that made them, not for another file.
TEST(HelperThreads, APartsFailureReachesTheCallerAndPollsAnswerForItsFile) {
    constexpr std::uint64_t file = 1'000'001, other_file = 1'000'002;
    const CurrentJob mine(file);
    HelperThreads helpers;
    helpers.use(3);
    std::vector<std::atomic<int>> runs(40);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    auto fail_off_the_caller = [&](unsigned part) {
        ++runs[part];
        if (std::this_thread::get_id() != caller) {
            thrown = true;
            throw std::runtime_error("helper");
        }
        // The caller leaves the parts to the helpers until one has failed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!thrown && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_THROW(helpers.run(40, fail_off_the_caller), std::runtime_error);
    for (const std::atomic<int>& count : runs)
        EXPECT_EQ(count.load(), 1);
    std::atomic<int> parts{0};
    helpers.run(10, [&](unsigned) { ++parts; });
    EXPECT_EQ(parts.load(), 10);

    set_oldest_in_flight(other_file);
    request_cancel();  // the other file's, not this one's
    EXPECT_NO_THROW(helpers.run(8, [](unsigned) { throw_if_cancelled(); }));
    set_oldest_in_flight(file);
    request_cancel();
    EXPECT_THROW(helpers.run(8, [](unsigned) { throw_if_cancelled(); }), ConversionFailure);
    set_oldest_in_flight(0);
}

#ifndef _WIN32
// An interrupt that lands in a file while its resampling is shared fails that file, and
// the file converted beside it on the same number of threads comes out whole.
TEST(CodecThreadsStreaming, ACancelWhileSharedFailsThatFileAlone) {
    constexpr std::uint64_t cancelled = 1'000'003, beside = 1'000'004;
    testing::ScratchFolder folder;
    folder.write("source.png",
                 encode_for_writer(writer("png"), photo_like(PixelLayout::rgb, 700, 1500)));
    auto convert = [&](const std::string& output, CodecThreadsAnswer threads) {
        convert_to_temporary(folder / "source.png", 300, folder / output, {nullptr, threads})
            .commit();
    };
    convert("alone.png", nullptr);
    // The second ask comes with the helpers at work, halfway through the picture.
    int asks = 0;
    auto cancelling = [&](unsigned, ThreadUse) {
        if (++asks == 2) {
            set_oldest_in_flight(cancelled);
            request_cancel();
        }
        return 8u;
    };
    std::thread other([&] {
        const CurrentJob job(beside);
        convert("beside.png", [](unsigned, ThreadUse) { return 8u; });
    });
    {
        const CurrentJob job(cancelled);
        EXPECT_THROW(convert("cancelled.png", cancelling), ConversionFailure);
    }
    other.join();
    set_oldest_in_flight(0);
    EXPECT_GE(asks, 2);
    EXPECT_FALSE(std::filesystem::exists(folder / "cancelled.png"));
    EXPECT_TRUE(folder.read("beside.png") == folder.read("alone.png"));
}
#endif

#ifdef __linux__
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
        ids.insert(entry.path().filename().string());
    return ids;
}

// "Cpus_allowed_list" of a thread of this process; empty once it has ended.
std::string allowed_cpus(const std::string& id) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            return line.substr(line.find_last_of("\t ") + 1);
    return "";
}

// The nice value of a thread of this process (the 19th field of its stat), or "".
std::string nice_value(const std::string& id) {
    std::ifstream stat("/proc/self/task/" + id + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return "";          // ended
    std::istringstream fields(line.substr(name_end + 1));  // from the 3rd field on
    std::string field;
    for (int n = 3; n <= 19 && fields >> field; ++n) {
    }
    return field;
}

// x265 moves the threads of its pool onto a whole NUMA node and lowers their priority;
// they must stay on the CPUs and at the priority of the thread that opens the encoder
// (platform_posix.cpp), here on one of the process's CPUs.
TEST(CodecThreadsPlacement, X265PoolKeepsTheCpusAndPriorityOfTheEncodingThread) {
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "needs two CPUs to tell one from all";
    int cpu = 0;
    while (!CPU_ISSET(cpu, &process))
        ++cpu;
    const std::set<std::string> before = thread_ids();
    const std::string own_nice = nice_value(std::to_string(gettid()));
    std::atomic<bool> placed{false}, done{false};
    Bytes encoded;
    std::thread encoding([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        placed = sched_setaffinity(0, sizeof one, &one) == 0;
        if (placed)
            encoded = with_threads(4, [&] {
                return encode_for_writer(writer("heic"), photo_like(PixelLayout::rgb, 640, 480));
            });
        done = true;
    });
    std::size_t most_new_threads = 0;
    std::set<std::string> elsewhere;
    while (!done) {
        if (!placed) continue;  // until then the encoding thread has every CPU
        std::size_t new_threads = 0;
        for (const std::string& id : thread_ids()) {
            if (before.count(id)) continue;
            const std::string cpus = allowed_cpus(id), nice = nice_value(id);
            if (cpus.empty() || nice.empty()) continue;
            ++new_threads;
            if (cpus != std::to_string(cpu) || nice != own_nice)
                elsewhere.insert(id + " on " + cpus + " at nice " + nice);
        }
        most_new_threads = std::max(most_new_threads, new_threads);
    }
    encoding.join();
    ASSERT_TRUE(placed);
    EXPECT_FALSE(encoded.empty());
    EXPECT_EQ(elsewhere, std::set<std::string>{});
    // The encoding thread and a pool of four at least.
    EXPECT_GE(most_new_threads, 5u);
}
#endif

}  // namespace
}  // namespace batch_resize

// A guess, before a file is converted, at how long converting it takes, by which the workers
// choose what to start next. Only the order of the guesses matters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "convert/codec/format.h"

namespace batch_resize {

// Nanoseconds, roughly, for converting the `file_bytes` of `name` to `target_width`, the
// output keeping the name: the work of decoding its bytes and its pixels (the size its
// header states, or what its size suggests for the format) for `reader` (the format its
// content shows, when known; else the one its extension names), plus the output's
// pixels times its writer's cost.
std::uint64_t expected_work(const std::filesystem::path& name, std::uint64_t file_bytes,
                            std::int64_t target_width, const ImageFormat* reader = nullptr,
                            std::optional<StatedSize> size = std::nullopt);

}  // namespace batch_resize

// A guess, before a file is opened, at how long converting it takes, by which the workers
// choose what to start next. Only the order of the guesses matters.
#pragma once

#include <cstdint>
#include <filesystem>

namespace batch_resize {

// Nanoseconds, roughly, for converting the `file_bytes` of `name` to `target_width`, the
// output keeping the name: the pixels its size suggests for the format its extension
// names, times that format's reading cost, plus the output's pixels times its writer's.
std::uint64_t expected_work(const std::filesystem::path& name, std::uint64_t file_bytes,
                            std::int64_t target_width);

}  // namespace batch_resize

// The walk over the source tree: each folder is listed once, its files are handed on
// in listing order, then its subfolders are visited depth-first.
#pragma once

#include <filesystem>
#include <functional>

namespace batch_resize {

// Called once per file with its full path and its bare name. Whatever it throws ends
// the handling of that one file and nothing more.
using FileHandler = std::function<void(const std::filesystem::path& work_path_name,
                                       const std::filesystem::path& name)>;

// Called with each folder's path before it is listed, so that the caller can make the
// listing show every output of the files handed on before it.
using BeforeListing = std::function<void(const std::filesystem::path& folder)>;

// Visits `work_path` and every folder below it. Links to folders are not entered; a
// folder that cannot be listed completely is passed over with its whole subtree.
void walk_source_tree(const std::filesystem::path& work_path, const FileHandler& handle_file,
                      const BeforeListing& before_listing = {});

}  // namespace batch_resize

#include "run/walk.h"

#include <optional>
#include <vector>

namespace batch_resize {

namespace fs = std::filesystem;

namespace {

struct Subfolder {
    fs::path path;
    bool is_link;
};

struct Listing {
    std::vector<fs::path> files;
    std::vector<Subfolder> subfolders;
};

// The whole listing is taken before anything is handled, so a listing that breaks off
// part-way drops the folder instead of handling half of it.
std::optional<Listing> list_folder(const fs::path& folder) {
    Listing listing;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return std::nullopt;
        const fs::directory_entry& entry = *entries;
        std::error_code kind_error;
        // is_directory follows links, so a link to a folder lands with the folders.
        if (entry.is_directory(kind_error) && !kind_error) {
            std::error_code link_error;
            bool is_link = entry.is_symlink(link_error);
            listing.subfolders.push_back({entry.path(), is_link || bool(link_error)});
        } else {
            listing.files.push_back(entry.path());
        }
    }
    if (error) return std::nullopt;
    return listing;
}

void visit(const fs::path& folder, const FileHandler& handle_file) {
    std::optional<Listing> listing = list_folder(folder);
    if (!listing) return;
    for (const fs::path& work_path_name : listing->files) {
        try {
            handle_file(work_path_name, work_path_name.filename());
        } catch (...) {
            // A file that fails is passed over in silence; the walk goes on.
        }
    }
    for (const Subfolder& subfolder : listing->subfolders) {
        if (!subfolder.is_link) visit(subfolder.path, handle_file);
    }
}

}  // namespace

void walk_source_tree(const fs::path& work_path, const FileHandler& handle_file) {
    visit(work_path, handle_file);
}

}  // namespace batch_resize

#include "run/walk.h"

#include <optional>
#include <vector>

#include "platform/platform.h"

namespace batch_resize {

namespace fs = std::filesystem;

namespace {

struct Listing {
    std::vector<fs::path> files;
    std::vector<fs::path> subfolders;  // links to folders already left out
};

// The whole listing is taken before anything is handled, so a listing that breaks off
// part-way drops the folder instead of handling half of it.
std::optional<Listing> list_folder(const fs::path& folder) {
    std::optional<std::vector<platform::FolderEntry>> entries = platform::list_folder(folder);
    if (!entries) return std::nullopt;
    Listing listing;
    for (const platform::FolderEntry& entry : *entries) {
        if (!entry.is_folder)
            listing.files.push_back(folder / entry.name);
        else if (!entry.is_link)
            listing.subfolders.push_back(folder / entry.name);
    }
    return listing;
}

void visit(const fs::path& folder, const FileHandler& handle_file,
           const BeforeListing& before_listing) {
    if (before_listing) before_listing(folder);
    std::optional<Listing> listing = list_folder(folder);
    if (!listing) return;
    for (const fs::path& work_path_name : listing->files) {
        try {
            handle_file(work_path_name, work_path_name.filename());
        } catch (...) {
            // A file that fails is passed over in silence; the walk goes on.
        }
    }
    for (const fs::path& subfolder : listing->subfolders)
        visit(subfolder, handle_file, before_listing);
}

}  // namespace

void walk_source_tree(const fs::path& work_path, const FileHandler& handle_file,
                      const BeforeListing& before_listing) {
    visit(work_path, handle_file, before_listing);
}

}  // namespace batch_resize

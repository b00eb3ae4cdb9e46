// The README's table of formats written against the formats' own entries: its extensions,
// the layouts and the depths of every row are what the entries declare, so the table cannot
// drift from the code. On a difference the test prints the rows as the entries give them.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/formats/format_table.h"

namespace batch_resize {
namespace {

constexpr const char* layout_names[] = {"bilevel", "grey", "grey+alpha", "palette",
                                        "RGB",     "RGBA", "CMYK"};
constexpr const char* depth_names[] = {"8", "16", "float"};
static_assert(std::size(layout_names) == layout_count &&
              std::size(depth_names) == sample_type_count);

std::vector<PixelLayout> layouts_in(LayoutSet set, SampleType sample) {
    std::vector<PixelLayout> list;
    for (unsigned l = 0; l < layout_count; ++l)
        if (set & layout_bit(PixelLayout(l), sample)) list.push_back(PixelLayout(l));
    return list;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<PixelLayout>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += i + 1 == list.size() ? " and " : ", ";
        text += layout_names[unsigned(list[i])];
    }
    return text;
}

struct Row {
    std::string layouts;
    std::string depths;
    bool operator==(const Row&) const = default;
};

// What an entry writes, in the README's words: the layouts at any depth (a palette too
// where the format writes one as its colours), then each depth, with the layouts it
// leaves out (up to two) or the ones it takes.
Row rendered(const ImageFormat& format) {
    LayoutSet set = format.writable_layouts;
    const bool palette_as_rgb =
        format.palette_as_colours && (set & layouts({PixelLayout::rgb, PixelLayout::rgba})) != 0;
    if (palette_as_rgb) set |= layout_bit(PixelLayout::palette);
    std::vector<bool> any(layout_count, false);
    for (unsigned s = 0; s < sample_type_count; ++s)
        for (PixelLayout l : layouts_in(set, SampleType(s)))
            any[unsigned(l)] = true;
    std::vector<PixelLayout> all;
    for (unsigned l = 0; l < layout_count; ++l)
        if (any[l]) all.push_back(PixelLayout(l));

    Row row;
    if (all.size() == layout_count && !palette_as_rgb) {
        row.layouts = "every layout";
    } else {
        for (PixelLayout l : all) {
            if (!row.layouts.empty()) row.layouts += ", ";
            row.layouts += layout_names[unsigned(l)];
            if (l == PixelLayout::palette && palette_as_rgb) row.layouts += " (as its colours)";
        }
    }
    std::vector<std::string> depths;
    bool every_depth_takes_all = true;
    for (unsigned s = 0; s < sample_type_count; ++s) {
        const std::vector<PixelLayout> taken = layouts_in(set, SampleType(s));
        if (taken.empty()) continue;
        std::vector<PixelLayout> left_out;
        for (PixelLayout l : all)
            if (!(set & layout_bit(l, SampleType(s)))) left_out.push_back(l);
        std::string depth = depth_names[s];
        if (left_out.size() > 2)
            depth += " for " + listed(taken);
        else if (!left_out.empty())
            depth += " except " + listed(left_out);
        every_depth_takes_all = every_depth_takes_all && left_out.empty();
        depths.push_back(depth);
    }
    for (std::size_t i = 0; i < depths.size(); ++i)
        row.depths += (i > 0 ? (every_depth_takes_all ? ", " : "; ") : "") + depths[i];
    return row;
}

std::string extensions_of(const ImageFormat& format) {
    std::string text;
    for (std::string_view extension : format.extensions)
        text += (text.empty() ? "." : " .") + std::string(extension);
    return text;
}

// Each ".ext" of a cell (a dot, then lower-case letters and digits), in order.
void named_extensions(const std::string& cell, std::vector<std::string>& named) {
    auto extension_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (std::size_t at = cell.find('.'); at != std::string::npos; at = cell.find('.', at + 1)) {
        std::size_t end = at + 1;
        while (end < cell.size() && extension_char(cell[end]))
            ++end;
        if (end > at + 1) named.push_back(cell.substr(at + 1, end - at - 1));
    }
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows of the table whose header starts with `header`, as cells.
std::vector<std::vector<std::string>> table_rows(const std::string& header) {
    const auto readme = std::filesystem::path(__FILE__).parent_path().parent_path() / "README.md";
    std::ifstream in(readme);
    EXPECT_TRUE(in) << "missing " << readme;
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!inside) {
            inside = line.rfind(header, 0) == 0;
            continue;
        }
        if (line.rfind("|", 0) != 0) break;
        if (line.rfind("|---", 0) == 0) continue;
        std::vector<std::string> cells;
        std::stringstream cells_in(line.substr(1));
        for (std::string cell; std::getline(cells_in, cell, '|');)
            cells.push_back(trimmed(cell));
        rows.push_back(cells);
    }
    return rows;
}

TEST(ReadmeFormats, WritingTableIsWhatTheEntriesDeclare) {
    const auto rows = table_rows("| Extensions | Layouts written | Depths |");
    ASSERT_FALSE(rows.empty()) << "README has no table of formats written";

    std::map<std::string, const ImageFormat*> by_first_extension;
    for (const ImageFormat* format : image_formats())
        if (!format->extensions.empty())
            by_first_extension[std::string(format->extensions[0])] = format;

    std::map<const ImageFormat*, int> rows_naming;
    bool all_agree = true;
    for (const auto& cells : rows) {
        ASSERT_GE(cells.size(), 3u) << "short row: " << cells[0];
        // Every `.ext` of the first cell, in order; one row may hold several entries that
        // write alike (icons and cursors), each with its extensions in its own order.
        std::vector<std::string> named;
        named_extensions(cells[0], named);
        std::vector<const ImageFormat*> formats;
        bool known = true;
        for (std::size_t at = 0; at < named.size() && known;) {
            const auto found = by_first_extension.find(named[at]);
            if (found == by_first_extension.end()) {
                ADD_FAILURE() << "README row " << cells[0] << ": no format writes ." << named[at]
                              << " first";
                all_agree = known = false;
                break;
            }
            const ImageFormat* format = found->second;
            for (std::string_view extension : format->extensions) {
                const bool listed = at < named.size() && named[at] == extension;
                EXPECT_TRUE(listed) << "README row " << cells[0] << " lacks ." << extension;
                all_agree = all_agree && listed;
                ++at;
            }
            formats.push_back(format);
            ++rows_naming[format];
        }
        for (const ImageFormat* format : formats) {
            const Row row = rendered(*format);
            const bool agrees = row == Row{cells[1], cells[2]};
            all_agree = all_agree && agrees;
            EXPECT_TRUE(agrees) << "README row " << cells[0] << " for " << format->name
                                << "\n  layouts: " << cells[1] << "\n  the entry: " << row.layouts
                                << "\n  depths:  " << cells[2] << "\n  the entry: " << row.depths;
        }
    }
    for (const ImageFormat* format : image_formats()) {
        if (format->extensions.empty()) continue;
        EXPECT_EQ(rows_naming[format], 1) << format->name << " is not in one row of the README";
        all_agree = all_agree && rows_naming[format] == 1;
    }
    if (!all_agree) {
        std::cout << "The entries' rows (extensions | layouts | depths):\n";
        for (const ImageFormat* format : image_formats()) {
            if (format->extensions.empty()) continue;
            const Row row = rendered(*format);
            std::cout << "| `" << extensions_of(*format) << "` | " << row.layouts << " | "
                      << row.depths << " |\n";
        }
    }
}

}  // namespace
}  // namespace batch_resize

/*
 * Looks up built-in colormaps and categorical palettes by linear scan over the record arrays. A
 * colormap's 256 colours are read as three bytes each from the embedded data block, starting at
 * the record's offset. A name ending in _r with no exact match yields the base map reversed.
 * Palettes are returned as views of their record storage.
 */
#include "color/registry.hpp"

#include <algorithm>

#include "core/errors.hpp"

// Bounds of colormaps.bin, embedded by colormaps.S.
extern "C" const uint8_t quillmar_colormap_data[];
extern "C" const uint8_t quillmar_colormap_data_end[];

namespace quillmar::color {

namespace {

constexpr std::array<std::string_view, 5> CATEGORY_NAMES = {
    "perceptually_uniform", "sequential", "diverging", "cyclic", "miscellaneous"};

const ColormapRecord* find(std::string_view name) {
    for (const ColormapRecord& r : COLORMAP_RECORDS)
        if (name == r.name) return &r;
    return nullptr;
}

Table read_table(const ColormapRecord& r) {
    const std::span<const uint8_t> data = colormap_data();
    // The sum is computed in size_t; a record reaching past the block end throws InternalError
    // rather than reading beyond it.
    if (std::size_t{r.offset} + TABLE_BYTES > data.size())
        throw core::InternalError("colormap data block is shorter than its registry");
    const uint8_t* p = data.data() + r.offset;
    Table t;
    for (std::size_t i = 0; i < TABLE_SIZE; ++i, p += 3) t[i] = pack(p[0], p[1], p[2]);
    return t;
}

}  // namespace

std::span<const uint8_t> colormap_data() {
    // The length is the byte distance between the two symbols.
    return {quillmar_colormap_data, static_cast<std::size_t>(quillmar_colormap_data_end - quillmar_colormap_data)};
}

// The enum value indexes CATEGORY_NAMES directly.
std::string_view category_name(Category c) { return CATEGORY_NAMES[static_cast<std::size_t>(c)]; }

std::optional<Table> colormap_table(std::string_view name) {
    // An exact match is tried first, so a record whose own name ends in _r is returned as stored,
    // never reversed.
    if (const ColormapRecord* r = find(name)) return read_table(*r);
    if (name.size() >= 2 && name.ends_with("_r")) {
        if (const ColormapRecord* r = find(name.substr(0, name.size() - 2))) {
            Table t = read_table(*r);
            std::reverse(t.begin(), t.end());
            return t;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> list_colormaps(std::optional<std::string_view> category) {
    std::vector<std::string_view> out;
    if (!category) {
        for (const ColormapRecord& r : COLORMAP_RECORDS) out.emplace_back(r.name);
        return out;
    }
    for (const ColormapRecord& r : COLORMAP_RECORDS)
        if (category_name(r.category) == *category) out.emplace_back(r.name);
    return out;
}

std::optional<std::span<const Packed>> categorical_palette(std::string_view name) {
    for (const PaletteRecord& p : PALETTE_RECORDS)
        if (name == p.name) return std::span<const Packed>(p.colors, p.count);
    return std::nullopt;
}

std::vector<std::string_view> list_palettes() {
    std::vector<std::string_view> out;
    for (const PaletteRecord& p : PALETTE_RECORDS) out.emplace_back(p.name);
    return out;
}

}  // namespace quillmar::color

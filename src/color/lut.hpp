// Draw-ready RGBA lookup tables and the per-value colour lookup over a flat array.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "color/colorspace.hpp"

namespace quillmar::color {

using RgbaLut = std::array<uint8_t, 1024>;

// (r, g, b, alpha byte) per entry; ValueError
// "colormap_rgba_lut needs exactly 256 entries" for any other length.
RgbaLut rgba_lut(std::span<const Packed> table, double alpha);

// Index meaning "no colour" (a value whose normalised form is not finite).
inline constexpr uint16_t NO_COLOR = 256;

// For each value the lut entry it maps to (0..255) or NO_COLOR, normalised by
// the named norm between vmin and vmax. Every entry used must lie inside the
// lut (4 bytes each); otherwise ValueError (a caller fault) names the first value that needs
// one beyond the end. Runs on the worker pool for large inputs.
void map_color_indices(std::span<const double> values, std::size_t lut_bytes, std::string_view norm,
                       double vmin, double vmax, std::span<uint16_t> out);

}  // namespace quillmar::color

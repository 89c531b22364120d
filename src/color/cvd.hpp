// Colour-vision-deficiency simulation (Machado, Oliveira and Fernandes 2009, full
// severity) and two colormap quality metrics built on CAM16-UCS distances.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "color/colorspace.hpp"

namespace quillmar::color {

enum class CvdKind : uint8_t { protanopia = 0, deuteranopia = 1, tritanopia = 2 };

// Exact, case-sensitive names; anything else throws ValueError
// "unknown CVD kind \"{name}\"" with the name escaped.
CvdKind cvd_kind(std::string_view name);

// `s` in double quotes, with '"', '\\' and control characters backslash-escaped.
std::string quoted(std::string_view s);

Packed simulate(Packed rgb, CvdKind kind);

// Smallest pairwise distance kept after simulation, relative to the original one,
// over at most 16 evenly spaced samples; NaN for fewer than two entries.
double cvd_safety_ratio(std::span<const Packed> table, CvdKind kind);

// Coefficient of variation of the steps between neighbouring entries.
double perceptual_uniformity(std::span<const Packed> table);

}  // namespace quillmar::color

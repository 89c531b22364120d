// Colormap tables built from colour stops, interpolated in a chosen space.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "color/colorspace.hpp"
#include "color/registry.hpp"

namespace quillmar::color {

enum class InterpSpace : uint8_t { oklab = 0, lab = 1, srgb = 2, linear = 3 };

// "lab", "srgb" and "linear" name their spaces; every other string means Oklab.
InterpSpace interp_space(std::string_view name);

struct Stop {
    double position;
    Packed color;
};

// 256 entries for t = k / 255; throws ValueError
// "table_from_stops needs at least one stop" for no stops.
Table table_from_stops(std::vector<Stop> stops, InterpSpace space);

}  // namespace quillmar::color

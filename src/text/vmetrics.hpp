// Vertical metrics of a face at a size, with the raw table values cached per buffer.
#pragma once
#include "core/scene.hpp"

namespace quillmar::text {

// Raw values in font units.
struct RawVMetrics {
    float units_per_em = 0;
    float ascender = 0, descender = 0, line_gap = 0;  // descender negative, as in the font
    float underline_position = 0, underline_thickness = 0;
    float strikeout_position = 0, strikeout_thickness = 0;
};

// Points at one size, y down: offsets are baseline-relative, positive below.
struct VMetrics {
    float ascent = 0, descent = 0, line_gap = 0;
    float underline_offset = 0, underline_thickness = 0;
    float strikeout_offset = 0, strikeout_thickness = 0;
};

// Reads the raw values from the face's tables; InternalError "invalid font data" if it
// does not parse.
RawVMetrics read_raw_vmetrics(const core::FontData& font);
// The metrics at `size` points, through the process-wide cache (at most 64 faces).
VMetrics font_vmetrics(const core::FontData& font, float size);

}  // namespace quillmar::text

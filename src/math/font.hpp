// One face as the math engine sees it: character map, advances, bounding boxes,
// outlines and the OpenType MATH table (constants, italics correction, kerning,
// vertical variants). Values come back in points at the size asked for.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "core/scene.hpp"

namespace quillmar::math {

// Receives a glyph outline in font units (y up) and appends scene path elements:
// (x, y) becomes (ox + s*x, oy - s*y).
struct Outliner {
    core::Path path;
    double ox = 0, oy = 0, s = 1;

    void move_to(double x, double y) { path.push_back(core::PathElement::move_to(ox + s * x, oy - s * y)); }
    void line_to(double x, double y) { path.push_back(core::PathElement::line_to(ox + s * x, oy - s * y)); }
    void quad_to(double cx, double cy, double x, double y) {
        path.push_back(core::PathElement::quad_to(ox + s * cx, oy - s * cy, ox + s * x, oy - s * y));
    }
    void curve_to(double c1x, double c1y, double c2x, double c2y, double x, double y) {
        path.push_back(core::PathElement::curve_to(ox + s * c1x, oy - s * c1y, ox + s * c2x, oy - s * c2y, ox + s * x,
                                                   oy - s * y));
    }
    void close() { path.push_back(core::PathElement::close()); }
};

// Glyph bounding box in font units, y up.
struct BBox {
    float x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// MathConstants byte offsets read by the engine.
namespace mc {
inline constexpr int SCRIPT_PERCENT_SCALE_DOWN = 0;
inline constexpr int SCRIPT_SCRIPT_PERCENT_SCALE_DOWN = 2;
inline constexpr int DISPLAY_OPERATOR_MIN_HEIGHT = 6;
inline constexpr int AXIS_HEIGHT = 12;
inline constexpr int SUBSCRIPT_SHIFT_DOWN = 24;
inline constexpr int SUBSCRIPT_TOP_MAX = 28;
inline constexpr int SUBSCRIPT_BASELINE_DROP_MIN = 32;
inline constexpr int SUPERSCRIPT_SHIFT_UP = 36;
inline constexpr int SUPERSCRIPT_BOTTOM_MIN = 44;
inline constexpr int SUPERSCRIPT_BASELINE_DROP_MAX = 48;
inline constexpr int SUB_SUPERSCRIPT_GAP_MIN = 52;
inline constexpr int SUPERSCRIPT_BOTTOM_MAX_WITH_SUBSCRIPT = 56;
inline constexpr int SPACE_AFTER_SCRIPT = 60;
inline constexpr int UPPER_LIMIT_GAP_MIN = 64;
inline constexpr int UPPER_LIMIT_BASELINE_RISE_MIN = 68;
inline constexpr int LOWER_LIMIT_GAP_MIN = 72;
inline constexpr int LOWER_LIMIT_BASELINE_DROP_MIN = 76;
inline constexpr int FRACTION_NUMERATOR_SHIFT_UP = 120;
inline constexpr int FRACTION_DENOMINATOR_SHIFT_DOWN = 128;
inline constexpr int FRACTION_NUMERATOR_GAP_MIN = 136;
inline constexpr int FRACTION_RULE_THICKNESS = 144;
inline constexpr int FRACTION_DENOMINATOR_GAP_MIN = 148;
inline constexpr int RADICAL_VERTICAL_GAP = 188;
inline constexpr int RADICAL_RULE_THICKNESS = 196;
inline constexpr int RADICAL_EXTRA_ASCENDER = 200;
inline constexpr int RADICAL_KERN_BEFORE_DEGREE = 204;
inline constexpr int RADICAL_KERN_AFTER_DEGREE = 208;
inline constexpr int RADICAL_DEGREE_BOTTOM_RAISE_PERCENT = 212;
}  // namespace mc

// Kerning corners, in the order of the OpenType MathKernInfo record.
enum class Corner : uint8_t { TopRight = 0, TopLeft = 1, BottomRight = 2, BottomLeft = 3 };

struct FaceHandle;  // parsed face and MATH table, common to the copies of a MathFont

class MathFont {
public:
    // nullopt when the bytes do not hold a parseable face at that index.
    static std::optional<MathFont> open(const core::FontData& font);

    // Glyph for a character from the Unicode cmap subtables; glyph 0 counts as none.
    std::optional<uint16_t> glyph(char32_t c) const;
    float advance(uint16_t glyph_id, float size) const;
    float italic(uint16_t glyph_id, float size) const;
    float math_kern(uint16_t glyph_id, Corner corner, float height, float size) const;
    // First vertical variant at least min_height tall, else the largest; the glyph
    // itself without a vertical construction.
    uint16_t vertical_variant(uint16_t glyph_id, float size, float min_height) const;
    void outline(uint16_t glyph_id, Outliner& out) const;
    std::optional<BBox> bbox(uint16_t glyph_id) const;

    bool has_math() const;
    // Raw signed 16-bit value at a MathConstants byte offset, font units; 0 beyond
    // the end of the table.
    int16_t constant(int offset) const;

    float units_per_em() const { return upem_; }
    // size / units_per_em
    float scale(float size) const { return size / upem_; }
    const core::FontData& data() const { return font_; }

private:
    std::shared_ptr<const FaceHandle> face_;
    core::FontData font_;
    float upem_ = 1000;
};

}  // namespace quillmar::math

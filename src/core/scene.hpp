// The retained scene graph: plain data written by the builders and read by every
// renderer. Coordinates are points, y downwards, origin top-left.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/shared.hpp"

namespace quillmar::core {

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color&) const = default;
};

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

enum class PathTag : uint8_t { MoveTo = 0, LineTo = 1, QuadTo = 2, CurveTo = 3, ClosePath = 4 };

// One path element; p holds the points the tag carries, in order
// (QuadTo: control, end; CurveTo: control 1, control 2, end).
struct PathElement {
    PathTag tag = PathTag::MoveTo;
    Point p[3] = {};

    static PathElement move_to(double x, double y) { return {PathTag::MoveTo, {{x, y}, {}, {}}}; }
    static PathElement line_to(double x, double y) { return {PathTag::LineTo, {{x, y}, {}, {}}}; }
    static PathElement quad_to(double cx, double cy, double x, double y) {
        return {PathTag::QuadTo, {{cx, cy}, {x, y}, {}}};
    }
    static PathElement curve_to(double c1x, double c1y, double c2x, double c2y, double x, double y) {
        return {PathTag::CurveTo, {{c1x, c1y}, {c2x, c2y}, {x, y}}};
    }
    static PathElement close() { return {PathTag::ClosePath, {}}; }
    // Number of points carried by the tag.
    int npoints() const {
        switch (tag) {
            case PathTag::MoveTo:
            case PathTag::LineTo: return 1;
            case PathTag::QuadTo: return 2;
            case PathTag::CurveTo: return 3;
            default: return 0;
        }
    }
    // End point of the element (undefined for ClosePath).
    const Point& end() const { return p[npoints() > 0 ? npoints() - 1 : 0]; }
};

using Path = std::vector<PathElement>;

enum class LineCap : uint8_t { Butt = 0, Round = 1, Square = 2 };
enum class LineJoin : uint8_t { Miter = 0, Round = 1, Bevel = 2 };
enum class FillRule : uint8_t { NonZero = 0, EvenOdd = 1 };

struct StrokeStyle {
    std::optional<std::vector<float>> dash;  // never fewer than two entries when present
    double width = 1.0;
    Color color;
    LineCap cap = LineCap::Butt;
    LineJoin join = LineJoin::Round;
};

struct ClipPath {
    Path path;
    FillRule fill_rule = FillRule::NonZero;
};

struct Transform {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // this after inner: maps through `inner` first, then this.
    Transform then_parent(const Transform& parent) const {
        return {parent.a * a + parent.c * b,         parent.b * a + parent.d * b,
                parent.a * c + parent.c * d,         parent.b * c + parent.d * d,
                parent.a * e + parent.c * f + parent.e, parent.b * e + parent.d * f + parent.f};
    }
    Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
};

struct FontData {
    SharedBytes data;  // whole font file
    uint32_t index = 0;
};

struct PositionedGlyph {
    float x = 0, y = 0;
    float advance = 0;
    uint32_t cluster = 0;
    uint16_t glyph_id = 0;
};

struct GlyphRun {
    std::vector<PositionedGlyph> glyphs;
    std::string text;
    FontData font;
    float size = 0;
};

struct ImageField {
    SharedF32 values;  // normalised values in [0, 1] or NaN, one per pixel
    SharedBytes lut;   // 1024-byte RGBA table
};

struct ImageData {
    SharedBytes pixels;  // RGBA8 straight alpha, width*height*4 bytes when drawable
    std::optional<ImageField> field;
    uint32_t width = 0;
    uint32_t height = 0;

    // Attaches a value field, moving both parts into new shared buffers.
    ImageData with_field(std::vector<float>&& values, std::vector<uint8_t>&& lut) &&;
    // Box-filter resampling to another pixel size (see resample.cpp).
    ImageData resampled_to(uint32_t w, uint32_t h) const;
    // True when the pixel buffer matches the size (renderers skip the others).
    // The product is taken wider than 64 bits: 2^31 x 2^31 px would wrap to 0.
    bool drawable() const {
        return pixels &&
               static_cast<unsigned __int128>(pixels->size()) == static_cast<unsigned __int128>(width) * height * 4;
    }
};

struct PathNode {
    Path path;
    std::optional<StrokeStyle> stroke;
    std::optional<Color> fill;
    FillRule fill_rule = FillRule::NonZero;
};

struct TextNode {
    std::vector<GlyphRun> runs;
    double x = 0, y = 0;
    Color color;
};

struct ImageNode {
    ImageData data;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct MarkersNode {
    Path shape;
    std::vector<Point> centers;
    std::optional<std::vector<Color>> colors;
    std::optional<StrokeStyle> stroke;
    std::optional<Color> fill;
    FillRule fill_rule = FillRule::NonZero;
};

struct Node;

struct Group {
    std::vector<Node> children;
    std::optional<ClipPath> clip;
    Transform transform;
    float opacity = 1.0f;

    Group() = default;
    Group(const Group&) = default;
    Group(Group&&) noexcept = default;
    Group& operator=(const Group&) = default;
    Group& operator=(Group&&) noexcept = default;
    // Tears nested groups down without recursion: groups nest without limit.
    ~Group();
};

enum class NodeKind : uint8_t { Path = 0, Text = 1, Image = 2, Markers = 3, Group = 4 };

// Variant index equals the stable node kind number.
struct Node {
    std::variant<PathNode, TextNode, ImageNode, MarkersNode, Group> v;
    NodeKind kind() const { return static_cast<NodeKind>(v.index()); }
};

inline Group::~Group() {
    std::vector<Node> pending = std::move(children);
    while (!pending.empty()) {
        Node n = std::move(pending.back());
        pending.pop_back();
        if (Group* g = std::get_if<Group>(&n.v)) {
            for (Node& c : g->children) pending.push_back(std::move(c));
            g->children.clear();
        }
    }  // each node dies here with no grandchildren left to recurse into
}

struct Scene {
    double width = 0, height = 0;
    std::vector<Node> root;
};

} // namespace quillmar::core

// What the scene builders compute: clip and marker outlines, line runs and their
// simplification, bands, and colormapped images. Plain data in, model nodes out.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/scale.hpp"
#include "core/scene.hpp"

namespace quillmar::builders {

using core::Color;
using core::Path;

// Circle of radius r about (cx, cy) from cubic arcs; `tolerance` is the flatness
// in points (0.05 for clips, 0.2 for markers). The arc count is capped at 1024.
void append_circle(Path& path, double cx, double cy, double r, double tolerance);

// Rectangle (x, y, w, h) as a closed subpath.
void append_rect(Path& path, double x, double y, double w, double h);

// Marker outline centred on the origin for a marker code.
void append_marker(Path& path, std::string_view code, double r);

core::LineCap parse_cap(std::string_view s);
core::LineJoin parse_join(std::string_view s);
// dash kept only with at least two entries
std::optional<std::vector<float>> keep_dash(std::optional<std::vector<float>>&& dash);
// A stroke from the builders' style arguments (unknown cap and join names take their defaults).
core::StrokeStyle stroke_style(double width, core::Color color, std::string_view cap, std::string_view join,
                               std::optional<std::vector<float>>&& dash = std::nullopt);

struct Affine {
    double ax, bx, ay, by;
    core::ScaleFn sx, sy;
};

// Device path of a polyline, broken at non-finite points. Long simplified
// lines are worked on in two halves at once unless `split` is false (the
// output is the same either way).
Path line_path(const double* xs, const double* ys, std::size_t n, const Affine& m, bool simplify, double tau,
               bool split = true);

// Closed polygon of a band, or an empty path when it has two vertices or fewer.
Path band_path(const double* seq, const double* lo, const double* hi, std::size_t n, const Affine& m,
               bool swap_axes);

struct MarkerStyle {
    std::string_view marker;
    double diameter;
    double edge_width;
    std::optional<Color> edge_color;
};

// One Markers node with a uniform fill.
core::MarkersNode markers_node(const double* xs, const double* ys, std::size_t n, const Affine& m,
                               const MarkerStyle& style, Color fill);
// One Markers node with per-marker colours (n = number of colours considered).
core::MarkersNode markers_node_colored(const double* xs, const double* ys, const Color* colors, std::size_t n,
                                       const Affine& m, const MarkerStyle& style);

// Normalised destination rectangle of an image placed at (x, y) with size (w, h).
void image_rect(double x, double y, double w, double h, double& x0, double& y0, double& x1, double& y1);

// Pixels of an RGBA image with optional flips (a short buffer is kept as given).
std::vector<uint8_t> flipped_rgba(std::vector<uint8_t>&& rgba, uint32_t width, uint32_t height, bool flip_x,
                                  bool flip_y);

// Colormapped image data: pixels and value field; throws ValueError when
// `values` or `lut` is too short, MemoryError when the field is absurdly large.
core::ImageData colormapped_image(const std::vector<double>& values, uint32_t width, uint32_t height, double vmin,
                                  double vmax, std::vector<uint8_t>&& lut, bool origin_upper,
                                  std::string_view norm, bool flip_x);

}  // namespace quillmar::builders

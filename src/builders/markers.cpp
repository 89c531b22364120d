/*
 * Builds Markers nodes: one outline centred on the origin plus device-space centres, with every
 * point whose mapped x or y is not finite dropped. Line markers ("+" and "x") are drawn with a
 * round stroke. markers_node_colored colours markers by fill, so for an unstroked line marker it
 * uses the filled outline of the stroke, and the per-marker colours still show.
 */
#include <cmath>

#include "builders/builders.hpp"

namespace quillmar::builders {

namespace {

bool is_line_marker(std::string_view code) { return code == "+" || code == "x"; }

// Widths below 1.0 are raised: 0.5 gives 1.0, and 2.0 stays 2.0.
double line_marker_width(double edge_width) {
    // fmax drops a NaN operand, so NaN gives 1.0
    return std::fmax(edge_width, 1.0);
}

core::StrokeStyle round_stroke(double width, Color color) {
    core::StrokeStyle st;
    st.width = width;
    st.color = color;
    st.cap = core::LineCap::Round;
    st.join = core::LineJoin::Round;
    return st;
}

// The filled outline of a line marker's stroke: two bars of width w, wound the
// same way so their crossing stays filled under the non-zero rule.
void append_line_marker_outline(Path& path, std::string_view code, double r, double w) {
    using E = core::PathElement;
    // Rectangle of width w centred on the segment from a to b, with (nx, ny) as the half-width
    // normal. For bar(-r, 0, r, 0) with w = 2 the corners are (-r, -1), (r, -1), (r, 1) and (-r,
    // 1).
    auto bar = [&](double ax, double ay, double bx, double by) {
        double dx = bx - ax, dy = by - ay;
        double len = std::hypot(dx, dy);
        double nx = 0, ny = 0;
        if (len > 0) {
            nx = -dy / len * w * 0.5;
            ny = dx / len * w * 0.5;
        }
        path.insert(path.end(), {E::move_to(ax - nx, ay - ny), E::line_to(bx - nx, by - ny),
                                 E::line_to(bx + nx, by + ny), E::line_to(ax + nx, ay + ny), E::close()});
    };
    if (code == "+") {
        bar(-r, 0, r, 0);
        bar(0, -r, 0, r);
    } else {
        bar(-r, -r, r, r);
        bar(-r, r, r, -r);
    }
}

}  // namespace

core::MarkersNode markers_node(const double* xs, const double* ys, std::size_t n, const Affine& m,
                               const MarkerStyle& style, Color fill) {
    core::MarkersNode node;
    // append_marker takes a radius, which is half the diameter.
    append_marker(node.shape, style.marker, style.diameter * 0.5);
    node.centers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double X = m.bx + m.ax * m.sx(xs[i]);
        const double Y = m.by + m.ay * m.sy(ys[i]);
        if (std::isfinite(X) && std::isfinite(Y)) node.centers.push_back({X, Y});
    }
    // A line marker gets no fill, and its stroke takes the fill colour when no edge colour is
    // given.
    if (is_line_marker(style.marker)) {
        node.stroke = round_stroke(line_marker_width(style.edge_width), style.edge_color.value_or(fill));
    } else {
        node.fill = fill;
        // Other markers get a stroke only when an edge colour is given.
        if (style.edge_color) node.stroke = round_stroke(style.edge_width, *style.edge_color);
    }
    return node;
}

core::MarkersNode markers_node_colored(const double* xs, const double* ys, const Color* colors, std::size_t n,
                                       const Affine& m, const MarkerStyle& style) {
    core::MarkersNode node;
    const double r = style.diameter * 0.5;
    if (is_line_marker(style.marker) && !style.edge_color) {
        // An open outline with only a fill would draw nothing: fill the stroke's shape instead.
        append_line_marker_outline(node.shape, style.marker, r, line_marker_width(style.edge_width));
    } else {
        append_marker(node.shape, style.marker, r);
    }
    node.centers.reserve(n);
    std::vector<Color> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double X = m.bx + m.ax * m.sx(xs[i]);
        const double Y = m.by + m.ay * m.sy(ys[i]);
        if (std::isfinite(X) && std::isfinite(Y)) {
            node.centers.push_back({X, Y});
            // Colours are kept only for surviving centres, so colors and centers stay
            // index-aligned.
            kept.push_back(colors[i]);
        }
    }
    // The first kept colour also serves as the node's fill; with no centres left, fill stays
    // unset.
    if (!kept.empty()) node.fill = kept.front();
    node.colors = std::move(kept);
    if (style.edge_color) node.stroke = round_stroke(style.edge_width, *style.edge_color);
    return node;
}

}  // namespace quillmar::builders

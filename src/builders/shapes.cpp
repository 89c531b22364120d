/*
 * Adds shapes to a Path: circles as closed runs of cubic Bézier arcs sized by a tolerance,
 * rectangles, and marker glyphs centred on the origin. It also builds stroke styles from cap and
 * join names and an optional dash list. Each append function only adds elements after those
 * already in the path.
 */
#include <cmath>
#include <limits>

#include "builders/builders.hpp"

namespace quillmar::builders {

namespace {

constexpr double FOUR_ARC_LIMIT = 5099.959200326397;  // 1 / 1.9608e-4
constexpr double FOUR_ARC_K = 0.551915024494;
// More arcs than this add nothing visible at any finite radius.
constexpr unsigned MAX_ARCS = 1024;

// ceil of a double converted to an unsigned count, saturating (NaN gives 0).
unsigned saturating_count(double v) {
    // Rounds up first, so 4.2 gives 5; the negated test then maps NaN, zero and negatives to 0.
    v = std::ceil(v);
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<unsigned>::max())) return std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(v);
}

}  // namespace

void append_circle(Path& path, double cx, double cy, double r, double tolerance) {
    // The arc count depends on the radius relative to the tolerance; a negative r uses its
    // magnitude.
    const double s = std::fabs(r) / tolerance;
    unsigned n;
    double k;
    if (s < FOUR_ARC_LIMIT) {
        n = 4;
        k = FOUR_ARC_K;
    } else {
        // The count grows with the sixth root of s. At s just past the limit, 1.1163 * 5100 is
        // about 5693, whose sixth root is about 4.23, so 5 arcs.
        n = saturating_count(std::pow(1.1163 * s, 1.0 / 6.0));
        if (n > MAX_ARCS) n = MAX_ARCS;
        // The handle length for a cubic arc spanning 2π/n, which is also the delta below.
        k = (4.0 / 3.0) * std::tan(M_PI / (2.0 * n));
    }
    // One MoveTo, n curves and one close.
    path.reserve(path.size() + n + 2);
    // The outline starts at angle 0 and runs towards increasing angle.
    path.push_back(core::PathElement::move_to(cx + r, cy));
    const double delta = 2.0 * M_PI / n;
    for (unsigned i = 1; i <= n; ++i) {
        double t0 = (i - 1) * delta, t1 = i * delta;
        double s0 = std::sin(t0), c0 = std::cos(t0);
        double s1, c1;
        // The last arc ends exactly on the start point, so rounding in sin and cos of 2π leaves no
        // gap before the close.
        if (i == n) {
            s1 = 0.0;
            c1 = 1.0;
        } else {
            s1 = std::sin(t1);
            c1 = std::cos(t1);
        }
        // Each control point lies on the tangent at its end, k * r away, rotated from the start
        // point forwards and from the end point backwards.
        path.push_back(core::PathElement::curve_to(cx + r * (c0 - k * s0), cy + r * (s0 + k * c0),
                                                   cx + r * (c1 + k * s1), cy + r * (s1 - k * c1),
                                                   cx + r * c1, cy + r * s1));
    }
    path.push_back(core::PathElement::close());
}

void append_rect(Path& path, double x, double y, double w, double h) {
    path.push_back(core::PathElement::move_to(x, y));
    path.push_back(core::PathElement::line_to(x + w, y));
    path.push_back(core::PathElement::line_to(x + w, y + h));
    path.push_back(core::PathElement::line_to(x, y + h));
    path.push_back(core::PathElement::close());
}

// Only one-character codes pick a glyph; an empty, longer or unknown code gives a circle of radius
// r at tolerance 0.2. '+' and 'x' are two open strokes with no close.
void append_marker(Path& path, std::string_view code, double r) {
    using E = core::PathElement;
    char c = code.size() == 1 ? code[0] : '\0';
    switch (c) {
        case '+':
            path.insert(path.end(), {E::move_to(-r, 0), E::line_to(r, 0), E::move_to(0, -r), E::line_to(0, r)});
            return;
        case 'x':
            path.insert(path.end(), {E::move_to(-r, -r), E::line_to(r, r), E::move_to(-r, r), E::line_to(r, -r)});
            return;
        case 's':
            path.insert(path.end(),
                        {E::move_to(-r, -r), E::line_to(r, -r), E::line_to(r, r), E::line_to(-r, r), E::close()});
            return;
        case 'D':
            path.insert(path.end(), {E::move_to(0, -r), E::line_to(0.8 * r, 0), E::line_to(0, r),
                                     E::line_to(-0.8 * r, 0), E::close()});
            return;
        case '^':
            path.insert(path.end(),
                        {E::move_to(0, -r), E::line_to(0.95 * r, 0.8 * r), E::line_to(-0.95 * r, 0.8 * r), E::close()});
            return;
        case 'v':
            path.insert(path.end(),
                        {E::move_to(0, r), E::line_to(-0.95 * r, -0.8 * r), E::line_to(0.95 * r, -0.8 * r), E::close()});
            return;
        default: append_circle(path, 0, 0, r, 0.2);
    }
}

// Unknown names fall back to Butt.
core::LineCap parse_cap(std::string_view s) {
    if (s == "round") return core::LineCap::Round;
    if (s == "square") return core::LineCap::Square;
    return core::LineCap::Butt;
}

// Unknown names fall back to Round.
core::LineJoin parse_join(std::string_view s) {
    if (s == "miter") return core::LineJoin::Miter;
    if (s == "bevel") return core::LineJoin::Bevel;
    return core::LineJoin::Round;
}

// A dash list with fewer than two entries is dropped, leaving no dash.
std::optional<std::vector<float>> keep_dash(std::optional<std::vector<float>>&& dash) {
    if (dash && dash->size() >= 2) return std::move(dash);
    return std::nullopt;
}

core::StrokeStyle stroke_style(double width, core::Color color, std::string_view cap, std::string_view join,
                               std::optional<std::vector<float>>&& dash) {
    core::StrokeStyle st;
    st.width = width;
    st.color = color;
    st.cap = parse_cap(cap);
    st.join = parse_join(join);
    st.dash = keep_dash(std::move(dash));
    return st;
}

}  // namespace quillmar::builders

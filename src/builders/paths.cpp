/*
 * Builds paths and markers from raw arrays. coded_path applies t to interleaved x, y vertices and
 * follows optional path codes to build a core::Path; path_markers_node places a given shape at
 * every finite centre. coded_path tracks whether a subpath has a current point. A non-finite
 * vertex cuts the subpath, and the next drawing code then starts a new one with move_to.
 */
#include "builders/paths.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace quillmar::builders {

namespace {

bool finite(const core::Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

std::string code_error(std::size_t i, unsigned code) {
    return "path code " + std::to_string(code) + " at vertex " + std::to_string(i) +
           " is not one of 0 (stop), 1 (moveto), 2 (lineto), 3 (curve3), 4 (curve4), 79 (closepoly)";
}

}  // namespace

core::Path coded_path(const double* xy, std::size_t n, const uint8_t* codes, std::size_t ncodes,
                      const core::Transform& t) {
    using E = core::PathElement;
    // Without codes, the vertices form one polyline: a move to the first vertex and lines to the
    // rest.
    if (codes && ncodes != n)
        throw core::ValueError("codes must have one entry per vertex; got " + std::to_string(ncodes) +
                               " codes for " + std::to_string(n) + " vertices");
    auto vertex = [&](std::size_t i) { return t.apply({xy[2 * i], xy[2 * i + 1]}); };
    core::Path path;
    path.reserve(n + 1);
    // open: a subpath has a current point; broken: a non-finite point cut it.
    bool open = false;
    std::size_t i = 0;
    while (i < n) {
        const unsigned code = codes ? unsigned(codes[i]) : (i == 0 ? unsigned(MOVETO) : unsigned(LINETO));
        switch (code) {
            // STOP ends the path at once, and any later vertices are ignored.
            case STOP: return path;
            case MOVETO:
            case LINETO: {
                const core::Point p = vertex(i);
                ++i;
                if (!finite(p)) {
                    open = false;
                    break;
                }
                // A lineto with no current point starts a new subpath instead.
                path.push_back(code == MOVETO || !open ? E::move_to(p.x, p.y) : E::line_to(p.x, p.y));
                open = true;
                break;
            }
            case CURVE3:
            case CURVE4: {
                const std::size_t k = code == CURVE3 ? 2 : 3;
                // Since i < n, n - i cannot underflow. With n = 5 and i = 4, a CURVE4 needing
                // three vertices finds one and throws.
                if (n - i < k)
                    throw core::ValueError("a curve" + std::to_string(code) + " segment at vertex " +
                                           std::to_string(i) + " needs " + std::to_string(k) +
                                           " vertices but only " + std::to_string(n - i) + " remain");
                core::Point p[3];
                bool ok = true;
                for (std::size_t j = 0; j < k; ++j) {
                    p[j] = vertex(i + j);
                    ok = ok && finite(p[j]);
                }
                // All k vertices are consumed even when one is non-finite, and then the whole
                // curve is dropped.
                i += k;
                if (!ok) {
                    open = false;
                    break;
                }
                const core::Point& end = p[k - 1];
                // A curve with no current point only moves to its end point.
                if (!open) path.push_back(E::move_to(end.x, end.y));
                else if (k == 2) path.push_back(E::quad_to(p[0].x, p[0].y, end.x, end.y));
                else path.push_back(E::curve_to(p[0].x, p[0].y, p[1].x, p[1].y, end.x, end.y));
                open = true;
                break;
            }
            case CLOSEPOLY:
                ++i;
                // A close after a cut is dropped. open stays set, so a following lineto draws
                // rather than moves.
                if (open) path.push_back(E::close());
                break;
            default: throw core::ValueError(code_error(i, code));
        }
    }
    return path;
}

core::MarkersNode path_markers_node(core::Path&& shape, const double* xs, const double* ys, std::size_t n,
                                    const uint8_t* colors, std::optional<core::Color> fill) {
    core::MarkersNode node;
    node.shape = std::move(shape);
    node.centers.reserve(n);
    // colors holds four bytes per input point, read at the original index i, so a skipped point
    // skips its colour as well.
    if (colors) {
        std::vector<core::Color> kept;
        kept.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Centres are used as given, with no transform applied.
            if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
            node.centers.push_back({xs[i], ys[i]});
            const uint8_t* c = colors + 4 * i;
            kept.push_back({c[0], c[1], c[2], c[3]});
        }
        if (!kept.empty()) node.fill = kept.front();
        node.colors = std::move(kept);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(xs[i]) && std::isfinite(ys[i])) node.centers.push_back({xs[i], ys[i]});
        // fill may be empty, which gives a node with no fill.
        node.fill = fill;
    }
    return node;
}

}  // namespace quillmar::builders

// Cutting vector paths to a box around the page before they are written to SVG
// or PDF. Viewers disagree about coordinates far beyond the page (some drop the
// path, some draw it the wrong way), while the part that can be seen is small:
// what lies outside a generous box is left out, so every viewer draws the same.
// The box is in page (device) space; the path stays in its local space, mapped
// to the page by `to_page`.
#pragma once
#include "core/scene.hpp"

namespace quillmar::core {

struct PageBox {
    double x0, y0, x1, y1;
};

// The page grown on every side by twice its larger side or `near` (1e5 by
// default), whichever is more, plus `reach`; kept within +-1e7 (the range every
// common reader handles).
PageBox page_box(double width, double height, double reach, double near = 1e5);

// Largest stretch of the linear part of t (its largest singular value).
double max_stretch(const Transform& t);

// True when the point lands inside the box.
bool point_inside(const Point& p, const Transform& to_page, const PageBox& box);
// Largest |x| or |y| of the path's points: how far a shape placed at a point reaches.
double path_extent(const Path& path);

// True when every point of the path (control points included) lands inside the box.
bool path_inside(const Path& path, const Transform& to_page, const PageBox& box);

// The path cut for filling (or clipping): every subpath is read as closed and
// reduced to its part inside the box, which keeps the winding number of every
// point inside the box, so both fill rules draw the same there.
Path cut_for_fill(const Path& path, const Transform& to_page, const PageBox& box);

// The path cut for stroking: the parts of each subpath inside the box, as open
// pieces (a closed subpath that stays inside stays closed). With `starts`, it
// receives for every piece (every move of the result) how far along its
// subpath, in local units, the piece begins: where a dash pattern stands there.
Path cut_for_stroke(const Path& path, const Transform& to_page, const PageBox& box,
                    std::vector<double>* starts = nullptr);

// The subpaths of a path, each starting at its move.
std::vector<Path> split_at_moves(const Path& path);

// Where a dash pattern stands `along` units into a subpath: `along` modulo its
// period (an odd-length list counts twice); 0 for a list that draws solid.
double dash_offset(const std::vector<float>& dash, double along);

}  // namespace quillmar::core

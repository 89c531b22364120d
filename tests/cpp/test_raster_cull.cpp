// Checks of the stroke cull, which hands each strip only the segments whose
// stroke can reach it: a wide dashed stroke keeps just the dashes under the
// strip, while caps and joins that do reach in keep their segments.
// Built on its own from the rasteriser adapter's source file.
// Prints one line per failure and exits non-zero if there was any.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "raster_adapter_check.hpp"

namespace {

RasterPath polyline(const std::vector<std::pair<float, float>>& pts) {
    PathBuilder b;
    b.move_to(pts[0].first, pts[0].second);
    for (std::size_t i = 1; i < pts.size(); ++i) b.line_to(pts[i].first, pts[i].second);
    return *b.finish();
}

struct Kept {
    std::size_t polys = 0;
    double x_min = INFINITY, x_max = -INFINITY;
};

// What the cull keeps of the stroke for the window [x0, x1) x [y0, y1).
Kept cull_window(const RasterPath& path, const RasterStroke& s, const RasterAffine& m, double x0, double x1, double y0,
                 double y1) {
    const auto pp = prepare_stroke(path, s, m);
    std::vector<Poly> out;
    cull(pp->polys, pp->chunks, to_mat(m), 0, 0, pp->reach, x0, x1, y0, y1, out);
    Kept k;
    k.polys = out.size();
    for (const Poly& q : out)
        for (std::size_t i = 0; i < q.size(); ++i) {
            double x, y;
            to_mat(m).apply(q.xy[2 * i], q.xy[2 * i + 1], x, y);
            k.x_min = std::min(k.x_min, x), k.x_max = std::max(k.x_max, x);
        }
    return k;
}

RasterStroke stroke(float width, RasterCap cap, RasterJoin join = RasterJoin::Miter, std::vector<float> dash = {}) {
    RasterStroke s;
    s.width = width;
    s.cap = cap;
    s.join = join;
    s.dash = std::move(dash);
    return s;
}

void wide_dashes_keep_only_those_under_the_window() {
    // 10000 dashes along y = 16, each 1 unit long and a million wide: only the
    // ones over x in [0, 100) can touch the window, whatever their width.
    const RasterPath line = polyline({{0, 16}, {20000, 16}});
    const Kept butt = cull_window(line, stroke(1e6f, RasterCap::Butt, RasterJoin::Miter, {1, 1}), RasterAffine{}, 0,
                                  100, 0, 32);
    check(butt.polys >= 50 && butt.polys <= 53, "butt dashes kept: " + std::to_string(butt.polys));
    check(butt.x_min >= -3 && butt.x_max <= 103, "butt dashes span " + std::to_string(butt.x_min) + " .. " +
                                                     std::to_string(butt.x_max));
    // Rotated a quarter turn the dashes run down the page: the window's rows pick them.
    const RasterAffine quarter{0, 1, -1, 0, 50, 0};
    const Kept turned = cull_window(line, stroke(1e6f, RasterCap::Butt, RasterJoin::Miter, {1, 1}), quarter, 0, 100,
                                    0, 32);
    check(turned.polys >= 16 && turned.polys <= 19, "turned dashes kept: " + std::to_string(turned.polys));
    // Square caps stretch every dash by half the width along the line: each
    // covers the whole window, so the first alone is enough.
    const Kept square = cull_window(line, stroke(1e6f, RasterCap::Square, RasterJoin::Miter, {1, 1}), RasterAffine{},
                                    0, 100, 0, 32);
    check(square.polys == 1 && square.x_min == 0 && square.x_max == 1,
          "square-capped dashes kept: " + std::to_string(square.polys));
    // Round caps reach as far but are not square: every dash stays.
    const Kept round = cull_window(line, stroke(1e6f, RasterCap::Round, RasterJoin::Miter, {1, 1}), RasterAffine{}, 0,
                                   100, 0, 32);
    check(round.polys == 10000, "round-capped dashes kept: " + std::to_string(round.polys));
    // Two lone segments through the window, the first wide enough to cover it:
    // it stands alone. Narrower, both stay.
    PathBuilder b;
    b.move_to(-500, 16);
    b.line_to(500, 16);
    b.move_to(50, -100);
    b.line_to(50, 100);
    const RasterPath two = *b.finish();
    check(cull_window(two, stroke(200, RasterCap::Butt), RasterAffine{}, 0, 100, 0, 32).polys == 1,
          "segment covering the window not alone");
    check(cull_window(two, stroke(20, RasterCap::Butt), RasterAffine{}, 0, 100, 0, 32).polys == 2,
          "segment short of covering the window stood alone");
}

void covering_needs_lone_segments() {
    // Dashes of a polyline that turn its corner carry a join, whose outline may
    // wind backwards when the stroke is wide: no single dash may stand in for
    // the rest, and each that reaches the window stays.
    const RasterPath corner = polyline({{-200, 16}, {50, 16}, {50, 5000}});
    const Kept kept = cull_window(corner, stroke(1e6f, RasterCap::Square, RasterJoin::Miter, {7, 1}), RasterAffine{},
                                  0, 100, 0, 32);
    check(kept.polys > 100, "dashes around a corner cut to " + std::to_string(kept.polys));
    // A covering lone segment beside a kept polyline with a join: both stay.
    PathBuilder b;
    b.move_to(-500, 16);
    b.line_to(500, 16);
    b.move_to(40, -100);
    b.line_to(50, 10);
    b.line_to(60, -100);
    const Kept mixed = cull_window(*b.finish(), stroke(200, RasterCap::Butt), RasterAffine{}, 0, 100, 0, 32);
    check(mixed.polys == 2, "covering segment stood in beside a join: " + std::to_string(mixed.polys));
}

void caps_reach_along_the_segment() {
    // A segment ending 6 px left of the window: a square or round cap of
    // half-width 10 reaches into it, a butt cap does not.
    const RasterPath seg = polyline({{-60, 16}, {-6, 16}});
    check(cull_window(seg, stroke(20, RasterCap::Butt), RasterAffine{}, 0, 100, 0, 32).polys == 0,
          "butt end 6 px away kept");
    check(cull_window(seg, stroke(20, RasterCap::Square), RasterAffine{}, 0, 100, 0, 32).polys == 1,
          "square end 6 px away dropped");
    check(cull_window(seg, stroke(20, RasterCap::Round), RasterAffine{}, 0, 100, 0, 32).polys == 1,
          "round end 6 px away dropped");
    // Across the segment the half-width counts: a butt segment 8 px above the
    // window with half-width 10 covers its top rows.
    const RasterPath above = polyline({{10, -8}, {90, -8}});
    check(cull_window(above, stroke(20, RasterCap::Butt), RasterAffine{}, 0, 100, 0, 32).polys == 1,
          "segment reaching down into the window dropped");
    check(cull_window(above, stroke(4, RasterCap::Butt), RasterAffine{}, 0, 100, 0, 32).polys == 0,
          "thin segment 8 px above kept");
}

void joins_keep_both_segments() {
    // A V whose vertex lies 15 px left of the window: a miter of a 10-wide
    // stroke may reach 20 px from its vertex, so both legs stay and the join
    // is drawn whole; far from the window nothing is kept.
    const RasterPath vee = polyline({{-200, 0}, {-15, 16}, {-200, 32}});
    const Kept near = cull_window(vee, stroke(10, RasterCap::Butt), RasterAffine{}, 0, 100, 0, 32);
    check(near.polys == 1 && near.x_min < -199, "legs of a join near the window cut");
    const Kept far = cull_window(vee, stroke(10, RasterCap::Butt), RasterAffine{}, 400, 500, 0, 32);
    check(far.polys == 0, "far join kept");
    // A long line through the window with far-away ends keeps the segment
    // that crosses it.
    const RasterPath through = polyline({{-5000, 16}, {5000, 16}, {5000, 5000}});
    const Kept cross = cull_window(through, stroke(2, RasterCap::Butt), RasterAffine{}, 0, 100, 0, 32);
    check(cross.polys == 1 && cross.x_min <= -5000 && cross.x_max >= 5000, "crossing segment dropped");
}

}  // namespace

int main() {
    wide_dashes_keep_only_those_under_the_window();
    caps_reach_along_the_segment();
    joins_keep_both_segments();
    covering_needs_lone_segments();
    if (failures) return 1;
    std::printf("all stroke cull checks passed\n");
    return 0;
}

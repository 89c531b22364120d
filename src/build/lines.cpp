/*
 * Turns sample arrays into device paths. line_path maps each point through the Affine (the scale
 * function, then a times v plus b on each axis) and cuts the line into runs at non-finite points;
 * when simplification is on, simplify_run thins each run of three or more points. band_path joins
 * the lower bound, walked forward, and the upper bound, walked back, into one closed polygon.
 */
#include <cmath>

#include "build/builders.hpp"

namespace quillmar::build {

using core::Point;

// Keeps P[0], the last point, and each point where the line would leave a corridor of total width
// tau around the direction from the segment start D, or would turn back behind D. P must be
// non-empty, and O is overwritten.
void simplify_run(const std::vector<Point>& P, double tau, std::vector<Point>& O) {
    const std::size_t m = P.size();
    O.clear();
    O.reserve(m / 2 + 2);
    O.push_back(P[0]);
    const double tau2 = tau * tau;
    Point D = P[0], C = P[0], H{0, 0};
    bool has_ref = false;
    double L = 0, F = 0, G = 0;
    for (std::size_t k = 1; k < m; ++k) {
        const Point Q = P[k];
        // Until some point lies more than tau from D there is no direction, so each point only
        // becomes the candidate C.
        if (!has_ref) {
            C = Q;
            H = {Q.x - D.x, Q.y - D.y};
            double h2 = H.x * H.x + H.y * H.y;
            if (h2 > tau2) {
                has_ref = true;
                L = h2;
            }
            continue;
        }
        const Point R{Q.x - D.x, Q.y - D.y};
        const double t = H.x * R.x + H.y * R.y;
        // Squared distance of Q from the line through D along H. With H = (2, 0) and R = (1, 1): t
        // = 2, so p = 2 - 4/4 = 1.
        double p = (R.x * R.x + R.y * R.y) - t * t / L;
        if (!(p >= 0)) p = 0;  // clamps negatives and NaN
        const double s = H.x * R.y - H.y * R.x;
        if (s >= 0) F = std::fmax(F, p);
        else G = std::fmax(G, p);
        if (!(t < 0 || std::sqrt(F) + std::sqrt(G) > tau)) {
            C = Q;
            continue;
        }
        O.push_back(C);
        D = C;
        F = G = 0;
        const Point V{Q.x - C.x, Q.y - C.y};
        const double v2 = V.x * V.x + V.y * V.y;
        // A point within tau of the new start gives no usable direction, so the search for one
        // starts again.
        if (v2 > tau2) {
            H = V;
            L = v2;
            has_ref = true;
        } else {
            has_ref = false;
        }
        C = Q;
    }
    const Point& last = P[m - 1];
    // Skipped when the last point was just emitted as C.
    if (!(last.x == O.back().x && last.y == O.back().y)) O.push_back(last);
}

Path line_path(const double* xs, const double* ys, std::size_t n, const Affine& m, bool simplify, double tau) {
    Path path;
    std::vector<Point> run, simplified;
    run.reserve(n < 4096 ? n : 4096);
    // A NaN or non-positive tau turns simplification off.
    const bool do_simplify = simplify && tau > 0;
    auto flush = [&]() {
        if (run.empty()) return;
        const std::vector<Point>* out = &run;
        // Runs of one or two points are copied as they are.
        if (do_simplify && run.size() >= 3) {
            simplify_run(run, tau, simplified);
            out = &simplified;
        }
        path.reserve(path.size() + out->size());
        path.push_back(core::PathElement::move_to((*out)[0].x, (*out)[0].y));
        for (std::size_t i = 1; i < out->size(); ++i)
            path.push_back(core::PathElement::line_to((*out)[i].x, (*out)[i].y));
        run.clear();
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double X = m.ax * m.sx(xs[i]) + m.bx;
        const double Y = m.ay * m.sy(ys[i]) + m.by;
        // The non-finite point is dropped and ends the current run, which leaves a gap in the
        // line.
        if (!std::isfinite(X) || !std::isfinite(Y)) {
            flush();
            continue;
        }
        run.push_back({X, Y});
    }
    flush();
    return path;
}

Path band_path(const double* seq, const double* lo, const double* hi, std::size_t n, const Affine& m,
               bool swap_axes) {
    Path path;
    if (n < 2) return path;
    std::vector<Point> poly;
    poly.reserve(2 * n);
    auto vertex = [&](std::size_t i, const double* bound) {
        Point p = swap_axes ? Point{m.ax * m.sx(bound[i]) + m.bx, m.ay * m.sy(seq[i]) + m.by}
                            : Point{m.ax * m.sx(seq[i]) + m.bx, m.ay * m.sy(bound[i]) + m.by};
        if (std::isfinite(p.x) && std::isfinite(p.y)) poly.push_back(p);
    };
    for (std::size_t i = 0; i < n; ++i) vertex(i, lo);
    // Walking hi backwards makes the outline go out along lo and come back along hi.
    for (std::size_t i = n; i-- > 0;) vertex(i, hi);
    // Non-finite vertices are skipped rather than cutting the polygon; with two or fewer left
    // there is no area.
    if (poly.size() <= 2) return path;
    path.reserve(poly.size() + 1);
    path.push_back(core::PathElement::move_to(poly[0].x, poly[0].y));
    for (std::size_t i = 1; i < poly.size(); ++i) path.push_back(core::PathElement::line_to(poly[i].x, poly[i].y));
    path.push_back(core::PathElement::close());
    return path;
}

}  // namespace quillmar::build

#include <cmath>
#include <vector>

#include "builders/builders.hpp"
#include "core/parallel.hpp"

namespace quillmar::builders {

using core::Point;

namespace {

// Run simplification, one point at a time: drops points that stay within a
// corridor of total width tau around a reference direction and keeps the points
// where the corridor would be left or the line turns back. A line that runs out
// along the direction and comes back inside the corridor keeps its farthest
// point, which is emitted before the segment's end: without it the way out and
// back would vanish (a dense noisy line would lose much of its ink). Emitted
// points go straight into the path, so no run buffer is needed.
class RunWriter {
public:
    RunWriter(Path& path, bool simplify, double tau) : path_(path), simplify_(simplify), tau_(tau), tau2_(tau * tau) {}

    bool simplifying() const { return simplify_; }
    double tau() const { return tau_; }
    Path& path() { return path_; }

    // True when the point ended a simplified segment: the writer's state then
    // depends on this point and the one before only.
    bool push(Point q) {
        bool emitted = false;
        if (m_++ == 0) {
            path_.push_back(core::PathElement::move_to(q.x, q.y));
            D_ = C_ = last_emitted_ = q;
            has_ref_ = false;
            F_ = G_ = 0;
        } else if (!simplify_) {
            path_.push_back(core::PathElement::line_to(q.x, q.y));
        } else {
            emitted = step(q);
        }
        last_ = q;
        return emitted;
    }

    // Ends the run: runs of one or two points are never simplified.
    void flush() {
        if (simplify_) {
            if (m_ == 2) {
                path_.push_back(core::PathElement::line_to(last_.x, last_.y));
            } else if (m_ >= 3) {
                if (has_ref_ && !far_is_c_) emit(far_);
                if (!(last_.x == last_emitted_.x && last_.y == last_emitted_.y))
                    path_.push_back(core::PathElement::line_to(last_.x, last_.y));
            }
        }
        m_ = 0;
    }

private:
    bool step(Point Q) {
        if (!has_ref_) {
            C_ = Q;
            H_ = {Q.x - D_.x, Q.y - D_.y};
            const double h2 = H_.x * H_.x + H_.y * H_.y;
            if (h2 > tau2_) {
                has_ref_ = true;
                L_ = h2;
                far_ = Q, far_t_ = h2, far_is_c_ = true;
            }
            return false;
        }
        const Point R{Q.x - D_.x, Q.y - D_.y};
        const double t = H_.x * R.x + H_.y * R.y;
        double p = (R.x * R.x + R.y * R.y) - t * t / L_;
        if (!(p >= 0)) p = 0;  // clamps negatives and NaN
        const double s = H_.x * R.y - H_.y * R.x;
        // The largest offsets on either side are kept as roots: sqrt is monotonic
        // and exactly rounded, so max(sqrt F, sqrt p) == sqrt(max(F, p)) and one
        // root per point does. Nothing here is NaN, so a comparison replaces
        // fmax (a library call).
        const double root = std::sqrt(p);
        if (s >= 0) F_ = root > F_ ? root : F_;
        else G_ = root > G_ ? root : G_;
        if (!(t < 0 || F_ + G_ > tau_)) {
            C_ = Q;
            far_is_c_ = t > far_t_;
            if (far_is_c_) far_ = Q, far_t_ = t;
            return false;
        }
        if (!far_is_c_) emit(far_);
        emit(C_);
        D_ = C_;
        F_ = G_ = 0;
        const Point V{Q.x - C_.x, Q.y - C_.y};
        const double v2 = V.x * V.x + V.y * V.y;
        has_ref_ = v2 > tau2_;
        if (has_ref_) {
            H_ = V;
            L_ = v2;
            far_ = Q, far_t_ = v2, far_is_c_ = true;
        }
        C_ = Q;
        return true;
    }

    void emit(Point p) {
        path_.push_back(core::PathElement::line_to(p.x, p.y));
        last_emitted_ = p;
    }

    Path& path_;
    const bool simplify_;
    const double tau_, tau2_;
    std::size_t m_ = 0;
    Point D_{}, C_{}, H_{}, last_{}, last_emitted_{};
    bool has_ref_ = false;
    double L_ = 0, F_ = 0, G_ = 0;  // F_, G_: largest distances to the left and right
    // The farthest point along H since D (t = H . (far - D)), and whether it is C.
    Point far_{};
    double far_t_ = 0;
    bool far_is_c_ = true;
};

// Below this many points a line is simplified in one pass.
constexpr std::size_t SPLIT_MIN_POINTS = 100000;

template <class SX, class SY>
struct Mapper {
    const double* xs;
    const double* ys;
    const Affine& m;
    SX sx;
    SY sy;
    // Handles point i; true when the writer's state afterwards depends on the
    // index alone: after a simplified segment ended there (the state is then
    // made of points i - 1 and i) or after a non-finite point (a fresh run).
    bool handle(RunWriter& w, std::size_t i) const {
        const double X = m.ax * sx(xs[i]) + m.bx;
        const double Y = m.ay * sy(ys[i]) + m.by;
        if (!std::isfinite(X) || !std::isfinite(Y)) {
            w.flush();
            return true;
        }
        return w.push({X, Y});
    }
};

// Simplification is sequential, but its state forgets the past at every
// segment end. The second half is simplified at the same time as the first,
// from a fresh start; the first half's writer then goes on into the second
// half until both reach such a point at the same index, from where the second
// half's output is exactly what one pass would have written. Until then the
// work is only repeated, so a line that never meets the other half's points
// costs one pass.
template <class SX, class SY>
void map_line(const double* xs, const double* ys, std::size_t n, const Affine& m, SX sx, SY sy, RunWriter& w,
              bool split) {
    const Mapper<SX, SY> mp{xs, ys, m, sx, sy};
    if (!split || !w.simplifying() || n < SPLIT_MIN_POINTS) {
        for (std::size_t i = 0; i < n; ++i) mp.handle(w, i);
        w.flush();
        return;
    }
    const std::size_t half = n / 2;
    Path tail;
    RunWriter tw(tail, true, w.tau());
    struct Mark {
        std::size_t index, pos;  // the point, and tail's size once it was handled
    };
    std::vector<Mark> marks;
    core::parallel_for(2, [&](std::size_t part) {
        if (part == 0) {
            for (std::size_t i = 0; i < half; ++i) mp.handle(w, i);
            return;
        }
        for (std::size_t i = half; i < n; ++i)
            if (mp.handle(tw, i)) marks.push_back({i, tail.size()});
        tw.flush();
    });
    std::size_t k = 0;
    for (std::size_t i = half; i < n; ++i) {
        if (!mp.handle(w, i)) continue;
        while (k < marks.size() && marks[k].index < i) ++k;
        if (k < marks.size() && marks[k].index == i) {
            Path& out = w.path();
            out.insert(out.end(), tail.begin() + std::ptrdiff_t(marks[k].pos), tail.end());
            return;  // tail holds the final flush too
        }
    }
    w.flush();
}

}  // namespace

Path line_path(const double* xs, const double* ys, std::size_t n, const Affine& m, bool simplify, double tau,
               bool split) {
    Path path;
    if (!simplify || !(tau > 0)) path.reserve(n);
    RunWriter w(path, simplify && tau > 0, tau);
    // The linear case skips the per-point scale dispatch.
    auto identity = [](double v) { return v; };
    const bool lx = m.sx.kind == core::ScaleFn::Linear, ly = m.sy.kind == core::ScaleFn::Linear;
    if (lx && ly) map_line(xs, ys, n, m, identity, identity, w, split);
    else map_line(xs, ys, n, m, m.sx, m.sy, w, split);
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
    for (std::size_t i = n; i-- > 0;) vertex(i, hi);
    if (poly.size() <= 2) return path;
    path.reserve(poly.size() + 1);
    path.push_back(core::PathElement::move_to(poly[0].x, poly[0].y));
    for (std::size_t i = 1; i < poly.size(); ++i) path.push_back(core::PathElement::line_to(poly[i].x, poly[i].y));
    path.push_back(core::PathElement::close());
    return path;
}

}  // namespace quillmar::builders

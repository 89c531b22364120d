#include "core/pageclip.hpp"

#include <algorithm>
#include <cmath>

namespace quillmar::core {

namespace {

// Beyond this, common readers mis-draw coordinates.
constexpr double READER_LIMIT = 1e7;
// Curves straddling the box are halved at most this often, then cut as chords.
constexpr int MAX_SPLITS = 12;

struct Seg {
    bool curve = false;
    Point c1, c2, to;  // controls only for curves (cubic)
    double len = -1;   // length along the original path when a chord stands for a curve
};

struct Sub {
    Point start;
    std::vector<Seg> segs;
    bool closed = false;
};

// Side k of the box: 0 left, 1 right, 2 top, 3 bottom; >= 0 on the inner side.
struct Sides {
    const Transform& t;
    const PageBox& b;
    double val(int k, const Point& p) const {
        switch (k) {
            case 0: return t.a * p.x + t.c * p.y + t.e - b.x0;
            case 1: return b.x1 - (t.a * p.x + t.c * p.y + t.e);
            case 2: return t.b * p.x + t.d * p.y + t.f - b.y0;
            default: return b.y1 - (t.b * p.x + t.d * p.y + t.f);
        }
    }
    bool inside(const Point& p) const {
        for (int k = 0; k < 4; ++k)
            if (!(val(k, p) >= 0)) return false;
        return true;
    }
};

Point lerp(const Point& a, const Point& b, double t) {
    if (t <= 0) return a;
    if (t >= 1) return b;
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

double dist(const Point& a, const Point& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Length of a cubic, from its flattening into 64 chords.
double cubic_length(const Point& p0, const Point& c1, const Point& c2, const Point& p3) {
    double len = 0;
    Point prev = p0;
    for (int i = 1; i <= 64; ++i) {
        const double t = i / 64.0, u = 1 - t;
        const Point q{u * u * u * p0.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * p3.x,
                      u * u * u * p0.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * p3.y};
        len += dist(prev, q);
        prev = q;
    }
    return len;
}

// Length of a segment starting at `from`.
double seg_length(const Point& from, const Seg& g) {
    if (g.len >= 0) return g.len;
    return g.curve ? cubic_length(from, g.c1, g.c2, g.to) : dist(from, g.to);
}

// Appends the cubic p0 c1 c2 p3 as curves lying wholly inside the box and
// chords for the rest (whose hull leaves the box, so the chord changes nothing
// that can be seen once it is cut).
void refine(const Sides& s, const Point& p0, const Point& c1, const Point& c2, const Point& p3, int depth,
            std::vector<Seg>& out) {
    const Point pts[4] = {p0, c1, c2, p3};
    bool all_in = true;
    for (const Point& p : pts) all_in = all_in && s.inside(p);
    if (all_in) {
        out.push_back({true, c1, c2, p3});
        return;
    }
    for (int k = 0; k < 4; ++k) {
        bool all_out = true;
        for (const Point& p : pts) all_out = all_out && s.val(k, p) < 0;
        if (all_out) {
            out.push_back({false, {}, {}, p3, cubic_length(p0, c1, c2, p3)});
            return;
        }
    }
    if (depth == 0) {
        out.push_back({false, {}, {}, p3, cubic_length(p0, c1, c2, p3)});
        return;
    }
    const Point a = lerp(p0, c1, 0.5), b = lerp(c1, c2, 0.5), c = lerp(c2, p3, 0.5);
    const Point ab = lerp(a, b, 0.5), bc = lerp(b, c, 0.5), m = lerp(ab, bc, 0.5);
    refine(s, p0, a, ab, m, depth - 1, out);
    refine(s, m, bc, c, p3, depth - 1, out);
}

// Subpaths of lines and whole-inside cubics; drawing after a close restarts at
// the last move point, as the renderers do.
std::vector<Sub> split(const Path& path, const Sides& s) {
    std::vector<Sub> subs;
    Point cur{}, start{};
    bool open = false;  // a subpath is being built
    auto ensure = [&]() {
        if (!open) {
            subs.push_back({start, {}, false});
            cur = start;
            open = true;
        }
    };
    for (const PathElement& e : path) {
        switch (e.tag) {
            case PathTag::MoveTo:
                start = cur = e.p[0];
                open = false;
                ensure();
                break;
            case PathTag::LineTo:
                ensure();
                subs.back().segs.push_back({false, {}, {}, e.p[0]});
                cur = e.p[0];
                break;
            case PathTag::QuadTo: {
                ensure();
                const Point c1 = lerp(cur, e.p[0], 2.0 / 3.0), c2 = lerp(e.p[1], e.p[0], 2.0 / 3.0);
                refine(s, cur, c1, c2, e.p[1], MAX_SPLITS, subs.back().segs);
                cur = e.p[1];
                break;
            }
            case PathTag::CurveTo:
                ensure();
                refine(s, cur, e.p[0], e.p[1], e.p[2], MAX_SPLITS, subs.back().segs);
                cur = e.p[2];
                break;
            case PathTag::ClosePath:
                if (open) {
                    subs.back().closed = true;
                    open = false;
                    cur = start;
                }
                break;
        }
    }
    return subs;
}

void emit_seg(Path& out, const Seg& g) {
    if (g.curve)
        out.push_back(PathElement::curve_to(g.c1.x, g.c1.y, g.c2.x, g.c2.y, g.to.x, g.to.y));
    else
        out.push_back(PathElement::line_to(g.to.x, g.to.y));
}

bool finite(const Transform& t) {
    return std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) &&
           std::isfinite(t.e) && std::isfinite(t.f);
}

}  // namespace

PageBox page_box(double width, double height, double reach, double near) {
    // Geometry within this distance stays as it is (readers handle it, and the
    // document keeps what lies just off the page); only what is farther is cut.
    const double m = std::max(2.0 * std::max(width, height), near) + (reach > 0 ? reach : 0.0);  // NaN reach: none
    const auto lim = [](double v) { return std::clamp(v, -READER_LIMIT, READER_LIMIT); };
    return {lim(-m), lim(-m), lim(width + m), lim(height + m)};
}

double max_stretch(const Transform& t) {
    const double s = t.a * t.a + t.b * t.b + t.c * t.c + t.d * t.d;
    const double det = t.a * t.d - t.b * t.c;
    return std::sqrt(0.5 * (s + std::sqrt(std::max(0.0, s * s - 4.0 * det * det))));
}

bool point_inside(const Point& p, const Transform& to_page, const PageBox& box) {
    return Sides{to_page, box}.inside(p);
}

double path_extent(const Path& path) {
    double r = 0;
    for (const PathElement& e : path)
        for (int i = 0; i < e.npoints(); ++i) r = std::max({r, std::fabs(e.p[i].x), std::fabs(e.p[i].y)});
    return r;
}

bool path_inside(const Path& path, const Transform& to_page, const PageBox& box) {
    const Sides s{to_page, box};
    for (const PathElement& e : path)
        for (int i = 0; i < e.npoints(); ++i)
            if (!s.inside(e.p[i])) return false;
    return true;
}

Path cut_for_fill(const Path& path, const Transform& to_page, const PageBox& box) {
    Path out;
    if (!finite(to_page)) return out;
    const Sides s{to_page, box};
    for (Sub& sub : split(path, s)) {
        if (sub.segs.empty()) continue;
        // A closed polygon: the last vertex leads back to the start.
        std::vector<Seg> poly = std::move(sub.segs);
        if (!(poly.back().to == sub.start)) poly.push_back({false, {}, {}, sub.start});
        for (int k = 0; k < 4 && !poly.empty(); ++k) {
            std::vector<Seg> next;
            next.reserve(poly.size() + 4);
            Point from = poly.back().to;
            for (const Seg& g : poly) {
                const double v0 = s.val(k, from), v1 = s.val(k, g.to);
                const bool in0 = v0 >= 0, in1 = v1 >= 0;
                if (g.curve || (in0 && in1)) {
                    next.push_back(g);  // curves kept whole lie inside every side
                } else if (in0 || in1) {
                    next.push_back({false, {}, {}, lerp(from, g.to, v0 / (v0 - v1))});
                    if (in1) next.push_back(g);
                }
                from = g.to;
            }
            poly = std::move(next);
        }
        if (poly.size() < 2) continue;
        const Point& p0 = poly.back().to;
        out.push_back(PathElement::move_to(p0.x, p0.y));
        for (const Seg& g : poly) emit_seg(out, g);
        out.push_back(PathElement::close());
    }
    return out;
}

Path cut_for_stroke(const Path& path, const Transform& to_page, const PageBox& box, std::vector<double>* starts) {
    Path out;
    if (starts) starts->clear();
    if (!finite(to_page)) return out;
    const Sides s{to_page, box};
    for (Sub& sub : split(path, s)) {
        if (sub.segs.empty()) {
            // A lone point: its caps may still show.
            if (s.inside(sub.start)) {
                out.push_back(PathElement::move_to(sub.start.x, sub.start.y));
                if (starts) starts->push_back(0.0);
            }
            continue;
        }
        std::vector<Seg> segs = std::move(sub.segs);
        const bool appended = sub.closed && !(segs.back().to == sub.start);
        if (appended) segs.push_back({false, {}, {}, sub.start});
        std::vector<Sub> pieces;
        std::vector<double> at;  // per piece: distance along the subpath to its start
        bool open = false, cut = false;
        Point from = sub.start;
        double walked = 0;
        for (const Seg& g : segs) {
            const double len = seg_length(from, g);
            if (g.curve) {
                if (!open) pieces.push_back({from, {}, false}), at.push_back(walked), open = true;
                pieces.back().segs.push_back(g);
                from = g.to;
                walked += len;
                continue;
            }
            double t0 = 0, t1 = 1;
            bool keep = true;
            for (int k = 0; k < 4 && keep; ++k) {
                const double v0 = s.val(k, from), v1 = s.val(k, g.to);
                if (v0 < 0 && v1 < 0) keep = false;
                else if (v0 < 0) t0 = std::max(t0, v0 / (v0 - v1));
                else if (v1 < 0) t1 = std::min(t1, v0 / (v0 - v1));
                else if (!(v0 >= 0 && v1 >= 0)) keep = false;  // NaN
            }
            if (!keep || t0 > t1) {
                open = false, cut = true;
            } else {
                if (t0 > 0) open = false, cut = true;
                if (!open) {
                    pieces.push_back({lerp(from, g.to, t0), {}, false});
                    at.push_back(walked + t0 * len);
                    open = true;
                }
                pieces.back().segs.push_back({false, {}, {}, lerp(from, g.to, t1)});
                if (t1 < 1) open = false, cut = true;
            }
            from = g.to;
            walked += len;
        }
        if (sub.closed && !cut && pieces.size() == 1) {
            pieces[0].closed = true;
            if (appended) pieces[0].segs.pop_back();
        } else if (!starts && sub.closed && pieces.size() > 1 && pieces.front().start == sub.start &&
                   pieces.back().segs.back().to == sub.start) {
            // The cut pieces meet at the start: join them there so the corner keeps its join
            // (not for dashes, whose pattern starts again there).
            Sub& last = pieces.back();
            last.segs.insert(last.segs.end(), pieces.front().segs.begin(), pieces.front().segs.end());
            pieces.erase(pieces.begin());
            at.erase(at.begin());
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Sub& p = pieces[i];
            if (starts) starts->push_back(at[i]);
            out.push_back(PathElement::move_to(p.start.x, p.start.y));
            for (const Seg& g : p.segs) emit_seg(out, g);
            if (p.closed) out.push_back(PathElement::close());
        }
    }
    return out;
}

std::vector<Path> split_at_moves(const Path& path) {
    std::vector<Path> out;
    for (const PathElement& e : path) {
        if (e.tag == PathTag::MoveTo || out.empty()) out.emplace_back();
        out.back().push_back(e);
    }
    return out;
}

double dash_offset(const std::vector<float>& dash, double along) {
    double period = 0;
    for (float v : dash) {
        if (!(v >= 0)) return 0;
        period += v;
    }
    if (dash.size() % 2) period *= 2;
    if (!(period > 0) || !std::isfinite(period) || !std::isfinite(along)) return 0;
    const double r = std::fmod(along, period);
    return r < 0 ? r + period : r;
}

}  // namespace quillmar::core

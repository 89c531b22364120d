/*
 * Records glyph outlines from HarfBuzz once and replays them as raster paths or bounding boxes.
 * record drives text::draw_outline into a Recorder, which appends verbs and font-unit points to a
 * GlyphOutline, then notes whether drawing begins with a move and the box of every point.
 * FontCache and GlyphCache each hold a mutex-guarded map that creates an entry on first request
 * and keeps it for the cache's lifetime. glyph_path and glyph_bounds scale recorded points by size
 * / upem through pen_x and pen_y, so paths and boxes agree to the float.
 */
#include "render_raster/glyph.hpp"

#include <hb.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "text/outline.hpp"

namespace quillmar::render_raster {

namespace {

// Both the live pen and the replay map points with these, so a replayed
// outline gives the very same floats.
inline float pen_x(const GlyphPen& p, float x) { return p.ox + x * p.k; }
// The sign flip turns the font's y-up units into y-down output: with oy = 100, k = 0.01 (size 10,
// upem 1000), y = 700 maps to 93.
inline float pen_y(const GlyphPen& p, float y) { return p.oy - y * p.k; }

// Keeps HarfBuzz's font-unit outline for replay.
class Recorder final : public text::OutlineSink {
public:
    explicit Recorder(GlyphOutline& o) : o_(o) {}
    void move_to(float x, float y) override { add(Verb::Move, {x, y}); }
    void line_to(float x, float y) override { add(Verb::Line, {x, y}); }
    void quad_to(float cx, float cy, float x, float y) override { add(Verb::Quad, {cx, cy, x, y}); }
    void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) override {
        add(Verb::Cubic, {c1x, c1y, c2x, c2y, x, y});
    }
    void close() override { o_.verbs.push_back(Verb::Close); }

private:
    void add(Verb v, std::initializer_list<float> pts) {
        o_.verbs.push_back(v);
        o_.pts.insert(o_.pts.end(), pts);
    }
    GlyphOutline& o_;
};

// upem is taken before the glyph-count check, so an absent glyph still carries the face's scale,
// with present left false.
void record(hb_font_t* font, uint32_t gid, GlyphOutline& out) {
    hb_face_t* face = hb_font_get_face(font);
    out.upem = float(hb_face_get_upem(face));
    if (gid >= hb_face_get_glyph_count(face)) return;
    out.present = true;
    Recorder rec(out);
    text::draw_outline(font, gid, rec);
    // Only the first verb other than Close decides: a Line, Quad or Cubic there makes the builder
    // start at (0, 0), a point not in pts, so the box cannot be trusted.
    for (Verb v : out.verbs) {
        if (v == Verb::Close) continue;
        out.bounded = v == Verb::Move;
        break;
    }
    // Control points are included, and a Bezier curve stays within the hull of its control points,
    // so the box holds the whole outline.
    for (std::size_t i = 0; i + 1 < out.pts.size(); i += 2) {
        const float x = out.pts[i], y = out.pts[i + 1];
        if (i == 0) out.x0 = out.x1 = x, out.y0 = out.y1 = y;
        out.x0 = std::min(out.x0, x), out.x1 = std::max(out.x1, x);
        out.y0 = std::min(out.y0, y), out.y1 = std::max(out.y1, y);
    }
}

}  // namespace

hb_font_t* FontCache::get(const core::FontData& font) {
    std::lock_guard<std::mutex> g(mutex_);
    auto key = std::make_pair(static_cast<const void*>(font.data.get()), font.index);
    auto it = fonts_.find(key);
    // The face is parsed only on a miss, under the lock, so concurrent first requests for one font
    // parse it once.
    if (it == fonts_.end()) it = fonts_.emplace(key, text::open_face(font)).first;
    return it->second->font;
}

const GlyphOutline& GlyphCache::get(hb_font_t* font, uint32_t gid) {
    std::lock_guard<std::mutex> g(mutex_);
    // operator[] inserts an empty slot on first lookup; recording under the lock means one glyph
    // is recorded once. The outline sits behind a unique_ptr, so the returned reference does not
    // move as the map grows.
    auto& slot = outlines_[{font, gid}];
    if (!slot) {
        auto o = std::make_unique<GlyphOutline>();
        record(font, gid, *o);
        slot = std::move(o);
    }
    return *slot;
}

std::optional<RasterPath> glyph_path(const GlyphOutline& o, float size, float ox, float oy) {
    if (!o.present) return std::nullopt;
    GlyphPen pen;
    pen.ox = ox;
    pen.oy = oy;
    // For size 12 and upem 2048, k is about 0.00586 points per font unit.
    pen.k = size / o.upem;
    PathBuilder& b = pen.builder;
    // p walks pts in step with the verbs: Move and Line take 2 floats, Quad 4, Cubic 6, Close
    // none, the layout Recorder stored.
    const float* p = o.pts.data();
    for (Verb v : o.verbs) {
        switch (v) {
            case Verb::Move: b.move_to(pen_x(pen, p[0]), pen_y(pen, p[1])), p += 2; break;
            case Verb::Line: b.line_to(pen_x(pen, p[0]), pen_y(pen, p[1])), p += 2; break;
            case Verb::Quad:
                b.quad_to(pen_x(pen, p[0]), pen_y(pen, p[1]), pen_x(pen, p[2]), pen_y(pen, p[3]));
                p += 4;
                break;
            case Verb::Cubic:
                b.cubic_to(pen_x(pen, p[0]), pen_y(pen, p[1]), pen_x(pen, p[2]), pen_y(pen, p[3]), pen_x(pen, p[4]),
                           pen_y(pen, p[5]));
                p += 6;
                break;
            case Verb::Close: b.close(); break;
        }
    }
    if (b.points() <= 1) return std::nullopt;
    return b.finish();
}

// Records afresh on every call, without GlyphCache.
std::optional<RasterPath> glyph_path(hb_font_t* font, uint32_t gid, float size, float ox, float oy) {
    GlyphOutline o;
    record(font, gid, o);
    return glyph_path(o, size, ox, oy);
}

bool glyph_bounds(const GlyphOutline& o, float size, float ox, float oy, double& x0, double& y0, double& x1,
                  double& y1) {
    // An unbounded outline would gain the builder's (0, 0), which the recorded box omits, so no
    // box is given.
    if (!o.present || o.pts.empty() || !o.bounded) return false;
    GlyphPen pen;
    pen.ox = ox;
    pen.oy = oy;
    pen.k = size / o.upem;
    // The pen map is monotonic in each axis, so the corners of the font-unit
    // box bound every mapped point.
    const double ax = pen_x(pen, o.x0), bx = pen_x(pen, o.x1);
    const double ay = pen_y(pen, o.y0), by = pen_y(pen, o.y1);
    x0 = std::min(ax, bx), x1 = std::max(ax, bx);
    y0 = std::min(ay, by), y1 = std::max(ay, by);
    // Huge sizes or origins can overflow the float mapping; such boxes are rejected.
    return std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1);
}

}  // namespace quillmar::render_raster

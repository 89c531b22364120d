#include "render_raster/glyph.hpp"

#include <hb.h>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"

namespace quillmar::render_raster {

namespace {

// Both the live pen and the replay map points with these, so a replayed
// outline gives the very same floats.
inline float pen_x(const GlyphPen& p, float x) { return p.ox + x * p.k; }
inline float pen_y(const GlyphPen& p, float y) { return p.oy - y * p.k; }

GlyphOutline& rec_of(void* data) { return *static_cast<GlyphOutline*>(data); }

void rec_move(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    GlyphOutline& o = rec_of(data);
    o.verbs.push_back(Verb::Move);
    o.pts.insert(o.pts.end(), {x, y});
}
void rec_line(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    GlyphOutline& o = rec_of(data);
    o.verbs.push_back(Verb::Line);
    o.pts.insert(o.pts.end(), {x, y});
}
void rec_quad(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
    GlyphOutline& o = rec_of(data);
    o.verbs.push_back(Verb::Quad);
    o.pts.insert(o.pts.end(), {cx, cy, x, y});
}
void rec_cubic(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
               float y, void*) {
    GlyphOutline& o = rec_of(data);
    o.verbs.push_back(Verb::Cubic);
    o.pts.insert(o.pts.end(), {c1x, c1y, c2x, c2y, x, y});
}
void rec_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) { rec_of(data).verbs.push_back(Verb::Close); }

hb_draw_funcs_t* draw_funcs() {
    static hb_draw_funcs_t* funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, rec_move, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(f, rec_line, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(f, rec_quad, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(f, rec_cubic, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(f, rec_close, nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

void record(hb_font_t* font, uint32_t gid, GlyphOutline& out) {
    hb_face_t* face = hb_font_get_face(font);
    out.upem = float(hb_face_get_upem(face));
    if (gid >= hb_face_get_glyph_count(face)) return;
    out.present = true;
#if HB_VERSION_ATLEAST(7, 0, 0)
    hb_font_draw_glyph(font, gid, draw_funcs(), &out);
#else
    hb_font_get_glyph_shape(font, gid, draw_funcs(), &out);
#endif
    for (Verb v : out.verbs) {
        if (v == Verb::Close) continue;
        out.bounded = v == Verb::Move;
        break;
    }
    for (std::size_t i = 0; i + 1 < out.pts.size(); i += 2) {
        const float x = out.pts[i], y = out.pts[i + 1];
        if (i == 0) out.x0 = out.x1 = x, out.y0 = out.y1 = y;
        out.x0 = std::min(out.x0, x), out.x1 = std::max(out.x1, x);
        out.y0 = std::min(out.y0, y), out.y1 = std::max(out.y1, y);
    }
}

}  // namespace

FontCache::~FontCache() {
    for (auto& kv : fonts_) hb_font_destroy(kv.second);
}

hb_font_t* FontCache::get(const core::FontData& font) {
    const std::vector<uint8_t>* bytes = font.data.get();
    std::lock_guard<std::mutex> g(mutex_);
    auto key = std::make_pair(static_cast<const void*>(bytes), font.index);
    auto it = fonts_.find(key);
    if (it != fonts_.end()) return it->second;
    if (!bytes || bytes->empty() || bytes->size() > 0x7fffffffu) throw core::InternalError("invalid font data");
    // The scene keeps the bytes alive for the whole render, so the blob borrows them.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes->data()), unsigned(bytes->size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, font.index);
    hb_blob_destroy(blob);
    if (hb_face_get_glyph_count(face) == 0) {
        hb_face_destroy(face);
        throw core::InternalError("invalid font data");
    }
    hb_font_t* f = hb_font_create(face);
    hb_face_destroy(face);
    unsigned upem = hb_face_get_upem(hb_font_get_face(f));
    hb_font_set_scale(f, int(upem), int(upem));
    hb_font_make_immutable(f);
    fonts_.emplace(key, f);
    return f;
}

const GlyphOutline& GlyphCache::get(hb_font_t* font, uint32_t gid) {
    std::lock_guard<std::mutex> g(mutex_);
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
    pen.k = size / o.upem;
    PathBuilder& b = pen.builder;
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

std::optional<RasterPath> glyph_path(hb_font_t* font, uint32_t gid, float size, float ox, float oy) {
    GlyphOutline o;
    record(font, gid, o);
    return glyph_path(o, size, ox, oy);
}

bool glyph_bounds(const GlyphOutline& o, float size, float ox, float oy, double& x0, double& y0, double& x1,
                  double& y1) {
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
    return std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1);
}

}  // namespace quillmar::render_raster

#include "render_raster/glyph.hpp"

#include <hb.h>

#include "core/errors.hpp"

namespace quillmar::render_raster {

namespace {

GlyphPen& pen_of(void* data) { return *static_cast<GlyphPen*>(data); }

void pen_move(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    GlyphPen& p = pen_of(data);
    p.builder.move_to(p.ox + x * p.k, p.oy - y * p.k);
}
void pen_line(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    GlyphPen& p = pen_of(data);
    p.builder.line_to(p.ox + x * p.k, p.oy - y * p.k);
}
void pen_quad(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
    GlyphPen& p = pen_of(data);
    p.builder.quad_to(p.ox + cx * p.k, p.oy - cy * p.k, p.ox + x * p.k, p.oy - y * p.k);
}
void pen_cubic(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
               float y, void*) {
    GlyphPen& p = pen_of(data);
    p.builder.cubic_to(p.ox + c1x * p.k, p.oy - c1y * p.k, p.ox + c2x * p.k, p.oy - c2y * p.k, p.ox + x * p.k,
                       p.oy - y * p.k);
}
void pen_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) { pen_of(data).builder.close(); }

hb_draw_funcs_t* draw_funcs() {
    static hb_draw_funcs_t* funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, pen_move, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(f, pen_line, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(f, pen_quad, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(f, pen_cubic, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(f, pen_close, nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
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

std::optional<RasterPath> glyph_path(hb_font_t* font, uint32_t gid, float size, float ox, float oy) {
    hb_face_t* face = hb_font_get_face(font);
    if (gid >= hb_face_get_glyph_count(face)) return std::nullopt;
    GlyphPen pen;
    pen.ox = ox;
    pen.oy = oy;
    pen.k = size / float(hb_face_get_upem(face));
#if HB_VERSION_ATLEAST(7, 0, 0)
    hb_font_draw_glyph(font, gid, draw_funcs(), &pen);
#else
    hb_font_get_glyph_shape(font, gid, draw_funcs(), &pen);
#endif
    if (pen.builder.points() <= 1) return std::nullopt;
    return pen.builder.finish();
}

}  // namespace quillmar::render_raster

/*
 * Turns HarfBuzz outline drawing into calls on an OutlineSink. One set of draw callbacks is built
 * on first use and frozen. Each callback casts HarfBuzz's draw_data back to the sink given to
 * draw_outline and forwards the coordinates unchanged, so the sink sees the font's own scale.
 * draw_outline chooses the HarfBuzz entry point by library version at compile time.
 */
#include "text/outline.hpp"

namespace quillmar::text {
namespace {

// draw_data is always the address of the OutlineSink passed to draw_outline, so this cast restores
// its real type.
OutlineSink& sink_of(void* data) {
    return *static_cast<OutlineSink*>(data);
}

void d_move(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    sink_of(data).move_to(x, y);
}
void d_line(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    sink_of(data).line_to(x, y);
}
void d_quad(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
    sink_of(data).quad_to(cx, cy, x, y);
}
void d_cubic(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
             float y, void*) {
    sink_of(data).cubic_to(c1x, c1y, c2x, c2y, x, y);
}
void d_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
    sink_of(data).close();
}

// Built once and immutable, so every thread may draw with it.
hb_draw_funcs_t* draw_funcs() {
    static hb_draw_funcs_t* const funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, d_move, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(f, d_line, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(f, d_quad, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(f, d_cubic, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(f, d_close, nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

}  // namespace

void draw_outline(hb_font_t* font, uint32_t gid, OutlineSink& sink) {
#if HB_VERSION_ATLEAST(7, 0, 0)
    hb_font_draw_glyph(font, gid, draw_funcs(), &sink);
#else
    hb_font_get_glyph_shape(font, gid, draw_funcs(), &sink);
#endif
}

}  // namespace quillmar::text

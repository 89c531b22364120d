// Glyph outlines through HarfBuzz draw callbacks, shared by the math engine and
// the raster renderer.
#pragma once
#include <hb.h>

#include <cstdint>

namespace quillmar::text {

// Receives one glyph outline in the font's scale (font units for faces from
// open_face), y up, in drawing order.
class OutlineSink {
public:
    virtual void move_to(float x, float y) = 0;
    virtual void line_to(float x, float y) = 0;
    virtual void quad_to(float cx, float cy, float x, float y) = 0;
    virtual void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) = 0;
    virtual void close() = 0;

protected:
    ~OutlineSink() = default;
};

// Feeds the outline of glyph gid to sink; nothing for a glyph without outline.
void draw_outline(hb_font_t* font, uint32_t gid, OutlineSink& sink);

}  // namespace quillmar::text

// Glyph outlines through HarfBuzz, for filling text nodes as paths.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/scene.hpp"
#include "render_raster/raster.hpp"

struct hb_font_t;

namespace quillmar::render_raster {

// HarfBuzz fonts keyed by the identity of the font file buffer and the face
// index, created on first use and shared by all bands of one render.
class FontCache {
public:
    FontCache() = default;
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;
    ~FontCache();
    // Throws core::InternalError "invalid font data" when the bytes do not parse.
    hb_font_t* get(const core::FontData& font);

private:
    std::mutex mutex_;
    std::map<std::pair<const void*, uint32_t>, hb_font_t*> fonts_;
};

// Receives a glyph outline given in points with y up and builds the path at
// pen origin (ox, oy): each point (x, y) becomes (ox + x, oy - y).
struct GlyphPen {
    PathBuilder builder;
    float ox = 0, oy = 0;
    float k = 1;  // points per font unit
};

// The outline of glyph `gid` at `size` points with its origin at (ox, oy);
// none when the face lacks the glyph or the outline is empty.
std::optional<RasterPath> glyph_path(hb_font_t* font, uint32_t gid, float size, float ox, float oy);

}  // namespace quillmar::render_raster

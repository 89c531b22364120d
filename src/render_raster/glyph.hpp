// Glyph outlines through HarfBuzz, for filling text nodes as paths.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/scene.hpp"
#include "render_raster/raster.hpp"
#include "text/face.hpp"

namespace quillmar::render_raster {

// The text library's parsed faces used by one render, keyed by the identity of
// the font file buffer and the face index. Holding them keeps every hb_font_t
// alive (and its address unique) for the render, which GlyphCache keys on.
class FontCache {
public:
    FontCache() = default;
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;
    // Throws core::InternalError "invalid font data" when the bytes do not parse.
    hb_font_t* get(const core::FontData& font);

private:
    std::mutex mutex_;
    std::map<std::pair<const void*, uint32_t>, text::FaceRef> fonts_;
};

// Receives a glyph outline given in points with y up and builds the path at
// pen origin (ox, oy): each point (x, y) becomes (ox + x, oy - y).
struct GlyphPen {
    PathBuilder builder;
    float ox = 0, oy = 0;
    float k = 1;  // points per font unit
};

// One glyph's outline as the font gives it, in font units, so that every
// occurrence replays the same pen calls without asking the font again.
struct GlyphOutline {
    bool present = false;  // the face has this glyph id
    float upem = 1;
    std::vector<Verb> verbs;
    std::vector<float> pts;  // font units, x, y pairs in verb order
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bounds of pts (meaningless when pts is empty)
    bool bounded = true;  // false when drawing starts before any move (the builder then adds (0, 0))
};

// Outlines keyed by font and glyph id, for one render; safe to share between bands.
class GlyphCache {
public:
    const GlyphOutline& get(hb_font_t* font, uint32_t gid);

private:
    struct KeyHash {
        std::size_t operator()(const std::pair<hb_font_t*, uint32_t>& k) const {
            return std::hash<const void*>()(k.first) ^ (std::size_t(k.second) * 0x9E3779B97F4A7C15ull);
        }
    };
    std::mutex mutex_;
    std::unordered_map<std::pair<hb_font_t*, uint32_t>, std::unique_ptr<GlyphOutline>, KeyHash> outlines_;
};

// The outline of glyph `gid` at `size` points with its origin at (ox, oy);
// none when the face lacks the glyph or the outline is empty.
std::optional<RasterPath> glyph_path(hb_font_t* font, uint32_t gid, float size, float ox, float oy);
// The same from a recorded outline.
std::optional<RasterPath> glyph_path(const GlyphOutline& outline, float size, float ox, float oy);

// Bounds in local points of every outline point of a glyph drawn at (ox, oy);
// false when the outline has no point or the bounds are not finite.
bool glyph_bounds(const GlyphOutline& outline, float size, float ox, float oy, double& x0, double& y0, double& x1,
                  double& y1);

}  // namespace quillmar::render_raster

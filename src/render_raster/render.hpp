// The raster renderer: a finished Scene to one premultiplied RGBA8 pixmap,
// banded over the worker pool for large busy rasters.
#pragma once
#include <atomic>
#include <cstdint>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/scene.hpp"
#include "render_raster/raster.hpp"

struct hb_font_t;

namespace quillmar::render_raster {

class FontCache;    // HarfBuzz fonts of one render (glyph.hpp)
class GlyphCache;   // glyph outlines of one render (glyph.hpp)
struct GlyphOutline;

// One marker shape rasterised at the 64 sub-pixel phases (index px + 8 * py).
struct StampTiles {
    std::vector<Pixmap> fill;    // 64 tiles
    std::vector<Pixmap> stroke;  // 64 tiles, or empty
    uint32_t tile_width = 0;
    float cx = 0, cy = 0;  // marker centre inside a phase-0 tile
    // Per tile and row, the first and one-past-last column with any coverage,
    // so blits skip the transparent margin: [(k * height + row) * 2].
    std::vector<uint16_t> fill_spans, stroke_spans;
};

struct ImageKey {
    const void* pixels;  // identity of the shared pixel buffer
    uint32_t width, height;
    bool operator==(const ImageKey&) const = default;
};
struct ImageKeyHash {
    std::size_t operator()(const ImageKey& k) const {
        std::size_t h = std::hash<const void*>()(k.pixels);
        h ^= (std::size_t(k.width) * 0x9E3779B97F4A7C15ull) + (h << 6) + (h >> 2);
        h ^= (std::size_t(k.height) * 0xC2B2AE3D27D4EB4Full) + (h << 6) + (h >> 2);
        return h;
    }
};

// Increasing u32 indices held as LEB128 gaps in fixed blocks: about a byte an
// index for a band's share of a large scatter, where a plain list takes four
// and its doubling growth up to eight.
class IndexStream {
public:
    // i must exceed every index pushed before.
    void push(uint32_t i) {
        uint64_t gap = uint64_t(i) + 1 - next_;
        next_ = uint64_t(i) + 1;
        if (blocks_.empty() || used_.back() + 5 > BLOCK) {
            blocks_.push_back(std::make_unique<uint8_t[]>(BLOCK));
            used_.push_back(0);
        }
        uint8_t* d = blocks_.back().get() + used_.back();
        uint32_t n = 0;
        while (gap >= 0x80) d[n++] = uint8_t(gap | 0x80), gap >>= 7;
        d[n++] = uint8_t(gap);
        used_.back() += n;
        ++count_;
    }
    std::size_t size() const { return count_; }

    class Reader {
    public:
        explicit Reader(const IndexStream& s) : s_(s) {}
        // Up to n next indices into out; 0 at the end.
        std::size_t read(uint32_t* out, std::size_t n) {
            std::size_t got = 0;
            while (got < n && block_ < s_.blocks_.size()) {
                const uint8_t* d = s_.blocks_[block_].get();
                const uint32_t end = s_.used_[block_];
                while (got < n && pos_ < end) {
                    uint64_t gap = 0;
                    for (int shift = 0;; shift += 7) {
                        const uint8_t b = d[pos_++];
                        gap |= uint64_t(b & 0x7F) << shift;
                        if (!(b & 0x80)) break;
                    }
                    next_ += gap;
                    out[got++] = uint32_t(next_ - 1);
                }
                if (pos_ == end) ++block_, pos_ = 0;
            }
            return got;
        }

    private:
        const IndexStream& s_;
        std::size_t block_ = 0;
        uint32_t pos_ = 0;
        uint64_t next_ = 0;
    };

private:
    static constexpr uint32_t BLOCK = 1u << 13;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    std::vector<uint32_t> used_;
    uint64_t next_ = 0;  // last index pushed + 1
    std::size_t count_ = 0;
};

// Built once per banded render and read by every band.
struct RenderCache {
    std::unordered_map<const core::MarkersNode*, StampTiles> stamps;
    std::unordered_map<ImageKey, Pixmap, ImageKeyHash> images;
    // Band geometry of the render, and for each stamped node the centres whose
    // tiles can reach each band (in node order), so a band does not walk them all.
    uint32_t rows_per_band = 0, bands = 0, height = 0;
    // Centres are sorted in `parts` runs of the node at once; stream p * bands + k
    // holds run p's centres whose tiles first reach band k.
    struct BandStreams {
        std::size_t parts = 1;
        std::vector<IndexStream> streams;
    };
    std::unordered_map<const core::MarkersNode*, BandStreams> band_centres;
    // Long paths flattened once instead of once per band.
    struct PreparedNode {
        std::shared_ptr<const Prepared> fill, stroke;
    };
    std::unordered_map<const core::PathNode*, PreparedNode> paths;
    // Text nodes with their fonts and glyph outlines looked up once, and the
    // local bounds of all their outline points, so a band skips text it cannot show.
    struct TextPlan {
        bool bounded = true;
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        std::vector<hb_font_t*> fonts;             // per run (null for a run without glyphs)
        std::vector<const GlyphOutline*> glyphs;  // every glyph of every run, in order
    };
    std::unordered_map<const core::TextNode*, TextPlan> texts;
    // For each top-level node and each child of every group, the first and
    // last band it can reach (text and paths by their bounds, a group by its
    // children's; any other node every band), so a band passes over the rest.
    std::vector<std::pair<uint32_t, uint32_t>> root_bands;
    std::unordered_map<const core::Group*, std::vector<std::pair<uint32_t, uint32_t>>> group_bands;
};

// Paths with at least this many elements are prepared once per banded render.
inline constexpr std::size_t PREPARE_MIN_ELEMENTS = 512;


// What a node drawing needs besides the target: the optional cache and the
// render's font handles.
struct RenderCtx {
    const RenderCache* cache = nullptr;
    FontCache* fonts = nullptr;
    GlyphCache* glyphs = nullptr;
    uint32_t band = 0;  // index of the band being drawn
    // Bytes of group clip masks and layers alive at once, over all bands.
    std::atomic<uint64_t>* group_bytes = nullptr;
    // Glyphs built as paths one by one and filled by fill_path: the reference
    // the streamed glyph fill is checked against.
    bool reference_glyphs = false;
};

inline constexpr uint64_t BAND_MIN_PIXELS = 250000;
inline constexpr uint64_t BAND_MIN_WORK = 400000;
inline constexpr uint32_t BAND_ROWS = 32;
inline constexpr double RASTER_LIMIT_BYTES = 4e9;
// Clip masks and opacity layers of nested groups are each as large as the band
// they are drawn in; this bounds what they may hold at once in one render.
inline constexpr double GROUP_LIMIT_BYTES = 4e9;
inline constexpr uint32_t MAX_RASTER_WIDTH = 1u << 29;
inline constexpr double IMAGE_MAX_PIXELS = 16000000.0;

// Raster size for a scene at a scale (the scale falls back to 1 when not
// finite and positive).
std::pair<uint32_t, uint32_t> raster_size(const core::Scene& scene, double scale);

// Renders the whole scene. Throws core::ValueError with the size messages.
// reference_glyphs draws text by the slow per-glyph path (for checks).
Pixmap render_pixmap(const core::Scene& scene, bool transparent, double scale, bool reference_glyphs = false);

uint64_t scene_work(const std::vector<core::Node>& nodes, const core::Transform& t);
// With fonts and glyphs given, text nodes get their plans too.
void build_render_cache(const std::vector<core::Node>& nodes, const core::Transform& t, RenderCache& cache,
                        FontCache* fonts = nullptr, GlyphCache* glyphs = nullptr);
void render_node(Canvas target, const core::Node& node, const core::Transform& t, const Mask* mask,
                 const RenderCtx& ctx);

std::optional<RasterPath> to_raster_path(const core::Path& path);
RasterStroke to_raster_stroke(const core::StrokeStyle& s);
// Target pixel size of an image drawn into rect (x0, y0, x1, y1) under t.
std::pair<uint32_t, uint32_t> image_target_size(const core::ImageNode& node, const core::Transform& t);
// The image as a premultiplied pixmap of the requested size, resampled if needed.
std::optional<Pixmap> image_pixmap(const core::ImageData& image, uint32_t width, uint32_t height);

RasterAffine to_affine(const core::Transform& t);
Paint paint_of(core::Color c);

// Marker stamping.
void render_markers(Canvas target, const core::MarkersNode& node, const core::Transform& t, const Mask* mask,
                    const RenderCtx& ctx);
std::optional<StampTiles> build_stamp_tiles(const RasterPath& shape, const std::optional<Paint>& fill,
                                            const std::optional<std::pair<Paint, RasterStroke>>& stroke,
                                            RasterFill rule, bool has_colors, const core::Transform& t);
// Integer source-over of one tile at (x, y); tint is (R, G, B, A) or null;
// spans (optional) bound the covered columns of each tile row.
void blit_tile(uint8_t* target, uint32_t width, uint32_t height, const Pixmap& tile, int32_t x, int32_t y,
               const Mask* mask, const core::Color* tint, const uint16_t* spans = nullptr);
// Fills the centre buckets of a stamped node for the render's bands.
void bucket_centres(const core::MarkersNode& node, const StampTiles& tiles, const core::Transform& t,
                    RenderCache& cache);

}  // namespace quillmar::render_raster

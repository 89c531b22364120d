// Marker stamping: a MarkersNode's shape rasterised once at 64 sub-pixel phases,
// then copied to every centre with an integer blit.
#include <algorithm>
#include <cmath>
#include <limits>

#include "render_raster/render.hpp"

namespace quillmar::render_raster {

namespace {

inline uint32_t div255(uint32_t v) { return (v + 127) / 255; }

// Round half away from zero, saturating to i32 (NaN gives 0). Done by hand:
// without SSE4.1 std::round is a library call, and this runs per marker and band.
int32_t round_i32(float v) {
    if (std::fabs(v) < 2147483520.0f) {
        int32_t i = int32_t(v);  // truncates; v - i is exact
        float rest = v - float(i);
        if (rest >= 0.5f) ++i;
        else if (rest <= -0.5f) --i;
        return i;
    }
    if (std::isnan(v)) return 0;
    return v > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
}

// Float to int, saturating, for tile extents.
int64_t sat_i64(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18f) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18f) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// Eighths of a pixel: round((v - floor(v)) * 8) mod 8, half away from zero.
uint32_t phase(float v) {
    if (!std::isfinite(v)) return 0;
    float fl;
    if (std::fabs(v) < 8388608.0f) {
        int32_t i = int32_t(v);
        if (float(i) > v) --i;
        fl = float(i);
    } else {
        fl = v;  // no fraction left at this magnitude
    }
    float x = (v - fl) * 8.0f;  // in [0, 8)
    uint32_t r = uint32_t(x);
    if (x - float(r) >= 0.5f) ++r;
    return r % 8;
}

std::vector<uint16_t> tile_spans(const std::vector<Pixmap>& tiles) {
    std::vector<uint16_t> spans;
    for (const Pixmap& t : tiles) {
        for (uint32_t row = 0; row < t.height; ++row) {
            const uint8_t* p = t.data.data() + std::size_t(row) * t.width * 4;
            uint32_t first = t.width, last = 0;
            for (uint32_t col = 0; col < t.width; ++col)
                if (p[col * 4 + 3]) {
                    first = std::min(first, col);
                    last = col + 1;
                }
            if (first > last) first = last = 0;
            spans.push_back(uint16_t(first));
            spans.push_back(uint16_t(last));
        }
    }
    return spans;
}

}  // namespace

std::optional<StampTiles> build_stamp_tiles(const RasterPath& shape, const std::optional<Paint>& fill,
                                            const std::optional<std::pair<Paint, RasterStroke>>& stroke,
                                            RasterFill rule, bool has_colors, const core::Transform& t) {
    const RasterAffine lin{float(t.a), float(t.b), float(t.c), float(t.d), 0, 0};
    auto moved = shape.transformed(lin);
    if (!moved) return std::nullopt;
    // The margin holds the anti-aliased edge, the sub-pixel phase and the part of
    // the stroke that lies outside the shape; without the latter, strokes wider
    // than about a pixel would be cut flat at the tile border.
    float margin = 1.5f;
    if (stroke) {
        const RasterStroke& st = stroke->second;
        double w = std::fabs(double(st.width));
        if (std::isfinite(w) && w > 0) {
            double reach = 1.0;
            if (st.join == RasterJoin::Miter) reach = std::max<double>(reach, st.miter_limit);
            if (st.cap == RasterCap::Square) reach = std::max(reach, std::sqrt(2.0));
            // largest stretch of the linear part bounds how far the outline moves
            double stretch = std::sqrt(t.a * t.a + t.b * t.b + t.c * t.c + t.d * t.d);
            double extra = 0.5 * w * reach * stretch;
            margin += extra < 1e6 ? float(extra) : 1e6f;
        }
    }
    const int64_t ox = sat_i64(std::floor(moved->left - margin));
    const int64_t oy = sat_i64(std::floor(moved->top - margin));
    const int64_t tw = sat_i64(std::ceil(moved->right + margin)) - ox;
    const int64_t th = sat_i64(std::ceil(moved->bottom + margin)) - oy;
    if (tw < 1 || tw > 96 || th < 1 || th > 96) return std::nullopt;

    StampTiles tiles;
    tiles.tile_width = uint32_t(tw);
    tiles.cx = float(-ox);
    tiles.cy = float(-oy);
    std::optional<Paint> tile_fill = has_colors ? std::optional<Paint>(Paint{1, 1, 1, 1}) : fill;
    const bool separate_stroke = has_colors && stroke.has_value();
    auto blank = [&] {
        Pixmap p;
        p.width = uint32_t(tw);
        p.height = uint32_t(th);
        p.data.assign(std::size_t(tw) * std::size_t(th) * 4, 0);
        return p;
    };
    tiles.fill.reserve(64);
    if (separate_stroke) tiles.stroke.reserve(64);
    for (int py = 0; py < 8; ++py) {
        for (int px = 0; px < 8; ++px) {
            Pixmap tile = blank();
            Canvas c{tile.data.data(), tile.width, tile.height};
            const RasterAffine m{float(t.a), float(t.b), float(t.c), float(t.d), float(px) * 0.125f - float(ox),
                                 float(py) * 0.125f - float(oy)};
            if (tile_fill) fill_path(c, shape, *tile_fill, rule, m, nullptr);
            if (stroke) {
                if (separate_stroke) {
                    Pixmap st = blank();
                    stroke_path(Canvas{st.data.data(), st.width, st.height}, shape, stroke->first, stroke->second, m,
                                nullptr);
                    tiles.stroke.push_back(std::move(st));
                } else {
                    stroke_path(c, shape, stroke->first, stroke->second, m, nullptr);
                }
            }
            tiles.fill.push_back(std::move(tile));
        }
    }
    tiles.fill_spans = tile_spans(tiles.fill);
    tiles.stroke_spans = tile_spans(tiles.stroke);
    return tiles;
}

void blit_tile(uint8_t* target, uint32_t width, uint32_t height, const Pixmap& tile, int32_t x, int32_t y,
               const Mask* mask, const core::Color* tint, const uint16_t* spans) {
    const int64_t tw = tile.width, th = tile.height;
    const int64_t c0 = std::max<int64_t>(0, -int64_t(x)), c1 = std::min<int64_t>(tw, int64_t(width) - x);
    const int64_t r0 = std::max<int64_t>(0, -int64_t(y)), r1 = std::min<int64_t>(th, int64_t(height) - y);
    if (c0 >= c1 || r0 >= r1) return;
    for (int64_t row = r0; row < r1; ++row) {
        int64_t a = c0, b = c1;
        if (spans) {
            a = std::max<int64_t>(a, spans[2 * row]);
            b = std::min<int64_t>(b, spans[2 * row + 1]);
            if (a >= b) continue;
        }
        const uint8_t* s = tile.data.data() + (std::size_t(row) * tw + std::size_t(a)) * 4;
        const std::size_t ty = std::size_t(y + row);
        uint8_t* t = target + (ty * width + std::size_t(x + a)) * 4;
        const uint8_t* mrow = mask ? mask->data.data() + ty * width + std::size_t(x + a) : nullptr;
        for (int64_t col = a; col < b; ++col, s += 4, t += 4) {
            const uint32_t sa = s[3];
            if (sa == 0) continue;
            uint32_t m = 255;
            if (mrow) {
                m = mrow[col - a];
                if (m == 0) continue;
            }
            uint32_t src[4];
            if (tint) {
                uint32_t e = sa * tint->a;
                if (e < 128) continue;
                e = div255(e);
                src[0] = div255(e * tint->r);
                src[1] = div255(e * tint->g);
                src[2] = div255(e * tint->b);
                src[3] = e;
            } else {
                if (sa == 255 && m == 255) {
                    t[0] = s[0], t[1] = s[1], t[2] = s[2], t[3] = s[3];
                    continue;
                }
                src[0] = s[0], src[1] = s[1], src[2] = s[2], src[3] = sa;
            }
            if (m < 255)
                for (int i = 0; i < 4; ++i) src[i] = div255(m * src[i]);
            const uint32_t q = 255 - src[3];
            const uint32_t oa = std::min<uint32_t>(255, src[3] + div255(t[3] * q));
            for (int i = 0; i < 3; ++i) t[i] = uint8_t(std::min<uint32_t>(oa, src[i] + div255(t[i] * q)));
            t[3] = uint8_t(oa);
        }
    }
}

void bucket_centres(const core::MarkersNode& node, const StampTiles& tiles, const core::Transform& t,
                    RenderCache& cache) {
    if (cache.bands <= 1 || cache.rows_per_band == 0) return;
    auto& buckets = cache.band_centres[&node];
    buckets.assign(cache.bands, {});
    const double th = tiles.fill.empty() ? 0.0 : double(tiles.fill[0].height);
    const double rows = cache.rows_per_band;
    // Band k draws with f reduced by k * rows, so its device y is the root's minus
    // that: a tile starting at Y - cy reaches the bands its rows overlap. Two
    // pixels of slack cover the rounding of the per-band position.
    for (std::size_t i = 0; i < node.centers.size(); ++i) {
        const core::Point& p = node.centers[i];
        const double Y = t.b * p.x + t.d * p.y + t.f;
        if (!std::isfinite(Y)) continue;
        const double top = Y - tiles.cy - 2.0, bottom = Y - tiles.cy + th + 2.0;
        if (bottom < 0 || top >= double(cache.height)) continue;
        const double k0 = std::max(0.0, std::floor(top / rows));
        const double k1 = std::min(double(cache.bands - 1), std::floor(bottom / rows));
        for (double k = k0; k <= k1; ++k) buckets[std::size_t(k)].push_back(uint32_t(i));
    }
}

void render_markers(Canvas target, const core::MarkersNode& node, const core::Transform& t, const Mask* mask,
                    const RenderCtx& ctx) {
    const RenderCache* cache = ctx.cache;
    auto shape = to_raster_path(node.shape);
    if (!shape) return;
    std::optional<Paint> fill;
    if (node.fill) fill = paint_of(*node.fill);
    std::optional<std::pair<Paint, RasterStroke>> stroke;
    if (node.stroke) stroke.emplace(paint_of(node.stroke->color), to_raster_stroke(*node.stroke));
    const RasterFill rule = node.fill_rule == core::FillRule::EvenOdd ? RasterFill::EvenOdd : RasterFill::NonZero;
    const std::vector<core::Color>* colors = node.colors ? &*node.colors : nullptr;

    if (node.centers.size() >= 64) {
        const StampTiles* tiles = nullptr;
        std::optional<StampTiles> own;
        const std::vector<uint32_t>* only = nullptr;
        if (cache) {
            auto it = cache->stamps.find(&node);
            if (it != cache->stamps.end()) tiles = &it->second;
            auto b = cache->band_centres.find(&node);
            if (b != cache->band_centres.end() && ctx.band < b->second.size()) only = &b->second[ctx.band];
        } else {
            own = build_stamp_tiles(*shape, fill, stroke, rule, colors != nullptr, t);
            if (own) tiles = &*own;
        }
        if (tiles) {
            const float target_w = float(target.width), target_h = float(target.height);
            const float tile_w = float(tiles->tile_width), tile_h = float(tiles->fill[0].height);
            const std::size_t th = tiles->fill[0].height;
            const std::size_t count = only ? only->size() : node.centers.size();
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t i = only ? (*only)[j] : j;
                const core::Point& p = node.centers[i];
                const float X = float(t.a * p.x + t.c * p.y + t.e);
                const float Y = float(t.b * p.x + t.d * p.y + t.f);
                // A centre mapped to a non-finite position has no pixel to land on.
                if (!std::isfinite(X) || !std::isfinite(Y)) continue;
                // Drop markers whose tile cannot reach this target.
                if (Y - tiles->cy > target_h + 1.0f || Y - tiles->cy + tile_h < -1.0f) continue;
                if (X - tiles->cx > target_w + 1.0f || X - tiles->cx + tile_w < -1.0f) continue;
                const uint32_t px = phase(X), py = phase(Y);
                const int32_t tx = round_i32(X - tiles->cx - float(px) * 0.125f);
                const int32_t ty = round_i32(Y - tiles->cy - float(py) * 0.125f);
                const std::size_t k = px + 8 * py;
                const uint16_t* fspans = tiles->fill_spans.data() + k * th * 2;
                if (colors) {
                    // A centre without its own colour falls back to the node fill.
                    const core::Color* tint = i < colors->size() ? &(*colors)[i] : (node.fill ? &*node.fill : nullptr);
                    if (tint)
                        blit_tile(target.data, target.width, target.height, tiles->fill[k], tx, ty, mask, tint, fspans);
                } else {
                    blit_tile(target.data, target.width, target.height, tiles->fill[k], tx, ty, mask, nullptr, fspans);
                }
                if (!tiles->stroke.empty())
                    blit_tile(target.data, target.width, target.height, tiles->stroke[k], tx, ty, mask, nullptr,
                              tiles->stroke_spans.data() + k * th * 2);
            }
            return;
        }
    }

    // Extent of one marker around its centre, to skip those that cannot touch
    // the target (every band walks every marker).
    std::optional<RasterPath> moved = shape->transformed({float(t.a), float(t.b), float(t.c), float(t.d), 0, 0});
    double reach = 2.0;
    if (stroke) {
        const double w = std::fabs(double(stroke->second.width));
        if (std::isfinite(w)) reach += 0.5 * w * 4.0 * std::sqrt(t.a * t.a + t.b * t.b + t.c * t.c + t.d * t.d);
        else moved.reset();
    }
    for (std::size_t i = 0; i < node.centers.size(); ++i) {
        const core::Point& p = node.centers[i];
        core::Point c = t.apply(p);
        if (moved && (c.y + moved->bottom + reach < 0 || c.y + moved->top - reach > double(target.height) ||
                      c.x + moved->right + reach < 0 || c.x + moved->left - reach > double(target.width)))
            continue;
        const core::Transform ti{t.a, t.b, t.c, t.d, c.x, c.y};
        const RasterAffine m = to_affine(ti);
        if (colors) {
            if (i < colors->size()) fill_path(target, *shape, paint_of((*colors)[i]), rule, m, mask);
            else if (fill) fill_path(target, *shape, *fill, rule, m, mask);
        } else if (fill) {
            fill_path(target, *shape, *fill, rule, m, mask);
        }
        if (stroke) stroke_path(target, *shape, stroke->first, stroke->second, m, mask);
    }
}

}  // namespace quillmar::render_raster

// Marker stamping: a MarkersNode's shape rasterised once at 64 sub-pixel phases,
// then copied to every centre with an integer blit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/parallel.hpp"
#include "render_raster/render.hpp"

namespace quillmar::render_raster {

namespace {

inline uint32_t div255(uint32_t v) { return (v + 127) / 255; }

// Round half away from zero, saturating to i32 (NaN gives 0). Done by hand:
// without SSE4.1 std::round is a library call, and this runs per marker and band.
// The fraction tests are added rather than branched on: they are coin flips.
int32_t round_i32(float v) {
    if (std::fabs(v) < 2147483520.0f) {
        const int32_t i = int32_t(v);  // truncates; v - i is exact
        const float rest = v - float(i);
        return i + int32_t(rest >= 0.5f) - int32_t(rest <= -0.5f);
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
        const int32_t i = int32_t(v);
        fl = float(i - int32_t(float(i) > v));
    } else {
        fl = v;  // no fraction left at this magnitude
    }
    float x = (v - fl) * 8.0f;  // in [0, 8)
    uint32_t r = uint32_t(x);
    r += uint32_t(x - float(r) >= 0.5f);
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
    // Saturated bounds of a huge shape are far apart: their difference overflows,
    // and such a shape is no tile either.
    int64_t tw = 0, th = 0;
    if (__builtin_sub_overflow(sat_i64(std::ceil(moved->right + margin)), ox, &tw) ||
        __builtin_sub_overflow(sat_i64(std::ceil(moved->bottom + margin)), oy, &th))
        return std::nullopt;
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

namespace {

#if defined(__GNUC__)
#define QM_INLINE inline __attribute__((always_inline))
#else
#define QM_INLINE inline
#endif

// One pixel of the blit: the arithmetic every path below must reproduce.
QM_INLINE void blend_pixel(uint8_t* t, const uint8_t* s, uint32_t m, const core::Color* tint) {
    const uint32_t sa = s[3];
    if (sa == 0 || m == 0) return;
    uint32_t src[4];
    if (tint) {
        uint32_t e = sa * tint->a;
        if (e < 128) return;
        e = div255(e);
        src[0] = div255(e * tint->r);
        src[1] = div255(e * tint->g);
        src[2] = div255(e * tint->b);
        src[3] = e;
    } else {
        if (sa == 255 && m == 255) {
            t[0] = s[0], t[1] = s[1], t[2] = s[2], t[3] = s[3];
            return;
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

QM_INLINE void blend_pixels(const uint8_t* s, uint8_t* t, const uint8_t* m, int64_t n, const core::Color* tint) {
    for (int64_t i = 0; i < n; ++i) blend_pixel(t + 4 * i, s + 4 * i, m ? m[i] : 255, tint);
}

// The part of a blit that lands on the target: tile rows [r0, r1), columns [c0, c1).
struct BlitRect {
    uint8_t* target;
    std::size_t width;
    const Pixmap* tile;
    int64_t x, y, r0, r1, c0, c1;
    const Mask* mask;
    const core::Color* tint;
    const uint16_t* spans;
};

// Runs blend(source, target, mask or null, count, before, after) over the
// covered run of each row; before and after count the pixels of the clipped
// tile row on either side of it, which a vector group may load and store back
// unchanged (a band's rows belong to one thread). Inlined whole, so each
// vector body gets its own copy; the fields are read once, as stores to the
// target could alias them.
template <class Blend>
QM_INLINE void blend_rows(const BlitRect& b, const Blend& blend) {
    const std::size_t tw = b.tile->width, width = b.width;
    const uint16_t* const spans = b.spans;
    const int64_t c0 = b.c0, c1 = b.c1;
    const uint8_t* src = b.tile->data.data() + std::size_t(b.r0) * tw * 4;
    // target index of tile column 0 (wrapping when x < 0; only columns from c0 are used)
    std::size_t at = std::size_t(b.y + b.r0) * width + std::size_t(b.x);
    uint8_t* const target = b.target;
    const uint8_t* const mask = b.mask ? b.mask->data.data() : nullptr;
    for (int64_t row = b.r0; row < b.r1; ++row, src += tw * 4, at += width) {
        int64_t a = c0, e = c1;
        if (spans) {
            a = std::max<int64_t>(a, spans[2 * row]);
            e = std::min<int64_t>(e, spans[2 * row + 1]);
            if (a >= e) continue;
        }
        const std::size_t pa = at + std::size_t(a);
        blend(src + std::size_t(a) * 4, target + pa * 4, mask ? mask + pa : nullptr, e - a, a - c0, c1 - e);
    }
}

#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector) && __has_builtin(__builtin_convertvector)
#define QM_BLIT_VECTORS 1
#endif
#endif

#ifdef QM_BLIT_VECTORS
// N pixels at once. A pixel word r | g << 8 | b << 16 | a << 24 is split into
// 16-bit lanes (r, b) and (g, a), which needs no shuffles; every product is at
// most 255 * 255, so the lanes hold the scalar arithmetic exactly. Vectors go
// by reference: by value, the calling convention of 32 bytes depends on AVX.
template <int N>
struct Lanes {
    typedef uint8_t Bytes __attribute__((vector_size(N)));
    typedef uint32_t Words __attribute__((vector_size(4 * N)));  // a pixel per lane
    typedef uint16_t Pairs __attribute__((vector_size(4 * N)));  // two channels per pixel
    typedef int16_t Tests __attribute__((vector_size(4 * N)));   // lane comparisons: 0 or -1
};

// Read from 8 - o, all ones on the lanes below o; from 16 - o - n, on the
// lanes from o + n on (o + n <= 8).
constexpr uint32_t EDGES[24] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 0,   0,   0,   0,
                                0,   0,   0,   0,   ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};

// Blends groups of N pixels; pixels the scalar code skips keep the target.
template <int N, bool Tint, bool Masked>
struct BlendGroup {
    using Words = typename Lanes<N>::Words;
    using Pairs = typename Lanes<N>::Pairs;
    using Bytes = typename Lanes<N>::Bytes;
    using Tests = typename Lanes<N>::Tests;

    Pairs tint_alpha, tint_rb, tint_ga;  // A, (R, B) and (G, 255) per pixel

    static QM_INLINE void load(Words& w, const uint8_t* p) { std::memcpy(&w, p, sizeof w); }

    // (v + 127) / 255 as ((v + 128) * 257) >> 16, equal for v < 65408. Written
    // per lane so the vectoriser can use a high-half multiply.
    static QM_INLINE void div255v(Pairs& v) {
        uint16_t lane[2 * N];
        std::memcpy(lane, &v, sizeof lane);
        for (int i = 0; i < 2 * N; ++i) lane[i] = uint16_t((uint32_t(uint16_t(lane[i] + 128)) * 257u) >> 16);
        std::memcpy(&v, lane, sizeof lane);
    }

    // Both lanes of each pixel set to its alpha, taken from a (g, a) pair.
    static QM_INLINE void spread_alpha(Pairs& out, const Pairs& ga) {
        if constexpr (N == 8)
            out = __builtin_shufflevector(ga, ga, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
        else
            out = __builtin_shufflevector(ga, ga, 1, 1, 3, 3, 5, 5, 7, 7);
    }

    // Signed lanes, as SSE2 has no unsigned 16-bit minimum; both sides stay below 2^15.
    static QM_INLINE void min_into(Pairs& a, const Pairs& b) {
        const Tests x = Tests(a), y = Tests(b);
        a = Pairs(y < x ? y : x);
    }

    // skip marks pixels to leave alone besides those the arithmetic skips.
    QM_INLINE void blend(Words& out, const uint8_t* sp, const uint8_t* tp, const uint8_t* mp, const Tests& skip) const {
        Words sw, tw;
        load(sw, sp);
        load(tw, tp);
        const Pairs tb = Pairs(tw) & 0xFF, tg = Pairs(tw) >> 8;
        Pairs rb, ga, a;
        Tests keep = skip;
        if constexpr (Tint) {
            spread_alpha(a, Pairs(sw) >> 8);
            a *= tint_alpha;
            div255v(a);
            keep |= Tests(Words(a) == 0);  // sa * A < 128
            rb = a * tint_rb;
            ga = a * tint_ga;
            div255v(rb);
            div255v(ga);  // alpha lane: div255(e * 255) = e
        } else {
            rb = Pairs(sw) & 0xFF;
            ga = Pairs(sw) >> 8;
            spread_alpha(a, ga);
            keep |= Tests((sw >> 24) == 0);
        }
        if constexpr (Masked) {
            Bytes mb;
            std::memcpy(&mb, mp, sizeof mb);
            const Words m = __builtin_convertvector(mb, Words);
            const Pairs mm = Pairs(m | (m << 16));
            rb *= mm;
            ga *= mm;
            div255v(rb);  // m = 255 leaves them as they are
            div255v(ga);
            spread_alpha(a, ga);
            keep |= Tests(m == 0);
        }
        // An opaque untinted pixel at full coverage gets q = 0, so the general
        // formula copies it like the scalar shortcut does.
        const Pairs q = 255 - a;
        Pairs orb = tb * q, oga = tg * q, oa;
        div255v(orb);
        div255v(oga);
        orb += rb;
        oga += ga;
        spread_alpha(oa, oga);  // at most 255: div255(tA * q) <= q
        min_into(orb, oa);
        min_into(oga, oa);
        const Pairs blended = orb | (oga << 8);
        out = Words((Pairs(keep) & Pairs(tw)) | (~Pairs(keep) & blended));
    }

    // n >= N pixels. The last group is blended before anything is stored: it
    // may overlap the one before, which has to see the target as it was.
    QM_INLINE void run(const uint8_t* s, uint8_t* t, const uint8_t* m, int64_t n) const {
        const int64_t last = n - N;
        const Tests none{};
        Words tail, v;
        blend(tail, s + 4 * last, t + 4 * last, Masked ? m + last : nullptr, none);
        for (int64_t i = 0; i < last; i += N) {
            blend(v, s + 4 * i, t + 4 * i, Masked ? m + i : nullptr, none);
            std::memcpy(t + 4 * i, &v, sizeof v);
        }
        std::memcpy(t + 4 * last, &tail, sizeof tail);
    }

    // n < N pixels in one group that starts o pixels before them (o + n <= N,
    // and the whole group inside the clipped tile row); the others keep the target.
    QM_INLINE void part(const uint8_t* s, uint8_t* t, const uint8_t* m, int64_t o, int64_t n) const {
        Words front, back, v;
        load(front, reinterpret_cast<const uint8_t*>(EDGES + 8 - o));
        load(back, reinterpret_cast<const uint8_t*>(EDGES + 16 - o - n));
        blend(v, s - 4 * o, t - 4 * o, Masked ? m - o : nullptr, Tests(front | back));
        std::memcpy(t - 4 * o, &v, sizeof v);
    }

    QM_INLINE void set_tint(const core::Color& c) {
        tint_alpha = Pairs{} + c.a;
        tint_rb = Pairs(Words{} + (uint32_t(c.r) | uint32_t(c.b) << 16));
        tint_ga = Pairs(Words{} + (uint32_t(c.g) | 255u << 16));
    }
};

// Groups of Wide pixels, of four for shorter runs, and single pixels where
// the clipped tile row is narrower than four.
template <int Wide, bool Tint, bool Masked>
struct BlendRun {
    BlendGroup<Wide, Tint, Masked> wide{};
    BlendGroup<4, Tint, Masked> narrow{};
    const core::Color* tint;

    QM_INLINE void operator()(const uint8_t* s, uint8_t* t, const uint8_t* m, int64_t n, int64_t before,
                              int64_t after) const {
        if (n >= Wide) wide.run(s, t, m, n);
        else if (n + before + after >= Wide) wide.part(s, t, m, std::max<int64_t>(0, Wide - n - after), n);
        else if (Wide > 4 && n >= 4) narrow.run(s, t, m, n);
        else if (Wide > 4 && n + before + after >= 4) narrow.part(s, t, m, std::max<int64_t>(0, 4 - n - after), n);
        else blend_pixels(s, t, m, n, tint);
    }
};

template <int Wide, bool Tint, bool Masked>
QM_INLINE void blend_rows_grouped(const BlitRect& b) {
    BlendRun<Wide, Tint, Masked> f{};
    f.tint = b.tint;
    if constexpr (Tint) {
        f.wide.set_tint(*b.tint);
        f.narrow.set_tint(*b.tint);
    }
    blend_rows(b, f);
}

template <int Wide>
QM_INLINE void blit_rect_body(const BlitRect& b) {
    if (b.tint) {
        if (b.mask) blend_rows_grouped<Wide, true, true>(b);
        else blend_rows_grouped<Wide, true, false>(b);
    } else {
        if (b.mask) blend_rows_grouped<Wide, false, true>(b);
        else blend_rows_grouped<Wide, false, false>(b);
    }
}

// Groups of eight (32-byte vectors) where the processor has AVX2, else of four
// (16 bytes, native to SSE2 and NEON: wider generic vectors split badly there).
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void blit_rect_avx2(const BlitRect& b) { blit_rect_body<8>(b); }

void blit_rect(const BlitRect& b) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) blit_rect_avx2(b);
    else blit_rect_body<4>(b);
}
#else
void blit_rect(const BlitRect& b) { blit_rect_body<4>(b); }
#endif

#else

void blit_rect(const BlitRect& b) {
    blend_rows(b, [&](const uint8_t* s, uint8_t* t, const uint8_t* m, int64_t n, int64_t, int64_t) {
        blend_pixels(s, t, m, n, b.tint);
    });
}

#endif

}  // namespace

void blit_tile(uint8_t* target, uint32_t width, uint32_t height, const Pixmap& tile, int32_t x, int32_t y,
               const Mask* mask, const core::Color* tint, const uint16_t* spans) {
    const int64_t tw = tile.width, th = tile.height;
    const int64_t c0 = std::max<int64_t>(0, -int64_t(x)), c1 = std::min<int64_t>(tw, int64_t(width) - x);
    const int64_t r0 = std::max<int64_t>(0, -int64_t(y)), r1 = std::min<int64_t>(th, int64_t(height) - y);
    if (c0 >= c1 || r0 >= r1) return;
    blit_rect(BlitRect{target, width, &tile, x, y, r0, r1, c0, c1, mask, tint, spans});
}

namespace {

// How many bands, counting its first, a stamped tile can reach (see bucket_centres).
std::size_t band_reach(const StampTiles& tiles, uint32_t rows) {
    const double th = tiles.fill.empty() ? 0.0 : double(tiles.fill[0].height);
    return std::size_t((th + 4.0) / std::max<uint32_t>(rows, 1)) + 2;
}

// The centres band k draws, in increasing order: its own stream merged with
// those of the bands above it that a tile can reach down from.
class BandMerge {
public:
    BandMerge(const RenderCache::BandStreams& s, std::size_t bands, std::size_t band, std::size_t reach) {
        const std::size_t first = band + 1 > reach ? band + 1 - reach : 0;
        heads_.reserve(s.parts * (band + 1 - first));
        for (std::size_t p = 0; p < s.parts; ++p)
            for (std::size_t k = first; k <= band && k < bands; ++k) heads_.emplace_back(s.streams[p * bands + k]);
    }
    std::size_t read(uint32_t* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            Head* best = nullptr;
            for (Head& h : heads_)
                if (h.ready() && (!best || h.top() < best->top())) best = &h;
            if (!best) break;
            out[got++] = best->take();
        }
        return got;
    }

private:
    struct Head {
        explicit Head(const IndexStream& s) : reader(s) {}
        bool ready() {
            if (pos == len) len = reader.read(buf, 64), pos = 0;
            return pos < len;
        }
        uint32_t top() const { return buf[pos]; }
        uint32_t take() { return buf[pos++]; }
        IndexStream::Reader reader;
        uint32_t buf[64];
        std::size_t pos = 0, len = 0;
    };
    std::vector<Head> heads_;
};

}  // namespace

void bucket_centres(const core::MarkersNode& node, const StampTiles& tiles, const core::Transform& t,
                    RenderCache& cache) {
    if (cache.bands <= 1 || cache.rows_per_band == 0) return;
    auto& sorted = cache.band_centres[&node];
    const double th = tiles.fill.empty() ? 0.0 : double(tiles.fill[0].height);
    const double rows = cache.rows_per_band;
    // Band k draws with f reduced by k * rows, so its device y is the root's minus
    // that: a tile starting at Y - cy reaches the bands its rows overlap. Two
    // pixels of slack cover the rounding of the per-band position. Each centre
    // is kept once, in the first band it reaches; a band also reads the streams
    // of the bands above it that a tile can reach down from (band_reach).
    auto sort_range = [&](std::size_t begin, std::size_t end, IndexStream* out) {
        for (std::size_t i = begin; i < end; ++i) {
            const core::Point& p = node.centers[i];
            const double Y = t.b * p.x + t.d * p.y + t.f;
            if (!std::isfinite(Y)) continue;
            const double top = Y - tiles.cy - 2.0, bottom = Y - tiles.cy + th + 2.0;
            if (bottom < 0 || top >= double(cache.height)) continue;
            const double k0 = std::max(0.0, std::floor(top / rows));
            if (k0 > double(cache.bands - 1)) continue;
            out[std::size_t(k0)].push(uint32_t(i));  // later bands look back for it
        }
    };
    // Many centres are sorted in two halves at once; the bands merge the two
    // halves' streams by index, so drawing order is kept.
    const std::size_t n = node.centers.size();
    sorted.parts = n < 32768 ? 1 : 2;
    sorted.streams.clear();
    sorted.streams.resize(sorted.parts * cache.bands);
    if (sorted.parts == 1) {
        sort_range(0, n, sorted.streams.data());
        return;
    }
    core::parallel_for(2, [&](std::size_t part) {
        sort_range(part * (n / 2), part ? n : n / 2, sorted.streams.data() + part * cache.bands);
    });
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
        const RenderCache::BandStreams* only = nullptr;
        if (cache) {
            auto it = cache->stamps.find(&node);
            if (it != cache->stamps.end()) tiles = &it->second;
            auto b = cache->band_centres.find(&node);
            if (b != cache->band_centres.end() && ctx.band < cache->bands) only = &b->second;
        } else {
            own = build_stamp_tiles(*shape, fill, stroke, rule, colors != nullptr, t);
            if (own) tiles = &*own;
        }
        if (tiles) {
            const float target_w = float(target.width), target_h = float(target.height);
            const float tile_w = float(tiles->tile_width), tile_h = float(tiles->fill[0].height);
            const std::size_t th = tiles->fill[0].height;
            // A band's centres come in runs decoded from its stream; others in order.
            constexpr std::size_t RUN = 256;
            uint32_t run[RUN];
            std::optional<BandMerge> reader;
            if (only) reader.emplace(*only, cache->bands, ctx.band, band_reach(*tiles, cache->rows_per_band));
            std::size_t base = 0, count = 0;
            for (;;) {
                if (only) count = reader->read(run, RUN);
                else count = base < node.centers.size() ? std::min(RUN, node.centers.size() - base) : 0;
                if (count == 0) break;
                for (std::size_t j = 0; j < count; ++j) {
                    const std::size_t i = only ? run[j] : base + j;
#if defined(__GNUC__)
                    // A band's centres are scattered through the node: fetch ahead.
                    if (only && j + 8 < count) {
                        const std::size_t ahead = run[j + 8];
                        __builtin_prefetch(node.centers.data() + ahead);
                        if (colors && ahead < colors->size()) __builtin_prefetch(colors->data() + ahead);
                    }
#endif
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
                        const core::Color* tint =
                            i < colors->size() ? &(*colors)[i] : (node.fill ? &*node.fill : nullptr);
                        if (tint)
                            blit_tile(target.data, target.width, target.height, tiles->fill[k], tx, ty, mask, tint,
                                      fspans);
                    } else {
                        blit_tile(target.data, target.width, target.height, tiles->fill[k], tx, ty, mask, nullptr,
                                  fspans);
                    }
                    if (!tiles->stroke.empty())
                        blit_tile(target.data, target.width, target.height, tiles->stroke[k], tx, ty, mask, nullptr,
                                  tiles->stroke_spans.data() + k * th * 2);
                }
                base += count;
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

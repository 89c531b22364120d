// AGG behind the adapter. Paths are flattened here (with a bounded number of
// segments per curve), strokes are built in local units and then transformed,
// and the rasteriser always clips in double precision to the target, so that
// far-away or huge coordinates never reach its fixed-point cells.
#include "render_raster/raster.hpp"

#include <agg_alpha_mask_u8.h>
#include <agg_conv_stroke.h>
#include <agg_conv_transform.h>
#include <agg_image_accessors.h>
#include <agg_pixfmt_amask_adaptor.h>
#include <agg_pixfmt_gray.h>
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>  // cell_aa
#include <agg_rasterizer_sl_clip.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_u.h>
#include <agg_span_allocator.h>
#include <agg_span_converter.h>
#include <agg_span_image_filter_rgba.h>
#include <agg_span_interpolator_linear.h>
#include <agg_trans_affine.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/parallel.hpp"

// The rasteriser sorts each scanline's cells by x with a quicksort that follows
// a cell pointer at every comparison; on the long scanlines of dense strokes
// that is its costliest step. This sort reads each x once, then places the
// cells by counting (or, for a few cells spread wide, by sorting plain keys).
// Cells with equal x are summed, so their order does not change any pixel.
// (This file is the only user of the rasteriser.)
namespace agg {

template <>
void qsort_cells<cell_aa>(cell_aa** start, unsigned num) {
    if (num < 2) return;
    if (num <= 16) {
        for (unsigned i = 1; i < num; ++i) {
            cell_aa* c = start[i];
            unsigned j = i;
            for (; j > 0 && start[j - 1]->x > c->x; --j) start[j] = start[j - 1];
            start[j] = c;
        }
        return;
    }
    thread_local std::vector<int> xs;
    thread_local std::vector<cell_aa*> cells;
    xs.resize(num);
    cells.assign(start, start + num);
    int lo = start[0]->x, hi = lo;
    for (unsigned i = 0; i < num; ++i) {
        const int x = start[i]->x;
        xs[i] = x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const uint64_t range = uint64_t(int64_t(hi) - int64_t(lo)) + 1;
    if (range <= 4 * uint64_t(num) + 64) {
        // counting sort: the x range of a scanline is its width, usually narrow
        thread_local std::vector<unsigned> at;
        at.assign(std::size_t(range) + 1, 0);
        for (unsigned i = 0; i < num; ++i) ++at[std::size_t(xs[i] - lo) + 1];
        for (std::size_t k = 1; k <= range; ++k) at[k] += at[k - 1];
        for (unsigned i = 0; i < num; ++i) start[at[std::size_t(xs[i] - lo)]++] = cells[i];
        return;
    }
    thread_local std::vector<uint64_t> keys;
    keys.resize(num);
    for (unsigned i = 0; i < num; ++i) keys[i] = uint64_t(uint32_t(xs[i]) ^ 0x80000000u) << 32 | i;
    std::sort(keys.begin(), keys.end());
    for (unsigned i = 0; i < num; ++i) start[i] = cells[uint32_t(keys[i])];
}

}  // namespace agg

namespace quillmar::render_raster {

namespace {

using PixFmt = agg::pixfmt_rgba32_pre;
// AGG's cell engine and double-precision clipper, swept here. AGG's own sweep
// sums a scanline's winding, and the cells sharing a pixel, in 32 bits: where
// some 16,000 edges overlap (a thick scribble of millions of segments) the sums
// wrap and pixels drop out. The same steps in 64 bits give every other pixel
// exactly as before.
class Ras {
public:
    explicit Ras(unsigned cell_block_limit) : outline_(cell_block_limit) {}

    void reset() {
        outline_.reset();
        status_ = Status::Initial;
    }
    void filling_rule(agg::filling_rule_e rule) { rule_ = rule; }
    void clip_box(double x1, double y1, double x2, double y2) {
        reset();
        clipper_.clip_box(Conv::upscale(x1), Conv::upscale(y1), Conv::upscale(x2), Conv::upscale(y2));
    }
    void move_to_d(double x, double y) {
        if (outline_.sorted()) reset();
        close_polygon();
        clipper_.move_to(start_x_ = Conv::upscale(x), start_y_ = Conv::upscale(y));
        status_ = Status::MoveTo;
    }
    void line_to_d(double x, double y) {
        clipper_.line_to(outline_, Conv::upscale(x), Conv::upscale(y));
        status_ = Status::LineTo;
    }
    void close_polygon() {
        if (status_ == Status::LineTo) {
            clipper_.line_to(outline_, start_x_, start_y_);
            status_ = Status::Closed;
        }
    }
    template <class VertexSource>
    void add_path(VertexSource& vs) {
        double x, y;
        unsigned cmd;
        vs.rewind(0);
        if (outline_.sorted()) reset();
        while (!agg::is_stop(cmd = vs.vertex(&x, &y))) {
            if (agg::is_move_to(cmd)) move_to_d(x, y);
            else if (agg::is_vertex(cmd)) line_to_d(x, y);
            else if (agg::is_close(cmd)) close_polygon();
        }
    }
    int min_x() const { return outline_.min_x(); }
    int max_x() const { return outline_.max_x(); }
    unsigned cells() const { return outline_.total_cells(); }

    bool rewind_scanlines() {
        close_polygon();
        outline_.sort_cells();
        if (outline_.total_cells() == 0) return false;
        scan_y_ = outline_.min_y();
        return true;
    }

    // The next scanline with coverage, as spans of 8-bit alpha.
    template <class Scanline>
    bool sweep_scanline(Scanline& sl) {
        constexpr int SHIFT = agg::poly_subpixel_shift + 1;
        for (;;) {
            if (scan_y_ > outline_.max_y()) return false;
            sl.reset_spans();
            unsigned num_cells = outline_.scanline_num_cells(scan_y_);
            const agg::cell_aa* const* cells = outline_.scanline_cells(scan_y_);
            int64_t cover = 0;
            while (num_cells) {
                const agg::cell_aa* cur = *cells;
                int x = cur->x;
                int64_t area = cur->area;
                cover += cur->cover;
                // all cells of the same pixel
                while (--num_cells) {
                    cur = *++cells;
                    if (cur->x != x) break;
                    area += cur->area;
                    cover += cur->cover;
                }
                if (area) {
                    if (const unsigned a = alpha(cover * (int64_t(1) << SHIFT) - area)) sl.add_cell(x, a);
                    ++x;
                }
                if (num_cells && cur->x > x) {
                    if (const unsigned a = alpha(cover * (int64_t(1) << SHIFT))) sl.add_span(x, unsigned(cur->x - x), a);
                }
            }
            if (sl.num_spans()) break;
            ++scan_y_;
        }
        sl.finalize(scan_y_);
        ++scan_y_;
        return true;
    }

private:
    using Conv = agg::ras_conv_dbl;
    enum class Status : uint8_t { Initial, MoveTo, LineTo, Closed };

    unsigned alpha(int64_t area) const {
        int64_t c = area >> (agg::poly_subpixel_shift * 2 + 1 - 8);
        if (c < 0) c = -c;
        if (rule_ == agg::fill_even_odd) {
            c &= 511;
            if (c > 256) c = 512 - c;
        }
        return unsigned(std::min<int64_t>(c, 255));
    }

    agg::rasterizer_cells_aa<agg::cell_aa> outline_;
    agg::rasterizer_sl_clip_dbl clipper_;
    agg::filling_rule_e rule_ = agg::fill_non_zero;
    double start_x_ = 0, start_y_ = 0;
    Status status_ = Status::Initial;
    int scan_y_ = 0;
};
using AMask = agg::amask_no_clip_gray8;
using MaskedPixFmt = agg::pixfmt_amask_adaptor<PixFmt, AMask>;

// Cells are 16 bytes and come in blocks of 4096: this allows 4 GiB of cells,
// far beyond any band, so no edge is ever dropped for lack of blocks.
constexpr unsigned CELL_BLOCK_LIMIT = 1u << 16;
// Curve flattening tolerance in device pixels, and the most segments per curve.
constexpr double FLATTEN_TOL = 0.1;
constexpr double MAX_CURVE_SEGMENTS = 4096;
// Heavy paths are rasterised in strips of this many rows to bound cell memory.
constexpr std::size_t HEAVY_SEGMENTS = 50000;
constexpr uint32_t STRIP_ROWS = 32;
// More dashes than this and the stroke is drawn solid (the pattern is invisible anyway).
constexpr double MAX_DASHES = 5e6;
// Round joins and caps use at most ~300 segments per half turn.
constexpr double MAX_DEVICE_HALF_WIDTH = 1e4;

struct Poly {
    std::vector<double> xy;  // x, y pairs
    bool closed = false;
    std::size_t size() const { return xy.size() / 2; }
};

struct Mat {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    void apply(double x, double y, double& ox, double& oy) const {
        ox = a * x + c * y + e;
        oy = b * x + d * y + f;
    }
};

Mat to_mat(const RasterAffine& m) { return {m.a, m.b, m.c, m.d, m.e, m.f}; }

uint8_t to_byte(double v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return uint8_t(std::lround(v * 255.0));
}

double clamp01(float v) { return v > 0 ? (v < 1 ? double(v) : 1.0) : 0.0; }

agg::rgba8 premul(const Paint& p) {
    double a = clamp01(p.a);
    return agg::rgba8(to_byte(clamp01(p.r) * a), to_byte(clamp01(p.g) * a), to_byte(clamp01(p.b) * a), to_byte(a));
}

// Segments for a Bezier whose largest second difference is `dd` (device units):
// the uniform-subdivision error bound k * dd / n^2 kept under the tolerance.
std::size_t curve_segments(double dd, double k, double tol) {
    double n = std::ceil(std::sqrt(k * dd / tol));
    if (!(n >= 1)) return 1;
    if (n > MAX_CURVE_SEGMENTS) return std::size_t(MAX_CURVE_SEGMENTS);
    return std::size_t(n);
}

// Flattens the path mapped through m into polylines; tol is in output units.
std::size_t flatten(const RasterPath& p, const Mat& m, double tol, std::vector<Poly>& out) {
    out.clear();
    std::size_t segs = 0;
    const float* pt = p.pts.data();
    Poly* cur = nullptr;
    double lx = 0, ly = 0;
    auto start = [&](double x, double y) {
        out.emplace_back();
        cur = &out.back();
        cur->xy.push_back(x);
        cur->xy.push_back(y);
        lx = x, ly = y;
    };
    auto add = [&](double x, double y) {
        if (!cur) start(0, 0);
        cur->xy.push_back(x);
        cur->xy.push_back(y);
        lx = x, ly = y;
        ++segs;
    };
    for (Verb v : p.verbs) {
        switch (v) {
            case Verb::Move: {
                double x, y;
                m.apply(pt[0], pt[1], x, y);
                pt += 2;
                start(x, y);
                break;
            }
            case Verb::Line: {
                double x, y;
                m.apply(pt[0], pt[1], x, y);
                pt += 2;
                add(x, y);
                break;
            }
            case Verb::Quad: {
                double x1, y1, x2, y2;
                m.apply(pt[0], pt[1], x1, y1);
                m.apply(pt[2], pt[3], x2, y2);
                pt += 4;
                double x0 = lx, y0 = ly;
                double dd = std::hypot(x0 - 2 * x1 + x2, y0 - 2 * y1 + y2);
                std::size_t n = curve_segments(dd, 0.25, tol);
                for (std::size_t i = 1; i <= n; ++i) {
                    double t = double(i) / double(n), u = 1 - t;
                    if (i == n) add(x2, y2);
                    else add(u * u * x0 + 2 * u * t * x1 + t * t * x2, u * u * y0 + 2 * u * t * y1 + t * t * y2);
                }
                break;
            }
            case Verb::Cubic: {
                double x1, y1, x2, y2, x3, y3;
                m.apply(pt[0], pt[1], x1, y1);
                m.apply(pt[2], pt[3], x2, y2);
                m.apply(pt[4], pt[5], x3, y3);
                pt += 6;
                double x0 = lx, y0 = ly;
                double dd = std::max(std::hypot(x0 - 2 * x1 + x2, y0 - 2 * y1 + y2),
                                     std::hypot(x1 - 2 * x2 + x3, y1 - 2 * y2 + y3));
                std::size_t n = curve_segments(dd, 0.75, tol);
                for (std::size_t i = 1; i <= n; ++i) {
                    double t = double(i) / double(n), u = 1 - t;
                    if (i == n) {
                        add(x3, y3);
                    } else {
                        double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
                        add(b0 * x0 + b1 * x1 + b2 * x2 + b3 * x3, b0 * y0 + b1 * y1 + b2 * y2 + b3 * y3);
                    }
                }
                break;
            }
            case Verb::Close:
                if (cur) {
                    cur->closed = true;
                    lx = cur->xy[0], ly = cur->xy[1];
                }
                break;
        }
    }
    return segs;
}

// AGG's rgba8 multiply (a * b / 255, rounded its way) for every pair of bytes.
const uint8_t* multiply_table() {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(256 * 256);
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned b = 0; b < 256; ++b) t[a * 256 + b] = agg::rgba8::multiply(agg::int8u(a), agg::int8u(b));
        return t;
    }();
    return table.data();
}

// blend_solid_hspan of the premultiplied RGBA pixel format, one colour at
// per-pixel covers: p + c*k - p*(a*k), each product rounded as rgba8::multiply
// rounds it, every byte wrapping as AGG's does. A cover of 0 leaves the pixel
// as it is. Four pixels a step in 16-bit lanes where the compiler has vectors;
// the multiplies of the last ones are looked up.
class SpanBlend {
public:
    explicit SpanBlend(const agg::rgba8& c) : m_(multiply_table()), c_(c) {}
    void operator()(uint8_t* p, int len, const uint8_t* covers) const {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 || defined(__clang__)
        for (; len >= 4; len -= 4, p += 16, covers += 4) four(p, covers);
#endif
        const uint8_t* cr = m_ + c_.r * 256;
        const uint8_t* cg = m_ + c_.g * 256;
        const uint8_t* cb = m_ + c_.b * 256;
        const uint8_t* ca = m_ + c_.a * 256;
        for (int i = 0; i < len; ++i, p += 4) {
            const unsigned k = covers[i];
            const unsigned a = ca[k];
            p[0] = uint8_t(p[0] + cr[k] - m_[p[0] * 256 + a]);
            p[1] = uint8_t(p[1] + cg[k] - m_[p[1] * 256 + a]);
            p[2] = uint8_t(p[2] + cb[k] - m_[p[2] * 256 + a]);
            p[3] = uint8_t(p[3] + a - m_[p[3] * 256 + a]);
        }
    }

private:
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 || defined(__clang__)
    using W = uint16_t __attribute__((vector_size(16)));
    using B = uint8_t __attribute__((vector_size(16)));
    using H = uint8_t __attribute__((vector_size(8)));

    static W mul(W a, W b) {  // no lane overflows: a * b + 128 + 254 < 2^16
        const W t = a * b + 128;
        return W((t + (t >> 8)) >> 8);
    }
    // Four pixels in 16-bit lanes.
    [[gnu::always_inline]] void four(uint8_t* p, const uint8_t* k) const {
        const W col = {c_.r, c_.g, c_.b, c_.a, c_.r, c_.g, c_.b, c_.a};
        const W klo = {k[0], k[0], k[0], k[0], k[1], k[1], k[1], k[1]};
        const W khi = {k[2], k[2], k[2], k[2], k[3], k[3], k[3], k[3]};
        B px;
        std::memcpy(&px, p, 16);
        const W plo = __builtin_convertvector(__builtin_shufflevector(px, px, 0, 1, 2, 3, 4, 5, 6, 7), W);
        const W phi = __builtin_convertvector(__builtin_shufflevector(px, px, 8, 9, 10, 11, 12, 13, 14, 15), W);
        const W qlo = mul(col, klo), qhi = mul(col, khi);
        const W alo = __builtin_shufflevector(qlo, qlo, 3, 3, 3, 3, 7, 7, 7, 7);
        const W ahi = __builtin_shufflevector(qhi, qhi, 3, 3, 3, 3, 7, 7, 7, 7);
        const H rlo = __builtin_convertvector(W(plo + qlo - mul(plo, alo)), H);  // keeps the low byte
        const H rhi = __builtin_convertvector(W(phi + qhi - mul(phi, ahi)), H);
        const B out = __builtin_shufflevector(rlo, rhi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        std::memcpy(p, &out, 16);
    }
#endif

    const uint8_t* m_;
    agg::rgba8 c_;
};

// Covers through a mask's bytes, combined as AGG's alpha-mask adaptor combines
// them (a cover of 0 stays 0); returns out.
const uint8_t* mask_covers(const uint8_t* covers, const uint8_t* mask, int64_t len, std::vector<uint8_t>& out) {
    if (out.size() < std::size_t(len)) out.resize(std::size_t(len));
    for (int64_t i = 0; i < len; ++i) out[std::size_t(i)] = uint8_t((255u + unsigned(covers[i]) * mask[i]) >> 8);
    return out.data();
}

// Scanlines with 32-bit spans: AGG's default scanline keeps x and span lengths in
// 16 bits, which wrap on rows wider than 32767 px. AGG's whole-raster loops do
// not compile with this scanline type, so the sweep is written out here.
//
// Sweeps the rasteriser and hands fn(y, row, x, len, covers) every span cut to
// the columns of rb and to rows [y0, y1), as renderer_base clips what it draws.
template <class Fn>
void sweep_spans(Ras& ras, agg::rendering_buffer& rb, int64_t y0, int64_t y1, Fn&& fn) {
    if (!ras.rewind_scanlines()) return;
    agg::scanline32_u8 sl;
    sl.reset(ras.min_x(), ras.max_x());
    const int64_t w = rb.width();
    while (ras.sweep_scanline(sl)) {
        const int64_t y = sl.y();
        if (y < y0 || y >= y1) continue;
        uint8_t* row = rb.row_ptr(int(y));
        auto span = sl.begin();
        for (unsigned n = sl.num_spans(); n; --n, ++span) {
            int64_t x = span->x, len = span->len;
            const uint8_t* covers = span->covers;
            if (x < 0) covers -= x, len += x, x = 0;
            len = std::min(len, w - x);
            if (len > 0) fn(y, row, x, len, covers);
        }
    }
}

// render_solid on the canvas: blend_solid_hspan's result per span (an opaque
// colour at full cover set, other covers blended), with runs of full cover
// filled a word at a time and the rest four pixels a step. Through a mask (of
// the canvas's rows and columns) each cover is first combined with the mask's
// byte as the alpha-mask adaptor combines it.
void render_solid_plain(Ras& ras, agg::rendering_buffer& rb, const agg::rgba8& color,
                        const agg::rendering_buffer* mask = nullptr) {
    if (color.a == 0) return;
    const SpanBlend blend(color);
    const uint8_t px[4] = {color.r, color.g, color.b, color.a};
    uint8_t eight[32];  // eight pixels of the colour
    for (int i = 0; i < 32; i += 4) std::memcpy(eight + i, px, 4);
    std::vector<uint8_t> combined;
    sweep_spans(ras, rb, 0, rb.height(), [&](int64_t y, uint8_t* row, int64_t x, int64_t len, const uint8_t* covers) {
        if (mask) covers = mask_covers(covers, mask->row_ptr(int(y)) + x, len, combined);
        uint8_t* p = row + x * 4;
        if (color.a != 255) {
            blend(p, int(len), covers);
            return;
        }
        for (int64_t i = 0; i < len;) {
            int64_t j = i;
            if (covers[i] == 255) {
                while (j + 8 <= len) {
                    uint64_t v;
                    std::memcpy(&v, covers + j, 8);
                    if (v != ~uint64_t(0)) break;
                    j += 8;
                }
                while (j < len && covers[j] == 255) ++j;
                uint8_t* q = p + i * 4;
                int64_t k = j - i;
                for (; k >= 8; k -= 8, q += 32) std::memcpy(q, eight, 32);
                std::memcpy(q, eight, std::size_t(k) * 4);
            } else {
                while (j < len && covers[j] != 255) ++j;
                blend(p + i * 4, int(j - i), covers + i);
            }
            i = j;
        }
    });
}

template <class Ren, class Gen>
void render_spans(Ras& ras, Ren& ren, agg::span_allocator<agg::rgba8>& alloc, Gen& gen) {
    if (!ras.rewind_scanlines()) return;
    agg::scanline32_u8 sl;
    sl.reset(ras.min_x(), ras.max_x());
    gen.prepare();
    while (ras.sweep_scanline(sl)) agg::render_scanline_aa(std::as_const(sl), ren, alloc, gen);
}

// The rasteriser keeps coordinates in 24.8 fixed point, so it never sees a
// window wider than this: a wider target is drawn in column windows, each with
// coordinates shifted by a whole number of pixels to its left edge (the same
// cells, so the same coverage, as one window would give).
constexpr uint32_t COLUMN_WINDOW = 1u << 22;

// Calls fn(x0, w) for each column window [x0, x0 + w) of a target this wide.
template <class Fn>
void for_column_windows(uint32_t width, Fn&& fn) {
    for (uint64_t x0 = 0; x0 < width; x0 += COLUMN_WINDOW)
        fn(uint32_t(x0), std::min(uint32_t(width - x0), COLUMN_WINDOW));
}

// Runs feed(ras, x0, w, y0, y1) once per strip of each column window of the
// canvas (one strip for light paths), the window being [x0, x0 + w) shifted to
// x = 0, and renders the accumulated coverage in `color`, through the mask if any.
template <class Feed>
void raster_strips(Canvas c, std::size_t segs, const Mask* mask, const agg::rgba8& color,
                   agg::filling_rule_e rule, Feed&& feed) {
    const uint32_t rows = (segs > HEAVY_SEGMENTS && c.height > STRIP_ROWS) ? STRIP_ROWS : c.height;
    Ras ras(CELL_BLOCK_LIMIT);
    for_column_windows(c.width, [&](uint32_t x0, uint32_t w) {
        agg::rendering_buffer rb(c.data + std::size_t(x0) * 4, w, c.height, int(c.width) * 4);
        agg::rendering_buffer mrb;
        if (mask) mrb.attach(const_cast<uint8_t*>(mask->data.data()) + x0, w, mask->height, int(mask->width));
        for (uint32_t y0 = 0; y0 < c.height; y0 += rows) {
            uint32_t y1 = std::min<uint32_t>(c.height, y0 + rows);
            ras.reset();
            ras.filling_rule(rule);
            ras.clip_box(0, y0, w, y1);
            feed(ras, double(x0), double(w), double(y0), double(y1));
            render_solid_plain(ras, rb, color, mask ? &mrb : nullptr);
        }
    });
}

// A vertex source over open or closed polylines, for AGG's stroker.
class PolySource {
public:
    explicit PolySource(const std::vector<Poly>& polys) : polys_(polys) {}
    void rewind(unsigned) { p_ = 0, i_ = 0; }
    unsigned vertex(double* x, double* y) {
        while (p_ < polys_.size()) {
            const Poly& q = polys_[p_];
            if (i_ < q.size()) {
                *x = q.xy[2 * i_];
                *y = q.xy[2 * i_ + 1];
                return i_++ == 0 ? agg::path_cmd_move_to : agg::path_cmd_line_to;
            }
            ++p_;
            i_ = 0;
            if (q.closed && q.size() > 0) return unsigned(agg::path_cmd_end_poly) | unsigned(agg::path_flags_close);
        }
        return agg::path_cmd_stop;
    }

private:
    const std::vector<Poly>& polys_;
    std::size_t p_ = 0, i_ = 0;
};

double poly_length(const Poly& p) {
    double len = 0;
    std::size_t n = p.size();
    for (std::size_t i = 1; i < n; ++i) len += std::hypot(p.xy[2 * i] - p.xy[2 * i - 2], p.xy[2 * i + 1] - p.xy[2 * i - 1]);
    if (p.closed && n > 1) len += std::hypot(p.xy[0] - p.xy[2 * n - 2], p.xy[1] - p.xy[2 * n - 1]);
    return len;
}

// Length of the stand-in segment that makes the stroker draw the caps of a
// zero-length piece at (x, y): AGG drops coincident points, but SVG and PDF
// viewers draw a dot (round caps) or a square (square caps) there.
double dot_length(double half, double x, double y) {
    return std::max({half * 1e-6, (std::fabs(x) + std::fabs(y)) * 1e-12, 1e-12});
}

// Replaces a piece shorter than its stand-in length by the stand-in along (ux, uy).
void stand_in_dot(Poly& q, double half, double ux, double uy) {
    const double x = q.xy[0], y = q.xy[1];
    const double len = dot_length(half, x, y);
    if (poly_length(q) >= len) return;
    q.xy = {x, y, x + ux * len, y + uy * len};
    q.closed = false;
}

// Cuts polylines into the "on" intervals of the dash pattern, restarting the
// pattern on every subpath. `half` is half the stroke width when the caps of
// zero-length dashes show (round and square caps), else 0: then those dashes go.
std::vector<Poly> apply_dash(const std::vector<Poly>& in, const std::vector<float>& dash, double half) {
    std::vector<Poly> out;
    std::vector<std::pair<double, double>> dir;  // per piece: unit direction where it starts
    for (const Poly& p : in) {
        std::size_t n = p.size();
        if (n < 2) continue;
        std::size_t segs = p.closed ? n : n - 1;
        std::size_t k = 0;
        double left = dash[0];
        bool on = true;
        Poly* cur = nullptr;
        double ux = 1, uy = 0;
        for (std::size_t s = 0; s < segs; ++s) {
            const std::size_t e = (s + 1) % n;
            const double dx = p.xy[2 * e] - p.xy[2 * s], dy = p.xy[2 * e + 1] - p.xy[2 * s + 1];
            const double l = std::hypot(dx, dy);
            if (l > 0 && std::isfinite(l)) {
                ux = dx / l, uy = dy / l;
                break;
            }
        }
        auto begin_on = [&](double x, double y) {
            out.emplace_back();
            cur = &out.back();
            cur->xy = {x, y};
            dir.emplace_back(ux, uy);
        };
        begin_on(p.xy[0], p.xy[1]);
        for (std::size_t s = 0; s < segs; ++s) {
            double x0 = p.xy[2 * s], y0 = p.xy[2 * s + 1];
            std::size_t e = (s + 1) % n;
            double x1 = p.xy[2 * e], y1 = p.xy[2 * e + 1];
            double len = std::hypot(x1 - x0, y1 - y0);
            if (len > 0 && std::isfinite(len)) ux = (x1 - x0) / len, uy = (y1 - y0) / len;
            double pos = 0;
            while (len - pos > left) {
                pos += left;
                double t = len > 0 ? pos / len : 1;
                double x = x0 + (x1 - x0) * t, y = y0 + (y1 - y0) * t;
                if (on) {
                    cur->xy.push_back(x);
                    cur->xy.push_back(y);
                    cur = nullptr;
                } else {
                    begin_on(x, y);
                }
                on = !on;
                k = (k + 1) % dash.size();
                left = dash[k];
            }
            left -= len - pos;
            if (on) {
                cur->xy.push_back(x1);
                cur->xy.push_back(y1);
            }
        }
    }
    std::vector<Poly> kept;
    kept.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        Poly& q = out[i];
        // An "on" piece that never got a second point.
        if (q.size() < 2) continue;
        if (half > 0) {
            stand_in_dot(q, half, dir[i].first, dir[i].second);
        } else if (!(poly_length(q) > 0)) {
            continue;
        }
        kept.push_back(std::move(q));
    }
    return kept;
}

// Boxes of runs of CHUNK segments in device space, so a band or strip can skip
// the parts of a long path that cannot reach it without visiting each segment.
constexpr std::size_t CHUNK = 64;

struct Chunk {
    uint32_t poly;
    uint32_t first;  // first segment; segment s runs from vertex s to vertex (s + 1) % n
    uint32_t count;
    float x0, y0, x1, y1;
};

void build_chunks(const std::vector<Poly>& polys, const Mat& m, bool closing, std::vector<Chunk>& out) {
    out.clear();
    for (std::size_t pi = 0; pi < polys.size(); ++pi) {
        const Poly& p = polys[pi];
        const std::size_t n = p.size();
        if (n < 2) continue;
        const std::size_t segs = (closing && p.closed) ? n : n - 1;
        for (std::size_t first = 0; first < segs; first += CHUNK) {
            const std::size_t count = std::min(CHUNK, segs - first);
            double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
            for (std::size_t v = first; v <= first + count; ++v) {
                const std::size_t i = v % n;
                double x, y;
                m.apply(p.xy[2 * i], p.xy[2 * i + 1], x, y);
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
            // Widened by a pixel so float rounding of the box never loses a segment.
            out.push_back({uint32_t(pi), uint32_t(first), uint32_t(count), float(x0) - 1.0f, float(y0) - 1.0f,
                           float(x1) + 1.0f, float(y1) + 1.0f});
        }
    }
}

bool chunk_meets(const Chunk& c, double dx, double dy, double margin, double x0, double x1, double y0, double y1) {
    return c.y0 + dy - margin < y1 && c.y1 + dy + margin > y0 && c.x0 + dx - margin < x1 && c.x1 + dx + margin > x0;
}

// How far a stroke reaches around its centre line.
struct StrokeReach {
    double half = 0;    // across a segment: half the width, in the path's own units
    double cap = 0;     // along a segment beyond an open end (0 for butt caps), same units
    double square = 0;  // of that, what a cap covers across its whole width (square caps only)
    double join = 0;    // device pixels around a vertex where two segments meet
};

// True when the parallelogram centred at (cx, cy) with half-axes (ux, uy) and
// (nx, ny) holds the window [x0, x1) x [y0, y1) with two pixels to spare.
bool holds_window(double cx, double cy, double ux, double uy, double nx, double ny, double x0, double x1, double y0,
                  double y1) {
    const double det = ux * ny - uy * nx;
    const double lu = std::hypot(ux, uy), ln = std::hypot(nx, ny);
    if (!(std::fabs(det) > 0) || !std::isfinite(det) || !std::isfinite(lu) || !std::isfinite(ln)) return false;
    // Distances to the sides along each axis, in parameter units.
    const double mu = 1 - 2 * ln / std::fabs(det), mn = 1 - 2 * lu / std::fabs(det);
    if (!(mu > 0) || !(mn > 0)) return false;
    const double xs[2] = {x0, x1}, ys[2] = {y0, y1};
    for (double x : xs)
        for (double y : ys) {
            const double dx = x - cx, dy = y - cy;
            const double su = (dx * ny - dy * nx) / det, sn = (ux * dy - uy * dx) / det;
            if (!(std::fabs(su) <= mu) || !(std::fabs(sn) <= mn)) return false;
        }
    return true;
}

// The polylines restricted to the segments whose stroke can reach the window
// [x0, x1) x [y0, y1): the segment's own rectangle (with its cap at an open
// end), or the reach of a join at either of its inner vertices. A cut then
// happens only at a vertex whose join reach misses the window, so the caps
// created there stay invisible. The rectangles matter for wide strokes, whose
// join reach would otherwise keep every dash of a long path in every strip.
// (dx, dy) is the offset of m from the matrix the chunk boxes were measured with.
//
// A polyline of one open segment has a convex outline, and all such outlines
// wind the same way. When one covers the whole window and every other kept
// polyline is also a lone segment, it gives every pixel full coverage alone
// (wide dashed lines meet this often). Joins of wide strokes can wind
// backwards, so with them kept, all stay (`stand_in` false).
void cull(const std::vector<Poly>& in, const std::vector<Chunk>& chunks, const Mat& m, double dx, double dy,
          const StrokeReach& r, double x0, double x1, double y0, double y1, std::vector<Poly>& out,
          bool stand_in = true) {
    out.clear();
    const Poly* cover = nullptr;
    bool joined_kept = false;
    const double margin = r.join;
    // Two pixels of slack around a rectangle: anti-aliasing and float rounding.
    constexpr double SLACK = 2.0;
    auto near_point = [&](double px, double py) {
        return py - margin < y1 && py + margin > y0 && px - margin < x1 && px + margin > x0;
    };
    // Runs of kept segments, [first, last], found from the chunks that meet the
    // window only: a long line is mostly far from any one strip.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t ci = 0;
    for (std::size_t pi = 0; pi < in.size(); ++pi) {
        const Poly& p = in[pi];
        const std::size_t n = p.size();
        if (n < 2) continue;
        const std::size_t segs = p.closed ? n : n - 1;
        const bool lone = n == 2 && !p.closed;
        if (cover && lone) {
            while (ci < chunks.size() && chunks[ci].poly == pi) ++ci;
            continue;
        }
        runs.clear();
        std::size_t kept = 0;
        for (; ci < chunks.size() && chunks[ci].poly == pi; ++ci) {
            const Chunk& c = chunks[ci];
            if (!chunk_meets(c, dx, dy, margin, x0, x1, y0, y1)) continue;
            double px, py;
            m.apply(p.xy[2 * c.first], p.xy[2 * c.first + 1], px, py);
            for (std::size_t s = c.first; s < c.first + c.count; ++s) {
                const std::size_t e = (s + 1) % n;
                const double ux0 = p.xy[2 * s], uy0 = p.xy[2 * s + 1], ux1 = p.xy[2 * e], uy1 = p.xy[2 * e + 1];
                double qx, qy;
                m.apply(ux1, uy1, qx, qy);
                const bool inner_start = p.closed || s > 0, inner_end = p.closed || e + 1 < n;
                bool k = (inner_start && near_point(px, py)) || (inner_end && near_point(qx, qy));
                if (!k) {
                    const double len = std::hypot(ux1 - ux0, uy1 - uy0);
                    if (!(len > 0) || !std::isfinite(len)) {
                        // No direction: whatever is drawn lies within the join reach.
                        k = near_point(px, py) || near_point(qx, qy);
                    } else {
                        const double tx = (ux1 - ux0) / len, ty = (uy1 - uy0) / len;
                        // Device offsets across the segment and along it at each end.
                        const double nx = (m.a * -ty + m.c * tx) * r.half, ny = (m.b * -ty + m.d * tx) * r.half;
                        const double cs = inner_start ? 0.0 : r.cap, ce = inner_end ? 0.0 : r.cap;
                        const double ax = px - (m.a * tx + m.c * ty) * cs, ay = py - (m.b * tx + m.d * ty) * cs;
                        const double bx = qx + (m.a * tx + m.c * ty) * ce, by = qy + (m.b * tx + m.d * ty) * ce;
                        const double wx = std::abs(nx) + SLACK, wy = std::abs(ny) + SLACK;
                        k = std::min(ay, by) - wy < y1 && std::max(ay, by) + wy > y0 && std::min(ax, bx) - wx < x1 &&
                            std::max(ax, bx) + wx > x0;
                        const double ss = inner_start ? 0.0 : r.square, se = inner_end ? 0.0 : r.square;
                        const double fx0 = px - (m.a * tx + m.c * ty) * ss, fy0 = py - (m.b * tx + m.d * ty) * ss;
                        const double fx1 = qx + (m.a * tx + m.c * ty) * se, fy1 = qy + (m.b * tx + m.d * ty) * se;
                        if (k && lone && stand_in &&
                            holds_window(0.5 * (fx0 + fx1), 0.5 * (fy0 + fy1), 0.5 * (fx1 - fx0), 0.5 * (fy1 - fy0),
                                         nx, ny, x0, x1, y0, y1)) {
                            cover = &p;
                            k = false;  // given alone at the end
                        }
                    }
                }
                if (k) {
                    ++kept;
                    if (!runs.empty() && runs.back().second + 1 == s) runs.back().second = s;
                    else runs.emplace_back(s, s);
                }
                px = qx, py = qy;
            }
        }
        if (kept && !lone) joined_kept = true;
        if (kept == segs) {
            out.push_back(p);
            continue;
        }
        if (kept == 0) continue;
        auto append = [&](Poly& q, std::size_t first, std::size_t last) {
            for (std::size_t s = first; s <= last; ++s) {
                const std::size_t e = (s + 1) % n;
                q.xy.push_back(p.xy[2 * e]);
                q.xy.push_back(p.xy[2 * e + 1]);
            }
        };
        auto start = [&](std::size_t first) -> Poly& {
            out.emplace_back();
            out.back().xy = {p.xy[2 * first], p.xy[2 * first + 1]};
            return out.back();
        };
        // A closed ring is walked from its first dropped segment, so a run
        // through vertex 0 stays whole: the run starting at segment 0 comes
        // last, continuing the run that ends at the last segment if there is one.
        const bool rotate = p.closed && runs.front().first == 0;
        for (std::size_t ri = rotate ? 1 : 0; ri < runs.size(); ++ri)
            append(start(runs[ri].first), runs[ri].first, runs[ri].second);
        if (rotate) {
            const bool joined = runs.size() > 1 && runs.back().second == segs - 1;
            // `out` may have grown since; take the ring's last poly afresh.
            Poly& q = joined ? out.back() : start(0);
            append(q, 0, runs.front().second);
        }
    }
    if (!cover) return;
    if (joined_kept) {
        cull(in, chunks, m, dx, dy, r, x0, x1, y0, y1, out, false);
        return;
    }
    out.clear();
    out.push_back(*cover);
}

// Feeds polygons for a fill, replacing every run of segments whose chunk lies
// wholly above or below [y0, y1) by one edge to the run's end: edges outside
// the clip rows add nothing to those rows, so coverage is unchanged.
void feed_window(Ras& ras, const std::vector<Poly>& polys, const std::vector<Chunk>& chunks, const Mat& m, double dy,
                 double y0, double y1) {
    std::size_t ci = 0;
    for (std::size_t pi = 0; pi < polys.size(); ++pi) {
        const Poly& p = polys[pi];
        const std::size_t n = p.size();
        if (n < 2) continue;
        double x, y;
        m.apply(p.xy[0], p.xy[1], x, y);
        ras.move_to_d(x, y);
        for (; ci < chunks.size() && chunks[ci].poly == pi; ++ci) {
            const Chunk& c = chunks[ci];
            if (c.y1 + dy < y0 || c.y0 + dy > y1) {
                const std::size_t v = c.first + c.count;
                m.apply(p.xy[2 * v], p.xy[2 * v + 1], x, y);
                ras.line_to_d(x, y);
                continue;
            }
            for (std::size_t v = c.first + 1; v <= c.first + c.count; ++v) {
                m.apply(p.xy[2 * v], p.xy[2 * v + 1], x, y);
                ras.line_to_d(x, y);
            }
        }
        ras.close_polygon();
    }
}

struct OpacitySpan {
    agg::int8u k;
    void prepare() {}
    void generate(agg::rgba8* span, int, int, unsigned len) const {
        for (unsigned i = 0; i < len; ++i) {
            span[i].r = agg::rgba8::multiply(span[i].r, k);
            span[i].g = agg::rgba8::multiply(span[i].g, k);
            span[i].b = agg::rgba8::multiply(span[i].b, k);
            span[i].a = agg::rgba8::multiply(span[i].a, k);
        }
    }
};

}  // namespace

bool RasterAffine::finite() const {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::isfinite(e) &&
           std::isfinite(f);
}

std::optional<RasterPath> RasterPath::transformed(const RasterAffine& m) const {
    RasterPath out;
    out.verbs = verbs;
    out.pts.resize(pts.size());
    float l = INFINITY, t = INFINITY, r = -INFINITY, b = -INFINITY;
    for (std::size_t i = 0; i + 1 < pts.size(); i += 2) {
        float x = pts[i], y = pts[i + 1];
        float nx = m.a * x + m.c * y + m.e, ny = m.b * x + m.d * y + m.f;
        if (!std::isfinite(nx) || !std::isfinite(ny)) return std::nullopt;
        out.pts[i] = nx;
        out.pts[i + 1] = ny;
        l = std::min(l, nx), r = std::max(r, nx), t = std::min(t, ny), b = std::max(b, ny);
    }
    if (pts.empty()) l = t = r = b = 0;
    out.left = l, out.top = t, out.right = r, out.bottom = b;
    return out;
}

void PathBuilder::ensure_open() {
    if (last_ == Last::None) move_to(0, 0);
    else if (last_ == Last::Close) move_to(sx_, sy_);
}

void PathBuilder::move_to(float x, float y) {
    if (last_ == Last::Move) {
        auto& p = path_.pts;
        p[p.size() - 2] = x;
        p[p.size() - 1] = y;
    } else {
        path_.verbs.push_back(Verb::Move);
        path_.pts.push_back(x);
        path_.pts.push_back(y);
    }
    sx_ = x, sy_ = y;
    last_ = Last::Move;
}

void PathBuilder::line_to(float x, float y) {
    ensure_open();
    path_.verbs.push_back(Verb::Line);
    path_.pts.insert(path_.pts.end(), {x, y});
    last_ = Last::Draw;
    drawn_ = true;
}

void PathBuilder::quad_to(float cx, float cy, float x, float y) {
    ensure_open();
    path_.verbs.push_back(Verb::Quad);
    path_.pts.insert(path_.pts.end(), {cx, cy, x, y});
    last_ = Last::Draw;
    drawn_ = true;
}

void PathBuilder::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    ensure_open();
    path_.verbs.push_back(Verb::Cubic);
    path_.pts.insert(path_.pts.end(), {c1x, c1y, c2x, c2y, x, y});
    last_ = Last::Draw;
    drawn_ = true;
}

void PathBuilder::close() {
    if (last_ == Last::None || last_ == Last::Close) return;
    path_.verbs.push_back(Verb::Close);
    last_ = Last::Close;
}

std::optional<RasterPath> PathBuilder::finish() {
    if (!drawn_) return std::nullopt;
    float l = INFINITY, t = INFINITY, r = -INFINITY, b = -INFINITY;
    const auto& p = path_.pts;
    for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
        float x = p[i], y = p[i + 1];
        if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
        l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
    }
    path_.left = l, path_.top = t, path_.right = r, path_.bottom = b;
    RasterPath out = std::move(path_);
    path_ = RasterPath{};
    last_ = Last::None;
    drawn_ = false;
    return out;
}

void fill_canvas(Canvas c, const uint8_t px[4]) {
    const std::size_t n = std::size_t(c.width) * c.height;
    const bool uniform = px[0] == px[1] && px[1] == px[2] && px[2] == px[3];
    // Large single-band rasters are filled by the pool, bands by their own task.
    constexpr std::size_t CHUNK_PX = std::size_t(1) << 20;
    auto fill = [&](std::size_t a, std::size_t b) {
        uint8_t* d = c.data + a * 4;
        if (uniform) {
            std::memset(d, px[0], (b - a) * 4);
            return;
        }
        for (std::size_t i = a; i < b; ++i, d += 4) std::memcpy(d, px, 4);
    };
    if (n <= CHUNK_PX) {
        fill(0, n);
        return;
    }
    core::parallel_for((n + CHUNK_PX - 1) / CHUNK_PX,
                       [&](std::size_t t) { fill(t * CHUNK_PX, std::min(n, (t + 1) * CHUNK_PX)); });
}

struct Prepared {
    std::vector<Poly> polys;  // flattened (and dashed) in the path's own units
    std::vector<Chunk> chunks;
    Mat mat;  // the matrix the chunk boxes were measured with
    std::size_t segs = 0;
    bool stroke = false;
    bool empty = true;
    // strokes only
    RasterStroke style;
    double approx = 1;
    StrokeReach reach;
};

namespace {

// Upper bound of the transform's largest stretch (its Frobenius norm).
double stretch(const Mat& m) { return std::sqrt(m.a * m.a + m.b * m.b + m.c * m.c + m.d * m.d); }

bool same_linear(const Mat& a, const RasterAffine& b) { return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d; }

}  // namespace

std::shared_ptr<const Prepared> prepare_fill(const RasterPath& p, const RasterAffine& m) {
    auto out = std::make_shared<Prepared>();
    if (!m.finite()) return out;
    out->mat = to_mat(m);
    const double scale = stretch(out->mat);
    if (!(scale > 0) || !std::isfinite(scale)) return out;
    out->segs = flatten(p, Mat{}, FLATTEN_TOL / scale, out->polys);
    build_chunks(out->polys, out->mat, false, out->chunks);
    out->empty = false;
    return out;
}

std::shared_ptr<const Prepared> prepare_stroke(const RasterPath& p, const RasterStroke& s, const RasterAffine& m) {
    auto out = std::make_shared<Prepared>();
    out->stroke = true;
    out->style = s;
    const double w = s.width;
    if (!m.finite() || !(w > 0) || !std::isfinite(w)) return out;
    out->mat = to_mat(m);
    const double scale = stretch(out->mat);
    if (!(scale > 0) || !std::isfinite(scale)) return out;
    std::vector<Poly>& polys = out->polys;
    out->segs = flatten(p, Mat{}, FLATTEN_TOL / scale, polys);
    const double half = 0.5 * w;
    // Caps of zero-length pieces show as a dot or a square, as SVG and PDF viewers draw them.
    const double cap_half = s.cap == RasterCap::Butt ? 0.0 : half;
    bool dashed = false;
    if (!s.dash.empty()) {
        double period = 0;
        for (float v : s.dash) period += v;
        double total = 0;
        for (const Poly& q : polys) total += poly_length(q);
        double count = total / period * double(s.dash.size());
        if (count <= MAX_DASHES) {
            polys = apply_dash(polys, s.dash, cap_half);
            dashed = true;
            out->segs = 0;
            for (const Poly& q : polys) out->segs += q.size();
        }
    }
    if (!dashed && s.cap == RasterCap::Round) {
        // A whole open subpath of zero length: a dot, as PDF readers and SVG
        // viewers all draw it (square caps there differ by viewer, and PDF draws none).
        for (Poly& q : polys)
            if (!q.closed && q.size() >= 2) stand_in_dot(q, cap_half, 1.0, 0.0);
    }
    out->approx = std::min(scale, MAX_DEVICE_HALF_WIDTH / half);
    out->reach.half = half;
    out->reach.cap = s.cap == RasterCap::Butt ? 0.0 : half;
    out->reach.square = s.cap == RasterCap::Square ? half : 0.0;
    out->reach.join = half * std::max<double>(s.miter_limit, 1.5) * scale + 2.0;
    build_chunks(polys, out->mat, true, out->chunks);
    out->empty = false;
    return out;
}

void fill_prepared(Canvas c, const Prepared& pp, const Paint& paint, RasterFill rule, const RasterAffine& m,
                   const Mask* mask) {
    if (pp.empty || pp.stroke || !m.finite() || !same_linear(pp.mat, m) || c.width == 0 || c.height == 0) return;
    const Mat mat = to_mat(m);
    const double dy = mat.f - pp.mat.f;
    raster_strips(c, pp.segs, mask, premul(paint), rule == RasterFill::EvenOdd ? agg::fill_even_odd : agg::fill_non_zero,
                  [&](Ras& ras, double x0, double, double y0, double y1) {
                      Mat shifted = mat;
                      shifted.e -= x0;
                      feed_window(ras, pp.polys, pp.chunks, shifted, dy, y0, y1);
                  });
}

void stroke_prepared(Canvas c, const Prepared& pp, const Paint& paint, const RasterAffine& m, const Mask* mask) {
    if (pp.empty || !pp.stroke || !m.finite() || !same_linear(pp.mat, m) || c.width == 0 || c.height == 0) return;
    const RasterStroke& s = pp.style;
    const Mat mat = to_mat(m);
    const double dx = mat.e - pp.mat.e, dy = mat.f - pp.mat.f;
    std::vector<Poly> window;
    raster_strips(c, pp.segs, mask, premul(paint), agg::fill_non_zero, [&](Ras& ras, double x0, double w, double y0,
                                                                           double y1) {
        Mat shifted = mat;
        shifted.e -= x0;
        agg::trans_affine mtx(shifted.a, shifted.b, shifted.c, shifted.d, shifted.e, shifted.f);
        cull(pp.polys, pp.chunks, shifted, dx - x0, dy, pp.reach, 0, w, y0, y1, window);
        PolySource vs(window);
        agg::conv_stroke<PolySource> stroke(vs);
        stroke.width(s.width);
        stroke.miter_limit(s.miter_limit);
        stroke.approximation_scale(pp.approx);
        switch (s.cap) {
            case RasterCap::Butt: stroke.line_cap(agg::butt_cap); break;
            case RasterCap::Round: stroke.line_cap(agg::round_cap); break;
            case RasterCap::Square: stroke.line_cap(agg::square_cap); break;
        }
        switch (s.join) {
            case RasterJoin::Miter: stroke.line_join(agg::miter_join_revert); break;
            case RasterJoin::Round: stroke.line_join(agg::round_join); break;
            case RasterJoin::Bevel: stroke.line_join(agg::bevel_join); break;
        }
        agg::conv_transform<agg::conv_stroke<PolySource>> tr(stroke, mtx);
        ras.add_path(tr);
    });
}

void fill_path(Canvas c, const RasterPath& p, const Paint& paint, RasterFill rule, const RasterAffine& m,
               const Mask* mask) {
    if (!m.finite() || c.width == 0 || c.height == 0) return;
    fill_prepared(c, *prepare_fill(p, m), paint, rule, m, mask);
}

void stroke_path(Canvas c, const RasterPath& p, const Paint& paint, const RasterStroke& s, const RasterAffine& m,
                 const Mask* mask) {
    if (!m.finite() || c.width == 0 || c.height == 0) return;
    stroke_prepared(c, *prepare_stroke(p, s, m), paint, m, mask);
}

namespace {

// A glyph's cells summed in place on a grid over its device box, then swept
// row by row. The cell arithmetic is AGG's own (rasterizer_cells_aa's line and
// render_hline, fed through its double-precision clipper), so every cell gets
// the very area and cover AGG gives it; only the storage differs. AGG keeps a
// list of cells and sorts it, and since the cells of a pixel are summed, adding
// them straight into the pixel's slot gives the same sums, with no sort and no
// allocation per glyph.
class GlyphCells {
public:
    struct Cell {
        int32_t cover = 0, area = 0;
    };
    // The most cells a glyph's grid may have; larger glyphs take the cell list.
    static constexpr std::size_t MAX_CELLS = 1u << 16;

    // Starts a glyph whose cells all lie in columns [x0, x1] and rows [y0, y1].
    bool begin(int x0, int y0, int x1, int y1) {
        if (x1 < x0 || y1 < y0) return false;
        const std::size_t w = std::size_t(int64_t(x1) - x0 + 1), h = std::size_t(int64_t(y1) - y0 + 1);
        if (w * h > MAX_CELLS) return false;
        x0_ = x0, y0_ = y0, w_ = unsigned(w), h_ = unsigned(h);
        if (cells_.size() < w * h) cells_.resize(w * h);  // kept zeroed between glyphs
        if (covers_.size() < w) covers_.resize(w);
        outside_ = false;
        cur_ = &spill_;
        return true;
    }
    // A cell fell outside the grid (the box was wrong): the glyph must be redrawn another way.
    bool outside() const { return outside_; }

    // AGG's line(), adding into the grid.
    [[gnu::always_inline]] void line(int x1, int y1, int x2, int y2) {
        constexpr int SHIFT = agg::poly_subpixel_shift, SCALE = agg::poly_subpixel_scale,
                      MASK = agg::poly_subpixel_mask;
        long long dx = (long long)x2 - (long long)x1;
        // AGG halves longer lines; grids are far narrower than this.
        if (dx >= (16384 << SHIFT) || dx <= -(16384 << SHIFT)) {
            outside_ = true;
            return;
        }
        long long dy = (long long)y2 - (long long)y1;
        int ex1 = x1 >> SHIFT;
        int ey1 = y1 >> SHIFT, ey2 = y2 >> SHIFT;
        int fy1 = y1 & MASK, fy2 = y2 & MASK;
        int x_from, x_to, rem, mod, lift, delta, first, incr;
        long long p;

        set(ex1, ey1);
        if (ey1 == ey2) {
            render_hline(ey1, x1, fy1, x2, fy2);
            return;
        }
        incr = 1;
        if (dx == 0) {
            int ex = x1 >> SHIFT;
            int two_fx = (x1 - (ex << SHIFT)) << 1;
            first = SCALE;
            if (dy < 0) first = 0, incr = -1;
            delta = first - fy1;
            cur_->cover += delta;
            cur_->area += two_fx * delta;
            ey1 += incr;
            set(ex, ey1);
            delta = first + first - SCALE;
            const int area = two_fx * delta;
            while (ey1 != ey2) {
                cur_->cover += delta;
                cur_->area += area;
                ey1 += incr;
                set(ex, ey1);
            }
            delta = fy2 - SCALE + first;
            cur_->cover += delta;
            cur_->area += two_fx * delta;
            return;
        }
        p = (long long)(SCALE - fy1) * dx;
        first = SCALE;
        if (dy < 0) {
            p = (long long)fy1 * dx;
            first = 0;
            incr = -1;
            dy = -dy;
        }
        delta = int(p / dy);
        mod = int(p % dy);
        if (mod < 0) delta--, mod += int(dy);
        x_from = x1 + delta;
        render_hline(ey1, x1, fy1, x_from, first);
        ey1 += incr;
        set(x_from >> SHIFT, ey1);
        if (ey1 != ey2) {
            p = (long long)SCALE * dx;
            lift = int(p / dy);
            rem = int(p % dy);
            if (rem < 0) lift--, rem += int(dy);
            mod -= int(dy);
            while (ey1 != ey2) {
                delta = lift;
                mod += rem;
                if (mod >= 0) mod -= int(dy), delta++;
                x_to = x_from + delta;
                render_hline(ey1, x_from, SCALE - first, x_to, first);
                x_from = x_to;
                ey1 += incr;
                set(x_from >> SHIFT, ey1);
            }
        }
        render_hline(ey1, x_from, SCALE - first, x2, fy2);
    }

    // Sweeps every row as the cell list's sweep would (non-zero rule), hands
    // blend(x, y, len, covers) each row's span from its first covered pixel to
    // its last (pixels between at cover 0, which blends leave as they are), and
    // zeroes the grid.
    template <class Blend>
    void sweep(Blend&& blend) {
        constexpr int SHIFT = agg::poly_subpixel_shift + 1;
        uint8_t* cov = covers_.data();
        for (unsigned r = 0; r < h_; ++r) {
            Cell* row = cells_.data() + std::size_t(r) * w_;
            // Empty cells before a row's first cell and after its last give no
            // coverage: each row's covers sum to 0, the outlines being closed
            // (or cut by the clipper, whose pieces still cross whole rows).
            unsigned lo = 0, hi = w_;
            while (lo < hi && empty(row[lo])) ++lo;
            if (lo == hi) continue;
            while (empty(row[hi - 1])) --hi;
            int64_t cover = 0;
            int first = -1, last = -1;
            for (unsigned x = lo; x < hi; ++x) {
                cover += row[x].cover;
                int64_t a = (cover * (int64_t(1) << SHIFT) - row[x].area) >> (agg::poly_subpixel_shift * 2 + 1 - 8);
                row[x] = Cell{};
                if (a < 0) a = -a;
                cov[x] = uint8_t(std::min<int64_t>(a, 255));
                if (a) {
                    if (first < 0) first = int(x);
                    last = int(x);
                }
            }
            if (first >= 0) blend(x0_ + first, y0_ + int(r), last + 1 - first, cov + first);
        }
    }
    // Zeroes the grid without drawing.
    void clear() { std::fill_n(cells_.data(), std::size_t(w_) * h_, Cell{}); }
    // Gives back the memory of a very large glyph.
    void trim() {
        if (cells_.size() > (1u << 12)) std::vector<Cell>().swap(cells_);
    }

private:
    static bool empty(const Cell& c) { return (c.cover | c.area) == 0; }

    void set(int x, int y) {
        const unsigned cx = unsigned(x - x0_), cy = unsigned(y - y0_);
        if (cx >= w_ || cy >= h_) {
            outside_ = true;
            cur_ = &spill_;
        } else {
            cur_ = &cells_[std::size_t(cy) * w_ + cx];
        }
    }

    // AGG's render_hline, adding into the grid.
    [[gnu::always_inline]] void render_hline(int ey, int x1, int y1, int x2, int y2) {
        constexpr int SHIFT = agg::poly_subpixel_shift, SCALE = agg::poly_subpixel_scale,
                      MASK = agg::poly_subpixel_mask;
        int ex1 = x1 >> SHIFT, ex2 = x2 >> SHIFT;
        int fx1 = x1 & MASK, fx2 = x2 & MASK;
        int delta, p, first;
        long long dx;
        int incr, lift, mod, rem;
        if (y1 == y2) {
            set(ex2, ey);
            return;
        }
        if (ex1 == ex2) {
            delta = y2 - y1;
            cur_->cover += delta;
            cur_->area += (fx1 + fx2) * delta;
            return;
        }
        p = (SCALE - fx1) * (y2 - y1);
        first = SCALE;
        incr = 1;
        dx = (long long)x2 - (long long)x1;
        if (dx < 0) {
            p = fx1 * (y2 - y1);
            first = 0;
            incr = -1;
            dx = -dx;
        }
        delta = int(p / dx);
        mod = int(p % dx);
        if (mod < 0) delta--, mod += int(dx);
        cur_->cover += delta;
        cur_->area += (fx1 + first) * delta;
        ex1 += incr;
        set(ex1, ey);
        y1 += delta;
        if (ex1 != ex2) {
            p = SCALE * (y2 - y1 + delta);
            lift = int(p / dx);
            rem = int(p % dx);
            if (rem < 0) lift--, rem += int(dx);
            mod -= int(dx);
            while (ex1 != ex2) {
                delta = lift;
                mod += rem;
                if (mod >= 0) mod -= int(dx), delta++;
                cur_->cover += delta;
                cur_->area += SCALE * delta;
                y1 += delta;
                ex1 += incr;
                set(ex1, ey);
            }
        }
        delta = y2 - y1;
        cur_->cover += delta;
        cur_->area += (fx2 + SCALE - first) * delta;
    }

    std::vector<Cell> cells_;
    std::vector<uint8_t> covers_;
    Cell spill_;
    Cell* cur_ = &spill_;
    int x0_ = 0, y0_ = 0;
    unsigned w_ = 0, h_ = 0;
    bool outside_ = false;
};

// Ras's path interface over GlyphCells, clipped as Ras clips. A glyph whose
// columns all lie inside the canvas never meets the clipper's column edges, so
// it is clipped to the rows alone, with the clipper's own arithmetic; one wholly
// inside is not clipped at all (the clipper would hand every line on as it is).
class DenseRas {
public:
    enum class Clip : uint8_t { None, Rows, Full };
    DenseRas(GlyphCells& cells, double w, double h, Clip clip) : cells_(cells), h_(h), clip_(clip) {
        clipper_.clip_box(0, 0, w, h);
    }
    void move_to_d(double x, double y) {
        close_polygon();
        start_x_ = x, start_y_ = y;
        if (clip_ == Clip::Full) {
            clipper_.move_to(x, y);
        } else {
            x1_ = x, y1_ = y, f1_ = row_flags(y);
            if (f1_ == 0) lx_ = Conv::xi(x), ly_ = Conv::yi(y);
        }
        status_ = Status::MoveTo;
    }
    void line_to_d(double x, double y) {
        to(x, y);
        status_ = Status::LineTo;
    }
    void close_polygon() {
        if (status_ == Status::LineTo) {
            to(start_x_, start_y_);
            status_ = Status::Closed;
        }
    }

private:
    using Conv = agg::ras_conv_dbl;
    enum class Status : uint8_t { Initial, MoveTo, LineTo, Closed };

    // The clipper's flags for a point between the column edges: 8 above, 2 below.
    unsigned row_flags(double y) const { return unsigned(y > h_) << 1 | unsigned(y < 0.0) << 3; }

    void to(double x2, double y2) {
        if (clip_ == Clip::Full) {
            clipper_.line_to(cells_, x2, y2);
            return;
        }
        const unsigned f2 = clip_ == Clip::None ? 0u : row_flags(y2);
        if ((f1_ | f2) == 0) {
            const int ix = Conv::xi(x2), iy = Conv::yi(y2);
            cells_.line(lx_, ly_, ix, iy);
            lx_ = ix, ly_ = iy;
        } else if (f1_ != f2) {
            // the clipper's line_clip_y: cut where the line leaves the rows
            double tx1 = x1_, ty1 = y1_, tx2 = x2, ty2 = y2;
            const double dx = x2 - x1_, dy = y2 - y1_;
            if (f1_ & 8) tx1 = x1_ + (0.0 - y1_) * dx / dy, ty1 = 0.0;
            if (f1_ & 2) tx1 = x1_ + (h_ - y1_) * dx / dy, ty1 = h_;
            if (f2 & 8) tx2 = x1_ + (0.0 - y1_) * dx / dy, ty2 = 0.0;
            if (f2 & 2) tx2 = x1_ + (h_ - y1_) * dx / dy, ty2 = h_;
            const int ix = Conv::xi(tx2), iy = Conv::yi(ty2);
            cells_.line(Conv::xi(tx1), Conv::yi(ty1), ix, iy);
            lx_ = ix, ly_ = iy;  // the end's own subpixels when it is inside
        }
        x1_ = x2, y1_ = y2, f1_ = f2;
    }

    GlyphCells& cells_;
    agg::rasterizer_sl_clip_dbl clipper_;
    double h_;
    Clip clip_;
    double start_x_ = 0, start_y_ = 0, x1_ = 0, y1_ = 0;
    unsigned f1_ = 0;
    int lx_ = 0, ly_ = 0;  // subpixels of the last point, while it lies inside the rows
    Status status_ = Status::Initial;
};

}  // namespace

struct GlyphScratch {
    std::optional<Ras> ras;
    agg::scanline32_u8 sl;
    GlyphCells cells;
    std::vector<uint8_t> masked;  // a span's covers through the clip mask
};

namespace {

// Glyphs of ordinary sizes keep a worker's cells; a huge one (a page-sized
// letter) gives its blocks back rather than have the thread hold them for good.
constexpr unsigned GLYPH_KEEP_CELLS = 1u << 15;

}  // namespace

GlyphScratch& glyph_scratch() {
    thread_local GlyphScratch scratch;
    return scratch;
}

namespace {

// Segment counts of curves in glyph outlines, computed without hypot.
struct CurveCounts {
    // curve_segments of a second difference taken as sqrt(x^2 + y^2) instead of
    // hypot, with k / tol folded into one factor c: these change the root by a
    // few units in the last place, so the count is the same unless the root lies
    // next to a whole number; then 0 (ask curve_segments with hypot).
    static std::size_t segments_of(double dd, double c) {
        const double v = std::sqrt(c * dd);
        if (!(v <= MAX_CURVE_SEGMENTS)) return std::isfinite(v) ? std::size_t(MAX_CURVE_SEGMENTS) : 0;
        if (v <= 1 - 1e-9) return 1;
        const double whole = std::floor(v), frac = v - whole, eps = 1e-9 * v;
        if (frac <= eps || frac >= 1 - eps) return 0;
        return std::size_t(whole) + 1;
    }
    // The same from ss = x^2 + y^2 and c^2 without a square root: the count n
    // is the least whole number whose fourth power reaches c^2 * ss (small
    // counts only; the guard again leaves counts next to the edge to hypot).
    static std::size_t segments_sq(double ss, double c, double c2) {
        const double q = c2 * ss;
        if (!(q <= 65536.0)) return segments_of(std::sqrt(ss), c);
        double n = 1, n4 = 1, below = 0;
        while (n4 < q) below = n4, n += 1, n4 = n * n * n * n;
        if (q >= n4 * (1 - 4e-9) || q <= below * (1 + 4e-9)) return 0;
        return std::size_t(n);
    }
};

// The curve parameters i / n of the small segment counts glyphs take, divided
// once: the same doubles the division gives.
class CurveSteps {
public:
    static constexpr std::size_t MAX_N = 24;
    CurveSteps() {
        for (std::size_t n = 1; n <= MAX_N; ++n)
            for (std::size_t i = 0; i <= n; ++i) t_[n][i] = double(i) / double(n);
    }
    const double* of(std::size_t n) const { return n <= MAX_N ? t_[n] : nullptr; }

private:
    double t_[MAX_N + 1][MAX_N + 1] = {};
};

const CurveSteps& curve_steps() {
    static const CurveSteps steps;
    return steps;
}

// PathBuilder's rules, flatten's steps and feed_window's mapping applied point by
// point: the rasteriser receives the very coordinates, in the same order, that
// fill_path hands it for the built path (a lone move adds no cell either way).
template <class R>
class GlyphFeed : CurveCounts {
public:
    GlyphFeed(R& ras, const Mat& m, double tol)
        : ras_(ras), m_(m), tol_(tol), quad_k_(0.25 / tol), cubic_k_(0.75 / tol), steps_(curve_steps()) {
        quad_k2_ = quad_k_ * quad_k_, cubic_k2_ = cubic_k_ * cubic_k_;
        // x * 0 is a zero for the finite points fed here, and adding a zero
        // changes no sum the rasteriser can tell apart (at most a zero's sign)
        axes_ = m.b == 0 && m.c == 0;
    }

    void move_to(float x, float y) {
        sx_ = x, sy_ = y;  // a move after a move replaces it
        last_ = Last::Move;
    }
    void line_to(float x, float y) {
        open();
        add(x, y);
    }
    void quad_to(float cx, float cy, float x, float y) {
        open();
        const double x0 = lx_, y0 = ly_, x1 = cx, y1 = cy, x2 = x, y2 = y;
        ok_ = ok_ && std::isfinite(cx) && std::isfinite(cy) && std::isfinite(x) && std::isfinite(y);
        const double ex = x0 - 2 * x1 + x2, ey = y0 - 2 * y1 + y2;
        std::size_t n = segments_sq(ex * ex + ey * ey, quad_k_, quad_k2_);
        if (n == 0) n = curve_segments(std::hypot(ex, ey), 0.25, tol_);
        const double* ts = steps_.of(n);
        for (std::size_t i = 1; i <= n; ++i) {
            double t = ts ? ts[i] : double(i) / double(n), u = 1 - t;
            if (i == n) put(x2, y2);
            else put(u * u * x0 + 2 * u * t * x1 + t * t * x2, u * u * y0 + 2 * u * t * y1 + t * t * y2);
        }
        last_ = Last::Draw;
    }
    void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
        open();
        const double x0 = lx_, y0 = ly_, x1 = c1x, y1 = c1y, x2 = c2x, y2 = c2y, x3 = x, y3 = y;
        ok_ = ok_ && std::isfinite(c1x) && std::isfinite(c1y) && std::isfinite(c2x) && std::isfinite(c2y) &&
              std::isfinite(x) && std::isfinite(y);
        const double ex = x0 - 2 * x1 + x2, ey = y0 - 2 * y1 + y2, fx = x1 - 2 * x2 + x3, fy = y1 - 2 * y2 + y3;
        std::size_t n = segments_sq(std::max(ex * ex + ey * ey, fx * fx + fy * fy), cubic_k_, cubic_k2_);
        if (n == 0) n = curve_segments(std::max(std::hypot(ex, ey), std::hypot(fx, fy)), 0.75, tol_);
        const double* ts = steps_.of(n);
        for (std::size_t i = 1; i <= n; ++i) {
            double t = ts ? ts[i] : double(i) / double(n), u = 1 - t;
            if (i == n) {
                put(x3, y3);
            } else {
                double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
                put(b0 * x0 + b1 * x1 + b2 * x2 + b3 * x3, b0 * y0 + b1 * y1 + b2 * y2 + b3 * y3);
            }
        }
        last_ = Last::Draw;
    }
    void close() {
        if (last_ == Last::None || last_ == Last::Close) return;
        last_ = Last::Close;
    }
    // True when the built path would be drawn: something drawn, every point finite.
    bool finish() {
        if (last_ == Last::Move) ok_ = ok_ && std::isfinite(sx_) && std::isfinite(sy_);
        return drawn_ && ok_;
    }
    std::size_t segments() const { return segs_; }

private:
    enum class Last : uint8_t { None, Move, Draw, Close };

private:
    // Drawing starts at the pending move; with none, at (0, 0) or the last start.
    [[gnu::always_inline]] void open() {
        if (last_ == Last::None) sx_ = 0, sy_ = 0;
        ok_ = ok_ && std::isfinite(sx_) && std::isfinite(sy_);
        if (last_ != Last::Draw && ok_) {
            lx_ = sx_, ly_ = sy_;
            double X, Y;
            apply(lx_, ly_, X, Y);
            ras_.move_to_d(X, Y);
        }
        drawn_ = true;
    }
    void add(float x, float y) {
        ok_ = ok_ && std::isfinite(x) && std::isfinite(y);
        put(x, y);
        last_ = Last::Draw;
    }
    void put(double x, double y) {
        if (!ok_) return;  // the built path would be dropped: feed no more
        double X, Y;
        apply(x, y, X, Y);
        ras_.line_to_d(X, Y);
        lx_ = x, ly_ = y;
        ++segs_;
    }

    void apply(double x, double y, double& X, double& Y) const {
        if (axes_) X = m_.a * x + m_.e, Y = m_.d * y + m_.f;
        else m_.apply(x, y, X, Y);
    }

    R& ras_;
    Mat m_;
    double tol_, quad_k_, cubic_k_, quad_k2_ = 0, cubic_k2_ = 0;
    const CurveSteps& steps_;
    bool axes_ = false;
    Last last_ = Last::None;
    float sx_ = 0, sy_ = 0;
    double lx_ = 0, ly_ = 0;
    bool drawn_ = false, ok_ = true;
    std::size_t segs_ = 0;
};

}  // namespace

namespace {

// More segments than this and a glyph takes the cell list: a pixel's summed
// area then stays far inside 32 bits.
constexpr std::size_t GRID_MAX_SEGMENTS = 4096;

template <class Feed>
void replay(const PlacedGlyph& g, Feed& feed) {
    // The pen's own arithmetic (GlyphPen): the same floats for every point.
    const float k = g.k, ox = g.ox, oy = g.oy;
    auto px = [&](float x) -> float { return ox + x * k; };
    auto py = [&](float y) -> float { return oy - y * k; };
    const float* p = g.pts;
    for (std::size_t i = 0; i < g.count; ++i) {
        switch (g.verbs[i]) {
            case Verb::Move: feed.move_to(px(p[0]), py(p[1])), p += 2; break;
            case Verb::Line: feed.line_to(px(p[0]), py(p[1])), p += 2; break;
            case Verb::Quad: feed.quad_to(px(p[0]), py(p[1]), px(p[2]), py(p[3])), p += 4; break;
            case Verb::Cubic:
                feed.cubic_to(px(p[0]), py(p[1]), px(p[2]), py(p[3]), px(p[4]), py(p[5]));
                p += 6;
                break;
            case Verb::Close: feed.close(); break;
        }
    }
}

// The grid of cells a glyph can touch: its device box grown by a pixel (curve
// points may stray from it by rounding), cut to the canvas (the clipper keeps
// every cell within it, its edges included), and the clipping it needs.
bool glyph_grid(const PlacedGlyph& g, const Mat& mat, Canvas c, int& x0, int& y0, int& x1, int& y1,
                DenseRas::Clip& clip) {
    if (!g.bounded) return false;
    const double xs[4] = {g.x0, g.x1, g.x1, g.x0}, ys[4] = {g.y0, g.y0, g.y1, g.y1};
    double l = INFINITY, t = INFINITY, r = -INFINITY, b = -INFINITY;
    for (int i = 0; i < 4; ++i) {
        double X, Y;
        mat.apply(xs[i], ys[i], X, Y);
        l = std::min(l, X), r = std::max(r, X), t = std::min(t, Y), b = std::max(b, Y);
    }
    if (!(l >= -1e6 && r <= 1e6 && t >= -1e6 && b <= 1e6)) return false;
    const bool columns = l - 1 > 0 && r + 1 < double(c.width);
    clip = !columns ? DenseRas::Clip::Full
                    : (t - 1 > 0 && b + 1 < double(c.height) ? DenseRas::Clip::None : DenseRas::Clip::Rows);
    x0 = std::max(0, int(std::floor(l)) - 1), x1 = std::min(int(c.width), int(std::floor(r)) + 1);
    y0 = std::max(0, int(std::floor(t)) - 1), y1 = std::min(int(c.height), int(std::floor(b)) + 1);
    return x0 <= x1 && y0 <= y1;
}

template <class Sweep>
void with_renderer(Canvas c, const Mask* mask, Sweep&& sweep) {
    agg::rendering_buffer rb(c.data, c.width, c.height, int(c.width) * 4);
    PixFmt pf(rb);
    if (mask) {
        agg::rendering_buffer mrb(const_cast<uint8_t*>(mask->data.data()), c.width, mask->height, int(mask->width));
        AMask am(mrb);
        MaskedPixFmt mpf(pf, am);
        agg::renderer_base<MaskedPixFmt> ren(mpf);
        sweep(ren);
    } else {
        agg::renderer_base<PixFmt> ren(pf);
        sweep(ren);
    }
}

// The glyph through its cell grid: 1 drawn (or nothing to draw), 0 take the
// cell list instead (nothing drawn), -1 take the general path.
int fill_glyph_grid(GlyphScratch& scratch, Canvas c, const PlacedGlyph& g, const agg::rgba8& color, const Mat& mat,
                    double tol, const Mask* mask) {
    int x0, y0, x1, y1;
    DenseRas::Clip clip = DenseRas::Clip::Full;
    GlyphCells& cells = scratch.cells;
    if (!glyph_grid(g, mat, c, x0, y0, x1, y1, clip) || !cells.begin(x0, y0, x1, y1)) return 0;
    DenseRas ras(cells, c.width, c.height, clip);
    GlyphFeed<DenseRas> feed(ras, mat, tol);
    replay(g, feed);
    const bool drawn = feed.finish();
    if (drawn) ras.close_polygon();
    if (!drawn || cells.outside() || feed.segments() > GRID_MAX_SEGMENTS) {
        cells.clear();
        cells.trim();
        if (!drawn) return 1;
        return feed.segments() > HEAVY_SEGMENTS && c.height > STRIP_ROWS ? -1 : 0;
    }
    if (color.a) {
        const SpanBlend blend(color);
        cells.sweep([&](int x, int y, int len, const uint8_t* covers) {
            // the grid's last column and row lie just past the canvas
            len = std::min(len, int(c.width) - x);
            if (y < 0 || y >= int(c.height) || len <= 0) return;
            if (mask) {
                const uint8_t* m = mask->data.data() + std::size_t(y) * mask->width + unsigned(x);
                covers = mask_covers(covers, m, len, scratch.masked);
            }
            blend(c.data + (std::size_t(y) * c.width + unsigned(x)) * 4, len, covers);
        });
    } else {
        cells.clear();
    }
    cells.trim();
    return 1;
}

}  // namespace

bool fill_glyph(GlyphScratch& scratch, Canvas c, const PlacedGlyph& g, const Paint& paint, const RasterAffine& m,
                const Mask* mask) {
    if (!m.finite() || c.width == 0 || c.height == 0) return true;
    if (c.width > COLUMN_WINDOW) return false;
    const Mat mat = to_mat(m);
    const double scale = stretch(mat);
    if (!(scale > 0) || !std::isfinite(scale)) return true;
    const agg::rgba8 color = premul(paint);
    const double tol = FLATTEN_TOL / scale;
    if (const int done = fill_glyph_grid(scratch, c, g, color, mat, tol, mask)) return done > 0;
    if (!scratch.ras) scratch.ras.emplace(CELL_BLOCK_LIMIT);
    Ras& ras = *scratch.ras;
    struct Trim {
        GlyphScratch& s;
        ~Trim() {
            if (s.ras && s.ras->cells() > GLYPH_KEEP_CELLS) s.ras.reset();
        }
    } trim{scratch};
    ras.reset();
    ras.filling_rule(agg::fill_non_zero);
    ras.clip_box(0, 0, c.width, c.height);
    GlyphFeed<Ras> feed(ras, mat, tol);
    replay(g, feed);
    if (!feed.finish()) return true;
    // Heavy outlines go through strips, as fill_path would take them.
    if (feed.segments() > HEAVY_SEGMENTS && c.height > STRIP_ROWS) return false;
    if (!ras.rewind_scanlines()) return true;
    with_renderer(c, mask, [&](auto& ren) {
        agg::scanline32_u8& sl = scratch.sl;
        sl.reset(ras.min_x(), ras.max_x());
        while (ras.sweep_scanline(sl)) agg::render_scanline_aa_solid(std::as_const(sl), ren, color);
    });
    return true;
}

namespace {

// The sweep's covers straight into rows [y0, y1) of a zeroed gray buffer: a
// full-alpha blend onto 0 leaves exactly the cover, and one sweep reaches each
// pixel once, so this is the solid fill's result without its per-pixel blend.
void copy_covers(Ras& ras, agg::rendering_buffer& rb, uint32_t y0, uint32_t y1) {
    sweep_spans(ras, rb, y0, y1, [](int64_t, uint8_t* row, int64_t x, int64_t len, const uint8_t* covers) {
        std::memcpy(row + x, covers, std::size_t(len));
    });
}

}  // namespace

void fill_mask(Mask& mask, const RasterPath& p, RasterFill rule, const RasterAffine& m) {
    if (!m.finite() || mask.width == 0 || mask.height == 0) return;
    auto pp = prepare_fill(p, m);
    if (pp->empty) return;
    const Mat mat = to_mat(m);
    const uint32_t rows = (pp->segs > HEAVY_SEGMENTS && mask.height > STRIP_ROWS) ? STRIP_ROWS : mask.height;
    Ras ras(CELL_BLOCK_LIMIT);
    for_column_windows(mask.width, [&](uint32_t x0, uint32_t w) {
        agg::rendering_buffer rb(mask.data.data() + x0, w, mask.height, int(mask.width));
        Mat shifted = mat;
        shifted.e -= double(x0);
        for (uint32_t y0 = 0; y0 < mask.height; y0 += rows) {
            const uint32_t y1 = std::min<uint32_t>(mask.height, y0 + rows);
            ras.reset();
            ras.filling_rule(rule == RasterFill::EvenOdd ? agg::fill_even_odd : agg::fill_non_zero);
            ras.clip_box(0, y0, w, y1);
            feed_window(ras, pp->polys, pp->chunks, shifted, 0.0, y0, y1);
            copy_covers(ras, rb, y0, y1);
        }
    });
}

namespace {

// The layer composite: same size, identity transform, no mask.
void blend_whole(Canvas c, const uint8_t* src, uint8_t k) {
    const std::size_t n = std::size_t(c.width) * c.height;
    const uint8_t* s = src;
    uint8_t* d = c.data;
    using C = agg::rgba8;
    for (std::size_t i = 0; i < n; ++i, s += 4, d += 4) {
        uint8_t sa = k == 255 ? s[3] : C::multiply(s[3], k);
        if (s[3] == 0) continue;
        for (int ch = 0; ch < 3; ++ch) {
            uint8_t sv = k == 255 ? s[ch] : C::multiply(s[ch], k);
            d[ch] = C::prelerp(d[ch], sv, sa);
        }
        d[3] = C::prelerp(d[3], sa, sa);
    }
}

// Source pixels already premultiplied.
struct LoadPremul {
    static void load(const uint8_t* s, uint8_t& r, uint8_t& g, uint8_t& b, uint8_t& a) {
        r = s[0], g = s[1], b = s[2], a = s[3];
    }
};

// Straight source pixels, premultiplied exactly as image_pixmap does.
struct LoadStraight {
    static void load(const uint8_t* s, uint8_t& r, uint8_t& g, uint8_t& b, uint8_t& a) {
        const uint32_t al = s[3];
        if (al == 255) {  // the products below give the channels back unchanged
            r = s[0], g = s[1], b = s[2], a = 255;
            return;
        }
        r = uint8_t((s[0] * al + 127) / 255);
        g = uint8_t((s[1] * al + 127) / 255);
        b = uint8_t((s[2] * al + 127) / 255);
        a = uint8_t(al);
    }
};

// AGG's premultiplied source-over of one source pixel at a coverage (its image
// spans' per-pixel step), with the opaque shortcut.
inline void blend_pixel(uint8_t* d, uint8_t sr, uint8_t sg, uint8_t sb, uint8_t sa, unsigned cover) {
    using C = agg::rgba8;
    if (cover == 255 && sa == 255) {
        d[0] = sr, d[1] = sg, d[2] = sb, d[3] = sa;
        return;
    }
    if (cover != 255) {
        const uint8_t k = uint8_t(cover);
        sr = C::mult_cover(sr, k), sg = C::mult_cover(sg, k), sb = C::mult_cover(sb, k), sa = C::mult_cover(sa, k);
    }
    d[0] = C::prelerp(d[0], sr, sa);
    d[1] = C::prelerp(d[1], sg, sa);
    d[2] = C::prelerp(d[2], sb, sa);
    d[3] = C::prelerp(d[3], sa, sa);
}

// Runs rows(a, b) over [r0, r1): at once when the rows hold few pixels, else
// (a large image in a single-band render) in pieces on the pool.
template <class Rows>
void for_row_pieces(int64_t r0, int64_t r1, int64_t width, Rows&& rows) {
    const int64_t n = r1 - r0;
    const int64_t per = std::max<int64_t>(1, int64_t(1 << 18) / std::max<int64_t>(1, width));
    if (n <= per) {
        rows(r0, r1);
        return;
    }
    core::parallel_for(std::size_t((n + per - 1) / per), [&](std::size_t t) {
        const int64_t a = r0 + int64_t(t) * per;
        rows(a, std::min(r1, a + per));
    });
}

// A width x height source drawn with its origin at whole pixel (x, y), opacity k
// and optional mask; the arithmetic is AGG's premultiplied blend with a coverage.
template <class Load>
void blit_aligned(Canvas c, const uint8_t* src, uint32_t width, uint32_t height, uint8_t k, int64_t x, int64_t y,
                  const Mask* mask) {
    using C = agg::rgba8;
    const int64_t c0 = std::max<int64_t>(0, -x), c1 = std::min<int64_t>(width, int64_t(c.width) - x);
    const int64_t r0 = std::max<int64_t>(0, -y), r1 = std::min<int64_t>(height, int64_t(c.height) - y);
    if (c0 >= c1 || r0 >= r1) return;
    auto rows = [&](int64_t ra, int64_t rb) {
        for (int64_t row = ra; row < rb; ++row) {
            const uint8_t* s = src + (std::size_t(row) * width + std::size_t(c0)) * 4;
            const std::size_t ty = std::size_t(y + row);
            uint8_t* d = c.data + (ty * c.width + std::size_t(x + c0)) * 4;
            const uint8_t* mrow = mask ? mask->data.data() + ty * c.width + std::size_t(x + c0) : nullptr;
            for (int64_t col = c0; col < c1; ++col, s += 4, d += 4) {
                uint8_t sr, sg, sb, sa;
                Load::load(s, sr, sg, sb, sa);
                if (k != 255) sr = C::multiply(sr, k), sg = C::multiply(sg, k), sb = C::multiply(sb, k), sa = C::multiply(sa, k);
                if (sa == 0) continue;
                const uint8_t cover = mrow ? mrow[col - c0] : 255;
                if (cover != 0) blend_pixel(d, sr, sg, sb, sa, cover);
            }
        }
    };
    for_row_pieces(r0, r1, c1 - c0, rows);
}

// Unscaled at whole pixels. Offsets beyond 2^30 are never visible (canvas and
// source are narrower than 2^29) and would not fit the integer conversion.
bool aligned_origin(const RasterAffine& m, int64_t& x, int64_t& y) {
    if (!(m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.e == std::floor(m.e) && m.f == std::floor(m.f)))
        return false;
    constexpr float FAR = float(1 << 30);
    x = std::fabs(m.e) < FAR ? int64_t(m.e) : -(int64_t(1) << 40);
    y = std::fabs(m.f) < FAR ? int64_t(m.f) : -(int64_t(1) << 40);
    return true;
}

}  // namespace

namespace {

// Device columns (or rows) an unrotated image edge pair covers, as AGG's
// rasteriser sees them: edges snapped to 1/256 pixel, coverage of each column
// in 1/256 units, and the source column nearest-neighbour sampling picks there
// (clamped at the ends as the clone accessor does).
struct AxisPlan {
    int64_t first = 0;  // first device index touched
    std::vector<uint16_t> cover;  // 1/256 units, one per device index from `first`
    int64_t shift = 0;  // source index = clamp(device index - shift, 0, n - 1)
};

// False when the axis is not within half a pixel (less a margin for the
// rasteriser's fixed point) of whole pixels over its whole length.
bool plan_axis(double lo, double scale, uint32_t n, AxisPlan& out) {
    const double hi = lo + scale * double(n);
    const double whole = std::round(lo);
    constexpr double SLACK = 0.5 - 1.0 / 64;
    if (!(std::fabs(lo - whole) <= SLACK) || !(std::fabs(hi - (whole + double(n))) <= SLACK)) return false;
    if (!(std::fabs(whole) < double(1 << 29))) return false;
    const int64_t a = std::llround(lo * 256.0), b = std::llround(hi * 256.0);
    if (b <= a) return false;
    out.first = a >= 0 ? a / 256 : -((-a + 255) / 256);
    const int64_t last = (b - 1) >= 0 ? (b - 1) / 256 : -((-(b - 1) + 255) / 256);
    out.cover.resize(std::size_t(last - out.first + 1));
    for (int64_t x = out.first; x <= last; ++x)
        out.cover[std::size_t(x - out.first)] = uint16_t(std::min(b, 256 * (x + 1)) - std::max(a, 256 * x));
    out.shift = int64_t(whole);
    return true;
}

}  // namespace

bool near_grid(const RasterAffine& m, uint32_t width, uint32_t height) {
    AxisPlan xs, ys;
    return m.finite() && m.b == 0 && m.c == 0 && m.a > 0 && m.d > 0 && width != 0 && height != 0 &&
           width < (1u << 29) && plan_axis(m.e, m.a, width, xs) && plan_axis(m.f, m.d, height, ys);
}

bool draw_near_aligned(Canvas c, const uint8_t* px, std::size_t len, uint32_t width, uint32_t height, bool straight,
                       const RasterAffine& m, const Mask* mask) {
    if (!m.finite() || m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0)) return false;
    if (width == 0 || height == 0 || width >= (1u << 29) || len != uint64_t(width) * height * 4) return false;
    AxisPlan xs, ys;
    if (!plan_axis(m.e, m.a, width, xs) || !plan_axis(m.f, m.d, height, ys)) return false;
    if (c.width == 0 || c.height == 0) return true;
    const int64_t x0 = std::max<int64_t>(0, xs.first);
    const int64_t x1 = std::min<int64_t>(c.width, xs.first + int64_t(xs.cover.size()));
    const int64_t y0 = std::max<int64_t>(0, ys.first);
    const int64_t y1 = std::min<int64_t>(c.height, ys.first + int64_t(ys.cover.size()));
    if (x0 >= x1 || y0 >= y1) return true;
    auto rows = [&](int64_t ra, int64_t rb) {
        for (int64_t y = ra; y < rb; ++y) {
            const uint32_t cy = ys.cover[std::size_t(y - ys.first)];
            const int64_t sy = std::clamp<int64_t>(y - ys.shift, 0, int64_t(height) - 1);
            const uint8_t* srow = px + std::size_t(sy) * width * 4;
            uint8_t* d = c.data + (std::size_t(y) * c.width + std::size_t(x0)) * 4;
            const uint8_t* mrow = mask ? mask->data.data() + std::size_t(y) * c.width : nullptr;
            for (int64_t x = x0; x < x1; ++x, d += 4) {
                const int64_t sx = std::clamp<int64_t>(x - xs.shift, 0, int64_t(width) - 1);
                uint8_t sr, sg, sb, sa;
                if (straight) LoadStraight::load(srow + sx * 4, sr, sg, sb, sa);
                else LoadPremul::load(srow + sx * 4, sr, sg, sb, sa);
                if (sa == 0) continue;
                // The rasteriser's area coverage of the pixel, then the mask's share of it.
                unsigned cover = std::min<unsigned>(255, (cy * xs.cover[std::size_t(x - xs.first)]) >> 8);
                if (mrow) cover = (255 + cover * mrow[x]) >> 8;
                if (cover != 0) blend_pixel(d, sr, sg, sb, sa, cover);
            }
        }
    };
    for_row_pieces(y0, y1, x1 - x0, rows);
    return true;
}

bool is_aligned(const RasterAffine& m) {
    int64_t x, y;
    return m.finite() && aligned_origin(m, x, y);
}

bool draw_straight_aligned(Canvas c, const uint8_t* rgba, std::size_t len, uint32_t width, uint32_t height,
                           float opacity, const RasterAffine& m, const Mask* mask) {
    int64_t x, y;
    if (!m.finite() || !aligned_origin(m, x, y)) return false;
    if (c.width == 0 || c.height == 0 || width == 0 || height == 0) return true;
    if (len != uint64_t(width) * height * 4) return true;
    const uint8_t k = to_byte(clamp01(opacity));
    if (k == 0) return true;
    blit_aligned<LoadStraight>(c, rgba, width, height, k, x, y, mask);
    return true;
}

uint8_t layer_opacity(float opacity) { return to_byte(clamp01(opacity)); }

void composite_layer(Canvas c, const uint8_t* layer, float opacity) {
    const uint8_t k = layer_opacity(opacity);
    if (k == 0 || c.width == 0 || c.height == 0) return;
    blend_whole(c, layer, k);
}

void draw_pixmap(Canvas c, const Pixmap& src, float opacity, const RasterAffine& m, const Mask* mask) {
    if (!m.finite() || c.width == 0 || c.height == 0 || src.width == 0 || src.height == 0) return;
    if (src.data.size() != std::size_t(src.width) * src.height * 4) return;
    const uint8_t k = to_byte(clamp01(opacity));
    if (k == 0) return;
    if (!mask && m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.e == 0 && m.f == 0 && src.width == c.width &&
        src.height == c.height) {
        blend_whole(c, src.data.data(), k);
        return;
    }
    if (int64_t x, y; aligned_origin(m, x, y)) {
        // Unscaled at whole pixels: every covered pixel is covered fully, so this
        // is a plain per-pixel blend, done without the span pipeline.
        blit_aligned<LoadPremul>(c, src.data.data(), src.width, src.height, k, x, y, mask);
        return;
    }
    const agg::trans_affine mtx(m.a, m.b, m.c, m.d, m.e, m.f);
    if (std::fabs(mtx.determinant()) < 1e-300) return;
    agg::rendering_buffer src_rb(const_cast<uint8_t*>(src.data.data()), src.width, src.height, int(src.width) * 4);
    PixFmt spf(src_rb);
    using Acc = agg::image_accessor_clone<PixFmt>;
    using Interp = agg::span_interpolator_linear<agg::trans_affine>;
    using Gen = agg::span_image_filter_rgba_nn<Acc, Interp>;
    agg::span_allocator<agg::rgba8> alloc;
    Ras ras(CELL_BLOCK_LIMIT);
    for_column_windows(c.width, [&](uint32_t x0, uint32_t w) {
        agg::trans_affine shifted = mtx;
        shifted.tx -= double(x0);
        agg::trans_affine inv = shifted;
        inv.invert();
        if (!std::isfinite(inv.sx) || !std::isfinite(inv.shy) || !std::isfinite(inv.shx) || !std::isfinite(inv.sy) ||
            !std::isfinite(inv.tx) || !std::isfinite(inv.ty))
            return;
        agg::rendering_buffer dst_rb(c.data + std::size_t(x0) * 4, w, c.height, int(c.width) * 4);
        PixFmt pf(dst_rb);
        Acc acc(spf);
        Interp interp(inv);
        Gen gen(acc, interp);

        ras.reset();
        ras.clip_box(0, 0, w, c.height);
        double x[4] = {0, double(src.width), double(src.width), 0};
        double y[4] = {0, 0, double(src.height), double(src.height)};
        for (int i = 0; i < 4; ++i) {
            shifted.transform(&x[i], &y[i]);
            if (i == 0) ras.move_to_d(x[i], y[i]);
            else ras.line_to_d(x[i], y[i]);
        }
        ras.close_polygon();

        agg::rendering_buffer mrb;
        if (mask) mrb.attach(const_cast<uint8_t*>(mask->data.data()) + x0, w, mask->height, int(mask->width));
        AMask am(mrb);
        auto render = [&](auto& ren) {
            if (k == 255) {
                render_spans(ras, ren, alloc, gen);
            } else {
                OpacitySpan op{k};
                agg::span_converter<Gen, OpacitySpan> conv(gen, op);
                render_spans(ras, ren, alloc, conv);
            }
        };
        if (mask) {
            MaskedPixFmt mpf(pf, am);
            agg::renderer_base<MaskedPixFmt> ren(mpf);
            render(ren);
        } else {
            agg::renderer_base<PixFmt> ren(pf);
            render(ren);
        }
    });
}

}  // namespace quillmar::render_raster

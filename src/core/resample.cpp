/*
 * Resamples an image to a new size with a box filter, where each output pixel averages the source
 * pixels its footprint overlaps. AxisTaps lists each axis's taps once per call. Strips of output
 * rows then run as independent pool tasks, each reading only the source rows its taps reach.
 * Images with a data field are averaged in value space, skipping missing samples, and recoloured
 * through their table. Other images are averaged in premultiplied colour.
 */
#include "core/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/parallel.hpp"
#include "core/scale.hpp"
#include "core/scene.hpp"

namespace quillmar::core {

namespace {

// NaN and values at or below zero give 0, values past the 32-bit range give 2^32-1, and anything
// else is truncated.
uint64_t clamp_index(double v) {
    if (!(v > 0)) return 0;
    if (v > 4294967295.0) return 4294967295ull;
    return static_cast<uint64_t>(v);
}

}  // namespace

// Output e covers the source span [e*s, e*s+s) with s = a/b. Each overlapped sample is weighted by
// its overlap, and the weights are scaled to sum to 1. The taps of output e run from
// taps[offsets[e]] to taps[offsets[e+1]]. For a=3, b=2 (s=1.5), output 0 takes samples 0 and 1 at
// 2/3 and 1/3, and output 1 takes samples 1 and 2 at 1/3 and 2/3.
AxisTaps AxisTaps::box_filter(uint32_t a, uint32_t b) {
    AxisTaps t;
    t.offsets.reserve(static_cast<std::size_t>(b) + 1);
    t.offsets.push_back(0);
    const double s = static_cast<double>(a) / static_cast<double>(b);
    t.taps.reserve(static_cast<std::size_t>(b) * (static_cast<std::size_t>(std::ceil(s)) + 1));
    for (uint32_t e = 0; e < b; ++e) {
        const double t0 = e * s;
        const double t1 = t0 + s;
        // f is kept below a so it is a valid source index; when c does not pass f, the range holds
        // f alone.
        const uint64_t f = std::min<uint64_t>(a - 1, clamp_index(std::floor(t0)));
        const uint64_t c = clamp_index(std::ceil(t1));
        const uint64_t end = c > f ? std::min<uint64_t>(c, a) : f + 1;
        const std::size_t first = t.taps.size();
        double sum = 0;
        for (uint64_t k = f; k < end; ++k) {
            const double w = std::min(t1, static_cast<double>(k + 1)) - std::max(t0, static_cast<double>(k));
            if (w > 0) {
                t.taps.push_back({static_cast<uint32_t>(k), static_cast<float>(w)});
                sum += w;
            }
        }
        if (sum > 0) {
            const float inv = static_cast<float>(1.0 / sum);
            for (std::size_t i = first; i < t.taps.size(); ++i) t.taps[i].weight *= inv;
        } else {
            // With no overlap of positive width, sample f is used at full weight, so each output
            // has at least one tap.
            t.taps.push_back({static_cast<uint32_t>(f), 1.0f});
        }
        t.offsets.push_back(static_cast<uint32_t>(t.taps.size()));
    }
    return t;
}

namespace {

struct Cell4 {
    float v[4];
};

// Output rows are made in strips of this many, each strip from only the source
// rows its taps reach, so no full-size intermediate is ever held; strips are
// independent pool tasks.
constexpr uint32_t STRIP_ROWS = 32;

// Cells of a strip's intermediate at most (16 MB of value pairs), unless a
// single column needs more.
constexpr std::size_t MID_CELLS = std::size_t(1) << 21;

// Source rows [lo, hi] reached by the taps of output rows [ya, yb).
void strip_sources(const AxisTaps& Y, uint32_t ya, uint32_t yb, uint32_t& lo, uint32_t& hi) {
    // A range without taps leaves lo above hi, which callers treat as nothing to do.
    lo = UINT32_MAX, hi = 0;
    for (uint32_t i = Y.offsets[ya]; i < Y.offsets[yb]; ++i) {
        lo = std::min(lo, Y.taps[i].index);
        hi = std::max(hi, Y.taps[i].index);
    }
}

template <class Strip>
void for_strips(uint32_t h, Strip&& strip) {
    // Rounds up: h = 70 gives strips [0,32), [32,64) and [64,70); h = 0 gives none.
    const uint32_t n = (h + STRIP_ROWS - 1) / STRIP_ROWS;
    parallel_for(n, [&](std::size_t k) {
        const uint32_t ya = uint32_t(k) * STRIP_ROWS;
        strip(ya, std::min(h, ya + STRIP_ROWS));
    });
}

// Data path: average normalised values, ignoring missing data, and look the
// result up in the image's own table again.
ImageData resample_field(const ImageData& src, uint32_t w, uint32_t h) {
    const uint32_t W = src.width;
    const std::vector<float>& values = *src.field->values;
    const std::vector<uint8_t>& lut = *src.field->lut;
    const AxisTaps X = AxisTaps::box_filter(W, w);
    const AxisTaps Y = AxisTaps::box_filter(src.height, h);
    struct Pair {
        float s, c;
    };
    const std::size_t N = static_cast<std::size_t>(w) * h;
    std::vector<uint8_t> pixels(N * 4, 0);
    // Pixels that no finite sample reaches stay transparent black with a NaN value.
    std::vector<float> field(N, NAN);
    for_strips(h, [&](uint32_t ya, uint32_t yb) {
        uint32_t lo, hi;
        strip_sources(Y, ya, yb, lo, hi);
        if (lo > hi) return;
        // Columns are independent in both passes, so a strip whose source rows
        // are many (a tall image squeezed flat) is worked in column blocks that
        // bound the intermediate; each column's sums are formed as in one block.
        const std::size_t rows = std::size_t(hi - lo) + 1;
        // Columns per block are as many as MID_CELLS allows for this strip's source rows, clamped
        // to 1..w. With 4096 source rows that is 512. mid uses the block's own width bw as its row
        // stride.
        const uint32_t block = uint32_t(std::clamp<std::size_t>(MID_CELLS / rows, 1, w));
        std::vector<Pair> mid(std::size_t(block) * rows);
        std::vector<Pair> acc(block);
        for (uint32_t xa = 0; xa < w; xa += block) {
            const uint32_t xb = std::min<uint32_t>(w, xa + block), bw = xb - xa;
            // Horizontal pass over the source rows this strip needs.
            for (uint32_t y = lo; y <= hi; ++y) {
                const float* row = values.data() + static_cast<std::size_t>(y) * W;
                Pair* out = mid.data() + static_cast<std::size_t>(y - lo) * bw;
                for (uint32_t x = xa; x < xb; ++x) {
                    float vs = 0, ws = 0;
                    for (uint32_t i = X.offsets[x]; i < X.offsets[x + 1]; ++i) {
                        const float v = row[X.taps[i].index];
                        // Only finite values count, and the pair keeps their weighted sum and the
                        // weight they covered, so missing samples neither pull the mean toward
                        // zero nor count as data.
                        if (std::isfinite(v)) {
                            vs += X.taps[i].weight * v;
                            ws += X.taps[i].weight;
                        }
                    }
                    out[x - xa] = {vs, ws};
                }
            }
            for (uint32_t y = ya; y < yb; ++y) {
                std::fill(acc.begin(), acc.begin() + bw, Pair{0, 0});
                for (uint32_t i = Y.offsets[y]; i < Y.offsets[y + 1]; ++i) {
                    const float wt = Y.taps[i].weight;
                    const Pair* row = mid.data() + static_cast<std::size_t>(Y.taps[i].index - lo) * bw;
                    for (uint32_t x = 0; x < bw; ++x) {
                        acc[x].s += wt * row[x].s;
                        acc[x].c += wt * row[x].c;
                    }
                }
                for (uint32_t x = 0; x < bw; ++x) {
                    const float S = acc[x].s, C = acc[x].c;
                    // C is the share of the footprint holding finite data; with none, the pixel
                    // keeps its initial state.
                    if (!(C > 0)) continue;
                    float t = S / C;
                    // S/C is the mean of the present values, clamped to 0..1; a NaN mean becomes
                    // 0.
                    t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
                    const uint32_t k = lut_index(t);
                    const std::size_t at = static_cast<std::size_t>(y) * w + xa + x;
                    std::memcpy(pixels.data() + at * 4, lut.data() + 4 * k, 3);
                    // Alpha is the table entry's alpha scaled by coverage and rounded, so C = 0.5
                    // with alpha 255 gives 128.
                    const float a = std::clamp(C * static_cast<float>(lut[4 * k + 3]) + 0.5f, 0.0f, 255.0f);
                    pixels[at * 4 + 3] = static_cast<uint8_t>(a);
                    field[at] = t;
                }
            }
        }
    });
    ImageData out;
    out.pixels = make_shared_buf(std::move(pixels));
    out.width = w;
    out.height = h;
    // with_field consumes its buffers, so the const source's table is copied.
    std::vector<uint8_t> lut_copy = lut;
    return std::move(out).with_field(std::move(field), std::move(lut_copy));
}

// Horizontal pass of source rows [y0, y1) into out (w cells per row).
template <class Src>
void pass_h(const Src& src, uint32_t y0, uint32_t y1, const AxisTaps& X, uint32_t w, Cell4* out) {
    // Row y lands at out + (y - y0) * w, so out must hold (y1 - y0) * w cells.
    for (uint32_t y = y0; y < y1; ++y) {
        Cell4* o = out + static_cast<std::size_t>(y - y0) * w;
        for (uint32_t x = 0; x < w; ++x) {
            float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            for (uint32_t i = X.offsets[x]; i < X.offsets[x + 1]; ++i) {
                const Cell4 p = src(X.taps[i].index, y);
                const float wt = X.taps[i].weight;
                a0 += wt * p.v[0];
                a1 += wt * p.v[1];
                a2 += wt * p.v[2];
                a3 += wt * p.v[3];
            }
            o[x] = {{a0, a1, a2, a3}};
        }
    }
}

// Vertical pass for output row y over W columns into o (zeroed here).
template <class Src>
void pass_v_row(const Src& src, uint32_t W, const AxisTaps& Y, uint32_t y, Cell4* o) {
    // Cleared first because the taps only add into it.
    std::fill(o, o + W, Cell4{{0, 0, 0, 0}});
    for (uint32_t i = Y.offsets[y]; i < Y.offsets[y + 1]; ++i) {
        const float wt = Y.taps[i].weight;
        const uint32_t k = Y.taps[i].index;
        for (uint32_t x = 0; x < W; ++x) {
            const Cell4 p = src(x, k);
            o[x].v[0] += wt * p.v[0];
            o[x].v[1] += wt * p.v[1];
            o[x].v[2] += wt * p.v[2];
            o[x].v[3] += wt * p.v[3];
        }
    }
}

ImageData resample_colour(const ImageData& src, uint32_t w, uint32_t h) {
    const uint32_t W = src.width, H = src.height;
    const uint8_t* px = src.pixels->data();
    const AxisTaps X = AxisTaps::box_filter(W, w);
    const AxisTaps Y = AxisTaps::box_filter(H, h);
    // Colour is scaled by the pixel's alpha while alpha stays in 0..255, so transparent pixels'
    // colour does not bleed into the average.
    auto premul = [px, W](uint32_t x, uint32_t y) {
        const uint8_t* p = px + (static_cast<std::size_t>(y) * W + x) * 4;
        const float a = p[3];
        const float f = a * 0.003921569f;
        return Cell4{{p[0] * f, p[1] * f, p[2] * f, a}};
    };
    const std::size_t N = static_cast<std::size_t>(w) * h;
    std::vector<uint8_t> pixels(N * 4, 0);
    auto byte = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
    // Undoes the premultiply as colour times 255/A, rounded and clamped. Opaque red averaged
    // evenly with a transparent pixel gives (127.5, 0, 0, 127.5), which comes out as red 255 with
    // alpha 128.
    auto emit = [&](uint32_t y, const Cell4* fin) {
        uint8_t* d = pixels.data() + static_cast<std::size_t>(y) * w * 4;
        for (uint32_t x = 0; x < w; ++x, d += 4) {
            const Cell4& c = fin[x];
            const float A = c.v[3];
            if (!(A > 0)) continue;
            const float q = 255.0f / A;
            d[0] = byte(c.v[0] * q + 0.5f);
            d[1] = byte(c.v[1] * q + 0.5f);
            d[2] = byte(c.v[2] * q + 0.5f);
            d[3] = byte(A + 0.5f);
        }
    };
    // Both orders form the same sums; the cheaper intermediate goes first.
    const bool h_first = static_cast<uint64_t>(w) * H <= static_cast<uint64_t>(W) * h;
    for_strips(h, [&](uint32_t ya, uint32_t yb) {
        std::vector<Cell4> fin(w);
        if (h_first) {
            uint32_t lo, hi;
            strip_sources(Y, ya, yb, lo, hi);
            if (lo > hi) return;
            std::vector<Cell4> mid(static_cast<std::size_t>(w) * (hi - lo + 1));
            pass_h(premul, lo, hi + 1, X, w, mid.data());
            auto from_mid = [&mid, w, lo](uint32_t x, uint32_t y) {
                return mid[static_cast<std::size_t>(y - lo) * w + x];
            };
            for (uint32_t y = ya; y < yb; ++y) {
                pass_v_row(from_mid, w, Y, y, fin.data());
                emit(y, fin.data());
            }
        } else {
            // Each output row is formed at full source width in vrow, then filtered across as a
            // one-row source.
            std::vector<Cell4> vrow(W);
            for (uint32_t y = ya; y < yb; ++y) {
                pass_v_row(premul, W, Y, y, vrow.data());
                auto from_row = [&vrow](uint32_t x, uint32_t) { return vrow[x]; };
                pass_h(from_row, 0, 1, X, w, fin.data());
                emit(y, fin.data());
            }
        }
    });
    ImageData out;
    out.pixels = make_shared_buf(std::move(pixels));
    out.width = w;
    out.height = h;
    return out;
}

}  // namespace

ImageData ImageData::resampled_to(uint32_t w, uint32_t h) const {
    const bool sized = w != 0 && h != 0 && width != 0 && height != 0;
    const uint64_t n = static_cast<uint64_t>(width) * height;
    // The data path needs one value per source pixel and a 1024-byte table; anything else is
    // treated as colour.
    if (sized && field && field->values && field->lut && field->values->size() == n && field->lut->size() == 1024)
        return resample_field(*this, w, h);
    // With nothing to resample, the result holds a copy of the current bytes, or an empty buffer,
    // under the requested size.
    if (!sized || !drawable()) {
        ImageData out;
        out.pixels = pixels ? make_shared_buf(std::vector<uint8_t>(*pixels)) : make_shared_buf(std::vector<uint8_t>());
        out.width = w;
        out.height = h;
        return out;
    }
    return resample_colour(*this, w, h);
}

}  // namespace quillmar::core

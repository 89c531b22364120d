// Byte-exact checks of the marker blit against the plain per-pixel loop it
// replaced: every body (vector groups of four and, with AVX2, of eight; the
// scalar one; the one blit_tile picks) over random tiles, targets, masks,
// tints, spans and positions; and the branch-free centre rounding against the
// branching one it replaced.
// Built on its own from the blit's source file; the rasteriser entry points
// that file also uses are never reached here, so they are stubbed out.
// Prints one line per failure and exits non-zero if there was any.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "render_raster/stamp.cpp"

namespace quillmar::render_raster {

[[noreturn]] static void unused(const char* what) {
    std::printf("FAIL %s called\n", what);
    std::exit(2);
}

void fill_path(Canvas, const RasterPath&, const Paint&, RasterFill, const RasterAffine&, const Mask*) {
    unused("fill_path");
}
void stroke_path(Canvas, const RasterPath&, const Paint&, const RasterStroke&, const RasterAffine&, const Mask*) {
    unused("stroke_path");
}
std::optional<RasterPath> RasterPath::transformed(const RasterAffine&) const { unused("transformed"); }
std::optional<RasterPath> to_raster_path(const core::Path&) { unused("to_raster_path"); }
RasterStroke to_raster_stroke(const core::StrokeStyle&) { unused("to_raster_stroke"); }
RasterAffine to_affine(const core::Transform&) { unused("to_affine"); }
Paint paint_of(core::Color) { unused("paint_of"); }

}  // namespace quillmar::render_raster

namespace quillmar::core {

// Centre bucketing may split its work; run it in order here.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    for (std::size_t i = 0; i < n; ++i) body(i);
}

}  // namespace quillmar::core

using namespace quillmar;
using namespace quillmar::render_raster;

namespace {

// The blit as first written, one pixel at a time.
uint32_t ref_div255(uint32_t v) { return (v + 127) / 255; }

void reference_blit(uint8_t* target, uint32_t width, uint32_t height, const Pixmap& tile, int32_t x, int32_t y,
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
                e = ref_div255(e);
                src[0] = ref_div255(e * tint->r);
                src[1] = ref_div255(e * tint->g);
                src[2] = ref_div255(e * tint->b);
                src[3] = e;
            } else {
                if (sa == 255 && m == 255) {
                    t[0] = s[0], t[1] = s[1], t[2] = s[2], t[3] = s[3];
                    continue;
                }
                src[0] = s[0], src[1] = s[1], src[2] = s[2], src[3] = sa;
            }
            if (m < 255)
                for (int i = 0; i < 4; ++i) src[i] = ref_div255(m * src[i]);
            const uint32_t q = 255 - src[3];
            const uint32_t oa = std::min<uint32_t>(255, src[3] + ref_div255(t[3] * q));
            for (int i = 0; i < 3; ++i) t[i] = uint8_t(std::min<uint32_t>(oa, src[i] + ref_div255(t[i] * q)));
            t[3] = uint8_t(oa);
        }
    }
}

using BlitFn = void (*)(uint8_t*, uint32_t, uint32_t, const Pixmap&, int32_t, int32_t, const Mask*, const core::Color*,
                        const uint16_t*);

// The same clipping as blit_tile, handing the rectangle to one chosen body.
template <void (*Body)(const BlitRect&)>
void blit_with(uint8_t* target, uint32_t width, uint32_t height, const Pixmap& tile, int32_t x, int32_t y,
               const Mask* mask, const core::Color* tint, const uint16_t* spans) {
    const int64_t tw = tile.width, th = tile.height;
    const int64_t c0 = std::max<int64_t>(0, -int64_t(x)), c1 = std::min<int64_t>(tw, int64_t(width) - x);
    const int64_t r0 = std::max<int64_t>(0, -int64_t(y)), r1 = std::min<int64_t>(th, int64_t(height) - y);
    if (c0 >= c1 || r0 >= r1) return;
    Body(BlitRect{target, width, &tile, x, y, r0, r1, c0, c1, mask, tint, spans});
}

void scalar_body(const BlitRect& b) {
    blend_rows(b, [&](const uint8_t* s, uint8_t* t, const uint8_t* m, int64_t n, int64_t, int64_t) {
        blend_pixels(s, t, m, n, b.tint);
    });
}

struct Path {
    const char* name;
    BlitFn fn;
};

// Every body this processor can run, whichever one blit_tile picks.
std::vector<Path> paths() {
    std::vector<Path> out = {{"blit_tile", blit_tile}, {"scalar", blit_with<scalar_body>}};
#ifdef QM_BLIT_VECTORS
    out.push_back({"groups of 4", blit_with<blit_rect_body<4>>});
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) out.push_back({"groups of 8", blit_with<blit_rect_avx2>});
#endif
#endif
    return out;
}

const std::vector<Path> PATHS = paths();

int failures = 0;

void fail(const std::string& what) {
    if (++failures <= 20) std::printf("FAIL %s\n", what.c_str());
}

std::mt19937 rng(20240531);

uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

// A byte that is often 0 or 255, as coverage and alpha are in practice.
uint8_t edgy() {
    switch (below(4)) {
        case 0: return 0;
        case 1: return 255;
        default: return uint8_t(below(256));
    }
}

// Premultiplied pixels, or garbage with channels above alpha.
template <class Bytes>
void fill_pixels(Bytes& px, bool premultiplied) {
    for (std::size_t i = 0; i < px.size(); i += 4) {
        const uint8_t a = edgy();
        px[i + 3] = a;
        for (int c = 0; c < 3; ++c) px[i + c] = uint8_t(premultiplied ? below(uint32_t(a) + 1) : below(256));
    }
}

// Every body draws the same blit into a copy of one target; the copies carry
// guard bytes on both sides so stray writes show up too.
void compare(const std::string& what, const std::vector<uint8_t>& start, uint32_t width, uint32_t height,
             const Pixmap& tile, int32_t x, int32_t y, const Mask* mask, const core::Color* tint,
             const uint16_t* spans) {
    constexpr std::size_t GUARD = 64;
    std::vector<uint8_t> want(start);
    reference_blit(want.data() + GUARD, width, height, tile, x, y, mask, tint, spans);
    for (const Path& p : PATHS) {
        std::vector<uint8_t> got(start);
        p.fn(got.data() + GUARD, width, height, tile, x, y, mask, tint, spans);
        if (got != want) {
            std::size_t i = 0;
            while (got[i] == want[i]) ++i;
            const long at = long(i) - long(GUARD);
            fail(what + " [" + p.name + "]: byte " + std::to_string(at) + " (pixel " + std::to_string(at / 4) +
                 ") is " + std::to_string(got[i]) + ", expected " + std::to_string(want[i]));
        }
    }
}

std::vector<uint8_t> guarded(std::size_t bytes) {
    std::vector<uint8_t> v(bytes + 128);
    for (auto& b : v) b = uint8_t(below(256));
    return v;
}

// Random blits: sizes from one pixel to several vector groups, positions
// clipped on every side or fully outside, all optional inputs on and off.
void random_blits() {
    for (int n = 0; n < 40000; ++n) {
        Pixmap tile;
        tile.width = 1 + below(below(4) == 0 ? 40 : 18);
        tile.height = 1 + below(18);
        tile.data.resize(std::size_t(tile.width) * tile.height * 4);
        fill_pixels(tile.data, below(2));
        const uint32_t width = 1 + below(48), height = 1 + below(32);
        std::vector<uint8_t> target = guarded(std::size_t(width) * height * 4);
        if (below(2)) {
            std::vector<uint8_t> px(std::size_t(width) * height * 4);
            fill_pixels(px, true);
            std::copy(px.begin(), px.end(), target.begin() + 64);
        }
        const int32_t x = int32_t(below(width + 2 * tile.width + 4)) - int32_t(tile.width) - 2;
        const int32_t y = int32_t(below(height + 2 * tile.height + 4)) - int32_t(tile.height) - 2;

        Mask mask;
        const bool masked = below(3) == 0;
        if (masked) {
            mask.width = width, mask.height = height;
            mask.data.resize(std::size_t(width) * height);
            const uint32_t kind = below(3);  // mostly full, mostly empty, anything
            for (auto& m : mask.data) {
                if (kind == 0) m = below(8) ? 255 : edgy();
                else if (kind == 1) m = below(8) ? 0 : edgy();
                else m = edgy();
            }
        }
        core::Color colour{uint8_t(below(256)), uint8_t(below(256)), uint8_t(below(256)), 255};
        const uint8_t alphas[] = {0, 1, 2, 127, 128, 129, 254, 255};
        colour.a = below(2) ? alphas[below(8)] : uint8_t(below(256));
        const bool tinted = below(2);

        std::vector<uint16_t> spans;
        const uint32_t span_kind = below(3);  // none, the true ones, arbitrary
        if (span_kind == 1) {
            spans = tile_spans({tile});
        } else if (span_kind == 2) {
            for (uint32_t r = 0; r < tile.height; ++r) {
                spans.push_back(uint16_t(below(tile.width + 2)));
                spans.push_back(uint16_t(below(tile.width + 4)));
            }
        }
        const std::string what = "blit " + std::to_string(n) + " (tile " + std::to_string(tile.width) + "x" +
                                 std::to_string(tile.height) + " at " + std::to_string(x) + "," + std::to_string(y) +
                                 " on " + std::to_string(width) + "x" + std::to_string(height) +
                                 (masked ? ", mask" : "") + (tinted ? ", tint" : "") +
                                 ", spans " + std::to_string(span_kind) + ")";
        compare(what, target, width, height, tile, x, y, masked ? &mask : nullptr, tinted ? &colour : nullptr,
                spans.empty() ? nullptr : spans.data());
    }
}

// Every tile alpha against every tint alpha and every coverage, in rows of
// all 256 alphas (random colour channels, random target).
void alpha_sweeps() {
    Pixmap tile;
    tile.width = 256, tile.height = 1;
    tile.data.resize(256 * 4);
    for (uint32_t i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) tile.data[i * 4 + c] = uint8_t(below(256));
        tile.data[i * 4 + 3] = uint8_t(i);
    }
    Mask mask;
    mask.width = 256, mask.height = 1;
    mask.data.resize(256);
    for (uint32_t v = 0; v < 256; ++v) {
        std::vector<uint8_t> target = guarded(256 * 4);
        core::Color colour{uint8_t(below(256)), uint8_t(below(256)), uint8_t(below(256)), uint8_t(v)};
        compare("tint alpha " + std::to_string(v), target, 256, 1, tile, 0, 0, nullptr, &colour, nullptr);
        std::fill(mask.data.begin(), mask.data.end(), uint8_t(v));
        compare("coverage " + std::to_string(v), target, 256, 1, tile, 0, 0, &mask, nullptr, nullptr);
        colour.a = uint8_t(below(256));
        compare("tinted coverage " + std::to_string(v), target, 256, 1, tile, 0, 0, &mask, &colour, nullptr);
    }
}

// The centre rounding as first written, with branches.
int32_t reference_round(float v) {
    if (std::fabs(v) < 2147483520.0f) {
        int32_t i = int32_t(v);
        float rest = v - float(i);
        if (rest >= 0.5f) ++i;
        else if (rest <= -0.5f) --i;
        return i;
    }
    if (std::isnan(v)) return 0;
    return v > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
}

uint32_t reference_phase(float v) {
    if (!std::isfinite(v)) return 0;
    float fl;
    if (std::fabs(v) < 8388608.0f) {
        int32_t i = int32_t(v);
        if (float(i) > v) --i;
        fl = float(i);
    } else {
        fl = v;
    }
    float x = (v - fl) * 8.0f;
    uint32_t r = uint32_t(x);
    if (x - float(r) >= 0.5f) ++r;
    return r % 8;
}

// Random bit patterns (every magnitude, NaN and infinities) and the values
// next to each half and sixteenth of a pixel.
void positions() {
    std::vector<float> values;
    for (int n = 0; n < 1 << 20; ++n) {
        const uint32_t bits = uint32_t(rng());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    for (int k = -4096; k <= 4096; ++k) {
        const float v = float(k) / 16.0f;
        values.insert(values.end(), {v, std::nextafter(v, -1e30f), std::nextafter(v, 1e30f)});
    }
    for (float big : {8388608.0f, 16777216.0f, 2147483520.0f, 2147483648.0f}) {
        for (float v : {big, -big}) {
            values.insert(values.end(), {v, std::nextafter(v, 0.0f), std::nextafter(v, v * 2)});
        }
    }
    for (float v : values) {
        if (round_i32(v) != reference_round(v)) fail("round_i32(" + std::to_string(v) + ")");
        if (phase(v) != reference_phase(v)) fail("phase(" + std::to_string(v) + ")");
    }
}

#ifdef QM_BLIT_VECTORS
// The lane division against the scalar one for every product of two bytes.
void division() {
    for (uint32_t v = 0; v <= 255 * 255; v += 16) {
        using Group = BlendGroup<8, false, false>;
        Group::Pairs lanes;
        for (uint32_t i = 0; i < 16; ++i) lanes[i] = uint16_t(std::min<uint32_t>(v + i, 255 * 255));
        Group::div255v(lanes);
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t u = std::min<uint32_t>(v + i, 255 * 255);
            if (lanes[i] != ref_div255(u))
                fail("div255v(" + std::to_string(u) + ") = " + std::to_string(lanes[i]));
        }
    }
}
#else
void division() {}
#endif

}  // namespace

int main() {
    division();
    positions();
    alpha_sweeps();
    random_blits();
    if (failures) {
        std::printf("%d failures\n", failures);
        return 1;
    }
    std::printf("all stamp blit checks passed (%zu paths)\n", PATHS.size());
    return 0;
}

// Our span writers against AGG's renderers, byte for byte.
// - Clip masks, filled by copying the sweep's covers, against AGG's solid fill
//   into a zeroed gray buffer: random polygons and curves under random
//   matrices, both fill rules, paths heavy enough to be drawn in strips, and a
//   mask wide enough to be drawn in column windows.
// - Solid fills, whose spans are set or blended here, against the same cells
//   drawn by AGG's premultiplied RGBA pixel format, plain and through its
//   alpha-mask adaptor: opaque, translucent and transparent colours over a
//   random premultiplied background, under random masks.
// Built on its own from the rasteriser adapter's source file.
// Prints one line per failure and exits non-zero if there was any.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "raster_adapter_check.hpp"

namespace {

// AGG's own span loop, the reference for ours.
template <class Ren, class Color>
void render_solid(Ras& ras, Ren& ren, const Color& color) {
    if (!ras.rewind_scanlines()) return;
    agg::scanline32_u8 sl;
    sl.reset(ras.min_x(), ras.max_x());
    const typename Ren::color_type c = color;
    while (ras.sweep_scanline(sl)) agg::render_scanline_aa_solid(std::as_const(sl), ren, c);
}

// The mask as the gray pixel format's solid fill makes it, in the same strips
// and column windows as fill_mask.
std::vector<uint8_t> reference(uint32_t w, uint32_t h, const RasterPath& p, RasterFill rule, const RasterAffine& m) {
    std::vector<uint8_t> out(std::size_t(w) * h, 0);
    auto pp = prepare_fill(p, m);
    if (pp->empty) return out;
    const uint32_t rows = (pp->segs > HEAVY_SEGMENTS && h > STRIP_ROWS) ? STRIP_ROWS : h;
    Ras ras(CELL_BLOCK_LIMIT);
    for_column_windows(w, [&](uint32_t x0, uint32_t cw) {
        agg::rendering_buffer rb(out.data() + x0, cw, h, int(w));
        agg::pixfmt_gray8 pf(rb);
        agg::renderer_base<agg::pixfmt_gray8> ren(pf);
        Mat shifted = to_mat(m);
        shifted.e -= double(x0);
        for (uint32_t y0 = 0; y0 < h; y0 += rows) {
            const uint32_t y1 = std::min<uint32_t>(h, y0 + rows);
            ras.reset();
            ras.filling_rule(rule == RasterFill::EvenOdd ? agg::fill_even_odd : agg::fill_non_zero);
            ras.clip_box(0, y0, cw, y1);
            feed_window(ras, pp->polys, pp->chunks, shifted, 0.0, y0, y1);
            render_solid(ras, ren, agg::gray8(255));
        }
    });
    return out;
}

void compare(uint32_t w, uint32_t h, const RasterPath& p, RasterFill rule, const RasterAffine& m,
             const std::string& what) {
    Mask mask;
    mask.width = w, mask.height = h;
    mask.data.resize(std::size_t(w) * h);
    fill_mask(mask, p, rule, m);
    const std::vector<uint8_t> want = reference(w, h, p, rule, m);
    std::size_t diff = 0, first = 0, inked = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        inked += want[i] != 0;
        if (mask.data[i] != want[i] && diff++ == 0) first = i;
    }
    check(diff == 0, what + ": " + std::to_string(diff) + " bytes differ, first at (" + std::to_string(first % w) +
                         ", " + std::to_string(first / w) + ")");
    check(inked > 0, what + ": the case covers nothing");
}

void random_shapes() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    for (int n = 0; n < 400; ++n) {
        const uint32_t w = 1 + rng() % 300, h = 1 + rng() % 200;
        PathBuilder b;
        const int contours = 1 + int(rng() % 3);
        for (int c = 0; c < contours; ++c) {
            b.move_to(u(rng) * w, u(rng) * h);
            const int segs = 2 + int(rng() % 8);
            for (int s = 0; s < segs; ++s) {
                switch (rng() % 3) {
                    case 0: b.line_to(u(rng) * w, u(rng) * h); break;
                    case 1: b.quad_to(u(rng) * w, u(rng) * h, u(rng) * w, u(rng) * h); break;
                    default: b.cubic_to(u(rng) * w, u(rng) * h, u(rng) * w, u(rng) * h, u(rng) * w, u(rng) * h);
                }
            }
            if (rng() % 2) b.close();
        }
        auto p = b.finish();
        if (!p) continue;
        const float th = (rng() % 3 == 0) ? u(rng) : 0.0f, k = 0.5f + u(rng);
        const RasterAffine m{k * std::cos(th), k * std::sin(th), -k * std::sin(th), k * std::cos(th), u(rng) * 20,
                             u(rng) * 20};
        const RasterFill rule = rng() % 2 ? RasterFill::EvenOdd : RasterFill::NonZero;
        Mask probe;
        probe.width = w, probe.height = h;
        probe.data.resize(std::size_t(w) * h);
        fill_mask(probe, *p, rule, m);
        bool any = false;
        for (uint8_t v : probe.data) any = any || v;
        if (!any) continue;  // wholly outside: nothing to compare
        compare(w, h, *p, rule, m, "shape " + std::to_string(n));
    }
}

// A star of 60,000 points: heavy enough for strips of rows.
void heavy_path_in_strips() {
    PathBuilder b;
    const int n = 60000;
    for (int i = 0; i < n; ++i) {
        const double t = 2 * M_PI * i / n, r = 150 + 60 * std::sin(37 * t);
        const float x = float(160 + r * std::cos(t)), y = float(160 + r * std::sin(t));
        if (i == 0) b.move_to(x, y);
        else b.line_to(x, y);
    }
    b.close();
    const RasterPath p = *b.finish();
    compare(330, 330, p, RasterFill::NonZero, RasterAffine{}, "heavy path, non-zero");
    compare(330, 330, p, RasterFill::EvenOdd, RasterAffine{1, 0, 0, 1, 0.3f, 0.7f}, "heavy path, even-odd");
}

// A mask wider than one column window, crossed by a slanted band.
void wide_mask_in_windows() {
    const uint32_t w = COLUMN_WINDOW + 1000, h = 3;
    PathBuilder b;
    b.move_to(float(COLUMN_WINDOW) - 500.3f, -1);
    b.line_to(float(COLUMN_WINDOW) + 400.6f, -1);
    b.line_to(float(COLUMN_WINDOW) + 300.2f, 4);
    b.line_to(float(COLUMN_WINDOW) - 600.9f, 4);
    b.close();
    compare(w, h, *b.finish(), RasterFill::NonZero, RasterAffine{}, "wide mask");
}

// Random premultiplied pixels (no channel above its alpha).
std::vector<uint8_t> background(std::mt19937& rng, uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        const uint8_t a = (rng() % 4 == 0) ? 255 : uint8_t(rng() % 256);
        for (int c = 0; c < 3; ++c) px[i + c] = a ? uint8_t(rng() % (a + 1u)) : 0;
        px[i + 3] = a;
    }
    return px;
}

// A light path's fill as AGG's renderers draw it on a canvas of one strip and
// one column window, through the mask when there is one.
void reference_fill(Canvas c, const RasterPath& p, const Paint& paint, RasterFill rule, const RasterAffine& m,
                    const Mask* mask) {
    auto pp = prepare_fill(p, m);
    if (pp->empty) return;
    Ras ras(CELL_BLOCK_LIMIT);
    ras.reset();
    ras.filling_rule(rule == RasterFill::EvenOdd ? agg::fill_even_odd : agg::fill_non_zero);
    ras.clip_box(0, 0, c.width, c.height);
    feed_window(ras, pp->polys, pp->chunks, to_mat(m), 0.0, 0, c.height);
    agg::rendering_buffer rb(c.data, c.width, c.height, int(c.width) * 4);
    PixFmt pf(rb);
    if (mask) {
        agg::rendering_buffer mrb(const_cast<uint8_t*>(mask->data.data()), c.width, c.height, int(c.width));
        AMask am(mrb);
        MaskedPixFmt mpf(pf, am);
        agg::renderer_base<MaskedPixFmt> ren(mpf);
        render_solid(ras, ren, premul(paint));
    } else {
        agg::renderer_base<PixFmt> ren(pf);
        render_solid(ras, ren, premul(paint));
    }
}

void solid_spans_match_the_pixel_format() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    const float alphas[] = {1.0f, 0.5f, 0.02f, 0.0f};
    int drawn = 0;
    for (int n = 0; n < 400; ++n) {
        const uint32_t w = 1 + rng() % 200, h = 1 + rng() % 120;
        PathBuilder b;
        b.move_to(u(rng) * w, u(rng) * h);
        for (int s = 0; s < 6; ++s) {
            if (rng() % 2) b.line_to(u(rng) * w, u(rng) * h);
            else b.quad_to(u(rng) * w, u(rng) * h, u(rng) * w, u(rng) * h);
        }
        if (rng() % 2) b.close();
        auto p = b.finish();
        if (!p) continue;
        const Paint paint{float(rng() % 256) / 255, float(rng() % 256) / 255, float(rng() % 256) / 255,
                          alphas[n % 4]};
        const RasterAffine m{1, 0, 0, 1, u(rng), u(rng)};
        const RasterFill rule = rng() % 2 ? RasterFill::EvenOdd : RasterFill::NonZero;
        Mask mask;
        const bool masked = n % 3 == 1;
        if (masked) {
            mask.width = w, mask.height = h;
            mask.data.resize(std::size_t(w) * h);
            for (auto& v : mask.data) v = rng() % 3 ? uint8_t(rng() % 256) : uint8_t(255);
        }
        std::vector<uint8_t> ours = background(rng, w, h), want = ours;
        const std::vector<uint8_t> before = ours;
        fill_path(Canvas{ours.data(), w, h}, *p, paint, rule, m, masked ? &mask : nullptr);
        reference_fill(Canvas{want.data(), w, h}, *p, paint, rule, m, masked ? &mask : nullptr);
        std::size_t diff = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) diff += ours[i] != want[i];
        check(diff == 0, std::string(masked ? "masked" : "plain") + " fill " + std::to_string(n) + ": " +
                             std::to_string(diff) + " bytes differ");
        drawn += ours != before;
    }
    check(drawn > 200, "solid spans: only " + std::to_string(drawn) + " cases drew anything");
}

}  // namespace

int main() {
    solid_spans_match_the_pixel_format();
    random_shapes();
    heavy_path_in_strips();
    wide_mask_in_windows();
    std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}

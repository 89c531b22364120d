// Our span writers against AGG's renderers, byte for byte.
// - Clip masks, filled by copying the sweep's covers, against the rasteriser's
//   solid fill into a zeroed gray buffer: random polygons and curves under
//   random matrices, both fill rules, paths heavy enough to be drawn in strips,
//   and a mask wide enough to be drawn in column windows.
// - Unmasked fills and strokes, whose spans are set or blended here, against the
//   same drawn through a mask that keeps every cover as it is (so through the
//   masked pixel format's blend_solid_hspan): opaque, translucent and
//   transparent colours over a random premultiplied background.
// Built on its own from the rasteriser adapter's source file.
// Prints one line per failure and exits non-zero if there was any.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "raster_adapter_check.hpp"

namespace {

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

void plain_spans_match_the_pixel_format() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    const float alphas[] = {1.0f, 0.5f, 0.02f, 0.0f};
    int drawn = 0;
    for (int n = 0; n < 300; ++n) {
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
        Mask keep;
        keep.width = w, keep.height = h;
        keep.data.assign(std::size_t(w) * h, 255);
        std::vector<uint8_t> plain = background(rng, w, h), masked = plain;
        const std::vector<uint8_t> before = plain;
        const Canvas pc{plain.data(), w, h}, mc{masked.data(), w, h};
        if (n % 3 == 0) {
            RasterStroke st;
            st.width = 0.5f + float(rng() % 80) / 10;
            st.join = RasterJoin(rng() % 3);
            st.cap = RasterCap(rng() % 3);
            stroke_path(pc, *p, paint, st, m, nullptr);
            stroke_path(mc, *p, paint, st, m, &keep);
        } else {
            const RasterFill rule = rng() % 2 ? RasterFill::EvenOdd : RasterFill::NonZero;
            fill_path(pc, *p, paint, rule, m, nullptr);
            fill_path(mc, *p, paint, rule, m, &keep);
        }
        std::size_t diff = 0;
        for (std::size_t i = 0; i < plain.size(); ++i) diff += plain[i] != masked[i];
        check(diff == 0, "plain span " + std::to_string(n) + ": " + std::to_string(diff) + " bytes differ");
        drawn += plain != before;
    }
    check(drawn > 150, "plain spans: only " + std::to_string(drawn) + " cases drew anything");
}

}  // namespace

int main() {
    plain_spans_match_the_pixel_format();
    random_shapes();
    heavy_path_in_strips();
    wide_mask_in_windows();
    std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}

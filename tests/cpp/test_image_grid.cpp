// Checks of the pixel-for-pixel draw of images placed within half a pixel of
// the device grid: against draw_pixmap's nearest-neighbour spans it must give
// every pixel within one level (edges at partial coverage, clamped edge
// samples, masks, straight and premultiplied sources), and it must refuse any
// placement that drifts further. Built on its own from the adapter's source.
// Prints one line per failure and exits non-zero if there was any.
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "raster_adapter_check.hpp"

int main() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::size_t taken = 0, compared_pixels = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const uint32_t w = 1 + rng() % 90, h = 1 + rng() % 70;
        const uint32_t cw = 120, ch = 100;
        std::vector<uint8_t> straight(std::size_t(w) * h * 4);
        for (auto& v : straight) v = uint8_t(rng());
        for (std::size_t i = 3; i < straight.size(); i += 4)
            if (rng() % 3 == 0) straight[i] = 255;  // many opaque pixels, some transparent or partial
        Pixmap pm;
        pm.width = w, pm.height = h;
        pm.data.resize(straight.size());
        for (std::size_t i = 0; i < straight.size(); i += 4)
            LoadStraight::load(straight.data() + i, pm.data[i], pm.data[i + 1], pm.data[i + 2], pm.data[i + 3]);
        // A drift over the whole width below half a pixel less the margin,
        // offsets of any fraction, some placements partly off the canvas.
        auto axis = [&](uint32_t n, double& lo, double& scale) {
            const double start = std::floor(u(rng) * 140) - 20;
            const double d0 = (u(rng) - 0.5) * 0.9, d1 = (u(rng) - 0.5) * 0.9;
            lo = start + d0;
            scale = (double(n) + d1 - d0) / double(n);
        };
        double ex, ax, fy, dy;
        axis(w, ex, ax);
        axis(h, fy, dy);
        const RasterAffine m{float(ax), 0, 0, float(dy), float(ex), float(fy)};
        Mask mask;
        const bool masked = trial % 3 == 0;
        if (masked) {
            mask.width = cw, mask.height = ch;
            mask.data.resize(std::size_t(cw) * ch);
            for (auto& v : mask.data) v = uint8_t(rng() % 4 == 0 ? 255 : rng());
        }
        std::vector<uint8_t> bg(std::size_t(cw) * ch * 4);
        for (std::size_t i = 0; i < bg.size(); i += 4) {
            const uint8_t a = uint8_t(rng());
            for (int k = 0; k < 3; ++k) bg[i + k] = uint8_t(rng() % (a + 1u));
            bg[i + 3] = a;
        }
        std::vector<uint8_t> want = bg, got = bg, got_straight = bg;
        draw_pixmap(Canvas{want.data(), cw, ch}, pm, 1.0f, m, masked ? &mask : nullptr);
        const bool near = near_grid(m, w, h);
        const bool a = draw_near_aligned(Canvas{got.data(), cw, ch}, pm.data.data(), pm.data.size(), w, h, false, m,
                                         masked ? &mask : nullptr);
        const bool b = draw_near_aligned(Canvas{got_straight.data(), cw, ch}, straight.data(), straight.size(), w, h,
                                         true, m, masked ? &mask : nullptr);
        if (!near || !a || !b) {
            // only placements within the margin of the limit may be refused
            const double slack0 = std::fabs(double(m.e) - std::round(double(m.e)));
            check(slack0 > 0.5 - 1.0 / 64 - 1e-6 || !near, "trial " + std::to_string(trial) + ": refused");
            check(a == near && b == near, "trial " + std::to_string(trial) + ": near_grid disagrees with the draw");
            continue;
        }
        ++taken;
        int worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            worst = std::max(worst, std::abs(int(want[i]) - int(got[i])));
            worst = std::max(worst, std::abs(int(got[i]) - int(got_straight[i])));
        }
        compared_pixels += want.size() / 4;
        check(worst <= 1, "trial " + std::to_string(trial) + " (" + std::to_string(w) + " x " + std::to_string(h) +
                              "): differs by " + std::to_string(worst) + " levels");
    }
    check(taken > 300, "too few placements took the pixel-for-pixel draw: " + std::to_string(taken));

    // Placements drifting half a pixel or more, rotated, flipped or skewed are refused.
    const RasterAffine refused[] = {
        {1.01f, 0, 0, 1, 0, 0},           // 100 px wide: drifts a whole pixel
        {1, 0, 0, 1, 0.5f, 0},            // half a pixel off
        {1, 0.001f, 0, 1, 0, 0},          // rotated a little
        {-1, 0, 0, 1, 100, 0},            // flipped
        {1, 0, 0.002f, 1, 0, 0},          // skewed
        {1, 0, 0, 1, float(NAN), 0},      // not finite
    };
    for (const RasterAffine& m : refused) {
        std::vector<uint8_t> px(100 * 50 * 4, 200), canvas(120 * 100 * 4, 7);
        check(!near_grid(m, 100, 50), "a far placement counted as near the grid");
        check(!draw_near_aligned(Canvas{canvas.data(), 120, 100}, px.data(), px.size(), 100, 50, true, m, nullptr),
              "a far placement was drawn");
        check(std::all_of(canvas.begin(), canvas.end(), [](uint8_t v) { return v == 7; }),
              "a refused draw wrote pixels");
    }
    std::printf("%zu placements, %zu pixels compared; %d failures\n", taken, compared_pixels, failures);
    return failures ? 1 : 0;
}

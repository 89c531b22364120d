// Glyph cells summed on a grid, swept row by row, against the rasteriser's own
// cell list and sweep: random polygons on a band-sized canvas, many with points
// on or next to pixel and subpixel edges, clipped to the rows alone, not clipped,
// or clipped fully. Every coverage byte must match, and a grid over the polygon's
// box must hold every cell. Built on its own from the rasteriser adapter's source.
// Prints one line per failure and exits non-zero if there was any.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "raster_adapter_check.hpp"

namespace {

constexpr int W = 64, H = 32;

using Outline = std::vector<std::pair<double, double>>;

// Coverage by the rasteriser's cell list (what fill_glyph draws without a grid).
std::vector<uint8_t> by_list(const std::vector<Outline>& polys) {
    std::vector<uint8_t> img(W * H, 0);
    Ras ras(1u << 10);
    ras.reset();
    ras.filling_rule(agg::fill_non_zero);
    ras.clip_box(0, 0, W, H);
    for (const Outline& p : polys) {
        ras.move_to_d(p[0].first, p[0].second);
        for (std::size_t i = 1; i < p.size(); ++i) ras.line_to_d(p[i].first, p[i].second);
    }
    if (!ras.rewind_scanlines()) return img;
    agg::scanline32_u8 sl;
    sl.reset(ras.min_x(), ras.max_x());
    while (ras.sweep_scanline(sl)) {
        auto span = sl.begin();
        for (unsigned n = sl.num_spans(); n; --n, ++span)
            for (int k = 0; k < span->len; ++k) {
                const int x = span->x + k;
                if (x >= 0 && x < W && sl.y() >= 0 && sl.y() < H) img[sl.y() * W + x] = span->covers[k];
            }
    }
    return img;
}

// Coverage by the grid over columns [x0, x1] and rows [y0, y1].
std::vector<uint8_t> by_grid(GlyphCells& cells, const std::vector<Outline>& polys, DenseRas::Clip clip, int x0, int y0,
                             int x1, int y1, bool& outside) {
    std::vector<uint8_t> img(W * H, 0);
    if (!cells.begin(x0, y0, x1, y1)) {
        outside = true;
        return img;
    }
    DenseRas ras(cells, W, H, clip);
    for (const Outline& p : polys) {
        ras.move_to_d(p[0].first, p[0].second);
        for (std::size_t i = 1; i < p.size(); ++i) ras.line_to_d(p[i].first, p[i].second);
    }
    ras.close_polygon();
    outside = cells.outside();
    if (outside) {
        cells.clear();
        return img;
    }
    cells.sweep([&](int x, int y, int len, const uint8_t* covers) {
        for (int k = 0; k < len; ++k)
            if (x + k < W && y >= 0 && y < H) img[y * W + x + k] = covers[k];
    });
    return img;
}

// A coordinate in [lo, hi], often on or a hair away from a pixel, half-pixel or subpixel edge.
double coord(std::mt19937_64& rng, double lo, double hi) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::uniform_int_distribution<int> pick(0, 5);
    const double v = u(rng);
    switch (pick(rng)) {
        case 0: return std::round(v);
        case 1: return std::round(v) + 0.5;
        case 2: return std::round(v * 256) / 256 + 0.5 / 256;  // exactly halfway between subpixels
        case 3: return std::round(v * 256) / 256 + (pick(rng) - 2.5) * 1e-12;
        default: return v;
    }
}

}  // namespace

int main() {
    std::mt19937_64 rng(29);
    std::uniform_int_distribution<int> npoly(1, 3), npts(2, 12);
    GlyphCells cells;
    const char* names[] = {"no clip", "rows clipped", "fully clipped"};
    std::size_t compared[3] = {0, 0, 0};
    for (int trial = 0; trial < 60000; ++trial) {
        // Shapes inside the canvas, across its top and bottom rows, and past every edge.
        const int kind = trial % 3;
        const double mx = kind == 2 ? -6 : 1.5, my = kind == 0 ? 1.5 : -12;
        std::vector<Outline> polys(std::size_t(npoly(rng)));
        double l = INFINITY, r = -INFINITY, t = INFINITY, b = -INFINITY;
        for (Outline& p : polys) {
            p.resize(std::size_t(npts(rng)));
            for (auto& [x, y] : p) {
                x = coord(rng, mx, W - mx), y = coord(rng, my, H - my);
                l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
            }
        }
        const std::vector<uint8_t> want = by_list(polys);
        // Each clipping the polygon allows, on the whole canvas and on the grid
        // fill_glyph would take (the box grown by a pixel, cut to the canvas).
        const bool columns = l - 1 > 0 && r + 1 < W, rows = t - 1 > 0 && b + 1 < H;
        for (int mode = 0; mode < 3; ++mode) {
            if ((mode == 0 && !(columns && rows)) || (mode == 1 && !columns)) continue;
            const auto clip = DenseRas::Clip(mode);
            const int gx0 = std::max(0, int(std::floor(l)) - 1), gx1 = std::min(W, int(std::floor(r)) + 1);
            const int gy0 = std::max(0, int(std::floor(t)) - 1), gy1 = std::min(H, int(std::floor(b)) + 1);
            bool outside = false;
            const auto whole = by_grid(cells, polys, clip, 0, 0, W, H, outside);
            check(!outside, std::string(names[mode]) + ": a cell fell outside the canvas grid");
            check(whole == want, std::string(names[mode]) + ", trial " + std::to_string(trial) +
                                     ": coverage differs from the cell list");
            if (gx0 <= gx1 && gy0 <= gy1) {
                const auto tight = by_grid(cells, polys, clip, gx0, gy0, gx1, gy1, outside);
                check(!outside, std::string(names[mode]) + ", trial " + std::to_string(trial) +
                                    ": a cell fell outside the polygon's grid");
                check(outside || tight == want, std::string(names[mode]) + ", trial " + std::to_string(trial) +
                                                    ": coverage on the polygon's grid differs");
            }
            ++compared[mode];
            if (failures > 20) break;
        }
        if (failures > 20) break;
    }
    for (int mode = 0; mode < 3; ++mode) {
        std::printf("%s: %zu polygons\n", names[mode], compared[mode]);
        check(compared[mode] > 10000, std::string(names[mode]) + ": too few polygons compared");
    }
    std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}

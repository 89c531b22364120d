/*
 * Lays out a figure in one pass. The space inside the outer margin gives up a legend column at the
 * right and a suptitle strip on top, and the rest is split into column and row tracks. Each
 * placement gets a cell, and its bands are cut off the cell's sides to leave the plot rectangle.
 * Cells come either from the full R x C grid in row-major order or from the caller's spans, and
 * each reads the CellBands record at its position. check_finite runs last, on the finished layout.
 */
#include "layout/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"

namespace quillmar::layout {

namespace {

// max(v, 0) with NaN taken as 0.
double clamp0(double v) { return v > 0 ? v : 0.0; }

// Ratios count only as a whole: a wrong length or any zero, negative, NaN or infinite entry makes
// every track equal.
bool usable_ratios(const std::optional<std::vector<double>>& r, std::size_t n) {
    if (!r || r->size() != n) return false;
    for (double v : *r)
        if (!(std::isfinite(v) && v > 0)) return false;
    return true;
}

// Unsigned addition wraps, so a sum below a means it passed the maximum, and the result saturates
// there.
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t s = a + b;
    return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// Finite sizes near the largest doubles can add up past it (track offsets, band
// edges, x + w): then no rectangle can be written, and the caller is told which
// argument holds the largest size. Non-finite arguments are left to the clamps.
void check_finite(const FigureSpec& spec, const Layout& out) {
    // worst keeps the finite argument with the largest magnitude; every CellBands field reports
    // under the single name cells.
    const char* worst = nullptr;
    double worst_v = 0;
    bool inputs_finite = true;
    auto arg = [&](const char* name, double v) {
        if (!std::isfinite(v)) inputs_finite = false;
        else if (!worst || std::fabs(v) > std::fabs(worst_v)) worst = name, worst_v = v;
    };
    arg("width", spec.width);
    arg("height", spec.height);
    arg("outer_margin", spec.outer_margin);
    arg("hspace", spec.hspace);
    arg("wspace", spec.wspace);
    arg("suptitle_h", spec.suptitle_h);
    arg("legend_w", spec.legend_w);
    for (const CellBands& b : spec.cells)
        for (double v : {b.title_h, b.xlabel_h, b.ylabel_w, b.x_tick_h, b.y_tick_w, b.cbar_w, b.cbar_h,
                         b.y_tick_min_w, b.cbar_pad_w})
            arg("cells", v);
    // With a non-finite input the rectangles may be non-finite anyway, so no overflow error is
    // raised.
    if (!inputs_finite) return;

    auto ok = [](const Rect& r) {
        return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h) &&
               std::isfinite(r.x1()) && std::isfinite(r.y1());
    };
    bool finite = ok(out.suptitle) && ok(out.legend);
    for (const AxesLayout& a : out.axes)
        for (const Rect* r : {&a.cell, &a.plot, &a.title, &a.xlabel, &a.ylabel, &a.x_tick, &a.y_tick, &a.cbar})
            finite = finite && ok(*r);
    if (!finite)
        throw core::ValueError(std::string("solve_layout: the sizes add up past the largest float, so no "
                                           "rectangle can be placed; reduce argument '") +
                               worst + "' (" + core::shortest(worst_v) + ")");
}

}  // namespace

// Sizes share avail, which is total less the n - 1 gaps, either by ratio or equally. Offsets start
// at 0 and add size and gap. For n 3, total 100, gap 5 and no ratios: sizes 30, 30, 30 and offsets
// 0, 35, 70.
Tracks tracks(std::size_t n, const std::optional<std::vector<double>>& ratios, double total, double gap) {
    Tracks t;
    t.size.resize(n);
    t.offset.resize(n);
    if (n == 0) return t;
    const bool use = usable_ratios(ratios, n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += use ? (*ratios)[i] : 1.0;
    // Gaps wider than total leave avail at 0: every track has size 0 while the offsets still step
    // by gap.
    const double avail = clamp0(total - static_cast<double>(n - 1) * gap);
    // Ratios near the largest doubles overflow their sum or ratio * avail, ratios
    // near the smallest underflow the product: there they are first divided by
    // the largest ratio, which keeps their proportions.
    double rmax = 1.0;
    if (use) rmax = *std::max_element(ratios->begin(), ratios->end());
    if (use && (!std::isfinite(sum) || !std::isfinite(rmax * avail) ||
                (avail > 0 && rmax * avail < std::numeric_limits<double>::min()))) {
        sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += (*ratios)[i] / rmax;
        // For ratios 2 and 6, rmax 6 scales them to 1/3 and 1, sum is 4/3, and the sizes are avail
        // / 4 and 3 avail / 4.
        for (std::size_t i = 0; i < n; ++i) t.size[i] = (*ratios)[i] / rmax * avail / sum;
    } else {
        for (std::size_t i = 0; i < n; ++i) t.size[i] = (use ? (*ratios)[i] : 1.0) * avail / sum;
    }
    t.offset[0] = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) t.offset[i + 1] = t.offset[i] + t.size[i] + gap;
    return t;
}

Layout solve_layout(const FigureSpec& spec) {
    // A zero row or column count is taken as 1, so each direction has at least one track.
    const uint64_t R = std::max<uint64_t>(spec.nrows, 1);
    const uint64_t C = std::max<uint64_t>(spec.ncols, 1);
    const double placements =
        spec.spans ? static_cast<double>(spec.spans->size()) : static_cast<double>(R) * static_cast<double>(C);
    // Two doubles per track and one record per placement; a grid asked for in
    // the billions is refused before anything is built.
    core::check_alloc("solve_layout", core::decimal(R) + " x " + core::decimal(C) + " cells",
                      (static_cast<double>(R) + static_cast<double>(C)) * 16.0 + placements * sizeof(AxesLayout));

    const double m = spec.outer_margin;
    const double avail_w = clamp0(spec.width - 2 * m);
    const double grid_w = clamp0(avail_w - spec.legend_w);
    const double avail_h = clamp0(spec.height - 2 * m);
    const double grid_h = clamp0(avail_h - spec.suptitle_h);

    const Tracks cols = tracks(C, spec.width_ratios, grid_w, spec.wspace);
    const Tracks rows = tracks(R, spec.height_ratios, grid_h, spec.hspace);

    // Placements past the end of the cells list get all-zero bands, so their plot fills the whole
    // cell.
    static const CellBands zero{};
    Layout out;
    auto place = [&](uint64_t r0, uint64_t r1, uint64_t c0, uint64_t c1, std::size_t record) {
        const CellBands& b = record < spec.cells.size() ? spec.cells[record] : zero;
        AxesLayout a;
        Rect& cell = a.cell;
        cell.x = m + cols.offset[c0];
        cell.y = m + spec.suptitle_h + rows.offset[r0];
        // A cell spanning tracks c0 to c1 - 1 runs from the first offset to the far edge of the
        // last track, gaps included.
        cell.w = clamp0(cols.offset[c1 - 1] + cols.size[c1 - 1] - cols.offset[c0]);
        cell.h = clamp0(rows.offset[r1 - 1] + rows.size[r1 - 1] - rows.offset[r0]);

        Rect& plot = a.plot;
        plot.y = cell.y + b.title_h;
        // The x label, the x ticks and a horizontal colour bar come off the cell bottom; the clamp
        // keeps the height from going negative.
        plot.h = clamp0((cell.y + cell.h - b.xlabel_h - b.x_tick_h - b.cbar_h) - plot.y);
        // Ticks take at least y_tick_min_w: with y_tick_w 10 and a minimum of 25, the plot starts
        // 25 past the y label.
        plot.x = cell.x + b.ylabel_w + b.y_tick_w + clamp0(b.y_tick_min_w - b.y_tick_w);
        plot.w = clamp0(cell.x + cell.w - b.cbar_w - b.cbar_pad_w - plot.x);

        a.title = {cell.x, cell.y, cell.w, b.title_h};
        a.ylabel = {cell.x, cell.y, b.ylabel_w, cell.h};
        a.y_tick = {cell.x + b.ylabel_w, plot.y, b.y_tick_w, plot.h};
        a.x_tick = {plot.x, plot.y + plot.h, plot.w, b.x_tick_h};
        a.xlabel = {plot.x, plot.y + plot.h + b.x_tick_h, plot.w, b.xlabel_h};
        // A positive cbar_h puts the colour bar under the x label. Otherwise it is a column cbar_w
        // wide at the cell's right edge, as tall as the cell.
        if (b.cbar_h > 0)
            a.cbar = {plot.x, a.xlabel.y + b.xlabel_h, plot.w, b.cbar_h};
        else
            a.cbar = {cell.x + cell.w - b.cbar_w, cell.y, b.cbar_w, cell.h};
        out.axes.push_back(a);
    };

    if (!spec.spans) {
        out.axes.reserve(static_cast<std::size_t>(R * C));
        for (uint64_t r = 0; r < R; ++r)
            for (uint64_t c = 0; c < C; ++c) place(r, r + 1, c, c + 1, static_cast<std::size_t>(r * C + c));
    } else {
        out.axes.reserve(spec.spans->size());
        std::size_t k = 0;
        for (const Span& s : *spec.spans) {
            // A start past the grid moves to the last row or column, a zero span counts as 1, and
            // sat_add with the cap at R or C keeps each end in range, so every placement covers at
            // least one track.
            const uint64_t r0 = std::min(s.row, R - 1);
            const uint64_t c0 = std::min(s.col, C - 1);
            const uint64_t r1 = std::min(sat_add(r0, std::max<uint64_t>(s.rowspan, 1)), R);
            const uint64_t c1 = std::min(sat_add(c0, std::max<uint64_t>(s.colspan, 1)), C);
            place(r0, r1, c0, c1, k++);
        }
    }

    // The suptitle spans avail_w, legend column included; the legend sits below it and is as tall
    // as the grid.
    out.suptitle = {m, m, avail_w, spec.suptitle_h};
    out.legend = {m + avail_w - spec.legend_w, m + spec.suptitle_h, spec.legend_w, grid_h};
    check_finite(spec, out);
    return out;
}

}  // namespace quillmar::layout

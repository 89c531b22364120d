// One-pass figure layout: a grid of axes cells inside an outer margin, with a
// figure-title strip on top and a legend column at the right. Band sizes are
// measured by the caller; the solver only subtracts them from fixed tracks.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmar::layout {

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    double x1() const { return x + w; }
    double y1() const { return y + h; }
};

// Band sizes of one axes cell, in the order the caller passes them.
struct CellBands {
    double title_h = 0;
    double xlabel_h = 0;
    double ylabel_w = 0;
    double x_tick_h = 0;
    double y_tick_w = 0;
    double cbar_w = 0;
    double cbar_h = 0;
    double y_tick_min_w = 0;
    double cbar_pad_w = 0;
};

struct Span {
    uint64_t row = 0, col = 0, rowspan = 0, colspan = 0;
};

struct FigureSpec {
    double width = 0, height = 0;
    uint64_t nrows = 1, ncols = 1;
    std::vector<CellBands> cells;
    double outer_margin = 5.0;
    double hspace = 0.0;
    double wspace = 0.0;
    double suptitle_h = 0.0;
    double legend_w = 0.0;
    std::optional<std::vector<Span>> spans;
    std::optional<std::vector<double>> width_ratios;
    std::optional<std::vector<double>> height_ratios;
};

struct AxesLayout {
    Rect cell, plot, title, xlabel, ylabel, x_tick, y_tick, cbar;
};

struct Layout {
    std::vector<AxesLayout> axes;
    Rect suptitle;
    Rect legend;
};

struct Tracks {
    std::vector<double> size;
    std::vector<double> offset;
};

// Splits `total` into n tracks separated by `gap`; ratios are used only when
// there are exactly n of them and all are positive and finite.
Tracks tracks(std::size_t n, const std::optional<std::vector<double>>& ratios, double total, double gap);

// Never fails on its data; refuses (MemoryError) a grid too large to lay out.
Layout solve_layout(const FigureSpec& spec);

}  // namespace quillmar::layout

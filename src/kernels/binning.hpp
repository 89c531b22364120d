// Counting samples into bins: 1-D histogram, rectangular 2-D histogram and the
// two interleaved lattices of a hexagonal binning. Counts are doubles.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillmar::kernels {

struct Histogram {
    std::vector<double> edges;   // bins + 1
    std::vector<double> counts;  // bins
};

Histogram histogram(std::span<const double> values, uint64_t bins, std::optional<std::pair<double, double>> range,
                    bool density);

// Flat nx * ny counts, row-major by y (column ix of row iy at iy * nx + ix).
std::vector<double> hist2d(std::span<const double> xs, std::span<const double> ys, uint64_t nx, uint64_t ny,
                           double xlo, double xhi, double ylo, double yhi);

struct HexCell {
    double cx, cy, count;
};
struct Hexbin {
    std::vector<HexCell> cells;  // lattice A, then lattice B; empty cells included
    double sx, sy;
};

Hexbin hexbin(std::span<const double> xs, std::span<const double> ys, uint64_t gridsize, double xlo, double xhi,
              double ylo, double yhi);

}  // namespace quillmar::kernels

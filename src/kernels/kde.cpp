#include "kernels/kde.hpp"

#include <algorithm>
#include <cmath>

#include "core/parallel.hpp"

namespace quillmar::kernels {

double kde_bandwidth(std::span<const double> samples, double bandwidth) {
    if (bandwidth > 0) return bandwidth;
    const double n = static_cast<double>(samples.size());
    double sum = 0;
    for (double x : samples) sum += x;
    const double mean = sum / n;
    double S = 0;
    for (double x : samples) S += (x - mean) * (x - mean);
    const double h = std::sqrt(S / n) * std::pow(n, -0.2);
    return h > 0 ? h : 1.0;
}

std::vector<double> gaussian_kde(std::span<const double> samples, std::span<const double> grid, double bandwidth) {
    std::vector<double> out(grid.size(), 0.0);
    const std::size_t n = samples.size();
    if (n == 0) return out;
    const double h = kde_bandwidth(samples, bandwidth);
    const double norm = 1.0 / (static_cast<double>(n) * h * 2.5066282746310002);
    const double* xs = samples.data();

    // Grid points are independent and each keeps its own in-order sum, so the
    // split over the pool does not change a single bit.
    constexpr std::size_t POINTS_PER_TASK = 16;
    const std::size_t ntasks = (grid.size() + POINTS_PER_TASK - 1) / POINTS_PER_TASK;
    core::parallel_for(ntasks, [&](std::size_t task) {
        const std::size_t a = task * POINTS_PER_TASK, e = std::min(grid.size(), a + POINTS_PER_TASK);
        // The exponents of a block are computed first (two per vector op), then
        // exp runs back to back; the sum is still taken in sample order.
        constexpr std::size_t BLOCK = 256;
        double arg[BLOCK];
        for (std::size_t j = a; j < e; ++j) {
            const double g = grid[j];
            double sum = 0;
            for (std::size_t b = 0; b < n; b += BLOCK) {
                const std::size_t m = std::min(BLOCK, n - b);
                for (std::size_t i = 0; i < m; ++i) {
                    const double u = (g - xs[b + i]) / h;
                    arg[i] = -0.5 * (u * u);
                }
                for (std::size_t i = 0; i < m; ++i) sum += std::exp(arg[i]);
            }
            out[j] = norm * sum;
        }
    });
    return out;
}

}  // namespace quillmar::kernels

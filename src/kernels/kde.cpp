#include "kernels/kde.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "kernels/guards.hpp"

namespace quillmar::kernels {

namespace {

// Scott's rule on samples scaled by a power of two (exact), for samples whose sum
// or squared deviations pass the largest double although every sample is finite.
double scaled_scott(std::span<const double> samples) {
    double big = 0;
    for (double x : samples) big = std::max(big, std::fabs(x));
    const int e = std::ilogb(big);
    const double n = static_cast<double>(samples.size());
    double sum = 0;
    for (double x : samples) sum += std::ldexp(x, -e);
    const double mean = sum / n;
    double S = 0;
    for (double x : samples) S += (std::ldexp(x, -e) - mean) * (std::ldexp(x, -e) - mean);
    return std::ldexp(std::sqrt(S / n) * std::pow(n, -0.2), e);
}

// Kernel sums for grid points [a, e). Each point keeps its own in-order sum, so
// the split over the pool does not change a single bit. HALVED measures
// distances as halves for grids and samples so far apart that g - x overflows.
template <bool HALVED>
void kernel_sums(std::span<const double> samples, std::span<const double> grid, double h, std::size_t a,
                 std::size_t e, double* out) {
    const std::size_t n = samples.size();
    const double* xs = samples.data();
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
                const double u = HALVED ? (g * 0.5 - xs[b + i] * 0.5) / h * 2.0 : (g - xs[b + i]) / h;
                arg[i] = -0.5 * (u * u);
            }
            for (std::size_t i = 0; i < m; ++i) sum += std::exp(arg[i]);
        }
        out[j] = sum;
    }
}

double max_finite_abs(std::span<const double> v) {
    double m = 0;
    for (double x : v)
        if (finite(x)) m = std::max(m, std::fabs(x));
    return m;
}

}  // namespace

double kde_bandwidth(std::span<const double> samples, double bandwidth) {
    if (bandwidth > 0) return bandwidth;
    const double n = static_cast<double>(samples.size());
    double sum = 0;
    for (double x : samples) sum += x;
    const double mean = sum / n;
    double S = 0;
    for (double x : samples) S += (x - mean) * (x - mean);
    double h = std::sqrt(S / n) * std::pow(n, -0.2);
    if (!finite(h) && std::all_of(samples.begin(), samples.end(), finite)) h = scaled_scott(samples);
    return h > 0 ? h : 1.0;
}

std::vector<double> gaussian_kde(std::span<const double> samples, std::span<const double> grid, double bandwidth) {
    std::vector<double> out(grid.size(), 0.0);
    const std::size_t n = samples.size();
    if (n == 0) return out;
    const double h = kde_bandwidth(samples, bandwidth);
    const double norm = 1.0 / (static_cast<double>(n) * h * 2.5066282746310002);
    // Grid points and samples of opposite sign near the largest doubles.
    const bool halved = !finite(max_finite_abs(grid) + max_finite_abs(samples));

    constexpr std::size_t POINTS_PER_TASK = 16;
    const std::size_t ntasks = (grid.size() + POINTS_PER_TASK - 1) / POINTS_PER_TASK;
    core::parallel_for(ntasks, [&](std::size_t task) {
        const std::size_t a = task * POINTS_PER_TASK, e = std::min(grid.size(), a + POINTS_PER_TASK);
        if (halved) kernel_sums<true>(samples, grid, h, a, e, out.data());
        else kernel_sums<false>(samples, grid, h, a, e, out.data());
    });

    if (finite(norm) && norm > 0) {
        for (double& d : out) d *= norm;
    } else {
        // n h sqrt(2 pi) is past the largest double (a huge bandwidth) or its
        // inverse is (a tiny one): divide by h last instead.
        const double k = 1.0 / (static_cast<double>(n) * 2.5066282746310002);
        for (double& d : out) d = d * k / h;
    }
    // Only a density beyond the largest double gives inf (NaN samples give NaN).
    for (std::size_t j = 0; j < out.size(); ++j)
        if (out[j] == std::numeric_limits<double>::infinity())
            throw core::ValueError("gaussian_kde: the density at grid point " + core::shortest(grid[j]) +
                                   " is beyond the largest float with a bandwidth of " + core::shortest(h) +
                                   "; pass a larger 'bandwidth'");
    return out;
}

}  // namespace quillmar::kernels

// One-dimensional Gaussian kernel density estimate, summed directly over every
// sample and grid pair.
#pragma once
#include <span>
#include <vector>

namespace quillmar::kernels {

// Bandwidth > 0 is used as given; otherwise Scott's rule with the population
// deviation (1 when that is not positive).
double kde_bandwidth(std::span<const double> samples, double bandwidth);

std::vector<double> gaussian_kde(std::span<const double> samples, std::span<const double> grid, double bandwidth);

}  // namespace quillmar::kernels

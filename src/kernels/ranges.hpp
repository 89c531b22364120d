// Finite data limits for autoscaling, in one pass and without intermediate lists.
// Non-finite values never count; ties between equal values (0 and -0) keep the
// first one seen.
#pragma once
#include <optional>
#include <span>
#include <utility>

namespace quillmar::kernels {

using Range = std::pair<double, double>;

std::optional<Range> data_range(std::span<const double> values);
std::optional<Range> positive_range(std::span<const double> values);
std::optional<std::pair<Range, Range>> paired_range(std::span<const double> xs, std::span<const double> ys);
std::optional<Range> offset_range(std::span<const double> values, std::span<const double> offsets, bool two_sided);

}  // namespace quillmar::kernels

#include "kernels/ranges.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/guards.hpp"

namespace quillmar::kernels {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Two vectors of two doubles per step (SSE2 or NEON registers), enough for
// the loop to run at memory speed.
typedef double V2 __attribute__((vector_size(16)));

// Prefetch distance in values: the hardware prefetcher alone leaves the scan
// short of memory bandwidth on large arrays.
constexpr std::size_t AHEAD = 128;

inline V2 load2(const double* p) {
    V2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Settles the sign of a zero bound: the vector lanes see interleaved values, and
// 0 and -0 are the only equal values with distinct bits, so the first qualifying
// zero in index order is the one a sequential scan keeps.
template <class Keep>
Range settle_zero_ties(std::span<const double> values, Keep keep, double lo, double hi) {
    if (lo == 0 || hi == 0) {
        for (double v : values)
            if (v == 0 && keep(v)) {
                if (lo == 0) lo = v;
                if (hi == 0) hi = v;
                break;
            }
    }
    return {lo, hi};
}

// Running minimum and maximum of the values that `Keep` accepts.
template <class Keep, class KeepV>
std::optional<Range> reduce(std::span<const double> values, Keep keep, KeepV keep_v) {
    const double* p = values.data();
    const std::size_t n = values.size();
    const V2 pinf = {INF, INF}, ninf = {-INF, -INF};
    V2 mn0 = pinf, mn1 = pinf, mx0 = ninf, mx1 = ninf;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const V2 v0 = load2(p + i), v1 = load2(p + i + 2);
        const auto q0 = keep_v(v0), q1 = keep_v(v1);
        const V2 a0 = q0 ? v0 : pinf, a1 = q1 ? v1 : pinf;
        const V2 b0 = q0 ? v0 : ninf, b1 = q1 ? v1 : ninf;
        mn0 = a0 < mn0 ? a0 : mn0;
        mn1 = a1 < mn1 ? a1 : mn1;
        mx0 = b0 > mx0 ? b0 : mx0;
        mx1 = b1 > mx1 ? b1 : mx1;
    }
    double lo = INF, hi = -INF;
    for (int j = 0; j < 2; ++j) {
        lo = std::min({lo, mn0[j], mn1[j]});
        hi = std::max({hi, mx0[j], mx1[j]});
    }
    for (; i < n; ++i) {
        const double v = p[i];
        if (!keep(v)) continue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    if (!(lo <= hi)) return std::nullopt;  // nothing qualified
    return settle_zero_ties(values, keep, lo, hi);
}

// The finite range without masking: a comparison with NaN is false, so NaN never
// replaces a bound, and only infinities need the masked scan. Two compare-selects
// per pair of values keep this at memory speed.
std::optional<Range> finite_range(std::span<const double> values) {
    const double* p = values.data();
    const std::size_t n = values.size();
    const V2 pinf = {INF, INF}, ninf = {-INF, -INF};
    V2 mn0 = pinf, mn1 = pinf, mx0 = ninf, mx1 = ninf;
    auto step = [&](std::size_t k) {
        const V2 v0 = load2(p + k), v1 = load2(p + k + 2);
        mn0 = v0 < mn0 ? v0 : mn0;
        mn1 = v1 < mn1 ? v1 : mn1;
        mx0 = v0 > mx0 ? v0 : mx0;
        mx1 = v1 > mx1 ? v1 : mx1;
    };
    std::size_t i = 0;
    for (; i + 4 + AHEAD <= n; i += 4) {
        __builtin_prefetch(p + i + AHEAD);
        step(i);
    }
    for (; i + 4 <= n; i += 4) step(i);
    double lo = INF, hi = -INF;
    for (int j = 0; j < 2; ++j) {
        lo = std::min({lo, mn0[j], mn1[j]});
        hi = std::max({hi, mx0[j], mx1[j]});
    }
    for (; i < n; ++i) {
        const double v = p[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    auto finite_v = [](double v) { return v - v == 0; };
    if (lo == -INF || hi == INF)
        return reduce(values, finite_v, [](V2 v) { return (v - v) == 0; });
    if (!(lo <= hi)) return std::nullopt;  // empty, or only NaN
    return settle_zero_ties(values, finite_v, lo, hi);
}

// Sequential running bounds, for the kernels whose candidates are derived values.
struct Bounds {
    double lo = INF, hi = -INF;
    bool seen = false;
    void add(double v) {
        if (!finite(v)) return;
        seen = true;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    // r = a + b or a - b. An end of two finite numbers past the largest double
    // reaches as far as a double can: it stands at the largest one instead of
    // being dropped.
    void add_end(double r, double a, double b) {
        if (finite(r)) [[likely]] add(r);
        else if (finite(a) && finite(b)) add(std::copysign(std::numeric_limits<double>::max(), r));
    }
};

}  // namespace

std::optional<Range> data_range(std::span<const double> values) { return finite_range(values); }

std::optional<Range> positive_range(std::span<const double> values) {
    return reduce(
        values, [](double v) { return finite(v) && v > 0; },
        [](V2 v) { return ((v - v) == 0) & (v > 0); });
}

std::optional<std::pair<Range, Range>> paired_range(std::span<const double> xs, std::span<const double> ys) {
    const std::size_t n = std::min(xs.size(), ys.size());
    Bounds bx, by;
    for (std::size_t i = 0; i < n; ++i) {
        if (!finite(xs[i]) || !finite(ys[i])) continue;
        bx.add(xs[i]);
        by.add(ys[i]);
    }
    if (!bx.seen) return std::nullopt;
    return std::pair{Range{bx.lo, bx.hi}, Range{by.lo, by.hi}};
}

std::optional<Range> offset_range(std::span<const double> values, std::span<const double> offsets,
                                  bool two_sided) {
    const std::size_t n = std::min(values.size(), offsets.size());
    Bounds b;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i], o = offsets[i];
        if (two_sided) b.add_end(v - o, v, o);
        b.add_end(v + o, v, o);
    }
    if (!b.seen) return std::nullopt;
    return Range{b.lo, b.hi};
}

}  // namespace quillmar::kernels

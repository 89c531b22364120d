#include "layout/ticks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/errors.hpp"

namespace quillmar::layout {

namespace {

// Reckoned size of one tick with its label, for the allocation guard.
constexpr double TICK_BYTES = 100.0;

// Rounds v to 12 significant digits so that multiples of the step come out as
// the decimals a reader expects (0.3, not 0.30000000000000004).
double round12(double v) {
    if (v == 0) return 0.0;  // also turns -0 into +0
    if (!std::isfinite(v)) return v;
    double e = std::floor(std::log10(std::fabs(v)));
    e = std::clamp(e, static_cast<double>(std::numeric_limits<int32_t>::min()),
                   static_cast<double>(std::numeric_limits<int32_t>::max()));
    const double f = std::pow(10.0, 11.0 - e);
    if (!std::isfinite(f) || f == 0) return v;
    return std::round(v * f) / f;
}

// The next integer above and below k, also where k + 1 rounds back to k.
double next_up(double k) {
    const double u = k + 1;
    return u > k ? u : std::nextafter(k, INFINITY);
}
double next_down(double k) {
    const double d = k - 1;
    return d < k ? d : std::nextafter(k, -INFINITY);
}

}  // namespace

double nice_step(double span, double n) {
    const double m = std::pow(10.0, std::floor(std::log10(span / n)));
    const double limit = (n - 1) + 1e-9;
    for (double c : {1.0, 2.0, 2.5, 5.0}) {
        const double step = c * m;
        if (span / step <= limit) return step;
    }
    return 10 * m;
}

int label_decimals(double step) {
    if (!std::isfinite(step) || step == 0) return 0;
    const double a = std::fabs(step);
    for (int w = 0; w <= 17; ++w) {
        const double x = std::pow(10.0, w) * a;
        if (x >= 0.999999999 && std::fabs(x - std::round(x)) < 1e-6 * x) return w;
    }
    return 17;
}

std::string format_fixed(double v, int decimals) {
    if (v == 0) v = 0.0;  // -0 is written as 0
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // glibc formats the exact binary value, ties to even; 1e308 needs 309 digits.
    char buf[400];
    int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof buf) throw core::InternalError("format_fixed: label too long");
    std::string s(buf, static_cast<std::size_t>(len));
    if (s.size() >= 2 && s[0] == '-' && s[1] == '0' &&
        s.find_first_not_of("0.", 1) == std::string::npos)
        s.erase(0, 1);
    return s;
}

std::vector<Tick> nice_ticks(double vmin, double vmax, uint64_t max_ticks) {
    const double n = static_cast<double>(std::max<uint64_t>(max_ticks, 2));

    // One decimal count for every label, from the step of the unordered span.
    const double s2 = std::max(vmin, vmax) - std::min(vmin, vmax);
    const double step2 = (s2 == 0 || !std::isfinite(s2)) ? 1.0 : nice_step(s2, n);
    const int d = label_decimals(step2);

    std::vector<double> values;
    if (std::isfinite(vmin) && std::isfinite(vmax) && vmin != vmax) {
        const double lo = std::min(vmin, vmax), hi = std::max(vmin, vmax);
        const double span = std::fabs(hi - lo);
        const double step = std::isinf(span) ? 1.0 : nice_step(span, n);
        const double eps = 1e-9 * step;
        // Next to the largest doubles lo - eps or hi + eps can overflow although the
        // span is finite; the same bound is then taken as a quotient plus 1e-9.
        const double below = lo - eps, above = hi + eps;
        double k0 = std::ceil(std::isfinite(below) ? below / step : lo / step - 1e-9);
        double k1 = std::floor(std::isfinite(above) ? above / step : hi / step + 1e-9);
        // A range narrow for the size of its values ("coarse"): the quotients
        // lo / step and hi / step are so large that their rounding passes the 1e-9
        // tolerance (from 2^52 on they have no fraction left to ceil or floor), and
        // the 12-digit rounding can move ticks off their multiples, out of the range
        // or onto each other. There the end multiples are checked with the products
        // the ticks are made of, and a tick that rounding would move by more than
        // `slack` keeps its product. The slack covers the noise of a product (a unit
        // or two in the last place) and stays under a quarter step, so that mended
        // ticks stay apart.
        const double top = std::max(std::fabs(lo), std::fabs(hi));
        const bool coarse = top / step > 9007199254740992.0 * 1e-9;
        double ulp = std::nextafter(top, INFINITY) - top;
        if (!std::isfinite(ulp)) ulp = top - std::nextafter(top, 0.0);
        const double slack = std::min(std::max(1e-3 * step, 3 * ulp), 0.25 * step);
        if (coarse && step > 0) {
            // (differences of neighbouring doubles are exact, sums with slack are not)
            for (int i = 0; i < 4 && step * k0 - lo < -slack; ++i) k0 = next_up(k0);
            for (int i = 0; i < 4 && step * k1 - hi > slack; ++i) k1 = next_down(k1);
        }
        // A span so small that its step underflows to 0 has no usable multiple.
        if (!(step > 0) || k1 < k0) {
            values = {lo, hi};
        } else {
            const double count = k1 - k0 + 1;
            // An overflowing span (taken with step 1) names more ticks than any
            // list holds: a fault of the caller's bounds that no memory could serve.
            if (std::isinf(span))
                throw core::ValueError("nice_ticks: the span overflows, so its tick count is beyond any list; "
                                       "vmax - vmin must be a finite number");
            // A huge max_ticks can ask for more ticks than a 64-bit count: refused
            // like any count beyond the memory limit, with the count saturated.
            const unsigned long long shown =
                count < 1.8446744073709552e19 ? static_cast<unsigned long long>(count) : ~0ull;
            core::check_alloc("nice_ticks", core::decimal(shown) + " ticks", count * TICK_BYTES);
            const auto total = static_cast<uint64_t>(count);
            values.reserve(static_cast<std::size_t>(total));
            // The index is counted as an integer, and at most `total` times, so
            // that the loop ends even where k0 + 1 == k0 in floating point.
            for (uint64_t j = 0; j < total; ++j) {
                const double k = k0 + static_cast<double>(j);
                if (!(k <= k1 + 0.5)) break;
                const double exact = step * k;
                double v = round12(exact);
                if (coarse && (std::fabs(v - exact) > slack || v - lo < -slack || v - hi > slack)) v = exact;
                // Past 2^53 neighbouring multiples can round to one value: keep it once.
                if (values.empty() || v != values.back()) values.push_back(v);
            }
            // A step finer than the spacing of the doubles there cannot be shown:
            // like a range without a usable multiple, it gets its bounds.
            if (coarse && (step < ulp || static_cast<double>(values.size()) > n)) values = {lo, hi};
        }
    } else {
        values = {vmin <= vmax ? vmin : vmax};
    }

    std::vector<Tick> ticks;
    ticks.reserve(values.size());
    for (double v : values) ticks.push_back({v, format_fixed(v, d)});
    return ticks;
}

}  // namespace quillmar::layout

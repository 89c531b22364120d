// Checks of the segment count glyph fills give each curve without hypot: it
// must equal the count curve_segments gives from hypot for every second
// difference, including those whose root falls on or next to a whole number.
// Built on its own from the rasteriser adapter's source file.
// Prints one line per failure and exits non-zero if there was any.
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "raster_adapter_check.hpp"

namespace {

// True when the count fell back to hypot (exact by construction).
bool check_one(double ex, double ey, double k, double tol) {
    const double c = k / tol;
    std::size_t n = CurveCounts::segments_sq(ex * ex + ey * ey, c, c * c);
    if (n == 0) return true;
    const std::size_t want = curve_segments(std::hypot(ex, ey), k, tol);
    if (n != want) {
        std::printf("FAIL dd (%.17g, %.17g) k %g tol %.17g: %zu segments, hypot gives %zu\n", ex, ey, k, tol, n, want);
        ++failures;
    }
    return false;
}

}  // namespace

int main() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::size_t fallbacks = 0, random_cases = 0;
    for (double k : {0.25, 0.75}) {
        for (double tol : {0.1, 0.1 / 1.9641855032959654, 0.1 / 4.2, 0.1 / 300.0, 1e-30}) {
            // random differences over many scales
            for (int i = 0; i < 200000; ++i) {
                const double scale = std::pow(10.0, 6 * u(rng));
                fallbacks += check_one(u(rng) * scale, u(rng) * scale, k, tol);
                ++random_cases;
            }
            // differences whose root is a whole number n, and a hair either side
            for (int n = 1; n <= 5000; ++n) {
                const double dd = double(n) * double(n) * tol / k;
                for (double f : {1.0, 1 - 1e-15, 1 + 1e-15, 1 - 1e-12, 1 + 1e-12, 1 - 1e-8, 1 + 1e-8}) {
                    const double a = u(rng) * 3.14159;
                    check_one(dd * f * std::cos(a), dd * f * std::sin(a), k, tol);
                    check_one(dd * f, 0, k, tol);
                }
            }
            for (double z : {0.0, 1e-300, 1e-160, 1e160, 1e300, double(INFINITY), double(NAN)}) check_one(z, z, k, tol);
        }
    }
    // The guard must stay rare, or glyphs pay for hypot after all.
    if (fallbacks * 1000 > random_cases) {
        std::printf("FAIL %zu of %zu random counts fell back to hypot\n", fallbacks, random_cases);
        ++failures;
    }
    std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}

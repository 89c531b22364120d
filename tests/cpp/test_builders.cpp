// Checks that a long simplified line worked on in two halves gives exactly the
// path of one sequential pass, on lines chosen to make the halves meet late,
// never, or at non-finite points placed around the split.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "builders/builders.hpp"

using namespace quillmar;

namespace {

int failures = 0;
int cases = 0;

bool same_path(const core::Path& a, const core::Path& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].tag != b[i].tag) return false;
        for (int k = 0; k < a[i].npoints(); ++k)
            if (std::memcmp(&a[i].p[k], &b[i].p[k], sizeof(core::Point)) != 0) return false;
    }
    return true;
}

void check_line(const std::string& name, const std::vector<double>& xs, const std::vector<double>& ys,
                const builders::Affine& m, double tau) {
    ++cases;
    const core::Path one = builders::line_path(xs.data(), ys.data(), xs.size(), m, true, tau, false);
    const core::Path two = builders::line_path(xs.data(), ys.data(), xs.size(), m, true, tau, true);
    if (!same_path(one, two)) {
        ++failures;
        std::printf("FAIL %s (tau %g): %zu elements in one pass, %zu in halves\n", name.c_str(), tau, one.size(),
                    two.size());
    }
}

builders::Affine linear(double ax, double bx, double ay, double by) {
    return {ax, bx, ay, by, core::ScaleFn{}, core::ScaleFn{}};
}

}  // namespace

int main() {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    const std::size_t n = 300000, half = n / 2;
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) xs[i] = double(i) / double(n);

    // random walks: the halves meet within a few segments
    double y = 0;
    for (auto& v : ys) v = (y += normal(rng));
    for (double tau : {0.1, 1.0, 25.0}) check_line("random walk", xs, ys, linear(1000, 0, 0.5, 0), tau);

    // a straight line: no segment ever ends, so the halves never meet
    for (std::size_t i = 0; i < n; ++i) ys[i] = 3.0 * xs[i];
    check_line("straight line", xs, ys, linear(1000, 0, 1000, 0), 0.1);
    // ... with one kink just after the split, and one far after it
    for (std::size_t kink : {half + 1, half + 5, n - 10}) {
        std::vector<double> k = ys;
        for (std::size_t i = kink; i < n; ++i) k[i] = 3.0 * xs[kink] - 2.0 * (xs[i] - xs[kink]);
        char name[64];
        std::snprintf(name, sizeof name, "kink at %zu", kink);
        check_line(name, xs, k, linear(1000, 0, 1000, 0), 0.1);
    }
    // a slow zigzag: segment ends far apart
    for (std::size_t i = 0; i < n; ++i) ys[i] = std::fabs(std::fmod(double(i), 20000.0) - 10000.0);
    check_line("zigzag", xs, ys, linear(1000, 0, 0.01, 0), 0.1);

    // non-finite points around the split, in runs, at the ends
    y = 0;
    for (auto& v : ys) v = (y += normal(rng));
    const std::vector<std::vector<std::size_t>> holes = {
        {half}, {half - 1}, {half + 1}, {half, half + 1, half + 2}, {half - 2, half - 1}, {0, n - 1},
        {half + 2}, {half + 3, half + 100000}};
    for (const auto& h : holes) {
        std::vector<double> v = ys;
        char name[128] = "NaN at";
        for (std::size_t i : h) {
            v[i] = NAN;
            const std::size_t used = std::strlen(name);
            std::snprintf(name + used, sizeof name - used, " %zu", i);
        }
        check_line(name, xs, v, linear(1000, 0, 0.5, 0), 0.1);
    }
    std::vector<double> all_nan(n, NAN);
    check_line("all NaN", xs, all_nan, linear(1, 0, 1, 0), 0.1);
    // every other point missing: runs of one point
    {
        std::vector<double> v = ys;
        for (std::size_t i = 0; i < n; i += 2) v[i] = NAN;
        check_line("alternate NaN", xs, v, linear(1000, 0, 0.5, 0), 0.1);
    }
    // repeated points
    {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = double(i / 1000);
        check_line("steps", xs, v, linear(1000, 0, 1, 0), 0.1);
    }
    // a log axis (values at or below zero become breaks)
    {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = std::exp(ys[i] / 50.0) - (i % 7919 == 0 ? 1e9 : 0.0);
        builders::Affine m = linear(1000, 0, 100, 0);
        m.sy.kind = core::ScaleFn::Log;
        check_line("log axis", xs, v, m, 0.1);
    }

    if (failures) {
        std::printf("%d of %d build checks failed\n", failures, cases);
        return 1;
    }
    std::printf("all build checks passed (%d lines)\n", cases);
    return 0;
}

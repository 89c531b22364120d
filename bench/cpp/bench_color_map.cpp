// The map_colors mapping loop alone (no Python objects): 10^6 float64 values through
// a 1,024-byte lookup table with a linear and a log norm. Prints one line per norm,
// "<norm> <median seconds>", for bench/bench_color.py.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "color/lut.hpp"

using namespace quillmar;

int main() {
    const std::size_t n = 1'000'000;
    std::vector<double> values(n);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> dist(0.001, 1.0);
    for (double& v : values) v = dist(rng);
    std::vector<uint16_t> out(n);
    struct Case {
        const char* norm;
        double vmin, vmax;
    };
    for (const Case& c : {Case{"linear", 0.0, 1.0}, Case{"log", 0.001, 1.0}}) {
        std::vector<double> times;
        for (int rep = 0; rep < 11; ++rep) {
            auto t0 = std::chrono::steady_clock::now();
            color::map_color_indices(values, 1024, c.norm, c.vmin, c.vmax, out);
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%s %.9f\n", c.norm, times[times.size() / 2]);
    }
    return 0;
}

#include "color/lut.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "core/scale.hpp"

namespace quillmar::color {

namespace {

// Values per task: big enough to amortise scheduling, small enough to spread.
constexpr std::size_t CHUNK = 1 << 16;

// Table indices of values[0, n): the same result as ColorMapper::normalise followed by
// lut_index, written without branches or libm calls (fmin, fmax, roundf) so that the
// compiler can vectorise the linear case. NO_COLOR where the scaled value is not finite.
template <class Scale>
void index_range(Scale scale, double lo, double span, const double* values, uint16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double T = scale(values[i]);
        const bool finite = T - T == 0.0;  // false for infinities and NaN
        double t = (T - lo) / span;
        t = t < 0.0 ? 0.0 : t;
        t = t > 1.0 ? 1.0 : t;
        t = t == t ? t : 0.0;  // NaN (lo is NaN) rounds to entry 0
        // single-precision product rounded half away from zero; exact for x in [0, 255]
        const float x = static_cast<float>(t) * 255.0f;
        const int32_t k = static_cast<int32_t>(x);
        const int32_t idx = k + (x - static_cast<float>(k) >= 0.5f ? 1 : 0);
        out[i] = static_cast<uint16_t>(finite ? idx : NO_COLOR);
    }
}

void index_range(const core::ColorMapper& m, const double* values, uint16_t* out, std::size_t n) {
    if (m.norm.kind == core::ScaleFn::Linear)
        index_range([](double v) { return v; }, m.lo, m.span, values, out, n);
    else
        index_range([&m](double v) { return m.norm(v); }, m.lo, m.span, values, out, n);
}

// Position of the first index that needs a lut entry beyond max_index, or n.
std::size_t first_beyond(const uint16_t* idx, std::size_t n, int64_t max_index) {
    if (max_index >= 255) return n;
    for (std::size_t i = 0; i < n; ++i)
        if (idx[i] != NO_COLOR && idx[i] > max_index) return i;
    return n;
}

}  // namespace

RgbaLut rgba_lut(std::span<const Packed> table, double alpha) {
    if (table.size() != 256) throw core::ValueError("colormap_rgba_lut needs exactly 256 entries");
    const uint8_t a = quantise(alpha);
    RgbaLut lut;
    for (std::size_t i = 0; i < 256; ++i) {
        lut[4 * i] = red(table[i]);
        lut[4 * i + 1] = green(table[i]);
        lut[4 * i + 2] = blue(table[i]);
        lut[4 * i + 3] = a;
    }
    return lut;
}

void map_color_indices(std::span<const double> values, std::size_t lut_bytes, std::string_view norm,
                       double vmin, double vmax, std::span<uint16_t> out) {
    if (out.size() < values.size()) throw core::InternalError("map_colors output buffer too small");
    const core::ColorMapper mapper(norm, vmin, vmax);
    const std::size_t n = values.size();
    // Largest entry whose four bytes lie inside the lut (-1 when none does).
    const int64_t max_index = static_cast<int64_t>(std::min<std::size_t>(lut_bytes / 4, 256)) - 1;

    std::size_t first_bad = n;
    if (n <= CHUNK) {
        index_range(mapper, values.data(), out.data(), n);
        first_bad = first_beyond(out.data(), n, max_index);
    } else {
        const std::size_t tasks = (n + CHUNK - 1) / CHUNK;
        std::atomic<std::size_t> bad{n};
        core::parallel_for(tasks, [&](std::size_t task) {
            const std::size_t begin = task * CHUNK, len = std::min(n - begin, CHUNK);
            index_range(mapper, values.data() + begin, out.data() + begin, len);
            const std::size_t b = first_beyond(out.data() + begin, len, max_index);
            if (b == len) return;
            std::size_t cur = bad.load(std::memory_order_relaxed);
            while (begin + b < cur && !bad.compare_exchange_weak(cur, begin + b, std::memory_order_relaxed)) {
            }
        });
        first_bad = bad.load();
    }
    if (first_bad < n) {
        throw core::ValueError("map_colors: lut of " + core::decimal(lut_bytes) + " bytes has no entry " +
                               core::decimal(out[first_bad]) + " (value " + core::decimal(first_bad) +
                               "); argument 'lut' must be 1024 bytes (256 x r, g, b, a)");
    }
}

}  // namespace quillmar::color

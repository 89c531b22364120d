/*
 * Image helpers: image_rect orders a placement rectangle's corners, flipped_rgba mirrors an RGBA
 * buffer by rows or by pixels, and colormapped_image turns a value field into pixels.
 * colormapped_image normalises each value through a ColorMapper, stores the result in a float
 * field and copies the matching 4-byte entry of the lookup table into pixels. Blocks of rows run
 * through core::parallel_for, and each block writes only its own rows.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "builders/builders.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace quillmar::builders {

namespace {

// min/max that return the first operand when the second is NaN
double min_first(double a, double b) { return b < a ? b : a; }
double max_first(double a, double b) { return b > a ? b : a; }

}  // namespace

// With x = 10 and w = -4 the result is x0 = 6 and x1 = 10. A NaN size leaves both edges at x.
void image_rect(double x, double y, double w, double h, double& x0, double& y0, double& x1, double& y1) {
    x0 = min_first(x, x + w);
    x1 = max_first(x, x + w);
    y0 = min_first(y, y + h);
    y1 = max_first(y, y + h);
}

std::vector<uint8_t> flipped_rgba(std::vector<uint8_t>&& rgba, uint32_t width, uint32_t height, bool flip_x,
                                  bool flip_y) {
    const uint64_t row = static_cast<uint64_t>(width) * 4;
    // row * height can pass 2^64 (2^31 x 2^31 px); such an image is never whole.
    const unsigned __int128 need_wide = static_cast<unsigned __int128>(row) * height;
    // An unflipped or short buffer comes back unchanged. The 128-bit product keeps an oversized
    // image from wrapping below rgba.size().
    if ((!flip_x && !flip_y) || rgba.size() < need_wide) return std::move(rgba);
    const uint64_t need = static_cast<uint64_t>(need_wide);
    // Reached when width or height is zero.
    if (need == 0) return {};  // no rows to walk, however many there are
    std::vector<uint8_t> out(need);
    for (uint64_t i = 0; i < height; ++i) {
        // With flip_y, output row i reads source row height - 1 - i.
        const uint8_t* src = rgba.data() + (flip_y ? (height - 1 - i) : i) * row;
        uint8_t* dst = out.data() + i * row;
        if (!flip_x) {
            std::memcpy(dst, src, row);
        } else {
            // Pixels are reversed in 4-byte units, so channel order within each pixel is kept.
            for (uint64_t j = 0; j < width; ++j) std::memcpy(dst + j * 4, src + (width - 1 - j) * 4, 4);
        }
    }
    return out;
}

core::ImageData colormapped_image(const std::vector<double>& values, uint32_t width, uint32_t height, double vmin,
                                  double vmax, std::vector<uint8_t>&& lut, bool origin_upper,
                                  std::string_view norm, bool flip_x) {
    const core::ColorMapper mapper(norm, vmin, vmax);
    const uint64_t N = static_cast<uint64_t>(width) * height;
    // The byte count is formed in double, so a huge width x height cannot wrap before the check.
    core::check_alloc("add_colormapped_image", std::to_string(width) + " x " + std::to_string(height) + " px",
                      static_cast<double>(width) * static_cast<double>(height) * 4.0);
    // Values beyond width x height are ignored.
    if (values.size() < N)
        throw core::ValueError("add_colormapped_image: argument 'values' holds " + std::to_string(values.size()) +
                               " values, but a field of width x height = " + std::to_string(width) + " x " +
                               std::to_string(height) + " needs " + std::to_string(N));
    // Pixels start as zero bytes and field starts as NaN, so any value the mapper rejects keeps
    // those defaults.
    std::vector<uint8_t> pixels(N * 4, 0);
    std::vector<float> field(N, NAN);
    // Rows are independent: blocks of rows run on the worker pool, each writing only
    // its own rows; the first failing block (in row order) reports.
    const uint64_t rows_per_task = std::max<uint64_t>(1, (1u << 16) / std::max<uint32_t>(width, 1));
    // Ceiling division: height 1000 at 65 rows per task gives 16 tasks.
    const uint64_t tasks = height == 0 ? 0 : (height + rows_per_task - 1) / rows_per_task;
    auto fill = [&](auto scale) {
        core::parallel_for(tasks, [&](std::size_t task) {
            const uint64_t I0 = task * rows_per_task, I1 = std::min<uint64_t>(height, I0 + rows_per_task);
            for (uint64_t I = I0; I < I1; ++I) {
                // Without origin_upper, the last row of values lands in output row 0.
                const uint64_t r = origin_upper ? I : height - 1 - I;
                const double* row = values.data() + r * width;
                for (uint64_t i = 0; i < width; ++i) {
                    const uint64_t c = flip_x ? width - 1 - i : i;
                    double t;
                    if (!mapper.normalise_scaled(scale(row[c]), t)) continue;
                    const float tf = static_cast<float>(t);
                    const uint64_t at = I * width + i;
                    field[at] = tf;
                    // The table is checked for each pixel because k depends on the value. A short
                    // table fails only once some value reaches a missing entry.
                    const uint32_t k = core::lut_index(tf);
                    if (lut.size() < 4ull * k + 4)
                        throw core::ValueError("add_colormapped_image: lookup table of " +
                                               std::to_string(lut.size()) + " bytes has no entry " +
                                               std::to_string(k) +
                                               "; argument 'lut' must be 1024 bytes (256 x r, g, b, a)");
                    std::memcpy(pixels.data() + at * 4, lut.data() + 4ull * k, 4);
                }
            }
        });
    };
    // The linear norm skips the per-value scale dispatch.
    if (mapper.norm.kind == core::ScaleFn::Linear) fill([](double v) { return v; });
    else fill([&](double v) { return mapper.norm(v); });
    core::ImageData img;
    img.pixels = core::make_shared_buf(std::move(pixels));
    img.width = width;
    img.height = height;
    // The field and the table go with the image, next to its pixels.
    return std::move(img).with_field(std::move(field), std::move(lut));
}

}  // namespace quillmar::builders

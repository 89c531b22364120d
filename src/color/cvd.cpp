/*
 * Simulates colour-vision deficiency by applying a 3×3 matrix to clamped linear sRGB, and scores
 * colormaps by CAM16-UCS distances. cvd_safety_ratio samples up to 16 entries and finds their
 * closest pair before and after simulate, then returns the ratio of the two distances.
 * perceptual_uniformity measures how evenly neighbouring entries are spaced. cvd_kind turns a name
 * into the enum that indexes the matrix array, and quoted formats that name for its error message.
 */
#include "color/cvd.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/errors.hpp"

namespace quillmar::color {

namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;

// Rows give linear R, G, B out; columns multiply linear R, G, B in.
constexpr std::array<Mat3, 3> CVD_MATRICES = {{
    {{{0.152286, 1.052583, -0.204868}, {0.114503, 0.786281, 0.099216}, {-0.003882, -0.048116, 1.051998}}},
    {{{0.367322, 0.860646, -0.227968}, {0.280085, 0.672501, 0.047413}, {-0.011820, 0.042940, 0.968881}}},
    {{{1.255528, -0.076749, -0.178779}, {-0.078411, 0.930809, 0.147602}, {0.004733, 0.691367, 0.303900}}},
}};

// Caps both sample arrays, so min_pair_distance does at most 120 distance computations.
constexpr std::size_t MAX_SAMPLES = 16;

// Smallest distance over pairs i < j, i and j ascending; NaN distances are ignored.
double min_pair_distance(const Packed* colors, std::size_t n) {
    // The shown caller passes n no larger than MAX_SAMPLES; each colour is converted to Cartesian
    // form once here rather than once per pair.
    std::array<Vec3, MAX_SAMPLES> p;
    for (std::size_t i = 0; i < n; ++i) p[i] = cam16ucs_cartesian(colors[i]);
    // Stays infinity when n < 2, which cvd_safety_ratio then turns into NaN through inf / inf.
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            double d = ucs_distance(p[i], p[j]);
            if (d < best) best = d;
        }
    return best;
}

}  // namespace

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        unsigned char u = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", u);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

CvdKind cvd_kind(std::string_view name) {
    if (name == "protanopia") return CvdKind::protanopia;
    if (name == "deuteranopia") return CvdKind::deuteranopia;
    if (name == "tritanopia") return CvdKind::tritanopia;
    throw core::ValueError("unknown CVD kind " + quoted(name));
}

Packed simulate(Packed rgb, CvdKind kind) {
    const Mat3& m = CVD_MATRICES[static_cast<std::size_t>(kind)];
    double lin[3] = {srgb_decode(red(rgb)), srgb_decode(green(rgb)), srgb_decode(blue(rgb))};
    for (double& c : lin) c = std::fmin(std::fmax(c, 0.0), 1.0);
    uint8_t out[3];
    for (int r = 0; r < 3; ++r) {
        // The sum is formed in this fixed order, green term first; reordering it can change the
        // last bit and, at a rounding boundary, the output byte. A negative or over-one sum is
        // left for srgb_encode and quantise to handle.
        double v = (m[r][1] * lin[1] + m[r][0] * lin[0]) + m[r][2] * lin[2];
        out[r] = quantise(srgb_encode(v));
    }
    return pack(out[0], out[1], out[2]);
}

double cvd_safety_ratio(std::span<const Packed> table, CvdKind kind) {
    const std::size_t n = table.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    std::array<Packed, MAX_SAMPLES> samples;
    std::size_t m = 0;
    // For 256 entries the else branch picks indices m * 255 / 15 = m * 17, that is 0, 17, …, 255,
    // so both ends are always sampled.
    if (n <= MAX_SAMPLES) {
        for (; m < n; ++m) samples[m] = table[m];
    } else {
        // n - 1 < 2^64 / 15 for any table that fits in memory, so k * (n - 1) cannot wrap.
        for (; m < MAX_SAMPLES; ++m) samples[m] = table[m * (n - 1) / (MAX_SAMPLES - 1)];
    }
    const double d0 = min_pair_distance(samples.data(), m);
    // Duplicate or nearly equal samples leave no separation to lose, so the ratio is reported as
    // 1.
    if (d0 <= 1e-9) return 1.0;
    std::array<Packed, MAX_SAMPLES> sim;
    for (std::size_t i = 0; i < m; ++i) sim[i] = simulate(samples[i], kind);
    const double d1 = min_pair_distance(sim.data(), m);
    double r = d1 / d0;  // inf / inf is NaN for a single entry
    // Clamps to [0, 1]; a NaN ratio fails both tests and is returned as NaN.
    if (r < 0.0) r = 0.0;
    if (r > 1.0) r = 1.0;
    return r;
}

double perceptual_uniformity(std::span<const Packed> table) {
    const std::size_t n = table.size();
    // Two or fewer entries give at most one step, which has no spread to measure.
    if (n < 3) return 0.0;
    std::vector<double> steps(n - 1);
    Vec3 prev = cam16ucs_cartesian(table[0]);
    double sum = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        Vec3 cur = cam16ucs_cartesian(table[i]);
        steps[i - 1] = ucs_distance(prev, cur);
        sum += steps[i - 1];
        prev = cur;
    }
    // Population statistics over the n - 1 steps: steps of 1 and 3 give mean 2, deviation 1,
    // result 0.5.
    const double mean = sum / static_cast<double>(n - 1);
    // All-equal colours give a zero mean; returning 0 here avoids dividing by it.
    if (mean <= 1e-9) return 0.0;
    double var = 0.0;
    for (double s : steps) var += (s - mean) * (s - mean);
    return std::sqrt(var / static_cast<double>(n - 1)) / mean;
}

}  // namespace quillmar::color

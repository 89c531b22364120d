/*
 * Builds a 256-entry colormap table from colour stops. The stops are sorted by position and
 * converted once into the working space. For each t = k / 255, the bracketing pair of stops is
 * mixed linearly and the result is converted back to packed sRGB. to_space and from_space are
 * inverse pairs per space, and interp_space maps a name to its space.
 */
#include "color/interp.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/errors.hpp"

namespace quillmar::color {

namespace {

// Key ordering doubles by the IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
uint64_t total_order_key(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    // Negative doubles have all bits flipped and the rest gain the sign bit, so unsigned
    // comparison matches the total order; -0 gives 0x7FFF…F and +0 gives 0x8000…0.
    return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

Vec3 to_space(Packed c, InterpSpace space) {
    switch (space) {
        case InterpSpace::lab: return srgb_to_lab(c);
        case InterpSpace::linear: {
            Vec3 v = srgb_to_linear(c);
            for (double& x : v) x = std::min(std::max(x, 0.0), 1.0);
            return v;
        }
        case InterpSpace::srgb: return {red(c) / 255.0, green(c) / 255.0, blue(c) / 255.0};
        // Oklab, and any value outside the enum, falls through to the final return.
        case InterpSpace::oklab: break;
    }
    return srgb_to_oklab(c);
}

Packed from_space(const Vec3& v, InterpSpace space) {
    switch (space) {
        case InterpSpace::lab: return lab_to_srgb(v);
        case InterpSpace::linear: return encode_linear(v);
        case InterpSpace::srgb: return pack(quantise(v[0]), quantise(v[1]), quantise(v[2]));
        case InterpSpace::oklab: break;
    }
    return oklab_to_srgb(v);
}

}  // namespace

InterpSpace interp_space(std::string_view name) {
    if (name == "lab") return InterpSpace::lab;
    if (name == "srgb") return InterpSpace::srgb;
    if (name == "linear") return InterpSpace::linear;
    return InterpSpace::oklab;
}

Table table_from_stops(std::vector<Stop> stops, InterpSpace space) {
    if (stops.empty()) throw core::ValueError("table_from_stops needs at least one stop (argument 'stops' is empty)");
    // Stable, so stops sharing a position keep their given order, which makes a hard edge: with B
    // then C both at 0.5, t = 0.5 takes B and the next t mixes from C.
    std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) {
        return total_order_key(a.position) < total_order_key(b.position);
    });
    const std::size_t n = stops.size();
    std::vector<Vec3> colors(n);
    for (std::size_t i = 0; i < n; ++i) colors[i] = to_space(stops[i].color, space);

    Table out;
    for (std::size_t k = 0; k < TABLE_SIZE; ++k) {
        const double t = static_cast<double>(k) / 255.0;
        const Vec3* c = &colors[n - 1];
        Vec3 mixed;
        // Before the first stop or after the last, the end colour is held flat.
        if (t <= stops[0].position) {
            c = &colors[0];
        } else if (t >= stops[n - 1].position) {
            c = &colors[n - 1];
        } else {
            // No pair qualifies only when a NaN position hides the end; keep the last colour.
            for (std::size_t i = 0; i + 1 < n; ++i) {
                const double p0 = stops[i].position, p1 = stops[i + 1].position;
                if (!(p1 >= t)) continue;
                // Equal positions give w = 0, avoiding division by zero.
                const double w = p1 > p0 ? (t - p0) / (p1 - p0) : 0.0;
                for (int j = 0; j < 3; ++j) mixed[j] = colors[i][j] + w * (colors[i + 1][j] - colors[i][j]);
                c = &mixed;
                break;
            }
        }
        out[k] = from_space(*c, space);
    }
    return out;
}

}  // namespace quillmar::color

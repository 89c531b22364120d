// Axis scales (the forward transform of one axis) and the value-to-colour mapper
// shared by colormapped images and map_colors.
#pragma once
#include <cmath>
#include <cstdint>
#include <string_view>

namespace quillmar::core {

struct ScaleFn {
    enum Kind : uint8_t { Linear = 0, Log = 1, Symlog = 2, Logit = 3 };
    Kind kind = Linear;
    double linthresh = 1.0;  // Symlog only

    static ScaleFn parse(std::string_view s);

    double operator()(double v) const {
        switch (kind) {
            case Linear: return v;
            case Log: return v > 0 ? std::log10(v) : NAN;
            case Symlog: {
                if (std::isnan(v)) return NAN;
                const double c = linthresh;
                if (std::fabs(v) <= c) return v * 1.1111111111111112;
                double s = v < 0 ? -1.0 : 1.0;
                return s * c * (std::log(std::fabs(v) / c) / 2.302585092994046 + 1.1111111111111112);
            }
            case Logit: return (v > 0 && v < 1) ? std::log10(v / (1 - v)) : NAN;
        }
        return v;
    }
};

// Normalises data values for a 256-entry colour table.
struct ColorMapper {
    ScaleFn norm;
    double lo = 0;
    double span = 1;

    ColorMapper(std::string_view norm_name, double vmin, double vmax);

    // Normalised t in [0, 1] (NaN possible when lo is NaN), or nullopt-like NaN
    // flag: returns false when S(v) is not finite (no colour).
    bool normalise(double v, double& t) const { return normalise_scaled(norm(v), t); }

    // As normalise, for a value already through the norm's transform.
    bool normalise_scaled(double T, double& t) const {
        if (!(T - T == 0.0)) return false;  // infinite or NaN
        t = (T - lo) / span;
        t = t < 0.0 ? 0.0 : t;  // a NaN t stays NaN
        t = t > 1.0 ? 1.0 : t;
        return true;
    }
};

// Table index of a normalised value: round(t_f32 * 255) in single precision, half
// away from zero, saturating (NaN gives 0), at most 255. No libm call, so loops
// over it vectorise.
inline uint32_t lut_index(float t) {
    const float x = t * 255.0f;
    if (!(x > 0.0f)) return 0;  // NaN and negatives saturate to 0
    if (x >= 255.0f) return 255;
    const uint32_t k = static_cast<uint32_t>(x);
    return k + (x - static_cast<float>(k) >= 0.5f ? 1u : 0u);
}

}  // namespace quillmar::core

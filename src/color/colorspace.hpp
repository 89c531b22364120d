// Single-colour conversions between 8-bit sRGB and linear sRGB, XYZ (D65), CIELAB,
// Oklab, Oklch and CAM16-UCS. Pure double-precision arithmetic; out-of-gamut results
// are clipped per channel by the byte quantiser, never reported.
#pragma once
#include <array>
#include <cstdint>

namespace quillmar::color {

// sRGB bytes packed as r | g << 8 | b << 16.
using Packed = uint32_t;
using Vec3 = std::array<double, 3>;

constexpr Packed pack(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<Packed>(r) | static_cast<Packed>(g) << 8 | static_cast<Packed>(b) << 16;
}
constexpr uint8_t red(Packed p) { return static_cast<uint8_t>(p); }
constexpr uint8_t green(Packed p) { return static_cast<uint8_t>(p >> 8); }
constexpr uint8_t blue(Packed p) { return static_cast<uint8_t>(p >> 16); }

// sRGB transfer functions (IEC 61966-2-1).
double srgb_decode(uint8_t byte);
double srgb_encode(double v);  // unclamped: negative values take the linear branch
// Clamp to [0, 1], scale by 255, round half away from zero; NaN gives 0.
uint8_t quantise(double e);
// Encode each channel, then quantise.
Packed encode_linear(const Vec3& lin);

Vec3 srgb_to_linear(Packed rgb);
Packed linear_to_srgb(const Vec3& lin);
Vec3 srgb_to_xyz(Packed rgb);
Packed xyz_to_srgb(const Vec3& xyz);
Vec3 srgb_to_lab(Packed rgb);
Packed lab_to_srgb(const Vec3& lab);
// Oklab of a linear sRGB triple, nothing clamped.
Vec3 linear_to_oklab(const Vec3& lin);
Vec3 srgb_to_oklab(Packed rgb);  // L clamped to [0, 1]
Packed oklab_to_srgb(const Vec3& lab);
Vec3 srgb_to_oklch(Packed rgb);
Packed oklch_to_srgb(const Vec3& lch);
// CAM16-UCS in its (J', M', h) form, h in degrees.
Vec3 srgb_to_cam16ucs(Packed rgb);
Packed cam16ucs_to_srgb(const Vec3& ucs);
double cam16ucs_distance(Packed a, Packed b);
// (J', M' cos h, M' sin h), and the Euclidean distance between two such points.
Vec3 cam16ucs_cartesian(Packed rgb);
double ucs_distance(const Vec3& p, const Vec3& q);

// The one set of CAM16 viewing conditions every conversion uses, with the values
// derived from it.
struct Cam16Viewing {
    double L_A, Y_b, F, c, N_c;
    double D, F_L, n, z, N_bb, N_cb, A_w;
    Vec3 D_RGB;        // von Kries gains
    double F_L_4;      // F_L^0.25
    double chroma_k;   // (1.64 - 0.29^n)^0.73
};
const Cam16Viewing& cam16_viewing();

}  // namespace quillmar::color

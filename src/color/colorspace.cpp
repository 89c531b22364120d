/*
 * Converts packed sRGB bytes to and from linear RGB, CIE XYZ, CIELAB, Oklab/OkLCh and CAM16-UCS,
 * and measures colour distance in CAM16-UCS. Every forward conversion starts from the cached
 * byte-to-linear table in srgb_decode and then applies matrices. Every inverse ends in
 * encode_linear, which gamma-encodes and quantises each channel on its own, so out-of-gamut
 * results are clipped per channel. The CAM16 paths share one fixed set of viewing conditions,
 * built on first use and returned by cam16_viewing.
 */
#include "color/colorspace.hpp"

#include <cmath>
#include <numbers>

namespace quillmar::color {

namespace {

using Mat3 = std::array<Vec3, 3>;

constexpr Vec3 mul(const Mat3& m, const Vec3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Inverts the matrix through cofactors divided by the determinant. It runs at compile time for
// M16_INV. A singular matrix would give infinities or NaN.
constexpr Mat3 inverse(const Mat3& m) {
    const double a = m[0][0], b = m[0][1], c = m[0][2];
    const double d = m[1][0], e = m[1][1], f = m[1][2];
    const double g = m[2][0], h = m[2][1], i = m[2][2];
    const double A = e * i - f * h, B = f * g - d * i, C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    return {{{A / det, (c * h - b * i) / det, (b * f - c * e) / det},
             {B / det, (a * i - c * g) / det, (c * d - a * f) / det},
             {C / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

// Keeps NaN (the callers only see finite values from bytes).
inline double clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

constexpr Mat3 SRGB_TO_XYZ = {{{0.4124564, 0.3575761, 0.1804375},
                               {0.2126729, 0.7151522, 0.0721750},
                               {0.0193339, 0.1191920, 0.9503041}}};
constexpr Mat3 XYZ_TO_SRGB = {{{3.2404542, -1.5371385, -0.4985314},
                               {-0.9692660, 1.8760108, 0.0415560},
                               {0.0556434, -0.2040259, 1.0572252}}};

constexpr double XN = 0.95047, YN = 1.0, ZN = 1.08883;

// Ottosson's reference Oklab matrices.
constexpr Mat3 LIN_TO_LMS = {{{0.4122214708, 0.5363325363, 0.0514459929},
                              {0.2119034982, 0.6806995451, 0.1073969566},
                              {0.0883024619, 0.2817188376, 0.6299787005}}};
constexpr Mat3 LMS_TO_LAB = {{{0.2104542553, 0.7936177850, -0.0040720468},
                              {1.9779984951, -2.4285922050, 0.4505937099},
                              {0.0259040371, 0.7827717662, -0.8086757660}}};
constexpr Mat3 LAB_TO_LMS = {{{1.0, 0.3963377774, 0.2158037573},
                              {1.0, -0.1055613458, -0.0638541728},
                              {1.0, -0.0894841775, -1.2914855480}}};
constexpr Mat3 LMS_TO_LIN = {{{4.0767416621, -3.3077115913, 0.2309699292},
                              {-1.2684380046, 2.6097574011, -0.3413193965},
                              {-0.0041960863, -0.7034186147, 1.7076147010}}};

// CAM16 cone space.
constexpr Mat3 M16 = {{{0.401288, 0.650173, -0.051461},
                       {-0.250268, 1.204414, 0.045854},
                       {-0.002079, 0.048952, 0.953127}}};
constexpr Mat3 M16_INV = inverse(M16);

constexpr double DEG = 180.0 / std::numbers::pi;
// cos 2 and sin 2 (radians), for the eccentricity factor
constexpr double COS2 = -0.4161468365471424;
constexpr double SIN2 = 0.9092974268256817;
constexpr double RAD = std::numbers::pi / 180.0;

// atan2(b, a) in degrees within [0, 360); an exact grey gets 0.
double hue_degrees(double a, double b) {
    if (a == 0.0 && b == 0.0) return 0.0;
    // atan2 of the negated arguments lies in (-pi, pi], so adding pi gives (0, 2pi]. For a=1, b=0:
    // atan2(-0, -1) = -pi, so h = 0. For a=-1, b=0 the result is 180.
    double h = (std::atan2(-b, -a) + std::numbers::pi) * DEG;
    h -= 360.0 * std::floor(h / 360.0);
    // Rounding in the floor step can leave exactly 360, which is folded to 0 to keep the range
    // half-open.
    return h >= 360.0 ? 0.0 : h;
}

Vec3 decode(Packed rgb) { return {srgb_decode(red(rgb)), srgb_decode(green(rgb)), srgb_decode(blue(rgb))}; }

Vec3 xyz_clamped(Packed rgb) {
    Vec3 x = mul(SRGB_TO_XYZ, decode(rgb));
    // Clamping to the reference white trims rounding that could push byte white slightly past XN,
    // YN or ZN.
    return {clamp(x[0], 0.0, XN), clamp(x[1], 0.0, YN), clamp(x[2], 0.0, ZN)};
}

double lab_f(double t) {
    // These are the CIE Lab piecewise function and its inverse. The threshold is (6/29)^3. The
    // linear branch is t * 841/108 + 4/29. lab_f_inv switches at 6/29 and scales by 108/841.
    return t > 216.0 / 24389.0 ? std::cbrt(t) : t * 7.787037037037037 + 0.13793103448275862;
}
double lab_f_inv(double u) {
    return u > 0.20689655172413793 ? u * u * u : (u - 0.13793103448275862) * 0.12841854934601665;
}

// x^y for x > 0 through exp and log, cheaper than pow; x = 0 gives 0.
inline double powpos(double x, double y) { return x > 0.0 ? std::exp(y * std::log(x)) : 0.0; }

// Post-adaptation compression of x = F_L * (adapted cone response) / 100, without the
// customary +0.1 offset: the offset cancels in A and in a, b, and is added back (as
// 0.305) where it does not.
inline double compress(double x) {
    // Taking the magnitude and restoring the sign with copysign lets negative cone responses
    // compress symmetrically.
    const double q = powpos(std::fabs(x), 0.42);
    return std::copysign(400.0, x) * q / (q + 27.13);
}
double unadapt(double x, double F_L) {
    double ax = std::fabs(x);
    // fmax keeps the base non-negative when |x| reaches past 400, where the denominator turns
    // negative.
    double base = std::fmax(0.0, 27.13 * ax / (400.0 - ax));
    return std::copysign(1.0, x) * (100.0 / F_L) * std::pow(base, 1.0 / 0.42);
}

Cam16Viewing make_viewing() {
    Cam16Viewing v{};
    v.L_A = 40.0;
    v.Y_b = 20.0;
    v.F = 1.0;
    v.c = 0.69;
    v.N_c = 1.0;
    const double Y_w = 100.0;
    const Vec3 white = {95.047, 100.0, 108.883};
    // D is the degree of adaptation, clamped to 0..1. With F = 1 and L_A = 40 it comes out near
    // 0.82.
    v.D = clamp(v.F * (1.0 - (1.0 / 3.6) * std::exp((-v.L_A - 42.0) / 92.0)), 0.0, 1.0);
    const double k = 1.0 / (5.0 * v.L_A + 1.0);
    const double k4 = k * k * k * k;
    // F_L is the luminance adaptation factor, with k = 1 / (5 L_A + 1) = 1/201.
    v.F_L = 0.2 * k4 * (5.0 * v.L_A) + 0.1 * (1.0 - k4) * (1.0 - k4) * std::cbrt(5.0 * v.L_A);
    v.n = v.Y_b / Y_w;
    v.z = 1.48 + std::sqrt(v.n);
    // n = 0.2, so z ≈ 1.927 and N_bb ≈ 0.725 * 5^0.2 ≈ 1.0.
    v.N_bb = 0.725 * std::pow(1.0 / v.n, 0.2);
    v.N_cb = v.N_bb;
    const Vec3 rgb_w = mul(M16, white);
    Vec3 rgb_aw;
    for (int i = 0; i < 3; ++i) {
        // D_RGB holds the per-channel von Kries gains that map the white's cone response toward
        // Y_w.
        v.D_RGB[i] = v.D * Y_w / rgb_w[i] + 1.0 - v.D;
        rgb_aw[i] = compress(v.F_L * v.D_RGB[i] * rgb_w[i] / 100.0);
    }
    // A_w is the achromatic response of the white. It is computed with the same offset-free
    // compress as A, so the ratio A / A_w stays consistent.
    v.A_w = (2.0 * rgb_aw[0] + rgb_aw[1] + 0.05 * rgb_aw[2]) * v.N_bb;
    v.F_L_4 = std::pow(v.F_L, 0.25);
    v.chroma_k = std::pow(1.64 - std::pow(0.29, v.n), 0.73);
    return v;
}

}  // namespace

const Cam16Viewing& cam16_viewing() {
    // The function-local static is built once on first call, and that initialisation is
    // thread-safe.
    static const Cam16Viewing v = make_viewing();
    return v;
}

double srgb_decode(uint8_t byte) {
    // The 256 decoded values are built once. The constants are 1/12.92, 1/1.055 and 0.055/1.055
    // from the sRGB transfer curve.
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) {
            double c = i / 255.0;
            t[i] = c <= 0.04045 ? c * 0.07739938080495357
                                : std::pow(c * 0.9478672985781991 + 0.05213270142180095, 2.4);
        }
        return t;
    }();
    return table[byte];
}

double srgb_encode(double v) {
    // Negative input takes the linear branch and stays negative, which quantise then maps to 0.
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

uint8_t quantise(double e) {
    if (!(e > 0.0)) return 0;  // negatives and NaN
    if (e >= 1.0) return 255;
    // std::round rounds halves away from zero. For example, e = 0.5 gives 127.5, which becomes
    // 128.
    return static_cast<uint8_t>(std::round(e * 255.0));
}

Packed encode_linear(const Vec3& lin) {
    return pack(quantise(srgb_encode(lin[0])), quantise(srgb_encode(lin[1])), quantise(srgb_encode(lin[2])));
}

Vec3 srgb_to_linear(Packed rgb) { return decode(rgb); }

Packed linear_to_srgb(const Vec3& lin) { return encode_linear(lin); }

Vec3 srgb_to_xyz(Packed rgb) { return xyz_clamped(rgb); }

Packed xyz_to_srgb(const Vec3& xyz) { return encode_linear(mul(XYZ_TO_SRGB, xyz)); }

Vec3 srgb_to_lab(Packed rgb) {
    const Vec3 x = mul(SRGB_TO_XYZ, decode(rgb));
    // The y term skips the division because YN is 1. Unlike xyz_clamped, XYZ is not clamped here;
    // the Lab results are clamped instead.
    const double fx = lab_f(x[0] / XN), fy = lab_f(x[1]), fz = lab_f(x[2] / ZN);
    return {clamp(116.0 * fy - 16.0, 0.0, 100.0), clamp(500.0 * (fx - fy), -128.0, 127.0),
            clamp(200.0 * (fy - fz), -128.0, 127.0)};
}

Packed lab_to_srgb(const Vec3& lab) {
    const double fy = (lab[0] + 16.0) / 116.0;
    const double fx = fy + lab[1] / 500.0;
    const double fz = fy - lab[2] / 200.0;
    // Colours outside sRGB come back clipped channel by channel inside encode_linear.
    return xyz_to_srgb({XN * lab_f_inv(fx), lab_f_inv(fy), ZN * lab_f_inv(fz)});
}

Vec3 linear_to_oklab(const Vec3& lin) {
    Vec3 lms = mul(LIN_TO_LMS, lin);
    // cbrt is defined for negative LMS values, where pow with 1/3 would give NaN.
    for (double& c : lms) c = std::cbrt(c);
    return mul(LMS_TO_LAB, lms);
}

Vec3 srgb_to_oklab(Packed rgb) {
    Vec3 lab = linear_to_oklab(decode(rgb));
    lab[0] = clamp(lab[0], 0.0, 1.0);
    return lab;
}

Packed oklab_to_srgb(const Vec3& lab) {
    Vec3 lms = mul(LAB_TO_LMS, lab);
    for (double& c : lms) c = c * c * c;
    return encode_linear(mul(LMS_TO_LIN, lms));
}

Vec3 srgb_to_oklch(Packed rgb) {
    const Vec3 lab = srgb_to_oklab(rgb);
    double C = std::hypot(lab[1], lab[2]);
    // Writing !(C > 0) also turns a NaN chroma into 0.
    if (!(C > 0.0)) C = 0.0;
    return {lab[0], C, hue_degrees(lab[1], lab[2])};
}

Packed oklch_to_srgb(const Vec3& lch) {
    const double C = lch[1] > 0.0 ? lch[1] : 0.0;
    // No hue wrapping is needed because cos and sin are periodic.
    const double h = lch[2] * RAD;
    return oklab_to_srgb({lch[0], C * std::cos(h), C * std::sin(h)});
}

Vec3 srgb_to_cam16ucs(Packed rgb) {
    const Cam16Viewing& v = cam16_viewing();
    const Vec3 xyz = xyz_clamped(rgb);
    // XYZ stays in 0..1: the factor 100 cancels against the compression's division by 100.
    const Vec3 cone = mul(M16, xyz);
    Vec3 ra;
    for (int i = 0; i < 3; ++i) ra[i] = compress(v.F_L * v.D_RGB[i] * cone[i]);
    // a and b are the CAM16 red-green and yellow-blue opponent signals.
    const double a = ra[0] - 12.0 * ra[1] / 11.0 + ra[2] / 11.0;
    const double b = (ra[0] + ra[1] - 2.0 * ra[2]) / 9.0;
    const double r = std::sqrt(a * a + b * b);
    // cos(h + 2) with h = atan2(b, a), expanded so that one atan2 serves both uses
    const double cos_h2 = r > 0.0 ? (a * COS2 - b * SIN2) / r : COS2;
    const double e_t = (cos_h2 + 3.8) / 4.0;
    const double A = (2.0 * ra[0] + ra[1] + 0.05 * ra[2]) * v.N_bb;
    // J = 100 (A / A_w)^(cz) and sqrt(J / 100) from one logarithm
    const double ln_ratio = A > 0.0 ? std::log(A / v.A_w) : -INFINITY;
    const double J = 100.0 * std::exp(v.c * v.z * ln_ratio);
    const double sqrt_J = std::exp(0.5 * v.c * v.z * ln_ratio);
    // The 0.305 in the denominator is the compression offset that does not cancel here.
    const double t = (50000.0 / 13.0 * v.N_c * v.N_cb * e_t * r) / (ra[0] + ra[1] + 21.0 / 20.0 * ra[2] + 0.305);
    const double C = powpos(t, 0.9) * sqrt_J * v.chroma_k;
    const double M = C * v.F_L_4;

    // These are the CAM16-UCS compressions J' = 1.7J / (1 + 0.007J) and M' = ln(1 + 0.0228M) /
    // 0.0228. Negative or NaN M' becomes 0.
    const double Jp = clamp(1.7 * J / (1.0 + 0.007 * J), 0.0, 100.0);
    double Mp = std::log(1.0 + 0.0228 * M) / 0.0228;
    if (!(Mp > 0.0)) Mp = 0.0;
    return {Jp, Mp, hue_degrees(a, b)};
}

Packed cam16ucs_to_srgb(const Vec3& ucs) {
    const Cam16Viewing& v = cam16_viewing();
    // This inverts the J' compression, and the next line inverts the M' compression.
    double J = ucs[0] / (1.7 - 0.007 * ucs[0]);
    if (!(J > 0.0)) J = 0.0;
    double M = (std::exp(0.0228 * ucs[1]) - 1.0) / 0.0228;
    if (!(M > 0.0)) M = 0.0;
    // Zero lightness returns black early, before t would divide by sqrt(J/100) = 0.
    if (J == 0.0) return pack(0, 0, 0);

    const double h = ucs[2] * RAD;
    const double C = M / v.F_L_4;
    const double t = std::pow(C / (std::sqrt(J / 100.0) * v.chroma_k), 1.0 / 0.9);
    const double e_t = (std::cos(h + 2.0) + 3.8) / 4.0;
    const double A = v.A_w * std::pow(J / 100.0, 1.0 / (v.c * v.z));
    const double p1 = 50000.0 / 13.0 * v.N_c * v.N_cb * e_t;
    const double p2 = A / v.N_bb;
    const double ch = std::cos(h), sh = std::sin(h);
    // gamma is the opponent-signal magnitude solved from t, A and the hue. Together with the next
    // lines it inverts the forward equations for a, b and t.
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * ch + 108.0 * t * sh);
    const double a = gamma * ch, b = gamma * sh;
    // These rows recover the three compressed cone responses from p2 and the opponent pair a, b.
    const Vec3 ra = {(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                     (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                     (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
    Vec3 cone;
    // Each channel is decompressed, then its adaptation gain is divided out.
    for (int i = 0; i < 3; ++i) cone[i] = unadapt(ra[i], v.F_L) / v.D_RGB[i];
    Vec3 xyz = mul(M16_INV, cone);
    // unadapt scales by 100 / F_L, which puts XYZ on a 0..100 scale, so the division by 100
    // returns it to the 0..1 scale that xyz_to_srgb expects.
    for (double& c : xyz) c /= 100.0;
    return xyz_to_srgb(xyz);
}

Vec3 cam16ucs_cartesian(Packed rgb) {
    const Vec3 p = srgb_to_cam16ucs(rgb);
    const double h = p[2] * RAD;
    // Converting the polar form to cartesian a', b' lets ucs_distance be a plain Euclidean
    // distance over J', a' and b'.
    return {p[0], p[1] * std::cos(h), p[1] * std::sin(h)};
}

double ucs_distance(const Vec3& p, const Vec3& q) {
    const double dJ = p[0] - q[0], da = p[1] - q[1], db = p[2] - q[2];
    return std::sqrt(dJ * dJ + da * da + db * db);
}

double cam16ucs_distance(Packed a, Packed b) {
    return ucs_distance(cam16ucs_cartesian(a), cam16ucs_cartesian(b));
}

}  // namespace quillmar::color

/*
 * Builds an orthographic camera from an elevation and an azimuth in degrees, and projects data
 * through it. camera_basis turns the angles into a unit view vector, a horizontal right vector and
 * their cross product as up. cube_screen_bbox and project3d each rebuild that basis and take dot
 * products with it. project3d maps each point into the unit cube centred on the origin, then
 * places it on the device with y flipped, and keeps the view component as depth.
 */
#include "kernels/project.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmar::kernels {

namespace {

constexpr double DEG = 0.017453292519943295;

inline double dot(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// Running bounds that a NaN candidate leaves unchanged.
inline void nan_min(double& m, double v) {
    if (v < m) m = v;
}
inline void nan_max(double& m, double v) {
    if (v > m) m = v;
}

}  // namespace

CameraBasis camera_basis(double elev, double azim) {
    const double e = elev * DEG, a = azim * DEG;
    const double se = std::sin(e), ce = std::cos(e), sa = std::sin(a), ca = std::cos(a);
    // Direction toward the viewer: azimuth 0 and elevation 0 give (1, 0, 0), and elevation 90
    // gives about (0, 0, 1).
    const Vec3 w{ca * ce, sa * ce, se};
    const double len = std::sqrt((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]);
    Vec3 v{0, 0, 0};
    if (!(len < 1e-12)) v = {w[0] / len, w[1] / len, w[2] / len};

    // View turned a quarter turn about z and flattened, so right is horizontal; view (1, 0, 0)
    // gives (0, 1, 0).
    Vec3 r{-v[1], v[0], 0};
    // Looking straight down or up, screen right is the data x axis.
    if ((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2] < 1e-12) r = {1, 0, 0};
    const double rl = std::sqrt((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]);
    Vec3 rh{0, 0, 0};
    if (!(rl < 1e-12)) rh = {r[0] / rl, r[1] / rl, r[2] / rl};

    // up = view x right, perpendicular to both; view (1, 0, 0) and right (0, 1, 0) give (0, 0, 1).
    const Vec3 u{v[1] * rh[2] - v[2] * rh[1], v[2] * rh[0] - v[0] * rh[2], v[0] * rh[1] - v[1] * rh[0]};
    return {v, rh, u};
}

std::array<double, 4> cube_screen_bbox(double elev, double azim) {
    const CameraBasis b = camera_basis(elev, azim);
    constexpr double INF = std::numeric_limits<double>::infinity();
    std::array<double, 4> box{INF, -INF, INF, -INF};
    for (int k = 0; k < 8; ++k) {
        // Bits 0, 1 and 2 of k choose the x, y and z sign of each of the eight corners.
        const Vec3 c{k & 1 ? 0.5 : -0.5, k & 2 ? 0.5 : -0.5, k & 4 ? 0.5 : -0.5};
        const double sx = dot(c, b.right), sy = dot(c, b.up);
        nan_min(box[0], sx);
        nan_max(box[1], sx);
        nan_min(box[2], sy);
        nan_max(box[3], sy);
    }
    return box;
}

Projected project3d(std::span<const double> xs, std::span<const double> ys, std::span<const double> zs,
                    double elev, double azim, const DataBox& box, const DevicePlacement& dev) {
    const CameraBasis b = camera_basis(elev, azim);
    // Only the indices that all three spans reach are projected.
    const std::size_t n = std::min({xs.size(), ys.size(), zs.size()});
    Projected out;
    out.x.resize(n);
    out.y.resize(n);
    out.depth.resize(n);
    const double rx = b.right[0], ry = b.right[1], rz = b.right[2];
    const double ux = b.up[0], uy = b.up[1], uz = b.up[2];
    const double vx = b.view[0], vy = b.view[1], vz = b.view[2];
    for (std::size_t i = 0; i < n; ++i) {
        const double nx = (xs[i] - box.xmin) / box.xspan - 0.5;
        const double ny = (ys[i] - box.ymin) / box.yspan - 0.5;
        const double nz = (zs[i] - box.zmin) / box.zspan - 0.5;
        out.x[i] = (((nx * rx + ny * ry) + nz * rz) - dev.scx) * dev.scale + dev.ccx;
        // Screen y grows upward but device y downward, so the offset is subtracted from ccy.
        out.y[i] = dev.ccy - (((nx * ux + ny * uy) + nz * uz) - dev.scy) * dev.scale;
        out.depth[i] = (nx * vx + ny * vy) + nz * vz;
    }
    return out;
}

}  // namespace quillmar::kernels

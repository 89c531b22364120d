// Orthographic 3D camera from an elevation and an azimuth in degrees, with the
// data z axis as the world's up direction.
#pragma once
#include <array>
#include <span>
#include <vector>

namespace quillmar::kernels {

using Vec3 = std::array<double, 3>;

struct CameraBasis {
    Vec3 view;   // from the cube's centre toward the viewer
    Vec3 right;  // screen x
    Vec3 up;     // screen y (upward)
};

CameraBasis camera_basis(double elev, double azim);

// (min_x, max_x, min_y, max_y) of the unit cube's eight corners on screen.
std::array<double, 4> cube_screen_bbox(double elev, double azim);

struct DataBox {
    double xmin, xspan, ymin, yspan, zmin, zspan;
};
// Device placement: screen point (scx, scy) lands on device point (ccx, ccy),
// `scale` device units per screen unit; device y grows downward.
struct DevicePlacement {
    double ccx, ccy, scx, scy, scale;
};

struct Projected {
    std::vector<double> x, y, depth;
};

Projected project3d(std::span<const double> xs, std::span<const double> ys, std::span<const double> zs,
                    double elev, double azim, const DataBox& box, const DevicePlacement& dev);

}  // namespace quillmar::kernels

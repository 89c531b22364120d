// Iso-lines by marching squares, stitched into polylines, and filled-contour
// pictures painted straight into RGBA pixels. Grids are row-major: the value of
// column i, row t is at t * w + i.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace quillmar::kernels {

struct Pt {
    double x, y;
};

// One marching-squares segment from A to B; a and b identify the cell edges
// they lie on (shared by the two cells of an edge).
struct IsoSeg {
    Pt A, B;
    uint64_t a, b;
};

struct Polyline {
    uint32_t level;  // position of the level in the caller's list
    bool closed;     // a closed line does not repeat its first point
    std::vector<Pt> points;
};

std::vector<Polyline> contour_lines(std::span<const double> values, uint64_t w, uint64_t h,
                                    std::span<const double> levels);

// Joins one level's segments (in creation order): open chains first, then loops.
std::vector<Polyline> stitch_polylines(const std::vector<IsoSeg>& segs, uint32_t level);

struct RgbaImage {
    std::vector<uint8_t> pixels;  // W * H * 4, rows from the top
    uint64_t W = 0, H = 0;
};

RgbaImage contourf_image(std::span<const double> values, uint64_t w, uint64_t h, std::span<const double> edges,
                         std::span<const uint8_t> band_lut, uint64_t upsample);

}  // namespace quillmar::kernels

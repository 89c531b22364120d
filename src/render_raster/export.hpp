// Raster exports: a still PNG of one scene, and animated PNG / GIF of several
// equally sized scenes. Failures are thrown as core::ValueError with their
// message texts.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "core/scene.hpp"
#include "render_raster/raster.hpp"

namespace quillmar::render_raster {

// The PNG file of a scene at dpi (72 when not finite and positive).
std::vector<uint8_t> scene_to_png(const core::Scene& scene, double dpi, bool transparent);

// The pixels scene_to_png encodes: straight-alpha RGBA8, rows top first.
Pixmap scene_to_rgba(const core::Scene& scene, double dpi, bool transparent);

// Premultiplied to straight alpha, in place.
void unpremultiply(PixelBuffer& rgba);

// Renders every scene on an opaque page, in parallel over scenes.
std::vector<Pixmap> render_frames(const std::vector<const core::Scene*>& scenes, double scale);

// Appends one fcTL chunk.
void write_fctl(std::vector<uint8_t>& out, uint32_t sequence, uint32_t width, uint32_t height, uint16_t delay_num,
                uint16_t delay_den);

std::vector<uint8_t> scenes_to_apng(const std::vector<const core::Scene*>& scenes, double dpi, uint16_t delay_num,
                                    uint16_t delay_den, bool infinite);

// One GIF frame: palette (r, g, b, a entries) and one index per pixel.
struct GifFrame {
    std::vector<std::array<uint8_t, 4>> palette;
    std::vector<uint8_t> indices;
    int transparent = -1;
};
// Exact palette for at most 256 colours, NeuQuant otherwise.
GifFrame quantize_frame(const Pixmap& frame);

std::vector<uint8_t> scenes_to_gif(const std::vector<const core::Scene*>& scenes, double scale, uint16_t delay_cs,
                                   bool infinite);

}  // namespace quillmar::render_raster

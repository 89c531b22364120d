// The SVG writer: one depth-first pass over a scene into an SVG 1.1 document.
// Groups keep their matrix, opacity and clip; text stays real text set in the
// embedded font files; markers are one shape plus a <use> per centre; images are
// embedded as PNG at the requested resolution.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::render_svg {

// Identity of a font file: the address of its shared byte buffer.
using FontId = const void*;

struct FontEntry {
    FontId id;
    std::string family;  // QuillmarFont{n}
};

// Fonts in order of first appearance, with an index for lookups by identity.
struct FontList {
    std::vector<FontEntry> entries;
    std::unordered_map<FontId, std::size_t> index;

    // Family registered for a font identity, or nullptr.
    const std::string* family(FontId id) const;
};

// Registers every font of every glyph run under `nodes` (groups included) and
// appends one @font-face rule per new font file to `style`.
void collect_fonts(const std::vector<core::Node>& nodes, FontList& fonts, std::string& style);

// Path data text; the trailing space is trimmed (an empty path gives "").
std::string path_data(const core::Path& path);
// The same, appended to `out`, with `digits` digits after the point.
void append_path_data(std::string& out, const core::Path& path, int digits = 3);

struct SvgWriter {
    std::string body;
    std::string defs;  // clip paths and marker shapes
    const FontList* fonts = nullptr;
    uint64_t clip_counter = 0;
    uint64_t marker_counter = 0;
    double dpi = 200.0;
    double page_width = 0, page_height = 0;  // the box paths are cut to is built around the page
    core::Transform transform;  // product of the enclosing groups: sizes embedded rasters, cuts paths
    int digits = 3;             // after the point for local lengths, from the stretch of `transform`

    // Appends one node; groups are walked with an explicit stack, so nesting
    // depth is bounded only by memory.
    void render_node(const core::Node& node);

private:
    void write_path(const core::PathNode& n);
    void write_text(const core::TextNode& n);
    void write_image(const core::ImageNode& n);
    void write_markers(const core::MarkersNode& n);
    void open_group(const core::Group& g);
    void write_stroke(const core::StrokeStyle& s, bool dashes, double dash_offset = 0);
    void write_path_element(const core::PathNode& n, const core::Path& path, bool fill, bool stroke,
                            double dash_offset = 0);
    void set_transform(const core::Transform& t);
};

// Pixel size at which an image of `pw` x `ph` pixels is embedded when it covers
// `w_pt` x `h_pt` points at `dpi`; equal to (pw, ph) when no resampling is due.
struct EmbedSize {
    uint32_t width, height;
};
EmbedSize embed_size(uint32_t pw, uint32_t ph, double w_pt, double h_pt, double dpi);

// The whole document; with subset_fonts each embedded font is cut to what it draws.
std::string to_svg(const core::Scene& scene, double dpi, bool subset_fonts = false);

}  // namespace quillmar::render_svg

// Scene to PDF: walks the scene tree and maps every node onto the document
// writer (vector paths, real text in embedded subset fonts, images at the
// resolution the dpi asks for, marker shapes as one reusable form).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scene.hpp"
#include "render_pdf/document.hpp"

namespace quillmar::render_pdf {

struct PdfOptions {
    bool tagged = false;
    std::optional<std::string> title;
    std::optional<std::string> alt;
    double dpi = 200.0;
};

// The complete one-page PDF file. Throws core::ValueError for a bad page size or a
// writer failure, core::InternalError "invalid font data" for an unparsable face.
std::string to_pdf(const core::Scene& scene, const PdfOptions& options);

// Adds the scene's page to the document; an error message on failure. With alt
// text the page content becomes one tagged Figure.
std::optional<std::string> render_into(Document& document, const core::Scene& scene,
                                       const std::optional<std::string>& alt, double dpi);

// None for paths that draw nothing (empty, a single element, non-finite points).
std::optional<PdfPath> to_pdf_path(const core::Path& path);
Stroke to_pdf_stroke(const core::StrokeStyle& style);

// Pixel size at which an image of pw x ph pixels, drawn dw x dh points large, is
// embedded at the given dpi (never above 16 megapixels).
std::pair<uint32_t, uint32_t> image_target_size(uint32_t pw, uint32_t ph, double dw, double dh, double dpi);

class PdfRenderer {
public:
    PdfRenderer(Document& document, double dpi) : dpi(dpi), doc_(document) {}
    void render_node(Surface& surface, const core::Node& node);

    // One writer font per font file (and face in it) seen, and copies of it for
    // glyphs that stand for other text than the one its ToUnicode map holds.
    struct FontCopies {
        std::vector<FontId> ids;
        // Per copy, by glyph id: 0 when the glyph has no text in that copy's map,
        // TAKEN when the writer chose it, else 1 + the index of its text in `mapped`.
        std::vector<std::vector<uint32_t>> slots;
        std::vector<std::string> mapped;
        static constexpr uint32_t TAKEN = UINT32_MAX;
    };
    std::map<std::pair<const void*, uint32_t>, FontCopies> fonts;
    core::Transform transform;  // current node space to page space
    double dpi;
    // Paths reaching far beyond the page are cut to a box around it before writing.
    double page_width = 0, page_height = 0;

private:
    void draw_path(Surface& s, const core::PathNode& n);
    void draw_text(Surface& s, const core::TextNode& n);
    void draw_image(Surface& s, const core::ImageNode& n);
    void draw_markers(Surface& s, const core::MarkersNode& n);
    // Pushes a group's transform, clip and opacity; returns how many were pushed.
    int enter_group(Surface& s, const core::Group& g);

    Document& doc_;
};

}  // namespace quillmar::render_pdf

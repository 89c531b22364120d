// Text in the SVG writer: <text> elements that browsers draw as the scene's glyphs,
// and the @font-face data, whole or cut to what the document uses.
#pragma once
#include <string>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::render_svg {

struct FontList;

// Appends one <text> element per glyph run with glyphs. A run whose glyphs map one
// to one onto its characters in text order gets one x per glyph; any other run
// (right to left, ligatures, joined scripts, marks) is one chunk from a single start
// with its direction fixed, so the browser shapes it as the scene did.
void write_text_node(std::string& body, const core::TextNode& n, const FontList* fonts);

// Registers every font as collect_fonts does, but each font rule carries the font cut
// to the characters and glyphs the document draws with it (layout tables kept, so
// the browser's own shaping finds the same glyphs).
void collect_subset_fonts(const std::vector<core::Node>& nodes, FontList& fonts, std::string& style);

}  // namespace quillmar::render_svg

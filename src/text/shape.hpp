// Shaping a string into positioned glyphs, coverage tests and per-character fallback.
#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::text {

// White space and control characters: never missing, never start a fallback run.
bool is_blank(char32_t c);
// Decodes UTF-8; an invalid byte reads as U+FFFD and advances one byte.
// Returns the scalar at text[pos] and stores its length in len.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len);

// Shapes text with one face into one run (script and direction guessed, no features).
core::GlyphRun shape_text(const core::FontData& font, std::string_view text, float size);
// Characters of text the face cannot draw, each once, in order of first occurrence.
std::vector<char32_t> missing_glyphs(const core::FontData& font, std::string_view text);
// Whether the face maps c (by the cmap rule of missing_glyphs); false if it does not parse.
bool face_has_char(const core::FontData& font, char32_t c);
// Splits text into runs drawn by the first face that has each character, shapes each
// and lays them end to end; never empty.
std::vector<core::GlyphRun> shape_with_fallback(const core::FontData& primary,
                                                std::span<const core::FontData> fallbacks, std::string_view text,
                                                float size);

// Width of text shaped with one face (no fallback): the advances summed in order from -0.0.
float measure_text(const core::FontData& font, std::string_view text, float size);
// The characters of text that neither the primary nor any fallback face draws.
std::vector<char32_t> missing_with_fallback(const core::FontData& primary, std::span<const core::FontData> fallbacks,
                                            std::string_view text);

}  // namespace quillmar::text

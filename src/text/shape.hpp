// Shaping a string into positioned glyphs, coverage tests and per-character fallback.
#pragma once
#include <functional>
#include <optional>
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
// A face of the host that draws a character the fixed faces lack, if any.
using HostFallback = std::function<std::optional<core::FontData>(char32_t)>;

// Whether the bidirectional algorithm can change anything: the text holds a
// right-to-left character, an Arabic number or an explicit right-to-left control.
bool needs_bidi(std::string_view text);

// Splits text into runs drawn by the first face that has each character (then the
// host's, when `host` is given), and, when the text needs it, into bidirectional
// level runs shaped in their own direction; runs are returned in text order and
// placed left to right in visual order. Never empty.
std::vector<core::GlyphRun> shape_with_fallback(const core::FontData& primary,
                                                std::span<const core::FontData> fallbacks, std::string_view text,
                                                float size, const HostFallback* host = nullptr);

// Width of text shaped with one face (no fallback, bidirectional runs each in its own
// direction): the advances summed in visual order from -0.0.
float measure_text(const core::FontData& font, std::string_view text, float size);
// The characters of text that neither the primary nor any fallback face draws (nor a
// host face, when `host` is given).
std::vector<char32_t> missing_with_fallback(const core::FontData& primary, std::span<const core::FontData> fallbacks,
                                            std::string_view text, const HostFallback* host = nullptr);

}  // namespace quillmar::text

// Number and colour text of the SVG writer. Every value goes straight into the
// output string; nothing is formatted twice.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/scene.hpp"

namespace quillmar::render_svg {

// Three digits after the point, never an exponent; NaN, inf, -inf for the rest.
void append_fixed3(std::string& out, double v);
// `digits` digits after the point (Fixed-3 when it is 3, the shortest exact text
// beyond 17); NaN, inf, -inf for the rest.
void append_fixed(std::string& out, double v, int digits);
// Fixed-3 when that reads back as the same value, else the shortest text that does.
void append_exact(std::string& out, double v);
// Digits after the point that keep a length of the local space within 0.001 pt
// on the page when the space is stretched at most `stretch` times: 3 up to a
// stretch of 2, more beyond.
int digits_for_stretch(double stretch);
// Shortest text that reads back as the same value, never an exponent.
void append_shortest(std::string& out, double v);
void append_shortest(std::string& out, float v);
// "#rrggbb", lower-case; alpha is never part of it.
void append_hex(std::string& out, core::Color c);
// Two lower-case hex digits.
void append_hex_byte(std::string& out, uint8_t v);
// Alpha byte as a / 255 in Fixed-3.
void append_alpha(std::string& out, uint8_t a);
void append_decimal(std::string& out, uint64_t v);
// Text content: & < > " become entities. Bytes that are not valid UTF-8 and
// characters XML 1.0 cannot carry become U+FFFD, so the document always parses.
void append_escaped(std::string& out, std::string_view text);

}  // namespace quillmar::render_svg

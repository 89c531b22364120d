// The Unicode Bidirectional Algorithm (GNU FriBidi) for one line of text: embedding
// levels per character and the visual order of level runs.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quillmar::text {

// Whether reordering can change anything: a right-to-left letter, an Arabic number or
// an explicit right-to-left control. Plain ASCII answers without decoding.
bool needs_bidi(std::string_view text);

// Resolved embedding level of every character (paragraph direction from the first
// strong character), with trailing white space and white space before tabs reset to
// the paragraph level as a single line needs.
std::vector<uint8_t> bidi_levels(std::span<const char32_t> chars);

// Visual order, left to right, of consecutive runs with the given levels.
std::vector<std::size_t> visual_order(std::span<const uint8_t> run_levels);

}  // namespace quillmar::text

// Faces compiled into the module. The raw bytes live in the read-only data of the
// shared object; the FontData accessors copy them once into a shared heap buffer.
#pragma once
#include <cstdint>
#include <span>

#include "core/scene.hpp"

namespace quillmar::fonts {

// Read-only bytes of the embedded Liberation Sans face of that style.
std::span<const uint8_t> liberation_sans_bytes(bool bold, bool italic);
// Read-only bytes of the other embedded faces.
std::span<const uint8_t> fira_math_bytes();
std::span<const uint8_t> stix_math_bytes();
std::span<const uint8_t> math_symbol_bytes();

// Fira Math Regular (CFF, MATH table), copied once on first use; lives for the process.
const core::FontData& fira_math_font();
// STIX Two Math Regular (TrueType, MATH table), copied once on first use.
const core::FontData& stix_math_font();
// The DejaVu Sans symbol subset, copied once on first use.
const core::FontData& math_symbol_font();

}  // namespace quillmar::fonts

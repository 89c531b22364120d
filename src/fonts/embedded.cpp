/*
 * Exposes the embedded font faces as spans over byte ranges bounded by start and end symbols. For
 * each of the three math faces, it also builds a FontData once, copying those bytes into a shared
 * heap buffer with face index 0.
 */
#include "fonts/embedded.hpp"

#include <vector>

// Declares the start and end symbols of each embedded face with C linkage; their definitions must
// come from another object at link time.
#define QM_EMBEDDED(name)                              \
    extern "C" const uint8_t qm_font_##name##_start[]; \
    extern "C" const uint8_t qm_font_##name##_end[];
QM_EMBEDDED(liberation_regular)
QM_EMBEDDED(liberation_bold)
QM_EMBEDDED(liberation_italic)
QM_EMBEDDED(liberation_bolditalic)
QM_EMBEDDED(fira_math)
QM_EMBEDDED(stix_math)
QM_EMBEDDED(math_symbols)
#undef QM_EMBEDDED

namespace quillmar::fonts {
namespace {

// The length is end minus start, so each end symbol must not precede its start symbol.
std::span<const uint8_t> between(const uint8_t* start, const uint8_t* end) {
    return {start, static_cast<std::size_t>(end - start)};
}

core::FontData copy_of(std::span<const uint8_t> bytes) {
    return {core::make_shared_buf(std::vector<uint8_t>(bytes.begin(), bytes.end())), 0};
}

}  // namespace

std::span<const uint8_t> liberation_sans_bytes(bool bold, bool italic) {
    // Bold and italic together is tested first so neither single-style branch captures it.
    if (bold && italic) return between(qm_font_liberation_bolditalic_start, qm_font_liberation_bolditalic_end);
    if (bold) return between(qm_font_liberation_bold_start, qm_font_liberation_bold_end);
    if (italic) return between(qm_font_liberation_italic_start, qm_font_liberation_italic_end);
    return between(qm_font_liberation_regular_start, qm_font_liberation_regular_end);
}

std::span<const uint8_t> fira_math_bytes() {
    return between(qm_font_fira_math_start, qm_font_fira_math_end);
}
std::span<const uint8_t> stix_math_bytes() {
    return between(qm_font_stix_math_start, qm_font_stix_math_end);
}
std::span<const uint8_t> math_symbol_bytes() {
    return between(qm_font_math_symbols_start, qm_font_math_symbols_end);
}

// Function-local statics: thread-safe one-time copies that are never freed.
const core::FontData& fira_math_font() {
    // The object is allocated and never deleted, so the returned reference stays valid through
    // static destruction; the local static is initialised once even under concurrent first calls.
    static const core::FontData* const FONT = new core::FontData(copy_of(fira_math_bytes()));
    return *FONT;
}

const core::FontData& stix_math_font() {
    static const core::FontData* const FONT = new core::FontData(copy_of(stix_math_bytes()));
    return *FONT;
}

const core::FontData& math_symbol_font() {
    static const core::FontData* const FONT = new core::FontData(copy_of(math_symbol_bytes()));
    return *FONT;
}

}  // namespace quillmar::fonts

// Process-wide font state: preferred sans-serif families, the body-face cache, the
// per-character fallback faces and the math font set, and the font selectors.
#pragma once
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::fonts {

struct FaceStyle {
    bool bold = false;
    bool italic = false;
    bool operator==(const FaceStyle&) const = default;
};

struct ResolvedFace {
    std::string family;
    std::string postscript_name;
    core::FontData font;
};

// Fonts for one math layout call. Borrows everything: live no longer than the
// body array and math face it was built from.
struct MathFontSet {
    std::array<const core::FontData*, 4> body{};  // regular, italic, bold, bold-italic
    std::span<const core::FontData> fallbacks;    // FALLBACK_FACES
    const core::FontData* symbols = nullptr;      // DejaVu Sans symbol subset
    const core::FontData* stix = nullptr;         // STIX Two Math in "sans" mode, else nullptr
    const core::FontData* math = nullptr;         // primary math face
    bool bold = false;
    bool italic = false;
    bool stix_mode = false;
    // The body face for a style.
    const core::FontData& body_face(bool b, bool i) const { return *body[(b ? 2 : 0) + (i ? 1 : 0)]; }
};

// A new list: Arial, Helvetica, Liberation Sans.
std::vector<std::string> default_sans_serif();
// Uncached resolution against the host database; falls back to embedded Liberation Sans.
ResolvedFace resolve_from_host(std::span<const std::string> families, bool bold, bool italic);
// Cached resolution (BODY_CACHE); returns a copy sharing the bytes.
ResolvedFace resolve_body(bool bold, bool italic);
// The four body faces: regular, bold, italic, bold-italic.
std::array<core::FontData, 4> body_faces();
// A font selector ("body", "body-bold", "math", ...) to a face.
core::FontData font_for_kind(std::string_view kind);
// The primary math face of the current math font set.
core::FontData math_font();
// FALLBACK_FACES, built on first call; lives for the process.
const std::vector<core::FontData>& fallback_faces();
// The math font bundle from body_faces(), math_font() and the caller's selector.
MathFontSet math_fonts(const std::array<core::FontData, 4>& body, const core::FontData& math, std::string_view kind);
// Temporaries would dangle inside the set.
MathFontSet math_fonts(std::array<core::FontData, 4>&&, const core::FontData&, std::string_view) = delete;
MathFontSet math_fonts(const std::array<core::FontData, 4>&, core::FontData&&, std::string_view) = delete;

// Backends of the module functions.
void set_sans_serif(std::vector<std::string> families);  // empty restores the default
std::vector<std::string> get_sans_serif();
void set_mathtext_fontset(std::string_view name);  // ValueError for anything but sans/stix
std::string get_mathtext_fontset();
std::string resolved_font_name();
std::vector<std::pair<std::string, std::string>> resolved_font_variants();
core::FontData body_font();  // the regular body face; its data is the whole file

// The value of a selector's style flags (substring tests, case-sensitive).
FaceStyle style_of_kind(std::string_view kind);

}  // namespace quillmar::fonts

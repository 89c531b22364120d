// Parsed faces for shaping, coverage, math, outlines and embedding, shared through a
// small process-wide cache keyed by the identity of the font buffer (and face index).
#pragma once
#include <hb.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::text {

// The Unicode subtables of a `cmap` table, in table order.
class Coverage {
public:
    Coverage() = default;
    // Collects the usable subtables of a raw `cmap` table (bytes must outlive this).
    explicit Coverage(std::span<const uint8_t> cmap);
    // Glyph id of c from the first Unicode subtable that maps it, 0 when none does.
    uint32_t glyph(char32_t c) const;
    bool has(char32_t c) const { return glyph(c) != 0; }

private:
    struct Sub {
        uint16_t format;
        std::span<const uint8_t> data;
    };
    std::vector<Sub> subs_;
};

// A face parsed by HarfBuzz; immutable and safe to use from several threads.
struct ParsedFace {
    core::SharedBytes bytes;  // keeps the buffer alive (HarfBuzz reads it in place)
    hb_blob_t* cmap_blob = nullptr;
    hb_font_t* font = nullptr;  // scale = units per em
    unsigned upem = 0;
    // Faces the file lists; HarfBuzz reads a single-face file at any index, which
    // callers that need the index to exist must check against this.
    unsigned file_faces = 0;
    Coverage coverage;
    hb_face_t* face() const { return hb_font_get_face(font); }
    ParsedFace() = default;
    ParsedFace(const ParsedFace&) = delete;
    ParsedFace& operator=(const ParsedFace&) = delete;
    ~ParsedFace();
};

using FaceRef = std::shared_ptr<const ParsedFace>;

// The parsed face for font; nullptr when the bytes do not parse as a usable face.
FaceRef try_open_face(const core::FontData& font);
// As try_open_face, but InternalError "invalid font data" when it does not parse.
FaceRef open_face(const core::FontData& font);

// Whether a face parses as a usable font (used before trusting host files).
bool face_parses(std::span<const uint8_t> bytes, uint32_t index);

// Whether the face has table t of at least min_len bytes, without copying it.
bool has_table(hb_face_t* face, uint32_t t, unsigned min_len = 1);

}  // namespace quillmar::text

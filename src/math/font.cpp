/*
 * Opens a font face through HarfBuzz and answers the glyph, metric, outline and OpenType MATH
 * queries used for math layout. open_handle parses the face, takes a reference to its MATH table
 * and records where the MathConstants bytes begin; MathFont::open wraps that shared, read-only
 * handle together with units per em and the font data. Metric methods read font units and multiply
 * by scale(size), except bbox and constant, which return raw font units. MATH queries return 0 or
 * the input glyph when the face has no MATH table.
 */
#include "math/font.hpp"

#include <hb-ot.h>
#include <hb.h>

#include <utility>
#include <vector>

#include "text/face.hpp"
#include "text/outline.hpp"

namespace quillmar::math {

// The shared parsed face plus this engine's view of its MATH table. HarfBuzz
// objects are safe to read from several threads once set up.
struct FaceHandle {
    text::FaceRef parsed;  // font scale = units per em: values stay in font units
    hb_blob_t* math = nullptr;
    const uint8_t* constants = nullptr;  // MathConstants bytes, up to the end of the MATH table
    std::size_t constants_len = 0;
    bool has_math = false;

    FaceHandle() = default;
    FaceHandle(const FaceHandle&) = delete;
    FaceHandle& operator=(const FaceHandle&) = delete;
    // Releases the blob reference taken in open_handle; copying is deleted so the release happens
    // once.
    ~FaceHandle() { hb_blob_destroy(math); }
    hb_font_t* font() const { return parsed->font; }
};

namespace {

uint16_t read_u16(const uint8_t* p) {
    // Big-endian read, as OpenType stores integers: bytes 0x01 0x02 give 258.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

std::shared_ptr<const FaceHandle> open_handle(const core::FontData& fd) {
    text::FaceRef parsed = text::try_open_face(fd);
    // A face index at or past the number of faces in the file is rejected.
    if (!parsed || fd.index >= parsed->file_faces) return nullptr;
    auto h = std::make_shared<FaceHandle>();
    h->math = hb_face_reference_table(parsed->face(), HB_TAG('M', 'A', 'T', 'H'));
    h->parsed = std::move(parsed);
    unsigned len = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(hb_blob_get_data(h->math, &len));
    h->has_math = p != nullptr && len > 0;
    // The constants are read raw: a short table yields 0 past its end rather than
    // being rejected whole.
    if (h->has_math && len >= 6) {
        // Bytes 4–5 of the MATH header hold the MathConstants offset, after the two 16-bit version
        // fields.
        unsigned off = read_u16(p + 4);
        // A zero or out-of-table offset leaves constants null with length 0, so every constant()
        // call returns 0.
        if (off != 0 && off < len) {
            h->constants = p + off;
            h->constants_len = len - off;
        }
    }
    return h;
}

// Hands HarfBuzz's font-unit outline to an Outliner.
class OutlinerSink final : public text::OutlineSink {
public:
    explicit OutlinerSink(Outliner& out) : out_(out) {}
    void move_to(float x, float y) override { out_.move_to(x, y); }
    void line_to(float x, float y) override { out_.line_to(x, y); }
    void quad_to(float cx, float cy, float x, float y) override { out_.quad_to(cx, cy, x, y); }
    void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) override {
        out_.curve_to(c1x, c1y, c2x, c2y, x, y);
    }
    void close() override { out_.close(); }

private:
    Outliner& out_;
};

}  // namespace

std::optional<MathFont> MathFont::open(const core::FontData& font) {
    auto h = open_handle(font);
    if (!h) return std::nullopt;
    MathFont m;
    m.upem_ = static_cast<float>(h->parsed->upem);
    m.face_ = std::move(h);
    m.font_ = font;
    return m;
}

std::optional<uint16_t> MathFont::glyph(char32_t c) const {
    hb_codepoint_t g = 0;
    // Glyph 0 (.notdef) counts as missing, and ids above 0xFFFF cannot fit the 16-bit return type.
    if (!hb_font_get_nominal_glyph(face_->font(), c, &g) || g == 0 || g > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(g);
}

float MathFont::advance(uint16_t glyph_id, float size) const {
    return static_cast<float>(hb_font_get_glyph_h_advance(face_->font(), glyph_id)) * scale(size);
}

float MathFont::italic(uint16_t glyph_id, float size) const {
    if (!face_->has_math) return 0;
    return static_cast<float>(hb_ot_math_get_glyph_italics_correction(face_->font(), glyph_id)) * scale(size);
}

float MathFont::math_kern(uint16_t glyph_id, Corner corner, float height, float size) const {
    if (!face_->has_math) return 0;
    auto kern = static_cast<hb_ot_math_kern_t>(corner);
    unsigned count = 0;
    // This first call passes no array and only learns how many entries exist.
    unsigned total = hb_ot_math_get_glyph_kernings(face_->font(), glyph_id, kern, 0, &count, nullptr);
    if (total == 0) return 0;
    std::vector<hb_ot_math_kern_entry_t> entries(total);
    count = total;
    hb_ot_math_get_glyph_kernings(face_->font(), glyph_id, kern, 0, &count, entries.data());
    if (count == 0) return 0;
    float k = scale(size);
    // Entry i holds correction height i; the last one (no height) covers the rest.
    for (unsigned i = 0; i + 1 < count; ++i) {
        // Example: heights 100 and 200 plus a final entry, k = 0.01, height 1.5: 1.0 is not above
        // 1.5, but 2.0 is, so entry 1's kern is returned.
        if (static_cast<float>(entries[i].max_correction_height) * k > height)
            return static_cast<float>(entries[i].kern_value) * k;
    }
    return static_cast<float>(entries[count - 1].kern_value) * k;
}

uint16_t MathFont::vertical_variant(uint16_t glyph_id, float size, float min_height) const {
    if (!face_->has_math) return glyph_id;
    unsigned count = 0;
    unsigned total = hb_ot_math_get_glyph_variants(face_->font(), glyph_id, HB_DIRECTION_BTT, 0, &count, nullptr);
    if (total == 0) return glyph_id;
    float k = scale(size);
    // Variants are fetched 16 at a time into a stack buffer; the first whose scaled advance
    // reaches min_height wins, else the last one listed.
    hb_ot_math_glyph_variant_t chunk[16];
    hb_codepoint_t last = glyph_id;
    for (unsigned start = 0; start < total;) {
        count = 16;
        hb_ot_math_get_glyph_variants(face_->font(), glyph_id, HB_DIRECTION_BTT, start, &count, chunk);
        // Stops the loop if HarfBuzz returns fewer variants than total promised.
        if (count == 0) break;
        for (unsigned i = 0; i < count; ++i) {
            last = chunk[i].glyph;
            if (static_cast<float>(chunk[i].advance) * k >= min_height) return static_cast<uint16_t>(last);
        }
        start += count;
    }
    return static_cast<uint16_t>(last);
}

void MathFont::outline(uint16_t glyph_id, Outliner& out) const {
    OutlinerSink sink(out);
    text::draw_outline(face_->font(), glyph_id, sink);
}

std::optional<BBox> MathFont::bbox(uint16_t glyph_id) const {
    hb_glyph_extents_t e{};
    if (!hb_font_get_glyph_extents(face_->font(), glyph_id, &e)) return std::nullopt;
    BBox b;
    b.x_min = static_cast<float>(e.x_bearing);
    b.x_max = static_cast<float>(e.x_bearing + e.width);
    b.y_max = static_cast<float>(e.y_bearing);
    // HarfBuzz gives y_bearing as the top and height as negative, so y_bearing 700 and height -720
    // give y_min -20.
    b.y_min = static_cast<float>(e.y_bearing + e.height);
    return b;
}

bool MathFont::has_math() const {
    return face_->has_math;
}

int16_t MathFont::constant(int offset) const {
    // offset is a byte offset into MathConstants; with constants_len 10, offset 9 needs 11 bytes
    // and yields 0. The value is read as signed.
    if (offset < 0 || static_cast<std::size_t>(offset) + 2 > face_->constants_len) return 0;
    return static_cast<int16_t>(read_u16(face_->constants + offset));
}

}  // namespace quillmar::math

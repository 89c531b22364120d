#include "math/font.hpp"

#include <hb-ot.h>
#include <hb.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmar::math {

// Parsed face and font objects over one shared font buffer. HarfBuzz objects are
// safe to read from several threads once set up.
struct FaceHandle {
    core::SharedBytes bytes;  // keeps the blob's memory alive
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    hb_blob_t* math = nullptr;
    const uint8_t* constants = nullptr;  // MathConstants bytes, up to the end of the MATH table
    std::size_t constants_len = 0;
    bool has_math = false;

    FaceHandle() = default;
    FaceHandle(const FaceHandle&) = delete;
    FaceHandle& operator=(const FaceHandle&) = delete;
    ~FaceHandle() {
        hb_blob_destroy(math);
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
};

namespace {

uint16_t read_u16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

std::shared_ptr<const FaceHandle> parse_face(const core::FontData& fd) {
    if (!fd.data || fd.data->empty() || fd.data->size() > 0xFFFFFFFFu) return nullptr;
    auto h = std::make_shared<FaceHandle>();
    h->bytes = fd.data;
    h->blob = hb_blob_create(reinterpret_cast<const char*>(fd.data->data()), static_cast<unsigned>(fd.data->size()),
                             HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    if (hb_face_count(h->blob) <= fd.index) return nullptr;
    h->face = hb_face_create(h->blob, fd.index);
    if (hb_face_get_glyph_count(h->face) == 0) return nullptr;
    h->font = hb_font_create(h->face);  // scale = units per em: values stay in font units
    hb_font_make_immutable(h->font);

    h->math = hb_face_reference_table(h->face, HB_TAG('M', 'A', 'T', 'H'));
    unsigned len = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(hb_blob_get_data(h->math, &len));
    h->has_math = p != nullptr && len > 0;
    // The constants are read raw: a short table yields 0 past its end rather than
    // being rejected whole.
    if (h->has_math && len >= 6) {
        unsigned off = read_u16(p + 4);
        if (off != 0 && off < len) {
            h->constants = p + off;
            h->constants_len = len - off;
        }
    }
    return h;
}

// Parsed faces by buffer identity; each entry holds a share of its buffer so the
// address cannot be reused while it is cached.
std::shared_ptr<const FaceHandle> cached_face(const core::FontData& fd) {
    static std::mutex mu;
    static std::map<std::pair<const void*, uint32_t>, std::shared_ptr<const FaceHandle>> cache;
    std::pair<const void*, uint32_t> key{fd.data.get(), fd.index};
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    auto h = parse_face(fd);
    if (!h) return nullptr;
    if (cache.size() >= 64) cache.clear();
    cache.emplace(key, h);
    return h;
}

void d_move_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    static_cast<Outliner*>(data)->move_to(x, y);
}
void d_line_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    static_cast<Outliner*>(data)->line_to(x, y);
}
void d_quad_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
    static_cast<Outliner*>(data)->quad_to(cx, cy, x, y);
}
void d_cubic_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
                float y, void*) {
    static_cast<Outliner*>(data)->curve_to(c1x, c1y, c2x, c2y, x, y);
}
void d_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
    static_cast<Outliner*>(data)->close();
}

hb_draw_funcs_t* draw_funcs() {
    static hb_draw_funcs_t* funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, d_move_to, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(f, d_line_to, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(f, d_quad_to, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(f, d_cubic_to, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(f, d_close, nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

}  // namespace

std::optional<MathFont> MathFont::open(const core::FontData& font) {
    auto h = cached_face(font);
    if (!h) return std::nullopt;
    MathFont m;
    m.face_ = std::move(h);
    m.font_ = font;
    m.upem_ = static_cast<float>(hb_face_get_upem(m.face_->face));
    return m;
}

std::optional<uint16_t> MathFont::glyph(char32_t c) const {
    hb_codepoint_t g = 0;
    if (!hb_font_get_nominal_glyph(face_->font, c, &g) || g == 0 || g > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(g);
}

float MathFont::advance(uint16_t glyph_id, float size) const {
    return static_cast<float>(hb_font_get_glyph_h_advance(face_->font, glyph_id)) * scale(size);
}

float MathFont::italic(uint16_t glyph_id, float size) const {
    if (!face_->has_math) return 0;
    return static_cast<float>(hb_ot_math_get_glyph_italics_correction(face_->font, glyph_id)) * scale(size);
}

float MathFont::math_kern(uint16_t glyph_id, Corner corner, float height, float size) const {
    if (!face_->has_math) return 0;
    auto kern = static_cast<hb_ot_math_kern_t>(corner);
    unsigned count = 0;
    unsigned total = hb_ot_math_get_glyph_kernings(face_->font, glyph_id, kern, 0, &count, nullptr);
    if (total == 0) return 0;
    std::vector<hb_ot_math_kern_entry_t> entries(total);
    count = total;
    hb_ot_math_get_glyph_kernings(face_->font, glyph_id, kern, 0, &count, entries.data());
    if (count == 0) return 0;
    float k = scale(size);
    // Entry i holds correction height i; the last one (no height) covers the rest.
    for (unsigned i = 0; i + 1 < count; ++i) {
        if (static_cast<float>(entries[i].max_correction_height) * k > height)
            return static_cast<float>(entries[i].kern_value) * k;
    }
    return static_cast<float>(entries[count - 1].kern_value) * k;
}

uint16_t MathFont::vertical_variant(uint16_t glyph_id, float size, float min_height) const {
    if (!face_->has_math) return glyph_id;
    unsigned count = 0;
    unsigned total = hb_ot_math_get_glyph_variants(face_->font, glyph_id, HB_DIRECTION_BTT, 0, &count, nullptr);
    if (total == 0) return glyph_id;
    float k = scale(size);
    hb_ot_math_glyph_variant_t chunk[16];
    hb_codepoint_t last = glyph_id;
    for (unsigned start = 0; start < total;) {
        count = 16;
        hb_ot_math_get_glyph_variants(face_->font, glyph_id, HB_DIRECTION_BTT, start, &count, chunk);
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
#if HB_VERSION_ATLEAST(7, 0, 0)
    hb_font_draw_glyph(face_->font, glyph_id, draw_funcs(), &out);
#else
    hb_font_get_glyph_shape(face_->font, glyph_id, draw_funcs(), &out);
#endif
}

std::optional<BBox> MathFont::bbox(uint16_t glyph_id) const {
    hb_glyph_extents_t e{};
    if (!hb_font_get_glyph_extents(face_->font, glyph_id, &e)) return std::nullopt;
    BBox b;
    b.x_min = static_cast<float>(e.x_bearing);
    b.x_max = static_cast<float>(e.x_bearing + e.width);
    b.y_max = static_cast<float>(e.y_bearing);
    b.y_min = static_cast<float>(e.y_bearing + e.height);
    return b;
}

bool MathFont::has_math() const {
    return face_->has_math;
}

int16_t MathFont::constant(int offset) const {
    if (offset < 0 || static_cast<std::size_t>(offset) + 2 > face_->constants_len) return 0;
    return static_cast<int16_t>(read_u16(face_->constants + offset));
}

}  // namespace quillmar::math

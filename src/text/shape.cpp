/*
 * Shapes UTF-8 text with HarfBuzz into glyph runs measured in points, y down. shape_directed is
 * the single shaping step. The fallback path decodes the text once and gives each character a face
 * index: primary, then listed fallback, then host face. It gets bidirectional levels when needed,
 * cuts maximal runs of equal face and level, shapes each one as its own run, and lays the runs end
 * to end in visual order. Faces are chosen by cmap coverage alone, never by shaping.
 */
#include "text/shape.hpp"

#include <hb.h>

#include <algorithm>
#include <climits>
#include <string>

#include "core/errors.hpp"
#include "text/bidi.hpp"
#include "text/face.hpp"

namespace quillmar::text {
namespace {

// Owns one HarfBuzz buffer so it is destroyed on every exit, including the MemoryError thrown
// after shaping.
class Buffer {
public:
    Buffer() : b_(hb_buffer_create()) {}
    ~Buffer() { hb_buffer_destroy(b_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    hb_buffer_t* get() const { return b_; }

private:
    hb_buffer_t* b_;
};

// Script from the first character with a strong script, direction from that script;
// no language, so the result does not depend on the process locale.
// forced: HB_DIRECTION_INVALID to take the script's direction.
void guess_properties(hb_buffer_t* buf, hb_direction_t forced) {
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    hb_unicode_funcs_t* uf = hb_unicode_funcs_get_default();
    hb_script_t script = HB_SCRIPT_INVALID;
    // Common and inherited characters such as digits, punctuation and marks are skipped; text with
    // no other script keeps HB_SCRIPT_INVALID.
    for (unsigned i = 0; i < n; ++i) {
        hb_script_t s = hb_unicode_script(uf, info[i].codepoint);
        if (s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN) {
            script = s;
            break;
        }
    }
    hb_direction_t dir = forced != HB_DIRECTION_INVALID ? forced : hb_script_get_horizontal_direction(script);
    // An invalid script gives an invalid direction, which falls back to left to right, for example
    // for a string of digits only.
    if (dir == HB_DIRECTION_INVALID) dir = HB_DIRECTION_LTR;
    hb_buffer_set_script(buf, script);
    hb_buffer_set_direction(buf, dir);
}

struct Decoded {
    char32_t c;
    std::size_t start, len;
};

// Invalid bytes become single-byte U+FFFD entries, so the recorded starts tile the text exactly.
std::vector<Decoded> decode_all(std::string_view text) {
    std::vector<Decoded> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        char32_t c = decode_utf8(text, i, len);
        out.push_back({c, i, len});
        i += len;
    }
    return out;
}

}  // namespace

bool is_blank(char32_t c) {
    // Covers C0 controls and space, DEL through the C1 controls and no-break space, and the
    // Unicode space, line and paragraph separators.
    return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(pos);
    len = 1;
    if (c0 < 0x80) return c0;
    std::size_t need;
    char32_t c, min;
    // Lead bytes 0xC0, 0xC1 and those above 0xF4 fall to U+FFFD. Example: 0xC3 0xA9 gives need 1
    // and c 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (c0 >= 0xC2 && c0 <= 0xDF)
        need = 1, c = c0 & 0x1F, min = 0x80;
    else if (c0 >= 0xE0 && c0 <= 0xEF)
        need = 2, c = c0 & 0x0F, min = 0x800;
    else if (c0 >= 0xF0 && c0 <= 0xF4)
        need = 3, c = c0 & 0x07, min = 0x10000;
    else
        return 0xFFFD;
    // Requires pos < s.size(); the comparison subtracts from the size rather than adding to pos,
    // so it cannot wrap.
    if (need > s.size() - pos - 1) return 0xFFFD;  // truncated sequence
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char ck = b(pos + k);
        if ((ck & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (ck & 0x3F);
    }
    // min rejects overlong forms, e.g. 0xE0 0x80 0x80 decodes to 0, below 0x800. Surrogates and
    // values past U+10FFFF are rejected too. On every failure len stays 1.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    len = need + 1;
    return c;
}

namespace {

core::GlyphRun shape_directed(const core::FontData& font, std::string_view text, float size, hb_direction_t dir) {
    // open_face throws for unparsable data before the empty-text return, so even empty text needs
    // a valid face.
    FaceRef face = open_face(font);
    core::GlyphRun run;
    run.text = std::string(text);
    run.font = font;
    run.size = size;
    if (text.empty()) return run;
    // hb_buffer_add_utf8 takes an int length; the limit here is a quarter of INT_MAX.
    if (text.size() > static_cast<std::size_t>(INT_MAX / 4)) throw core::MemoryError("text too long to shape");

    Buffer buf;
    const int n = static_cast<int>(text.size());
    // Clusters are the UTF-8 byte offsets of the characters.
    hb_buffer_add_utf8(buf.get(), text.data(), n, 0, n);
    guess_properties(buf.get(), dir);
    hb_shape(face->font, buf.get(), nullptr, 0);
    // HarfBuzz reports allocation failure through the buffer instead of throwing, so this is
    // checked before any glyph is read.
    if (!hb_buffer_allocation_successful(buf.get())) throw core::MemoryError("out of memory while shaping text");

    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf.get(), &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf.get(), &count);
    // Converts font units to points: size 12 with 1000 units per em gives 0.012, so an advance of
    // 500 becomes 6.
    const float scale = size / static_cast<float>(face->upem);
    run.glyphs.reserve(count);
    float pen_x = 0.0f, pen_y = 0.0f;
    for (unsigned i = 0; i < count; ++i) {
        const float ax = static_cast<float>(pos[i].x_advance) * scale;
        const float ay = static_cast<float>(pos[i].y_advance) * scale;
        core::PositionedGlyph g;
        g.x = pen_x + static_cast<float>(pos[i].x_offset) * scale;
        // HarfBuzz offsets and advances are y up while runs are y down, hence the subtraction.
        g.y = pen_y - static_cast<float>(pos[i].y_offset) * scale;
        g.advance = ax;
        g.cluster = info[i].cluster;
        g.glyph_id = static_cast<uint16_t>(info[i].codepoint);
        run.glyphs.push_back(g);
        pen_x += ax;
        pen_y -= ay;
    }
    return run;
}

}  // namespace

core::GlyphRun shape_text(const core::FontData& font, std::string_view text, float size) {
    return shape_directed(font, text, size, HB_DIRECTION_INVALID);
}

std::vector<char32_t> missing_glyphs(const core::FontData& font, std::string_view text) {
    // A face that does not parse covers nothing, so every non-blank character is reported.
    FaceRef face = try_open_face(font);
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        char32_t c = decode_utf8(text, i, len);
        i += len;
        if (is_blank(c)) continue;
        if (face && face->coverage.has(c)) continue;
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
}

bool face_has_char(const core::FontData& font, char32_t c) {
    FaceRef face = try_open_face(font);
    return face && face->coverage.has(c);
}

namespace {

// A stretch of characters [begin, end) drawn by one face at one embedding level.
struct Segment {
    std::size_t begin, end;
    std::size_t face;
    uint8_t level;
};

// Maximal stretches of equal face and level.
std::vector<Segment> segments(const std::vector<std::size_t>& face_of, const std::vector<uint8_t>& levels) {
    std::vector<Segment> out;
    // Example: faces 0 0 1 1 0 at one level give [0,2), [2,4) and [4,5). levels is read at every
    // index of face_of.
    for (std::size_t i = 0; i < face_of.size();) {
        std::size_t j = i;
        while (j < face_of.size() && face_of[j] == face_of[i] && levels[j] == levels[i]) ++j;
        out.push_back({i, j, face_of[i], levels[i]});
        i = j;
    }
    return out;
}

// Shapes every segment (each level run in its own direction when `directed`) and
// places the runs end to end in visual order; returns them in text order.
std::vector<core::GlyphRun> shape_segments(std::string_view text, const std::vector<Decoded>& chars,
                                           const std::vector<Segment>& segs,
                                           const std::function<const core::FontData&(std::size_t)>& face, float size,
                                           bool directed) {
    std::vector<core::GlyphRun> runs;
    runs.reserve(segs.size());
    std::vector<uint8_t> levels;
    levels.reserve(segs.size());
    for (const Segment& sg : segs) {
        // Segments count characters; the byte range runs from the first character's start to the
        // end of the last one.
        std::size_t begin = chars[sg.begin].start, end = chars[sg.end - 1].start + chars[sg.end - 1].len;
        // Odd levels are right to left; when directed is false, each run's script decides, as in
        // shape_text.
        hb_direction_t dir = !directed ? HB_DIRECTION_INVALID : (sg.level & 1) ? HB_DIRECTION_RTL : HB_DIRECTION_LTR;
        runs.push_back(shape_directed(face(sg.face), text.substr(begin, end - begin), size, dir));
        levels.push_back(sg.level);
    }
    float offset = 0.0f;
    // visual_order gives run indices from left to right, and each run is shifted by the total
    // advance of the runs before it. Example: widths 10 and 5 with order 1, 0 put run 1 at 0 and
    // run 0 at 5.
    for (std::size_t k : visual_order(levels)) {
        float width = 0.0f;
        for (auto& g : runs[k].glyphs) {
            g.x += offset;
            width += g.advance;
        }
        offset += width;
    }
    return runs;
}

// Faces found on the host during one call, after the fixed fallbacks; each file once.
struct HostFaces {
    const HostFallback* lookup = nullptr;
    std::vector<core::FontData> faces;
    std::vector<FaceRef> parsed;
    // Index into faces of the host's face for c, or npos. The lookup is asked for
    // every character (it caches), so each one gets fontconfig's first choice.
    std::size_t find(char32_t c) {
        if (!lookup || !*lookup) return std::string::npos;
        std::optional<core::FontData> f = (*lookup)(c);
        if (!f || !f->data) return std::string::npos;
        // A face already found in this call is reused by matching buffer identity and face index,
        // so each file is added once.
        for (std::size_t k = 0; k < faces.size(); ++k)
            if (faces[k].data == f->data && faces[k].index == f->index) return k;
        FaceRef p = try_open_face(*f);
        // An answer that fails to parse or lacks c is not kept, and the character stays with the
        // primary face.
        if (!p || !p->coverage.has(c)) return std::string::npos;
        faces.push_back(std::move(*f));
        parsed.push_back(std::move(p));
        return faces.size() - 1;
    }
};

}  // namespace

std::vector<core::GlyphRun> shape_with_fallback(const core::FontData& primary,
                                                std::span<const core::FontData> fallbacks, std::string_view text,
                                                float size, const HostFallback* host) {
    std::vector<core::GlyphRun> runs;
    // Empty text still yields one run, made by shape_text, which needs a valid primary face.
    if (text.empty()) {
        runs.push_back(shape_text(primary, text, size));
        return runs;
    }
    const bool bidi = needs_bidi(text);
    const bool complete = missing_glyphs(primary, text).empty();
    // The primary face draws everything and nothing needs reordering, so a single run is enough.
    if (complete && !bidi) {
        runs.push_back(shape_text(primary, text, size));
        return runs;
    }

    std::vector<Decoded> chars = decode_all(text);
    // Face index per character: 0 the primary face, k the k-th fallback face, then
    // the host faces found for this text.
    std::vector<std::size_t> face_of(chars.size(), 0);
    HostFaces extra;
    extra.lookup = host;
    if (!complete) {
        FaceRef main = try_open_face(primary);
        std::vector<FaceRef> fb;
        fb.reserve(fallbacks.size());
        for (const auto& f : fallbacks) fb.push_back(try_open_face(f));
        for (std::size_t i = 0; i < chars.size(); ++i) {
            char32_t c = chars[i].c;
            // Blank characters take the face of the character before them, so spaces do not split
            // runs; a leading blank takes the primary face.
            if (is_blank(c)) {
                face_of[i] = i == 0 ? 0 : face_of[i - 1];
                continue;
            }
            if (main && main->coverage.has(c)) continue;
            bool found = false;
            // The first listed fallback that covers c wins, so list order is priority order.
            for (std::size_t k = 0; k < fb.size() && !found; ++k) {
                if (fb[k] && fb[k]->coverage.has(c)) {
                    face_of[i] = k + 1;
                    found = true;
                }
            }
            // Host face h gets index 1 + fallbacks + h; with two fallbacks the first host face is
            // 3. Characters no face covers stay with the primary face.
            if (!found)
                if (std::size_t h = extra.find(c); h != std::string::npos) face_of[i] = 1 + fb.size() + h;
        }
    }
    std::vector<char32_t> scalars;
    std::vector<uint8_t> levels;
    if (bidi) {
        scalars.reserve(chars.size());
        for (const auto& d : chars) scalars.push_back(d.c);
        levels = bidi_levels(scalars);
    } else {
        levels.assign(chars.size(), 0);
    }
    // Maps a face index back to font data. References into extra.faces stay valid because no host
    // face is added after this point.
    auto face = [&](std::size_t k) -> const core::FontData& {
        if (k == 0) return primary;
        if (k <= fallbacks.size()) return fallbacks[k - 1];
        return extra.faces[k - 1 - fallbacks.size()];
    };
    // Directions are forced only for bidirectional text; otherwise each run guesses its direction
    // from its script.
    return shape_segments(text, chars, segments(face_of, levels), face, size, bidi);
}

float measure_text(const core::FontData& font, std::string_view text, float size) {
    // Summing from -0.0 leaves a run with no glyphs at -0.0 rather than +0.0.
    float width = -0.0f;
    if (!needs_bidi(text)) {
        core::GlyphRun run = shape_text(font, text, size);
        for (const auto& g : run.glyphs) width += g.advance;
        return width;
    }
    std::vector<Decoded> chars = decode_all(text);
    std::vector<char32_t> scalars;
    scalars.reserve(chars.size());
    for (const auto& d : chars) scalars.push_back(d.c);
    std::vector<uint8_t> levels = bidi_levels(scalars);
    std::vector<std::size_t> face_of(chars.size(), 0);
    std::vector<Segment> segs = segments(face_of, levels);
    auto face = [&](std::size_t) -> const core::FontData& { return font; };
    std::vector<core::GlyphRun> runs = shape_segments(text, chars, segs, face, size, true);
    std::vector<uint8_t> run_levels;
    for (const auto& sg : segs) run_levels.push_back(sg.level);
    // shape_segments has already placed the runs; here only their advances are added, in visual
    // order.
    for (std::size_t k : visual_order(run_levels))
        for (const auto& g : runs[k].glyphs) width += g.advance;
    return width;
}

std::vector<char32_t> missing_with_fallback(const core::FontData& primary, std::span<const core::FontData> fallbacks,
                                            std::string_view text, const HostFallback* host) {
    // Starts from the primary face's misses (blanks excluded, each once) and drops those that a
    // fallback or host face draws.
    std::vector<char32_t> out = missing_glyphs(primary, text);
    if (out.empty()) return out;
    std::vector<FaceRef> fb;
    for (const auto& f : fallbacks) fb.push_back(try_open_face(f));
    HostFaces extra;
    extra.lookup = host;
    std::erase_if(out, [&](char32_t c) {
        return std::any_of(fb.begin(), fb.end(), [&](const FaceRef& f) { return f && f->coverage.has(c); }) ||
               extra.find(c) != std::string::npos;
    });
    return out;
}

}  // namespace quillmar::text

#include "render_svg/text.hpp"

#include <hb-subset.h>
#include <hb.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "codec/base64.hpp"
#include "render_svg/format.hpp"
#include "render_svg/svg.hpp"

namespace quillmar::render_svg {
namespace {

// UTF-8 decoding for the writer: (scalar, length); invalid bytes read as U+FFFD.
char32_t next_char(const std::string& s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    len = 1;
    if (c0 < 0x80) return c0;
    std::size_t need = c0 >= 0xF0 ? 3 : c0 >= 0xE0 ? 2 : c0 >= 0xC0 ? 1 : 0;
    if (need == 0 || c0 > 0xF4 || need > s.size() - i - 1) return 0xFFFD;
    char32_t c = c0 & (0x3F >> need);
    for (std::size_t k = 1; k <= need; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (b(i + k) & 0x3F);
    }
    len = need + 1;
    return c;
}

// Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, NKo,
// Samaritan, Mandaic and their presentation forms and supplements).
bool rtl_letter(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Whether a run of one character was shaped right to left: the shaper then draws
// a bracket or other mirrored character with its mirror's glyph.
bool mirrored(const core::GlyphRun& run) {
    std::size_t len = 1;
    char32_t c = next_char(run.text, 0, len);
    if (len != run.text.size() || !run.font.data || run.font.data->size() > UINT_MAX) return false;
    hb_codepoint_t m = hb_unicode_mirroring(hb_unicode_funcs_get_default(), c);
    if (m == c) return false;
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(run.font.data->data()),
                                     static_cast<unsigned>(run.font.data->size()), HB_MEMORY_MODE_READONLY, nullptr,
                                     nullptr);
    hb_face_t* face = hb_face_create(blob, run.font.index);
    hb_font_t* font = hb_font_create(face);
    hb_codepoint_t gc = 0, gm = 0;
    bool has_c = hb_font_get_nominal_glyph(font, c, &gc), has_m = hb_font_get_nominal_glyph(font, m, &gm);
    hb_font_destroy(font);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    const uint32_t g = run.glyphs.front().glyph_id;
    return has_m && g == gm && !(has_c && g == gc);
}

enum class Layout { PerGlyph, Ltr, Rtl };

// How the browser must be told to lay out a run (see write_text_node).
Layout layout_of(const core::GlyphRun& run) {
    const auto& gs = run.glyphs;
    bool one_to_one = true, rising = false, falling = false, strict = true, valid = true;
    std::size_t i = 0, k = 0;
    for (; i < run.text.size(); ++k) {
        std::size_t len = 1;
        valid &= next_char(run.text, i, len) != 0xFFFD || len == 3;
        if (k >= gs.size() || gs[k].cluster != i) one_to_one = false;
        i += len;
    }
    if (k != gs.size()) one_to_one = false;
    for (std::size_t j = 1; j < gs.size(); ++j) {
        rising |= gs[j].cluster > gs[j - 1].cluster;
        falling |= gs[j].cluster < gs[j - 1].cluster;
        strict &= gs[j].cluster > gs[j - 1].cluster;
    }
    if (falling) return Layout::Rtl;
    // Bytes that are not UTF-8 come from no shaper: keep one position per glyph.
    if (!valid && strict) return Layout::PerGlyph;
    if (!rising) {  // one cluster: ask the characters
        for (std::size_t j = 0; j < run.text.size();) {
            std::size_t len = 1;
            if (rtl_letter(next_char(run.text, j, len))) return Layout::Rtl;
            j += len;
        }
        if (gs.size() == 1 && mirrored(run)) return Layout::Rtl;
    }
    return one_to_one ? Layout::PerGlyph : Layout::Ltr;
}

void open_text(std::string& body, const core::TextNode& n, const core::GlyphRun& run, const FontList* fonts) {
    body += "\" font-family=\"'";
    const std::string* family = fonts ? fonts->family(run.font.data.get()) : nullptr;
    body += family ? *family : std::string("sans-serif");
    body += "', sans-serif\" font-size=\"";
    append_shortest(body, run.size);
    body += "\" fill=\"";
    append_hex(body, n.color);
    body += '"';
    if (n.color.a != 255) {
        body += " opacity=\"";
        append_alpha(body, n.color.a);
        body += '"';
    }
}

}  // namespace

void write_text_node(std::string& body, const core::TextNode& n, const FontList* fonts) {
    for (const core::GlyphRun& run : n.runs) {
        if (run.glyphs.empty()) continue;
        const Layout layout = layout_of(run);
        body += "<text x=\"";
        if (layout == Layout::PerGlyph) {
            bool first = true;
            for (const core::PositionedGlyph& g : run.glyphs) {
                if (!first) body += ' ';
                first = false;
                append_fixed3(body, n.x + static_cast<double>(g.x));
            }
            body += "\" y=\"";
            first = true;
            for (const core::PositionedGlyph& g : run.glyphs) {
                if (!first) body += ' ';
                first = false;
                append_fixed3(body, n.y + static_cast<double>(g.y));
            }
            open_text(body, n, run, fonts);
        } else {
            // The pen where the run starts: a glyph's x less the advances before it,
            // read from a glyph that sits on the baseline (marks carry offsets).
            float before = 0.0f, total = 0.0f, start = run.glyphs.front().x, base_y = run.glyphs.front().y;
            bool found = false;
            for (const core::PositionedGlyph& g : run.glyphs) {
                if (!found && g.advance > 0.0f && g.y == 0.0f) {
                    start = g.x - before;
                    base_y = g.y;
                    found = true;
                }
                before += g.advance;
            }
            total = before;
            const bool rtl = layout == Layout::Rtl;
            // A right-to-left chunk starts at its right end.
            append_fixed3(body, n.x + static_cast<double>(start) + (rtl ? static_cast<double>(total) : 0.0));
            body += "\" y=\"";
            append_fixed3(body, n.y + static_cast<double>(base_y));
            open_text(body, n, run, fonts);
            body += rtl ? " direction=\"rtl\"" : " direction=\"ltr\"";
            body += " unicode-bidi=\"bidi-override\"";
        }
        body += " xml:space=\"preserve\">";
        append_escaped(body, run.text);
        body += "</text>\n";
    }
}

}  // namespace quillmar::render_svg

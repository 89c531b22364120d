#include "render_svg/text.hpp"

#include <hb-subset.h>
#include <hb.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <set>

#include "codec/base64.hpp"
#include "core/font_keyed_cache.hpp"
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

namespace quillmar::render_svg {
namespace {

// What the document draws with one font file.
struct Used {
    core::FontData font;
    std::set<uint32_t> chars;
    std::set<uint32_t> glyphs;
};

// Characters a rasteriser's automatic hinter measures to find a script's alignment
// zones and stem widths (Latin with digits, Greek, Cyrillic, Hebrew, Arabic,
// Devanagari, Thai, Han). A subset without them is hinted differently from the whole
// font, so they stay wherever the font has them.
constexpr const char* HINTER_CHARS =
    "THEZOCQSHEZLOCUSfijkdbhxzroescpqgjyo0123456789"
    "\u0393\u0392\u0395\u0396\u0398\u039f\u03a9\u0394\u039e\u03b2\u03b8\u03b4\u03b6\u03bb\u03be\u03b1\u03b5"
    "\u03b9\u03bf\u03c0\u03c3\u03c4\u03c9\u03b3\u03b7\u03bc\u03c1\u03c6\u03c7\u03c8"
    "\u0411\u0412\u0415\u041f\u0417\u041e\u0421\u042d\u0428\u0445\u043f\u043d\u0448\u0435\u0437\u043e\u0441"
    "\u0440\u0443\u0434\u0444"
    "\u05d1\u05d3\u05d4\u05d7\u05da\u05db\u05dd\u05e1\u05d8\u05e6\u05e7\u05df\u05e3\u05e5"
    "\u0627\u0625\u0644\u0643\u0637\u0638\u062a\u062b\u0640"
    "\u0915\u092e\u0905\u0906\u0925\u0927\u092d\u0936\u0908\u0910\u0913\u0914\u093f\u0940\u094b\u094c"
    "\u0941\u0943\u091f\u0920"
    "\u0e1a\u0e40\u0e41\u0e2d\u0e01\u0e32\u0e1b\u0e29\u0e2f\u0e22\u0e2e\u0e1d\u0e1f\u0e42\u0e43\u0e44"
    "\u0e0e\u0e0f\u0e24\u0e26\u0e0d\u0e10\u0e50\u0e51\u0e53"
    "\u4ed6\u4eec\u4f60\u4f86\u5011\u5230\u548c\u5730\u5bf9\u5c0d\u5c31"
    "\u5e2d\u6211\u65f6\u6642\u6703\u6765\u7528\u7531\u7684\u7530\u56d7";

// The font cut to `u`; empty when the subsetter refuses it.
std::string subset_bytes(const Used& u) {
    const core::SharedBytes& data = u.font.data;
    if (!data || data->empty() || data->size() > UINT_MAX) return {};
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data->data()), static_cast<unsigned>(data->size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, u.font.index);
    hb_blob_destroy(blob);
    hb_subset_input_t* input = hb_subset_input_create_or_fail();
    std::string out;
    if (input) {
        hb_set_t* chars = hb_subset_input_unicode_set(input);
        for (uint32_t c : u.chars) hb_set_add(chars, c);
        const std::string hinter = HINTER_CHARS;
        for (std::size_t i = 0; i < hinter.size();) {
            std::size_t len = 1;
            hb_set_add(chars, next_char(hinter, i, len));
            i += len;
        }
        const unsigned count = hb_face_get_glyph_count(face);
        hb_set_t* glyphs = hb_subset_input_glyph_set(input);
        for (uint32_t g : u.glyphs)
            if (g < count) hb_set_add(glyphs, g);
        // Every layout feature stays, so the browser's shaping of these characters
        // reaches the same glyphs; .notdef keeps its box.
        hb_set_t* features = hb_subset_input_set(input, HB_SUBSET_SETS_LAYOUT_FEATURE_TAG);
        hb_set_clear(features);
        hb_set_invert(features);
        hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
        if (hb_face_t* sub = hb_subset_or_fail(face, input)) {
            hb_blob_t* b = hb_face_reference_blob(sub);
            unsigned len = 0;
            const char* d = hb_blob_get_data(b, &len);
            if (d && len) out.assign(d, len);
            hb_blob_destroy(b);
            hb_face_destroy(sub);
        }
        hb_subset_input_destroy(input);
    }
    hb_face_destroy(face);
    return out;
}

// Fonts cut for earlier documents, as the base64 text of their rules, by the
// characters and glyphs kept.
using CutKey = std::pair<std::vector<uint32_t>, std::vector<uint32_t>>;

core::FontKeyedCache<CutKey, std::string>& cut_fonts() {
    static auto* const C = new core::FontKeyedCache<CutKey, std::string>(32, std::size_t(8) << 20);
    return *C;
}

// The base64 text of the font cut to `u` (of the whole file when it cannot be cut).
std::shared_ptr<const std::string> cut_font_base64(const Used& u) {
    CutKey key{{u.chars.begin(), u.chars.end()}, {u.glyphs.begin(), u.glyphs.end()}};
    if (auto hit = cut_fonts().find(u.font.data, u.font.index, key)) return hit;
    std::string bytes = subset_bytes(u);
    std::string text;
    if (!bytes.empty())
        text = codec::base64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    else if (u.font.data)
        text = codec::base64(u.font.data->data(), u.font.data->size());
    auto out = std::make_shared<const std::string>(std::move(text));
    cut_fonts().keep(u.font.data, u.font.index, std::move(key), out, out->size());
    return out;
}

}  // namespace

void collect_subset_fonts(const std::vector<core::Node>& nodes, FontList& fonts, std::string& style) {
    std::vector<Used> used;
    std::map<FontId, std::size_t> slot;  // into used and, from used's start, into fonts
    const std::size_t first = fonts.entries.size();
    // Depth-first, groups before their children, without recursion.
    struct Frame {
        const std::vector<core::Node>* list;
        std::size_t next;
    };
    std::vector<Frame> stack{{&nodes, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.list->size()) {
            stack.pop_back();
            continue;
        }
        const core::Node& n = (*f.list)[f.next++];
        if (auto* g = std::get_if<core::Group>(&n.v)) {
            stack.push_back({&g->children, 0});
            continue;
        }
        auto* t = std::get_if<core::TextNode>(&n.v);
        if (!t) continue;
        for (const core::GlyphRun& run : t->runs) {
            FontId id = run.font.data.get();
            if (fonts.index.count(id) && !slot.count(id)) continue;  // registered before this call
            auto it = slot.find(id);
            if (it == slot.end()) {
                std::string family = "QuillmarFont";
                append_decimal(family, fonts.entries.size());
                fonts.index.emplace(id, fonts.entries.size());
                fonts.entries.push_back({id, std::move(family)});
                it = slot.emplace(id, used.size()).first;
                used.push_back({run.font, {}, {}});
            }
            Used& u = used[it->second];
            for (std::size_t i = 0; i < run.text.size();) {
                std::size_t len = 1;
                u.chars.insert(next_char(run.text, i, len));
                i += len;
            }
            for (const core::PositionedGlyph& g : run.glyphs) u.glyphs.insert(g.glyph_id);
        }
    }
    for (std::size_t k = 0; k < used.size(); ++k) {
        const auto text = cut_font_base64(used[k]);
        style += "@font-face{font-family:'";
        style += fonts.entries[first + k].family;
        style += "';src:url(data:font/ttf;base64,";
        style += *text;
        style += ") format('truetype');}\n";
    }
}

}  // namespace quillmar::render_svg

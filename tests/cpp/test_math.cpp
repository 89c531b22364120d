// Checks of the math engine with faces Python cannot select: a primary math face
// without a MATH table (every constant takes its fallback) and one whose
// MathConstants record is cut short (constants past its end read 0, not the
// fallback). Prints one line per failure and exits non-zero if there was any.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fonts/embedded.hpp"
#include "fonts/resolve.hpp"
#include "math/layout.hpp"

using namespace quillmar;

static int failures = 0;

static void near(double got, double want, const char* what, double tol = 1e-4) {
    if (!(std::fabs(got - want) <= tol)) {
        std::printf("FAIL %s: got %.6f, want %.6f\n", what, got, want);
        ++failures;
    }
}

static void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAIL %s\n", what);
        ++failures;
    }
}

static core::FontData copy_of(std::span<const uint8_t> bytes) {
    return {core::make_shared_buf(std::vector<uint8_t>(bytes.begin(), bytes.end())), 0};
}

static uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Fira Math with its MathConstants moved to the last `keep` bytes of the MATH
// table, which are zeroed: a record far shorter than the engine reads.
static core::FontData short_constants(std::size_t keep) {
    std::span<const uint8_t> src = fonts::fira_math_bytes();
    std::vector<uint8_t> b(src.begin(), src.end());
    uint16_t tables = uint16_t(b[4] << 8 | b[5]);
    for (uint16_t i = 0; i < tables; ++i) {
        uint8_t* rec = b.data() + 12 + 16 * i;
        if (std::memcmp(rec, "MATH", 4) != 0) continue;
        uint32_t off = be32(rec + 8), len = be32(rec + 12);
        uint32_t consts = len - static_cast<uint32_t>(keep);
        b[off + 4] = uint8_t(consts >> 8);
        b[off + 5] = uint8_t(consts);
        std::fill(b.begin() + off + consts, b.begin() + off + len, uint8_t(0));
    }
    return {core::make_shared_buf(std::move(b)), 0};
}

static const math::GlyphsDraw* glyph_draw(const std::vector<math::Draw>& draws, const char* text) {
    for (const auto& d : draws)
        if (auto* g = std::get_if<math::GlyphsDraw>(&d); g && g->run.text == text) return g;
    return nullptr;
}

int main() {
    const core::FontData regular = copy_of(fonts::liberation_sans_bytes(false, false));
    const core::FontData italic = copy_of(fonts::liberation_sans_bytes(false, true));
    const core::FontData bold = copy_of(fonts::liberation_sans_bytes(true, false));
    const core::FontData bold_italic = copy_of(fonts::liberation_sans_bytes(true, true));

    fonts::MathFontSet set;
    set.body = {&regular, &italic, &bold, &bold_italic};
    set.symbols = &fonts::math_symbol_font();
    set.math = &regular;  // a face without MATH table as the primary math face
    const float S = 10;

    {
        auto face = math::MathFont::open(regular);
        check(face.has_value() && !face->has_math(), "body face opens without MATH");
        check(face->constant(12) == 0 && face->italic(*face->glyph(U'f'), S) == 0, "no MATH: raw 0, italic 0");
        uint16_t paren = *face->glyph(U'(');
        check(face->vertical_variant(paren, S, 1000) == paren, "no MATH: no variants");
        check(face->math_kern(paren, math::Corner::TopRight, 1, S) == 0, "no MATH: kern 0");
    }
    {
        // x^2: u = max(0.45 S, x.ascent - 0.3 S, 0.125 S + depth of 2 at 0.7 S)
        math::Engine e(*math::MathFont::open(regular), std::nullopt, set, "x^2", S);
        math::Layout x = e.styled_glyph_box(U'x', math::Alphabet::Default, S);
        math::Layout two = e.styled_glyph_box(U'2', math::Alphabet::Default, 7);
        float u = std::max({0.45f * S, x.ascent - 0.3f * S, 0.125f * S + two.depth});
        math::Layout l = math::build_layout(set, "$x^2$", S);
        std::vector<math::Draw> draws = l.draws.take();
        const math::GlyphsDraw* g = glyph_draw(draws, "2");
        check(g != nullptr, "x^2 draws a 2");
        if (g) {
            near(g->dy, -u, "superscript shift from the fallbacks");
            near(g->dx, x.width + x.italic, "superscript after the base and its italic correction");
            near(g->run.size, 7, "script size 70 %");
        }
        near(l.width, x.width + x.italic + two.width + 0.04f * S, "width with 0.04 S after the script");
    }
    {
        // \frac: axis 0.25 S and rule 0.04 S
        std::vector<math::Draw> draws = math::build_layout(set, "$\\frac{a}{b}$", S).draws.take();
        auto* rule = std::get_if<math::FillDraw>(&draws.back());
        check(rule != nullptr, "fraction ends with its rule");
        if (rule) {
            near(rule->path[0].p[0].y + rule->dy, -0.25 * S - 0.02 * S, "rule top from the fallbacks");
            near(rule->path[2].p[0].y + rule->dy, -0.25 * S + 0.02 * S, "rule bottom from the fallbacks");
        }
    }
    {
        // \sqrt[3]{x}: the index bottom at 60 % of the radical's height
        math::Layout x = math::build_layout(set, "$x$", S);
        std::vector<math::Draw> draws = math::build_layout(set, "$\\sqrt[3]{x}$", S).draws.take();
        const math::GlyphsDraw* three = glyph_draw(draws, "3");
        check(three != nullptr, "index drawn");
        if (three) {
            math::Engine e(*math::MathFont::open(regular), std::nullopt, set, "", S);
            float isize = std::max(S * (0.5f / 0.7f), 4.0f);
            math::Layout i = e.styled_glyph_box(U'3', math::Alphabet::Default, isize);
            float top = x.ascent + 0.05f * S + 0.04f * S;
            near(three->dy, -(0.6f * top + i.depth), "index raised to 60 %");
            near(three->run.size, isize, "index at the script-script size");
        }
    }
    {
        // MathConstants cut to 20 zero bytes: reads past them give 0, percentages fall back
        core::FontData cut = short_constants(20);
        auto face = math::MathFont::open(cut);
        check(face.has_value() && face->has_math(), "cut face keeps its MATH table");
        check(face->constant(18) == 0 && face->constant(20) == 0 && face->constant(212) == 0, "cut constants read 0");
        fonts::MathFontSet cs = set;
        cs.math = &cut;
        std::vector<math::Draw> draws = math::build_layout(cs, "$\\frac{a}{b}$", S).draws.take();
        auto* rule = std::get_if<math::FillDraw>(&draws.back());
        check(rule != nullptr, "cut: fraction ends with its rule");
        if (rule) {
            // axis 0 and thickness 0 (not the fallbacks): a rule of no height on the baseline
            near(rule->path[0].p[0].y + rule->dy, 0, "cut: rule top on the baseline");
            near(rule->path[2].p[0].y + rule->dy, 0, "cut: rule bottom on the baseline");
        }
        const math::GlyphsDraw* a = glyph_draw(draws, "a");
        check(a && std::fabs(a->run.size - 7.0f) < 1e-4f, "cut: non-positive percentage takes the 70 % fallback");
    }
    {
        // a glyph no face has is glyph 0 of the primary math face
        fonts::MathFontSet ms = set;
        ms.math = &fonts::fira_math_font();
        std::vector<math::Draw> draws = math::build_layout(ms, "$\xe4\xb8\x80$", S).draws.take();
        check(draws.size() == 1, "one draw for an uncovered character");
        auto* g = std::get_if<math::GlyphsDraw>(&draws.front());
        check(g && g->run.glyphs.size() == 1 && g->run.glyphs[0].glyph_id == 0 &&
                  g->run.font.data == fonts::fira_math_font().data,
              "uncovered character is glyph 0 of the math face");
    }
    {
        math::Engine e(*math::MathFont::open(regular), std::nullopt, set, "", S);
        check(math::parse_hex_color(U" # 0a0B0c ") == core::Color{10, 11, 12, 255}, "hex colour trimmed twice");
        check(!math::parse_hex_color(U"#12345"), "five digits refused");
        check(math::split_segments("a\\$b$c\\").size() == 2, "escaped dollar and trailing backslash");
    }

    if (failures == 0) std::printf("all math checks passed\n");
    return failures == 0 ? 0 : 1;
}

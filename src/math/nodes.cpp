/*
 * Front end of the math engine for the scene: each entry point fetches the body faces and the math
 * font, builds a MathFontSet over them and runs build_layout or unknown_commands on the label.
 * layout_nodes then turns the layout's drawing list into scene nodes, one per glyph, fill or
 * stroke draw, in draw order. Glyph runs become text nodes and paths become path nodes at the
 * requested origin.
 */
#include "math/nodes.hpp"

#include "fonts/resolve.hpp"
#include "math/layout.hpp"

namespace quillmar::math {

namespace {

// The fonts live in this frame for the whole call: the set only borrows them.
template <class F>
auto with_fonts(std::string_view font, F&& f) {
    const std::array<core::FontData, 4> body = fonts::body_faces();
    const core::FontData math = fonts::math_font();
    const fonts::MathFontSet set = fonts::math_fonts(body, math, font);
    return f(set);
}

}  // namespace

std::vector<core::Node> layout_nodes(Layout&& layout, double x, double y, core::Color color) {
    // The origin is narrowed to float first, so each position is the float sum of origin and draw
    // offset, widened back to double.
    const float xf = static_cast<float>(x), yf = static_cast<float>(y);
    std::vector<Draw> draws = layout.draws.take();
    std::vector<core::Node> nodes;
    nodes.reserve(draws.size());
    for (Draw& d : draws) {
        if (auto* g = std::get_if<GlyphsDraw>(&d)) {
            core::TextNode t;
            t.x = static_cast<double>(xf + g->dx);
            t.y = static_cast<double>(yf + g->dy);
            t.color = g->color.value_or(color);
            t.runs.push_back(std::move(g->run));
            nodes.push_back(core::Node{std::move(t)});
        } else if (auto* f = std::get_if<FillDraw>(&d)) {
            core::PathNode p;
            // The inner call applies the draw's own offset and the outer one the origin; both are
            // plain translations, so their order does not change the result.
            p.path = translate_path(translate_path(std::move(f->path), f->dx, f->dy), xf, yf);
            p.fill = f->color.value_or(color);
            p.fill_rule = core::FillRule::NonZero;
            nodes.push_back(core::Node{std::move(p)});
        } else if (auto* s = std::get_if<StrokeDraw>(&d)) {
            core::PathNode p;
            p.path = translate_path(translate_path(std::move(s->path), s->dx, s->dy), xf, yf);
            core::StrokeStyle st;
            st.width = static_cast<double>(s->width);
            st.color = s->color.value_or(color);
            // Strokes always get round caps and joins; only the width and colour come from the
            // draw.
            st.cap = core::LineCap::Round;
            st.join = core::LineJoin::Round;
            p.stroke = std::move(st);
            p.fill_rule = core::FillRule::NonZero;
            nodes.push_back(core::Node{std::move(p)});
        }
    }
    return nodes;
}

std::vector<core::Node> math_nodes(double x, double y, std::string_view text, float size, core::Color color,
                                   std::string_view font) {
    return with_fonts(
        font, [&](const fonts::MathFontSet& set) { return layout_nodes(build_layout(set, text, size), x, y, color); });
}

MathBox measure_math(std::string_view text, float size, std::string_view font) {
    return with_fonts(font, [&](const fonts::MathFontSet& set) {
        // The whole label is typeset just to read its box; the drawing list is discarded.
        Layout l = build_layout(set, text, size);
        return MathBox{l.width, l.ascent, l.depth};
    });
}

std::vector<std::string> math_unknown_commands(std::string_view text, float size, std::string_view font) {
    return with_fonts(font, [&](const fonts::MathFontSet& set) { return unknown_commands(set, text, size); });
}

}  // namespace quillmar::math

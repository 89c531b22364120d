// The geometry of the compound constructions: scripts and limits, fractions,
// radicals, stretchy delimiters, large operators, accents and matrices.
#include <algorithm>
#include <cmath>

#include "math/layout.hpp"

namespace quillmar::math {

namespace {

// Builds a closed rectangle path with corners (x0, y0) and (x1, y1). Layout y grows downward, so
// negative y lies above the baseline; superscripts are raised with place(..., -u) for the same
// reason.
core::Path rect_path(float x0, float y0, float x1, float y1) {
    return {core::PathElement::move_to(x0, y0), core::PathElement::line_to(x1, y0), core::PathElement::line_to(x1, y1),
            core::PathElement::line_to(x0, y1), core::PathElement::close()};
}

// Builds an open polyline: the first point starts the path and each later point draws a line to
// it. No close element is added, so hats, tildes and arrows stay open strokes, and an empty list
// gives an empty path.
StrokeDraw stroke_poly(std::initializer_list<std::pair<float, float>> points, float width) {
    StrokeDraw d;
    d.width = width;
    bool first = true;
    for (auto [x, y] : points) {
        d.path.push_back(first ? core::PathElement::move_to(x, y) : core::PathElement::line_to(x, y));
        first = false;
    }
    return d;
}

}  // namespace

// ---------------------------------------------------------------- constants

float Engine::constant(int offset, float size, float fallback_em) const {
    // Reads a MATH-table constant in font units and scales it to `size`. Without a MATH table it
    // uses `fallback_em` ems instead; for example, a fallback of 0.25 at size 20 gives 5.
    if (!math_.has_math()) return fallback_em * size;
    return static_cast<float>(math_.constant(offset)) * math_.scale(size);
}

// Turns a percent constant into a factor, so 70 gives 0.7. A zero or negative table value, or a
// face without a MATH table, gives `fallback`.
float Engine::script_scale(int offset, float fallback) const {
    if (!math_.has_math()) return fallback;
    int16_t v = math_.constant(offset);
    return v > 0 ? static_cast<float>(v) / 100.0f : fallback;
}

float Engine::script_size(float size, int style) const {
    float s = script_scale(mc::SCRIPT_PERCENT_SCALE_DOWN, 0.7f);
    float ss = script_scale(mc::SCRIPT_SCRIPT_PERCENT_SCALE_DOWN, 0.5f);
    // Style 0 (or lower) scales by the script factor s. Style 1 scales by ss/s, because its size
    // is already scaled by s, so the total factor becomes ss. Style 2 keeps its size. With the
    // fallbacks at size 10, style 0 gives 7 and style 1 then gives 7 × 0.5/0.7 = 5. The result
    // never drops below 4.
    float f = style <= 0 ? s : style == 1 ? ss / s : 1.0f;
    return std::max(size * f, 4.0f);
}

// Height of the math axis above the baseline, or a quarter em without a MATH table. Fractions,
// delimiters and matrices centre on it.
float Engine::axis(float size) const {
    return constant(mc::AXIS_HEIGHT, size, 0.25f);
}

// ---------------------------------------------------------------- scripts

Item Engine::attach_scripts(Item&& base, std::optional<Layout>&& sup, std::optional<Layout>&& sub, bool display,
                            float size) {
    // Only an Op base can take limits above and below. limits == 1 (\limits) always stacks them,
    // limits == 2 (the default) stacks them only in display mode, and 0 (\nolimits) keeps them
    // beside the base.
    bool above = base.cls == AtomClass::Op && (base.limits == 1 || (base.limits == 2 && display));
    Layout l = above ? limits(std::move(base.layout), std::move(sup), std::move(sub), size)
                     : scripts_beside(std::move(base.layout), std::move(sup), std::move(sub), size);
    // The scripted result keeps the base's class, so spacing treats x^2 like x, and it resets
    // limits to the default.
    return Item{std::move(l), false, 2, base.cls};
}

Layout Engine::scripts_beside(Layout&& base, std::optional<Layout>&& sup, std::optional<Layout>&& sub,
                              float size) const {
    const float sup_shift = constant(mc::SUPERSCRIPT_SHIFT_UP, size, 0.45f);
    const float sup_drop = constant(mc::SUPERSCRIPT_BASELINE_DROP_MAX, size, 0.3f);
    const float sup_bottom_min = constant(mc::SUPERSCRIPT_BOTTOM_MIN, size, 0.125f);
    const float sub_shift = constant(mc::SUBSCRIPT_SHIFT_DOWN, size, 0.15f);
    const float sub_drop = constant(mc::SUBSCRIPT_BASELINE_DROP_MIN, size, 0.05f);
    const float sub_top_max = constant(mc::SUBSCRIPT_TOP_MAX, size, 0.4f);

    // Cut-in kern at one corner of a glyph at the given height. A layout with no GlyphRef gets no
    // kern, which holds for composite boxes and glyphs from a non-primary face.
    auto kern = [&](const std::optional<GlyphRef>& ref, Corner corner, float height) {
        return ref ? math_.math_kern(ref->glyph_id, corner, height, ref->size) : 0.0f;
    };

    // u is the superscript's raise and v the subscript's drop. Each is the largest of its rules:
    // the shift constant, a drop measured from the base's top or bottom, and a limit on how far
    // the script's own box may reach toward the baseline.
    float u = 0, v = 0;
    if (sup) u = std::max({sup_shift, base.ascent - sup_drop, sup_bottom_min + sup->depth});
    // A lone subscript also keeps its top no higher than SUBSCRIPT_TOP_MAX above the baseline.
    // With a superscript present, the gap rule below replaces this.
    if (sub && !sup) v = std::max({sub_shift, base.depth + sub_drop, sub->ascent - sub_top_max});
    if (sub && sup) {
        v = std::max(sub_shift, base.depth + sub_drop);
        const float gap_min = constant(mc::SUB_SUPERSCRIPT_GAP_MIN, size, 0.2f);
        // The superscript's bottom sits u - sup.depth above the baseline, and the subscript's top
        // sits sub.ascent - v above it; gap is the space between them.
        float gap = (u - sup->depth) - (sub->ascent - v);
        if (gap < gap_min) {
            // Pushes the subscript down by the shortfall. Then, if the superscript's bottom is
            // lower than SUPERSCRIPT_BOTTOM_MAX_WITH_SUBSCRIPT, both scripts move up by d, which
            // keeps the gap. Example: u=4, sup.depth=1, sub.ascent=5, v=1.5 and gap_min=2 give gap
            // −0.5, so v becomes 4. A bottom max of 3.5 gives d=0.5, so u=4.5 and v=3.5, and the
            // gap is exactly 2.
            v += gap_min - gap;
            float d = constant(mc::SUPERSCRIPT_BOTTOM_MAX_WITH_SUBSCRIPT, size, 0.35f) - (u - sup->depth);
            if (d > 0) {
                u += d;
                v -= d;
            }
        }
    }

    Layout out;
    out.ascent = base.ascent;
    out.depth = base.depth;
    // Width, italic correction and last glyph are read before the base is handed to place, which
    // moves it.
    const float bw = base.width, bi = base.italic;
    const std::optional<GlyphRef> blast = base.last;
    place(out, std::move(base), 0, 0);
    float right = 0;
    bool any = false;
    if (sup) {
        // The superscript starts after the base's italic correction, so it clears a slanted
        // letter. The base's top-right kern and the script's bottom-left kern, both taken at
        // height u, can pull it closer.
        float x = bw + bi + kern(blast, Corner::TopRight, u) + kern(sup->first, Corner::BottomLeft, u);
        right = x + sup->width;
        any = true;
        out.ascent = std::max(out.ascent, u + sup->ascent);
        place(out, std::move(*sup), x, -u);
    }
    if (sub) {
        // The subscript gets no italic correction, so it tucks under the slant. Its kerns are
        // taken at height −v, below the baseline.
        float x = bw + kern(blast, Corner::BottomRight, -v) + kern(sub->first, Corner::TopLeft, -v);
        // The box ends at whichever script reaches farther right, plus the space after a script.
        right = any ? std::max(right, x + sub->width) : x + sub->width;
        out.depth = std::max(out.depth, v + sub->depth);
        place(out, std::move(*sub), x, v);
    }
    out.width = right + constant(mc::SPACE_AFTER_SCRIPT, size, 0.04f);
    return out;
}

// Centres the base and both limits on the widest of the three. The upper limit's baseline sits u
// above the baseline: either far enough that its bottom clears the base's top by
// UPPER_LIMIT_GAP_MIN, or at least UPPER_LIMIT_BASELINE_RISE_MIN above that top, whichever is
// higher. The lower limit mirrors this below the base.
Layout Engine::limits(Layout&& base, std::optional<Layout>&& sup, std::optional<Layout>&& sub, float size) const {
    float w = base.width;
    if (sup) w = std::max(w, sup->width);
    if (sub) w = std::max(w, sub->width);
    Layout out;
    out.width = w;
    out.ascent = base.ascent;
    out.depth = base.depth;
    const float ba = base.ascent, bd = base.depth, bw = base.width;
    place(out, std::move(base), (w - bw) / 2, 0);
    if (sup) {
        float u = std::max(constant(mc::UPPER_LIMIT_GAP_MIN, size, 0.1f) + ba + sup->depth,
                           constant(mc::UPPER_LIMIT_BASELINE_RISE_MIN, size, 0.15f) + ba);
        out.ascent = std::max(out.ascent, u + sup->ascent);
        float x = (w - sup->width) / 2;
        place(out, std::move(*sup), x, -u);
    }
    if (sub) {
        float v = std::max(constant(mc::LOWER_LIMIT_GAP_MIN, size, 0.1f) + bd + sub->ascent,
                           constant(mc::LOWER_LIMIT_BASELINE_DROP_MIN, size, 0.3f) + bd);
        out.depth = std::max(out.depth, v + sub->depth);
        float x = (w - sub->width) / 2;
        place(out, std::move(*sub), x, v);
    }
    return out;
}

// ---------------------------------------------------------------- fractions

Layout Engine::fraction(Layout&& num, Layout&& den, bool binom, float size) const {
    const float a = axis(size);
    float half, gap_n, gap_d;
    // A binomial draws no rule (half = 0) and uses a fixed 0.05 em gap on both sides of the axis.
    if (binom) {
        half = 0;
        gap_n = gap_d = 0.05f * size;
    } else {
        half = constant(mc::FRACTION_RULE_THICKNESS, size, 0.04f) / 2;
        gap_n = constant(mc::FRACTION_NUMERATOR_GAP_MIN, size, 0.04f);
        gap_d = constant(mc::FRACTION_DENOMINATOR_GAP_MIN, size, 0.04f);
    }
    // The numerator's bottom (u - num.depth) must clear the rule's top (a + half) by gap_n.
    // Example at size 20 with the fallbacks: a=5, half=0.4 and gap_n=0.8 with num.depth=2 give
    // 8.2, which beats the 8 shift, so u=8.2.
    const float u = std::max(constant(mc::FRACTION_NUMERATOR_SHIFT_UP, size, 0.4f), num.depth + a + half + gap_n);
    // Mirrors the numerator: the denominator's top (den.ascent - v) stays gap_d below the rule's
    // bottom (a - half).
    const float v =
        std::max(constant(mc::FRACTION_DENOMINATOR_SHIFT_DOWN, size, 0.4f), gap_d + (den.ascent - a) + half);
    // 0.12 em of padding on each side keeps the rule and the parts off the neighbouring atoms.
    const float pad = 0.12f * size;
    const float w = std::max(num.width, den.width);

    Layout out;
    out.width = w + 2 * pad;
    out.ascent = u + num.ascent;
    out.depth = v + den.depth;
    const float nx = (w - num.width) / 2 + pad, dx = (w - den.width) / 2 + pad;
    place(out, std::move(num), nx, -u);
    place(out, std::move(den), dx, v);
    // The rule spans the axis from a - half to a + half above the baseline and stops pad/4 short
    // of each edge of the box.
    if (!binom) out.draws.push_back(FillDraw{rect_path(pad / 4, -a - half, (w + 2 * pad) - pad / 4, half - a), {}});
    // A binomial is the same stack wrapped in stretchy parentheses.
    if (binom) return make_delim(std::move(out), U'(', U')', size);
    return out;
}

// ---------------------------------------------------------------- radicals

Layout Engine::radical(Layout&& body, std::optional<Layout>&& index, float size) const {
    const float t = constant(mc::RADICAL_RULE_THICKNESS, size, 0.04f);
    const float g = constant(mc::RADICAL_VERTICAL_GAP, size, 0.05f);
    const float e = constant(mc::RADICAL_EXTRA_ASCENDER, size, 0.04f);
    // The sign must cover the body's height plus the gap and the rule, so the face is asked for a
    // vertical variant for that height.
    const float target = body.ascent + body.depth + g + t;

    Pick p = pick_math(0x221A);
    const uint16_t var = p.face->vertical_variant(p.glyph, size, target);
    const float k = p.face->scale(size);
    const float adv = p.face->advance(var, size);
    float y_min = 0, y_max = 0;
    if (auto bb = p.face->bbox(var)) {
        y_min = bb->y_min * k;
        y_max = bb->y_max * k;
    }

    float ox = 0, ka = 0;
    if (index) {
        const float kb = constant(mc::RADICAL_KERN_BEFORE_DEGREE, size, 0.05f);
        ka = constant(mc::RADICAL_KERN_AFTER_DEGREE, size, -0.1f);
        // The space left of the sign for the index: index width plus the kern before it plus the
        // kern after it. The kern after may be negative, which tucks the sign under the index, but
        // the total never goes below zero.
        ox = std::max(index->width + kb + ka, 0.0f);
    }
    // The rule's top edge, measured upward from the baseline. The rule itself covers t from `top`
    // down to body.ascent + g.
    const float top = body.ascent + g + t;

    Layout out;
    out.width = ox + adv + body.width;
    out.ascent = top + e;
    // The sign reaches below the baseline by its height beyond `top`.
    out.depth = std::max(body.depth, (y_max - top) - y_min);

    Outliner sign;
    sign.ox = ox;
    // Shifting by y_max - top brings the glyph's top edge to −top, level with the rule; the depth
    // computed above assumes this position.
    sign.oy = y_max - top;
    sign.s = k;
    p.face->outline(var, sign);
    out.draws.push_back(FillDraw{std::move(sign.path), {}});
    // The overbar starts where the sign's advance ends and covers the body's width.
    out.draws.push_back(FillDraw{rect_path(ox + adv, -top, ox + adv + body.width, -(body.ascent + g)), {}});
    const float bx = ox + adv;
    place(out, std::move(body), bx, 0);

    if (index) {
        // The index's bottom sits at fraction r of `top` above the baseline: 0.6 without a MATH
        // table, otherwise the font's percent.
        float r = 0.6f;
        if (math_.has_math()) r = static_cast<float>(math_.constant(mc::RADICAL_DEGREE_BOTTOM_RAISE_PERCENT)) / 100.0f;
        // The index sits just left of the sign, backed off by a positive kern-after. A negative
        // kern-after already overlaps the sign through ox. The position is clamped at the box's
        // left edge.
        const float ix = std::max(ox - std::max(ka, 0.0f) - index->width, 0.0f);
        const float iy = -(r * top + index->depth);
        // A tall index may rise above the sign; the box still encloses it.
        out.ascent = std::max(out.ascent, index->ascent - iy);
        place(out, std::move(*index), ix, iy);
    }
    return out;
}

// ---------------------------------------------------------------- delimiters and operators

Layout Engine::axis_centred(const Pick& p, uint16_t var, char32_t c, float size) const {
    // Centres a glyph or variant on the math axis. Example: bbox y from −2 to 10 with a = 5 gives
    // centre 4 and dy = −1, so the glyph moves up 1. The box then has ascent 11 and depth 1.
    const float k = p.face->scale(size);
    const float a = axis(size);
    float y_min = 0, y_max = 0;
    if (auto bb = p.face->bbox(var)) {
        y_min = bb->y_min * k;
        y_max = bb->y_max * k;
    }
    const float dy = (y_min + y_max) / 2 - a;
    const float adv = p.face->advance(var, size);
    Layout out;
    // The base glyph is drawn as a text run and keeps its codepoint. A size variant has no
    // codepoint of its own, so it is drawn as a filled outline.
    if (var == p.glyph) {
        out.draws.push_back(GlyphsDraw{single_glyph_run(p.face->data(), p.glyph, c, adv, size), 0, dy, {}});
    } else {
        Outliner o;
        o.oy = dy;
        o.s = k;
        p.face->outline(var, o);
        out.draws.push_back(FillDraw{std::move(o.path), {}});
    }
    out.width = adv;
    out.ascent = std::max(0.0f, y_max - dy);
    out.depth = std::max(0.0f, dy - y_min);
    return out;
}

// Picks the face's vertical variant of `c` for the target height and centres it on the axis.
Layout Engine::stretchy_delim(char32_t c, float target, float size) const {
    Pick p = pick_math(c);
    return axis_centred(p, p.face->vertical_variant(p.glyph, size, target), c, size);
}

Layout Engine::make_delim(Layout&& body, char32_t left, char32_t right, float size) const {
    const float a = axis(size);
    // The delimiter must reach as far from the axis as the body does above or below it. Example:
    // a=5, ascent 12 and depth 3 give half = max(7, 8) = 8, so the target is 16. A negative or NaN
    // half becomes 0.
    float half = std::max(body.ascent - a, body.depth + a);
    if (!(half > 0)) half = 0;
    const float target = 2 * half;
    const float pad = 0.05f * size;

    Layout out;
    out.ascent = body.ascent;
    out.depth = body.depth;
    float x = 0;
    // '.' means no delimiter on that side (as in \left. or \right.), so no glyph and no pad is
    // added.
    bool has_left = left != U'.', has_right = right != U'.';
    if (has_left) {
        Layout l = stretchy_delim(left, target, size);
        // With a left delimiter, the first glyph ref comes from the delimiter's layout instead of
        // the body.
        out.first = l.first;
        out.ascent = std::max(out.ascent, l.ascent);
        out.depth = std::max(out.depth, l.depth);
        float w = l.width;
        place(out, std::move(l), 0, 0);
        x = w + pad;
    } else {
        out.first = body.first;
    }
    // Without a right delimiter, the body's last glyph and italic correction stay visible to any
    // scripts attached later.
    if (!has_right) {
        out.last = body.last;
        out.italic = body.italic;
    }
    const float bw = body.width;
    place(out, std::move(body), x, 0);
    x += bw;
    if (has_right) {
        x += pad;
        Layout r = stretchy_delim(right, target, size);
        out.last = r.last;
        out.italic = r.italic;
        out.ascent = std::max(out.ascent, r.ascent);
        out.depth = std::max(out.depth, r.depth);
        float w = r.width;
        place(out, std::move(r), x, 0);
        x += w;
    }
    out.width = x;
    return out;
}

// In display mode the operator grows to at least DISPLAY_OPERATOR_MIN_HEIGHT, or 1.4 em if the
// constant is missing or not positive.
Layout Engine::op_glyph(char32_t c, bool display, float size) const {
    Pick p = pick_math(c);
    uint16_t var = p.glyph;
    if (display) {
        float min_h = constant(mc::DISPLAY_OPERATOR_MIN_HEIGHT, size, 1.4f);
        if (!(min_h > 0)) min_h = 1.4f * size;
        var = p.face->vertical_variant(p.glyph, size, min_h);
    }
    Layout out = axis_centred(p, var, c, size);
    // A glyph ref is recorded only when the primary face's base glyph is used, so math kern
    // lookups never get a variant or another face's glyph id.
    if (var == p.glyph && p.primary) out.first = out.last = GlyphRef{p.glyph, size};
    out.italic = p.face->italic(var, size);
    return out;
}

// ---------------------------------------------------------------- accents

Layout Engine::accent(Layout&& x, tables::Accent kind, float size) const {
    using A = tables::Accent;
    // Stroke width is 0.055 em, at least 0.7. The accent fills a band h = 0.16 em tall that starts
    // 0.05 em above the body: `base` is its bottom, `top` its top and `mid` its middle.
    const float lw = std::max(0.055f * size, 0.7f);
    const float h = 0.16f * size;
    const float base = -(x.ascent + 0.05f * size);
    const float top = base - h;
    const float mid = base - h / 2;
    const float c = x.width / 2;
    const bool wide = kind == A::WideHat || kind == A::WideTilde || kind == A::Overline;
    // Wide accents span the body, at least 0.4 em. Others take 90% of the body's width, clamped to
    // 0.3–0.66 em. At size 20 a body 30 wide gets min(max(27, 6), 13.2) = 13.2. The box keeps the
    // body's width even when a minimum-width accent overhangs it.
    const float aw =
        wide ? std::max(x.width, 0.4f * size) : std::min(std::max(0.9f * x.width, 0.3f * size), 0.66f * size);
    const float x0 = c - aw / 2, x1 = c + aw / 2;

    Layout out;
    out.width = x.width;
    // The new ascent reaches the top of the accent band: body ascent + 0.21 em.
    out.ascent = -top;
    out.depth = x.depth;
    place(out, std::move(x), 0, 0);

    // A dot is a filled square with half-side 1.1 × the stroke width, centred on the band's middle
    // line.
    auto dot_at = [&](float cx) {
        const float r = 1.1f * lw;
        out.draws.push_back(FillDraw{rect_path(cx - r, mid - r, cx + r, mid + r), {}});
    };
    switch (kind) {
        case A::Bar:
        case A::Overline:
            out.draws.push_back(stroke_poly({{x0, base}, {x1, base}}, lw));
            break;
        case A::Hat:
        case A::WideHat:
            out.draws.push_back(stroke_poly({{x0, base}, {c, top}, {x1, base}}, lw));
            break;
        case A::Check:
            out.draws.push_back(stroke_poly({{x0, top}, {c, base}, {x1, top}}, lw));
            break;
        case A::Tilde:
        case A::WideTilde:
            out.draws.push_back(
                stroke_poly({{x0, mid}, {x0 + aw / 4, top}, {c, mid}, {x1 - aw / 4, base}, {x1, mid}}, lw));
            break;
        case A::Breve:
            out.draws.push_back(
                stroke_poly({{x0, top}, {x0 + 0.22f * aw, base}, {x1 - 0.22f * aw, base}, {x1, top}}, lw));
            break;
        case A::Acute:
            out.draws.push_back(stroke_poly({{c - 0.28f * aw, base}, {c + 0.28f * aw, top}}, lw));
            break;
        case A::Grave:
            out.draws.push_back(stroke_poly({{c - 0.28f * aw, top}, {c + 0.28f * aw, base}}, lw));
            break;
        case A::Vec: {
            // The arrowhead's arms are at most 0.34 of the accent width and 0.22 em long, and
            // spread ±0.55 h about the shaft.
            const float l = std::min(0.34f * aw, 0.22f * size);
            out.draws.push_back(stroke_poly({{x0, mid}, {x1, mid}}, lw));
            out.draws.push_back(stroke_poly({{x1 - l, mid - 0.55f * h}, {x1, mid}, {x1 - l, mid + 0.55f * h}}, lw));
            break;
        }
        case A::Dot:
            dot_at(c);
            break;
        case A::Ddot:
            dot_at(c - 0.26f * aw);
            dot_at(c + 0.26f * aw);
            break;
    }
    return out;
}

// ---------------------------------------------------------------- matrices

std::size_t Engine::environment(std::size_t pos, const Ctx& cx, std::vector<Item>& items) {
    // Each cell is typeset as its own list one level deeper, at the environment's style and size.
    // The block joins the outer list as an Inner atom, and reading resumes after \end{...}.
    Matrix m = read_matrix(pos, cx.end);
    std::vector<std::vector<Layout>> cells(m.rows.size());
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
        cells[r].reserve(m.rows[r].size());
        for (const Cell& c : m.rows[r])
            cells[r].push_back(set_list(c.begin, c.end, cx.alphabet, cx.style, cx.display, cx.size, cx.depth + 1));
    }
    items.push_back(Item{matrix_block(m.name, cells, cx.size), false, 2, AtomClass::Inner});
    return m.next;
}

Engine::Matrix Engine::read_matrix(std::size_t pos, std::size_t end) const {
    // pos is at the backslash of \begin
    Matrix m;
    // The environment's name is the argument after \begin, and the body starts right after it.
    Arg name_arg = read_arg(read_command(pos, end).second, end);
    m.name = raw(name_arg.begin, name_arg.end);
    const std::size_t body_begin = name_arg.next;

    // The body runs to the matching \end (nested environments counted), else to the end.
    const std::size_t body_end = matching(pos, body_begin, end);
    // An unmatched \begin consumes the rest of the span. Otherwise reading resumes after \end and
    // its name argument.
    m.next = end;
    if (body_end < end) m.next = read_arg(read_command(body_end, end).second, end).next;

    // Cut into rows at \\ and cells at &, stepping over groups, commands and nested
    // environments whole.
    m.rows.resize(1);
    std::size_t cell_begin = body_begin;
    bool any_row_break = false;
    for (std::size_t i = body_begin; i < body_end;) {
        char32_t c = chars_[i];
        if (c == U'\\') {
            auto [n, q] = read_command(i, body_end);
            if (n == U"\\") {
                m.rows.back().push_back({cell_begin, i});
                m.rows.emplace_back();
                cell_begin = q;
                any_row_break = true;
            } else if (n == U"left" || n == U"right") {
                // The delimiter after \left or \right is consumed with its command, so a delimiter
                // token is never read as a cell or row break.
                q = read_delim(q, body_end).second;
            } else if (n == U"begin") {
                std::size_t match = matching(i, q, body_end);
                // A nested environment is skipped to its \end. That \end and its name are then
                // stepped over as an ordinary command and group on the next passes.
                if (match == body_end) break;  // the rest lies inside it
                q = match;
            }
            // An escaped character such as \& is read as a one-character command here, so it never
            // splits a cell.
            i = q;
        } else if (c == U'{') {
            std::size_t match = matching(i, i, body_end);
            // An unmatched brace leaves the rest of the body in the current cell.
            if (match == body_end) break;
            i = match + 1;
        } else {
            if (c == U'&') {
                m.rows.back().push_back({cell_begin, i});
                cell_begin = i + 1;
            }
            ++i;
        }
    }
    // The last cell always closes at body_end, so m.rows is never empty and each row has at least
    // one cell.
    m.rows.back().push_back({cell_begin, body_end});
    // Spaces after the last row break make no extra row.
    if (any_row_break && m.rows.back().size() == 1) {
        const Cell& last = m.rows.back().front();
        bool blank = true;
        for (std::size_t i = last.begin; i < last.end; ++i)
            if (chars_[i] != U' ') blank = false;
        if (blank) m.rows.pop_back();
    }
    return m;
}

Layout Engine::matrix_block(const std::u32string& name, std::vector<std::vector<Layout>>& cells, float size) const {
    // Columns and rows take their largest cell.
    const std::size_t rows = cells.size();
    std::vector<float> col_w, row_a(rows, 0.0f), row_d(rows, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        // Rows may have different numbers of cells, so the column count grows to the longest row.
        if (col_w.size() < cells[r].size()) col_w.resize(cells[r].size(), 0.0f);
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
            col_w[c] = std::max(col_w[c], cells[r][c].width);
            row_a[r] = std::max(row_a[r], cells[r][c].ascent);
            row_d[r] = std::max(row_d[r], cells[r][c].depth);
        }
    }

    const float pad = 0.16f * size, col_gap = 0.6f * size, row_gap = 0.35f * size;
    const float a = axis(size);
    const bool cases = name == U"cases";
    float h = 0;
    for (std::size_t r = 0; r < rows; ++r) h += row_a[r] + row_d[r];
    // rows is at least 1, since read_matrix drops a row only after a break has added a second one,
    // so rows - 1 cannot wrap.
    h += static_cast<float>(rows - 1) * row_gap;

    std::vector<float> col_x(col_w.size());
    float x = pad;
    // Columns start after the padding, with col_gap only between columns. At size 20, widths 10
    // and 15 give columns at 3.2 and 25.2 and a block 43.4 wide.
    for (std::size_t c = 0; c < col_w.size(); ++c) {
        col_x[c] = x;
        x += col_w[c] + (c + 1 < col_w.size() ? col_gap : 0.0f);
    }

    Layout block;
    block.width = x + pad;
    // The block's vertical centre sits on the math axis, so its top is h/2 above the axis. Depth
    // is clamped at 0 for a block shorter than twice the axis height.
    block.ascent = a + h / 2;
    block.depth = std::max(h / 2 - a, 0.0f);
    float bottom = -(a + h / 2);
    for (std::size_t r = 0; r < rows; ++r) {
        // Each row's baseline is the previous row's bottom, plus a gap after the first row, plus
        // this row's tallest ascent.
        float y = bottom + (r > 0 ? row_gap : 0.0f) + row_a[r];
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
            Layout& l = cells[r][c];
            // cases sets its cells flush left in their columns; every other environment centres
            // them.
            float cx = cases ? col_x[c] : col_x[c] + (col_w[c] - l.width) / 2;
            place(block, std::move(l), cx, y);
        }
        bottom = y + row_d[r];
    }

    char32_t left = U'.', right = U'.';
    if (name == U"pmatrix")
        left = U'(', right = U')';
    else if (name == U"bmatrix")
        left = U'[', right = U']';
    else if (name == U"Bmatrix")
        left = U'{', right = U'}';
    else if (name == U"vmatrix")
        left = right = U'|';
    else if (name == U"Vmatrix")
        left = right = 0x2016;
    else if (cases)
        left = U'{';
    // Only the named variants get delimiters; cases gets a left brace only, and any other name
    // stays bare.
    if (left != U'.' || right != U'.') block = make_delim(std::move(block), left, right, size);
    return block;
}

}  // namespace quillmar::math

#include "render_pdf/renderer.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <hb.h>

#include "core/errors.hpp"
#include "core/pageclip.hpp"
#include "core/parallel.hpp"
#include "text/face.hpp"
#include "text/shape.hpp"

namespace quillmar::render_pdf {

namespace {

constexpr double MAX_IMAGE_PIXELS = 16'000'000.0;

// A glyph of a run (its index) and the range of the run's text it stands for.
struct GlyphText {
    size_t index;
    size_t start, end;
    bool shared = false;  // one of several glyphs the cluster's text is left to the writer to place
    // The range given as the glyph's extraction text (/ActualText when it differs
    // from start/end, which go to the ToUnicode map); SIZE_MAX: the same.
    size_t span_start = SIZE_MAX, span_end = SIZE_MAX;
};

// Whether a text fits one ToUnicode entry (at most 256 UTF-16 units).
bool mappable(std::string_view text) {
    size_t units = 0;
    for (unsigned char c : text) units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
    return units <= 256;
}

// Double to single precision, rounding to nearest and overflowing to infinity.
float f32(double v) {
    if (std::isnan(v) || std::fabs(v) <= FLT_MAX) return static_cast<float>(v);
    // FLT_MAX plus half an ulp: below it the value still rounds to FLT_MAX.
    return static_cast<float>(std::copysign(std::fabs(v) < 3.4028235677973366e38 ? FLT_MAX : INFINITY, v));
}

// Shortest round-trip decimal without exponent; NaN and infinities as words.
std::string shortest(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The shortest digits come from the scientific form; written out in plain
    // positional notation (1e39 as 1 and 39 zeros, not its exact binary value).
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    size_t i = 0;
    if (sci[0] == '-') out.push_back('-'), i = 1;
    size_t e = sci.find('e');
    std::string digits;
    for (size_t k = i; k < e; ++k)
        if (sci[k] != '.') digits.push_back(sci[k]);
    const int exp = std::stoi(sci.substr(e + 1));
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return out;
}

Rgb rgb(const core::Color& c) { return {c.r, c.g, c.b}; }
float opacity(const core::Color& c) { return std::min(c.a / 255.0f, 1.0f); }

Fill fill_of(const core::Color& c, core::FillRule rule) { return Fill{rgb(c), opacity(c), rule}; }

uint32_t saturate_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// Target pixels along one axis: downsample to the dpi, keep tiny images (colour
// bars) and images at least as fine as one pixel per point, upsample coarser ones.
double axis_target(double p, double target, double drawn) {
    if (p > target) return target;
    if (p < 2) return p;
    if (p < drawn) return target;
    return p;
}

// Range [a, b) of a cluster's text split among its glyphs, so that every glyph
// carries characters of its own: readers that take text from the font's map
// alone then see each character once and no glyph without text. Pushes the
// glyphs in the order their characters come; false when no split is clear.
bool split_cluster(const core::GlyphRun& run, std::span<const size_t> group, bool backward, size_t a, size_t b,
                   text::FaceRef& face, bool& face_tried, std::vector<GlyphText>& out) {
    struct Char {
        char32_t c;
        size_t pos, len;
        bool taken;
    };
    std::vector<Char> chars;
    for (size_t i = a; i < b;) {
        size_t len = 1;
        const char32_t c = text::decode_utf8(run.text, i, len);
        chars.push_back({c, i, len, false});
        i += len;
    }
    const size_t m = group.size(), n = chars.size();
    // Glyphs in the order of their characters: right-to-left runs list them backwards.
    std::vector<size_t> glyphs(group.begin(), group.end());
    if (backward) std::reverse(glyphs.begin(), glyphs.end());

    // A glyph that is the face's own glyph for one of the characters stands for it.
    if (!face_tried) {
        face_tried = true;
        face = text::try_open_face(run.font);
    }
    std::vector<size_t> match(m, SIZE_MAX);
    size_t unmatched = m;
    if (face) {
        for (size_t g = 0; g < m; ++g) {
            for (size_t k = 0; k < n; ++k) {
                hb_codepoint_t gid = 0;
                if (chars[k].taken || !hb_font_get_nominal_glyph(face->font, chars[k].c, &gid) ||
                    gid != run.glyphs[glyphs[g]].glyph_id)
                    continue;
                chars[k].taken = true;
                match[g] = k;
                --unmatched;
                break;
            }
        }
    }
    const size_t first = out.size();
    if (unmatched == 0) {
        // Characters no glyph is made from go with the glyph of the character before.
        std::vector<size_t> owner(n, SIZE_MAX);
        for (size_t g = 0; g < m; ++g) owner[match[g]] = g;
        size_t cur = SIZE_MAX;
        for (size_t k = 0; k < n; ++k) {
            if (owner[k] != SIZE_MAX) {
                cur = out.size();
                out.push_back({glyphs[owner[k]], cur == first ? a : chars[k].pos, chars[k].pos + chars[k].len});
            } else if (cur != SIZE_MAX) {
                out[cur].end = chars[k].pos + chars[k].len;
            }
        }
        return true;
    }
    // As many glyphs as characters, one for each in turn (a base and its marks
    // drawn with glyphs of their own), unless a glyph is known to stand elsewhere.
    bool in_order = m == n;
    for (size_t g = 0; g < m && in_order; ++g) in_order = match[g] == SIZE_MAX || match[g] == g;
    if (in_order) {
        for (size_t g = 0; g < m; ++g) out.push_back({glyphs[g], chars[g].pos, chars[g].pos + chars[g].len});
        return true;
    }
    // Glyphs made from several characters (conjuncts, ligatures) or from part of
    // one (a split vowel): each stretch of the characters no matched glyph stands
    // for goes to the next such glyph; glyphs beyond the stretches stand for nothing.
    std::vector<std::pair<size_t, size_t>> stretches;
    for (size_t k = 0; k < n; ++k) {
        if (chars[k].taken) continue;
        if (k > 0 && !chars[k - 1].taken) stretches.back().second = chars[k].pos + chars[k].len;
        else stretches.push_back({chars[k].pos, chars[k].pos + chars[k].len});
    }
    if (stretches.empty() || stretches.size() > unmatched) return false;
    size_t next = 0;
    for (size_t g = 0; g < m; ++g) {
        if (match[g] != SIZE_MAX) {
            const Char& c = chars[match[g]];
            out.push_back({glyphs[g], c.pos, c.pos + c.len});
        } else if (next < stretches.size()) {
            out.push_back({glyphs[g], stretches[next].first, stretches[next].second});
            ++next;
        } else {
            // Nothing, written after the glyph of the last stretch (an empty range
            // where the next glyph starts would make the writer hand it that text).
            const size_t at = stretches.back().first;
            out.push_back({glyphs[g], at, at});
        }
    }
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                     [](const GlyphText& p, const GlyphText& q) { return p.start < q.start; });
    return true;
}

// The glyphs of a run in the order they are written, each with the range of the
// run's text it stands for. Glyphs are written in the order of the text (right-
// to-left runs come in visual order, marks may be drawn before their base):
// readers that do not reorder by position then extract the text as it reads.
void glyph_texts(const core::GlyphRun& run, std::vector<GlyphText>& out) {
    const auto& src = run.glyphs;
    const size_t len = run.text.size();
    out.clear();
    out.reserve(src.size());
    bool simple = true;  // one glyph per cluster, clusters rising
    for (size_t i = 1; i < src.size() && simple; ++i) simple = src[i].cluster > src[i - 1].cluster;
    if (simple) {
        for (size_t i = 0; i < src.size(); ++i) {
            const size_t next = i + 1 < src.size() ? src[i + 1].cluster : len;
            out.push_back({i, src[i].cluster, std::min(std::max<size_t>(next, src[i].cluster), len)});
        }
        return;
    }
    bool backward = false;
    for (size_t i = 1; i < src.size() && !backward; ++i) backward = src[i].cluster < src[i - 1].cluster;
    std::vector<size_t> idx(src.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t p, size_t q) { return src[p].cluster < src[q].cluster; });
    text::FaceRef face;
    bool face_tried = false;
    for (size_t i = 0; i < idx.size();) {
        size_t j = i + 1;
        while (j < idx.size() && src[idx[j]].cluster == src[idx[i]].cluster) ++j;
        const size_t a = std::min<size_t>(src[idx[i]].cluster, len);
        const size_t b = std::max(a, std::min<size_t>(j < idx.size() ? src[idx[j]].cluster : len, len));
        const std::span<const size_t> group(idx.data() + i, j - i);
        const size_t first = out.size();
        if (group.size() == 1) {
            out.push_back({group[0], a, b});
        } else if (a != b && split_cluster(run, group, backward, a, b, face, face_tried, out)) {
            // Readers that place text by position (and read /ActualText) take the
            // cluster whole from its widest glyph, as a mark drawn away from its
            // base can land on another line there; the map keeps each glyph's own.
            size_t widest = first;
            for (size_t k = first; k < out.size(); ++k)
                if (src[out[k].index].advance > src[out[widest].index].advance) widest = k;
            for (size_t k = first; k < out.size(); ++k) {
                out[k].span_start = a;
                out[k].span_end = k == widest ? b : a;
            }
        } else {
            // No clear split: the last glyph carries the cluster's text.
            for (size_t k = 0; k < group.size(); ++k)
                out.push_back({group[k], a, k + 1 == group.size() ? b : a, true});
        }
        i = j;
    }
}

}  // namespace

std::optional<PdfPath> to_pdf_path(const core::Path& path) {
    PathBuilder b;
    b.reserve(path.size());
    for (const core::PathElement& el : path) {
        const core::Point* p = el.p;
        switch (el.tag) {
            case core::PathTag::MoveTo: b.move_to(f32(p[0].x), f32(p[0].y)); break;
            case core::PathTag::LineTo: b.line_to(f32(p[0].x), f32(p[0].y)); break;
            case core::PathTag::QuadTo: b.quad_to(f32(p[0].x), f32(p[0].y), f32(p[1].x), f32(p[1].y)); break;
            case core::PathTag::CurveTo:
                b.curve_to(f32(p[0].x), f32(p[0].y), f32(p[1].x), f32(p[1].y), f32(p[2].x), f32(p[2].y));
                break;
            case core::PathTag::ClosePath: b.close(); break;
        }
    }
    return b.finish();
}

Stroke to_pdf_stroke(const core::StrokeStyle& style) {
    Stroke s;
    s.color = rgb(style.color);
    s.opacity = opacity(style.color);
    s.width = f32(style.width);
    // The same miter limit as the raster renderer and SVG's default.
    s.miter_limit = 4.0f;
    s.cap = style.cap;
    s.join = style.join;
    s.dash = style.dash;
    return s;
}

std::pair<uint32_t, uint32_t> image_target_size(uint32_t pw, uint32_t ph, double dw, double dh, double dpi) {
    const double r = (dpi > 0 && std::isfinite(dpi)) ? dpi : 200.0;
    const double tw = axis_target(pw, dw * r / 72.0, dw);
    const double th = axis_target(ph, dh * r / 72.0, dh);
    if (pw == 0 || ph == 0 || !(std::isfinite(tw) && tw > 0 && std::isfinite(th) && th > 0)) return {pw, ph};
    double w = std::max(std::round(tw), 1.0), h = std::max(std::round(th), 1.0);
    if (w * h > MAX_IMAGE_PIXELS) {
        const double s = std::sqrt(MAX_IMAGE_PIXELS / (w * h));
        w = std::max(std::round(w * s), 1.0);
        h = std::max(std::round(h * s), 1.0);
        // With an extreme aspect ratio the short side stops at one pixel and the
        // scaling alone no longer keeps the cap; the long side gives way then.
        if (w * h > MAX_IMAGE_PIXELS) {
            if (w >= h) w = std::max(std::floor(MAX_IMAGE_PIXELS / h), 1.0);
            else h = std::max(std::floor(MAX_IMAGE_PIXELS / w), 1.0);
        }
    }
    return {saturate_u32(w), saturate_u32(h)};
}

// ---------------------------------------------------------------- nodes

void PdfRenderer::render_node(Surface& surface, const core::Node& node) {
    // Groups may nest as deep as memory allows: walk with an explicit stack.
    struct Open {
        const core::Group* group;
        size_t next;
        int pushes;
        core::Transform saved;
    };
    std::vector<Open> open;
    auto visit = [&](const core::Node& n) {
        switch (n.kind()) {
            case core::NodeKind::Path: draw_path(surface, std::get<core::PathNode>(n.v)); break;
            case core::NodeKind::Text: draw_text(surface, std::get<core::TextNode>(n.v)); break;
            case core::NodeKind::Image: draw_image(surface, std::get<core::ImageNode>(n.v)); break;
            case core::NodeKind::Markers: draw_markers(surface, std::get<core::MarkersNode>(n.v)); break;
            case core::NodeKind::Group: {
                const core::Group& g = std::get<core::Group>(n.v);
                // The raster renderer draws nothing under a matrix that is not finite.
                const core::Transform inner = g.transform.then_parent(transform);
                if (!(std::isfinite(inner.a) && std::isfinite(inner.b) && std::isfinite(inner.c) &&
                      std::isfinite(inner.d) && std::isfinite(inner.e) && std::isfinite(inner.f)))
                    break;
                open.push_back({&g, 0, enter_group(surface, g), transform});
                transform = g.transform.then_parent(transform);
                break;
            }
        }
    };
    visit(node);
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next < top.group->children.size()) {
            core::cancel_point();
            visit(top.group->children[top.next++]);  // may grow `open`
            continue;
        }
        transform = top.saved;
        for (int i = 0; i < top.pushes; ++i) surface.pop();
        open.pop_back();
    }
}

void PdfRenderer::draw_path(Surface& s, const core::PathNode& n) {
    auto path = to_pdf_path(n.path);
    if (!path) return;
    std::optional<Fill> fill;
    if (n.fill) fill = fill_of(*n.fill, n.fill_rule);
    std::optional<Stroke> stroke;
    if (n.stroke) stroke = to_pdf_stroke(*n.stroke);
    // Readers mis-draw coordinates far beyond the page: cut what lies outside a
    // box around it (the stroke's reach included), each paint on its own.
    const double reach = stroke ? 4.0 * std::fabs(n.stroke->width) * core::max_stretch(transform) : 0.0;
    // Readers place dashes in single precision: a dashed stroke is cut close to
    // the page, so the pattern is not carried far.
    const bool dashed = stroke && n.stroke->dash && !n.stroke->dash->empty();
    const core::PageBox box = core::page_box(page_width, page_height, reach, dashed ? 0.0 : 1e5);
    if (core::path_inside(n.path, transform, box)) {
        s.draw_path(*path, fill ? &*fill : nullptr, stroke ? &*stroke : nullptr);
        return;
    }
    if (fill)
        if (auto cut = to_pdf_path(core::cut_for_fill(n.path, transform, box))) s.draw_path(*cut, &*fill, nullptr);
    if (!stroke) return;
    const auto& dash = n.stroke->dash;
    if (!dash || dash->empty()) {
        if (auto cut = to_pdf_path(core::cut_for_stroke(n.path, transform, box))) s.draw_path(*cut, nullptr, &*stroke);
        return;
    }
    // Each piece carries on the dash pattern where it stood on the full path.
    std::vector<double> starts;
    const std::vector<core::Path> pieces = core::split_at_moves(core::cut_for_stroke(n.path, transform, box, &starts));
    for (std::size_t i = 0; i < pieces.size() && i < starts.size(); ++i) {
        Stroke piece = *stroke;
        piece.dash_phase = f32(core::dash_offset(*dash, starts[i]));
        if (auto cut = to_pdf_path(pieces[i])) s.draw_path(*cut, nullptr, &piece);
    }
}

void PdfRenderer::draw_text(Surface& s, const core::TextNode& n) {
    const Fill fill = fill_of(n.color, core::FillRule::NonZero);
    const float x = f32(n.x), y = f32(n.y);
    std::vector<PdfGlyph> glyphs;
    // Scratch kept between calls: labels are many and short.
    thread_local std::vector<GlyphText> order;
    thread_local std::vector<size_t> copy_of;
    thread_local std::vector<std::optional<std::string_view>> map_texts;
    for (const core::GlyphRun& run : n.runs) {
        if (run.glyphs.empty()) continue;
        const std::pair<const void*, uint32_t> key{run.font.data.get(), run.font.index};
        FontCopies& copies = fonts[key];
        auto add_copy = [&] {
            auto id = doc_.create_font(run.font.data, run.font.index);
            if (!id) throw core::InternalError("invalid font data");
            copies.ids.push_back(*id);
            copies.slots.emplace_back();
        };
        if (copies.ids.empty()) add_copy();
        const float size = run.size;
        const auto& src = run.glyphs;
        glyph_texts(run, order);

        // A font's ToUnicode map holds one text per glyph: a glyph standing for
        // another text than the one mapped goes to a copy of the font that maps
        // it to that text (or has it free), so every reader finds it in the map.
        copy_of.assign(order.size(), 0);
        const size_t len = run.text.size();
        for (size_t i = 0; i < order.size(); ++i) {
            const GlyphText& t = order[i];
            const uint16_t gid = src[t.index].glyph_id;
            const size_t a = std::min(t.start, len), b = std::min(std::max(t.end, a), len);
            const std::string_view text = std::string_view(run.text).substr(a, b - a);
            if (t.shared || text.empty() || !mappable(text)) {
                // The writer picks which glyph of a shared cluster carries the
                // text: keep these on the font itself and its map entries taken.
                if (t.shared) {
                    auto& slots = copies.slots[0];
                    if (gid >= slots.size()) slots.resize(gid + 1u, 0);
                    if (slots[gid] == 0) slots[gid] = FontCopies::TAKEN;
                }
                continue;
            }
            size_t c = 0;
            for (;; ++c) {
                if (c == copies.ids.size()) add_copy();
                auto& slots = copies.slots[c];
                if (gid >= slots.size()) slots.resize(gid + 1u, 0);
                const uint32_t v = slots[gid];
                if (v == 0) {
                    copies.mapped.emplace_back(text);
                    slots[gid] = static_cast<uint32_t>(copies.mapped.size());
                    break;
                }
                if (v != FontCopies::TAKEN && copies.mapped[v - 1] == text) break;
            }
            copy_of[i] = c;
        }

        for (size_t i = 0; i < order.size();) {
            size_t j = i + 1;
            while (j < order.size() && copy_of[j] == copy_of[i]) ++j;
            glyphs.resize(j - i);
            map_texts.assign(j - i, std::nullopt);
            bool mapped_apart = false;
            float pen = 0;
            for (size_t k = i; k < j; ++k) {
                const GlyphText& t = order[k];
                const core::PositionedGlyph& g = src[t.index];
                PdfGlyph& o = glyphs[k - i];
                o.id = g.glyph_id;
                o.x_advance = g.advance / size;
                o.x_offset = (g.x - pen) / size;
                o.y_offset = -g.y / size;
                o.y_advance = 0;
                o.text_start = t.start;
                o.text_end = t.end;
                if (t.span_start != SIZE_MAX && (t.span_start != t.start || t.span_end != t.end)) {
                    o.text_start = t.span_start;
                    o.text_end = t.span_end;
                    const size_t a = std::min(t.start, len), b = std::min(std::max(t.end, a), len);
                    map_texts[k - i] = std::string_view(run.text).substr(a, b - a);
                    mapped_apart = true;
                }
                pen += g.advance;
            }
            if (mapped_apart) set_map_texts(&map_texts);
            s.draw_glyphs(x, y, copies.ids[copy_of[i]], size, glyphs, run.text, fill);
            set_map_texts(nullptr);
            i = j;
        }
    }
}

void PdfRenderer::draw_image(Surface& s, const core::ImageNode& n) {
    const core::ImageData& img = n.data;
    if (!img.drawable() || img.width == 0 || img.height == 0) return;
    const double left = std::fmin(n.x0, n.x1), right = std::fmax(n.x0, n.x1);
    const double top = std::fmin(n.y0, n.y1), bottom = std::fmax(n.y0, n.y1);
    const double w = right - left, h = bottom - top;
    const float wf = f32(w), hf = f32(h);
    // Nothing would be drawn: do not embed the pixels either.
    if (!(std::isfinite(wf) && wf > 0 && std::isfinite(hf) && hf > 0)) return;

    const core::Transform& t = transform;
    const double dw = std::hypot(t.a * w, t.b * w), dh = std::hypot(t.c * h, t.d * h);
    auto [tw, th] = image_target_size(img.width, img.height, dw, dh, dpi);

    XObjectId id;
    if (tw != img.width || th != img.height) {
        core::ImageData scaled = img.resampled_to(tw, th);
        if (scaled.drawable() && scaled.width > 0 && scaled.height > 0)
            id = doc_.create_image(*scaled.pixels, scaled.width, scaled.height);
        else
            id = doc_.create_image(*img.pixels, img.width, img.height);
    } else {
        id = doc_.create_image(*img.pixels, img.width, img.height);
    }
    s.push_transform(Matrix::translate(f32(left), f32(top)));
    s.draw_image(id, wf, hf);
    s.pop();
}

void PdfRenderer::draw_markers(Surface& s, const core::MarkersNode& n) {
    auto shape = to_pdf_path(n.shape);
    if (!shape || n.centers.empty()) return;
    std::optional<Stroke> stroke;
    if (n.stroke) stroke = to_pdf_stroke(*n.stroke);
    const Stroke* st = stroke ? &*stroke : nullptr;
    // Markers far off the page are left out: none of them can show.
    const double width = n.stroke && std::isfinite(n.stroke->width) ? std::fabs(n.stroke->width) : 0.0;
    const double reach = (core::path_extent(n.shape) + 4.0 * width) * core::max_stretch(transform);
    const core::PageBox box = core::page_box(page_width, page_height, reach);
    const auto shown = [&](const core::Point& c) { return core::point_inside(c, transform, box); };
    if (!n.colors) {
        if (!n.fill && !stroke) return;
        std::optional<Fill> fill;
        if (n.fill) fill = fill_of(*n.fill, n.fill_rule);
        // The outline is written once and placed at every centre.
        auto form = doc_.begin_form();
        form->draw_path(*shape, fill ? &*fill : nullptr, st);
        const XObjectId id = doc_.finish_form(*form);
        for (const core::Point& c : n.centers) {
            if (!shown(c)) continue;
            s.push_transform(Matrix::translate(f32(c.x), f32(c.y)));
            s.draw_form(id);
            s.pop();
        }
    } else {
        const auto& colors = *n.colors;
        const size_t count = std::min(n.centers.size(), colors.size());
        // Every marker repeats the outline: its number text is written once.
        const std::string text = Surface::path_text(*shape);
        // a placement, a colour and the paint operator besides the outline
        s.reserve(count, text.size() + 64);
        for (size_t i = 0; i < count; ++i) {
            if (!shown(n.centers[i])) continue;
            const Fill fill = fill_of(colors[i], n.fill_rule);
            s.push_transform(Matrix::translate(f32(n.centers[i].x), f32(n.centers[i].y)));
            s.draw_path(*shape, text, &fill, st);
            s.pop();
        }
    }
}

int PdfRenderer::enter_group(Surface& s, const core::Group& g) {
    const core::Transform& m = g.transform;
    int pushes = 0;
    if (!(m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.e == 0 && m.f == 0)) {
        s.push_transform(Matrix{f32(m.a), f32(m.b), f32(m.c), f32(m.d), f32(m.e), f32(m.f)});
        ++pushes;
    }
    if (g.clip) {
        if (auto clip = to_pdf_path(g.clip->path)) {
            const core::Transform inner = g.transform.then_parent(transform);
            const core::PageBox box = core::page_box(page_width, page_height, 0.0);
            if (!core::path_inside(g.clip->path, inner, box)) {
                core::Path cut = core::cut_for_fill(g.clip->path, inner, box);
                // Nothing of it near the page: an empty region, which clips everything.
                if (cut.empty())
                    cut = {core::PathElement::move_to(0, 0), core::PathElement::line_to(0, 0),
                           core::PathElement::close()};
                clip = to_pdf_path(cut);
            }
            if (clip) {
                s.push_clip(*clip, g.clip->fill_rule);
                ++pushes;
            }
        }
    }
    if (g.opacity < 1.0f) {
        s.push_opacity(g.opacity);
        ++pushes;
    }
    return pushes;
}

// ---------------------------------------------------------------- entry points

std::optional<std::string> render_into(Document& document, const core::Scene& scene,
                                       const std::optional<std::string>& alt, double dpi) {
    const float w = f32(scene.width), h = f32(scene.height);
    if (!(w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h)))
        return "figure size must be positive, got " + shortest(scene.width) + " x " + shortest(scene.height) + " pt";
    Surface& page = document.start_page(w, h);
    PdfRenderer renderer(document, dpi);
    renderer.page_width = w;
    renderer.page_height = h;
    int mcid = -1;
    if (alt) mcid = page.begin_figure();
    for (const core::Node& node : scene.root) {
        core::cancel_point();
        renderer.render_node(page, node);
    }
    if (alt) {
        page.end_marked();
        document.set_figure(*alt, mcid);
    }
    document.finish_page();
    return std::nullopt;
}

std::string to_pdf(const core::Scene& scene, const PdfOptions& options) {
    try {
        Document doc;
        std::optional<std::string> alt;
        if (options.tagged) alt = options.alt.value_or("figure");
        if (auto err = render_into(doc, scene, alt, options.dpi)) throw core::ValueError(*err);
        if (options.tagged) doc.set_metadata(Metadata{options.title, "en", "quillmar"});
        return doc.finish();
    } catch (const WriterError& e) {
        throw core::ValueError(std::string("PDF serialization failed: ") + e.what());
    }
}

}  // namespace quillmar::render_pdf

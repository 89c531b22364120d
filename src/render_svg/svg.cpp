/*
 * Writes a core::Scene as one SVG document string. to_svg first gathers fonts into @font-face
 * rules, then feeds each root node to an SvgWriter. The writer appends drawn elements to body and
 * shared definitions (marker shapes, clip paths) to defs, numbering their ids with running
 * counters, and the document is joined from head, style, defs and body at the end. The writer
 * holds the current transform together with the digit count its stretch needs, and render_node
 * saves and restores that pair around each group. Geometry is checked against a box around the
 * page and cut or left out when it lies beyond.
 */
#include "render_svg/svg.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "codec/base64.hpp"
#include "core/parallel.hpp"
#include "codec/png.hpp"
#include "core/pageclip.hpp"
#include "render_svg/format.hpp"
#include "render_svg/text.hpp"

namespace quillmar::render_svg {

using core::Group;
using core::Node;

namespace {

// Largest embedded raster, in pixels.
constexpr double MAX_EMBED_PIXELS = 16000000.0;

// Depth-first visit of every node under `nodes`, groups before their children,
// without recursion (groups may nest as deep as memory allows).
template <class F>
void walk(const std::vector<Node>& nodes, F&& visit) {
    // Each frame is one list plus the index of its next node. The index moves past a group before
    // the group's children are pushed, so that list resumes after the group once the children are
    // done.
    struct Frame {
        const std::vector<Node>* list;
        std::size_t next;
    };
    std::vector<Frame> stack{{&nodes, 0}};
    while (!stack.empty()) {
        // f is a reference into stack and is used only before the push that could reallocate it.
        Frame& f = stack.back();
        if (f.next == f.list->size()) {
            stack.pop_back();
            continue;
        }
        const Node& n = (*f.list)[f.next++];
        visit(n);
        if (auto* g = std::get_if<Group>(&n.v)) stack.push_back({&g->children, 0});
    }
}

// Each number is followed by a space; append_path_data trims the last one.
void append_point(std::string& out, const core::Point& p, int digits) {
    append_fixed(out, p.x, digits);
    out += ' ';
    append_fixed(out, p.y, digits);
    out += ' ';
}

// Below this a double stays finite in single precision (FLT_MAX plus half an ulp).
constexpr double FLOAT_LIMIT = 3.4028235677973366e38;

// Every coordinate survives the renderers' conversion to single precision.
// A path that does not is left out by the raster renderer, so it is here too.
bool fits_float(const core::Point& p) { return std::fabs(p.x) < FLOAT_LIMIT && std::fabs(p.y) < FLOAT_LIMIT; }

// NaN fails the comparison in fits_float, so it counts as not fitting, like infinities.
bool fits_float(const core::Path& path) {
    for (const core::PathElement& e : path)
        for (int i = 0; i < e.npoints(); ++i)
            if (!fits_float(e.p[i])) return false;
    return true;
}

// Something to draw after the first move (a clip of moves alone clips nothing).
bool draws(const core::Path& path) {
    // Only LineTo, QuadTo and CurveTo count; MoveTo and ClosePath alone draw nothing.
    for (const core::PathElement& e : path)
        if (e.tag == core::PathTag::LineTo || e.tag == core::PathTag::QuadTo || e.tag == core::PathTag::CurveTo)
            return true;
    return false;
}

// A width the raster and PDF renderers stroke with.
bool strokes(const core::StrokeStyle& s) { return std::isfinite(s.width) && s.width >= 0; }

// An empty clip region: a zero-area path that every reader accepts.
core::Path empty_region() {
    // Its line_to makes draws() true, yet it encloses no area, so a clip made of it hides
    // everything.
    return {core::PathElement::move_to(0, 0), core::PathElement::line_to(0, 0), core::PathElement::close()};
}

}  // namespace

// Unknown ids give nullptr. The pointer refers into entries and stays valid only until entries
// grows.
const std::string* FontList::family(FontId id) const {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &entries[it->second].family;
}

// Fonts are keyed by the address of their data, so runs sharing one buffer share one face.
// Families are numbered in order of first use (QuillmarFont0, QuillmarFont1 and so on), and each
// face embeds the whole font as base64 TrueType.
void collect_fonts(const std::vector<Node>& nodes, FontList& fonts, std::string& style) {
    walk(nodes, [&](const Node& n) {
        auto* t = std::get_if<core::TextNode>(&n.v);
        if (!t) return;
        for (const core::GlyphRun& run : t->runs) {
            FontId id = run.font.data.get();
            if (fonts.index.count(id)) continue;
            std::string family = "QuillmarFont";
            append_decimal(family, fonts.entries.size());
            const auto* bytes = run.font.data.get();
            style += "@font-face{font-family:'";
            style += family;
            style += "';src:url(data:font/ttf;base64,";
            // Null font data still gets a face, with an empty data URL.
            if (bytes) style += codec::base64(bytes->data(), bytes->size());
            style += ") format('truetype');}\n";
            fonts.index.emplace(id, fonts.entries.size());
            fonts.entries.push_back({id, std::move(family)});
        }
    });
}

// Each tag letter is followed by its points; ClosePath writes Z and skips the point loop. Only
// spaces appended after start are trimmed, so earlier text in out is untouched. MoveTo(0,0),
// LineTo(1,2), Close at 3 digits gives M0.000 0.000 L1.000 2.000 Z.
void append_path_data(std::string& out, const core::Path& path, int digits) {
    const std::size_t start = out.size();
    for (const core::PathElement& e : path) {
        switch (e.tag) {
            case core::PathTag::MoveTo:
                out += 'M';
                break;
            case core::PathTag::LineTo:
                out += 'L';
                break;
            case core::PathTag::QuadTo:
                out += 'Q';
                break;
            case core::PathTag::CurveTo:
                out += 'C';
                break;
            case core::PathTag::ClosePath:
                out += "Z ";
                continue;
        }
        for (int i = 0; i < e.npoints(); ++i) append_point(out, e.p[i], digits);
    }
    while (out.size() > start && out.back() == ' ') out.pop_back();
}

// Calls append_path_data without a digit count, so its default count applies.
std::string path_data(const core::Path& path) {
    std::string s;
    append_path_data(s, path);
    return s;
}

// The target is the size the image covers at dpi, with 200 used when dpi is not a positive finite
// number. A source no larger than that keeps its own size when it has at least a pixel per point
// or fewer than two pixels. At 200 dpi on 100 pt, 1000 px becomes 278, 150 px stays 150 and 50 px
// rises to 278.
EmbedSize embed_size(uint32_t pw, uint32_t ph, double w_pt, double h_pt, double dpi) {
    const double d = std::isfinite(dpi) && dpi > 0 ? dpi : 200.0;
    // No upsampling for an image that already has a pixel per point or is a
    // single pixel across.
    const auto target = [d](double px, double pt) {
        double t = pt * d / 72.0;
        if (!(px > t) && (px < 2 || px >= pt)) t = px;
        return t;
    };
    const double tw = target(pw, w_pt), th = target(ph, h_pt);
    // Zero pixel sides, or a target that is zero, negative or not finite, return the source size
    // unchanged.
    if (pw == 0 || ph == 0 || !(std::isfinite(tw) && tw > 0 && std::isfinite(th) && th > 0)) return {pw, ph};
    double W = std::max(std::round(tw), 1.0), H = std::max(std::round(th), 1.0);
    // Over the cap, both sides shrink by one factor: 8000 x 8000 (64e6 pixels) gives k = 0.5 and
    // 4000 x 4000.
    if (W * H > MAX_EMBED_PIXELS) {
        const double k = std::sqrt(MAX_EMBED_PIXELS / (W * H));
        W = std::max(std::round(W * k), 1.0);
        H = std::max(std::round(H * k), 1.0);
        // A side pushed up to one pixel leaves the other over the cap: limit it too.
        if (W * H > MAX_EMBED_PIXELS) {
            if (H == 1.0)
                W = MAX_EMBED_PIXELS;
            else if (W == 1.0)
                H = MAX_EMBED_PIXELS;
        }
    }
    // Clamping keeps the cast within the range of uint32_t.
    const auto u32 = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0)); };
    return {u32(W), u32(H)};
}

// Colour and width are always written, and opacity only below 255. Any cap or join other than
// round, square or bevel writes nothing, which leaves SVG's defaults of butt and miter.
void SvgWriter::write_stroke(const core::StrokeStyle& s, bool dashes, double dash_offset) {
    body += " stroke=\"";
    append_hex(body, s.color);
    body += "\" stroke-width=\"";
    append_fixed(body, s.width, digits);
    body += '"';
    if (s.color.a != 255) {
        body += " stroke-opacity=\"";
        append_alpha(body, s.color.a);
        body += '"';
    }
    if (s.cap == core::LineCap::Round)
        body += " stroke-linecap=\"round\"";
    else if (s.cap == core::LineCap::Square)
        body += " stroke-linecap=\"square\"";
    if (s.join == core::LineJoin::Round)
        body += " stroke-linejoin=\"round\"";
    else if (s.join == core::LineJoin::Bevel)
        body += " stroke-linejoin=\"bevel\"";
    // Markers pass dashes = false, so marker strokes are solid. The offset is written only when
    // nonzero, since zero is the SVG default.
    if (dashes && s.dash) {
        body += " stroke-dasharray=\"";
        bool first = true;
        for (float v : *s.dash) {
            if (!first) body += ',';
            first = false;
            append_fixed(body, v, digits);
        }
        body += '"';
        if (dash_offset != 0) {
            body += " stroke-dashoffset=\"";
            append_fixed(body, dash_offset, digits);
            body += '"';
        }
    }
}

// The digit count follows the transform's stretch, so both change together here.
void SvgWriter::set_transform(const core::Transform& t) {
    transform = t;
    digits = digits_for_stretch(core::max_stretch(t));
}

void SvgWriter::write_path(const core::PathNode& n) {
    // A path with any coordinate beyond single precision is dropped whole.
    if (!fits_float(n.path)) return;
    const bool fill = n.fill.has_value();
    const bool stroke = n.stroke && strokes(*n.stroke);
    // Geometry far off the page is cut to a box around it, on the page's scale.
    const double stretch = core::max_stretch(transform);
    // The box is widened by four stroke widths scaled to page units; a path that is only filled
    // gets no widening.
    const double reach = stroke ? 4.0 * n.stroke->width * stretch : 0.0;
    // PDF readers place dashes in single precision: a dashed stroke is cut close
    // to the page, so the pattern is not carried far, here as in PDF.
    const bool dashed = stroke && n.stroke->dash && !n.stroke->dash->empty();
    const core::PageBox box = core::page_box(page_width, page_height, reach, dashed ? 0.0 : 1e5);
    // A path wholly inside the box is written once, with fill and stroke together. Otherwise fill
    // and stroke become separate elements, each made from its own cut, and an empty cut writes
    // nothing.
    if (core::path_inside(n.path, transform, box)) {
        write_path_element(n, n.path, fill, stroke);
        return;
    }
    if (fill) {
        const core::Path cut = core::cut_for_fill(n.path, transform, box);
        if (!cut.empty()) write_path_element(n, cut, true, false);
    }
    if (stroke) {
        const auto& dash = n.stroke->dash;
        if (!dash || dash->empty()) {
            const core::Path cut = core::cut_for_stroke(n.path, transform, box);
            if (!cut.empty()) write_path_element(n, cut, false, true);
            return;
        }
        // Each piece carries on the dash pattern where it stood on the full path.
        std::vector<double> starts;
        const core::Path cut = core::cut_for_stroke(n.path, transform, box, &starts);
        const std::vector<core::Path> pieces = core::split_at_moves(cut);
        // starts holds one dash start per piece; the loop stops at the shorter of the two lists.
        for (std::size_t i = 0; i < pieces.size() && i < starts.size(); ++i)
            write_path_element(n, pieces[i], false, true, core::dash_offset(*dash, starts[i]));
    }
}

void SvgWriter::write_path_element(const core::PathNode& n, const core::Path& path, bool fill, bool stroke,
                                   double dash_offset) {
    body += "<path d=\"";
    append_path_data(body, path, digits);
    body += "\" fill=\"";
    // fill="none" and stroke="none" are written out, so the element takes neither SVG's default
    // black fill nor a value from an enclosing group.
    if (fill)
        append_hex(body, *n.fill);
    else
        body += "none";
    body += '"';
    if (fill && n.fill->a != 255) {
        body += " fill-opacity=\"";
        append_alpha(body, n.fill->a);
        body += '"';
    }
    if (n.fill_rule == core::FillRule::EvenOdd) body += " fill-rule=\"evenodd\"";
    if (stroke)
        write_stroke(*n.stroke, true, dash_offset);
    else
        body += " stroke=\"none\"";
    body += "/>\n";
}

void SvgWriter::write_text(const core::TextNode& n) {
    write_text_node(body, n, fonts);
}

void SvgWriter::write_image(const core::ImageNode& n) {
    const core::ImageData& img = n.data;
    // Nothing to show, and no PNG can be made of it; renderers skip these too.
    if (img.width == 0 || img.height == 0 || !img.drawable()) return;
    // The rectangle is normalised from its two corners. w_pt and h_pt are the lengths of its edges
    // under the linear part of the transform: w = 100 with a = 2 and b = 0 gives 200 pt.
    const double x = std::fmin(n.x0, n.x1), y = std::fmin(n.y0, n.y1);
    const double w = std::fmax(n.x0, n.x1) - x, h = std::fmax(n.y0, n.y1) - y;
    const core::Transform& t = transform;
    const double w_pt = std::sqrt((w * t.a) * (w * t.a) + (w * t.b) * (w * t.b));
    const double h_pt = std::sqrt((h * t.c) * (h * t.c) + (h * t.d) * (h * t.d));
    const EmbedSize size = embed_size(img.width, img.height, w_pt, h_pt, dpi);

    std::vector<uint8_t> png;
    // The image is resampled only when embed_size chose a different size.
    if (size.width != img.width || size.height != img.height) {
        const core::ImageData r = img.resampled_to(size.width, size.height);
        png = codec::encode_png_plain(r.pixels->data(), r.pixels->size(), r.width, r.height);
    } else {
        png = codec::encode_png_plain(img.pixels->data(), img.pixels->size(), img.width, img.height);
    }
    body += "<image x=\"";
    append_fixed(body, x, digits);
    body += "\" y=\"";
    append_fixed(body, y, digits);
    body += "\" width=\"";
    append_fixed(body, w, digits);
    body += "\" height=\"";
    append_fixed(body, h, digits);
    // preserveAspectRatio none stretches the pixels to fill the rectangle exactly.
    body += "\" preserveAspectRatio=\"none\" xlink:href=\"data:image/png;base64,";
    body += codec::base64(png.data(), png.size());
    body += "\"/>\n";
}

void SvgWriter::write_markers(const core::MarkersNode& n) {
    if (n.centers.empty() || !fits_float(n.shape)) return;
    // The shape is defined once in defs under a fresh id (m0, m1 and so on). Each shown centre
    // becomes a use element inside a group that carries the shared fill and stroke.
    std::string id = "m";
    append_decimal(id, marker_counter++);
    defs += "<path id=\"";
    defs += id;
    defs += "\" d=\"";
    append_path_data(defs, n.shape, digits);
    defs += "\"/>\n";

    body += "<g";
    if (n.fill) {
        body += " fill=\"";
        append_hex(body, *n.fill);
        body += '"';
        // With a colour per marker, an opaque marker writes no opacity of its
        // own and would take the group's: the group then has none.
        if (n.fill->a != 255 && !n.colors) {
            body += " fill-opacity=\"";
            append_alpha(body, n.fill->a);
            body += '"';
        }
    } else {
        body += " fill=\"none\"";
    }
    if (n.fill_rule == core::FillRule::EvenOdd) body += " fill-rule=\"evenodd\"";
    if (n.stroke && strokes(*n.stroke))
        write_stroke(*n.stroke, false);
    else
        body += " stroke=\"none\"";
    body += ">\n";

    // Markers far off the page are left out: none of them can show.
    const double stretch = core::max_stretch(transform);
    const double width = n.stroke && strokes(*n.stroke) ? n.stroke->width : 0.0;
    // The box is widened by the shape's extent plus four stroke widths, scaled to the page, so a
    // marker is dropped only when no part of it could reach the page.
    const double reach = (core::path_extent(n.shape) + 4.0 * width) * stretch;
    const core::PageBox box = core::page_box(page_width, page_height, reach);
    const auto shown = [&](const core::Point& c) { return fits_float(c) && core::point_inside(c, transform, box); };
    const auto use_head = [&](const core::Point& c) {
        body += "<use xlink:href=\"#";
        body += id;
        body += "\" x=\"";
        append_fixed(body, c.x, digits);
        body += "\" y=\"";
        append_fixed(body, c.y, digits);
        body += '"';
    };
    if (!n.colors) {
        for (const core::Point& c : n.centers) {
            if (!shown(c)) continue;
            use_head(c);
            body += "/>\n";
        }
    } else {
        // With per-marker colours, centres past the end of the colour list are not written.
        const std::size_t count = std::min(n.centers.size(), n.colors->size());
        for (std::size_t i = 0; i < count; ++i) {
            const core::Color col = (*n.colors)[i];
            if (!shown(n.centers[i])) continue;
            use_head(n.centers[i]);
            body += " fill=\"";
            append_hex(body, col);
            body += '"';
            if (col.a != 255) {
                body += " fill-opacity=\"";
                append_alpha(body, col.a);
                body += '"';
            }
            body += "/>\n";
        }
    }
    body += "</g>\n";
}

void SvgWriter::open_group(const Group& g) {
    body += "<g";
    const core::Transform& m = g.transform;
    // The identity matrix writes no transform attribute, and an opacity of 1 or more writes
    // nothing.
    if (!(m.a == 1 && m.b == 0 && m.c == 0 && m.d == 1 && m.e == 0 && m.f == 0)) {
        body += " transform=\"matrix(";
        // The linear part multiplies everything inside: written exactly. The
        // offset moves the group by the parent's stretch at most.
        const double v[6] = {m.a, m.b, m.c, m.d, m.e, m.f};
        for (int i = 0; i < 6; ++i) {
            if (i) body += ',';
            if (i < 4)
                append_exact(body, v[i]);
            else
                append_fixed(body, v[i], digits);
        }
        body += ")\"";
    }
    if (g.opacity < 1.0f) {
        body += " opacity=\"";
        append_fixed3(body, g.opacity);
        body += '"';
    }
    // A clip the raster renderer cannot use (non-finite, or nothing after the
    // first move) clips nothing there, so it is not written.
    if (g.clip && fits_float(g.clip->path) && draws(g.clip->path)) {
        // transform still holds the parent's matrix here, because render_node calls set_transform
        // only after open_group; inner maps the clip's coordinates to the page.
        const core::Transform inner = g.transform.then_parent(transform);
        const int inner_digits = digits_for_stretch(core::max_stretch(inner));
        const core::PageBox box = core::page_box(page_width, page_height, 0.0);
        std::optional<core::Path> cut;
        // A clip reaching outside the box is cut to it. A cut that leaves nothing becomes
        // empty_region, so the group is still clipped away rather than left unclipped.
        if (!core::path_inside(g.clip->path, inner, box)) {
            cut = core::cut_for_fill(g.clip->path, inner, box);
            if (cut->empty()) cut = empty_region();
        }
        std::string id = "clip";
        append_decimal(id, clip_counter++);
        defs += "<clipPath id=\"";
        defs += id;
        defs += "\" clipPathUnits=\"userSpaceOnUse\"><path d=\"";
        // The clip path lies in the group's own coordinates, so its digit count comes from inner,
        // not from the writer's current transform.
        append_path_data(defs, cut ? *cut : g.clip->path, inner_digits);
        defs += '"';
        if (g.clip->fill_rule == core::FillRule::EvenOdd) defs += " clip-rule=\"evenodd\"";
        defs += "/></clipPath>\n";
        body += " clip-path=\"url(#";
        body += id;
        body += ")\"";
    }
    body += ">\n";
}

void SvgWriter::render_node(const Node& node) {
    // Open groups, each with the transform to restore when it closes.
    struct Frame {
        const Group* group;
        std::size_t next;
        core::Transform saved;
    };
    std::vector<Frame> stack;
    const auto visit = [&](const Node& n) {
        switch (n.kind()) {
            case core::NodeKind::Path:
                write_path(std::get<core::PathNode>(n.v));
                break;
            case core::NodeKind::Text:
                write_text(std::get<core::TextNode>(n.v));
                break;
            case core::NodeKind::Image:
                write_image(std::get<core::ImageNode>(n.v));
                break;
            case core::NodeKind::Markers:
                write_markers(std::get<core::MarkersNode>(n.v));
                break;
            case core::NodeKind::Group: {
                const Group& g = std::get<Group>(n.v);
                // The raster renderer draws nothing under a matrix that is not finite.
                const core::Transform inner = g.transform.then_parent(transform);
                // A group whose combined matrix is not finite writes nothing, children included,
                // because it is never pushed.
                if (!(std::isfinite(inner.a) && std::isfinite(inner.b) && std::isfinite(inner.c) &&
                      std::isfinite(inner.d) && std::isfinite(inner.e) && std::isfinite(inner.f)))
                    break;
                open_group(g);
                // saved is the parent's transform, restored when the group closes.
                stack.push_back({&g, 0, transform});
                set_transform(g.transform.then_parent(transform));
                break;
            }
        }
    };
    visit(node);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.group->children.size()) {
            // Cancellation is checked before each child.
            core::cancel_point();
            visit(f.group->children[f.next++]);  // may grow the stack: f is not used after
        } else {
            // Restoring before the close tag means the nodes after the group are written at the
            // parent's scale.
            set_transform(f.saved);
            body += "</g>\n";
            stack.pop_back();
        }
    }
}

std::string to_svg(const core::Scene& scene, double dpi, bool subset_fonts) {
    FontList fonts;
    std::string style;
    // subset_fonts chooses collect_subset_fonts over collect_fonts. Either way, w.fonts points at
    // this local list, which outlives the rendering loop.
    if (subset_fonts)
        collect_subset_fonts(scene.root, fonts, style);
    else
        collect_fonts(scene.root, fonts, style);

    SvgWriter w;
    w.fonts = &fonts;
    w.dpi = dpi;
    w.page_width = scene.width;
    w.page_height = scene.height;
    for (const Node& n : scene.root) {
        core::cancel_point();
        w.render_node(n);
    }

    std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"";
    // Width and height are given in points and the viewBox uses the same numbers, so one user unit
    // is one point.
    append_shortest(head, scene.width);
    head += "pt\" height=\"";
    append_shortest(head, scene.height);
    head += "pt\" viewBox=\"0 0 ";
    append_shortest(head, scene.width);
    head += ' ';
    append_shortest(head, scene.height);
    head += "\">\n";

    std::string out;
    // The 64 extra bytes cover the fixed wrapper tags added below.
    out.reserve(head.size() + style.size() + w.defs.size() + w.body.size() + 64);
    out += head;
    // A defs block is written only when there are font faces or definitions.
    if (!style.empty() || !w.defs.empty()) {
        out += "<defs>";
        if (!style.empty()) {
            out += "<style type=\"text/css\">\n";
            out += style;
            out += "</style>";
        }
        out += w.defs;
        out += "</defs>\n";
    }
    out += w.body;
    out += "</svg>\n";
    return out;
}

}  // namespace quillmar::render_svg

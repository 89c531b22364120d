#include "render_pdf/document.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "codec/png.hpp"
#include "codec/zstream.hpp"
#include "core/parallel.hpp"

namespace quillmar::render_pdf {

// ---------------------------------------------------------------- paths

void PathBuilder::move_to(float x, float y) {
    if (!p_.verbs.empty() && p_.verbs.back() == PdfPath::Move) {
        p_.pts[p_.pts.size() - 2] = x;
        p_.pts[p_.pts.size() - 1] = y;
    } else {
        p_.verbs.push_back(PdfPath::Move);
        p_.pts.push_back(x);
        p_.pts.push_back(y);
    }
    start_x_ = cur_x_ = x;
    start_y_ = cur_y_ = y;
    move_required_ = false;
}

void PathBuilder::reserve(size_t elements) {
    p_.verbs.reserve(elements);
    p_.pts.reserve(2 * elements);
}

void PathBuilder::inject_move() {
    if (move_required_) move_to(start_x_, start_y_);
}

void PathBuilder::line_to(float x, float y) {
    inject_move();
    p_.verbs.push_back(PdfPath::Line);
    p_.pts.push_back(x);
    p_.pts.push_back(y);
    cur_x_ = x;
    cur_y_ = y;
}

void PathBuilder::quad_to(float cx, float cy, float x, float y) {
    inject_move();
    // PDF has only cubics: the same curve with control points 2/3 of the way to
    // the quadratic's control point.
    const float t = 2.0f / 3.0f;
    curve_to(cur_x_ + t * (cx - cur_x_), cur_y_ + t * (cy - cur_y_), x + t * (cx - x), y + t * (cy - y), x, y);
}

void PathBuilder::curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    inject_move();
    p_.verbs.push_back(PdfPath::Cubic);
    p_.pts.insert(p_.pts.end(), {c1x, c1y, c2x, c2y, x, y});
    cur_x_ = x;
    cur_y_ = y;
}

void PathBuilder::close() {
    if (!p_.verbs.empty() && p_.verbs.back() != PdfPath::Close) p_.verbs.push_back(PdfPath::Close);
    move_required_ = true;
    cur_x_ = start_x_;
    cur_y_ = start_y_;
}

std::optional<PdfPath> PathBuilder::finish() {
    if (p_.verbs.size() < 2) return std::nullopt;
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (size_t i = 0; i + 1 < p_.pts.size(); i += 2) {
        float x = p_.pts[i], y = p_.pts[i + 1];
        if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    if (!(x0 <= x1 && y0 <= y1)) return std::nullopt;
    p_.x0 = x0, p_.y0 = y0, p_.x1 = x1, p_.y1 = y1;
    return std::move(p_);
}

// ---------------------------------------------------------------- surface state

namespace {

struct Affine {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // m applied first, then this.
    Affine pre(const Matrix& m) const {
        return {a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d,
                b * m.c + d * m.d, a * m.e + c * m.f + e, b * m.e + d * m.f + f};
    }
    void apply(double x, double y, double& ox, double& oy) const {
        ox = a * x + c * y + e;
        oy = b * x + d * y + f;
    }
};

// Quantised alpha for state comparison and ExtGState sharing.
int alpha_key(float a) {
    if (!(a > 0)) return 0;
    if (a >= 1) return 10000;
    return static_cast<int>(std::lround(a * 10000.0));
}

void put_rgb(std::string& out, const Rgb& c) {
    put_unit(out, c.r / 255.0);
    out.push_back(' ');
    put_unit(out, c.g / 255.0);
    out.push_back(' ');
    put_unit(out, c.b / 255.0);
}

void put_matrix(std::string& out, const Matrix& m) {
    put_real(out, m.a);
    out.push_back(' ');
    put_real(out, m.b);
    out.push_back(' ');
    put_real(out, m.c);
    out.push_back(' ');
    put_real(out, m.d);
    out.push_back(' ');
    put_real(out, m.e);
    out.push_back(' ');
    put_real(out, m.f);
}

// A dash array a reader accepts: finite, non-negative and not all zero. Anything
// else would make the content stream invalid, so it strokes solid instead.
bool usable_dash(const std::vector<float>& d) {
    bool any = false;
    for (float v : d) {
        if (!std::isfinite(v) || v < 0) return false;
        if (v > 0) any = true;
    }
    return any && !d.empty();
}

}  // namespace

struct Surface::GState {
    // std::nullopt / -1 / false: not known, so the next use writes it.
    std::optional<Rgb> fill, stroke;
    std::optional<float> width, miter;
    int cap = -1, join = -1;
    std::optional<std::string> dash;
    int ca = -1, CA = -1;  // alpha keys
    Affine ctm;

    static GState pdf_defaults() {
        GState g;
        g.fill = Rgb{};
        g.stroke = Rgb{};
        g.width = 1.0f;
        g.miter = 10.0f;
        g.cap = 0;
        g.join = 0;
        g.dash = std::string("[] 0");
        g.ca = g.CA = 10000;
        return g;
    }
};

struct Surface::Frame {
    std::string ops;
    std::vector<GState> stack;
    std::set<std::pair<char, uint32_t>> res;  // 'F' font, 'X' XObject, 'G' ExtGState
    float opacity = 1;                        // group frames
    double bbox[4] = {0, 0, 0, 0};            // group frames
};

Surface::Surface(Document* doc, bool inherits_state, double page_w, double page_h)
    : doc_(doc), page_w_(page_w), page_h_(page_h) {
    auto f = std::make_unique<Frame>();
    f->stack.push_back(inherits_state ? GState{} : GState::pdf_defaults());
    frames_.push_back(std::move(f));
}

Surface::~Surface() = default;

Surface::Frame& Surface::top() { return *frames_.back(); }
Surface::GState& Surface::gs() { return frames_.back()->stack.back(); }

void Surface::use_resource(char kind, uint32_t num) { top().res.insert({kind, num}); }

void Surface::extend_bounds(float x0, float y0, float x1, float y1) {
    const Affine& m = gs().ctm;
    const double xs[2] = {x0, x1}, ys[2] = {y0, y1};
    for (double x : xs)
        for (double y : ys) {
            double ox, oy;
            m.apply(x, y, ox, oy);
            if (!std::isfinite(ox) || !std::isfinite(oy)) continue;
            if (!has_bounds_) {
                bx0_ = bx1_ = ox;
                by0_ = by1_ = oy;
                has_bounds_ = true;
            } else {
                bx0_ = std::min(bx0_, ox), bx1_ = std::max(bx1_, ox);
                by0_ = std::min(by0_, oy), by1_ = std::max(by1_, oy);
            }
        }
}

// ---------------------------------------------------------------- surface pushes

void Surface::push_transform(const Matrix& m) {
    double det = static_cast<double>(m.a) * m.d - static_cast<double>(m.b) * m.c;
    bool finite = std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) &&
                  std::isfinite(m.e) && std::isfinite(m.f);
    // A singular or non-finite matrix maps everything to nothing visible; readers
    // reject such matrices, so the content under it is left out instead.
    if (dead() || !finite || det == 0 || !std::isfinite(det)) {
        pushes_.push_back(Push::Dead);
        ++dead_;
        return;
    }
    std::string& o = top().ops;
    o += "q ";
    put_matrix(o, m);
    o += " cm\n";
    GState g = gs();
    g.ctm = g.ctm.pre(m);
    top().stack.push_back(std::move(g));
    pushes_.push_back(Push::Q);
}

void Surface::push_clip(const PdfPath& path, core::FillRule rule) {
    if (dead()) {
        pushes_.push_back(Push::Dead);
        ++dead_;
        return;
    }
    std::string& o = top().ops;
    o += "q\n";
    write_path(path);
    o += rule == core::FillRule::EvenOdd ? "W* n\n" : "W n\n";
    GState g = gs();
    top().stack.push_back(std::move(g));
    pushes_.push_back(Push::Q);
}

void Surface::push_opacity(float opacity) {
    if (dead()) {
        pushes_.push_back(Push::Dead);
        ++dead_;
        return;
    }
    auto f = std::make_unique<Frame>();
    // The group is painted where the state is the current one, so it starts
    // with the same colours and widths; its alphas are those of the group.
    GState g = gs();
    g.ca = g.CA = -1;
    f->stack.push_back(g);
    f->opacity = std::isnan(opacity) ? 1.0f : std::clamp(opacity, 0.0f, 1.0f);
    // The group's extent: the page seen from the group's space (its content can
    // show nowhere else).
    double bb[4] = {-1e6, -1e6, 1e6, 1e6};
    const Affine& m = g.ctm;
    double det = m.a * m.d - m.b * m.c;
    if (page_w_ > 0 && page_h_ > 0 && det != 0 && std::isfinite(det)) {
        Affine inv{m.d / det, -m.b / det, -m.c / det, m.a / det, (m.c * m.f - m.d * m.e) / det,
                   (m.b * m.e - m.a * m.f) / det};
        const double xs[2] = {0, page_w_}, ys[2] = {0, page_h_};
        bool first = true;
        for (double x : xs)
            for (double y : ys) {
                double ox, oy;
                inv.apply(x, y, ox, oy);
                if (first) {
                    bb[0] = bb[2] = ox;
                    bb[1] = bb[3] = oy;
                    first = false;
                } else {
                    bb[0] = std::min(bb[0], ox), bb[2] = std::max(bb[2], ox);
                    bb[1] = std::min(bb[1], oy), bb[3] = std::max(bb[3], oy);
                }
            }
    }
    std::copy(bb, bb + 4, f->bbox);
    frames_.push_back(std::move(f));
    pushes_.push_back(Push::Group);
}

void Surface::pop() {
    if (pushes_.empty()) return;
    Push kind = pushes_.back();
    pushes_.pop_back();
    switch (kind) {
        case Push::Dead: --dead_; break;
        case Push::Q:
            top().ops += "Q\n";
            top().stack.pop_back();
            break;
        case Push::Group: {
            std::unique_ptr<Frame> f = std::move(frames_.back());
            frames_.pop_back();
            float opacity = f->opacity;
            uint32_t form = doc_->write_form(*f, f->bbox, true);
            uint32_t g = doc_->ext_gstate(opacity, opacity);
            use_resource('X', form);
            use_resource('G', g);
            std::string& o = top().ops;
            o += "q /G";
            put_int(o, g);
            o += " gs /X";
            put_int(o, form);
            o += " Do Q\n";
            break;
        }
    }
}

// ---------------------------------------------------------------- surface drawing

namespace {

// Path operators for verbs [v0, v1), whose points start at p. Written
// through a small buffer: long paths are mostly number text, and appending
// number by number cost more than the formatting.
void format_path(std::string& o, const PdfPath::Verb* v0, const PdfPath::Verb* v1, const float* p) {
    constexpr size_t CAP = 8192, ROOM = 6 * (REAL_CHARS + 1) + 4;  // one verb at most
    char buf[CAP];
    char* w = buf;
    auto pt = [&](int n) {
        for (int i = 0; i < n; ++i) {
            w = write_real(w, p[0]);
            *w++ = ' ';
            w = write_real(w, p[1]);
            *w++ = ' ';
            p += 2;
        }
    };
    for (const PdfPath::Verb* v = v0; v != v1; ++v) {
        if (w + ROOM > buf + CAP) {
            o.append(buf, w);
            w = buf;
        }
        switch (*v) {
            case PdfPath::Move: pt(1), *w++ = 'm'; break;
            case PdfPath::Line: pt(1), *w++ = 'l'; break;
            case PdfPath::Cubic: pt(3), *w++ = 'c'; break;
            case PdfPath::Close: *w++ = 'h'; break;
        }
        *w++ = '\n';
    }
    o.append(buf, w);
}

int floats_of(PdfPath::Verb v) { return v == PdfPath::Cubic ? 6 : v == PdfPath::Close ? 0 : 2; }

// Verbs per piece of a long path formatted on the worker pool.
constexpr size_t PATH_PIECE = size_t(1) << 15;

}  // namespace

void Surface::write_path(const PdfPath& path) {
    std::string& o = top().ops;
    const size_t n = path.verbs.size();
    const PdfPath::Verb* verbs = path.verbs.data();
    if (n <= 2 * PATH_PIECE) {
        format_path(o, verbs, verbs + n, path.pts.data());
        return;
    }
    // Number text is most of a long path's cost: pieces are formatted
    // concurrently and joined in order, giving the same bytes.
    const size_t pieces = (n + PATH_PIECE - 1) / PATH_PIECE;
    std::vector<size_t> first_pt(pieces);
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i % PATH_PIECE == 0) first_pt[i / PATH_PIECE] = at;
        at += static_cast<size_t>(floats_of(verbs[i]));
    }
    std::vector<std::string> text(pieces);
    core::parallel_for(pieces, [&](size_t k) {
        const size_t v0 = k * PATH_PIECE, v1 = std::min(n, v0 + PATH_PIECE);
        text[k].reserve((v1 - v0) * 24);
        format_path(text[k], verbs + v0, verbs + v1, path.pts.data() + first_pt[k]);
    });
    size_t total = o.size();
    for (const std::string& t : text) total += t.size();
    o.reserve(total);
    for (std::string& t : text) {
        o += t;
        std::string().swap(t);
    }
}

void Surface::set_alpha(std::optional<float> fill_alpha, std::optional<float> stroke_alpha) {
    GState& g = gs();
    int ca = fill_alpha ? alpha_key(*fill_alpha) : (g.ca >= 0 ? g.ca : 10000);
    int CA = stroke_alpha ? alpha_key(*stroke_alpha) : (g.CA >= 0 ? g.CA : 10000);
    if (ca == g.ca && CA == g.CA) return;
    uint32_t n = doc_->ext_gstate(ca / 10000.0f, CA / 10000.0f);
    use_resource('G', n);
    std::string& o = top().ops;
    o += "/G";
    put_int(o, n);
    o += " gs\n";
    g.ca = ca;
    g.CA = CA;
}

void Surface::set_fill(const Fill& f) {
    GState& g = gs();
    if (g.fill == f.color) return;
    std::string& o = top().ops;
    put_rgb(o, f.color);
    o += " rg\n";
    g.fill = f.color;
}

void Surface::set_stroke(const Stroke& s) {
    GState& g = gs();
    std::string& o = top().ops;
    if (g.stroke != s.color) {
        put_rgb(o, s.color);
        o += " RG\n";
        g.stroke = s.color;
    }
    if (g.width != s.width) {
        put_real(o, s.width);
        o += " w\n";
        g.width = s.width;
    }
    int cap = static_cast<int>(s.cap), join = static_cast<int>(s.join);
    if (g.cap != cap) {
        put_int(o, cap);
        o += " J\n";
        g.cap = cap;
    }
    if (g.join != join) {
        put_int(o, join);
        o += " j\n";
        g.join = join;
    }
    // The limit only shapes miter joins: other joins leave the state as it is.
    if (s.join == core::LineJoin::Miter && g.miter != s.miter_limit) {
        put_real(o, s.miter_limit);
        o += " M\n";
        g.miter = s.miter_limit;
    }
    std::string dash = "[";
    float phase = 0;
    if (s.dash && usable_dash(*s.dash)) {
        for (size_t i = 0; i < s.dash->size(); ++i) {
            if (i) dash.push_back(' ');
            put_real(dash, (*s.dash)[i]);
        }
        if (std::isfinite(s.dash_phase)) phase = s.dash_phase;
    }
    dash += "] ";
    put_real(dash, phase);
    if (g.dash != dash) {
        o += dash;
        o += " d\n";
        g.dash = std::move(dash);
    }
}

std::string Surface::path_text(const PdfPath& path) {
    std::string o;
    format_path(o, path.verbs.data(), path.verbs.data() + path.verbs.size(), path.pts.data());
    return o;
}

void Surface::draw_path(const PdfPath& path, const Fill* fill, const Stroke* stroke) {
    draw_path(path, {}, fill, stroke);
}

void Surface::reserve(size_t count, size_t each) {
    // only a hint: a huge estimate (most markers may lie off the page) grows as it goes
    constexpr size_t MOST = size_t(1) << 28;
    const size_t bytes = each && count > MOST / each ? MOST : count * each;
    std::string& o = top().ops;
    if (bytes > o.capacity() - o.size()) o.reserve(o.size() + bytes);
}

void Surface::draw_path(const PdfPath& path, std::string_view text, const Fill* fill, const Stroke* stroke) {
    if (dead()) return;
    // A width that is not a positive number draws nothing, as in PNG and SVG
    // (a PDF width of 0 would be a one-pixel hairline).
    if (stroke && !(std::isfinite(stroke->width) && stroke->width > 0)) stroke = nullptr;
    if (!fill && !stroke) return;
    if (fill) set_fill(*fill);
    if (stroke) set_stroke(*stroke);
    set_alpha(fill ? std::optional<float>(fill->opacity) : std::nullopt,
              stroke ? std::optional<float>(stroke->opacity) : std::nullopt);
    if (text.empty()) write_path(path);
    else top().ops += text;
    std::string& o = top().ops;
    bool even = fill && fill->rule == core::FillRule::EvenOdd;
    if (fill && stroke) o += even ? "B*\n" : "B\n";
    else if (fill) o += even ? "f*\n" : "f\n";
    else o += "S\n";
    // Reach of the stroke beyond the outline: half the width, more at miter joins.
    float grow = 0;
    if (stroke) grow = stroke->width * (stroke->join == core::LineJoin::Miter ? stroke->miter_limit * 0.5f : 0.75f);
    extend_bounds(path.x0 - grow, path.y0 - grow, path.x1 + grow, path.y1 + grow);
}

void Surface::draw_glyphs(float x, float y, FontId font_id, float size, std::span<const PdfGlyph> glyphs,
                          std::string_view text, const Fill& fill) {
    if (dead() || glyphs.empty()) return;
    if (!std::isfinite(size) || size == 0 || !std::isfinite(x) || !std::isfinite(y)) return;
    PdfFont& font = *doc_->fonts_.at(font_id);

    // Each glyph's extraction text and whether it needs /ActualText.
    const size_t n = glyphs.size();
    std::vector<std::string_view> texts(n);
    std::vector<size_t> starts(n);
    for (size_t i = 0; i < n; ++i) {
        size_t a = std::min(glyphs[i].text_start, text.size());
        size_t b = std::min(std::max(glyphs[i].text_end, a), text.size());
        texts[i] = text.substr(a, b - a);
        starts[i] = a;
    }
    // Several glyphs drawn for one cluster come as empty ranges followed by the
    // one carrying the text. The text goes to the widest of them (the base, not
    // a mark placed over it), so that readers put it where the cluster stands.
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j + 1 < n && texts[j].empty() && starts[j + 1] == starts[i]) ++j;
        if (j > i) {
            size_t widest = i;
            for (size_t k = i; k <= j; ++k)
                if (font.width(glyphs[k].id) > font.width(glyphs[widest].id)) widest = k;
            std::swap(texts[widest], texts[j]);
        }
        i = j + 1;
    }
    std::vector<bool> actual(n);
    for (size_t i = 0; i < n; ++i) actual[i] = font.use(glyphs[i].id, texts[i]);

    set_fill(fill);
    set_alpha(fill.opacity, std::nullopt);
    uint32_t font_obj = doc_->font_objs_.at(font_id);
    use_resource('F', font_obj);

    std::string& o = top().ops;
    o += "BT\n/F";
    put_int(o, font_obj);
    o.push_back(' ');
    put_real(o, size);
    o += " Tf\n1 0 0 -1 ";
    put_real(o, x);
    o.push_back(' ');
    put_real(o, y);
    o += " Tm\n";

    // Where each glyph goes: x in em along the baseline, rise in points.
    std::vector<float> pos(n), rises(n);
    double pen_x = 0, pen_y = 0;
    for (size_t i = 0; i < n; ++i) {
        pos[i] = static_cast<float>(pen_x + glyphs[i].x_offset);
        rises[i] = static_cast<float>((pen_y + glyphs[i].y_offset) * size);
        if (!std::isfinite(pos[i])) pos[i] = static_cast<float>(pen_x);
        if (!std::isfinite(rises[i])) rises[i] = 0;
        if (std::isfinite(glyphs[i].x_advance)) pen_x += glyphs[i].x_advance;
        if (std::isfinite(glyphs[i].y_advance)) pen_y += glyphs[i].y_advance;
    }
    static const char* hex = "0123456789ABCDEF";
    bool in_tj = false, in_hex = false, in_span = false;
    float cur = 0;   // text position along x, in em, as the reader computes it
    float rise = 0;  // current text rise in points
    auto close_tj = [&] {
        if (in_hex) o.push_back('>');
        if (in_tj) o += "] TJ\n";
        in_tj = in_hex = false;
    };
    for (size_t i = 0; i < n; ++i) {
        const PdfGlyph& g = glyphs[i];
        if (in_span) {
            close_tj();
            o += "EMC\n";
            in_span = false;
        }
        if (actual[i]) {
            // Its own span per glyph: readers place the text over the span's
            // glyphs, so one glyph's extent keeps the text where it is drawn.
            close_tj();
            o += "/Span << /ActualText ";
            put_text_string(o, texts[i]);
            o += " >> BDC\n";
            in_span = true;
        }
        if (rises[i] != rise) {
            close_tj();
            put_real(o, rises[i]);
            o += " Ts\n";
            rise = rises[i];
        }
        const float delta = pos[i] - cur;
        if (std::isfinite(delta) && std::fabs(delta) > 1e-4f) {
            // TJ numbers move the pen left by a thousandth of an em each.
            const float adj = std::round(-delta * 1000.0f * 100.0f) / 100.0f;
            if (!in_tj) o += "[", in_tj = true;
            if (in_hex) o.push_back('>'), in_hex = false;
            o.push_back(' ');
            put_real(o, adj);
            o.push_back(' ');
            cur -= adj / 1000.0f;
        }
        if (!in_tj) o += "[", in_tj = true;
        if (!in_hex) o.push_back('<'), in_hex = true;
        o.push_back(hex[g.id >> 12]);
        o.push_back(hex[(g.id >> 8) & 15]);
        o.push_back(hex[(g.id >> 4) & 15]);
        o.push_back(hex[g.id & 15]);
        cur += font.width(g.id) / 1000.0f;
    }
    close_tj();
    if (in_span) o += "EMC\n";
    if (rise != 0) o += "0 Ts\n";
    o += "ET\n";
    extend_bounds(x - size, y - 2 * size, x + static_cast<float>(pen_x + 1) * size, y + size);
}

void Surface::draw_image(XObjectId image, float w, float h) {
    if (dead()) return;
    // Images are painted with the current fill alpha: make it opaque.
    set_alpha(1.0f, std::nullopt);
    use_resource('X', image);
    std::string& o = top().ops;
    // Image space is the unit square with its first row at the top (y = 1).
    o += "q ";
    put_matrix(o, Matrix{w, 0, 0, -h, 0, h});
    o += " cm /X";
    put_int(o, image);
    o += " Do Q\n";
    extend_bounds(0, 0, w, h);
}

void Surface::draw_form(XObjectId form) {
    if (dead()) return;
    use_resource('X', form);
    std::string& o = top().ops;
    o += "/X";
    put_int(o, form);
    o += " Do\n";
}

int Surface::begin_figure() {
    int id = next_mcid_++;
    std::string& o = top().ops;
    o += "/Figure << /MCID ";
    put_int(o, id);
    o += " >> BDC\n";
    return id;
}

void Surface::end_marked() { top().ops += "EMC\n"; }

// ---------------------------------------------------------------- document

Document::Document() {
    catalog_ = objects_.reserve();
    pages_ = objects_.reserve();
}

Document::~Document() = default;

Surface& Document::start_page(float w, float h) {
    if (page_surface_) throw WriterError("the document has one page");
    page_w_ = w;
    page_h_ = h;
    page_ = objects_.reserve();
    contents_ = objects_.reserve();
    page_surface_.reset(new Surface(this, false, w, h));
    // The drawing space: origin at the top-left corner, y down.
    std::string& o = page_surface_->top().ops;
    o += "1 0 0 -1 0 ";
    put_real(o, h);
    o += " cm\n";
    return *page_surface_;
}

void Document::finish_page() {
    if (!page_surface_ || page_done_) return;
    Surface& s = *page_surface_;
    // Close whatever the caller left open.
    while (!s.pushes_.empty()) s.pop();
    Surface::Frame& f = *s.frames_.front();
    objects_.set_flate_stream(contents_, "", f.ops);
    std::string().swap(f.ops);
    std::string page = "<< /Type /Page /Parent " + ref(pages_) + " /MediaBox [0 0 ";
    put_real(page, page_w_);
    page.push_back(' ');
    put_real(page, page_h_);
    page += "] /Resources " + resources(f) + " /Contents " + ref(contents_);
    // Filled in by finish(): transparency group and structure keys depend on what
    // the rest of the document uses.
    page_dict_ = std::move(page);
    page_done_ = true;
}

std::optional<FontId> Document::create_font(const core::SharedBytes& data, uint32_t index) {
    auto f = PdfFont::create(data, index);
    if (!f) return std::nullopt;
    fonts_.push_back(std::move(f));
    font_objs_.push_back(objects_.reserve());
    return static_cast<FontId>(fonts_.size() - 1);
}

namespace {

// Deflate pieces of image samples: smaller than a content stream's, so that an
// image of a few megabytes still keeps every worker busy. On filtered photos
// libdeflate is also quicker on 64 KiB pieces than on longer ones, and the
// stream no larger.
constexpr size_t IMAGE_PIECE = size_t(1) << 16;
// Below this many sample bytes the plain stream is tried as well.
constexpr size_t SMALL_IMAGE = size_t(1) << 16;

// The samples of an image as a Flate stream, with the stream dictionary's
// /DecodeParms when PNG predictors are used. Each row is filtered as the PNG
// writer filters its rows (the cheapest of the five filters per row), which
// makes photographs, gradients and masks smaller and quicker to deflate; a
// small image keeps the plain form when that is no larger.
std::pair<std::string, std::string> image_samples(std::string_view samples, uint32_t width, uint32_t height,
                                                  unsigned channels) {
    const size_t stride = static_cast<size_t>(width) * channels;
    const std::vector<uint8_t> rows =
        codec::filter_rows(reinterpret_cast<const uint8_t*>(samples.data()), stride, height, channels);
    std::string z = codec::zlib_stream(
        std::string_view(reinterpret_cast<const char*>(rows.data()), rows.size()), 6, IMAGE_PIECE);
    if (samples.size() <= SMALL_IMAGE) {
        std::string plain = codec::zlib_stream(samples, 6, IMAGE_PIECE);
        if (plain.size() <= z.size()) return {std::move(plain), std::string()};
    }
    std::string parms = " /DecodeParms << /Predictor 15 /Colors ";
    put_int(parms, channels);
    parms += " /BitsPerComponent 8 /Columns ";
    put_int(parms, width);
    parms += " >>";
    return {std::move(z), std::move(parms)};
}

}  // namespace

XObjectId Document::create_image(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
    const size_t n = static_cast<size_t>(width) * height;
    if (width == 0 || height == 0 || rgba.size() < n * 4) throw WriterError("image data does not match its size");
    std::string rgb(n * 3, '\0'), alpha;
    bool translucent = false;
    for (size_t i = 0; i < n; ++i) {
        rgb[3 * i] = static_cast<char>(rgba[4 * i]);
        rgb[3 * i + 1] = static_cast<char>(rgba[4 * i + 1]);
        rgb[3 * i + 2] = static_cast<char>(rgba[4 * i + 2]);
        if (rgba[4 * i + 3] != 255) translucent = true;
    }
    std::string size = " /Width ";
    put_int(size, width);
    size += " /Height ";
    put_int(size, height);
    size += " /BitsPerComponent 8";
    uint32_t img = objects_.reserve();
    std::string dict = " /Type /XObject /Subtype /Image" + size + " /ColorSpace /DeviceRGB";
    if (translucent) {
        alpha.resize(n);
        for (size_t i = 0; i < n; ++i) alpha[i] = static_cast<char>(rgba[4 * i + 3]);
        uint32_t mask = objects_.reserve();
        auto [z, parms] = image_samples(alpha, width, height, 1);
        const std::string mask_dict = " /Type /XObject /Subtype /Image" + size + " /ColorSpace /DeviceGray" + parms;
        objects_.set_deflated_stream(mask, mask_dict, std::move(z));
        dict += " /SMask " + ref(mask);
        transparency_ = true;
    }
    auto [z, parms] = image_samples(rgb, width, height, 3);
    objects_.set_deflated_stream(img, dict + parms, std::move(z));
    return img;
}

std::unique_ptr<Surface> Document::begin_form() {
    return std::unique_ptr<Surface>(new Surface(this, true, 0, 0));
}

XObjectId Document::finish_form(Surface& form) {
    while (!form.pushes_.empty()) form.pop();
    double bb[4] = {0, 0, 0, 0};
    if (form.has_bounds_) {
        bb[0] = std::floor(form.bx0_) - 1, bb[1] = std::floor(form.by0_) - 1;
        bb[2] = std::ceil(form.bx1_) + 1, bb[3] = std::ceil(form.by1_) + 1;
    }
    return write_form(*form.frames_.front(), bb, false, true);
}

uint32_t Document::write_form(Surface::Frame& frame, const double bbox[4], bool group, bool share) {
    std::string d = " /Type /XObject /Subtype /Form /BBox [";
    for (int i = 0; i < 4; ++i) {
        if (i) d.push_back(' ');
        double v = bbox[i];
        if (!std::isfinite(v)) v = i < 2 ? -1e6 : 1e6;
        put_real(d, static_cast<float>(std::clamp(v, -1e9, 1e9)));
    }
    d += "] /Resources " + resources(frame);
    if (group) {
        d += " /Group << /Type /Group /S /Transparency >>";
        transparency_ = true;
    }
    // Small forms only: the key holds a copy of the content.
    constexpr size_t SHARED_FORM_MAX = size_t(1) << 16;
    std::string key;
    if (share && frame.ops.size() <= SHARED_FORM_MAX) {
        key = d + '\n' + frame.ops;
        if (auto it = shared_forms_.find(key); it != shared_forms_.end()) return it->second;
    }
    const uint32_t num = objects_.reserve();
    objects_.set_flate_stream(num, d, frame.ops);
    if (!key.empty()) shared_forms_.emplace(std::move(key), num);
    return num;
}

uint32_t Document::ext_gstate(float fill_alpha, float stroke_alpha) {
    std::pair<int, int> key{alpha_key(fill_alpha), alpha_key(stroke_alpha)};
    auto it = gstates_.find(key);
    if (it != gstates_.end()) return it->second;
    uint32_t n = objects_.reserve();
    std::string s = "<< /Type /ExtGState /ca ";
    put_unit(s, key.first / 10000.0);
    s += " /CA ";
    put_unit(s, key.second / 10000.0);
    s += " >>";
    objects_.set(n, s);
    if (key.first < 10000 || key.second < 10000) transparency_ = true;
    gstates_.emplace(key, n);
    return n;
}

std::string Document::resources(const Surface::Frame& frame) const {
    std::string out = "<<";
    const std::pair<char, const char*> kinds[] = {{'F', "/Font"}, {'X', "/XObject"}, {'G', "/ExtGState"}};
    for (auto [k, name] : kinds) {
        bool open = false;
        for (auto [kind, num] : frame.res) {
            if (kind != k) continue;
            if (!open) {
                out += ' ';
                out += name;
                out += " <<";
                open = true;
            }
            out += " /";
            out.push_back(k);
            put_int(out, num);
            out += ' ' + ref(num);
        }
        if (open) out += " >>";
    }
    out += " >>";
    return out;
}

void Document::set_figure(std::string alt, int mcid) { figure_ = std::make_pair(std::move(alt), mcid); }

void Document::set_metadata(Metadata m) { metadata_ = std::move(m); }

std::string Document::finish() {
    if (!page_surface_) start_page(612, 792);
    finish_page();

    std::set<std::string> base_names;
    for (size_t i = 0; i < fonts_.size(); ++i) fonts_[i]->embed(objects_, font_objs_[i], base_names);

    std::string page = page_dict_;
    if (transparency_) page += " /Group << /Type /Group /S /Transparency /CS /DeviceRGB >>";
    std::string catalog = "<< /Type /Catalog /Pages " + ref(pages_);
    if (figure_) {
        // StructTreeRoot -> Document -> Figure: readers expect a grouping element at the root.
        uint32_t root = objects_.reserve();
        uint32_t docel = objects_.reserve();
        uint32_t fig = objects_.reserve();
        page += " /StructParents 0 /Tabs /S";
        std::string s = "<< /Type /StructTreeRoot /K [" + ref(docel) + "] /ParentTree << /Nums [0 [";
        // The parent tree lists, per MCID of the page, the element owning it.
        for (int i = 0; i <= figure_->second; ++i) {
            if (i) s.push_back(' ');
            s += ref(fig);
        }
        s += "]] >> /ParentTreeNextKey 1 >>";
        objects_.set(root, s);
        objects_.set(docel, "<< /Type /StructElem /S /Document /P " + ref(root) + " /K [" + ref(fig) + "] >>");
        s = "<< /Type /StructElem /S /Figure /P " + ref(docel) + " /Pg " + ref(page_) + " /K ";
        put_int(s, figure_->second);
        s += " /Alt ";
        put_text_string(s, figure_->first);
        s += " /A << /O /Layout /BBox [0 0 ";
        put_real(s, page_w_);
        s.push_back(' ');
        put_real(s, page_h_);
        s += "] >> >>";
        objects_.set(fig, s);
        catalog += " /MarkInfo << /Marked true >> /StructTreeRoot " + ref(root);
    }
    page += " >>";
    objects_.set(page_, page);
    objects_.set(pages_, "<< /Type /Pages /Kids [" + ref(page_) + "] /Count 1 >>");

    uint32_t info = 0;
    if (metadata_) {
        const Metadata& m = *metadata_;
        info = objects_.reserve();
        std::string s = "<<";
        if (m.title) {
            s += " /Title ";
            put_text_string(s, *m.title);
        }
        s += " /Producer ";
        put_text_string(s, m.producer);
        s += " >>";
        objects_.set(info, s);

        std::string x =
            "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
            "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
            "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
            "<dc:format>application/pdf</dc:format>\n";
        if (m.title)
            x += "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_escape(*m.title) +
                 "</rdf:li></rdf:Alt></dc:title>\n";
        if (!m.language.empty())
            x += "<dc:language><rdf:Bag><rdf:li>" + xml_escape(m.language) + "</rdf:li></rdf:Bag></dc:language>\n";
        x += "<pdf:Producer>" + xml_escape(m.producer) + "</pdf:Producer>\n";
        x += "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
        uint32_t xmp = objects_.reserve();
        // Uncompressed, so that tools scanning for the packet find it.
        objects_.set_stream(xmp, " /Type /Metadata /Subtype /XML", x);
        catalog += " /Metadata " + ref(xmp);
        if (!m.language.empty()) {
            catalog += " /Lang ";
            put_text_string(catalog, m.language);
        }
        if (m.title) catalog += " /ViewerPreferences << /DisplayDocTitle true >>";
    }
    catalog += " >>";
    objects_.set(catalog_, catalog);
    return objects_.serialize(catalog_, info);
}

}  // namespace quillmar::render_pdf

#include "render_raster/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "render_raster/glyph.hpp"

namespace quillmar::render_raster {

namespace {

using core::Node;
using core::Transform;

// Float to u64, saturating (negative and NaN give 0).
uint64_t sat_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(v);
}

uint32_t sat_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return uint32_t(v);
}

double at_least_1(double v) { return v >= 1 ? v : 1.0; }  // NaN gives 1

struct Box {
    double l = 0, t = 0, r = 0, b = 0;
};

// Bounding box of every point of every element (none when there are none).
bool path_box(const core::Path& path, Box& box) {
    bool any = false;
    for (const auto& el : path) {
        int n = el.npoints();
        for (int i = 0; i < n; ++i) {
            const core::Point& p = el.p[i];
            if (!any) {
                box = {p.x, p.y, p.x, p.y};
                any = true;
            } else {
                box.l = std::min(box.l, p.x), box.r = std::max(box.r, p.x);
                box.t = std::min(box.t, p.y), box.b = std::max(box.b, p.y);
            }
        }
    }
    return any;
}

// Device extents of a box's four corners under t.
void device_extent(const Box& box, const Transform& t, double& w, double& h) {
    core::Point c[4] = {t.apply({box.l, box.t}), t.apply({box.r, box.t}), t.apply({box.r, box.b}),
                        t.apply({box.l, box.b})};
    double x0 = c[0].x, x1 = c[0].x, y0 = c[0].y, y1 = c[0].y;
    for (int i = 1; i < 4; ++i) {
        x0 = std::min(x0, c[i].x), x1 = std::max(x1, c[i].x);
        y0 = std::min(y0, c[i].y), y1 = std::max(y1, c[i].y);
    }
    w = x1 - x0;
    h = y1 - y0;
}

// True when the local box (x0, y0, x1, y1) drawn with m cannot touch the
// canvas: its device box, grown by two pixels for anti-aliasing and rounding,
// lies wholly outside. Non-finite boxes are never skipped.
// The box of every point of a path (curve control points included, which
// bound the curve); false for an empty path or one with a non-finite point.
bool point_bounds(const core::Path& path, double& x0, double& y0, double& x1, double& y1) {
    x0 = y0 = INFINITY;
    x1 = y1 = -INFINITY;
    for (const auto& el : path) {
        for (int i = 0, n = el.npoints(); i < n; ++i) {
            const double x = el.p[i].x, y = el.p[i].y;
            if (!std::isfinite(x) || !std::isfinite(y)) return false;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    }
    return x0 <= x1;
}

// The device box (l, t, r, b) of the local box (x0, y0, x1, y1) drawn with m.
void device_box(const RasterAffine& m, double x0, double y0, double x1, double y1, double& l, double& t, double& r,
                double& b) {
    const double xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    l = t = INFINITY;
    r = b = -INFINITY;
    for (int i = 0; i < 4; ++i) {
        const double X = double(m.a) * xs[i] + double(m.c) * ys[i] + double(m.e);
        const double Y = double(m.b) * xs[i] + double(m.d) * ys[i] + double(m.f);
        l = std::min(l, X), r = std::max(r, X), t = std::min(t, Y), b = std::max(b, Y);
    }
}

bool misses_canvas(Canvas c, const RasterAffine& m, double x0, double y0, double x1, double y1) {
    double l, t, r, b;
    device_box(m, x0, y0, x1, y1, l, t, r, b);
    if (!std::isfinite(l) || !std::isfinite(r) || !std::isfinite(t) || !std::isfinite(b)) return false;
    const double margin = 2.0 + 1e-6 * std::max({std::fabs(l), std::fabs(r), std::fabs(t), std::fabs(b)});
    return b < -margin || t > double(c.height) + margin || r < -margin || l > double(c.width) + margin;
}

void draw_text(Canvas target, const core::TextNode& text, const Transform& t, const Mask* mask, const RenderCtx& ctx) {
    const RenderCache::TextPlan* plan = nullptr;
    if (ctx.cache) {
        auto it = ctx.cache->texts.find(&text);
        if (it != ctx.cache->texts.end()) plan = &it->second;
    }
    const RasterAffine m = to_affine(t);
    if (plan && plan->bounded && plan->x0 <= plan->x1 && misses_canvas(target, m, plan->x0, plan->y0, plan->x1, plan->y1))
        return;
    const Paint paint = paint_of(text.color);
    GlyphScratch& scratch = glyph_scratch();
    std::size_t gi = 0;
    for (std::size_t r = 0; r < text.runs.size(); ++r) {
        const core::GlyphRun& run = text.runs[r];
        if (run.glyphs.empty()) continue;
        hb_font_t* font = plan ? plan->fonts[r] : ctx.fonts->get(run.font);
        for (const core::PositionedGlyph& g : run.glyphs) {
            const GlyphOutline& outline = plan ? *plan->glyphs[gi++] : ctx.glyphs->get(font, g.glyph_id);
            float ox = float(text.x) + g.x;
            float oy = float(text.y) + g.y;
            double x0, y0, x1, y1;
            const bool bounded = glyph_bounds(outline, run.size, ox, oy, x0, y0, x1, y1);
            if (bounded && misses_canvas(target, m, x0, y0, x1, y1)) continue;
            if (!outline.present) continue;
            if (!ctx.reference_glyphs) {
                const PlacedGlyph placed{outline.verbs.data(), outline.verbs.size(), outline.pts.data(),
                                         run.size / outline.upem, ox, oy, bounded, x0, y0, x1, y1};
                if (fill_glyph(scratch, target, placed, paint, m, mask)) continue;
            }
            auto path = glyph_path(outline, run.size, ox, oy);
            if (path) fill_path(target, *path, paint, RasterFill::NonZero, m, mask);
        }
    }
}

// Fonts, outlines and local bounds of a text node, looked up once per render.
RenderCache::TextPlan plan_text(const core::TextNode& text, FontCache& fonts, GlyphCache& glyphs) {
    RenderCache::TextPlan plan;
    plan.fonts.assign(text.runs.size(), nullptr);
    for (std::size_t r = 0; r < text.runs.size(); ++r) {
        const core::GlyphRun& run = text.runs[r];
        if (run.glyphs.empty()) continue;
        hb_font_t* font = fonts.get(run.font);
        plan.fonts[r] = font;
        for (const core::PositionedGlyph& g : run.glyphs) {
            const GlyphOutline& outline = glyphs.get(font, g.glyph_id);
            plan.glyphs.push_back(&outline);
            if (!outline.present || outline.pts.empty()) continue;  // draws nothing
            double x0, y0, x1, y1;
            if (!glyph_bounds(outline, run.size, float(text.x) + g.x, float(text.y) + g.y, x0, y0, x1, y1)) {
                plan.bounded = false;
                continue;
            }
            plan.x0 = std::min(plan.x0, x0), plan.y0 = std::min(plan.y0, y0);
            plan.x1 = std::max(plan.x1, x1), plan.y1 = std::max(plan.y1, y1);
        }
    }
    return plan;
}

// Where an image's pixels land when drawn w x h under t.
RasterAffine image_affine(const core::ImageNode& node, uint32_t w, uint32_t h, const Transform& t) {
    Transform place{(node.x1 - node.x0) / w, 0, 0, (node.y1 - node.y0) / h, node.x0, node.y0};
    return to_affine(place.then_parent(t));
}

// An image drawn at its own size at whole pixels needs no premultiplied copy:
// it is premultiplied on the fly straight into the target.
bool draws_straight(const core::ImageNode& node, uint32_t w, uint32_t h, const Transform& t) {
    return node.data.pixels && w == node.data.width && h == node.data.height && w < MAX_RASTER_WIDTH &&
           is_aligned(image_affine(node, w, h, t));
}

void draw_image(Canvas target, const core::ImageNode& node, const Transform& t, const Mask* mask,
                const RenderCache* cache) {
    auto [w, h] = image_target_size(node, t);
    const Pixmap* pm = nullptr;
    std::optional<Pixmap> own;
    if (cache && node.data.pixels) {
        auto it = cache->images.find(ImageKey{node.data.pixels.get(), w, h});
        if (it != cache->images.end()) pm = &it->second;
    }
    if (!pm && w != 0 && h != 0 && draws_straight(node, w, h, t)) {
        const std::vector<uint8_t>& px = *node.data.pixels;
        if (draw_straight_aligned(target, px.data(), px.size(), w, h, 1.0f, image_affine(node, w, h, t), mask)) return;
    }
    // Drawn within half a pixel of the device grid (a resampled image placed at
    // a scale like 0.9999): pixel for pixel, without the span pipeline, and
    // from straight pixels without a premultiplied copy.
    if (pm) {
        if (draw_near_aligned(target, pm->data.data(), pm->data.size(), pm->width, pm->height, false,
                              image_affine(node, pm->width, pm->height, t), mask))
            return;
    } else if (w != 0 && h != 0 && w < MAX_RASTER_WIDTH && node.data.pixels) {
        const RasterAffine m = image_affine(node, w, h, t);
        if (near_grid(m, w, h)) {
            if (w == node.data.width && h == node.data.height) {
                const std::vector<uint8_t>& px = *node.data.pixels;
                if (draw_near_aligned(target, px.data(), px.size(), w, h, true, m, mask)) return;
            } else {
                core::ImageData resampled = node.data.resampled_to(w, h);
                resampled.field.reset();
                if (!resampled.pixels) return;
                const std::vector<uint8_t>& px = *resampled.pixels;
                if (draw_near_aligned(target, px.data(), px.size(), w, h, true, m, mask)) return;
            }
        }
    }
    if (!pm) {
        own = image_pixmap(node.data, w, h);
        if (!own) return;
        pm = &*own;
    }
    draw_pixmap(target, *pm, 1.0f, image_affine(node, pm->width, pm->height, t), mask);
}

// Memory held by one group's mask and layer, counted in the render's total
// while the group is open. Deep nesting of clipped or translucent groups would
// otherwise hold a band-sized buffer per level until memory runs out.
class GroupCharge {
public:
    GroupCharge() = default;
    GroupCharge(std::atomic<uint64_t>* total, uint64_t bytes) {
        if (!total || bytes == 0) return;
        const uint64_t now = total->fetch_add(bytes) + bytes;
        if (double(now) > GROUP_LIMIT_BYTES) {
            total->fetch_sub(bytes);
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "nested clipped or translucent groups would hold %.1f GB of masks and layers at once "
                          "(limit %.0f GB); reduce their nesting, the figure size or the dpi",
                          double(now) / 1e9, GROUP_LIMIT_BYTES / 1e9);
            throw core::ValueError(buf);
        }
        total_ = total;
        bytes_ = bytes;
    }
    GroupCharge(GroupCharge&& o) noexcept
        : total_(std::exchange(o.total_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    GroupCharge& operator=(GroupCharge&& o) noexcept {
        if (this != &o) {
            release();
            total_ = std::exchange(o.total_, nullptr);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ~GroupCharge() { release(); }

private:
    void release() {
        if (total_) total_->fetch_sub(bytes_);
        total_ = nullptr;
    }
    std::atomic<uint64_t>* total_ = nullptr;
    uint64_t bytes_ = 0;
};

// Source-over paint with alpha 0 leaves every pixel as it was: skipped.
const core::Color* visible_fill(const core::PathNode& p) { return p.fill && p.fill->a ? &*p.fill : nullptr; }
const core::StrokeStyle* visible_stroke(const core::PathNode& p) {
    return p.stroke && p.stroke->color.a ? &*p.stroke : nullptr;
}

// One open group of the walk: its transform, the mask in force for its
// children, and the layer they paint into when the group is translucent.
struct GroupFrame {
    const core::Group* group;
    std::size_t next = 0;
    Transform t;
    Canvas target;         // where this group's children paint
    Canvas parent_target;  // where the layer goes when the group ends
    const Mask* mask;
    std::unique_ptr<Mask> own_mask;
    std::unique_ptr<ZeroedBytes> layer;
    float opacity = 1;
    // The bands each child reaches (null: every band).
    const std::vector<std::pair<uint32_t, uint32_t>>* bands = nullptr;
    // Declared last so it is released after the buffers it counts.
    GroupCharge mask_charge, layer_charge;
};

// Enters a group: composes its transform, combines its clip into the mask in
// force and opens a layer when it is translucent.
GroupFrame open_group(const core::Group& g, Canvas target, const Transform& t, const Mask* mask,
                      std::atomic<uint64_t>* group_bytes) {
    GroupFrame f;
    f.group = &g;
    f.t = g.transform.then_parent(t);
    f.parent_target = target;
    f.target = target;
    f.mask = mask;
    if (g.clip) {
        if (auto clip = to_raster_path(g.clip->path)) {
            f.mask_charge = GroupCharge(group_bytes, uint64_t(target.width) * target.height);
            f.own_mask = std::make_unique<Mask>();
            Mask& m = *f.own_mask;
            m.width = target.width;
            m.height = target.height;
            m.data.resize(std::size_t(target.width) * target.height);
            fill_mask(m, *clip, g.clip->fill_rule == core::FillRule::EvenOdd ? RasterFill::EvenOdd : RasterFill::NonZero,
                      to_affine(f.t));
            if (mask) {
                // Pages of the new mask with no coverage stay zero whatever the
                // parent holds: they are read, never written, so stay untouched.
                constexpr std::size_t PAGE = 4096;
                uint8_t* d = m.data.data();
                const uint8_t* p = mask->data.data();
                const std::size_t n = m.data.size();
                for (std::size_t a = 0; a < n; a += PAGE) {
                    const std::size_t b = std::min(n, a + PAGE);
                    uint8_t any = 0;
                    for (std::size_t i = a; i < b; ++i) any |= d[i];
                    if (!any) continue;
                    for (std::size_t i = a; i < b; ++i) {
                        uint32_t v = uint32_t(p[i]) * d[i] + 128;
                        d[i] = uint8_t((v + (v >> 8)) >> 8);
                    }
                }
            }
            f.mask = f.own_mask.get();
        }
    }
    const float op = std::isnan(g.opacity) ? 1.0f : g.opacity;
    if (op < 1.0f) {
        f.opacity = std::clamp(op, 0.0f, 1.0f);
        f.layer_charge = GroupCharge(group_bytes, uint64_t(target.width) * target.height * 4);
        f.layer = std::make_unique<ZeroedBytes>();
        f.layer->resize(std::size_t(target.width) * target.height * 4);
        f.target = Canvas{f.layer->data(), target.width, target.height};
    }
    return f;
}

// A group faded to nothing: its layer would be composited at opacity 0.
bool faded_out(const core::Group& g) {
    return !std::isnan(g.opacity) && g.opacity < 1.0f && layer_opacity(g.opacity) == 0;
}

// Groups nest without limit, so the walk keeps its own stack instead of recursing.
void draw_group(Canvas target, const core::Group& root, const Transform& t, const Mask* mask, const RenderCtx& ctx) {
    if (faded_out(root)) return;
    auto bands_of = [&](const core::Group& g) -> const std::vector<std::pair<uint32_t, uint32_t>>* {
        if (!ctx.cache) return nullptr;
        auto it = ctx.cache->group_bands.find(&g);
        return it == ctx.cache->group_bands.end() || it->second.size() != g.children.size() ? nullptr : &it->second;
    };
    std::vector<GroupFrame> stack;
    stack.push_back(open_group(root, target, t, mask, ctx.group_bytes));
    stack.back().bands = bands_of(root);
    while (!stack.empty()) {
        GroupFrame& f = stack.back();
        if (f.next == f.group->children.size()) {
            if (f.layer) composite_layer(f.parent_target, f.layer->data(), f.opacity);
            stack.pop_back();
            continue;
        }
        core::cancel_point();
        const std::size_t i = f.next++;
        if (f.bands && (ctx.band < (*f.bands)[i].first || ctx.band > (*f.bands)[i].second)) continue;
        const Node& child = f.group->children[i];
        if (child.kind() == core::NodeKind::Group) {
            if (faded_out(std::get<core::Group>(child.v))) continue;
            GroupFrame next = open_group(std::get<core::Group>(child.v), f.target, f.t, f.mask, ctx.group_bytes);
            next.bands = bands_of(std::get<core::Group>(child.v));
            stack.push_back(std::move(next));
        } else {
            render_node(f.target, child, f.t, f.mask, ctx);
        }
    }
}

}  // namespace

RasterAffine to_affine(const Transform& t) {
    return {float(t.a), float(t.b), float(t.c), float(t.d), float(t.e), float(t.f)};
}

Paint paint_of(core::Color c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

std::optional<RasterPath> to_raster_path(const core::Path& path) {
    PathBuilder b;
    for (const auto& el : path) {
        const auto& p = el.p;
        switch (el.tag) {
            case core::PathTag::MoveTo: b.move_to(float(p[0].x), float(p[0].y)); break;
            case core::PathTag::LineTo: b.line_to(float(p[0].x), float(p[0].y)); break;
            case core::PathTag::QuadTo: b.quad_to(float(p[0].x), float(p[0].y), float(p[1].x), float(p[1].y)); break;
            case core::PathTag::CurveTo:
                b.cubic_to(float(p[0].x), float(p[0].y), float(p[1].x), float(p[1].y), float(p[2].x), float(p[2].y));
                break;
            case core::PathTag::ClosePath: b.close(); break;
        }
    }
    return b.finish();
}

RasterStroke to_raster_stroke(const core::StrokeStyle& s) {
    RasterStroke r;
    r.width = float(s.width);
    r.miter_limit = 4.0f;
    switch (s.cap) {
        case core::LineCap::Butt: r.cap = RasterCap::Butt; break;
        case core::LineCap::Round: r.cap = RasterCap::Round; break;
        case core::LineCap::Square: r.cap = RasterCap::Square; break;
    }
    switch (s.join) {
        case core::LineJoin::Miter: r.join = RasterJoin::Miter; break;
        case core::LineJoin::Round: r.join = RasterJoin::Round; break;
        case core::LineJoin::Bevel: r.join = RasterJoin::Bevel; break;
    }
    if (s.dash && !s.dash->empty()) {
        double sum = 0;
        bool ok = true;
        for (float v : *s.dash) {
            if (v < 0 || std::isnan(v)) ok = false;
            sum += v;
        }
        if (ok && std::isfinite(sum) && sum > 0) {
            r.dash = *s.dash;
            // An odd-length list is read twice over, as SVG and PDF viewers do.
            if (r.dash.size() % 2) r.dash.insert(r.dash.end(), s.dash->begin(), s.dash->end());
        }
    }
    return r;
}

std::pair<uint32_t, uint32_t> image_target_size(const core::ImageNode& node, const Transform& t) {
    const uint32_t pw = node.data.width, ph = node.data.height;
    double W = std::hypot(t.a, t.b) * (node.x1 - node.x0);
    double H = std::hypot(t.c, t.d) * (node.y1 - node.y0);
    if (W > pw && W / pw > 8) W = pw;
    if (H > ph && H / ph > 8) H = ph;
    if (pw != 0 && ph != 0 && std::isfinite(W) && W > 0 && std::isfinite(H) && H > 0) {
        double w2 = std::max(std::round(W), 1.0), h2 = std::max(std::round(H), 1.0);
        if (w2 * h2 > IMAGE_MAX_PIXELS) {
            double k = std::sqrt(IMAGE_MAX_PIXELS / (w2 * h2));
            w2 = std::max(std::round(w2 * k), 1.0);
            h2 = std::max(std::round(h2 * k), 1.0);
        }
        return {sat_u32(w2), sat_u32(h2)};
    }
    return {pw, ph};
}

std::optional<Pixmap> image_pixmap(const core::ImageData& image, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    std::optional<core::ImageData> resampled;
    const core::ImageData* src = &image;
    if (width != image.width || height != image.height) {
        resampled = image.resampled_to(width, height);
        resampled->field.reset();  // only the pixels are drawn; free the field before the copy below
        src = &*resampled;
    }
    if (!src->pixels || width >= MAX_RASTER_WIDTH) return std::nullopt;
    const std::vector<uint8_t>& px = *src->pixels;
    if (px.size() != uint64_t(width) * height * 4) return std::nullopt;
    Pixmap out;
    out.width = width;
    out.height = height;
    out.data.resize(px.size());
    const uint8_t* s = px.data();
    uint8_t* d = out.data.data();
    auto premultiply = [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; i += 4) {
            uint32_t al = s[i + 3];
            d[i] = uint8_t((s[i] * al + 127) / 255);
            d[i + 1] = uint8_t((s[i + 1] * al + 127) / 255);
            d[i + 2] = uint8_t((s[i + 2] * al + 127) / 255);
            d[i + 3] = uint8_t(al);
        }
    };
    constexpr std::size_t CHUNK = std::size_t(1) << 22;  // bytes, a multiple of 4
    const std::size_t n = px.size();
    if (n <= CHUNK) premultiply(0, n);
    else core::parallel_for((n + CHUNK - 1) / CHUNK, [&](std::size_t t) { premultiply(t * CHUNK, std::min(n, (t + 1) * CHUNK)); });
    return out;
}

namespace {

uint64_t node_work(const Node& node, const Transform& t) {
    switch (node.kind()) {
        case core::NodeKind::Path: {
            const auto& p = std::get<core::PathNode>(node.v);
            Box box;
            double w = 0, h = 0;
            if (path_box(p.path, box)) device_extent(box, t, w, h);
            return uint64_t(p.path.size()) * sat_u64(at_least_1(h));
        }
        case core::NodeKind::Text: {
            uint64_t sum = 0;
            for (const auto& run : std::get<core::TextNode>(node.v).runs)
                sum += uint64_t(run.glyphs.size()) * sat_u64(at_least_1(double(run.size) * std::fabs(t.d)));
            return sum;
        }
        case core::NodeKind::Image: {
            const auto& im = std::get<core::ImageNode>(node.v);
            double w, h;
            device_extent({im.x0, im.y0, im.x1, im.y1}, t, w, h);
            return sat_u64(w * h) / 32;
        }
        case core::NodeKind::Markers: {
            const auto& mk = std::get<core::MarkersNode>(node.v);
            Box box;
            double w = 0, h = 0;
            if (path_box(mk.shape, box)) device_extent(box, t, w, h);
            return sat_u64(at_least_1(w) * at_least_1(h)) * uint64_t(mk.centers.size());
        }
        case core::NodeKind::Group: return 0;  // its children are visited by the walk
    }
    return 0;
}

// Depth-first over a node list and every group inside it, without recursion;
// visit(node, transform) sees every non-group node with its composed transform.
template <class Visit>
void walk(const std::vector<Node>& nodes, const Transform& t, Visit&& visit) {
    struct Level {
        const std::vector<Node>* nodes;
        std::size_t next;
        Transform t;
    };
    std::vector<Level> stack{{&nodes, 0, t}};
    while (!stack.empty()) {
        Level& l = stack.back();
        if (l.next == l.nodes->size()) {
            stack.pop_back();
            continue;
        }
        const Node& node = (*l.nodes)[l.next++];
        if (node.kind() == core::NodeKind::Group) {
            const auto& g = std::get<core::Group>(node.v);
            Transform tt = g.transform.then_parent(l.t);
            stack.push_back({&g.children, 0, tt});
        } else {
            visit(node, l.t);
        }
    }
}

}  // namespace

uint64_t scene_work(const std::vector<Node>& nodes, const Transform& t) {
    uint64_t sum = 0;
    walk(nodes, t, [&](const Node& node, const Transform& tt) { sum += node_work(node, tt); });
    return sum;
}

void build_render_cache(const std::vector<Node>& nodes, const Transform& root, RenderCache& cache, FontCache* fonts,
                        GlyphCache* glyphs) {
    walk(nodes, root, [&](const Node& node, const Transform& t) {
        switch (node.kind()) {
            case core::NodeKind::Text: {
                if (!fonts || !glyphs) break;
                const auto& text = std::get<core::TextNode>(node.v);
                cache.texts.emplace(&text, plan_text(text, *fonts, *glyphs));
                break;
            }
            case core::NodeKind::Image: {
                const auto& im = std::get<core::ImageNode>(node.v);
                if (!im.data.pixels) break;
                auto [w, h] = image_target_size(im, t);
                ImageKey key{im.data.pixels.get(), w, h};
                // Same buffer, same size: the same pixmap, resampled only once.
                if (cache.images.count(key)) break;
                // Bands shift by whole rows, so an aligned draw stays aligned in each.
                if (w != 0 && h != 0 && draws_straight(im, w, h, t)) break;
                if (auto pm = image_pixmap(im.data, w, h)) cache.images.emplace(key, std::move(*pm));
                break;
            }
            case core::NodeKind::Markers: {
                const auto& mk = std::get<core::MarkersNode>(node.v);
                if (mk.centers.size() < 64) break;
                auto shape = to_raster_path(mk.shape);
                if (!shape) break;
                std::optional<Paint> fill;
                if (mk.fill) fill = paint_of(*mk.fill);
                std::optional<std::pair<Paint, RasterStroke>> stroke;
                if (mk.stroke) stroke.emplace(paint_of(mk.stroke->color), to_raster_stroke(*mk.stroke));
                auto tiles = build_stamp_tiles(*shape, fill, stroke,
                                               mk.fill_rule == core::FillRule::EvenOdd ? RasterFill::EvenOdd
                                                                                      : RasterFill::NonZero,
                                               mk.colors.has_value(), t);
                if (tiles) {
                    bucket_centres(mk, *tiles, t, cache);
                    cache.stamps[&mk] = std::move(*tiles);
                }
                break;
            }
            case core::NodeKind::Path: {
                const auto& pn = std::get<core::PathNode>(node.v);
                const core::Color* fill = visible_fill(pn);
                const core::StrokeStyle* stroke = visible_stroke(pn);
                if (pn.path.size() < PREPARE_MIN_ELEMENTS || (!fill && !stroke)) break;
                auto path = to_raster_path(pn.path);
                if (!path) break;
                const RasterAffine m = to_affine(t);
                RenderCache::PreparedNode prepared;
                if (fill) prepared.fill = prepare_fill(*path, m);
                if (stroke) prepared.stroke = prepare_stroke(*path, to_raster_stroke(*stroke), m);
                cache.paths.emplace(&pn, std::move(prepared));
                break;
            }
            default: break;
        }
    });
}

namespace {

constexpr std::size_t SMALL_FILL_ELEMENTS = 64;
// Larger fills (a background, a bar) keep the general fill, whose runs of full
// cover are set a word at a time where the glyph fill blends every pixel.
constexpr double SMALL_FILL_PIXELS = 1024;

// Fills a small path with the non-zero rule through the glyph fill, which gives
// the pixels fill_path gives on to_raster_path's outline. False, with nothing
// drawn, when it cannot (the caller fills the usual way).
bool fill_small(Canvas target, const core::Path& path, const Paint& paint, const RasterAffine& m, const Mask* mask) {
    thread_local std::vector<Verb> verbs;
    thread_local std::vector<float> pts;
    verbs.clear();
    pts.clear();
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const auto& el : path) {
        switch (el.tag) {
            case core::PathTag::MoveTo: verbs.push_back(Verb::Move); break;
            case core::PathTag::LineTo: verbs.push_back(Verb::Line); break;
            case core::PathTag::QuadTo: verbs.push_back(Verb::Quad); break;
            case core::PathTag::CurveTo: verbs.push_back(Verb::Cubic); break;
            case core::PathTag::ClosePath: verbs.push_back(Verb::Close); break;
        }
        for (int i = 0, n = el.npoints(); i < n; ++i) {
            const float x = float(el.p[i].x), y = float(el.p[i].y);
            if (!std::isfinite(x) || !std::isfinite(y)) return false;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            pts.push_back(x);
            pts.push_back(-y);  // the glyph pen maps y to oy - y * k
        }
    }
    if (verbs.empty() || !(x0 <= x1)) return false;
    double l, t, r, b;
    device_box(m, x0, y0, x1, y1, l, t, r, b);
    if (!((r - l + 2) * (b - t + 2) <= SMALL_FILL_PIXELS)) return false;
    const PlacedGlyph placed{verbs.data(), verbs.size(), pts.data(), 1.0f, 0.0f, 0.0f, true, x0, y0, x1, y1};
    return fill_glyph(glyph_scratch(), target, placed, paint, m, mask);
}

}  // namespace

void render_node(Canvas target, const Node& node, const Transform& t, const Mask* mask, const RenderCtx& ctx) {
    switch (node.kind()) {
        case core::NodeKind::Path: {
            const auto& p = std::get<core::PathNode>(node.v);
            const core::Color* fill = visible_fill(p);
            const core::StrokeStyle* stroke = visible_stroke(p);
            if (!fill && !stroke) return;
            if (ctx.cache && p.path.size() >= PREPARE_MIN_ELEMENTS) {
                auto it = ctx.cache->paths.find(&p);
                if (it != ctx.cache->paths.end()) {
                    const RasterAffine m = to_affine(t);
                    const RasterFill rule = p.fill_rule == core::FillRule::EvenOdd ? RasterFill::EvenOdd : RasterFill::NonZero;
                    if (fill && it->second.fill) fill_prepared(target, *it->second.fill, paint_of(*fill), rule, m, mask);
                    if (stroke && it->second.stroke)
                        stroke_prepared(target, *it->second.stroke, paint_of(stroke->color), m, mask);
                    return;
                }
            }
            const RasterAffine m = to_affine(t);
            // Bands draw every node of a group: a small path far from this
            // band is dropped here, before its outline is built.
            if (double x0, y0, x1, y1; point_bounds(p.path, x0, y0, x1, y1)) {
                const double grow = stroke ? 0.5 * std::fabs(double(float(stroke->width))) * 4.0 : 0.0;
                if (std::isfinite(grow) && misses_canvas(target, m, x0 - grow, y0 - grow, x1 + grow, y1 + grow)) return;
            }
            if (fill && p.fill_rule == core::FillRule::NonZero && p.path.size() <= SMALL_FILL_ELEMENTS &&
                !ctx.reference_glyphs) {
                // A small fill (a mesh cell, a marker drawn as a path) goes the
                // way glyphs go: the same pixels, without building a path.
                if (fill_small(target, p.path, paint_of(*fill), m, mask)) {
                    if (!stroke) return;
                    fill = nullptr;
                }
            }
            auto path = to_raster_path(p.path);
            if (!path) return;
            {
                // A stroke reaches at most half its width times the miter limit
                // beyond the points (caps and round joins reach less).
                double grow = 0;
                if (stroke) grow = 0.5 * std::fabs(double(float(stroke->width))) * 4.0;
                if (std::isfinite(grow) && misses_canvas(target, m, double(path->left) - grow, double(path->top) - grow,
                                                         double(path->right) + grow, double(path->bottom) + grow))
                    return;
            }
            if (fill)
                fill_path(target, *path, paint_of(*fill),
                          p.fill_rule == core::FillRule::EvenOdd ? RasterFill::EvenOdd : RasterFill::NonZero, m, mask);
            if (stroke) stroke_path(target, *path, paint_of(stroke->color), to_raster_stroke(*stroke), m, mask);
            return;
        }
        case core::NodeKind::Text:
            draw_text(target, std::get<core::TextNode>(node.v), t, mask, ctx);
            return;
        case core::NodeKind::Image: draw_image(target, std::get<core::ImageNode>(node.v), t, mask, ctx.cache); return;
        case core::NodeKind::Markers:
            render_markers(target, std::get<core::MarkersNode>(node.v), t, mask, ctx);
            return;
        case core::NodeKind::Group: draw_group(target, std::get<core::Group>(node.v), t, mask, ctx); return;
    }
}

std::pair<uint32_t, uint32_t> raster_size(const core::Scene& scene, double scale) {
    const double s = (std::isfinite(scale) && scale > 0) ? scale : 1.0;
    auto dim = [](double v) -> uint32_t {
        double r = std::round(v);
        if (!(r >= 1)) return 1;  // NaN too
        if (r >= 4294967295.0) return 4294967295u;
        return uint32_t(r);
    };
    return {dim(scene.width * s), dim(scene.height * s)};
}

namespace {

using BandRange = std::pair<uint32_t, uint32_t>;

// The bands a local box drawn under t can reach, with more margin than
// draw_text's and misses_canvas's; every band for a box that is not finite,
// none ({1, 0}) for an empty one.
BandRange box_bands(const RenderCache& cache, const Transform& t, double x0, double y0, double x1, double y1) {
    const uint32_t last = cache.bands - 1;
    if (x0 > x1 || y0 > y1) return {1, 0};
    const double ys[4] = {t.apply({x0, y0}).y, t.apply({x1, y0}).y, t.apply({x1, y1}).y, t.apply({x0, y1}).y};
    const double top = std::min({ys[0], ys[1], ys[2], ys[3]}) - 4, bottom = std::max({ys[0], ys[1], ys[2], ys[3]}) + 4;
    if (!(top >= -1e9 && bottom <= 1e9)) return {0, last};
    const double rows = double(cache.rows_per_band);
    const double first = std::floor(top / rows), lastb = std::floor(bottom / rows);
    if (lastb < 0 || first > double(last)) return {1, 0};
    return {uint32_t(std::max(0.0, first)), uint32_t(std::min(double(last), lastb))};
}

BandRange node_bands(const Node& node, const Transform& t, const RenderCache& cache) {
    const BandRange all{0, cache.bands - 1};
    switch (node.kind()) {
        case core::NodeKind::Text: {
            auto it = cache.texts.find(&std::get<core::TextNode>(node.v));
            if (it == cache.texts.end() || !it->second.bounded) return all;
            const RenderCache::TextPlan& plan = it->second;
            return box_bands(cache, t, plan.x0, plan.y0, plan.x1, plan.y1);  // no outline point: no band
        }
        case core::NodeKind::Path: {
            const auto& p = std::get<core::PathNode>(node.v);
            double x0, y0, x1, y1;
            if (!point_bounds(p.path, x0, y0, x1, y1)) return all;
            const core::StrokeStyle* stroke = visible_stroke(p);
            const double grow = stroke ? 0.5 * std::fabs(double(float(stroke->width))) * 4.0 : 0.0;
            if (!std::isfinite(grow)) return all;
            return box_bands(cache, t, x0 - grow, y0 - grow, x1 + grow, y1 + grow);
        }
        default: return all;
    }
}

// Band ranges of the top-level nodes and of every group's children; a group
// reaches the bands its children reach. Groups nest without limit, so the
// walk keeps its own stack.
void band_ranges(const std::vector<Node>& nodes, const Transform& root, RenderCache& cache) {
    struct Level {
        const core::Group* group;  // null at the top
        const std::vector<Node>* nodes;
        std::size_t next;
        Transform t;
        std::vector<BandRange> ranges;
    };
    std::vector<Level> stack;
    stack.push_back({nullptr, &nodes, 0, root, {}});
    stack.back().ranges.reserve(nodes.size());
    for (;;) {
        Level& l = stack.back();
        if (l.next == l.nodes->size()) {
            BandRange all{1, 0};
            for (const BandRange& r : l.ranges) {
                if (r.first > r.second) continue;
                all = all.first > all.second ? r : BandRange{std::min(all.first, r.first), std::max(all.second, r.second)};
            }
            if (!l.group) {
                cache.root_bands = std::move(l.ranges);
                return;
            }
            cache.group_bands[l.group] = std::move(l.ranges);
            stack.pop_back();
            stack.back().ranges.push_back(all);
            continue;
        }
        const Node& node = (*l.nodes)[l.next++];
        if (node.kind() == core::NodeKind::Group) {
            const auto& g = std::get<core::Group>(node.v);
            Transform tt = g.transform.then_parent(l.t);
            stack.push_back({&g, &g.children, 0, tt, {}});
            stack.back().ranges.reserve(g.children.size());
        } else {
            l.ranges.push_back(node_bands(node, l.t, cache));
        }
    }
}

}  // namespace

Pixmap render_pixmap(const core::Scene& scene, bool transparent, double scale, bool reference_glyphs) {
    const double s = (std::isfinite(scale) && scale > 0) ? scale : 1.0;
    auto [width, height] = raster_size(scene, s);
    const double bytes = double(width) * double(height) * 4.0;
    if (bytes > RASTER_LIMIT_BYTES) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "raster would be %u x %u px (%.1f GB, limit %.0f GB); reduce the figure size or the dpi", width,
                      height, bytes / 1e9, RASTER_LIMIT_BYTES / 1e9);
        throw core::ValueError(buf);
    }
    // Checked before allocating: such a raster could never be drawn.
    if (width == 0 || height == 0 || width >= MAX_RASTER_WIDTH)
        throw core::ValueError("cannot allocate a " + std::to_string(width) + " x " + std::to_string(height) +
                               " px raster");
    const uint8_t bg = transparent ? 0 : 255;  // premultiplied transparent black or opaque white
    const Transform root{s, 0, 0, s, 0, 0};
    const std::size_t stride = std::size_t(width) * 4;

    const uint64_t pixels = uint64_t(width) * height;
    uint32_t bands = 1, rows_per_band = height;
    if (pixels >= BAND_MIN_PIXELS && scene_work(scene.root, root) >= BAND_MIN_WORK) {
        uint32_t n = (height + BAND_ROWS - 1) / BAND_ROWS;
        if (n > 1) {
            bands = n;
            rows_per_band = (height + bands - 1) / bands;
        }
    }
    FontCache fonts;
    GlyphCache glyphs;
    RenderCache cache;
    std::atomic<uint64_t> group_bytes{0};
    RenderCtx ctx{nullptr, &fonts, &glyphs, 0, &group_bytes, reference_glyphs};
    if (bands > 1) {
        // Bands after the last full one can be empty when rows do not divide evenly.
        bands = (height + rows_per_band - 1) / rows_per_band;
        cache.rows_per_band = rows_per_band;
        cache.bands = bands;
        cache.height = height;
        // Before the raster exists, so resampling's scratch memory and the
        // raster are not held at the same time.
        build_render_cache(scene.root, root, cache, &fonts, &glyphs);
        band_ranges(scene.root, root, cache);
        ctx.cache = &cache;
    }
    Pixmap out;
    out.width = width;
    out.height = height;
    // Left unset here: each band sets its own rows to the background just before
    // drawing them, so the page is touched once, in parallel, while in cache.
    out.data.resize(std::size_t(width) * height * 4);
    if (bands == 1) {
        constexpr std::size_t CHUNK_ROWS = 64;
        core::parallel_for((height + CHUNK_ROWS - 1) / CHUNK_ROWS, [&](std::size_t k) {
            const std::size_t y0 = k * CHUNK_ROWS, y1 = std::min<std::size_t>(height, y0 + CHUNK_ROWS);
            std::memset(out.data.data() + y0 * stride, bg, (y1 - y0) * stride);
        });
    }
    auto band = [&](std::size_t k) {
        const std::size_t y0 = k * rows_per_band;
        const std::size_t rows = std::min<std::size_t>(rows_per_band, height - y0);
        if (rows == 0) return;
        if (bands > 1) std::memset(out.data.data() + y0 * stride, bg, rows * stride);
        Canvas c{out.data.data() + y0 * stride, width, uint32_t(rows)};
        Transform bt = root;
        bt.f -= double(y0);
        RenderCtx band_ctx = ctx;
        band_ctx.band = uint32_t(k);
        for (std::size_t i = 0; i < scene.root.size(); ++i) {
            if (!cache.root_bands.empty() && (k < cache.root_bands[i].first || k > cache.root_bands[i].second))
                continue;
            core::cancel_point();
            render_node(c, scene.root[i], bt, nullptr, band_ctx);
        }
    };
    if (bands == 1) band(0);
    else core::parallel_for(bands, band);
    return out;
}

}  // namespace quillmar::render_raster

// Text drawn by the streamed glyph fill against the per-glyph reference path
// (a path built per glyph, then filled): every page must come out with the same
// bytes. Pages cover TrueType and CFF faces, many sizes, sub-pixel pen
// positions, rotated, mirrored and skewed groups, clip masks, translucent
// layers, banded and single-band renders, and points that cannot be drawn.
// Prints one line per failure and exits non-zero if there was any.
#include <hb.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/scene.hpp"
#include "core/shared.hpp"
#include "fonts/embedded.hpp"
#include "render_raster/render.hpp"

using namespace quillmar;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAIL %s\n", what.c_str());
        ++failures;
    }
}

core::FontData bytes_font(std::span<const uint8_t> b) {
    return core::FontData{core::make_shared_buf(std::vector<uint8_t>(b.begin(), b.end())), 0};
}

unsigned glyph_count(const core::FontData& f) {
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(f.data->data()), unsigned(f.data->size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, f.index);
    const unsigned n = hb_face_get_glyph_count(face);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    return n;
}

struct Face {
    std::string name;
    core::FontData font;
    unsigned glyphs;
};

std::vector<Face> faces() {
    std::vector<Face> out;
    auto add = [&](std::string name, core::FontData f) {
        const unsigned n = glyph_count(f);
        out.push_back({std::move(name), std::move(f), n});
    };
    add("liberation regular", bytes_font(fonts::liberation_sans_bytes(false, false)));
    add("liberation bold italic", bytes_font(fonts::liberation_sans_bytes(true, true)));
    add("fira math (cff)", fonts::fira_math_font());
    add("stix two math", fonts::stix_math_font());
    add("dejavu symbols", fonts::math_symbol_font());
    return out;
}

// Lines of text nodes over a w x h page: glyph ids stepping through the face,
// pen positions with random fractions, several sizes.
std::vector<core::Node> text_nodes(const Face& face, double w, double h, float size, unsigned step, std::mt19937& rng,
                                   std::size_t max_nodes) {
    std::uniform_real_distribution<float> frac(0, 1);
    std::vector<core::Node> nodes;
    unsigned gid = 0;
    const double line = size * 1.3;
    for (double y = size; y < h + size && nodes.size() < max_nodes; y += line) {
        core::TextNode t;
        t.x = -size + frac(rng) * 3;
        t.y = y + frac(rng);
        t.color = {20, 40, 200, 255};
        core::GlyphRun run;
        run.font = face.font;
        run.size = size;
        float x = 0;
        while (t.x + x < w + size) {
            core::PositionedGlyph g;
            g.glyph_id = uint16_t(gid % face.glyphs);
            g.x = x;
            g.y = (frac(rng) - 0.5f) * 0.7f;
            run.glyphs.push_back(g);
            x += size * (0.45f + 0.4f * frac(rng));
            gid += step;
        }
        t.runs.push_back(std::move(run));
        nodes.push_back({std::move(t)});
    }
    return nodes;
}

core::Node group(std::vector<core::Node> children, core::Transform tr, float opacity = 1,
                 std::optional<core::ClipPath> clip = std::nullopt) {
    core::Group g;
    g.children = std::move(children);
    g.transform = tr;
    g.opacity = opacity;
    g.clip = std::move(clip);
    return {std::move(g)};
}

core::ClipPath ellipse_clip(double cx, double cy, double r) {
    core::ClipPath c;
    const double k = 0.5523 * r;
    c.path = {core::PathElement::move_to(cx + r, cy),
              core::PathElement::curve_to(cx + r, cy + k, cx + k, cy + r, cx, cy + r),
              core::PathElement::curve_to(cx - k, cy + r, cx - r, cy + k, cx - r, cy),
              core::PathElement::curve_to(cx - r, cy - k, cx - k, cy - r, cx, cy - r),
              core::PathElement::curve_to(cx + k, cy - r, cx + r, cy - k, cx + r, cy),
              core::PathElement::close()};
    return c;
}

// Renders the scene both ways; the pages must be equal byte for byte, and
// (unless nothing can show) some pixels must differ from the background.
void compare(const std::string& what, const core::Scene& scene, double scale, bool transparent = false,
             bool expect_ink = true) {
    render_raster::Pixmap fast = render_raster::render_pixmap(scene, transparent, scale, false);
    render_raster::Pixmap ref = render_raster::render_pixmap(scene, transparent, scale, true);
    check(fast.width == ref.width && fast.height == ref.height, what + ": sizes differ");
    if (fast.data.size() != ref.data.size()) return;
    std::size_t differ = 0, first = 0, inked = 0;
    const uint8_t bg = transparent ? 0 : 255;
    for (std::size_t i = 0; i < ref.data.size(); ++i) {
        if (fast.data[i] != ref.data[i] && differ++ == 0) first = i;
        if (ref.data[i] != bg) ++inked;
    }
    if (differ) {
        const std::size_t px = first / 4;
        check(false, what + ": " + std::to_string(differ) + " bytes differ, first at pixel (" +
                         std::to_string(px % ref.width) + ", " + std::to_string(px / ref.width) + ")");
    }
    if (expect_ink) check(inked > 100, what + ": the page shows almost no text (" + std::to_string(inked) + " bytes)");
    else check(inked == 0, what + ": expected a blank page");
}

}  // namespace

int main() {
    std::mt19937 rng(17);
    const std::vector<Face> fs = faces();
    for (const Face& f : fs) check(f.glyphs > 10, f.name + ": face has no glyphs");

    // Every face at several sizes, small single-band pages (one glyph id in `step`).
    for (const Face& f : fs) {
        for (float size : {5.5f, 9.0f, 13.3f, 41.0f}) {
            core::Scene s{220, 160, {}};
            const unsigned step = std::max(1u, f.glyphs / 400);
            s.root = text_nodes(f, s.width, s.height, size, step, rng, 1000);
            compare(f.name + " size " + std::to_string(size), s, 100.0 / 72.0);
        }
    }

    // A large busy page: rendered in bands over the worker pool.
    {
        core::Scene s{640, 480, {}};
        for (const Face& f : fs) {
            auto nodes = text_nodes(f, s.width, s.height, 10.0f, 7, rng, 40);
            for (auto& n : nodes) s.root.push_back(std::move(n));
        }
        compare("banded page of every face", s, 100.0 / 72.0);
        compare("banded page at 300 dpi, transparent", s, 300.0 / 72.0, true);
    }

    // A band passes over top-level text it cannot reach without looking at it;
    // the same text one group down is looked at by every band. Both pages must
    // be the same, with labels on and across every band edge.
    {
        core::Scene top{640, 480, {}}, nested{640, 480, {}};
        std::uniform_real_distribution<float> u(0, 1);
        for (int i = 0; i < 3000; ++i) {
            core::TextNode t;
            t.x = -20 + u(rng) * 660;
            t.y = -10 + u(rng) * 500;
            t.color = {0, 0, 0, 255};
            core::GlyphRun run;
            run.font = fs[i % 2].font;
            run.size = 4 + u(rng) * 30;
            for (int g = 0; g < 4; ++g) run.glyphs.push_back({float(g) * run.size * 0.6f, 0, 0, 0, uint16_t(36 + (i + g) % 40)});
            t.runs.push_back(run);
            top.root.push_back({t});
            nested.root.push_back(group({core::Node{t}}, {1, 0, 0, 1, 0, 0}));
        }
        for (double scale : {100.0 / 72.0, 300.0 / 72.0}) {
            const auto a = render_raster::render_pixmap(top, false, scale, false);
            const auto b = render_raster::render_pixmap(nested, false, scale, false);
            check(a.data == b.data, "top-level text skipped by bands it cannot reach differs from the same text in groups");
        }
    }

    // Transformed groups: rotations, a mirror, a skew, a clip and a translucent layer.
    const double PI = 3.14159265358979323846;
    struct Case {
        const char* name;
        core::Transform tr;
        float opacity;
        bool clip;
    };
    const Case cases[] = {
        {"rotated 30 degrees",
         {std::cos(PI / 6), std::sin(PI / 6), -std::sin(PI / 6), std::cos(PI / 6), 60, -20}, 1, false},
        {"rotated -90 degrees", {0, -1, 1, 0, 0, 220}, 1, false},
        {"upside down", {-1, 0, 0, -1, 220, 160}, 1, false},
        {"mirrored and squashed", {-1.3, 0, 0, 0.6, 220, 20}, 1, false},
        {"skewed", {1, 0.2, -0.45, 1, 30, 0}, 1, false},
        {"clipped to an ellipse", {1, 0, 0, 1, 0, 0}, 1, true},
        {"translucent, rotated, clipped",
         {std::cos(1.0), std::sin(1.0), -std::sin(1.0), std::cos(1.0), 120, -60}, 0.6f, true},
        {"tiny scale", {0.05, 0, 0, 0.05, 10, 10}, 1, false},
    };
    for (const Case& c : cases) {
        for (const Face* f : {&fs[0], &fs[2]}) {
            core::Scene s{220, 160, {}};
            auto nodes = text_nodes(*f, 220, 160, 11.0f, 3, rng, 1000);
            std::optional<core::ClipPath> clip;
            if (c.clip) clip = ellipse_clip(110, 80, 70);
            s.root.push_back(group(std::move(nodes), c.tr, c.opacity, std::move(clip)));
            compare(std::string(c.name) + ", " + f->name, s, 150.0 / 72.0);
        }
    }

    // Colours: translucent text over other text (blending onto coloured and
    // partly covered pixels), on opaque and transparent pages, and text that is
    // wholly transparent (nothing drawn).
    {
        const core::Color colors[] = {{250, 30, 10, 255}, {0, 120, 255, 128}, {10, 200, 40, 1}, {255, 255, 255, 77}};
        for (bool transparent : {false, true}) {
            core::Scene s{220, 160, {}};
            for (const core::Color& col : colors) {
                auto nodes = text_nodes(fs[0], s.width, s.height, 17.0f, 5, rng, 1000);
                for (auto& n : nodes) {
                    std::get<core::TextNode>(n.v).color = col;
                    s.root.push_back(std::move(n));
                }
            }
            compare(std::string("translucent colours over each other") + (transparent ? ", transparent page" : ""), s,
                    100.0 / 72.0, transparent);
        }
        core::Scene s{220, 160, {}};
        s.root = text_nodes(fs[1], s.width, s.height, 12.0f, 3, rng, 1000);
        for (auto& n : s.root) std::get<core::TextNode>(n.v).color = {200, 0, 0, 0};
        compare("wholly transparent text", s, 100.0 / 72.0, false, false);
    }

    // One huge glyph whose curves flatten into many segments, and glyphs with
    // pen points that are not finite or far away: drawn (or not) alike.
    {
        core::Scene s{300, 300, {}};
        core::TextNode t;
        t.x = 10, t.y = 280;
        t.color = {0, 0, 0, 200};
        core::GlyphRun run;
        run.font = fs[2].font;
        run.size = 400;
        for (uint16_t id : {uint16_t(36), uint16_t(300)}) run.glyphs.push_back({0, 0, 0, 0, id});
        t.runs.push_back(run);
        s.root.push_back({t});
        compare("huge CFF glyphs", s, 2.0);
    }
    for (double x : {double(NAN), 1e39, -1e39, 3e38, 1e30}) {
        core::Scene s{100, 100, {}};
        core::TextNode t;
        t.x = x, t.y = 50;
        core::GlyphRun run;
        run.font = fs[0].font;
        run.size = 12;
        for (uint16_t id = 30; id < 40; ++id) run.glyphs.push_back({float(id - 30) * 7, 0, 0, 0, id});
        t.runs.push_back(run);
        s.root.push_back({t});
        compare("pen at x = " + std::to_string(x), s, 1.0, false, false);
    }

    std::printf("%d failures\n", failures);
    return failures ? 1 : 0;
}

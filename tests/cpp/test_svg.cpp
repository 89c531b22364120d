// Checks of the SVG writer on scenes the Python builders cannot make: quadratic
// segments, even-odd clips and markers, dashed marker strokes, colour lists
// shorter than the centres, run text that is not valid UTF-8, unregistered fonts.
// Prints one line per failure and exits non-zero if there was any.
#include <cstdio>
#include <string>

#include "core/scene.hpp"
#include "render_svg/svg.hpp"

using namespace quillmar;
using core::PathElement;

static int failures = 0;

static void contains(const std::string& doc, const std::string& want, const char* what) {
    if (doc.find(want) == std::string::npos) {
        std::printf("FAIL %s: missing\n  %s\nin\n%s\n", what, want.c_str(), doc.c_str());
        ++failures;
    }
}

static void equal(const std::string& got, const std::string& want, const char* what) {
    if (got != want) {
        std::printf("FAIL %s:\n  got  %s\n  want %s\n", what, got.c_str(), want.c_str());
        ++failures;
    }
}

int main() {
    const core::Path curves = {PathElement::move_to(0, 0), PathElement::quad_to(1, 2, 3, 4.5),
                               PathElement::curve_to(1, 2, 3, 4, 5, -6), PathElement::close()};
    equal(render_svg::path_data(curves),
          "M0.000 0.000 Q1.000 2.000 3.000 4.500 C1.000 2.000 3.000 4.000 5.000 -6.000 Z",
          "path data of every element kind");
    equal(render_svg::path_data({}), "", "empty path data");

    core::Scene scene{50, 40, {}};

    core::Group g;
    g.clip = core::ClipPath{{PathElement::move_to(1, 1), PathElement::line_to(4, 1), PathElement::line_to(1, 3),
                             PathElement::close()},
                            core::FillRule::EvenOdd};
    scene.root.push_back({std::move(g)});

    core::MarkersNode m;
    m.shape = {PathElement::move_to(-1, 0), PathElement::line_to(1, 0)};
    m.centers = {{1, 2}, {3, 4}, {5, 6}};
    m.colors = std::vector<core::Color>{{255, 0, 0, 255}, {0, 255, 0, 255}};
    m.stroke =
        core::StrokeStyle{std::vector<float>{3, 1}, 2.0, {0, 0, 0, 255}, core::LineCap::Butt, core::LineJoin::Miter};
    m.fill_rule = core::FillRule::EvenOdd;
    scene.root.push_back({std::move(m)});

    core::PathNode p;
    p.path = curves;
    p.fill = core::Color{1, 2, 3, 255};
    scene.root.push_back({std::move(p)});

    core::TextNode t;
    t.x = 1;
    t.y = 2;
    core::GlyphRun run;
    run.glyphs = {{0, 0, 5, 0, 7}, {5, 0.5f, 5, 1, 8}, {10, 0, 5, 2, 9}};
    run.text = "a\xff\xe2\x82";  // a stray byte and a cut-off sequence
    run.size = 9;
    t.runs.push_back(run);
    scene.root.push_back({std::move(t)});

    const std::string doc = render_svg::to_svg(scene, 200);
    contains(doc,
             "<clipPath id=\"clip0\" clipPathUnits=\"userSpaceOnUse\"><path d=\"M1.000 1.000 L4.000 1.000 L1.000 3.000 Z\" "
             "clip-rule=\"evenodd\"/></clipPath>\n",
             "even-odd clip");
    contains(doc,
             "<g fill=\"none\" fill-rule=\"evenodd\" stroke=\"#000000\" stroke-width=\"2.000\">\n"
             "<use xlink:href=\"#m0\" x=\"1.000\" y=\"2.000\" fill=\"#ff0000\"/>\n"
             "<use xlink:href=\"#m0\" x=\"3.000\" y=\"4.000\" fill=\"#00ff00\"/>\n</g>\n",
             "markers: even-odd, no dashes, uses limited to the colours");
    contains(doc, "<path d=\"" + render_svg::path_data(curves) + "\" fill=\"#010203\" stroke=\"none\"/>\n",
             "path node with curves");
    // The run's font has no bytes and was registered as such; a writer without
    // the font list falls back to the generic family.
    contains(doc,
             "<text x=\"1.000 6.000 11.000\" y=\"2.000 2.500 2.000\" font-family=\"'QuillmarFont0', sans-serif\" "
             "font-size=\"9\" fill=\"#000000\" xml:space=\"preserve\">a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</text>\n",
             "text with invalid UTF-8 replaced");
    contains(doc, "@font-face{font-family:'QuillmarFont0';src:url(data:font/ttf;base64,) format('truetype');}\n",
             "font rule of an empty font");

    render_svg::SvgWriter w;
    w.render_node(scene.root.back());
    contains(w.body, "font-family=\"'sans-serif', sans-serif\"", "unregistered font");

    if (failures) return 1;
    std::printf("all svg checks passed\n");
    return 0;
}

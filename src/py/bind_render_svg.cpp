// Scene.to_svg: the SVG export of a scene.
#include "py/binder.hpp"
#include "render_svg/svg.hpp"

namespace quillmar::py {
namespace {

// Same pattern as to_png: convert arguments, take a shared borrow, run render_svg::to_svg without
// the lock, then build the str once the lock is back.
PyObject* py_to_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.to_svg()", {"dpi", "subset_fonts"}, 0};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    double dpi = 200.0;
    bool subset_fonts = false;
    // Defaults when omitted: 200 dpi and whole font files.
    if (!arg(a[0], "dpi", dpi) || !arg(a[1], "subset_fonts", subset_fonts)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string doc = released([&] { return render_svg::to_svg(scene->scene, dpi, subset_fonts); });
        // to_py decodes the document as UTF-8; if that fails null is returned with the error set.
        return to_py(doc);
    });
}

PyObject* py_repr_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene._repr_svg_()", {}, 0};
    // Takes no arguments; any positional or keyword argument is a TypeError.
    if (!sig.bind(args, nargs, kw, nullptr)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        // Only dpi is passed, so subsetting follows render_svg::to_svg's own default argument; 200
        // matches to_svg's Python default dpi.
        std::string doc = released([&] { return render_svg::to_svg(scene->scene, 200.0); });
        return to_py(doc);
    });
}

}  // namespace

QM_METHOD(_repr_svg_, py_repr_svg,
          "_repr_svg_($self)\n--\n\n"
          "The scene as an SVG document, for notebook display (as to_svg()).\n"
          "\n"
          "Returns str. Raises as to_svg.");

QM_METHOD(to_svg, py_to_svg,
          "to_svg($self, dpi=200.0, subset_fonts=False)\n--\n\n"
          "The scene as an SVG 1.1 document.\n"
          "\n"
          "dpi: resolution at which images are embedded (as PNG); vector content is\n"
          "  resolution-free. Page size is width x height points.\n"
          "subset_fonts: when true, each embedded font is cut to the characters and\n"
          "  glyphs the document draws (a much smaller file that draws the same);\n"
          "  by default whole font files are embedded.\n"
          "\n"
          "Groups keep their matrix, opacity and clip; text stays selectable and carries\n"
          "its fonts as @font-face data; markers are one shape reused per point.\n"
          "Returns str. Runs without the interpreter lock. Raises TypeError for a wrong\n"
          "argument type and RuntimeError \"Already mutably borrowed\" while another thread\n"
          "is changing this scene.");

}  // namespace quillmar::py

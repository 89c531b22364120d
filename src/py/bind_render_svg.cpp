// Scene.to_svg: the SVG export of a scene.
#include "py/binder.hpp"
#include "render_svg/svg.hpp"

namespace quillmar::py {
namespace {

PyObject* py_to_svg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.to_svg()", {"dpi"}, 0};
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    double dpi = 200.0;
    if (!arg(a[0], "dpi", dpi)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string doc = released([&] { return render_svg::to_svg(scene->scene, dpi); });
        return to_py(doc);
    });
}

}  // namespace

QM_METHOD(to_svg, py_to_svg,
          "to_svg($self, dpi=...)\n--\n\n"
          "The scene as an SVG 1.1 document (str). Groups keep their matrix, opacity and\n"
          "clip, text stays selectable and carries its fonts as @font-face data, markers\n"
          "are one shape reused per point, and images are embedded as PNG resampled to\n"
          "`dpi` (default 200).");

}  // namespace quillmar::py

// Scene.to_pdf: the PDF export of a scene.
#include "py/binder.hpp"
#include "render_pdf/renderer.hpp"

namespace quillmar::py {
namespace {

PyObject* py_to_pdf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.to_pdf()", {"tagged", "title", "alt", "dpi"}, 0};
    PyObject* a[4];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    render_pdf::PdfOptions options;
    if (!arg(a[0], "tagged", options.tagged) || !arg(a[1], "title", options.title) ||
        !arg(a[2], "alt", options.alt) || !arg(a[3], "dpi", options.dpi))
        return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string pdf = released([&] { return render_pdf::to_pdf(scene->scene, options); });
        return to_py_bytes(pdf.data(), pdf.size());
    });
}

}  // namespace

QM_METHOD(to_pdf, py_to_pdf,
          "to_pdf($self, tagged=False, title=None, alt=None, dpi=...)\n--\n\n"
          "The scene as a one-page PDF document (bytes). Drawing stays vector, text is\n"
          "real text in embedded font subsets (searchable and copyable), images are\n"
          "embedded at the resolution `dpi` asks for (default 200, at most 16\n"
          "megapixels). With `tagged` the page is one Figure structure element with\n"
          "the alternative text `alt` (default \"figure\") and the document carries the\n"
          "title, the language and the producer as metadata; `title` is used only then.");

}  // namespace quillmar::py

// Scene.to_pdf: the PDF export of a scene.
#include "py/binder.hpp"
#include "render_pdf/renderer.hpp"

namespace quillmar::py {
namespace {

// Binds and converts all four options first, then borrows the scene shared and exports it.
PyObject* py_to_pdf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The 0 means no argument is required; all four are optional.
    static const Signature sig{"Scene.to_pdf()", {"tagged", "title", "alt", "dpi"}, 0};
    PyObject* a[4];
    // Arguments are bound and converted before the scene is borrowed, so a wrong argument fails
    // without taking the borrow.
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    render_pdf::PdfOptions options;
    if (!arg(a[0], "tagged", options.tagged) || !arg(a[1], "title", options.title) ||
        !arg(a[2], "alt", options.alt) || !arg(a[3], "dpi", options.dpi))
        return nullptr;
    // The borrow is shared because exporting only reads the scene. It fails while another thread
    // is changing the scene.
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        // released runs the export without the interpreter lock. The shared borrow, held across
        // the call, keeps other threads from changing the scene in the meantime.
        std::string pdf = released([&] { return render_pdf::to_pdf(scene->scene, options); });
        // The PDF string becomes a Python bytes object once the export has returned.
        return to_py_bytes(pdf.data(), pdf.size());
    });
}

}  // namespace

QM_METHOD(to_pdf, py_to_pdf,
          "to_pdf($self, tagged=False, title=None, alt=None, dpi=200.0)\n--\n\n"
          "The scene as a one-page PDF document.\n"
          "\n"
          "tagged: True writes a tagged PDF: the page is one Figure structure element\n"
          "  with the alternative text alt, and the document carries title, language and\n"
          "  producer as metadata.\n"
          "title: str or None, the document title (used only when tagged).\n"
          "alt: str or None (meaning \"figure\"), the figure's alternative text.\n"
          "dpi: resolution at which images are embedded (at most 16 megapixels each).\n"
          "\n"
          "Drawing stays vector and text is real text in embedded font subsets.\n"
          "Returns bytes. Runs without the interpreter lock. Raises ValueError for a page\n"
          "size no PDF can hold or a writer failure, TypeError for a wrong argument type,\n"
          "RuntimeError \"Already mutably borrowed\" while another thread is changing this\n"
          "scene.");

}  // namespace quillmar::py

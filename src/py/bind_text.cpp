// Scene methods for plain text: shaping into the scene, measuring, metrics and the
// characters no face can draw.
#include "fonts/host_fallback.hpp"
#include "fonts/resolve.hpp"
#include "py/binder.hpp"
#include "py/text_args.hpp"
#include "text/shape.hpp"
#include "text/vmetrics.hpp"

namespace quillmar::py {
namespace {

// The host's faces for characters the fixed faces lack, taken only when the shaper's
// own coverage rule agrees with fontconfig's.
const text::HostFallback* host_fallback() {
    // Built once on first call (C++ static initialisation is thread-safe) and shared by every
    // shaping and coverage call; a host face is taken for c only when text::face_has_char confirms
    // it has c.
    static const text::HostFallback H = [](char32_t c) {
        return fonts::host_face_for(c, [c](const core::FontData& f) { return text::face_has_char(f, c); });
    };
    // A pointer to the static, valid for the rest of the program.
    return &H;
}

PyObject* py_add_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // x, y, text and size are required; color and font are optional.
    static const Signature sig{"Scene.add_text()", {"x", "y", "text", "size", "color", "font"}, 4};
    PlacedText t;
    if (!placed_text_args(sig, args, nargs, kw, t)) return nullptr;
    // An exclusive borrow, because adding a node mutates the scene; a concurrent reader or writer
    // makes this fail with RuntimeError instead of racing.
    ExclusiveBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        core::TextNode node;
        // Shaping is given the selected face, the fixed fallback faces and the host fallback, so
        // characters the selected face lacks can still be drawn.
        node.runs = text::shape_with_fallback(fonts::font_for_kind(t.font), fonts::fallback_faces(), t.text, t.size,
                                              host_fallback());
        node.x = t.x;
        node.y = t.y;
        node.color = t.color;
        // push_node appends inside the innermost open group when there is one, otherwise at the
        // scene root.
        push_node(scene.get(), core::Node{std::move(node)});
        return to_py_none();
    });
}

PyObject* py_measure_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.measure_text()", {"text", "size", "font"}, 2};
    TextQuery q;
    if (!text_query_args(sig, args, nargs, kw, q)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        // Only the selected face is passed here, unlike add_text, which also passes the fallback
        // faces; the float width is widened for the Python float.
        return to_py(static_cast<double>(text::measure_text(fonts::font_for_kind(q.font), q.text, q.size)));
    });
}

bool vmetrics_args(const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, float& size,
                   std::string& font) {
    // Shared by font_vmetrics and text_decorations: size is required and font optional; the
    // Signature is built per call because the callable name differs.
    const Signature sig{callable, {"size", "font"}, 1};
    PyObject* a[2];
    // Stops at the first failure, returning false with the Python error set.
    return sig.bind(args, nargs, kw, a) && arg(a[0], "size", size) && arg(a[1], "font", font);
}

PyObject* py_font_vmetrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    float size = 0;
    std::string font = "body";
    if (!vmetrics_args("Scene.font_vmetrics()", args, nargs, kw, size, font)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        text::VMetrics m = text::font_vmetrics(fonts::font_for_kind(font), size);
        // Py_BuildValue's d format reads doubles, so each float metric is widened explicitly.
        return Py_BuildValue("(ddd)", double(m.ascent), double(m.descent), double(m.line_gap));
    });
}

PyObject* py_text_decorations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    float size = 0;
    std::string font = "body";
    if (!vmetrics_args("Scene.text_decorations()", args, nargs, kw, size, font)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        // Same metrics lookup as font_vmetrics; only the underline and strikeout fields are
        // returned.
        text::VMetrics m = text::font_vmetrics(fonts::font_for_kind(font), size);
        return Py_BuildValue("(dddd)", double(m.underline_offset), double(m.underline_thickness),
                             double(m.strikeout_offset), double(m.strikeout_thickness));
    });
}

PyObject* py_missing_glyphs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.missing_glyphs()", {"text", "font"}, 1};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::string text, font = "body";
    // text is required; font defaults to "body".
    if (!arg(a[0], "text", text) || !arg(a[1], "font", font)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        auto missing =
            text::missing_with_fallback(fonts::font_for_kind(font), fonts::fallback_faces(), text, host_fallback());
        // The list is presized and filled with PyList_SET_ITEM, which steals each new string; on a
        // failure the partly filled list is dropped, its still-null slots being skipped by list
        // deallocation.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(missing.size()));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Each missing code point becomes a one-character str.
            PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(missing[i]));
            if (!ch) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), ch);
        }
        return list;
    });
}

}  // namespace

QM_METHOD(add_text, py_add_text,
          "add_text($self, x, y, text, size, color=None, font=\"body\")\n--\n\n"
          "Shape a line of plain text and append it with the left end of its baseline at\n"
          "(x, y).\n"
          "\n"
          "x, y: points (origin top left, y down).\n"
          "text: str; characters the face lacks come from fallback faces.\n"
          "size: font size in points.\n"
          "color: (r, g, b, a), ints 0..255; None means opaque black (0, 0, 0, 255).\n"
          "font: selector: \"body\", \"body-bold\", \"body-italic\", \"body-bolditalic\" (any\n"
          "  string containing \"bold\" / \"italic\" picks that style) or \"math\".\n"
          "\n"
          "Returns None.\n"
          QM_BUILDER_RAISES);
QM_METHOD(measure_text, py_measure_text,
          "measure_text($self, text, size, font=\"body\")\n--\n\n"
          "The advance width, in points, of text shaped at size points in the face that\n"
          "font selects (\"body\", \"body-bold\", ..., \"math\"); nothing is drawn.\n"
          "\n"
          "Returns float.\n"
          "Raises TypeError (naming the argument) for a wrong type and RuntimeError\n"
          "\"Already mutably borrowed\" while another thread is changing this scene.");
QM_METHOD(font_vmetrics, py_font_vmetrics,
          "font_vmetrics($self, size, font=\"body\")\n--\n\n"
          "(ascent, descent, line_gap) in points of the face font selects at size points;\n"
          "ascent and descent are positive distances above and below the baseline.\n"
          "\n"
          "Returns a tuple of 3 floats.\n"
          "Raises TypeError (naming the argument) for a wrong type and RuntimeError\n"
          "\"Already mutably borrowed\" while another thread is changing this scene.");
QM_METHOD(text_decorations, py_text_decorations,
          "text_decorations($self, size, font=\"body\")\n--\n\n"
          "(underline_offset, underline_thickness, strikeout_offset, strikeout_thickness)\n"
          "in points for the face font selects at size points; offsets are added to a\n"
          "baseline y (y down: the underline below, the strikeout above).\n"
          "\n"
          "Returns a tuple of 4 floats.\n"
          "Raises TypeError (naming the argument) for a wrong type and RuntimeError\n"
          "\"Already mutably borrowed\" while another thread is changing this scene.");
QM_METHOD(missing_glyphs, py_missing_glyphs,
          "missing_glyphs($self, text, font=\"body\")\n--\n\n"
          "The characters of text that neither the face font selects nor any fallback\n"
          "face can draw, each once, in order of first occurrence.\n"
          "\n"
          "Returns a list of one-character str.\n"
          "Raises TypeError (naming the argument) for a wrong type and RuntimeError\n"
          "\"Already mutably borrowed\" while another thread is changing this scene.");

}  // namespace quillmar::py

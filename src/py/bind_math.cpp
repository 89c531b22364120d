// Scene methods for TeX-like math: typesetting into the scene, measuring, and the
// commands the engine did not know.
#include "math/nodes.hpp"
#include "py/binder.hpp"
#include "py/text_args.hpp"

namespace quillmar::py {
namespace {

PyObject* py_add_math(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The 4 is the number of leading parameters that must be given: x, y, text and size. Color and
    // font are optional, matching the docstring below.
    static const Signature sig{"Scene.add_math()", {"x", "y", "text", "size", "color", "font"}, 4};
    PlacedText t;
    // placed_text_args converts and checks all six arguments into t before any borrow is taken, so
    // a wrong argument type fails before the scene is involved.
    if (!placed_text_args(sig, args, nargs, kw, t)) return nullptr;
    // The borrow is exclusive because this method appends nodes. The two query methods below only
    // take a shared borrow.
    ExclusiveBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        // math_nodes typesets the whole string, math and plain parts alike, into a list of nodes
        // placed from the baseline origin (x, y).
        std::vector<core::Node> nodes = math::math_nodes(t.x, t.y, t.text, t.size, t.color, t.font);
        // The nodes are pushed one by one, in the order math_nodes returned them.
        for (core::Node& n : nodes) push_node(scene.get(), std::move(n));
        return to_py_none();
    });
}

// Takes the same arguments as math_unknown_commands: text and size are required and font is
// optional. text_query_args converts them into q.
PyObject* py_measure_math(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.measure_math()", {"text", "size", "font"}, 2};
    TextQuery q;
    if (!text_query_args(sig, args, nargs, kw, q)) return nullptr;
    // A shared borrow is enough, since measuring appends nothing. It still fails while another
    // thread holds the scene mutably.
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    return guarded([&]() -> PyObject* {
        math::MathBox box = math::measure_math(q.text, q.size, q.font);
        // The three extents become a tuple of Python floats, ordered width, ascent above the
        // baseline, depth below it.
        return Py_BuildValue("(ddd)", double(box.width), double(box.ascent), double(box.depth));
    });
}

PyObject* py_math_unknown_commands(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.math_unknown_commands()", {"text", "size", "font"}, 2};
    TextQuery q;
    if (!text_query_args(sig, args, nargs, kw, q)) return nullptr;
    SharedBorrow scene(self);
    if (!scene.ok()) return nullptr;
    // The engine's list of unknown command names, in order and with duplicates, becomes a Python
    // list of str.
    return guarded([&]() -> PyObject* { return to_py_list(math::math_unknown_commands(q.text, q.size, q.font)); });
}

}  // namespace

// The text opens with the signature line, which ends in "--" and a blank line; CPython reads this
// form as the method's text signature.
QM_METHOD(add_math, py_add_math,
          "add_math($self, x, y, text, size, color=None, font=\"body\")\n--\n\n"
          "Typeset text with TeX-like math between dollar signs (\"$\\frac{a}{b}$\") and\n"
          "append it with the left end of the baseline at (x, y).\n"
          "\n"
          "x, y: points (origin top left, y down).\n"
          "text: str; plain text outside $...$ is set in the body font.\n"
          "size: font size in points.\n"
          "color: (r, g, b, a), ints 0..255; None means opaque black. Colour commands\n"
          "  inside the math override it.\n"
          "font: body selector for the text parts (\"body\", \"body-bold\", ...).\n"
          "\n"
          "Returns None. Unknown commands are drawn as their name (see\n"
          "math_unknown_commands).\n"
          QM_BUILDER_RAISES);
QM_METHOD(measure_math, py_measure_math,
          "measure_math($self, text, size, font=\"body\")\n--\n\n"
          "The extent of text typeset at size points as add_math would set it with the\n"
          "body selector font: (width, ascent, depth) in points, ascent above and depth\n"
          "below the baseline.\n"
          "\n"
          "Returns a tuple of 3 floats.\n"
          "Raises TypeError (naming the argument) for a wrong type and RuntimeError\n"
          "\"Already mutably borrowed\" while another thread is changing this scene.");
QM_METHOD(math_unknown_commands, py_math_unknown_commands,
          "math_unknown_commands($self, text, size, font=\"body\")\n--\n\n"
          "The backslash commands inside the math of text (typeset at size points with the\n"
          "body selector font) that the engine does not know, in order of occurrence,\n"
          "duplicates kept. Text without math gives [].\n"
          "\n"
          "Returns a list of str.\n"
          "Raises TypeError (naming the argument) for a wrong type and RuntimeError\n"
          "\"Already mutably borrowed\" while another thread is changing this scene.");

}  // namespace quillmar::py

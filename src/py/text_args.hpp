// Argument conversion shared by the Scene methods that set text and math: both
// take the same placement and query arguments, with the same defaults.
#pragma once
#include <string>

#include "py/binder.hpp"

namespace quillmar::py {

// (x, y, text, size, color=opaque black, font="body")
struct PlacedText {
    double x = 0, y = 0;
    std::string text, font = "body";
    float size = 0;
    core::Color color{0, 0, 0, 255};
};

inline bool placed_text_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                             PlacedText& t) {
    PyObject* a[6];
    return sig.bind(args, nargs, kw, a) && arg(a[0], "x", t.x) && arg(a[1], "y", t.y) && arg(a[2], "text", t.text) &&
           arg(a[3], "size", t.size) && arg_or_default(a[4], "color", t.color) && arg(a[5], "font", t.font);
}

// (text, size, font="body")
struct TextQuery {
    std::string text, font = "body";
    float size = 0;
};

inline bool text_query_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                            TextQuery& q) {
    PyObject* a[3];
    return sig.bind(args, nargs, kw, a) && arg(a[0], "text", q.text) && arg(a[1], "size", q.size) &&
           arg(a[2], "font", q.font);
}

}  // namespace quillmar::py

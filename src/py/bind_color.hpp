// Result and argument helpers shared by the colour binding files.
#pragma once
#include <span>
#include <tuple>
#include <vector>

#include "color/colorspace.hpp"
#include "py/binder.hpp"

namespace quillmar::py::colorpy {

using Rgb = std::tuple<uint8_t, uint8_t, uint8_t>;

// Passes the channels to color::pack as (r, g, b) in tuple order. Each component is already
// limited to 0..255 by its uint8_t type.
inline color::Packed packed(const Rgb& c) {
    return color::pack(std::get<0>(c), std::get<1>(c), std::get<2>(c));
}

// A single reserve means one allocation. The output has the same length and order as the input,
// and an empty input gives an empty vector.
inline std::vector<color::Packed> packed_table(const std::vector<Rgb>& t) {
    std::vector<color::Packed> out;
    out.reserve(t.size());
    for (const Rgb& c : t) out.push_back(packed(c));
    return out;
}

// Small ints are cached by the interpreter, so this allocates only the tuple.
inline PyObject* rgb_result(color::Packed c) {
    // Each component is read back with color::red, green and blue and stored with
    // PyTuple_SET_ITEM, which steals the new int's reference.
    PyObject* t = PyTuple_New(3);
    if (!t) return nullptr;
    PyTuple_SET_ITEM(t, 0, PyLong_FromLong(color::red(c)));
    PyTuple_SET_ITEM(t, 1, PyLong_FromLong(color::green(c)));
    PyTuple_SET_ITEM(t, 2, PyLong_FromLong(color::blue(c)));
    return t;
}

inline PyObject* colors_result(std::span<const color::Packed> colors) {
    // The list is sized up front and every slot is set exactly once. If a tuple fails, the partly
    // filled list is released; its slots that are still null are skipped.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(colors.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < colors.size(); ++i) {
        PyObject* t = rgb_result(colors[i]);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
    }
    return list;
}

}  // namespace quillmar::py::colorpy

// The colormap and palette registry, colormaps from stops, RGBA lookup tables and
// the value-to-colour lookup over a flat array.
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "color/interp.hpp"
#include "color/lut.hpp"
#include "color/registry.hpp"
#include "py/bind_color.hpp"

namespace quillmar::py {
namespace {

using color::Packed;
using colorpy::colors_result;
using colorpy::packed;
using colorpy::packed_table;
using colorpy::Rgb;

// Registry names are string_views with no terminator, so each str is built from an explicit
// pointer and length. On failure the partly filled list is released.
PyObject* names_result(const std::vector<std::string_view>& names) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* s = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

PyObject* py_colormap_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"colormap_table()", {"name"}, 1};
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::string name;
    if (!arg(a[0], "name", name)) return nullptr;
    return guarded([&]() -> PyObject* {
        // An empty optional means the name is unknown and the caller gets None, not an exception.
        const std::optional<color::Table> t = color::colormap_table(name);
        return t ? colors_result(*t) : to_py_none();
    });
}
QM_FUNCTION(colormap_table, py_colormap_table,
            "colormap_table(name)\n--\n\n"
            "The built-in colormap name as 256 (r, g, b) tuples of ints 0..255, low end\n"
            "first; a name ending in \"_r\" gives the reversed map. None for an unknown name\n"
            "(see list_colormaps).");

PyObject* py_colormap_table_from_stops(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"colormap_table_from_stops()", {"stops", "space"}, 2};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    // Each stop is parsed as (position, Rgb) and converted to a color::Stop inside guarded in the
    // same order. The space string is mapped by interp_space; the docstring says an unknown name
    // falls back to oklab.
    std::vector<std::tuple<double, Rgb>> stops;
    std::string space;
    if (!arg(a[0], "stops", stops) || !arg(a[1], "space", space)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::vector<color::Stop> s;
        s.reserve(stops.size());
        for (const auto& [pos, c] : stops)
            s.push_back({pos, packed(c)});
        // s is moved into table_from_stops because it is not used again.
        return colors_result(color::table_from_stops(std::move(s), color::interp_space(space)));
    });
}
QM_FUNCTION(colormap_table_from_stops, py_colormap_table_from_stops,
            "colormap_table_from_stops(stops, space)\n--\n\n"
            "A 256-entry colormap table interpolated between stops.\n"
            "\n"
            "stops: non-empty sequence of (position, (r, g, b)) with position in [0, 1]\n"
            "  and ints 0..255.\n"
            "space: interpolation space, \"oklab\" (also any unknown name), \"lab\", \"linear\"\n"
            "  or \"srgb\".\n"
            "Returns a list of 256 (r, g, b) tuples. Raises ValueError for no stops or a\n"
            "tuple of the wrong length, OverflowError for a component out of 0..255,\n"
            "TypeError naming the argument.");

PyObject* py_categorical_palette(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"categorical_palette()", {"name"}, 1};
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::string name;
    if (!arg(a[0], "name", name)) return nullptr;
    return guarded([&]() -> PyObject* {
        const auto p = color::categorical_palette(name);
        return p ? colors_result(*p) : to_py_none();
    });
}
QM_FUNCTION(categorical_palette, py_categorical_palette,
            "categorical_palette(name)\n--\n\n"
            "The colours of a named categorical palette as a list of (r, g, b) tuples, or\n"
            "None for an unknown name (see list_palettes).");

PyObject* py_list_colormaps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // This is the only function in the file with one parameter whose Signature has 0 in the third
    // place; category is then read into a std::optional, and None leaves it empty.
    static const Signature sig{"list_colormaps()", {"category"}, 0};
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::optional<std::string> category;
    if (!arg(a[0], "category", category)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::optional<std::string_view> c;
        // c views the string held in category, which lives until the lambda returns, so the view
        // stays valid for the whole list_colormaps call. An empty category gives an empty c, which
        // asks for all names.
        if (category) c = *category;
        return names_result(color::list_colormaps(c));
    });
}
QM_FUNCTION(list_colormaps, py_list_colormaps,
            "list_colormaps(category=None)\n--\n\n"
            "Names of the built-in colormaps in registry order: all of them, or those of\n"
            "one category (\"perceptually_uniform\", \"sequential\", \"diverging\", \"cyclic\",\n"
            "\"miscellaneous\"); None means all.");

PyObject* py_list_palettes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Takes no parameters, so nullptr stands for the argument array; bind still runs so that
    // unexpected arguments are checked.
    static const Signature sig{"list_palettes()", {}, 0};
    if (!sig.bind(args, nargs, kw, nullptr)) return nullptr;
    return guarded([&]() -> PyObject* { return names_result(color::list_palettes()); });
}
QM_FUNCTION(list_palettes, py_list_palettes,
            "list_palettes()\n--\n\n"
            "Names of the categorical palettes in registry order.");

PyObject* py_colormap_rgba_lut(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"colormap_rgba_lut()", {"table", "alpha"}, 2};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::vector<Rgb> table;
    double alpha = 1.0;
    if (!arg(a[0], "table", table) || !arg(a[1], "alpha", alpha)) return nullptr;
    return guarded([&]() -> PyObject* {
        // lut is local to the lambda, so lut.data() stays valid until to_py_bytes has returned.
        const color::RgbaLut lut = color::rgba_lut(packed_table(table), alpha);
        return to_py_bytes(lut.data(), lut.size());
    });
}
QM_FUNCTION(colormap_rgba_lut, py_colormap_rgba_lut,
            "colormap_rgba_lut(table, alpha)\n--\n\n"
            "The draw-ready lookup table of a colormap table.\n"
            "\n"
            "table: 256 (r, g, b) tuples (as colormap_table returns).\n"
            "alpha: opacity 0.0..1.0 given to every entry.\n"
            "Returns 1024 bytes: r, g, b, a per entry, for add_colormapped_image and\n"
            "map_colors. Raises ValueError unless the table has exactly 256 entries,\n"
            "TypeError naming the argument (None from an unknown colormap name included).");

PyObject* py_map_colors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"map_colors()", {"values", "lut", "vmin", "vmax", "norm"}, 5};
    PyObject* a[5];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data values;
    Bytes lut;
    double vmin = 0, vmax = 1;
    std::string norm;
    if (!arg(a[0], "values", values) || !arg(a[1], "lut", lut) || !arg(a[2], "vmin", vmin) ||
        !arg(a[3], "vmax", vmax) || !arg(a[4], "norm", norm))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // n values produce n list entries; an empty array gives an empty list.
        const std::size_t n = values.v.size();
        // every slot is written by the mapping, so skip the zero fill
        const std::unique_ptr<uint16_t[]> index = std::make_unique_for_overwrite<uint16_t[]>(n);
        // released receives only plain C++ data: the values, the lut's byte count (not its
        // contents), the norm and the range. No Python object is touched inside it, which the
        // docstring's "without the interpreter lock" requires.
        released([&] { color::map_color_indices(values.v, lut.v.size(), norm, vmin, vmax, {index.get(), n}); });
        // At most 257 distinct colours: build each tuple once and share it.
        std::array<PyObject*, color::NO_COLOR + 1> tuples{};
        // Drops the cache's own reference to each tuple. Py_XDECREF skips the slots whose index
        // never occurred.
        auto release = [&] {
            for (PyObject* t : tuples) Py_XDECREF(t);
        };
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            const uint16_t k = index[i];
            // t is a reference into the cache, so a tuple built below is stored for every later
            // value with the same index.
            PyObject*& t = tuples[k];
            if (!t) {
                static const uint8_t transparent[4] = {0, 0, 0, 0};
                // Entry k occupies bytes 4k..4k+3. With the usual 1024-byte lut, k = 255 gives
                // 4·255 + 4 = 1024 and is allowed, while k = 256 gives 1028 and is refused.
                // NO_COLOR skips the check because it reads the local transparent bytes.
                if (k != color::NO_COLOR && 4 * std::size_t{k} + 4 > lut.v.size()) {
                    // the mapping has ruled this out; still never read past the table
                    PyErr_SetString(INTERNAL_ERROR, "map_colors: index beyond the lut");
                } else {
                    // Index NO_COLOR, used for non-finite values and values outside the norm's
                    // domain, becomes (0, 0, 0, 0).
                    const uint8_t* c = k == color::NO_COLOR ? transparent : lut.v.data() + 4 * std::size_t{k};
                    t = Py_BuildValue("(iiii)", c[0], c[1], c[2], c[3]);
                }
                // t is null either because the bounds check set an error or because Py_BuildValue
                // failed. Both the cache and the partly filled list are released before returning.
                if (!t) {
                    release();
                    Py_DECREF(list);
                    return nullptr;
                }
            }
            // The list steals one reference while the cache keeps its own. For example, 1000
            // values sharing index 7 leave one tuple with 1001 references, and 1000 once release
            // runs below.
            Py_INCREF(t);
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
        }
        release();
        return list;
    });
}
QM_FUNCTION(map_colors, py_map_colors,
            "map_colors(values, lut, vmin, vmax, norm)\n--\n\n"
            "The colour of each value through a lookup table.\n"
            "\n"
            "values: float array.\n"
            "lut: bytes, 4 per entry (r, g, b, a), normally the 1024 of colormap_rgba_lut.\n"
            "vmin, vmax: the value range mapped onto the table (after the norm).\n"
            "norm: \"linear\", \"log\", \"symlog\", \"symlog:<linthresh>\" or \"logit\".\n"
            "Returns a list of (r, g, b, a) tuples; non-finite values and values outside\n"
            "the norm's domain give (0, 0, 0, 0). Runs without the interpreter lock.\n"
            "Raises ValueError when lut has no entry for a value, TypeError naming the\n"
            "argument.");

}  // namespace
}  // namespace quillmar::py

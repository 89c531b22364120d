// Scene methods for coded paths: several sub-paths with Bezier segments in one
// node, groups clipped by such a path, and markers of any path shape.
#include <algorithm>
#include <cstring>

#include "builders/builders.hpp"
#include "builders/paths.hpp"
#include "py/binder.hpp"

namespace quillmar::py {
namespace {

using core::Color;
using py::conv;  // the binder's conversions beside the ones below

// Interleaved x, y pairs from an (N, 2) float64 array (any strides), a flat
// float array of 2N values, or a sequence of (x, y) pairs.
struct Vertices {
    // Holds x0, y0, x1, y1, ... interleaved, so its length is even once conv succeeds. The flat
    // form is checked for an even count, and the other forms build whole pairs.
    std::vector<double> xy;
};

// Bytes of a one-byte-per-item buffer (numpy uint8), copied in C order.
bool byte_buffer(PyObject* o, std::vector<uint8_t>& out, bool& taken) {
    // taken tells whether the object was consumed here. A true return with taken false means the
    // caller should try another conversion. A false return means a Python error is set.
    taken = false;
    // bytes and bytearray also expose buffers, but they are left untaken for the callers' own
    // Bytes handling. Objects without a buffer fall through the same way.
    if (!PyObject_CheckBuffer(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return true;
    Py_buffer view;
    // A buffer that cannot be exported with this request is not an error here. The exception is
    // cleared and the object falls through to the other conversions.
    if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) != 0) {
        PyErr_Clear();
        return true;
    }
    // A missing format means unsigned bytes, as the buffer protocol defines.
    const char* fmt = view.format ? view.format : "B";
    // One leading byte-order or size prefix is skipped, so "<B" and "=b" count as plain one-byte
    // formats.
    if (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') ++fmt;
    // Only one-byte unsigned, signed or bool items are taken. For example, a uint16 array has
    // itemsize 2, so it is released untaken.
    if (view.itemsize == 1 && (std::strcmp(fmt, "B") == 0 || std::strcmp(fmt, "b") == 0 || std::strcmp(fmt, "?") == 0)) {
        out.resize(static_cast<std::size_t>(view.len));
        // The buffer is copied in C order whatever its strides, so a sliced or transposed array
        // yields the same bytes as its C-contiguous copy.
        int r = PyBuffer_ToContiguous(out.data(), &view, view.len, 'C');
        PyBuffer_Release(&view);
        // If the copy fails, a Python error is set and false is returned.
        if (r != 0) return false;
        taken = true;
        return true;
    }
    PyBuffer_Release(&view);
    return true;
}

// Tries three forms in turn: a float64 (N, 2) buffer, then a sequence whose first item is itself a
// sequence (pairs), then a flat float sequence. Returns false with a Python error set on failure.
bool conv(PyObject* o, Vertices& out) {
    if (PyObject_CheckBuffer(o)) {
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) == 0) {
            const char* fmt = view.format ? view.format : "B";
            // Only the '@', '=' and '<' prefixes are skipped here. A format that still carries
            // another prefix fails the "d" match below and goes on to the sequence conversions.
            if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
            // The fast path needs exactly an (N, 2) array of 8-byte doubles. Any other dtype or
            // shape is released and handled by the checks and sequence paths below.
            if (view.itemsize == 8 && std::strcmp(fmt, "d") == 0 && view.ndim == 2 && view.shape[1] == 2) {
                const std::size_t n = static_cast<std::size_t>(view.shape[0]);
                std::vector<double> xy(2 * n);
                const char* base = static_cast<const char*>(view.buf);
                // A buffer exported without strides is C-contiguous, so rows are 16 bytes apart
                // and items 8 bytes apart.
                const Py_ssize_t s0 = view.strides ? view.strides[0] : 16, s1 = view.strides ? view.strides[1] : 8;
                // For example, a C-ordered (3, 2) array has strides (16, 8) and is copied as one
                // 48-byte block.
                if (s0 == 16 && s1 == 8) {
                    if (n) std::memcpy(xy.data(), base, 16 * n);  // C order: one block
                } else {
                    // Any other strides are walked item by item. A Fortran-ordered (3, 2) array,
                    // for example, has strides (8, 24), and each 8-byte value is copied to its
                    // interleaved slot.
                    for (std::size_t i = 0; i < n; ++i)
                        for (std::size_t j = 0; j < 2; ++j)
                            std::memcpy(&xy[2 * i + j], base + Py_ssize_t(i) * s0 + Py_ssize_t(j) * s1, 8);
                }
                PyBuffer_Release(&view);
                out.xy = std::move(xy);
                return true;
            }
            // The shape is read before the buffer is released, so a 2-D array of the wrong width
            // can be reported by its column count.
            const bool two_d = view.ndim == 2;
            const Py_ssize_t cols = two_d ? view.shape[1] : 0;
            PyBuffer_Release(&view);
            // For example, an (N, 3) array is refused here rather than read as a flat list of 3N
            // values. Buffers with other dimension counts go on to the sequence conversions.
            if (two_d && cols != 2) {
                PyErr_Format(PyExc_ValueError, "vertices must have two columns (x, y); got %zd", cols);
                return false;
            }
        } else {
            // A failed buffer export is not fatal; the object is tried as a sequence instead.
            PyErr_Clear();
        }
    }
    int seq = check_sequence(o);
    if (seq <= 0) return false;
    // A sequence of pairs, told apart from a flat sequence by its first item.
    if (PySequence_Size(o) > 0) {
        // Only the first item decides between pairs and a flat list. An empty sequence skips this
        // step and becomes an empty flat array below.
        OwnedRef first(PySequence_GetItem(o, 0));
        if (!first.p) return false;
        // Strings are sequences too, but they are excluded, so a str first item does not make the
        // input a list of pairs.
        if (PySequence_Check(first.p) && !PyUnicode_Check(first.p)) {
            const Py_ssize_t n = PySequence_Size(o);
            if (n < 0) return false;
            std::vector<double> xy(2 * static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                OwnedRef item(PySequence_GetItem(o, i));
                if (!item.p) return false;
                // Each vertex may be any sequence, such as a tuple, a list or a 2-element array.
                // PySequence_Fast gives it indexed access and raises with this message for a
                // non-sequence.
                OwnedRef fast(PySequence_Fast(item.p, "each vertex must be an (x, y) pair"));
                if (!fast.p) return false;
                // A pair needs exactly two items. For example, (1, 2, 3) raises a length error
                // with 2 expected and 3 found.
                if (PySequence_Fast_GET_SIZE(fast.p) != 2) {
                    tuple_length_error(2, PySequence_Fast_GET_SIZE(fast.p));
                    return false;
                }
                // Each coordinate goes through the scalar double conversion straight into its
                // interleaved slot.
                if (!conv(PySequence_Fast_GET_ITEM(fast.p, 0), xy[2 * std::size_t(i)]) ||
                    !conv(PySequence_Fast_GET_ITEM(fast.p, 1), xy[2 * std::size_t(i) + 1]))
                    return false;
            }
            out.xy = std::move(xy);
            return true;
        }
    }
    // The flat form is read as x, y, x, y, ... For example, [0, 0, 10, 5] gives the two vertices
    // (0, 0) and (10, 5).
    F64Data flat;
    if (!conv(o, flat)) return false;
    if (flat.v.size() % 2 != 0) {
        PyErr_Format(PyExc_ValueError, "a flat vertex sequence needs x, y pairs; got %zu values", flat.v.size());
        return false;
    }
    out.xy = std::move(flat.v);
    return true;
}

// Path codes: a uint8 array, bytes, or a sequence of ints 0..255.
struct Codes {
    // One code byte per vertex.
    std::vector<uint8_t> v;
};

// A one-byte buffer such as a uint8 array is taken as it is. Everything else, including bytes
// objects, goes through the binder's Bytes conversion.
bool conv(PyObject* o, Codes& out) {
    bool taken = false;
    if (!byte_buffer(o, out.v, taken)) return false;
    if (taken) return true;
    Bytes b;
    if (!conv(o, b)) return false;
    out.v = std::move(b.v);
    return true;
}

// Per-marker colours: an (N, 4) uint8 array or 4N bytes (r, g, b, a), or a
// sequence of (r, g, b, a) tuples.
struct Colors {
    // Once conv succeeds, the length is a multiple of four: r, g, b, a for each marker, in marker
    // order.
    std::vector<uint8_t> rgba;
};

// Accepts three forms: a one-byte buffer, bytes or bytearray, or a sequence of colour tuples. The
// two byte forms share the length check below.
bool conv(PyObject* o, Colors& out) {
    bool taken = false;
    if (!byte_buffer(o, out.rgba, taken)) return false;
    // byte_buffer skipped bytes and bytearray, so they are read here.
    if (!taken && (PyBytes_Check(o) || PyByteArray_Check(o))) {
        Bytes b;
        if (!conv(o, b)) return false;
        out.rgba = std::move(b.v);
        taken = true;
    }
    if (taken) {
        // For example, 10 bytes is refused because 10 is not a multiple of 4, while 8 bytes gives
        // two markers.
        if (out.rgba.size() % 4 != 0) {
            PyErr_Format(PyExc_ValueError, "colors as bytes need 4 bytes (r, g, b, a) per marker; got %zu bytes",
                         out.rgba.size());
            return false;
        }
        return true;
    }
    std::vector<Color> cs;
    // Otherwise each item is checked by the Color conversion, and the result is flattened into the
    // same r, g, b, a layout.
    if (!conv(o, cs)) return false;
    out.rgba.resize(4 * cs.size());
    for (std::size_t i = 0; i < cs.size(); ++i) {
        out.rgba[4 * i] = cs[i].r;
        out.rgba[4 * i + 1] = cs[i].g;
        out.rgba[4 * i + 2] = cs[i].b;
        out.rgba[4 * i + 3] = cs[i].a;
    }
    return true;
}

using Affine6 = std::tuple<double, double, double, double, double, double>;

// Without a tuple, the default-constructed Transform is returned unchanged. A given tuple fills a
// through f in that order.
core::Transform to_transform(const std::optional<Affine6>& t) {
    core::Transform m;
    if (t) std::tie(m.a, m.b, m.c, m.d, m.e, m.f) = *t;
    return m;
}

// The vertex count is half the interleaved length. Absent codes are passed as a null pointer with
// count 0, which add_path_codes documents as one polyline.
core::Path path_of(const Vertices& v, const std::optional<Codes>& codes, const core::Transform& t) {
    return builders::coded_path(v.xy.data(), v.xy.size() / 2, codes ? codes->v.data() : nullptr,
                                codes ? codes->v.size() : 0, t);
}

// Any string other than "evenodd" selects nonzero.
core::FillRule parse_rule(const std::string& s) {
    return s == "evenodd" ? core::FillRule::EvenOdd : core::FillRule::NonZero;
}

PyObject* add_path_codes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.add_path_codes()",
                               {"vertices", "codes", "stroke_color", "stroke_width", "fill_color", "dash", "cap",
                                "join", "fill_rule", "transform"},
                               1};
    // One slot for each name in sig, filled by bind.
    PyObject* a[10];
    ExclusiveBorrow s(self);
    // The exclusive borrow is taken first and held for the whole call. If it fails, the arguments
    // are never bound.
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    Vertices v;
    std::optional<Codes> codes;
    std::optional<Color> stroke_color, fill_color;
    // These defaults are the values the docstring signature lists.
    double stroke_width = 1.0;
    std::optional<std::vector<float>> dash;
    std::string cap = "butt", join = "round", fill_rule = "nonzero";
    std::optional<Affine6> transform;
    // Arguments are converted left to right, and the first failure returns with its error set. No
    // node exists yet at that point, so the scene is unchanged.
    if (!arg(a[0], "vertices", v) || !arg(a[1], "codes", codes) || !arg(a[2], "stroke_color", stroke_color) ||
        !arg(a[3], "stroke_width", stroke_width) || !arg(a[4], "fill_color", fill_color) ||
        !arg(a[5], "dash", dash) || !arg(a[6], "cap", cap) || !arg(a[7], "join", join) ||
        !arg(a[8], "fill_rule", fill_rule) || !arg(a[9], "transform", transform))
        return nullptr;
    return guarded([&]() -> PyObject* {
        core::PathNode node;
        // The transform is applied to the vertices while the path is built; the node itself stores
        // no matrix.
        node.path = path_of(v, codes, to_transform(transform));
        node.fill_rule = parse_rule(fill_rule);
        // Without a stroke colour the node gets no stroke, and stroke_width, dash, cap and join go
        // unused.
        if (stroke_color)
            node.stroke = builders::stroke_style(stroke_width, *stroke_color, cap, join, std::move(dash));
        // A None fill_color leaves the node unfilled.
        node.fill = fill_color;
        push_node(s.get(), core::Node{std::move(node)});
        Py_RETURN_NONE;
    });
}

// Row i of a per-path table of `rows` rows (one row serves every path).
template <class T>
const T& row(const std::vector<T>& v, std::size_t width, std::size_t i) {
    // A table whose size equals width, that is exactly one row, is shared by every path. Otherwise
    // row i starts at i * width. For example, 12 colour bytes with width 4 give path 2 the bytes
    // from offset 8.
    return v[v.size() == width ? 0 : i * width];
}

PyObject* add_paths(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.add_paths()",
                               {"vertices", "codes", "lengths", "fill_colors", "stroke_colors", "stroke_widths", "dash",
                                "cap", "join", "fill_rule"},
                               3};
    // One slot for each parameter name.
    PyObject* a[10];
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    Vertices v;
    std::optional<Codes> codes;
    F64Data lengths;
    std::optional<Colors> fills, strokes;
    std::optional<F64Data> widths;
    std::optional<std::vector<float>> dash;
    std::string cap = "butt", join = "round", fill_rule = "nonzero";
    if (!arg(a[0], "vertices", v) || !arg(a[1], "codes", codes) || !arg(a[2], "lengths", lengths) ||
        !arg(a[3], "fill_colors", fills) || !arg(a[4], "stroke_colors", strokes) ||
        !arg(a[5], "stroke_widths", widths) || !arg(a[6], "dash", dash) || !arg(a[7], "cap", cap) ||
        !arg(a[8], "join", join) || !arg(a[9], "fill_rule", fill_rule))
        return nullptr;
    // n is the number of paths and m the number of vertices, that is, the pairs in the interleaved
    // array.
    const std::size_t n = lengths.v.size(), m = v.xy.size() / 2;
    // starts[i] is the first vertex of path i, and starts[n] must equal m. For example, lengths
    // [3, 0, 2] give starts [0, 3, 3, 5] for m = 5.
    std::vector<std::size_t> starts(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double len = lengths.v[i];
        // The negated test also rejects NaN, because every comparison with NaN is false. For
        // example, 2.5, -1 and any value above m all fail.
        if (!(len >= 0 && len <= double(m) && len == std::floor(len))) {
            PyErr_Format(PyExc_ValueError, "lengths[%zu] is %R; lengths must be whole numbers from 0 to the vertex count",
                         i, OwnedRef(PyFloat_FromDouble(len)).p);
            return nullptr;
        }
        starts[i + 1] = starts[i] + std::size_t(len);
    }
    // For example, lengths [3, 1] with 5 vertices add up to 4, so they are refused before any path
    // is built.
    if (starts[n] != m) {
        PyErr_Format(PyExc_ValueError, "lengths add up to %zu, not to the %zu vertices", starts[n], m);
        return nullptr;
    }
    // Codes run alongside the vertices, so path i reads its codes from the same offset starts[i].
    if (codes && codes->v.size() != m) {
        PyErr_Format(PyExc_ValueError, "codes must have one entry per vertex; got %zu codes for %zu vertices",
                     codes->v.size(), m);
        return nullptr;
    }
    // A table must have either one shared row or n rows. For example, with 3 paths a fill table of
    // 2 rows is refused. With n = 1 both cases are the same.
    auto per_path = [&](const char* name, std::size_t rows) {
        if (rows == 1 || rows == n) return true;
        PyErr_Format(PyExc_ValueError, "%s has %zu rows; expected 1 or one per path (%zu)", name, rows, n);
        return false;
    };
    // Colour tables count one row per 4 bytes; the width table has one value per row.
    if ((fills && !per_path("fill_colors", fills->rgba.size() / 4)) ||
        (strokes && !per_path("stroke_colors", strokes->rgba.size() / 4)) ||
        (widths && !per_path("stroke_widths", widths->v.size())))
        return nullptr;
    // Every check above ran before this point. Nodes are collected in a local vector and pushed
    // only once all paths are built, so a throw partway through pushes nothing.
    return guarded([&]() -> PyObject* {
        const core::FillRule rule = parse_rule(fill_rule);
        std::vector<core::Node> nodes;
        nodes.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Points at the path's four colour bytes, or is null when that table was not given.
            const uint8_t* fill = fills ? &row(fills->rgba, 4, i) : nullptr;
            const uint8_t* stroke = strokes ? &row(strokes->rgba, 4, i) : nullptr;
            // Alpha 0 means this path gets no fill (or no stroke). For example, a fill row (255,
            // 0, 0, 0) leaves the path unfilled.
            if (fill && fill[3] == 0) fill = nullptr;
            if (stroke && stroke[3] == 0) stroke = nullptr;
            // A path with neither a fill nor a stroke is skipped before its vertices are read, so
            // a bad code inside it raises nothing.
            if (!fill && !stroke) continue;
            core::PathNode node;
            // k is the path's first vertex and len its vertex count, both taken from the prefix
            // sums.
            const std::size_t k = starts[i], len = starts[i + 1] - k;
            try {
                // Each path is built untransformed from its own slice of vertices and codes. A
                // null codes pointer with count 0 gives a polyline.
                node.path = builders::coded_path(v.xy.data() + 2 * k, len, codes ? codes->v.data() + k : nullptr,
                                                 codes ? len : 0, core::Transform{});
            } catch (const core::ValueError& e) {
                // The builder's error is rethrown with the path index, as in "path 4: ...", so the
                // message names the path that failed.
                throw core::ValueError("path " + std::to_string(i) + ": " + e.what());
            }
            // A path left empty after building appends no node, for example one with no finite
            // vertex, as the docstring states.
            if (node.path.empty()) continue;
            node.fill_rule = rule;
            if (fill) node.fill = Color{fill[0], fill[1], fill[2], fill[3]};
            // The width is the path's row of the width table, or 1.0 when no table was given. Each
            // stroke gets its own copy of the shared dash list, so dash stays intact for the next
            // path.
            if (stroke)
                node.stroke = builders::stroke_style(widths ? row(widths->v, 1, i) : 1.0,
                                                     Color{stroke[0], stroke[1], stroke[2], stroke[3]}, cap, join,
                                                     std::optional<std::vector<float>>(dash));
            nodes.push_back(core::Node{std::move(node)});
        }
        // Room for them all at once (and still doubling, for many calls in turn),
        // instead of moving the nodes already there at every doubling on the way.
        auto& target = s->stack.empty() ? s->scene.root : s->stack.back().children;
        // For example, with 10 nodes present, capacity 16 and 40 new nodes, capacity grows once to
        // max(50, 32) = 50. With 4 new nodes, nothing is reserved.
        if (target.capacity() < target.size() + nodes.size())
            target.reserve(std::max(target.size() + nodes.size(), 2 * target.capacity()));
        // Nodes are pushed in path order, and skipped paths leave no gap.
        for (auto& node : nodes) push_node(s.get(), std::move(node));
        Py_RETURN_NONE;
    });
}

PyObject* begin_group_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The six matrix entries and the vertices are required; codes, fill_rule and opacity are
    // optional.
    static const Signature sig{"Scene.begin_group_path()",
                               {"a", "b", "c", "d", "e", "f", "vertices", "codes", "fill_rule", "opacity"},
                               7};
    PyObject* a[10];
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    // The first six arguments fill the Transform's fields directly.
    core::Transform t;
    Vertices v;
    std::optional<Codes> codes;
    std::string fill_rule = "nonzero";
    float opacity = 1.0f;
    if (!arg(a[0], "a", t.a) || !arg(a[1], "b", t.b) || !arg(a[2], "c", t.c) || !arg(a[3], "d", t.d) ||
        !arg(a[4], "e", t.e) || !arg(a[5], "f", t.f) || !arg(a[6], "vertices", v) || !arg(a[7], "codes", codes) ||
        !arg(a[8], "fill_rule", fill_rule) || !arg(a[9], "opacity", opacity))
        return nullptr;
    // The clip path is built before anything is pushed, so a bad code throws while the stack is
    // still unchanged.
    return guarded([&]() -> PyObject* {
        core::Group g;
        g.transform = t;
        g.opacity = opacity;
        core::ClipPath cp;
        // The clip outline is built untransformed, in the group's own coordinates.
        cp.path = path_of(v, codes, core::Transform{});
        cp.fill_rule = parse_rule(fill_rule);
        g.clip = std::move(cp);
        // The group goes on the stack of open groups and stays there until end_group() closes it.
        // This call appends no node itself.
        s->stack.push_back(std::move(g));
        Py_RETURN_NONE;
    });
}

PyObject* add_markers_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // xs, ys and the shape's vertices are required.
    static const Signature sig{"Scene.add_markers_path()",
                               {"xs", "ys", "vertices", "codes", "fill_color", "colors", "edge_color", "edge_width",
                                "cap", "join", "fill_rule"},
                               3};
    PyObject* a[11];
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data xs, ys;
    Vertices v;
    std::optional<Codes> codes;
    std::optional<Color> fill_color, edge_color;
    std::optional<Colors> colors;
    double edge_width = 1.0;
    std::string cap = "round", join = "round", fill_rule = "nonzero";
    if (!arg(a[0], "xs", xs) || !arg(a[1], "ys", ys) || !arg(a[2], "vertices", v) || !arg(a[3], "codes", codes) ||
        !arg(a[4], "fill_color", fill_color) || !arg(a[5], "colors", colors) ||
        !arg(a[6], "edge_color", edge_color) || !arg(a[7], "edge_width", edge_width) || !arg(a[8], "cap", cap) ||
        !arg(a[9], "join", join) || !arg(a[10], "fill_rule", fill_rule))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // The shape is built untransformed, around the origin, and is stamped at each centre.
        core::Path shape = path_of(v, codes, core::Transform{});
        // The marker count is the shortest of xs, ys and the colour table. For example, 5 xs, 4 ys
        // and 3 colours stamp 3 markers; the extra centres are dropped without an error.
        std::size_t n = std::min(xs.v.size(), ys.v.size());
        if (colors) n = std::min(n, colors->rgba.size() / 4);
        // Per-marker colours, when given, are passed as packed r, g, b, a bytes together with
        // fill_color.
        core::MarkersNode node = builders::path_markers_node(std::move(shape), xs.v.data(), ys.v.data(), n,
                                                             colors ? colors->rgba.data() : nullptr, fill_color);
        node.fill_rule = parse_rule(fill_rule);
        // Without edge_color no stroke is set. The marker stroke is built without a dash list.
        if (edge_color) node.stroke = builders::stroke_style(edge_width, *edge_color, cap, join);
        push_node(s.get(), core::Node{std::move(node)});
        Py_RETURN_NONE;
    });
}

}  // namespace

// Each docstring opens with the signature line, ending in "--" and a blank line, which CPython
// reads as the method's text signature.
QM_METHOD(add_path_codes, add_path_codes,
          "add_path_codes($self, vertices, codes=None, stroke_color=None, stroke_width=1.0, fill_color=None, "
          "dash=None, cap=\"butt\", join=\"round\", fill_rule=\"nonzero\", transform=None)\n--\n\n"
          "Append one path node of several sub-paths with straight and Bezier segments.\n"
          "\n"
          "vertices: an (N, 2) float array, a flat float array of x, y values or a sequence of\n"
          "  (x, y) pairs, in points (origin top left, y down).\n"
          "codes: None (the vertices form one polyline) or one code per vertex (bytes, a uint8\n"
          "  array or ints): 1 moveto, 2 lineto, 3 quadratic and 4 cubic Bezier (the code\n"
          "  repeated on each of the curve's 2 or 3 vertices), 79 close the sub-path (its vertex\n"
          "  ignored), 0 stop.\n"
          "stroke_color, fill_color: None or (r, g, b, a), ints 0..255, straight alpha.\n"
          "stroke_width: line width in points.\n"
          "dash: None or a sequence of on/off lengths in points.\n"
          "cap: \"butt\", \"round\" or \"square\"; join: \"round\", \"miter\" or \"bevel\".\n"
          "fill_rule: \"nonzero\" or \"evenodd\".\n"
          "transform: None or (a, b, c, d, e, f) mapping every vertex first:\n"
          "  (x, y) -> (a*x + c*y + e, b*x + d*y + f).\n"
          "Segments touching a non-finite vertex are left out and the path resumes at the next\n"
          "finite one. Strokes read alike in PNG, SVG and PDF: miter limit 4, an odd-length dash\n"
          "list repeats twice.\n"
          "\n"
          "Returns None.\n"
          "Raises TypeError (naming the argument) for a wrong type, ValueError for an unknown code,\n"
          "codes and vertices of different lengths or a curve cut short, RuntimeError \"Already\n"
          "borrowed\" while another thread exports this scene. A failed call leaves the scene unchanged.");
QM_METHOD(add_paths, add_paths,
          "add_paths($self, vertices, codes, lengths, fill_colors=None, stroke_colors=None, stroke_widths=None, "
          "dash=None, cap=\"butt\", join=\"round\", fill_rule=\"nonzero\")\n--\n\n"
          "Append many path nodes in one call, each with its own colours and line width: the\n"
          "nodes add_path_codes would append path by path.\n"
          "\n"
          "vertices, codes: every path's vertices and codes, one path after another, as in\n"
          "  add_path_codes (codes None: each path is one polyline).\n"
          "lengths: the number of vertices of each path, in order; they add up to the vertex count.\n"
          "fill_colors, stroke_colors: None, or an (N, 4) uint8 array (r, g, b, a; straight alpha)\n"
          "  with one row per path or one row for all; a row of alpha 0 gives its path no fill\n"
          "  (no stroke). A path with neither, or with no finite vertex, appends no node.\n"
          "stroke_widths: None (1.0), or one width in points per path or one for all.\n"
          "dash, cap, join, fill_rule: shared by every path, as in add_path_codes.\n"
          "\n"
          "Returns None.\n"
          "Raises TypeError (naming the argument) for a wrong type, ValueError for lengths that are\n"
          "not whole numbers adding up to the vertex count, a colour or width table of another\n"
          "length than 1 or the path count, or a path add_path_codes would refuse (the message\n"
          "names the path), RuntimeError \"Already borrowed\" while another thread exports this\n"
          "scene. A failed call leaves the scene unchanged.");
QM_METHOD(begin_group_path, begin_group_path,
          "begin_group_path($self, a, b, c, d, e, f, vertices, codes=None, fill_rule=\"nonzero\", "
          "opacity=1.0)\n--\n\n"
          "Open a group clipped by an arbitrary path; close it with end_group().\n"
          "\n"
          "a, b, c, d, e, f: the group's matrix, (x, y) -> (a*x + c*y + e, b*x + d*y + f),\n"
          "  applied before the parent's (as in begin_group).\n"
          "vertices, codes: the clip outline, as in add_path_codes, in the group's own\n"
          "  coordinates.\n"
          "fill_rule: \"nonzero\" or \"evenodd\": which points of the outline are inside.\n"
          "opacity: the group's opacity, 0..1.\n"
          "\n"
          "Returns None.\n"
          "Raises TypeError (naming the argument) for a wrong type, ValueError for an unknown code,\n"
          "codes and vertices of different lengths or a curve cut short, RuntimeError \"Already\n"
          "borrowed\" while another thread exports this scene. A failed call leaves the scene unchanged.");
QM_METHOD(add_markers_path, add_markers_path,
          "add_markers_path($self, xs, ys, vertices, codes=None, fill_color=None, colors=None, edge_color=None, "
          "edge_width=1.0, cap=\"round\", join=\"round\", fill_rule=\"nonzero\")\n--\n\n"
          "Append one marker node stamping a path shape at many centres.\n"
          "\n"
          "xs, ys: the centres in page points (float arrays); non-finite centres are left out.\n"
          "vertices, codes: the shape, as in add_path_codes, in points around the origin.\n"
          "fill_color: None (no fill) or (r, g, b, a), ints 0..255, for every marker.\n"
          "colors: None or each marker's own fill: an (N, 4) uint8 array, 4N bytes or a sequence\n"
          "  of (r, g, b, a) tuples (overrides fill_color).\n"
          "edge_color: None (no edge) or (r, g, b, a) stroking every marker; edge_width in points.\n"
          "cap: \"butt\", \"round\" or \"square\"; join: \"round\", \"miter\" or \"bevel\".\n"
          "fill_rule: \"nonzero\" or \"evenodd\".\n"
          "\n"
          "Returns None.\n"
          "Raises TypeError (naming the argument) for a wrong type, ValueError for an unknown code,\n"
          "codes and vertices of different lengths or a curve cut short, RuntimeError \"Already\n"
          "borrowed\" while another thread exports this scene. A failed call leaves the scene unchanged.");

}  // namespace quillmar::py

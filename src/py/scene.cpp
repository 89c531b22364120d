// The Scene class: construction, the group stack and the geometry builders.
#include <algorithm>
#include <new>

#include "builders/builders.hpp"
#include "py/binder.hpp"

namespace quillmar::py {

namespace {

using core::Color;

// Implements Scene(width, height). The arguments are bound and converted before any memory is
// allocated, so a bad argument raises without creating a half-built object. The C++ members of
// PyScene are then constructed in place.
PyObject* scene_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Both parameters are required. The trailing count is how many leading names must be given;
    // every Signature below follows the same pattern and matches the parameters its docstring
    // lists without a default.
    static const Signature sig{"Scene()", {"width", "height"}, 2};
    // Route tuple/dict arguments through the vectorcall binder for one wording.
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    // tp_new receives a tuple and a dict, but Signature::bind takes the vectorcall form. That form
    // is a flat array of positional values followed by keyword values, plus a tuple of keyword
    // names. The tuple's items are borrowed into flat, and args keeps them alive for the whole
    // call.
    std::vector<PyObject*> flat(args ? &PyTuple_GET_ITEM(args, 0) : nullptr,
                                args ? &PyTuple_GET_ITEM(args, 0) + n : nullptr);
    PyObject* kwnames = nullptr;
    // An empty dict is treated like no dict, which leaves kwnames null, the vectorcall convention
    // for no keywords.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = PyTuple_New(PyDict_GET_SIZE(kwargs));
        if (!kwnames) return nullptr;
        Py_ssize_t pos = 0, i = 0;
        PyObject *k, *v;
        // PyDict_Next yields borrowed references, so each key gets its own reference because
        // PyTuple_SET_ITEM steals one. Values follow the positional ones in dict order, so key i
        // matches flat[n + i]. Example: Scene(100, height=50) gives flat [100, 50], n 1 and
        // kwnames ('height',).
        while (PyDict_Next(kwargs, &pos, &k, &v)) {
            Py_INCREF(k);
            PyTuple_SET_ITEM(kwnames, i++, k);
            flat.push_back(v);
        }
    }
    // One slot per parameter, filled by bind.
    PyObject* a[2];
    bool ok = sig.bind(flat.data(), n, kwnames, a);
    // kwnames is dropped only after bind has read the names. a[] still points at items borrowed
    // from args or kwargs, which outlive this function.
    Py_XDECREF(kwnames);
    if (!ok) return nullptr;
    double width = 0, height = 0;
    // On a conversion failure this returns with the arg helper's exception set and nothing
    // allocated.
    if (!arg(a[0], "width", width) || !arg(a[1], "height", height)) return nullptr;
    // For a heap type tp_alloc also takes a reference to type, which scene_dealloc gives back.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    PyScene* s = reinterpret_cast<PyScene*>(self);
    // Placement new is needed because the members have constructors and zeroed memory is not a
    // constructed object. scene_dealloc runs the matching destructors in reverse order.
    new (&s->borrow) std::atomic<intptr_t>(0);
    new (&s->scene) core::Scene();
    new (&s->stack) std::vector<core::Group>();
    // Width and height are stored as given, with no check on sign or finiteness.
    s->scene.width = width;
    s->scene.height = height;
    return self;
}

// Undoes scene_new in reverse. It destroys the C++ members, frees the memory, then releases the
// type reference the instance held.
void scene_dealloc(PyObject* self) {
    PyScene* s = reinterpret_cast<PyScene*>(self);
    // The type is read before tp_free, because self's memory, ob_type included, is gone
    // afterwards. The type is released last, after the call to its own tp_free.
    PyTypeObject* tp = Py_TYPE(self);
    // Groups left open on the stack (begin_group without end_group) are destroyed here without
    // ever reaching the scene.
    s->stack.~vector();
    s->scene.~Scene();
    s->borrow.~atomic();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// ------------------------------------------------------------ begin_group / end_group

PyObject* begin_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The six transform coefficients are required. clip, opacity and clip_circle are optional; the
    // locals below hold their documented defaults.
    static const Signature sig{"Scene.begin_group()", {"a", "b", "c", "d", "e", "f", "clip", "opacity", "clip_circle"}, 6};
    PyObject* a[9];
    // The scene is borrowed before the arguments are bound. A scene in use elsewhere therefore
    // fails on the borrow first, even when the arguments are also wrong.
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    core::Transform t;
    float opacity = 1.0f;
    std::optional<std::tuple<double, double, double, double>> clip;
    std::optional<std::tuple<double, double, double>> circle;
    // Every argument is converted before guarded runs, so a conversion error leaves the scene
    // untouched.
    if (!arg(a[0], "a", t.a) || !arg(a[1], "b", t.b) || !arg(a[2], "c", t.c) || !arg(a[3], "d", t.d) ||
        !arg(a[4], "e", t.e) || !arg(a[5], "f", t.f) || !arg(a[6], "clip", clip) ||
        !arg(a[7], "opacity", opacity) || !arg(a[8], "clip_circle", circle))
        return nullptr;
    // guarded runs the part that changes the scene. The group is only opened here: it is pushed
    // onto the stack of open groups, not into the scene.
    return guarded([&]() -> PyObject* {
        core::Group g;
        g.transform = t;
        g.opacity = opacity;
        // clip_circle wins over clip. With clip=(0, 0, 10, 10) and clip_circle=(5, 5, 5), the
        // group is clipped to the circle only. With neither given, g.clip keeps its default.
        if (circle) {
            core::ClipPath cp;
            auto [cx, cy, r] = *circle;
            builders::append_circle(cp.path, cx, cy, r, 0.05);
            g.clip = std::move(cp);
        } else if (clip) {
            core::ClipPath cp;
            auto [x, y, w, h] = *clip;
            builders::append_rect(cp.path, x, y, w, h);
            g.clip = std::move(cp);
        }
        // The group stays on the stack until end_group. Drawing calls made meanwhile land in it
        // through push_node.
        s->stack.push_back(std::move(g));
        Py_RETURN_NONE;
    });
}

// Closes the innermost group. It is taken off the stack and appended, as a node, to whatever is
// now innermost: the parent group or the scene root.
PyObject* end_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.end_group()", {}, 0};
    ExclusiveBorrow s(self);
    // With no parameters there is nothing to fill, so bind gets a null output array.
    if (!s.ok() || !sig.bind(args, nargs, kw, nullptr)) return nullptr;
    return guarded([&]() -> PyObject* {
        // An unmatched end_group does nothing rather than raising.
        if (!s->stack.empty()) {
            // The group is moved out before pop_back destroys its slot, and pushed only after the
            // pop, so push_node sees the parent as innermost. Pushing first would nest the group
            // inside itself.
            core::Group g = std::move(s->stack.back());
            s->stack.pop_back();
            push_node(s.get(), core::Node{std::move(g)});
        }
        Py_RETURN_NONE;
    });
}

// ------------------------------------------------------------ add_path / add_image

PyObject* add_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Only points is required; every styling argument has the default held by the locals below.
    static const Signature sig{"Scene.add_path()",
                               {"points", "stroke_color", "stroke_width", "fill_color", "close", "dash", "cap",
                                "join", "fill_rule"},
                               1};
    PyObject* a[9];
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    // Points arrive as (x, y) pairs already in page points; unlike the *_xform methods, no data
    // mapping is applied.
    std::vector<std::tuple<double, double>> points;
    std::optional<Color> stroke_color, fill_color;
    double stroke_width = 1.0;
    bool close = false;
    std::optional<std::vector<float>> dash;
    std::string cap = "butt", join = "round", fill_rule = "nonzero";
    if (!arg(a[0], "points", points) || !arg(a[1], "stroke_color", stroke_color) ||
        !arg(a[2], "stroke_width", stroke_width) || !arg(a[3], "fill_color", fill_color) ||
        !arg(a[4], "close", close) || !arg(a[5], "dash", dash) || !arg(a[6], "cap", cap) ||
        !arg(a[7], "join", join) || !arg(a[8], "fill_rule", fill_rule))
        return nullptr;
    return guarded([&]() -> PyObject* {
        core::PathNode node;
        // The path gets one element per point plus an optional close, hence the reserve of size +
        // 1. Example: three points with close=True give move_to, line_to, line_to, close. An empty
        // points list leaves the path empty, but the node is still appended.
        if (!points.empty()) {
            node.path.reserve(points.size() + 1);
            node.path.push_back(core::PathElement::move_to(std::get<0>(points[0]), std::get<1>(points[0])));
            for (std::size_t i = 1; i < points.size(); ++i)
                node.path.push_back(core::PathElement::line_to(std::get<0>(points[i]), std::get<1>(points[i])));
            if (close) node.path.push_back(core::PathElement::close());
        }
        // Only the exact string "evenodd" selects even-odd; any other value falls back to nonzero.
        node.fill_rule = fill_rule == "evenodd" ? core::FillRule::EvenOdd : core::FillRule::NonZero;
        // Without a stroke colour no stroke is set, and stroke_width, dash, cap and join go
        // unused.
        if (stroke_color)
            node.stroke = builders::stroke_style(stroke_width, *stroke_color, cap, join, std::move(dash));
        // fill stays unset when fill_color is None, so a path may be stroke-only, fill-only or
        // neither.
        node.fill = fill_color;
        push_node(s.get(), core::Node{std::move(node)});
        Py_RETURN_NONE;
    });
}

// Seven arguments are required: the pixel data, its size and the destination rectangle. The two
// flips default to False.
PyObject* add_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.add_image()",
                               {"rgba", "width", "height", "x", "y", "w", "h", "flip_x", "flip_y"},
                               7};
    PyObject* a[9];
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    // The converted bytes are moved into flipped_rgba below rather than kept here.
    Bytes rgba;
    uint32_t width = 0, height = 0;
    double x = 0, y = 0, w = 0, h = 0;
    bool flip_x = false, flip_y = false;
    if (!arg(a[0], "rgba", rgba) || !arg(a[1], "width", width) || !arg(a[2], "height", height) ||
        !arg(a[3], "x", x) || !arg(a[4], "y", y) || !arg(a[5], "w", w) || !arg(a[6], "h", h) ||
        !arg(a[7], "flip_x", flip_x) || !arg(a[8], "flip_y", flip_y))
        return nullptr;
    return guarded([&]() -> PyObject* {
        core::ImageNode node;
        // Pixels are mirrored before they are stored, so the node holds them in their final
        // orientation. A buffer of any length is stored together with the given width and height.
        node.data.pixels = core::make_shared_buf(builders::flipped_rgba(std::move(rgba.v), width, height, flip_x, flip_y));
        node.data.width = width;
        node.data.height = height;
        // image_rect turns x, y, w, h into the node's two corners, x0, y0 and x1, y1.
        builders::image_rect(x, y, w, h, node.x0, node.y0, node.x1, node.y1);
        push_node(s.get(), core::Node{std::move(node)});
        Py_RETURN_NONE;
    });
}

// ------------------------------------------------------------ data fast paths

PyObject* add_line_xform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Seven arguments are required: the two data arrays, the four mapping coefficients and
    // stroke_color.
    static const Signature sig{"Scene.add_line_xform()",
                               {"xs", "ys", "ax", "bx", "ay", "by", "stroke_color", "stroke_width", "dash", "cap",
                                "join", "simplify", "simplify_threshold", "x_scale", "y_scale"},
                               7};
    PyObject* a[15];
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data xs, ys;
    // tau holds simplify_threshold, default 0.1 points.
    double ax = 0, bx = 0, ay = 0, by = 0, stroke_width = 1.0, tau = 0.1;
    Color color;
    std::optional<std::vector<float>> dash;
    std::string cap = "round", join = "round", x_scale = "linear", y_scale = "linear";
    bool simplify = true;
    if (!arg(a[0], "xs", xs) || !arg(a[1], "ys", ys) || !arg(a[2], "ax", ax) || !arg(a[3], "bx", bx) ||
        !arg(a[4], "ay", ay) || !arg(a[5], "by", by) || !arg(a[6], "stroke_color", color) ||
        !arg(a[7], "stroke_width", stroke_width) || !arg(a[8], "dash", dash) || !arg(a[9], "cap", cap) ||
        !arg(a[10], "join", join) || !arg(a[11], "simplify", simplify) ||
        !arg(a[12], "simplify_threshold", tau) || !arg(a[13], "x_scale", x_scale) ||
        !arg(a[14], "y_scale", y_scale))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // The mapping is X = ax * S(x) + bx, Y = ay * S(y) + by. Each scale string is parsed once
        // per call, not once per point.
        const builders::Affine m{ax, bx, ay, by, core::ScaleFn::parse(x_scale), core::ScaleFn::parse(y_scale)};
        // Only the common prefix is drawn: xs of 5 values and ys of 3 give a 3-point line.
        const std::size_t n = std::min(xs.v.size(), ys.v.size());
        core::PathNode node;
        // line_path builds the whole series as one path, so the node count does not grow with the
        // data.
        node.path = builders::line_path(xs.v.data(), ys.v.data(), n, m, simplify, tau);
        node.stroke = builders::stroke_style(stroke_width, color, cap, join, std::move(dash));
        push_node(s.get(), core::Node{std::move(node)});
        Py_RETURN_NONE;
    });
}

// Eight arguments are required: the three arrays, the four coefficients and fill_color.
PyObject* add_band_xform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.add_band_xform()",
                               {"seq", "lo", "hi", "ax", "bx", "ay", "by", "fill_color", "swap_axes", "x_scale",
                                "y_scale"},
                               8};
    PyObject* a[11];
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data seq, lo, hi;
    double ax = 0, bx = 0, ay = 0, by = 0;
    Color fill;
    bool swap_axes = false;
    std::string x_scale = "linear", y_scale = "linear";
    if (!arg(a[0], "seq", seq) || !arg(a[1], "lo", lo) || !arg(a[2], "hi", hi) || !arg(a[3], "ax", ax) ||
        !arg(a[4], "bx", bx) || !arg(a[5], "ay", ay) || !arg(a[6], "by", by) || !arg(a[7], "fill_color", fill) ||
        !arg(a[8], "swap_axes", swap_axes) || !arg(a[9], "x_scale", x_scale) || !arg(a[10], "y_scale", y_scale))
        return nullptr;
    return guarded([&]() -> PyObject* {
        const builders::Affine m{ax, bx, ay, by, core::ScaleFn::parse(x_scale), core::ScaleFn::parse(y_scale)};
        // The shortest of the three arrays sets the number of band positions; for example, sizes
        // 10, 8 and 9 give 8.
        const std::size_t n = std::min({seq.v.size(), lo.v.size(), hi.v.size()});
        core::Path path = builders::band_path(seq.v.data(), lo.v.data(), hi.v.data(), n, m, swap_axes);
        // Unlike add_path, an empty result appends no node at all.
        if (!path.empty()) {
            core::PathNode node;
            node.path = std::move(path);
            node.fill = fill;
            push_node(s.get(), core::Node{std::move(node)});
        }
        Py_RETURN_NONE;
    });
}

// Shared body of both marker methods. colored selects the signature, whether argument 8 is read as
// one fill colour or a list of colours, and which builder runs.
PyObject* add_markers_common(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, bool colored) {
    // The two signatures differ only in the name shown in errors and in parameter 8, so each
    // method reports its own name and keyword.
    static const Signature sig_plain{"Scene.add_markers_xform()",
                                     {"xs", "ys", "ax", "bx", "ay", "by", "marker", "diameter", "fill_color",
                                      "edge_color", "edge_width", "x_scale", "y_scale"},
                                     9};
    static const Signature sig_colored{"Scene.add_markers_xform_colored()",
                                       {"xs", "ys", "ax", "bx", "ay", "by", "marker", "diameter", "colors",
                                        "edge_color", "edge_width", "x_scale", "y_scale"},
                                       9};
    PyObject* a[13];
    ExclusiveBorrow s(self);
    // The signature is chosen before binding, so keywords are matched against the right name for
    // argument 8.
    if (!s.ok() || !(colored ? sig_colored : sig_plain).bind(args, nargs, kw, a)) return nullptr;
    F64Data xs, ys;
    double ax = 0, bx = 0, ay = 0, by = 0, diameter = 0, edge_width = 1.0;
    std::string marker, x_scale = "linear", y_scale = "linear";
    Color fill;
    std::vector<Color> colors;
    std::optional<Color> edge_color;
    // Conversion stops at the first failing argument through && short-circuiting, leaving that
    // argument's exception set.
    bool ok = arg(a[0], "xs", xs) && arg(a[1], "ys", ys) && arg(a[2], "ax", ax) && arg(a[3], "bx", bx) &&
              arg(a[4], "ay", ay) && arg(a[5], "by", by) && arg(a[6], "marker", marker) &&
              arg(a[7], "diameter", diameter) &&
              (colored ? arg(a[8], "colors", colors) : arg(a[8], "fill_color", fill)) &&
              arg(a[9], "edge_color", edge_color) && arg(a[10], "edge_width", edge_width) &&
              arg(a[11], "x_scale", x_scale) && arg(a[12], "y_scale", y_scale);
    if (!ok) return nullptr;
    return guarded([&]() -> PyObject* {
        const builders::Affine m{ax, bx, ay, by, core::ScaleFn::parse(x_scale), core::ScaleFn::parse(y_scale)};
        // Marker shape, diameter, edge width and the optional edge colour reach either builder as
        // one style.
        const builders::MarkerStyle style{marker, diameter, edge_width, edge_color};
        // The marker count is the common length of xs and ys, and with colours also of colors: 10,
        // 10 and 4 colours give 4 markers.
        std::size_t n = std::min(xs.v.size(), ys.v.size());
        core::MarkersNode node;
        if (colored) {
            n = std::min(n, colors.size());
            node = builders::markers_node_colored(xs.v.data(), ys.v.data(), colors.data(), n, m, style);
        } else {
            node = builders::markers_node(xs.v.data(), ys.v.data(), n, m, style, fill);
        }
        push_node(s.get(), core::Node{std::move(node)});
        Py_RETURN_NONE;
    });
}

// Each method name gets its own entry point; both share add_markers_common.
PyObject* add_markers_xform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return add_markers_common(self, args, nargs, kw, false);
}
PyObject* add_markers_xform_colored(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return add_markers_common(self, args, nargs, kw, true);
}

// Eleven arguments are required; norm and flip_x are optional.
PyObject* add_colormapped_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"Scene.add_colormapped_image()",
                               {"values", "width", "height", "vmin", "vmax", "lut", "origin_upper", "x", "y", "w",
                                "h", "norm", "flip_x"},
                               11};
    PyObject* a[13];
    ExclusiveBorrow s(self);
    if (!s.ok() || !sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data values;
    uint32_t width = 0, height = 0;
    double vmin = 0, vmax = 0, x = 0, y = 0, w = 0, h = 0;
    // lut arrives as bytes and is moved into the builder, while values is passed as its vector.
    Bytes lut;
    bool origin_upper = false, flip_x = false;
    std::string norm = "linear";
    if (!arg(a[0], "values", values) || !arg(a[1], "width", width) || !arg(a[2], "height", height) ||
        !arg(a[3], "vmin", vmin) || !arg(a[4], "vmax", vmax) || !arg(a[5], "lut", lut) ||
        !arg(a[6], "origin_upper", origin_upper) || !arg(a[7], "x", x) || !arg(a[8], "y", y) ||
        !arg(a[9], "w", w) || !arg(a[10], "h", h) || !arg(a[11], "norm", norm) || !arg(a[12], "flip_x", flip_x))
        return nullptr;
    return guarded([&]() -> PyObject* {
        core::ImageNode node;
        // colormapped_image builds the pixel data from values through vmin, vmax, the norm and the
        // table. It is the source of the size-related ValueError and MemoryError the docstring
        // lists.
        node.data = builders::colormapped_image(values.v, width, height, vmin, vmax, std::move(lut.v), origin_upper,
                                             norm, flip_x);
        builders::image_rect(x, y, w, h, node.x0, node.y0, node.x1, node.y1);
        push_node(s.get(), core::Node{std::move(node)});
        Py_RETURN_NONE;
    });
}

}  // namespace

// How the *_xform builders read and place their data, for their docstrings.
#define QM_XFORM_DATA                                                                             \
    "xs, ys are float arrays (a 1-D numpy array, array.array('d') or any sequence of\n"           \
    "numbers); extra entries of the longer array are ignored. Each datum is mapped to\n"          \
    "the page by its axis scale S and coefficients: X = ax * S(x) + bx,\n"                        \
    "Y = ay * S(y) + by (points, origin top left, y down). x_scale / y_scale are\n"               \
    "\"linear\", \"log\", \"symlog\", \"symlog:<linthresh>\" or \"logit\" (any other string is\n" \
    "linear); data outside a scale's domain and non-finite data are left out.\n"

// The first docstring line, ending in "--" and a blank line, is CPython's text-signature form,
// read by help() and inspect. Adjacent string literals, the QM_ macros included, join into one
// docstring at compile time. Scene exposes its methods in METHOD_ORDER's order from module.cpp,
// not in the order written here.
QM_METHOD(begin_group, begin_group,
          "begin_group($self, a, b, c, d, e, f, clip=None, opacity=1.0, clip_circle=None)\n--\n\n"
          "Open a group; later drawing calls go into it until end_group().\n"
          "\n"
          "a, b, c, d, e, f: the group's affine transform, mapping a point (x, y) drawn\n"
          "  inside it to (a*x + c*y + e, b*x + d*y + f) in its parent (points, y down);\n"
          "  (1, 0, 0, 1, 0, 0) is the identity.\n"
          "clip: None or (x, y, w, h), a rectangle in the group's own coordinates.\n"
          "opacity: float, 1.0 opaque, 0.0 invisible; applied to the group as a whole.\n"
          "clip_circle: None or (cx, cy, r); when given it replaces `clip`.\n"
          "\n"
          "Returns None. Groups nest; a group never ended is not drawn.\n"
          QM_BUILDER_RAISES);
// This docstring states its only error itself instead of appending QM_BUILDER_RAISES, since
// end_group has no arguments to convert.
QM_METHOD(end_group, end_group,
          "end_group($self)\n--\n\n"
          "Close the innermost open group and append it to its parent (the enclosing group,\n"
          "or the page). Does nothing when no group is open. Returns None.\n"
          "Raises RuntimeError \"Already borrowed\" while another thread exports this scene.");
QM_METHOD(add_path, add_path,
          "add_path($self, points, stroke_color=None, stroke_width=1.0, fill_color=None, close=False, dash=None, "
          "cap=\"butt\", join=\"round\", fill_rule=\"nonzero\")\n--\n\n"
          "Append a polyline, stroked and/or filled.\n"
          "\n"
          "points: sequence of (x, y) tuples in points (origin top left, y down).\n"
          "stroke_color: None (no stroke) or (r, g, b, a), ints 0..255, straight alpha.\n"
          "stroke_width: line width in points.\n"
          "fill_color: None (no fill) or (r, g, b, a).\n"
          "close: True closes the outline back to the first point.\n"
          "dash: None or a sequence of on/off lengths in points (fewer than two\n"
          "  entries draw a solid line).\n"
          "cap: \"butt\", \"round\" or \"square\" (anything else is butt).\n"
          "join: \"round\", \"miter\" or \"bevel\" (anything else is round).\n"
          "fill_rule: \"nonzero\" or \"evenodd\" (anything else is nonzero).\n"
          "Strokes read alike in PNG, SVG and PDF: miter limit 4, an odd-length dash list repeats twice.\n"
          "\n"
          "Returns None.\n"
          QM_BUILDER_RAISES);
QM_METHOD(add_image, add_image,
          "add_image($self, rgba, width, height, x, y, w, h, flip_x=False, flip_y=False)\n--\n\n"
          "Append an RGBA image stretched over a rectangle of the page.\n"
          "\n"
          "rgba: bytes, bytearray or a flat sequence of ints 0..255: width * height * 4\n"
          "  bytes r, g, b, a (straight alpha), rows top first. A numpy H x W x 4 uint8\n"
          "  array must be passed as array.tobytes(). A buffer shorter than that is\n"
          "  stored but not drawn.\n"
          "width, height: size of the image in pixels.\n"
          "x, y, w, h: destination rectangle in points (origin top left, y down);\n"
          "  a negative w or h extends the rectangle to the left or up.\n"
          "flip_x, flip_y: mirror the pixels horizontally / vertically.\n"
          "\n"
          "Returns None.\n"
          QM_BUILDER_RAISES);
QM_METHOD(add_line_xform, add_line_xform,
          "add_line_xform($self, xs, ys, ax, bx, ay, by, stroke_color, stroke_width=1.0, dash=None, cap=\"round\", "
          "join=\"round\", simplify=True, simplify_threshold=0.1, x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
          "Append a line plot of raw data as one stroked path (one node, however many\n"
          "points).\n"
          "\n"
          QM_XFORM_DATA
          "A non-finite mapped point breaks the line there.\n"
          "stroke_color: (r, g, b, a), ints 0..255.\n"
          "stroke_width: line width in points.\n"
          "dash: None or a sequence of on/off lengths in points.\n"
          "cap: \"round\" (default), \"butt\" or \"square\"; join: \"round\", \"miter\" or \"bevel\".\n"
          "simplify, simplify_threshold: drop points that stay within a corridor of\n"
          "  simplify_threshold points around the line's direction (no visible change at\n"
          "  the default 0.1); simplify=False keeps every point.\n"
          "Strokes read alike in PNG, SVG and PDF: miter limit 4, an odd-length dash list repeats twice.\n"
          "\n"
          "Returns None.\n"
          QM_BUILDER_RAISES);
QM_METHOD(add_band_xform, add_band_xform,
          "add_band_xform($self, seq, lo, hi, ax, bx, ay, by, fill_color, swap_axes=False, x_scale=\"linear\", "
          "y_scale=\"linear\")\n--\n\n"
          "Append a filled band between two curves (fill_between) as one polygon.\n"
          "\n"
          "seq, lo, hi: float arrays; the band runs along seq between lo and hi. With\n"
          "  swap_axes False seq are x values and lo / hi y values; with swap_axes True\n"
          "  seq are y values and lo / hi x values. The shortest array sets the length;\n"
          "  fewer than two points add nothing.\n"
          "ax, bx, ay, by, x_scale, y_scale: the data-to-page mapping\n"
          "  X = ax * S(x) + bx, Y = ay * S(y) + by (points, y down); scales are\n"
          "  \"linear\", \"log\", \"symlog\", \"symlog:<linthresh>\" or \"logit\". Vertices that\n"
          "  map to non-finite points are left out.\n"
          "fill_color: (r, g, b, a), ints 0..255.\n"
          "\n"
          "Returns None.\n"
          QM_BUILDER_RAISES);
QM_METHOD(add_markers_xform, add_markers_xform,
          "add_markers_xform($self, xs, ys, ax, bx, ay, by, marker, diameter, fill_color, edge_color=None, "
          "edge_width=1.0, x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
          "Append one marker at every data point, all in one fill colour (one node,\n"
          "however many points).\n"
          "\n"
          QM_XFORM_DATA
          "marker: \"+\" and \"x\" (line markers, stroked), \"s\" square, \"D\" diamond,\n"
          "  \"^\" / \"v\" triangles up / down, anything else a circle.\n"
          "diameter: marker size in points.\n"
          "fill_color: (r, g, b, a), ints 0..255; line markers are stroked in it.\n"
          "edge_color: None or (r, g, b, a) for an outline of edge_width points\n"
          "  (line markers: at least 1.0).\n"
          "\n"
          "Returns None.\n"
          QM_BUILDER_RAISES);
QM_METHOD(add_markers_xform_colored, add_markers_xform_colored,
          "add_markers_xform_colored($self, xs, ys, ax, bx, ay, by, marker, diameter, colors, edge_color=None, "
          "edge_width=1.0, x_scale=\"linear\", y_scale=\"linear\")\n--\n\n"
          "Append one marker at every data point, each in its own fill colour.\n"
          "\n"
          QM_XFORM_DATA
          "marker, diameter, edge_color, edge_width: as for add_markers_xform.\n"
          "colors: a sequence of (r, g, b, a) tuples, one fill colour per point; the\n"
          "  shortest of xs, ys and colors sets the number of points.\n"
          "The line markers \"+\" and \"x\" draw nothing here unless edge_color is given.\n"
          "\n"
          "Returns None.\n"
          QM_BUILDER_RAISES);
// The error list here leads straight into the shared QM_BUILDER_RAISES text through literal
// concatenation.
QM_METHOD(add_colormapped_image, add_colormapped_image,
          "add_colormapped_image($self, values, width, height, vmin, vmax, lut, origin_upper, x, y, w, h, "
          "norm=\"linear\", flip_x=False)\n--\n\n"
          "Append a heat map: a grid of values coloured through a lookup table.\n"
          "\n"
          "values: float array of width * height numbers, row-major; extra values are\n"
          "  ignored.\n"
          "width, height: grid size (pixels of the image).\n"
          "vmin, vmax: the value range mapped onto the table (after the norm).\n"
          "lut: 1024 bytes, 256 entries r, g, b, a (see colormap_rgba_lut).\n"
          "origin_upper: True puts data row 0 at the top, False at the bottom.\n"
          "x, y, w, h: destination rectangle in points (origin top left, y down).\n"
          "norm: \"linear\", \"log\", \"symlog\", \"symlog:<linthresh>\" or \"logit\"; values\n"
          "  outside the norm's domain and non-finite values are transparent.\n"
          "flip_x: mirror the columns.\n"
          "\n"
          "Returns None. Raises ValueError (naming the argument) when values holds fewer\n"
          "than width * height numbers or lut has no entry for a value, MemoryError for a\n"
          "grid too large to allocate, and the conversion errors of every builder:\n"
          QM_BUILDER_RAISES);

namespace {

// The getter returns the stored page size as a new float. SCENE_GETSET gives no setter, so the
// attribute is read-only.
PyObject* scene_width(PyObject* self, void*) {
    return PyFloat_FromDouble(reinterpret_cast<PyScene*>(self)->scene.width);
}
PyObject* scene_height(PyObject* self, void*) {
    return PyFloat_FromDouble(reinterpret_cast<PyScene*>(self)->scene.height);
}

// The all-null entry ends the table, as CPython requires.
PyGetSetDef SCENE_GETSET[] = {
    {"width", scene_width, nullptr, "Page width in points (float, read-only), as given to Scene().", nullptr},
    {"height", scene_height, nullptr, "Page height in points (float, read-only), as given to Scene().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds the Scene type spec around the method table that module.cpp passes in. module_exec
// creates the type from it once per process.
PyType_Spec* scene_type_spec(PyMethodDef* methods) {
    // The slots and spec are static because a pointer to spec is returned and used after this
    // call. Entry 3 is a placeholder for the method table.
    static PyType_Slot slots[] = {
        {Py_tp_getset, SCENE_GETSET},
        {Py_tp_new, reinterpret_cast<void*>(scene_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(scene_dealloc)},
        {Py_tp_methods, nullptr},
        {Py_tp_doc, const_cast<char*>("Scene(width, height)\n--\n\n"
                                      "A scene under construction.\n\n"
                                      "Drawing calls append to the current group if one is open (see\n"
                                      "`begin_group` / `end_group`), else to the scene root.\n\n"
                                      "width, height: the page size in points (1/72 inch), kept as given.\n"
                                      "Coordinates are points with the origin at the top left of the page and y\n"
                                      "growing downward. Colours are (r, g, b, a) tuples of ints 0..255 with\n"
                                      "straight (not premultiplied) alpha. The *_xform methods map raw data to the\n"
                                      "page themselves: X = ax * S(x) + bx, Y = ay * S(y) + by, with S the axis\n"
                                      "scale (\"linear\", \"log\", \"symlog\", \"symlog:<linthresh>\", \"logit\").\n"
                                      "Export with to_png, to_rgba, to_svg or to_pdf; a notebook shows a scene\n"
                                      "through _repr_png_ / _repr_svg_. Mistakes raise TypeError, ValueError,\n"
                                      "OverflowError or MemoryError naming the argument; a scene used from two\n"
                                      "threads at once raises RuntimeError instead of waiting.")},
        {0, nullptr},
    };
    // Index 3 must stay the Py_tp_methods entry; reordering the slots above without changing this
    // index would put the table into another slot.
    slots[3].pfunc = methods;
    // The spec uses default flags only: without Py_TPFLAGS_BASETYPE, Scene cannot be subclassed.
    // The basic size is the whole PyScene, so tp_alloc reserves room for the C++ members.
    static PyType_Spec spec = {"_quillmar_core.Scene", static_cast<int>(sizeof(PyScene)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    return &spec;
}

}  // namespace quillmar::py

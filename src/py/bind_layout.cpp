// Figure layout and ticks: solve_layout with its result classes Rect,
// AxesLayout and Layout (immutable, created only by solve_layout), and nice_ticks.
#include <cstdio>
#include <new>

#include "layout/solve.hpp"
#include "layout/ticks.hpp"
#include "py/binder.hpp"

namespace quillmar::py {
namespace {

// The three type objects start null; their addresses are passed to QM_CLASS at the end of the
// file. Each new_* factory raises SystemError while its type is still null, rather than handing a
// null type to PyObject_New.
PyTypeObject* RECT_TYPE = nullptr;
PyTypeObject* AXES_LAYOUT_TYPE = nullptr;
PyTypeObject* LAYOUT_TYPE = nullptr;

// Each wrapper is the object header followed by one C++ value. The struct's sizeof is the basic
// size given in the matching PyType_Spec.
struct PyRect {
    PyObject_HEAD
    layout::Rect r;
};
struct PyAxesLayout {
    PyObject_HEAD
    layout::AxesLayout a;
};
struct PyLayout {
    PyObject_HEAD
    layout::Layout l;  // constructed in place: the type allocator knows nothing of C++
};

// Instances of heap types hold a reference to their type.
template <class T>
void plain_dealloc(PyObject* self) {
    // The type is read before freeing, because self is gone once tp_free returns.
    PyTypeObject* tp = Py_TYPE(self);
    // The explicit destructor call matches the construction done in the factories. tp_free only
    // returns the memory and would skip whatever the C++ member owns.
    reinterpret_cast<T*>(self)->~T();
    tp->tp_free(self);
    // Drops the reference PyObject_New took on the heap type. This happens after tp_free, so the
    // type outlives its own free slot.
    Py_DECREF(tp);
}

PyObject* new_rect(const layout::Rect& r) {
    if (!RECT_TYPE) {
        PyErr_SetString(PyExc_SystemError, "Rect type is not initialised");
        return nullptr;
    }
    // PyObject_New sets up only the header; the Rect member is then assigned over the raw memory
    // with a copy of r.
    PyRect* o = PyObject_New(PyRect, RECT_TYPE);
    if (!o) return nullptr;
    o->r = r;
    return reinterpret_cast<PyObject*>(o);
}

PyObject* new_axes_layout(const layout::AxesLayout& a) {
    if (!AXES_LAYOUT_TYPE) {
        PyErr_SetString(PyExc_SystemError, "AxesLayout type is not initialised");
        return nullptr;
    }
    PyAxesLayout* o = PyObject_New(PyAxesLayout, AXES_LAYOUT_TYPE);
    if (!o) return nullptr;
    o->a = a;
    return reinterpret_cast<PyObject*>(o);
}

PyObject* new_layout(layout::Layout&& l) {
    if (!LAYOUT_TYPE) {
        PyErr_SetString(PyExc_SystemError, "Layout type is not initialised");
        return nullptr;
    }
    PyLayout* o = PyObject_New(PyLayout, LAYOUT_TYPE);
    if (!o) return nullptr;
    // Placement new is needed because the member's constructor never ran. The Layout is
    // move-constructed from l, which the caller passes as a temporary.
    new (&o->l) layout::Layout(std::move(l));
    return reinterpret_cast<PyObject*>(o);
}

// ---------------------------------------------------------------- Rect

const layout::Rect& rect_of(PyObject* self) { return reinterpret_cast<PyRect*>(self)->r; }

PyObject* rect_x(PyObject* self, void*) { return PyFloat_FromDouble(rect_of(self).x); }
PyObject* rect_y(PyObject* self, void*) { return PyFloat_FromDouble(rect_of(self).y); }
PyObject* rect_w(PyObject* self, void*) { return PyFloat_FromDouble(rect_of(self).w); }
PyObject* rect_h(PyObject* self, void*) { return PyFloat_FromDouble(rect_of(self).h); }
PyObject* rect_x1(PyObject* self, void*) { return PyFloat_FromDouble(rect_of(self).x1()); }
PyObject* rect_y1(PyObject* self, void*) { return PyFloat_FromDouble(rect_of(self).y1()); }

PyObject* rect_repr(PyObject* self) {
    const layout::Rect& r = rect_of(self);
    // 1e308 in fixed notation takes 309 digits per value.
    char buf[1400];
    // At two decimals the widest output fits: up to 309 integer digits plus sign, point and 2
    // decimals is 313 characters per value, 4 × 313 = 1252, plus about 30 of fixed text, under
    // 1400.
    std::snprintf(buf, sizeof buf, "Rect(x=%.2f, y=%.2f, w=%.2f, h=%.2f)", r.x, r.y, r.w, r.h);
    return PyUnicode_FromString(buf);
}

// Every entry has a null setter, so the attributes are read-only and a Rect never changes after
// new_rect fills it.
PyGetSetDef RECT_GETSET[] = {
    {"x", rect_x, nullptr, "Left edge, in points from the left of the figure.", nullptr},
    {"y", rect_y, nullptr, "Top edge, in points from the top of the figure (y grows downward).", nullptr},
    {"w", rect_w, nullptr, "Width in points.", nullptr},
    {"h", rect_h, nullptr, "Height in points.", nullptr},
    {"x1", rect_x1, nullptr, "Right edge, x + w, in points.", nullptr},
    {"y1", rect_y1, nullptr, "Bottom edge, y + h, in points.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Rect is the only one of the three classes with a repr slot; AxesLayout and Layout keep the
// default repr.
PyType_Slot RECT_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("An axis-aligned rectangle `(x, y, w, h)` returned by [`solve_layout`].")},
    {Py_tp_getset, RECT_GETSET},
    {Py_tp_repr, reinterpret_cast<void*>(rect_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyRect>)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION removes the Python constructor, so new_rect is the only way a Rect comes
// into being. IMMUTABLETYPE blocks setting attributes on the type itself, and the item size of 0
// makes the objects fixed-size.
PyType_Spec RECT_SPEC = {"_quillmar_core.Rect", static_cast<int>(sizeof(PyRect)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         RECT_SLOTS};

// ---------------------------------------------------------------- AxesLayout

template <layout::Rect layout::AxesLayout::*M>
PyObject* axes_rect(PyObject* self, void*) {
    // M picks one of the eight Rect members. Each read builds a new Rect from a copy, so two reads
    // of a.plot give distinct objects with equal values.
    return new_rect(reinterpret_cast<PyAxesLayout*>(self)->a.*M);
}

PyGetSetDef AXES_GETSET[] = {
    {"cell", axes_rect<&layout::AxesLayout::cell>, nullptr, "The whole grid cell (spanned tracks and gaps).", nullptr},
    {"plot", axes_rect<&layout::AxesLayout::plot>, nullptr, "The plot area.", nullptr},
    {"title", axes_rect<&layout::AxesLayout::title>, nullptr, "The axes-title strip at the top of the cell.", nullptr},
    {"xlabel", axes_rect<&layout::AxesLayout::xlabel>, nullptr, "The x-label strip below the x tick labels.",
     nullptr},
    {"ylabel", axes_rect<&layout::AxesLayout::ylabel>, nullptr, "The y-label strip, full cell height.", nullptr},
    {"x_tick", axes_rect<&layout::AxesLayout::x_tick>, nullptr, "The x tick-label strip below the plot.", nullptr},
    {"y_tick", axes_rect<&layout::AxesLayout::y_tick>, nullptr, "The y tick-label strip left of the plot.", nullptr},
    {"cbar", axes_rect<&layout::AxesLayout::cbar>, nullptr, "The colour bar (right edge, or below the x label).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot AXES_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Computed rectangles for one axes.")},
    {Py_tp_getset, AXES_GETSET},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyAxesLayout>)},
    {0, nullptr},
};

PyType_Spec AXES_SPEC = {"_quillmar_core.AxesLayout", static_cast<int>(sizeof(PyAxesLayout)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         AXES_SLOTS};

// ---------------------------------------------------------------- Layout

const layout::Layout& layout_of(PyObject* self) { return reinterpret_cast<PyLayout*>(self)->l; }

// Builds a new list on every access from copies of the solved axes, so changing the returned list
// leaves the Layout unchanged.
PyObject* layout_axes(PyObject* self, void*) {
    const auto& axes = layout_of(self).axes;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(axes.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        PyObject* a = new_axes_layout(axes[i]);
        if (!a) {
            // Releasing the list also releases the AxesLayout objects already stored; the slots
            // not yet filled are still null.
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), a);
    }
    return list;
}
PyObject* layout_suptitle(PyObject* self, void*) { return new_rect(layout_of(self).suptitle); }
PyObject* layout_legend(PyObject* self, void*) { return new_rect(layout_of(self).legend); }

PyGetSetDef LAYOUT_GETSET[] = {
    {"axes", layout_axes, nullptr, "One AxesLayout per placement, in placement order (a new list).", nullptr},
    {"suptitle", layout_suptitle, nullptr, "The figure-title strip across the whole width.", nullptr},
    {"legend", layout_legend, nullptr, "The legend column at the right of the grid.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot LAYOUT_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("The full solved figure layout.")},
    {Py_tp_getset, LAYOUT_GETSET},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc<PyLayout>)},
    {0, nullptr},
};

PyType_Spec LAYOUT_SPEC = {"_quillmar_core.Layout", static_cast<int>(sizeof(PyLayout)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           LAYOUT_SLOTS};

// ---------------------------------------------------------------- functions

using Band9 = std::tuple<double, double, double, double, double, double, double, double, double>;
using Span4 = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

PyObject* py_solve_layout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // 13 names, of which the first 5 (width through cells) are required; the rest have the
    // defaults shown in the docstring.
    static const Signature sig{"solve_layout()",
                               {"width", "height", "nrows", "ncols", "cells", "outer_margin", "hspace", "wspace",
                                "suptitle_h", "legend_w", "spans", "width_ratios", "height_ratios"},
                               5};
    PyObject* a[13];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    // Scalar and ratio fields go straight into spec; cells and spans are first read into
    // tuple-shaped temporaries and copied in afterwards.
    layout::FigureSpec spec;
    // Each Band9 is the 9-tuple of band sizes for one axes; each Span4 is (row, col, rowspan,
    // colspan).
    std::vector<Band9> cells;
    std::optional<std::vector<Span4>> spans;
    if (!arg(a[0], "width", spec.width) || !arg(a[1], "height", spec.height) || !arg(a[2], "nrows", spec.nrows) ||
        !arg(a[3], "ncols", spec.ncols) || !arg(a[4], "cells", cells) ||
        !arg(a[5], "outer_margin", spec.outer_margin) || !arg(a[6], "hspace", spec.hspace) ||
        !arg(a[7], "wspace", spec.wspace) || !arg(a[8], "suptitle_h", spec.suptitle_h) ||
        !arg(a[9], "legend_w", spec.legend_w) || !arg(a[10], "spans", spans) ||
        !arg(a[11], "width_ratios", spec.width_ratios) || !arg(a[12], "height_ratios", spec.height_ratios))
        return nullptr;
    return guarded([&]() -> PyObject* {
        spec.cells.reserve(cells.size());
        for (const Band9& c : cells) {
            // The unpacking is positional, so the tuple order must match both the cell struct's
            // field order and the docstring order (title_h, xlabel_h, ylabel_w, x_tick_h,
            // y_tick_w, cbar_w, cbar_h, y_tick_min_w, cbar_pad_w). Swapping any of them silently
            // swaps sizes.
            const auto [t, xl, yl, xt, yt, cw, ch, ytm, cp] = c;
            spec.cells.push_back({t, xl, yl, xt, yt, cw, ch, ytm, cp});
        }
        // When spans is None, spec.spans is left untouched. Otherwise it is engaged and gets one
        // entry per 4-tuple, in the order given.
        if (spans) {
            spec.spans.emplace();
            spec.spans->reserve(spans->size());
            for (const Span4& s : *spans)
                spec.spans->push_back({std::get<0>(s), std::get<1>(s), std::get<2>(s), std::get<3>(s)});
        }
        // The solved Layout is a temporary, so it binds to new_layout's rvalue parameter and is
        // moved into the new object.
        return new_layout(layout::solve_layout(spec));
    });
}

PyObject* py_nice_ticks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"nice_ticks()", {"vmin", "vmax", "max_ticks"}, 2};
    PyObject* a[3];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    double vmin = 0, vmax = 0;
    // 7 is the docstring default for max_ticks.
    uint64_t max_ticks = 7;
    if (!arg(a[0], "vmin", vmin) || !arg(a[1], "vmax", vmax) || !arg(a[2], "max_ticks", max_ticks))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // The kernel yields value and label pairs; the docstring gives them in increasing order.
        const std::vector<layout::Tick> ticks = layout::nice_ticks(vmin, vmax, max_ticks);
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(ticks.size()));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            // "d" builds a float from the value. "N" takes over the label reference without adding
            // one, and a null label makes Py_BuildValue return null with the label's error still
            // set.
            PyObject* t = Py_BuildValue("(dN)", ticks[i].value, to_py(ticks[i].label));
            if (!t) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
        }
        return list;
    });
}

}  // namespace

// Registers each spec together with the address of the type pointer that the matching new_*
// factory checks and uses.
QM_CLASS(Rect, &RECT_SPEC, &RECT_TYPE);
QM_CLASS(AxesLayout, &AXES_SPEC, &AXES_LAYOUT_TYPE);
QM_CLASS(Layout, &LAYOUT_SPEC, &LAYOUT_TYPE);

QM_FUNCTION(solve_layout, py_solve_layout,
            "solve_layout(width, height, nrows, ncols, cells, outer_margin=5.0, hspace=0.0, wspace=0.0, "
            "suptitle_h=0.0, legend_w=0.0, spans=None, width_ratios=None, height_ratios=None)\n--\n\n"
            "Place every band of a figure in one pass; returns a Layout.\n"
            "\n"
            "width, height: figure size in points (y down).\n"
            "nrows, ncols: the grid.\n"
            "cells: one 9-tuple of band sizes per axes, in points: (title_h, xlabel_h,\n"
            "  ylabel_w, x_tick_h, y_tick_w, cbar_w, cbar_h, y_tick_min_w, cbar_pad_w).\n"
            "outer_margin, hspace, wspace: margin around the grid and gaps between rows /\n"
            "  columns, in points.\n"
            "suptitle_h, legend_w: height of the figure title strip, width of the legend\n"
            "  column.\n"
            "spans: None (one axes per cell, row by row) or (row, col, rowspan, colspan)\n"
            "  per axes.\n"
            "width_ratios, height_ratios: None or one positive number per column / row.\n"
            "\n"
            "Raises ValueError for a tuple of the wrong length or sizes that add up past\n"
            "the largest float, OverflowError for a negative count, MemoryError for a grid\n"
            "beyond memory, TypeError naming the argument.");

QM_FUNCTION(nice_ticks, py_nice_ticks,
            "nice_ticks(vmin, vmax, max_ticks=7)\n--\n\n"
            "Nice tick positions for a linear axis from vmin to vmax.\n"
            "\n"
            "max_ticks: the most ticks wanted (int).\n"
            "Returns a list of (value, label) pairs in increasing order, at multiples of 1,\n"
            "2, 2.5 or 5 times a power of ten, labels sharing one number of decimals.\n"
            "Non-finite or equal bounds give a single tick. Raises ValueError when\n"
            "vmax - vmin overflows, MemoryError for a max_ticks asking for more ticks than\n"
            "memory holds, OverflowError for a negative max_ticks.");

}  // namespace quillmar::py

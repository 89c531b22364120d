// The process-wide font settings: preferred sans-serif families, math font set, and
// what the body selectors resolve to on this host.
#include "fonts/resolve.hpp"
#include "py/binder.hpp"

namespace quillmar::py {
namespace {

// The families are moved into fonts::set_sans_serif without any check here. The docstring says an
// empty list restores the default.
PyObject* py_set_sans_serif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"set_sans_serif()", {"families"}, 1};
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::vector<std::string> families;
    if (!arg(a[0], "families", families)) return nullptr;
    return guarded([&]() -> PyObject* {
        fonts::set_sans_serif(std::move(families));
        return to_py_none();
    });
}

// Returns whatever fonts::get_sans_serif gives, converted by to_py_list, so the default family
// list is supplied by the fonts side, not by this binding.
PyObject* py_get_sans_serif(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"get_sans_serif()", {}, 0};
    if (!sig.bind(args, nargs, kw, nullptr)) return nullptr;
    return guarded([&]() -> PyObject* { return to_py_list(fonts::get_sans_serif()); });
}

// The name is passed through unchecked. Rejecting anything other than "sans" or "stix" is left to
// fonts::set_mathtext_fontset, as the docstring describes.
PyObject* py_set_mathtext_fontset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"set_mathtext_fontset()", {"name"}, 1};
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::string name;
    if (!arg(a[0], "name", name)) return nullptr;
    return guarded([&]() -> PyObject* {
        fonts::set_mathtext_fontset(name);
        return to_py_none();
    });
}

PyObject* py_get_mathtext_fontset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"get_mathtext_fontset()", {}, 0};
    if (!sig.bind(args, nargs, kw, nullptr)) return nullptr;
    return guarded([&]() -> PyObject* { return to_py(fonts::get_mathtext_fontset()); });
}

PyObject* py_resolved_font_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"resolved_font_name()", {}, 0};
    if (!sig.bind(args, nargs, kw, nullptr)) return nullptr;
    return guarded([&]() -> PyObject* { return to_py(fonts::resolved_font_name()); });
}

// Builds the list by hand because each element is a pair of strings, not a single value that to_py
// could convert.
PyObject* py_resolved_font_variants(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"resolved_font_variants()", {}, 0};
    if (!sig.bind(args, nargs, kw, nullptr)) return nullptr;
    return guarded([&]() -> PyObject* {
        auto variants = fonts::resolved_font_variants();
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(variants.size()));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < variants.size(); ++i) {
            // "(s#s#)" makes a 2-tuple of str from pointer and length pairs, so the selector and
            // the PostScript name need no terminator. On failure the partly filled list is
            // released.
            PyObject* item =
                Py_BuildValue("(s#s#)", variants[i].first.data(), static_cast<Py_ssize_t>(variants[i].first.size()),
                              variants[i].second.data(), static_cast<Py_ssize_t>(variants[i].second.size()));
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    });
}

PyObject* py_body_font_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"body_font_bytes()", {}, 0};
    if (!sig.bind(args, nargs, kw, nullptr)) return nullptr;
    return guarded([&]() -> PyObject* {
        // font is a local copy of the FontData, so the buffer behind font.data stays alive until
        // to_py_bytes has returned.
        core::FontData font = fonts::body_font();
        return to_py_bytes(font.data->data(), font.data->size());
    });
}

}  // namespace

// These docstrings use the same layout as the colour bindings, a signature line then "--" then the
// prose, so Python shows each call signature.
QM_FUNCTION(set_sans_serif, py_set_sans_serif,
            "set_sans_serif(families)\n--\n\n"
            "Set the preferred body font families (a list of str), tried in order against\n"
            "the host's fonts; an empty list restores the default. Text calls made after\n"
            "this resolve the body faces afresh. Returns None. Raises TypeError naming the\n"
            "argument.");
QM_FUNCTION(get_sans_serif, py_get_sans_serif,
            "get_sans_serif()\n--\n\n"
            "The preferred body font families (a list of str), or the default\n"
            "['Arial', 'Helvetica', 'Liberation Sans'] when none were set.");
QM_FUNCTION(set_mathtext_fontset, py_set_mathtext_fontset,
            "set_mathtext_fontset(name)\n--\n\n"
            "Select the math fonts: \"sans\" (Fira Math, the default) or \"stix\" (STIX Two\n"
            "Math). Returns None. Raises ValueError for any other name.");
QM_FUNCTION(get_mathtext_fontset, py_get_mathtext_fontset,
            "get_mathtext_fontset()\n--\n\n"
            "The current math font set, \"sans\" or \"stix\".");
QM_FUNCTION(resolved_font_name, py_resolved_font_name,
            "resolved_font_name()\n--\n\n"
            "The family name (str) of the regular body face that text is set in on this\n"
            "host.");
QM_FUNCTION(resolved_font_variants, py_resolved_font_variants,
            "resolved_font_variants()\n--\n\n"
            "A list of (selector, PostScript name) pairs for \"body\", \"body-bold\",\n"
            "\"body-italic\" and \"body-bolditalic\"; equal names mean the host has no distinct\n"
            "face for that style.");
QM_FUNCTION(body_font_bytes, py_body_font_bytes,
            "body_font_bytes()\n--\n\n"
            "The whole font file of the regular body face, as bytes, so that a caller can\n"
            "embed the very font text was laid out with.");

}  // namespace quillmar::py

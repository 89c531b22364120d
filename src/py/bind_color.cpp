// Colour-space conversions, colour-vision-deficiency simulation and the colormap
// quality metrics.
#include <span>
#include <tuple>
#include <vector>

#include "color/colorspace.hpp"
#include "color/cvd.hpp"
#include "py/bind_color.hpp"

namespace quillmar::py {
namespace {

using color::Packed;
using color::Vec3;
using colorpy::packed;
using colorpy::packed_table;
using colorpy::rgb_result;
using colorpy::Rgb;
using Floats = std::tuple<double, double, double>;

// Turns the (x, y, z) float tuple parsed from Python into the Vec3 that the non-sRGB side of each
// conversion takes, keeping element order, so get<0> becomes v[0].
Vec3 vec(const Floats& f) { return {std::get<0>(f), std::get<1>(f), std::get<2>(f)}; }

// Builds a new 3-tuple of Python floats from a Vec3. Every conversion whose Out is Vec3 returns
// its result in this shape.
PyObject* floats_result(const Vec3& v) {
    PyObject* t = PyTuple_New(3);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* f = PyFloat_FromDouble(v[static_cast<std::size_t>(i)]);
        // PyTuple_New leaves every slot null, so releasing the tuple here also releases any floats
        // already stored in it and skips the slots not yet filled. Nothing leaks when the second
        // or third float fails.
        if (!f) {
            Py_DECREF(t);
            return nullptr;
        }
        // PyTuple_SET_ITEM steals the reference to f, so f needs no Py_DECREF of its own. The
        // macro may only fill a fresh tuple that no other code has seen yet.
        PyTuple_SET_ITEM(t, i, f);
    }
    return t;
}

// One colour in, one colour out: the shape shared by the thirteen conversions.
template <class In, class Out, Out (*F)(std::conditional_t<std::is_same_v<In, Rgb>, Packed, const Vec3&>)>
PyObject* convert_one(const Signature& sig, const char* name, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kw) {
    // The one argument slot that sig.bind fills from the positional and keyword arguments. If
    // binding fails, the function returns nullptr before any conversion is tried.
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    // In is either Rgb (three uint8_t) or Floats (three doubles). arg converts a[0] into that type
    // and is given name so that its errors can name the argument, as the docstrings below
    // describe.
    In in{};
    if (!arg(a[0], name, in)) return nullptr;
    // The conversion runs inside guarded only after parsing has succeeded. A failure to bind or
    // parse returns nullptr straight away and never reaches color::fname.
    return guarded([&]() -> PyObject* {
        Out r;
        // The type of F depends on In: Rgb input is packed and passed as a Packed by value, while
        // a float triple is passed as const Vec3&. For example, srgb_to_lab must be Vec3(Packed)
        // and lab_to_srgb must be Packed(const Vec3&), or the instantiation fails to compile.
        if constexpr (std::is_same_v<In, Rgb>) r = F(packed(in));
        else r = F(vec(in));
        // if constexpr picks the result builder at compile time. A Packed result becomes an (r, g,
        // b) int tuple through rgb_result, and a Vec3 becomes a float tuple through floats_result.
        if constexpr (std::is_same_v<Out, Packed>) return rgb_result(r);
        else return floats_result(r);
    });
}

// Each use defines py_<fname>, which forwards to color::<fname>. param serves both as the only
// parameter name in the Signature and as the name that arg reports. sigtext, "\n--\n\n" and prose
// join into one docstring whose first line is the call signature followed by a "--" line, the
// layout Python reads as a text signature.
#define QM_CONVERSION(fname, param, In, Out, sigtext, prose)                                        \
    PyObject* py_##fname(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {        \
        static const Signature sig{#fname "()", {param}, 1};                                        \
        return convert_one<In, Out, &color::fname>(sig, param, args, nargs, kw);                    \
    }                                                                                               \
    QM_FUNCTION(fname, py_##fname, sigtext "\n--\n\n" prose)

// The conversions come in pairs. Each srgb_to_* entry takes Rgb and returns a Vec3 float triple,
// and each *_to_srgb entry takes Floats and returns Packed bytes. The In and Out given here must
// agree with color::fname's signature for convert_one to compile.
QM_CONVERSION(srgb_to_linear, "rgb", Rgb, Vec3, "srgb_to_linear(rgb)",
              "Linear-light sRGB (r, g, b), each in [0, 1], of an sRGB colour.\n"
              "\n"
              "rgb: (r, g, b) tuple of ints 0..255. Returns a tuple of 3 floats.\n"
              "Raises TypeError naming the argument (a list, floats), ValueError for a\n"
              "tuple of the wrong length, OverflowError for a component out of 0..255.");
QM_CONVERSION(linear_to_srgb, "rgb", Floats, Packed, "linear_to_srgb(rgb)",
              "sRGB bytes of a linear-light (r, g, b) triple in [0, 1]; out-of-range channels are\n"
              "clipped.\n"
              "\n"
              "rgb: tuple of 3 floats. Returns an (r, g, b) tuple of ints 0..255.\n"
              "Raises TypeError naming the argument (a list, a str), ValueError for a tuple\n"
              "of the wrong length.");
QM_CONVERSION(srgb_to_xyz, "rgb", Rgb, Vec3, "srgb_to_xyz(rgb)",
              "CIE 1931 XYZ (D65, Y of white = 1) of an sRGB colour, clamped to the white point.\n"
              "\n"
              "rgb: (r, g, b) tuple of ints 0..255. Returns a tuple of 3 floats.\n"
              "Raises TypeError naming the argument (a list, floats), ValueError for a\n"
              "tuple of the wrong length, OverflowError for a component out of 0..255.");
QM_CONVERSION(xyz_to_srgb, "xyz", Floats, Packed, "xyz_to_srgb(xyz)",
              "sRGB bytes of an XYZ (D65) triple; out-of-gamut channels are clipped.\n"
              "\n"
              "xyz: tuple of 3 floats. Returns an (r, g, b) tuple of ints 0..255.\n"
              "Raises TypeError naming the argument (a list, a str), ValueError for a tuple\n"
              "of the wrong length.");
QM_CONVERSION(srgb_to_lab, "rgb", Rgb, Vec3, "srgb_to_lab(rgb)",
              "CIELAB (L*, a*, b*) under D65 of an sRGB colour.\n"
              "\n"
              "rgb: (r, g, b) tuple of ints 0..255. Returns a tuple of 3 floats.\n"
              "Raises TypeError naming the argument (a list, floats), ValueError for a\n"
              "tuple of the wrong length, OverflowError for a component out of 0..255.");
QM_CONVERSION(lab_to_srgb, "lab", Floats, Packed, "lab_to_srgb(lab)",
              "sRGB bytes of a CIELAB (D65) triple (L*, a*, b*); out-of-gamut channels are clipped.\n"
              "\n"
              "lab: tuple of 3 floats. Returns an (r, g, b) tuple of ints 0..255.\n"
              "Raises TypeError naming the argument (a list, a str), ValueError for a tuple\n"
              "of the wrong length.");
QM_CONVERSION(srgb_to_oklab, "rgb", Rgb, Vec3, "srgb_to_oklab(rgb)",
              "Oklab (L, a, b) of an sRGB colour.\n"
              "\n"
              "rgb: (r, g, b) tuple of ints 0..255. Returns a tuple of 3 floats.\n"
              "Raises TypeError naming the argument (a list, floats), ValueError for a\n"
              "tuple of the wrong length, OverflowError for a component out of 0..255.");
QM_CONVERSION(oklab_to_srgb, "lab", Floats, Packed, "oklab_to_srgb(lab)",
              "sRGB bytes of an Oklab triple (L, a, b); out-of-gamut channels are clipped.\n"
              "\n"
              "lab: tuple of 3 floats. Returns an (r, g, b) tuple of ints 0..255.\n"
              "Raises TypeError naming the argument (a list, a str), ValueError for a tuple\n"
              "of the wrong length.");
QM_CONVERSION(srgb_to_oklch, "rgb", Rgb, Vec3, "srgb_to_oklch(rgb)",
              "Oklch (L, C, h) of an sRGB colour, hue in degrees within [0, 360).\n"
              "\n"
              "rgb: (r, g, b) tuple of ints 0..255. Returns a tuple of 3 floats.\n"
              "Raises TypeError naming the argument (a list, floats), ValueError for a\n"
              "tuple of the wrong length, OverflowError for a component out of 0..255.");
QM_CONVERSION(oklch_to_srgb, "lch", Floats, Packed, "oklch_to_srgb(lch)",
              "sRGB bytes of an Oklch triple (L, C, h), hue in degrees; negative chroma counts as\n"
              "0; out-of-gamut channels are clipped.\n"
              "\n"
              "lch: tuple of 3 floats. Returns an (r, g, b) tuple of ints 0..255.\n"
              "Raises TypeError naming the argument (a list, a str), ValueError for a tuple\n"
              "of the wrong length.");
// The parameter name "ucs" used by the reverse entry is what a caller passes as a keyword, so
// renaming it here changes the Python API.
QM_CONVERSION(srgb_to_cam16ucs, "rgb", Rgb, Vec3, "srgb_to_cam16ucs(rgb)",
              "CAM16-UCS (J', M', h) of an sRGB colour under average surround, L_A = 40 cd/m2,\n"
              "Y_b = 20 and a D65 white; hue in degrees.\n"
              "\n"
              "rgb: (r, g, b) tuple of ints 0..255. Returns a tuple of 3 floats.\n"
              "Raises TypeError naming the argument (a list, floats), ValueError for a\n"
              "tuple of the wrong length, OverflowError for a component out of 0..255.");
QM_CONVERSION(cam16ucs_to_srgb, "ucs", Floats, Packed, "cam16ucs_to_srgb(ucs)",
              "sRGB bytes of a CAM16-UCS (J', M', h) triple; out-of-gamut channels are clipped.\n"
              "\n"
              "ucs: tuple of 3 floats. Returns an (r, g, b) tuple of ints 0..255.\n"
              "Raises TypeError naming the argument (a list, a str), ValueError for a tuple\n"
              "of the wrong length.");

#undef QM_CONVERSION

// Uses its own function instead of convert_one because it takes two colours and returns a single
// float from to_py instead of a colour.
PyObject* py_cam16ucs_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"cam16ucs_distance()", {"a", "b"}, 2};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    Rgb x{}, y{};
    // The || stops at the first failure, so when a cannot be parsed, b is never converted and the
    // reported argument is a.
    if (!arg(a[0], "a", x) || !arg(a[1], "b", y)) return nullptr;
    return guarded([&]() -> PyObject* { return to_py(color::cam16ucs_distance(packed(x), packed(y))); });
}
QM_FUNCTION(cam16ucs_distance, py_cam16ucs_distance,
            "cam16ucs_distance(a, b)\n--\n\n"
            "Euclidean distance between the sRGB colours a and b ((r, g, b) ints 0..255) in\n"
            "CAM16-UCS (J', a', b'). Returns float.");

// The kind string is read as it stands and is only mapped by color::cvd_kind inside guarded, after
// both arguments have parsed. The docstring promises ValueError for an unknown name.
PyObject* py_simulate_cvd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"simulate_cvd()", {"rgb", "kind"}, 2};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    Rgb rgb{};
    std::string kind;
    if (!arg(a[0], "rgb", rgb) || !arg(a[1], "kind", kind)) return nullptr;
    return guarded([&]() -> PyObject* { return rgb_result(color::simulate(packed(rgb), color::cvd_kind(kind))); });
}
QM_FUNCTION(simulate_cvd, py_simulate_cvd,
            "simulate_cvd(rgb, kind)\n--\n\n"
            "The sRGB colour rgb ((r, g, b) ints 0..255) as seen with full colour-vision\n"
            "deficiency kind: \"protanopia\", \"deuteranopia\" or \"tritanopia\" (Machado,\n"
            "Oliveira and Fernandes 2009). Returns an (r, g, b) tuple. Raises ValueError\n"
            "for an unknown kind.");

PyObject* py_cvd_safety_ratio(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"cvd_safety_ratio()", {"table", "kind"}, 2};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::vector<Rgb> table;
    std::string kind;
    if (!arg(a[0], "table", table) || !arg(a[1], "kind", kind)) return nullptr;
    return guarded([&]() -> PyObject* {
        // The kind is resolved in its own statement before packed_table runs, so an unknown name
        // is met before the packed copy of the table is built.
        const color::CvdKind k = color::cvd_kind(kind);
        return to_py(color::cvd_safety_ratio(packed_table(table), k));
    });
}
QM_FUNCTION(cvd_safety_ratio, py_cvd_safety_ratio,
            "cvd_safety_ratio(table, kind)\n--\n\n"
            "How much of a colour table's smallest CAM16-UCS step survives the deficiency\n"
            "kind (\"protanopia\", \"deuteranopia\" or \"tritanopia\"), in [0, 1] (1 is fully\n"
            "safe), over at most 16 evenly spaced samples; NaN for fewer than two entries.\n"
            "\n"
            "table: sequence of (r, g, b) tuples, ints 0..255. Returns float. Raises\n"
            "ValueError for an unknown kind.");

// The table is packed entry by entry in input order. An empty sequence arrives at
// color::perceptual_uniformity as an empty vector.
PyObject* py_perceptual_uniformity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"perceptual_uniformity()", {"table"}, 1};
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    std::vector<Rgb> table;
    if (!arg(a[0], "table", table)) return nullptr;
    return guarded([&]() -> PyObject* { return to_py(color::perceptual_uniformity(packed_table(table))); });
}
QM_FUNCTION(perceptual_uniformity, py_perceptual_uniformity,
            "perceptual_uniformity(table)\n--\n\n"
            "Coefficient of variation of the CAM16-UCS steps between neighbouring entries\n"
            "of table (a sequence of (r, g, b) tuples, ints 0..255): 0.0 when every step\n"
            "looks equally large. Returns float.");

}  // namespace
}  // namespace quillmar::py

// Data kernels: range reductions, binning, contours, density and 3D projection.
// The counting, contouring and density kernels run without the interpreter lock.
#include "kernels/binning.hpp"
#include "kernels/contour.hpp"
#include "kernels/kde.hpp"
#include "kernels/project.hpp"
#include "kernels/ranges.hpp"
#include "py/binder.hpp"

namespace quillmar::py {
namespace {

// Returns a new 2-tuple of floats, or nullptr with the Python error from whichever allocation
// failed; no partial object survives a failure.
PyObject* float_pair(double a, double b) {
    PyObject* x = PyFloat_FromDouble(a);
    // The second float is attempted only when the first succeeded, so a failure here leaves at
    // most one object to release.
    PyObject* y = x ? PyFloat_FromDouble(b) : nullptr;
    if (!y) {
        // Py_XDECREF rather than Py_DECREF because x may itself be the null that stopped the
        // chain.
        Py_XDECREF(x);
        return nullptr;
    }
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(x);
        Py_DECREF(y);
        return nullptr;
    }
    // PyTuple_SET_ITEM steals both references, so from here the tuple alone owns x and y and the
    // function adds no release of its own.
    PyTuple_SET_ITEM(t, 0, x);
    PyTuple_SET_ITEM(t, 1, y);
    return t;
}

// An empty optional, meaning the kernel found no qualifying value, becomes None; a range becomes
// (first, second), e.g. first 1.5 and second 4.0 give (1.5, 4.0).
PyObject* range_result(const std::optional<kernels::Range>& r) {
    if (!r) return to_py_none();
    return float_pair(r->first, r->second);
}

// A tuple that takes ownership of `items`; any nullptr item (an error already
// set) releases the others.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    // Every item is checked before any tuple exists. The braced list has already created all items
    // left to right, so one null means no tuple and each other item is dropped: tuple_of({f,
    // nullptr, g}) releases f and g and returns nullptr.
    bool ok = true;
    for (PyObject* o : items) ok = ok && o != nullptr;
    // A PyTuple_New failure also leaves t null, which sends every item down the release branch
    // below.
    PyObject* t = ok ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
    Py_ssize_t i = 0;
    // With a tuple, each reference is handed over in order; without one, each non-null item is
    // released. Either way the caller never cleans up after this call, which is why callers pass
    // freshly created objects straight in.
    for (PyObject* o : items) {
        if (t) PyTuple_SET_ITEM(t, i++, o);
        else Py_XDECREF(o);
    }
    return t;
}

// ---------------------------------------------------------------- ranges

PyObject* py_data_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // The Signature carries the name used in error messages and the parameter names in positional
    // order. Its trailing number equals the count of parameters that the docstring shows without a
    // default, here 1.
    static const Signature sig{"data_range()", {"values"}, 1};
    PyObject* a[1];
    // bind fills one slot of a per listed name from positional and keyword arguments. A false
    // return means a Python error is already set, so nullptr is passed straight up.
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data values;
    // arg converts and checks the object into the typed local. On failure the error is already
    // set, and the docstring promises TypeError naming the argument.
    if (!arg(a[0], "values", values)) return nullptr;
    // This kernel is called directly rather than through released, so it runs with the interpreter
    // lock held; range_result turns its optional into None or a pair.
    return guarded([&] { return range_result(kernels::data_range(values.v)); });
}

PyObject* py_positive_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"positive_range()", {"values"}, 1};
    PyObject* a[1];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data values;
    if (!arg(a[0], "values", values)) return nullptr;
    // Same flow as data_range with a different kernel; an input with no qualifying value yields
    // None, not an empty tuple.
    return guarded([&] { return range_result(kernels::positive_range(values.v)); });
}

PyObject* py_paired_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"paired_range()", {"xs", "ys"}, 2};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data xs, ys;
    if (!arg(a[0], "xs", xs) || !arg(a[1], "ys", ys)) return nullptr;
    return guarded([&]() -> PyObject* {
        // On success r holds two ranges, x first and y second, each a (low, high) pair.
        const auto r = kernels::paired_range(xs.v, ys.v);
        if (!r) return to_py_none();
        // The nesting gives ((xmin, xmax), (ymin, ymax)). If either inner float_pair fails,
        // tuple_of sees its null and releases the other pair.
        return tuple_of({float_pair(r->first.first, r->first.second), float_pair(r->second.first, r->second.second)});
    });
}

PyObject* py_offset_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Three names but only two required: values and offsets must be given, while two_sided may be
    // left out.
    static const Signature sig{"offset_range()", {"values", "offsets", "two_sided"}, 2};
    PyObject* a[3];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data values, offsets;
    // The initial true matches the docstring default two_sided=True.
    bool two_sided = true;
    if (!arg(a[0], "values", values) || !arg(a[1], "offsets", offsets) || !arg(a[2], "two_sided", two_sided))
        return nullptr;
    return guarded([&] { return range_result(kernels::offset_range(values.v, offsets.v, two_sided)); });
}

// ---------------------------------------------------------------- binning

PyObject* py_histogram(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // values and bins are required; range and density are the optional trailing pair.
    static const Signature sig{"histogram()", {"values", "bins", "range", "density"}, 2};
    PyObject* a[4];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data values;
    uint64_t bins = 0;
    // Kept as an optional tuple so that a range that is not given stays disengaged rather than
    // becoming some sentinel pair.
    std::optional<std::tuple<double, double>> range;
    bool density = false;
    if (!arg(a[0], "values", values) || !arg(a[1], "bins", bins) || !arg(a[2], "range", range) ||
        !arg(a[3], "density", density))
        return nullptr;
    // guarded wraps both the lock-free kernel call and the list building that follows it.
    return guarded([&]() -> PyObject* {
        // The lambda passed to released is the part the docstring says runs without the
        // interpreter lock. It therefore touches only C++ data (values.v, bins, the range copy,
        // density), and every Python object is made after it returns.
        kernels::Histogram h = released([&] {
            std::optional<std::pair<double, double>> r;
            // Converts the Python-facing tuple to the pair the kernel takes, e.g. (0.0, 10.0)
            // becomes the pair 0.0, 10.0. A disengaged range leaves r empty.
            if (range) r.emplace(std::get<0>(*range), std::get<1>(*range));
            return kernels::histogram(values.v, bins, r, density);
        });
        // Returns (edges, counts). If one list conversion fails, tuple_of releases the other.
        return tuple_of({to_py_list(h.edges), to_py_list(h.counts)});
    });
}

PyObject* py_hist2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // All eight parameters are required; the bounds arrive as four separate numbers, not as pairs.
    static const Signature sig{"hist2d()", {"xs", "ys", "nx", "ny", "xlo", "xhi", "ylo", "yhi"}, 8};
    PyObject* a[8];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data xs, ys;
    uint64_t nx = 0, ny = 0;
    double xlo = 0, xhi = 0, ylo = 0, yhi = 0;
    if (!arg(a[0], "xs", xs) || !arg(a[1], "ys", ys) || !arg(a[2], "nx", nx) || !arg(a[3], "ny", ny) ||
        !arg(a[4], "xlo", xlo) || !arg(a[5], "xhi", xhi) || !arg(a[6], "ylo", ylo) || !arg(a[7], "yhi", yhi))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // One flat vector comes back. With the docstring's iy * nx + ix layout, nx = 3 and ny = 2
        // give 6 entries, and row 1, column 2 sits at index 5.
        std::vector<double> grid = released([&] { return kernels::hist2d(xs.v, ys.v, nx, ny, xlo, xhi, ylo, yhi); });
        return to_py_list(grid);
    });
}

PyObject* py_hexbin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"hexbin()", {"xs", "ys", "gridsize", "xlo", "xhi", "ylo", "yhi"}, 7};
    PyObject* a[7];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data xs, ys;
    uint64_t gridsize = 0;
    double xlo = 0, xhi = 0, ylo = 0, yhi = 0;
    if (!arg(a[0], "xs", xs) || !arg(a[1], "ys", ys) || !arg(a[2], "gridsize", gridsize) ||
        !arg(a[3], "xlo", xlo) || !arg(a[4], "xhi", xhi) || !arg(a[5], "ylo", ylo) || !arg(a[6], "yhi", yhi))
        return nullptr;
    return guarded([&]() -> PyObject* {
        kernels::Hexbin hb = released([&] { return kernels::hexbin(xs.v, ys.v, gridsize, xlo, xhi, ylo, yhi); });
        // One list slot per cell, filled in order below. Until filled the slots are null, which
        // Python's list deallocation tolerates, so a partly filled list can be released safely.
        PyObject* cells = PyList_New(static_cast<Py_ssize_t>(hb.cells.size()));
        if (!cells) return nullptr;
        for (std::size_t i = 0; i < hb.cells.size(); ++i) {
            const kernels::HexCell& c = hb.cells[i];
            // Each cell becomes (cx, cy, count) with the count passed as a float. A failed float
            // makes tuple_of return nullptr after releasing the cell's other floats.
            PyObject* t = tuple_of({PyFloat_FromDouble(c.cx), PyFloat_FromDouble(c.cy), PyFloat_FromDouble(c.count)});
            if (!t) {
                // Releasing the list also releases every cell tuple already stored in it.
                Py_DECREF(cells);
                return nullptr;
            }
            PyList_SET_ITEM(cells, static_cast<Py_ssize_t>(i), t);
        }
        // The cells reference moves into the outer tuple alongside the spacings sx and sy. If a
        // spacing float fails, tuple_of releases cells with all its tuples.
        return tuple_of({cells, PyFloat_FromDouble(hb.sx), PyFloat_FromDouble(hb.sy)});
    });
}

// ---------------------------------------------------------------- contours, density

PyObject* polyline_to_py(const kernels::Polyline& line) {
    // Converts one polyline into (level, closed, points), with each point an (x, y) float pair; a
    // failure partway releases the pairs already made.
    PyObject* pts = PyList_New(static_cast<Py_ssize_t>(line.points.size()));
    if (!pts) return nullptr;
    for (std::size_t i = 0; i < line.points.size(); ++i) {
        PyObject* p = float_pair(line.points[i].x, line.points[i].y);
        if (!p) {
            Py_DECREF(pts);
            return nullptr;
        }
        PyList_SET_ITEM(pts, static_cast<Py_ssize_t>(i), p);
    }
    // The level becomes a Python int, not a float. pts passes into the tuple, and if the level or
    // closed conversion fails, tuple_of releases pts along with its pairs.
    return tuple_of({PyLong_FromUnsignedLong(line.level), to_py(line.closed), pts});
}

PyObject* py_contour_lines(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"contour_lines()", {"values", "w", "h", "levels"}, 4};
    PyObject* a[4];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data values, levels;
    uint64_t w = 0, h = 0;
    if (!arg(a[0], "values", values) || !arg(a[1], "w", w) || !arg(a[2], "h", h) || !arg(a[3], "levels", levels))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // Only the kernel runs inside released; every polyline is converted after the lock is
        // back, since polyline_to_py calls the Python API.
        std::vector<kernels::Polyline> lines = released([&] { return kernels::contour_lines(values.v, w, h, levels.v); });
        PyObject* out = PyList_New(static_cast<Py_ssize_t>(lines.size()));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A failure stops at the first bad line; releasing out drops the lines already
            // converted.
            PyObject* t = polyline_to_py(lines[i]);
            if (!t) {
                Py_DECREF(out);
                return nullptr;
            }
            PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), t);
        }
        return out;
    });
}

PyObject* py_contourf_image(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"contourf_image()", {"values", "w", "h", "edges", "band_lut", "upsample"}, 6};
    PyObject* a[6];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data values, edges;
    // upsample starts at 1, but the Signature requires all six arguments and the docstring gives
    // it no default.
    uint64_t w = 0, h = 0, upsample = 1;
    // The colour table arrives as raw bytes; the docstring asks for 4 bytes (r, g, b, a) per band.
    Bytes lut;
    if (!arg(a[0], "values", values) || !arg(a[1], "w", w) || !arg(a[2], "h", h) || !arg(a[3], "edges", edges) ||
        !arg(a[4], "band_lut", lut) || !arg(a[5], "upsample", upsample))
        return nullptr;
    return guarded([&]() -> PyObject* {
        kernels::RgbaImage img =
            released([&] { return kernels::contourf_image(values.v, w, h, edges.v, lut.v, upsample); });
        // The pixel buffer is passed as pointer and length, and W and H become Python ints. If any
        // of the three conversions fails, tuple_of releases the others.
        return tuple_of({to_py_bytes(img.pixels.data(), img.pixels.size()), PyLong_FromUnsignedLongLong(img.W),
                         PyLong_FromUnsignedLongLong(img.H)});
    });
}

PyObject* py_gaussian_kde(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"gaussian_kde()", {"samples", "grid", "bandwidth"}, 3};
    PyObject* a[3];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    // Unlike the other kernels, samples and grid are read into plain std::vector<double> and
    // handed to the kernel as such.
    std::vector<double> samples, grid;
    double bandwidth = 0;
    if (!arg(a[0], "samples", samples) || !arg(a[1], "grid", grid) || !arg(a[2], "bandwidth", bandwidth))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // The density is evaluated without the interpreter lock and turned into a list only after
        // released returns.
        std::vector<double> density = released([&] { return kernels::gaussian_kde(samples, grid, bandwidth); });
        return to_py_list(density);
    });
}

// ---------------------------------------------------------------- 3D projection

PyObject* py_cube_screen_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"cube_screen_bbox()", {"elev", "azim"}, 2};
    PyObject* a[2];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    double elev = 0, azim = 0;
    if (!arg(a[0], "elev", elev) || !arg(a[1], "azim", azim)) return nullptr;
    return guarded([&]() -> PyObject* {
        // This kernel runs with the lock held. Its four results are indexed 0 to 3 in the
        // docstring order (min_x, max_x, min_y, max_y).
        const auto b = kernels::cube_screen_bbox(elev, azim);
        return tuple_of({PyFloat_FromDouble(b[0]), PyFloat_FromDouble(b[1]), PyFloat_FromDouble(b[2]),
                         PyFloat_FromDouble(b[3])});
    });
}

PyObject* py_project3d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const Signature sig{"project3d()",
                               {"xs", "ys", "zs", "elev", "azim", "xmin", "xspan", "ymin", "yspan", "zmin", "zspan",
                                "ccx", "ccy", "scx", "scy", "scale"},
                               16};
    // All 16 parameters are required, so every slot of a is filled.
    PyObject* a[16];
    if (!sig.bind(args, nargs, kw, a)) return nullptr;
    F64Data xs, ys, zs;
    double elev = 0, azim = 0;
    // Value-initialised structs whose fields arg then fills one by one: six numbers for the data
    // box and five for the device placement.
    kernels::DataBox box{};
    kernels::DevicePlacement dev{};
    if (!arg(a[0], "xs", xs) || !arg(a[1], "ys", ys) || !arg(a[2], "zs", zs) || !arg(a[3], "elev", elev) ||
        !arg(a[4], "azim", azim) || !arg(a[5], "xmin", box.xmin) || !arg(a[6], "xspan", box.xspan) ||
        !arg(a[7], "ymin", box.ymin) || !arg(a[8], "yspan", box.yspan) || !arg(a[9], "zmin", box.zmin) ||
        !arg(a[10], "zspan", box.zspan) || !arg(a[11], "ccx", dev.ccx) || !arg(a[12], "ccy", dev.ccy) ||
        !arg(a[13], "scx", dev.scx) || !arg(a[14], "scy", dev.scy) || !arg(a[15], "scale", dev.scale))
        return nullptr;
    return guarded([&]() -> PyObject* {
        // This kernel is called outside released, so it runs with the interpreter lock held.
        const kernels::Projected p = kernels::project3d(xs.v, ys.v, zs.v, elev, azim, box, dev);
        // Three parallel lists: device x, device y and depth.
        return tuple_of({to_py_list(p.x), to_py_list(p.y), to_py_list(p.depth)});
    });
}

}  // namespace

// Each docstring opens with "name(params)\n--\n\n", the layout CPython reads as the text signature
// for help() and inspect.signature. Only the text after that marker is shown as the documentation.
QM_FUNCTION(data_range, py_data_range,
            "data_range(values)\n--\n\n"
            "(min, max) of the finite values, or None when there is none.\n"
            "\n"
            "values: float array (1-D numpy array or any sequence of numbers).\n"
            "Returns a tuple of 2 floats or None. Raises TypeError naming the argument for\n"
            "anything else (a str, a 2-D array).");
QM_FUNCTION(positive_range, py_positive_range,
            "positive_range(values)\n--\n\n"
            "(min, max) of the finite values greater than 0, or None (for log axes).\n"
            "\n"
            "values: float array (1-D numpy array or any sequence of numbers).\n"
            "Returns a tuple of 2 floats or None. Raises TypeError naming the argument.");
QM_FUNCTION(paired_range, py_paired_range,
            "paired_range(xs, ys)\n--\n\n"
            "((xmin, xmax), (ymin, ymax)) over the points whose x and y are both finite, or\n"
            "None when there is none. Surplus entries of the longer array are ignored.\n"
            "\n"
            "xs, ys: float arrays. Raises TypeError naming the argument.");
QM_FUNCTION(offset_range, py_offset_range,
            "offset_range(values, offsets, two_sided=True)\n--\n\n"
            "(min, max) over values[i] + offsets[i] (and values[i] - offsets[i] when\n"
            "two_sided), counting only finite results; None when there is none. For error\n"
            "bars.\n"
            "\n"
            "values, offsets: float arrays (the shorter one sets the length).\n"
            "Raises TypeError naming the argument.");
QM_FUNCTION(histogram, py_histogram,
            "histogram(values, bins, range=None, density=False)\n--\n\n"
            "Counts of values in equal bins.\n"
            "\n"
            "values: float array; non-finite values and values outside range are not\n"
            "  counted; the upper edge belongs to the last bin.\n"
            "bins: number of bins (int >= 0).\n"
            "range: None (the finite data range) or (lo, hi).\n"
            "density: True scales counts so that they integrate to 1.\n"
            "\n"
            "Returns (edges, counts): lists of bins + 1 and bins floats. Runs without the\n"
            "interpreter lock. Raises OverflowError for a negative bins, MemoryError for a\n"
            "bin count beyond memory, ValueError for a range that is not a pair or, with\n"
            "density, bins so narrow that the density passes the largest float, TypeError\n"
            "naming the argument.");
QM_FUNCTION(hist2d, py_hist2d,
            "hist2d(xs, ys, nx, ny, xlo, xhi, ylo, yhi)\n--\n\n"
            "Counts of points (xs[i], ys[i]) in an nx x ny grid over [xlo, xhi] x [ylo, yhi].\n"
            "\n"
            "Returns one flat list of nx * ny floats, row-major by y: the count of column\n"
            "ix in row iy is at iy * nx + ix. Runs without the interpreter lock. Raises\n"
            "ValueError when nx or ny is 0, MemoryError for a grid beyond memory,\n"
            "OverflowError for a negative count, TypeError naming the argument.");
QM_FUNCTION(hexbin, py_hexbin,
            "hexbin(xs, ys, gridsize, xlo, xhi, ylo, yhi)\n--\n\n"
            "Hexagonal binning of the points (xs[i], ys[i]) over [xlo, xhi] x [ylo, yhi] on two interleaved\n"
            "lattices, gridsize hexagons across.\n"
            "\n"
            "Returns (cells, sx, sy): cells a list of (cx, cy, count) for every cell,\n"
            "empty ones included, and sx, sy the lattice spacings. Runs without the\n"
            "interpreter lock. Raises MemoryError for a grid beyond memory, OverflowError\n"
            "for a negative gridsize, ValueError for a range too wide for one cell of\n"
            "finite width, TypeError naming the argument.");
QM_FUNCTION(contour_lines, py_contour_lines,
            "contour_lines(values, w, h, levels)\n--\n\n"
            "Iso-lines of a grid by marching squares.\n"
            "\n"
            "values: float array of w * h numbers, row-major (row 0 first).\n"
            "w, h: grid size. levels: float array of iso-values.\n"
            "Returns a list of (level_index, closed, points) with points a list of (x, y)\n"
            "in grid units (x = column, y = row). Runs without the interpreter lock.\n"
            "Raises ValueError when values holds fewer than w * h numbers, TypeError\n"
            "naming the argument.");
QM_FUNCTION(contourf_image, py_contourf_image,
            "contourf_image(values, w, h, edges, band_lut, upsample)\n--\n\n"
            "A filled-contour picture of a grid.\n"
            "\n"
            "values: float array of w * h numbers, row-major; w, h: grid size.\n"
            "edges: increasing float array of band edges (len(edges) - 1 bands).\n"
            "band_lut: 4 bytes r, g, b, a per band.\n"
            "upsample: pixels per grid cell.\n"
            "The grid is sampled bilinearly; each sample is painted with its band's\n"
            "colour; the last grid row is the top of the picture.\n"
            "\n"
            "Returns (rgba_bytes, W, H), straight-alpha RGBA8 rows top first. Runs without\n"
            "the interpreter lock. Raises ValueError when values is short or band_lut has\n"
            "no colour for a band in use, MemoryError for a picture beyond memory,\n"
            "TypeError naming the argument.");
QM_FUNCTION(gaussian_kde, py_gaussian_kde,
            "gaussian_kde(samples, grid, bandwidth)\n--\n\n"
            "Gaussian kernel density of samples, evaluated at every grid point.\n"
            "\n"
            "samples, grid: sequences of floats. bandwidth: kernel standard deviation in\n"
            "data units; a value that is not positive selects Scott's rule.\n"
            "Returns a list of floats (one per grid point). Runs without the interpreter\n"
            "lock. Raises ValueError for a density beyond the largest float (a bandwidth\n"
            "far too small), TypeError naming the argument.");
QM_FUNCTION(cube_screen_bbox, py_cube_screen_bbox,
            "cube_screen_bbox(elev, azim)\n--\n\n"
            "(min_x, max_x, min_y, max_y): the screen extent of the unit data cube seen by\n"
            "the orthographic camera at elevation elev and azimuth azim (degrees).");
QM_FUNCTION(project3d, py_project3d,
            "project3d(xs, ys, zs, elev, azim, xmin, xspan, ymin, yspan, zmin, zspan, ccx, ccy, scx, scy, "
            "scale)\n--\n\n"
            "Project 3-D data points to the page.\n"
            "\n"
            "xs, ys, zs: float arrays (the shortest sets the length).\n"
            "elev, azim: camera elevation and azimuth in degrees.\n"
            "xmin, xspan, ymin, yspan, zmin, zspan: the data box, normalised to the unit\n"
            "  cube.\n"
            "ccx, ccy, scx, scy, scale: the screen point (scx, scy) lands on the device\n"
            "  point (ccx, ccy), with scale device units per screen unit.\n"
            "\n"
            "Returns (device_x, device_y, depth), three lists of floats; a larger depth\n"
            "is nearer the viewer. Raises TypeError naming the argument.");

}  // namespace quillmar::py

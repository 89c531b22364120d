"""quillmar's native core over Dask: aggregations of Dask arrays and batch export.

Aggregations run the core's binning kernel on every chunk where the chunk lives
(on the workers of a distributed cluster, when a ``distributed.Client`` is the
default scheduler) and sum the per-chunk counts. Counts are whole numbers held
in doubles, so the sums are exact and the result equals, bit for bit, the
kernel run once over all the data with the same bins.

Batch export renders many figures, one task per item: the task calls
``build(item)`` on a worker, which returns a ``_quillmar_core.Scene`` (or a
matplotlib figure, saved through ``quillmar_mpl``), and exports it there.
Scenes never travel; only the item, the builder and the document bytes do.
"""

import math
import os

import numpy as np

import _quillmar_core as qc

__all__ = ["data_range", "histogram", "hist2d", "hexbin", "counts_scene", "render_many", "render_serial"]

# Partial results are summed in a tree with this fan-in.
_FAN_IN = 8


def _delayed():
    import dask

    return dask.delayed


def _blocks(arr):
    """The chunks of a 1-D Dask array (or a plain array as one chunk) as delayed objects."""
    import dask.array as da

    if not isinstance(arr, da.Array):
        arr = da.from_array(np.asarray(arr, dtype=float), chunks=-1)
    if arr.ndim != 1:
        arr = arr.ravel()
    return arr, list(arr.to_delayed().ravel())


def _aligned(xs, ys):
    """The chunks of xs and ys, cut to the shorter length and chunked alike."""
    xs, _ = _blocks(xs)
    ys, _ = _blocks(ys)
    n = min(xs.shape[0], ys.shape[0])
    if math.isnan(n):
        raise ValueError("xs and ys need known lengths (call compute_chunk_sizes() first)")
    xs, ys = xs[:n], ys[:n]  # as the kernels do: the longer array is cut
    if xs.chunks != ys.chunks:
        ys = ys.rechunk(xs.chunks)
    return list(xs.to_delayed().ravel()), list(ys.to_delayed().ravel())


def _chunk_f64(block):
    return np.ascontiguousarray(block, dtype=np.float64).ravel()


def _tree_sum(parts):
    delayed = _delayed()
    add = delayed(_add, pure=True)
    while len(parts) > 1:
        parts = [add(*parts[i:i + _FAN_IN]) for i in range(0, len(parts), _FAN_IN)]
    return parts[0]


def _add(*arrays):
    out = np.array(arrays[0], dtype=np.float64, copy=True)
    for a in arrays[1:]:
        out += a
    return out


def _compute(obj):
    import dask

    (value,) = dask.compute(obj)
    return value


# ---------------------------------------------------------------- ranges


def _range_chunk(block):
    r = qc.data_range(_chunk_f64(block))
    return (math.inf, -math.inf) if r is None else r


def _range_combine(*rs):
    return (min(r[0] for r in rs), max(r[1] for r in rs))


def data_range(values):
    """(min, max) of the finite values of a Dask array, or None when there are none."""
    _, blocks = _blocks(values)
    delayed = _delayed()
    parts = [delayed(_range_chunk, pure=True)(b) for b in blocks]
    combine = delayed(_range_combine, pure=True)
    while len(parts) > 1:
        parts = [combine(*parts[i:i + _FAN_IN]) for i in range(0, len(parts), _FAN_IN)]
    lo, hi = _compute(parts[0])
    return None if lo > hi else (lo, hi)


# ---------------------------------------------------------------- histogram


def _hist_chunk(block, bins, lo, hi):
    return np.asarray(qc.histogram(_chunk_f64(block), bins, (lo, hi))[1], dtype=np.float64)


def histogram(values, bins, range=None, density=False):
    """``_quillmar_core.histogram`` over a Dask array: (edges, counts) as lists.

    Without a range, the finite minimum and maximum are found first (one pass
    over the data), exactly as the kernel would find them."""
    _, blocks = _blocks(values)
    if range is None:
        r = data_range(values)
        lo, hi = (0.0, 1.0) if r is None else r
    else:
        lo, hi = float(range[0]), float(range[1])
    # Edges and the bin width exactly as the kernel makes them (it also mends
    # a non-finite or empty range).
    edges, _ = qc.histogram(np.empty(0), bins, (lo, hi))
    delayed = _delayed()
    counts = _compute(_tree_sum([delayed(_hist_chunk, pure=True)(b, bins, lo, hi) for b in blocks]))
    if density:
        counts = _density(counts, bins, lo, hi)
    return list(edges), counts.tolist()


def _density(counts, bins, lo, hi):
    """counts divided as the kernel divides them for density=True."""
    n = max(int(bins), 1)
    if not (math.isfinite(lo) and math.isfinite(hi)):
        lo, hi = 0.0, 1.0
    if lo == hi:
        hi = lo + 1.0
    w, s = (hi - lo) / n, 1.0
    if not (math.isfinite(w) and math.isfinite(n * w + lo)):
        # a span past the largest double: the kernel measures its bins in halves
        w, s = (hi * 0.5 - lo * 0.5) / n, 0.5
    total = float(counts.sum())
    with np.errstate(over="ignore"):  # an overflow is reported below, as the kernel reports it
        if s == 1.0:
            if w * total != 0:
                counts = counts / (w * total)
        elif total != 0:
            counts = counts / total / w * 0.5
    if not np.all(np.isfinite(counts)):
        raise ValueError(f"histogram: with bins {abs(w) / s!r} wide the density passes the largest float; "
                         "argument 'density' needs wider bins (a wider 'range' or fewer 'bins')")
    return counts


# ---------------------------------------------------------------- 2-D


def _hist2d_chunk(bx, by, nx, ny, xlo, xhi, ylo, yhi):
    return np.asarray(qc.hist2d(_chunk_f64(bx), _chunk_f64(by), nx, ny, xlo, xhi, ylo, yhi), dtype=np.float64)


def hist2d(xs, ys, nx, ny, xlo, xhi, ylo, yhi):
    """``_quillmar_core.hist2d`` over two aligned Dask arrays: the flat list of
    nx * ny counts, row iy holding bins iy * nx ... iy * nx + nx - 1."""
    # Refused sizes fail here, before any task runs, with the kernel's own message.
    qc.hist2d(np.empty(0), np.empty(0), nx, ny, xlo, xhi, ylo, yhi)
    bxs, bys = _aligned(xs, ys)
    delayed = _delayed()
    parts = [delayed(_hist2d_chunk, pure=True)(bx, by, nx, ny, xlo, xhi, ylo, yhi) for bx, by in zip(bxs, bys)]
    if not parts:
        return [0.0] * (nx * ny)
    return _compute(_tree_sum(parts)).tolist()


def _hexbin_chunk(bx, by, gridsize, xlo, xhi, ylo, yhi):
    cells, _, _ = qc.hexbin(_chunk_f64(bx), _chunk_f64(by), gridsize, xlo, xhi, ylo, yhi)
    return np.fromiter((c[2] for c in cells), dtype=np.float64, count=len(cells))


def hexbin(xs, ys, gridsize, xlo, xhi, ylo, yhi):
    """``_quillmar_core.hexbin`` over two aligned Dask arrays: (cells, sx, sy)
    with cells a list of (x, y, count), as the kernel returns them."""
    cells, sx, sy = qc.hexbin(np.empty(0), np.empty(0), gridsize, xlo, xhi, ylo, yhi)
    bxs, bys = _aligned(xs, ys)
    delayed = _delayed()
    parts = [delayed(_hexbin_chunk, pure=True)(bx, by, gridsize, xlo, xhi, ylo, yhi) for bx, by in zip(bxs, bys)]
    counts = _compute(_tree_sum(parts)) if parts else np.zeros(len(cells))
    return [(x, y, float(c)) for (x, y, _), c in zip(cells, counts)], sx, sy


# ---------------------------------------------------------------- images


def counts_scene(counts, nx, ny, width=400.0, height=300.0, cmap="viridis", norm="linear", vmin=None, vmax=None,
                 scene=None, rect=None):
    """A colormapped image of a 2-D histogram (bin row 0 at the bottom).

    Draws into `scene` (a new ``Scene(width, height)`` when None) over `rect`
    (x, y, w, h; the whole page by default) and returns the scene. vmin and vmax
    default to the smallest and largest count (the smallest positive one for a
    log norm); empty bins are transparent under a log norm."""
    values = np.asarray(counts, dtype=np.float64).ravel()
    if values.size != nx * ny:
        raise ValueError(f"counts holds {values.size} values, not nx * ny = {nx * ny}")
    table = qc.colormap_table(cmap)
    if table is None:
        raise ValueError(f"unknown colormap {cmap!r}")
    lut = qc.colormap_rgba_lut(table, 1.0)
    shown = values[values > 0] if norm == "log" else values
    if vmin is None:
        vmin = float(shown.min()) if shown.size else 0.0
    if vmax is None:
        vmax = float(shown.max()) if shown.size else 1.0
    if scene is None:
        scene = qc.Scene(width, height)
    x, y, w, h = rect if rect is not None else (0.0, 0.0, width, height)
    scene.add_colormapped_image(values, nx, ny, vmin, vmax, lut, False, x, y, w, h, norm=norm)
    return scene


# ---------------------------------------------------------------- batch export


def _export(obj, fmt, options):
    if isinstance(obj, qc.Scene):
        if fmt == "png":
            return obj.to_png(**options)
        if fmt == "svg":
            return obj.to_svg(**options).encode("utf-8")
        return obj.to_pdf(**options)
    if hasattr(obj, "savefig"):  # a matplotlib figure
        import io

        buf = io.BytesIO()
        obj.savefig(buf, format=fmt, backend="module://quillmar_mpl", **options)
        return buf.getvalue()
    raise TypeError(f"the builder returned {type(obj).__name__}, not a Scene or a matplotlib figure")


def _render_one(item, build, fmt, options, path):
    data = _export(build(item), fmt, options)
    if path is None:
        return data
    with open(path, "wb") as fh:
        fh.write(data)
    return path


def render_many(items, build, fmt="png", out_dir=None, names=None, **options):
    """Renders build(item) for every item, one task each, in item order.

    fmt is "png", "svg" or "pdf"; options go to the export (dpi=...,
    transparent=... for PNG, title=... for PDF). Returns a list of bytes, or,
    with out_dir, writes the files there (from the workers, so out_dir must be
    reachable from them) and returns their paths. names(i, item) gives the
    file name; "figure-00000.png" and so on by default. Two items given one
    file are a ValueError, raised before any task runs. The bytes equal those of
    rendering the items one by one in this process."""
    if fmt not in ("png", "svg", "pdf"):
        raise ValueError(f"unknown format {fmt!r}; expected 'png', 'svg' or 'pdf'")
    items = list(items)
    paths = [None] * len(items)
    if out_dir is not None:
        os.makedirs(out_dir, exist_ok=True)
        paths = [os.path.join(os.fspath(out_dir), names(i, it) if names else f"figure-{i:05d}.{fmt}")
                 for i, it in enumerate(items)]
        # Two tasks writing one file at once could leave a mix of both documents.
        seen = {}
        for i, p in enumerate(paths):
            key = os.path.normcase(os.path.abspath(p))
            if key in seen:
                raise ValueError(f"items {seen[key]} and {i} would both be written to {p!r}; "
                                 "names must give each item its own file")
            seen[key] = i
    delayed = _delayed()
    task = delayed(_render_one, pure=False)
    tasks = [task(it, build, fmt, options, p) for it, p in zip(items, paths)]
    import dask

    return list(dask.compute(*tasks))


def render_serial(items, build, fmt="png", **options):
    """The same renders one by one in this process (the reference for render_many)."""
    return [_export(build(it), fmt, options) for it in items]

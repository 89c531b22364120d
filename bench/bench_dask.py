"""quillmar_dask on a local cluster: batch export throughput with one and two
worker processes, and a 1e8-point hist2d against dask.array.histogram2d on the
same cluster with the same bins (data generated and held on the workers)."""
import os
import time

import numpy as np

from bench.common import SOURCE  # this checkout's client packages come first

N_FIGURES = 64
POINTS, CHUNK = 100_000_000, 5_000_000


def build(i):
    import numpy as np
    import _quillmar_core as qm

    rng = np.random.default_rng(i)
    s = qm.Scene(480, 360)
    s.add_path([(0, 0), (480, 0), (480, 360), (0, 360)], fill_color=(255, 255, 255, 255), close=True)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(40, 20, 420, 300))
    x = np.linspace(0, 1, 5000)
    s.add_line_xform(x, np.cumsum(rng.normal(size=5000)), 420, 40, -2, 170, (31, 119, 180, 255), 1.0)
    s.add_markers_xform(rng.random(2000), rng.random(2000), 420, 40, -300, 320, "o", 4, (214, 39, 40, 200))
    s.end_group()
    s.add_text(40, 345, f"figure {i}", 10)
    return s


def chunk(seed, n, which):
    return np.random.default_rng([seed, which]).normal(size=n)


def cluster(n_workers):
    import distributed

    paths = [str(SOURCE), os.path.dirname(__import__("_quillmar_core").__file__)]
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + ([old] if old else []))
    try:
        c = distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                     dashboard_address=None)
        return c, distributed.Client(c)
    finally:
        if old is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = old


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def run(report):
    try:
        import dask
        import dask.array as da
        import distributed  # noqa: F401
    except ImportError:
        print("dask[distributed] not installed; skipped")
        return
    import quillmar_dask as qd

    items = list(range(N_FIGURES))
    serial, _ = timed(lambda: qd.render_serial(items, build, "png", dpi=100))
    batch = {}
    for workers in (1, 2):
        c, client = cluster(workers)
        try:
            qd.render_many(items[:4], build, "png", dpi=100)  # workers warm
            batch[workers] = min(timed(lambda: qd.render_many(items, build, "png", dpi=100))[0] for _ in range(3))
            if workers == 2:
                seeds = range(POINTS // CHUNK)
                xs = da.concatenate([da.from_delayed(dask.delayed(chunk)(s, CHUNK, 0), (CHUNK,), float)
                                     for s in seeds]).persist()
                ys = da.concatenate([da.from_delayed(dask.delayed(chunk)(s, CHUNK, 1), (CHUNK,), float)
                                     for s in seeds]).persist()
                distributed.wait([xs, ys])
                ours, _ = timed(lambda: qd.hist2d(xs, ys, 256, 256, -4, 4, -4, 4))
                edges = np.linspace(-4, 4, 257)
                peer, _ = timed(lambda: da.histogram2d(xs, ys, bins=[edges, edges])[0].compute())
                report("dask hist2d 1e8 points, 256x256 bins, 2 workers", ours, peer,
                       "peer dask.array.histogram2d; data held on the workers")
                del xs, ys
        finally:
            client.close()
            c.close()
    report(f"dask batch {N_FIGURES} PNG figures, 2 workers vs 1 worker", batch[2], batch[1],
           f"{N_FIGURES / batch[2]:.1f} vs {N_FIGURES / batch[1]:.1f} figures/s; serial in-process {serial * 1e3:.0f} ms")

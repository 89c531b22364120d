"""A 2-D histogram of 2e7 points computed chunk by chunk on a local Dask
cluster, drawn as a heat map; then 16 figures rendered on the workers."""
import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

import _quillmar_core as qm
import quillmar_dask as qd


def chunk(seed, which, n=2_000_000):
    return np.random.default_rng([seed, which]).normal(size=n)


def sparkline(seed):
    import numpy as np
    import _quillmar_core as qm

    s = qm.Scene(200, 60)
    y = np.cumsum(np.random.default_rng(seed).normal(size=300))
    s.add_line_xform(np.arange(300.0), y, 200 / 300, 0, -2, 30, (31, 119, 180, 255), 1.0)
    return s


if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None) as cluster, \
            Client(cluster):
        xs = da.concatenate([da.from_delayed(dask.delayed(chunk)(s, 0), (2_000_000,), float) for s in range(10)])
        ys = da.concatenate([da.from_delayed(dask.delayed(chunk)(s, 1), (2_000_000,), float) for s in range(10)])
        counts = qd.hist2d(xs, ys, 200, 150, -4, 4, -3, 3)
        scene = qd.counts_scene(counts, 200, 150, width=400, height=300, cmap="magma", norm="log")
        with open("dask_hist2d.png", "wb") as fh:
            fh.write(scene.to_png(dpi=144))
        paths = qd.render_many(range(16), sparkline, "svg", out_dir="dask_sparklines")
        print(f"wrote dask_hist2d.png and {len(paths)} SVG files in dask_sparklines/")

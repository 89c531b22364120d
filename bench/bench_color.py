"""Colour: map_colors of 10^6 float64 values through viridis (linear and log norms)
beside matplotlib's Colormap(Norm(...)(x), bytes=True); the mapping loop alone
(no Python objects, timed by the compiled helper bench_color_cpp); and
srgb_to_cam16ucs called 10^5 times from Python, beside a near-empty call into the
module and beside colorspacious (which offers CAM02-UCS, the closest model it has)."""
import subprocess
from pathlib import Path

import numpy as np

import _quillmar_core as qm
from bench.common import median_time

N_VALUES = 1_000_000
N_CALLS = 100_000


def _map_colors(report):
    rng = np.random.default_rng(7)
    x = rng.uniform(0.001, 1.0, N_VALUES)
    lut = qm.colormap_rgba_lut(qm.colormap_table("viridis"), 1.0)
    try:
        import matplotlib
        from matplotlib.colors import LogNorm, Normalize

        cmap = matplotlib.colormaps["viridis"]
    except ImportError:
        cmap = None
    for norm, vmin, vmax in [("linear", 0.0, 1.0), ("log", 0.001, 1.0)]:
        out = qm.map_colors(x, lut, vmin, vmax, norm)
        assert len(out) == N_VALUES
        ours = median_time(lambda: qm.map_colors(x, lut, vmin, vmax, norm))
        peer = None
        if cmap is not None:
            mnorm = Normalize(vmin, vmax) if norm == "linear" else LogNorm(vmin, vmax)
            assert cmap(mnorm(x[:1000]), bytes=True).shape == (1000, 4)
            peer = median_time(lambda: cmap(mnorm(x), bytes=True))
        report(f"map_colors 10^6 values, {norm} norm (list of tuples)", ours, peer,
               "peer returns one uint8 array")


def _mapping_loop(report):
    rel = "bench/cpp/bench_color_cpp"
    root = Path(__file__).resolve().parent.parent
    candidates = [Path(qm.__file__).resolve().parent / rel] + sorted(root.glob(f"build/cp*/{rel}"))
    exe = next((c for c in candidates if c.exists()), None)
    if exe is None:
        return
    lines = subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout.split()
    times = dict(zip(lines[::2], (float(v) for v in lines[1::2])))
    for norm in ("linear", "log"):
        report(f"map_colors mapping loop alone, 10^6 values, {norm} norm", times[norm], None,
               "compiled helper, no Python objects; target under 5 ms (linear)")


def _cam16(report):
    rng = np.random.default_rng(11)
    colors = [tuple(int(v) for v in c) for c in rng.integers(0, 256, (N_CALLS, 3))]
    f = qm.srgb_to_cam16ucs
    ours = median_time(lambda: [f(c) for c in colors])
    near_empty = qm.srgb_to_linear
    baseline = median_time(lambda: [near_empty(c) for c in colors])
    report("srgb_to_cam16ucs 10^5 calls vs srgb_to_linear 10^5 calls", ours, baseline,
           "peer = near-empty call into the module; ratio >= 0.5 means within 2x")
    try:
        from colorspacious import cspace_convert
    except ImportError:
        return
    arr = np.array(colors, dtype=np.float64)
    peer_vec = median_time(lambda: cspace_convert(arr, "sRGB255", "CAM02-UCS"), repeat=3)
    report("srgb_to_cam16ucs 10^5 calls vs colorspacious one array call", ours, peer_vec,
           "peer converts a (10^5, 3) array to CAM02-UCS in one call")
    few = colors[:1000]
    peer_calls = median_time(lambda: [cspace_convert(c, "sRGB255", "CAM02-UCS") for c in few], repeat=3)
    report("srgb_to_cam16ucs 10^5 calls vs colorspacious 10^5 calls", ours, peer_calls * (N_CALLS / len(few)),
           "peer per-colour calls timed on 10^3 colours and scaled")


def run(report):
    _map_colors(report)
    _mapping_loop(report)
    _cam16(report)

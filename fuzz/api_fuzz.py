"""API fuzzer: every module function and Scene method called with a mix of
sane and hostile arguments, positionally and by keyword, for a time budget.
Expected failures are Python exceptions of the ordinary kinds; anything else
(the module's internal error, a crash, a sanitizer report) is a finding.
Usage: api_fuzz.py SECONDS [SEED]"""
import inspect
import random
import sys
import time
import warnings

import _quillmar_core as q
from hostile import hostile

# ArithmeticError: raised by the hostile __index__ and __float__ hooks themselves.
EXPECTED = (TypeError, ValueError, OverflowError, MemoryError, RuntimeError, ArithmeticError)

SANE = {
    "vmin": 0.0, "vmax": 10.0, "max_ticks": 7, "elev": 30.0, "azim": -60.0, "values": [1.0, 2.0, 5.0],
    "xs": [0.0, 1.0, 2.0], "ys": [2.0, 1.0, 0.0], "zs": [0.5, 0.5, 0.5], "offsets": [0.1, 0.2, 0.3],
    "xmin": 0.0, "xspan": 2.0, "ymin": 0.0, "yspan": 2.0, "zmin": 0.0, "zspan": 1.0, "ccx": 50.0, "ccy": 50.0,
    "scx": 1.0, "scy": 1.0, "scale": 1.0, "width": 400.0, "height": 300.0, "nrows": 1, "ncols": 2,
    "cells": [(10.0, 10.0, 10.0, 10.0)] * 2, "bins": 5, "lut": bytes(1024), "norm": "linear",
    "scenes": None, "dpi": 72.0, "delay_cs": 5, "delay_num": 1, "delay_den": 10, "families": ["DejaVu Sans"],
    "name": "viridis", "w": 4, "h": 3, "levels": [0.5], "edges": [0.0, 0.5, 1.0], "band_lut": bytes(8),
    "upsample": 1, "nx": 4, "ny": 4, "xlo": 0.0, "xhi": 2.0, "ylo": 0.0, "yhi": 2.0, "samples": [0.0, 1.0, 1.5],
    "grid": [0.0, 0.5, 1.0], "bandwidth": 0.3, "gridsize": 4, "stops": [(0.0, (0, 0, 0)), (1.0, (255, 255, 255))],
    "space": "oklab", "category": None, "table": [(i, i, i) for i in range(256)], "alpha": 1.0,
    "rgb": (10, 200, 30), "lab": (0.5, 0.1, 0.1), "lch": (0.5, 0.1, 30.0), "xyz": (0.3, 0.3, 0.3),
    "ucs": (50.0, 1.0, 1.0), "a": 1.0, "b": 0.0, "c": 0.0, "d": 1.0, "e": 0.0, "f": 0.0, "kind": "protanopia",
    "points": [(0.0, 0.0), (10.0, 10.0), (20.0, 0.0)], "stroke_color": (0, 0, 0, 255), "fill_color": (255, 0, 0, 128),
    "rgba": bytes(16), "x": 10.0, "y": 10.0, "text": "$x^2$ y", "size": 10.0, "ax": 1.0, "bx": 0.0, "ay": 1.0,
    "by": 0.0, "seq": [0.0, 1.0, 2.0], "lo": [0.0, 0.5, 1.0], "hi": [1.0, 1.5, 2.0], "marker": "o",
    "diameter": 5.0, "colors": [(1, 2, 3, 255)] * 3, "origin_upper": True, "font": "body",
}


def sane(name, rng):
    if name == "scenes":
        return [new_scene(rng) for _ in range(rng.randrange(1, 3))]
    if name == "a" and rng.random() < 0.5:
        return (1.0, 2.0, 3.0)  # cam16ucs_distance takes triples
    return SANE.get(name, 1.0)


def new_scene(rng):
    s = q.Scene(rng.choice([50.0, 120.0]), 80.0)
    s.add_text(5, 20, "x", 10)
    s.add_path([(0, 0), (50, 50)], stroke_color=(0, 0, 0, 255))
    return s


def callables():
    out = []
    for name in q.__all__:
        obj = getattr(q, name)
        if callable(obj) and not isinstance(obj, type):
            out.append((name, obj, False))
    for name in dir(q.Scene):
        if not name.startswith("_"):
            out.append(("Scene." + name, getattr(q.Scene, name), True))
    return out


def params(fn):
    try:
        return [p for p in inspect.signature(fn).parameters.values() if p.name != "self"]
    except (TypeError, ValueError):
        return []


def main():
    budget = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.randrange(2**32)
    rng = random.Random(seed)
    warnings.simplefilter("ignore")
    table = [(n, f, m, params(f)) for n, f, m in callables()]
    scene = new_scene(rng)
    end = time.monotonic() + budget
    calls = errors = 0
    while time.monotonic() < end:
        name, fn, method, ps = rng.choice(table)
        hostility = rng.choice([0.0, 0.2, 0.5, 1.0])
        args, kwargs = [], {}
        for i, p in enumerate(ps):
            if p.default is not inspect.Parameter.empty and rng.random() < 0.3:
                continue
            v = hostile(rng) if rng.random() < hostility else sane(p.name, rng)
            if kwargs or (p.default is not inspect.Parameter.empty and rng.random() < 0.5):
                kwargs[p.name] = v
            else:
                args.append(v)
        if rng.random() < 0.02:
            args.append(hostile(rng))  # one too many
        if rng.random() < 0.02:
            kwargs["\udcff" if rng.random() < 0.5 else "nope"] = 1
        if method and rng.random() < 0.05:
            scene = new_scene(rng)
        try:
            if method:
                fn(scene, *args, **kwargs)
            else:
                fn(*args, **kwargs)
        except EXPECTED:
            errors += 1
        except q.InternalError as e:
            print(f"api_fuzz: seed {seed}: {name} raised the internal error: {e}", file=sys.stderr)
            sys.exit(1)
        calls += 1
        # keep the scene from growing without end
        if method and rng.random() < 0.01:
            scene = new_scene(rng)
    print(f"api_fuzz: {calls} calls ({errors} refused with an ordinary error), seed {seed}")


if __name__ == "__main__":
    main()

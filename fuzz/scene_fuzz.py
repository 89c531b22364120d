"""Scene-program fuzzer: random sequences of builder calls (groups nested and
left open, paths, images, lines, bands, markers, text, math) with sane and
hostile values, each program ending in all five exports, for a time budget.
Usage: scene_fuzz.py SECONDS [SEED]"""
import random
import sys
import time
import warnings

import _quillmar_core as q
from hostile import hostile

EXPECTED = (TypeError, ValueError, OverflowError, MemoryError, RuntimeError, ArithmeticError)


def num(rng, lo=-50.0, hi=250.0):
    return rng.uniform(lo, hi) if rng.random() < 0.9 else hostile(rng)


def color(rng):
    return tuple(rng.randrange(256) for _ in range(4)) if rng.random() < 0.95 else hostile(rng)


def pts(rng, n=None):
    n = rng.randrange(0, 40) if n is None else n
    return [(num(rng), num(rng)) for _ in range(n)]


def floats(rng, n):
    return [num(rng, -5, 5) for _ in range(n)]


def step(s, rng):
    k = rng.randrange(12)
    if k == 0:
        clip = rng.choice([None, (num(rng), num(rng), num(rng, 0, 200), num(rng, 0, 200))])
        circ = rng.choice([None, None, (num(rng), num(rng), num(rng, 0, 100))])
        s.begin_group(*(num(rng, -2, 2) for _ in range(4)), num(rng), num(rng), clip=clip,
                      opacity=rng.choice([1.0, 0.5, 0.0, float("nan")]), clip_circle=circ)
    elif k == 1:
        s.end_group()
    elif k == 2:
        s.add_path(pts(rng), stroke_color=rng.choice([None, color(rng)]), stroke_width=num(rng, 0, 20),
                   fill_color=rng.choice([None, color(rng)]), close=rng.random() < 0.5,
                   dash=rng.choice([None, [num(rng, 0, 10) for _ in range(rng.randrange(5))]]),
                   cap=rng.choice(["butt", "round", "square", "?"]), join=rng.choice(["miter", "round", "bevel"]),
                   fill_rule=rng.choice(["nonzero", "evenodd"]))
    elif k == 3:
        w, h = rng.randrange(0, 9), rng.randrange(0, 9)
        s.add_image(bytes(rng.randrange(256) for _ in range(w * h * 4)), w, h, num(rng), num(rng), num(rng),
                    num(rng), flip_x=rng.random() < 0.5, flip_y=rng.random() < 0.5)
    elif k == 4:
        n = rng.randrange(0, 200)
        s.add_line_xform(floats(rng, n), floats(rng, n), num(rng, -50, 50), num(rng), num(rng, -50, 50), num(rng),
                         color(rng), num(rng, 0, 5), x_scale=rng.choice(["linear", "log", "symlog", "logit"]),
                         y_scale=rng.choice(["linear", "log"]), simplify=rng.random() < 0.5)
    elif k == 5:
        n = rng.randrange(0, 50)
        s.add_band_xform(floats(rng, n), floats(rng, n), floats(rng, n), num(rng, -50, 50), num(rng),
                         num(rng, -50, 50), num(rng), color(rng), swap_axes=rng.random() < 0.5)
    elif k == 6:
        n = rng.randrange(0, 100)
        s.add_markers_xform(floats(rng, n), floats(rng, n), num(rng, -50, 50), num(rng), num(rng, -50, 50), num(rng),
                            rng.choice(["o", "s", "^", "x", "+", "D", "*", ".", "?"]), num(rng, 0, 30), color(rng),
                            edge_color=rng.choice([None, color(rng)]), edge_width=num(rng, 0, 4))
    elif k == 7:
        n = rng.randrange(0, 50)
        s.add_markers_xform_colored(floats(rng, n), floats(rng, n), 10.0, 100.0, 10.0, 100.0, "o", num(rng, 0, 20),
                                    [color(rng) for _ in range(rng.choice([n, n, 1, 0]))])
    elif k == 8:
        w, h = rng.randrange(0, 7), rng.randrange(0, 7)
        s.add_colormapped_image(floats(rng, w * h), w, h, num(rng, -5, 0), num(rng, 0, 5), bytes(1024),
                                rng.random() < 0.5, num(rng), num(rng), num(rng), num(rng),
                                norm=rng.choice(["linear", "log"]))
    elif k == 9:
        s.add_text(num(rng), num(rng), rng.choice(["x", "Hello \u05e9\u05dc\u05d5\u05dd", "\u0627\u0644\u0639", "",
                                                   "\U0001f600 a\u0301", "\ud800"]), num(rng, 0, 40),
                   font=rng.choice(["body", "sans", "stix"]))
    elif k == 10:
        s.add_math(num(rng), num(rng), rng.choice(["$x^2$", "$\\frac{a}{b}$", "$\\sqrt{x}_{i}^{2}$", "$" + "{" * 300,
                                                   "$\\left(\\sum_{i=0}^n x_i\\right)$", "a$b", "$\\bad{x}$"]),
                   num(rng, 0, 40))
    else:
        s.measure_math("$x_" + "{" * rng.randrange(10) + "a$", num(rng, 0, 30))


def main():
    budget = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.randrange(2**32)
    rng = random.Random(seed)
    warnings.simplefilter("ignore")
    end = time.monotonic() + budget
    programs = steps = 0
    while time.monotonic() < end:
        s = q.Scene(rng.choice([1.0, 60.0, 200.0, 0.0, -5.0, 1e308, float("nan")]), rng.choice([1.0, 60.0, 150.0]))
        for _ in range(rng.randrange(1, 30)):
            try:
                step(s, rng)
            except EXPECTED:
                pass
            steps += 1
        frames = [s] + [q.Scene(s_w, 150.0) for s_w in (rng.choice([60.0, 200.0]),)][: rng.randrange(2)]
        for export in (lambda: s.to_png(dpi=rng.choice([72.0, 30.0, -1.0])), s.to_svg,
                       lambda: s.to_pdf(tagged=rng.random() < 0.5, alt=rng.choice([None, "alt \ud800"])),
                       lambda: q.scenes_to_gif(frames, rng.choice([0.5, 1.0]), 5),
                       lambda: q.scenes_to_apng(frames, rng.choice([36.0, 72.0]), 1, 10)):
            try:
                export()
            except EXPECTED:
                pass
            except q.InternalError as e:
                print(f"scene_fuzz: seed {seed}: an export raised the internal error: {e}", file=sys.stderr)
                sys.exit(1)
        programs += 1
    print(f"scene_fuzz: {programs} programs ({steps} builder calls), seed {seed}")


if __name__ == "__main__":
    main()

"""Hostile math labels: very deep nesting, unbalanced structure and random strings.
Each case runs in a child process so that a crash fails the test instead of
taking pytest down with it."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD_TIMEOUT = 600  # a guard against a hang, not a speed requirement


def run_child(code, payload=None):
    """Runs code in a fresh interpreter with `payload` (JSON) on its stdin; returns
    the JSON value printed on its last line."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        input=json.dumps(payload),
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        env=dict(os.environ),
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


EXERCISE = """
import json, math, re, sys, _quillmar_core as qm
payload = json.load(sys.stdin)

def exercise(label, size=10.0):
    s = qm.Scene(200, 100)
    w, a, d = s.measure_math(label, size)
    unknown = s.math_unknown_commands(label, size)
    s.add_math(10, 50, label, size, (10, 20, 30, 255))
    svg = s.to_svg()
    if hasattr(s, "to_png"):
        s.to_png(dpi=10)
    ok = math.isfinite(w) and a >= 0 and d >= 0 and math.isfinite(a) and math.isfinite(d)
    glyphs = "".join(re.findall(r"<text [^>]*>([^<]*)</text>", svg))
    return ok, len(unknown), glyphs
"""

N = 5000
DEEP = {
    "braces": "{" * N + "x" + "}" * N,
    "unclosed braces": "{" * N + "x",
    "closing braces": "x" + "}" * N,
    "frac": r"\frac{" * N + "x" + "}{y}" * N,
    "frac unclosed": r"\frac{" * N,
    "sqrt": r"\sqrt{" * N + "x" + "}" * N,
    "sqrt index": r"\sqrt[" * N + "x" + "]{y}" * N,
    "sqrt unclosed index": r"\sqrt[" * N,
    "left right": r"\left(" * N + "x" + r"\right)" * N,
    "left unclosed": r"\left(" * N,
    "right alone": r"\right)" * N,
    "environments": r"\begin{pmatrix}" * N + "a&b" + r"\end{pmatrix}" * N,
    "environments unclosed": r"\begin{matrix}" * N + r"a&b\\",
    "superscripts nested": "x" + "^{y" * N + "}" * N,
    "superscript chain": "x" + "^1" * N,
    "script characters": "x" + "^_" * N,
    "limits chain": r"\displaystyle\sum" + "^{ab}_{c}" * N,
    "colour": r"\textcolor{#f00}{" * N + "x" + "}" * N,
    "colorbox": r"\colorbox{#ff0}{" * N + "x",
    "styles": r"\mathbf{\mathit{" * N + "x" + "}}" * N,
    "accents": r"\hat{" * N + "x" + "}" * N,
    "binomials": r"\binom{" * N + "n}{k" + "}" * N,
    "cells": r"\begin{matrix}" + "&" * N + r"\\" * N + r"\end{matrix}",
    "backslashes": "\\" * (2 * N + 1),
    "unknown commands": r"\foo" * N,
}


@pytest.mark.parametrize("name", list(DEEP))
def test_deep_and_unbalanced_labels_are_typeset(name):
    label = "$" + DEEP[name] + "$"
    ok, unknown, glyphs = run_child(EXERCISE + "print(json.dumps(exercise(payload)))", label)
    assert ok
    if name in ("unknown commands", "backslashes"):
        # the last backslash escapes the closing dollar, leaving N pairs "\\\\"
        assert unknown == N
    else:
        assert unknown == 0


@pytest.mark.parametrize("name", ["braces", "frac", "left right", "accents"])
def test_nesting_beyond_the_limit_keeps_the_characters(name):
    label = "$" + DEEP[name] + "$"
    ok, _, glyphs = run_child(EXERCISE + "print(json.dumps(exercise(payload)))", label)
    assert ok
    # what lies too deep is drawn as its raw characters, the innermost x among them
    assert "x" in glyphs and ("{" in glyphs or "(" in glyphs)


ATOMS = list("abxyzAB019+-=*/,;:!?()[]{}{}{}^^__&&|.'<> ") + [
    "\\", "\\\\", "$", "\\$", r"\frac", r"\dfrac", r"\binom", r"\sqrt", r"\sqrt[", r"\left", r"\right",
    r"\left(", r"\right)", r"\left.", r"\begin{pmatrix}", r"\end{pmatrix}", r"\begin{cases}", r"\end{cases}",
    r"\begin", r"\end", r"\textcolor{#f00}", r"\colorbox{0f08}", r"\textcolor", r"\hat", r"\widetilde",
    r"\vec", r"\ddot", r"\sum", r"\int", r"\limits", r"\nolimits", r"\displaystyle", r"\textstyle",
    r"\mathbb", r"\mathcal", r"\mathbf", r"\mathrm", r"\text", r"\operatorname", r"\sin", r"\alpha",
    r"\Gamma", r"\leq", r"\in", r"\foo", r"\,", r"\!", r"\quad", r"\{", r"\}", r"\|", r"\vert",
    r"\langle", "\u00e9", "\u4e00", "\U0001f600", "\t", "\n", "\u0301",
]


@pytest.mark.parametrize("fontset", ["sans", "stix"])
def test_random_labels_never_fail(fontset):
    code = EXERCISE + """
import random
atoms, fontset = payload
qm.set_mathtext_fontset(fontset)
rng = random.Random(20240601)
failures = []
for i in range(3000):
    label = "".join(rng.choice(atoms) for _ in range(rng.randint(0, 60)))
    if rng.random() < 0.8:
        label = "$" + label + "$"
    size = rng.choice([10.0, 3.0, 25.5, 0.0])
    if not exercise(label, size)[0]:
        failures.append(label)
print(json.dumps(failures))
"""
    assert run_child(code, [ATOMS, fontset]) == []


def test_deepest_labels_fit_a_small_thread_stack():
    # 512 KiB is the smallest stack a secondary thread commonly gets; the nesting
    # limit must hold every construction within it
    code = EXERCISE + """
import threading
results = []
def work():
    for label in payload:
        results.append(exercise(label)[0])
threading.stack_size(512 * 1024)
t = threading.Thread(target=work)
t.start()
t.join()
print(json.dumps(results))
"""
    labels = ["$" + v + "$" for v in DEEP.values()]
    labels.append("$" + r"\left(\sqrt[\hat{x}]{\textcolor{#f00}{\begin{pmatrix}x^{\frac{\mathbf{a}}{" * N + "$")
    assert run_child(code, labels) == [True] * len(labels)

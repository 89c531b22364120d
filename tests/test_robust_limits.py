"""Small thread stacks, subinterpreters, shutdown lookups, tight memory and
animation memory: each case in a child interpreter with a timeout."""
import os
import subprocess
import sys
import textwrap

import pytest

import _quillmar_core as core

MODULE_DIR = os.path.dirname(os.path.abspath(core.__file__))


def run_child(code, timeout=120, args=()):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([MODULE_DIR] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=env, capture_output=True,
                          text=True, timeout=timeout)


# ---------------------------------------------------------------- small stacks

DEEP_LABELS = {
    "scripts": "$x" + "^{y" * 257 + "}" * 257 + "$",
    "fractions": "$" + "\\frac{" * 5000 + "$",
    "groups": "$" + "{" * 5000 + "$",
    "radicals": "$" + "\\sqrt{" * 3000 + "$",
    "matrices": "$" + "\\begin{matrix}" * 2000 + "$",
    "shallow": "$x^2 + \\frac{a}{b} + \\sqrt{\\frac{1}{1 + \\frac{1}{x^{2}}}}$",
}


@pytest.mark.parametrize("stack_kib", [128, 256])
def test_deep_nesting_in_threads_with_small_stacks(stack_kib):
    r = run_child(
        """
        import json, sys, threading, _quillmar_core as q
        labels = json.loads(sys.argv[2])
        threading.stack_size(int(sys.argv[1]) * 1024)
        out = {}
        def run():
            s = q.Scene(300, 200)
            for name, text in labels.items():
                out[name] = s.measure_math(text, 10)
                s.add_math(5, 20, text, 10)
                q.Scene(10, 10).math_unknown_commands(text, 10)
            # groups nested far deeper than any stack frame per level allows
            for _ in range(20000):
                s.begin_group(1, 0, 0, 1, 0.001, 0, opacity=0.99)
            s.add_path([(0, 0), (10, 10)], stroke_color=(0, 0, 0, 255))
            for _ in range(20000):
                s.end_group()
            out["exports"] = [len(s.to_png(dpi=20)), len(s.to_svg()), len(s.to_pdf())]
        t = threading.Thread(target=run)
        t.start()
        t.join()
        main = q.Scene(300, 200).measure_math(labels["shallow"], 10)
        print(json.dumps({"done": "exports" in out, "shallow_same": out.get("shallow") == main}))
        """,
        args=(str(stack_kib), __import__("json").dumps(DEEP_LABELS)),
    )
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == '{"done": true, "shallow_same": true}'


# ---------------------------------------------------------------- subinterpreters

# Registered with collections.abc.Sequence without being a sequence to the
# interpreter's own check (no __getitem__): only the ABC says it is one.
SEQUENCE_CLASS = """
import collections.abc
class Values:
    def __init__(self, v): self.v = v
    def __len__(self): return len(self.v)
    def __iter__(self): return iter(self.v)
collections.abc.Sequence.register(Values)
"""


IN_SUBINTERPRETER = """
import _quillmar_core as q
assert q.data_range(Values([2.0, 3.0])) == (2.0, 3.0)
s = q.Scene(50, 50)
s.add_path([(0, 0), (50, 50)], stroke_color=(0, 0, 0, 255))
assert s.to_png(dpi=72)[:4] == b"\\x89PNG"
"""


@pytest.mark.parametrize("first", ["subinterpreter", "main"])
def test_module_in_a_subinterpreter_then_in_main(first):
    r = run_child(
        """
        import sys
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        SEQ = sys.argv[1]
        if sys.argv[2] == "main":
            import _quillmar_core as q
            exec(SEQ)
            assert q.data_range(Values([1.0, 5.0])) == (1.0, 5.0)
        sub = interpreters.create()
        interpreters.run_string(sub, SEQ + sys.argv[3])
        interpreters.destroy(sub)
        import _quillmar_core as q
        exec(SEQ)
        print(q.data_range(Values([4.0, -1.0])), q.data_range([3.0, 7.0]))
        s = q.Scene(50, 50)
        s.add_text(5, 20, "main", 10)
        print(s.to_png(dpi=72)[:4] == b"\\x89PNG")
        """,
        args=(SEQUENCE_CLASS, first, IN_SUBINTERPRETER),
    )
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split("\n")[:2] == ["(-1.0, 4.0) (3.0, 7.0)", "True"]


def test_sequence_lookup_from_del_during_shutdown():
    # The first lookup of the Sequence class happens while the interpreter shuts
    # down, when nothing can be imported any more: a set is still refused as a
    # non-sequence, not with an import failure.
    r = run_child(
        """
        import _quillmar_core as q
        class Late:
            def __del__(self):
                try:
                    q.data_range({1.0, 2.0})
                except TypeError as e:
                    print("TypeError", "Sequence" in str(e), flush=True)
        keep = Late()
        """
    )
    assert r.returncode == 0, r.stderr
    assert "Exception ignored" not in r.stderr, r.stderr
    assert r.stdout.strip() == "TypeError True"


# ---------------------------------------------------------------- memory

def test_tight_address_space_gives_memory_error_or_a_result():
    # Caps just above what the process holds once warm: a worker that runs out
    # of memory reports it to the caller, never aborts the process.
    r = run_child(
        """
        import resource, _quillmar_core as q
        scenes = []
        for k in range(6):
            s = q.Scene(300, 200)
            s.add_text(5, 20, "frame %d" % k, 12)
            s.add_path([(0, 0), (300, 200), (0, 200)], fill_color=(40 * k, 90, 200, 255))
            scenes.append(s)
        for f in (q.scenes_to_gif, q.scenes_to_apng):
            f(scenes, 1.0, 5, True) if f is q.scenes_to_gif else f(scenes, 72, 1, 10)
        base = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        outcomes = set()
        for extra_mib in (1, 2, 4, 8, 16, 32, 64):
            resource.setrlimit(resource.RLIMIT_AS, (base + extra_mib * 2**20, resource.RLIM_INFINITY))
            for _ in range(3):
                for call in (lambda: q.scenes_to_gif(scenes, 2.0, 5), lambda: q.scenes_to_apng(scenes, 144, 1, 10),
                             lambda: scenes[0].to_png(dpi=300)):
                    try:
                        call()
                        outcomes.add("ok")
                    except MemoryError:
                        outcomes.add("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(len(q.scenes_to_gif(scenes, 1.0, 5)) > 0, sorted(outcomes))
        """,
        timeout=300,
    )
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("True ["), r.stdout + r.stderr


def test_animation_memory_does_not_grow_with_frame_count():
    # Peak resident memory of a 60-frame 1000 x 800 px animation: without a
    # window of frames it would hold all 60 rendered frames (over 190 MB).
    r = run_child(
        """
        import resource, sys, _quillmar_core as q
        scenes = []
        for k in range(60):
            s = q.Scene(1000, 800)
            s.add_path([(0, 0), (1000, 800), (0, 800)], fill_color=(4 * k, 90, 200, 255))
            s.add_text(20, 40, "frame %d" % k, 20)
            scenes.append(s)
        q.scenes_to_apng(scenes[:1], 72, 1, 10)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        data = q.scenes_to_apng(scenes, 72, 1, 10) if sys.argv[1] == "apng" else q.scenes_to_gif(scenes, 1.0, 10)
        grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grew < 120 * 1024, grew, len(data))
        """,
        args=("apng",),
        timeout=300,
    )
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split()[0] == "True", r.stdout

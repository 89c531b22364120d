"""The module around the process: shutdown with threads inside calls, Ctrl-C,
fork, multiprocessing, small thread stacks, subinterpreters and tight memory.
Every case runs in a child interpreter with a timeout, so a crash or a hang
is a failed test, never a lost test run."""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _quillmar_core as core

MODULE_DIR = os.path.dirname(os.path.abspath(core.__file__))

# The calls that release the interpreter lock, each a zero-argument callable.
CALLS = textwrap.dedent(
    """
    import _quillmar_core as q

    def scene(w=200, h=150):
        s = q.Scene(w, h)
        s.add_text(5, 20, "x", 10)
        s.add_path([(0, 0), (w, h), (0, h)], stroke_color=(0, 0, 0, 255), fill_color=(200, 30, 30, 128))
        return s

    def make_calls():
        s = scene()
        vals = [float(i % 17) for i in range(4000)]
        grid = [float((x - 20) ** 2 + (y - 15) ** 2) for y in range(30) for x in range(40)]
        lut = bytes(range(256)) * 4
        return {
            "to_png": lambda: s.to_png(dpi=72),
            "to_svg": s.to_svg,
            # cut fonts are kept across exports behind a lock of their own
            "to_svg_subset": lambda: s.to_svg(subset_fonts=True),
            "to_pdf": s.to_pdf,
            "scenes_to_gif": lambda: q.scenes_to_gif([s, s], 0.5, 5),
            "scenes_to_apng": lambda: q.scenes_to_apng([s, s], 36, 1, 10),
            "map_colors": lambda: q.map_colors(vals, lut, 0.0, 16.0, "linear"),
            "histogram": lambda: q.histogram(vals, 20),
            "hist2d": lambda: q.hist2d(vals, vals[::-1], 10, 10, 0.0, 17.0, 0.0, 17.0),
            "hexbin": lambda: q.hexbin(vals, vals[::-1], 10, 0.0, 17.0, 0.0, 17.0),
            "gaussian_kde": lambda: q.gaussian_kde(vals[:500], [0.5 * i for i in range(40)], 0.5),
            "contour_lines": lambda: q.contour_lines(grid, 40, 30, [50.0, 200.0]),
            "contourf_image": lambda: q.contourf_image(grid, 40, 30, [0.0, 100.0, 400.0, 1e9], bytes(12), 2),
        }
    """
)

RELEASING_CALLS = [
    "to_png", "to_svg", "to_pdf", "scenes_to_gif", "scenes_to_apng", "map_colors",
    "histogram", "hist2d", "hexbin", "gaussian_kde", "contour_lines", "contourf_image",
]

# A scene whose raster export takes minutes (many large translucent shapes at
# 300 dpi): a call that ends within the test's timeout was interrupted.
SLOW_SCENE = textwrap.dedent(
    """
    import random, sys
    random.seed(1)
    slow = q.Scene(400, 400)
    for i in range(int(sys.argv[2]) if len(sys.argv) > 2 else 20000):
        pts = [(random.uniform(0, 400), random.uniform(0, 400)) for _ in range(30)]
        slow.add_path(pts, stroke_color=(0, 0, 255, 128), stroke_width=3.0, fill_color=(255, 0, 0, 60), close=True)
    """
)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([MODULE_DIR] + [p for p in [env.get("PYTHONPATH")] if p])
    return env


def run_child(code, timeout=60, args=()):
    return subprocess.run(
        [sys.executable, "-c", CALLS + textwrap.dedent(code), *args],
        env=child_env(), capture_output=True, text=True, timeout=timeout,
    )


def start_child(code, args=()):
    return subprocess.Popen(
        [sys.executable, "-c", CALLS + textwrap.dedent(code), *args],
        env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


@contextlib.contextmanager
def ready_child(code, args=()):
    """A child started from `code` once it has printed "ready"; killed if still running after the block."""
    p = start_child(code, args)
    try:
        assert p.stdout.readline().strip() == "ready"
        yield p
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def assert_no_abort(proc_rc, stderr):
    assert proc_rc not in (-signal.SIGABRT, 134, -signal.SIGSEGV, 139), stderr[-2000:]
    assert "terminate called" not in stderr, stderr[-2000:]
    assert "Fatal Python error" not in stderr, stderr[-2000:]


# ---------------------------------------------------------------- shutdown

EXIT_WITH_THREADS = """
    import sys, threading, time
    f = make_calls()[sys.argv[1]]
    def loop():
        while True:
            f()
    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.05)
"""

# 200 runs in all, spread over the releasing calls.
RUNS_PER_CALL = -(-200 // len(RELEASING_CALLS))


@pytest.mark.parametrize("call", RELEASING_CALLS)
def test_exit_while_daemon_threads_are_inside_a_call(call):
    def one(_):
        r = run_child(EXIT_WITH_THREADS, timeout=60, args=(call,))
        return r.returncode, r.stderr

    with ThreadPoolExecutor(4) as ex:
        results = list(ex.map(one, range(RUNS_PER_CALL)))
    for rc, err in results:
        assert_no_abort(rc, err)
        assert rc == 0, err[-2000:]


def test_double_ctrl_c_during_threaded_exports():
    with ready_child(
        """
        import signal, threading
        # Ctrl-C as an interactive interpreter has it, whatever the launcher
        # left: a shell's background job inherits SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        calls = make_calls()
        def loop(f):
            while True:
                f()
        for name in ("to_png", "to_svg", "scenes_to_gif", "histogram"):
            threading.Thread(target=loop, args=(calls[name],), daemon=True).start()
        print("ready", flush=True)
        while True:
            calls["to_pdf"]()
        """
    ) as p:
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        time.sleep(0.05)
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
    assert_no_abort(p.returncode, err)
    assert "KeyboardInterrupt" in err


# ---------------------------------------------------------------- Ctrl-C

INTERRUPTED = SLOW_SCENE + textwrap.dedent("""
    import signal, time
    caught = []
    def handler(sig, frame):
        caught.append(time.monotonic())
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, handler)
    calls = {
        "to_png": lambda: slow.to_png(dpi=300),
        "scenes_to_gif": lambda: q.scenes_to_gif([slow] * 100, 4.0, 10),
        "scenes_to_apng": lambda: q.scenes_to_apng([slow] * 100, 300, 1, 10),
    }
    print("ready", flush=True)
    try:
        calls[sys.argv[1]]()
        print("finished")
    except KeyboardInterrupt:
        print("interrupted %.6f" % caught[0])
        # the scene is free again and still draws
        slow.add_path([(0, 0), (10, 10)], stroke_color=(0, 0, 0, 255))
        print("usable", len(scene().to_png(dpi=20)) > 0, "<svg" in slow.to_svg())
""")


@pytest.mark.parametrize("call", ["to_png", "scenes_to_gif", "scenes_to_apng"])
def test_ctrl_c_interrupts_a_long_call(call):
    with ready_child(INTERRUPTED, args=(call,)) as p:
        time.sleep(0.5)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    assert_no_abort(p.returncode, err)
    lines = out.split("\n")
    assert lines[0].startswith("interrupted"), out + err
    assert lines[1] == "usable True True", out + err
    # The handler ran while the call was still working (the clock is the
    # machine's, shared by both processes); the bound is loose for busy machines.
    assert float(lines[0].split()[1]) - sent < 5.0


def test_exports_from_the_main_thread_and_other_threads_agree():
    r = run_child(
        """
        import threading
        calls = make_calls()
        main = {k: f() for k, f in calls.items()}
        other = {}
        def run():
            other.update({k: f() for k, f in calls.items()})
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(sorted(k for k in calls if main[k] != other[k]))
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[]"


def test_a_signal_handler_may_call_the_module_during_a_call():
    # The handler runs on the main thread while the interrupted call waits.
    r = run_child(
        SLOW_SCENE
        + textwrap.dedent("""
        import os, signal, threading
        seen = []
        def handler(sig, frame):
            seen.append(len(scene().to_png(dpi=30)))
        signal.signal(signal.SIGUSR1, handler)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        png = slow.to_png(dpi=150)
        print(len(seen), seen[0] > 0 if seen else None, png[:8] == b"\\x89PNG\\r\\n\\x1a\\n")
        """),
        timeout=120,
        args=("-", "300"),
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "True", "True"]


# ---------------------------------------------------------------- fork

FORK_STORM = """
    import os, sys, threading, time
    n = int(sys.argv[1])
    calls = make_calls()
    stop = False
    def loop(f):
        while not stop:
            f()
    for name in ("to_png", "scenes_to_gif", "to_pdf", "to_svg_subset", "contour_lines"):
        threading.Thread(target=loop, args=(calls[name],), daemon=True).start()
    hangs = fails = 0
    for i in range(n):
        pid = os.fork()
        if pid == 0:
            try:
                for f in make_calls().values():
                    f()
                os._exit(0)
            except BaseException:
                os._exit(3)
        deadline = time.monotonic() + 30
        while True:
            r, status = os.waitpid(pid, os.WNOHANG)
            if r:
                fails += os.waitstatus_to_exitcode(status) != 0
                break
            if time.monotonic() > deadline:
                hangs += 1
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.002)
    stop = True
    print("hangs", hangs, "fails", fails)
"""


def test_fork_storm_while_threads_render():
    r = run_child(FORK_STORM, timeout=600, args=("200",))
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["hangs", "0", "fails", "0"]


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn", "executor-fork", "executor-spawn"])
def test_multiprocessing_start_methods(method, tmp_path):
    # A script file: spawned children import the worker function from it.
    script = tmp_path / "mp_main.py"
    script.write_text(CALLS + textwrap.dedent(
        """
        import sys, threading, multiprocessing as mp
        from concurrent.futures import ProcessPoolExecutor

        def work(i):
            import _quillmar_core as q
            s = q.Scene(100 + i, 80)
            s.add_text(5, 20, "worker %d" % i, 10)
            return s.to_png(dpi=72), q.histogram([1.0, 2.0, 2.5] * 100, 4)[1]

        if __name__ == "__main__":
            method = sys.argv[1]
            calls = make_calls()
            stop = []
            def loop(f):
                while not stop:
                    f()
            threads = [threading.Thread(target=loop, args=(calls[k],)) for k in ("to_png", "scenes_to_apng")]
            for t in threads:
                t.start()
            expected = [work(i) for i in range(6)]
            if method.startswith("executor-"):
                with ProcessPoolExecutor(2, mp_context=mp.get_context(method.split("-")[1])) as ex:
                    got = list(ex.map(work, range(6)))
            else:
                with mp.get_context(method).Pool(2) as pool:
                    got = pool.map(work, range(6))
            stop.append(1)
            for t in threads:
                t.join()
            print(got == expected)
        """))
    r = subprocess.run([sys.executable, str(script), method], env=child_env(), capture_output=True, text=True,
                       timeout=240)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "True"

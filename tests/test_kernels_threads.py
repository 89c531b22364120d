"""The counting, contouring and density kernels let other Python threads run."""
import sys
import threading

import numpy as np
import pytest

import _quillmar_core as q

rng = np.random.default_rng(0)
BIG = rng.standard_normal(2_000_000)
GRID = np.sin(np.linspace(0, 40, 1000 * 1000)).reshape(-1)

CALLS = {
    "histogram": lambda: q.histogram(BIG, 50),
    "hist2d": lambda: q.hist2d(BIG, BIG[::-1].copy(), 100, 100, -3, 3, -3, 3),
    "hexbin": lambda: q.hexbin(BIG, BIG[::-1].copy(), 50, -3, 3, -3, 3),
    "gaussian_kde": lambda: q.gaussian_kde(BIG[:3000].tolist(), np.linspace(-3, 3, 300).tolist(), 0),
    "contour_lines": lambda: q.contour_lines(GRID, 1000, 1000, [0.0, 0.5]),
    "contourf_image": lambda: q.contourf_image(GRID, 1000, 1000, [-1, 0, 1], bytes(8), 2),
}


def _waiter_got_in(call, attempts):
    """Runs call() up to `attempts` times (until it lets a waiting thread in) with a
    huge switch interval, so the waiter can only get the interpreter lock when the
    call gives it up of its own accord. True when the waiter ran."""
    gate = threading.Lock()
    gate.acquire()
    ran = []

    def waiter():
        with gate:
            ran.append(1)

    t = threading.Thread(target=waiter)
    old = sys.getswitchinterval()
    t.start()
    sys.setswitchinterval(1000)
    try:
        gate.release()
        for _ in range(attempts):
            call()
            if ran:
                break
        return bool(ran)
    finally:
        sys.setswitchinterval(old)
        t.join()


@pytest.mark.parametrize("name", CALLS)
def test_kernel_releases_the_interpreter_lock(name):
    # Repeated so a busy machine that schedules the waiter late cannot fail the
    # test; a kernel that keeps the lock never lets it in, however often it runs.
    assert _waiter_got_in(CALLS[name], 50)


def test_data_range_keeps_the_lock():
    assert not _waiter_got_in(lambda: q.data_range(BIG), 1)

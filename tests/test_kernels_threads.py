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


@pytest.mark.parametrize("name", CALLS)
def test_kernel_releases_the_interpreter_lock(name):
    # With a huge switch interval the waiting thread can only get the lock when
    # this thread gives it up of its own accord, that is inside the kernel.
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
        # Repeat so a busy machine that schedules the waiter late cannot fail the
        # test; a kernel that keeps the lock never lets it in, however often it runs.
        for _ in range(50):
            CALLS[name]()
            if ran:
                break
        seen = bool(ran)
    finally:
        sys.setswitchinterval(old)
        t.join()
    assert seen


def test_data_range_keeps_the_lock():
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
        q.data_range(BIG)
        seen = bool(ran)
    finally:
        sys.setswitchinterval(old)
        t.join()
    assert not seen

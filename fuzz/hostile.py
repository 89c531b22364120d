"""Hostile argument values shared by the fuzzers."""
import math
import os
import random

# Under AddressSanitizer an impossible `new` aborts instead of throwing
# bad_alloc, so there lengths claimed by lying objects stay allocatable.
UNDER_ASAN = os.environ.get("QM_FUZZ_ASAN") == "1"
LYING_LENGTHS = [0, 3, 10**6] + ([] if UNDER_ASAN else [10**9, 2**40])


class OddIndex:
    """__index__ that returns huge, negative or failing values."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        if self.v == "raise":
            raise ZeroDivisionError("odd __index__")
        return self.v


class OddFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        if self.v == "raise":
            raise ArithmeticError("odd __float__")
        if self.v == "wrong":
            return "not a float"
        return self.v


class LyingLen:
    """A sequence whose __len__ disagrees with what it yields."""

    def __init__(self, items, claimed):
        self.items, self.claimed = items, claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


class MutatingFloat:
    """Empties (or grows) the list it sits in while being converted."""

    def __init__(self, target, grow):
        self.target, self.grow = target, grow

    def __float__(self):
        if self.grow:
            self.target.extend([1.0] * 1000)
        else:
            self.target.clear()
        return 1.0


def mutating_list(rng):
    out = [1.0, 2.0]
    out.append(MutatingFloat(out, rng.random() < 0.5))
    out.extend([3.0, 4.0])
    return out


EXTREME_FLOATS = [0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, 1e-300, 2.0**53,
                  2.0**63, 2.0**64, 1e15, -1e15, 3.4e38, 1.18e-38]
EXTREME_INTS = [0, 1, -1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64, -(2**63), 10**40, 255, 256]


def numpy_arrays(rng):
    try:
        import numpy as np
    except ImportError:
        return []
    base = np.linspace(-5, 5, 64)
    return [
        base, base[::2], base[::-1], base.reshape(8, 8), base.astype(np.float32), base.astype(">f8"),
        base.astype(np.int64), np.asfortranarray(base.reshape(8, 8)), np.array([], dtype=np.float64),
        np.frombuffer(b"\x00" + base.tobytes(), dtype=np.float64, offset=1, count=10),  # misaligned
        np.array([np.nan, np.inf, -np.inf, 1e308]), np.zeros((0, 3)), base.astype(np.complex128),
        np.array(["a", "b"]), np.bool_(True), np.float64(2.5), np.int8(-3),
    ]


def hostile(rng):
    """One hostile value of any kind."""
    pick = rng.randrange(18)
    if pick == 0:
        return rng.choice(EXTREME_FLOATS)
    if pick == 1:
        return rng.choice(EXTREME_INTS) * rng.choice([1, -1])
    if pick == 2:
        return OddIndex(rng.choice([2**70, -5, "raise", 3]))
    if pick == 3:
        return OddFloat(rng.choice([math.nan, 1e308, "raise", "wrong", 2.0]))
    if pick == 4:
        return LyingLen([1.0, 2.0, 3.0], rng.choice(LYING_LENGTHS))
    if pick == 5:
        return mutating_list(rng)
    if pick == 6:
        arrs = numpy_arrays(rng)
        return rng.choice(arrs) if arrs else None
    if pick == 7:
        return "\ud800" + "x" * rng.randrange(5) + "\udfff"
    if pick == 8:
        return "$" * rng.randrange(3) + "x" * rng.choice([0, 1, 1000, 200000])
    if pick == 9:
        return rng.choice([None, True, False, object(), {}, set(), {1.0}, (i for i in range(3)), b"\xff" * 5,
                           bytearray(7), range(10), [], (), [[1.0]], [(1.0, 2.0)] * 3])
    if pick == 10:
        return tuple(rng.choice(EXTREME_INTS) for _ in range(rng.choice([3, 4, 5])))
    if pick == 11:
        return [rng.choice(EXTREME_FLOATS) for _ in range(rng.randrange(50))]
    if pick == 12:
        return [(rng.choice(EXTREME_FLOATS), rng.choice(EXTREME_FLOATS)) for _ in range(rng.randrange(20))]
    if pick == 13:
        return rng.choice(["linear", "log", "symlog", "symlog:0", "symlog:-1", "symlog:nan", "logit", "", "viridis",
                           "body", "sans", "stix", "protanopia", "oklab", "butt", "round", "evenodd", "nonzero",
                           "\x00", "a" * 10000])
    if pick == 14:
        return float(rng.uniform(-1e6, 1e6))
    if pick == 15:
        return rng.randrange(-3, 300)
    if pick == 16:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 3, 4, 12, 1024, 1025])))
    return [rng.randrange(256) for _ in range(rng.choice([0, 4, 1024]))]

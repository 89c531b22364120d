#!/usr/bin/env bash
# Fuzzing under AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: fuzz/run.sh MINUTES   (per fuzzer; fractions allowed)
# Builds the module and the math driver in build/asan (once, then incrementally),
# then runs the API fuzzer, the scene-program fuzzer and the math driver.
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:-${FUZZ_MINUTES:-10}}
PY=${PY:-.venv/bin/python}
BUILD=${FUZZ_BUILD:-build/asan}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$("$PY" -c 'import sys; print(sys.executable)')" \
    -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_C_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN" \
    -DCMAKE_MODULE_LINKER_FLAGS="$SAN" >/dev/null
fi
ninja -C "$BUILD" _quillmar_core fuzz_math

SECONDS_EACH=$("$PY" -c "print(max(1.0, float('$MINUTES') * 60))")
# The interpreter is not built with the sanitizers: their runtimes are preloaded,
# the C++ runtime with them so its allocations are seen too.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export QM_FUZZ_ASAN=1
export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
# The fuzzers run a few threads and forks of their own: keep the pool small.
"$PY" fuzz/api_fuzz.py "$SECONDS_EACH"
"$PY" fuzz/scene_fuzz.py "$SECONDS_EACH"
LD_PRELOAD= "$BUILD/fuzz/fuzz_math" "$SECONDS_EACH"

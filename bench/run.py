"""Runs every bench/bench_*.py in one process and writes bench/results.md.

Each script defines run(report); report(case, ours_seconds, peer_seconds, note="")
records one line. Usage: python -m bench.run [name ...]
"""
import importlib
import os
import pathlib
import platform
import sys
import traceback

HERE = pathlib.Path(__file__).resolve().parent


def main(argv):
    wanted = set(argv)
    rows = []

    def report(case, ours, peer=None, note=""):
        ratio = (peer / ours) if (peer and ours) else None
        rows.append((case, ours, peer, ratio, note))
        peer_s = f"{peer * 1e3:10.2f} ms" if peer else "         -"
        ratio_s = f"{ratio:7.2f}x" if ratio else "      -"
        print(f"{case:60s} ours {ours * 1e3:10.2f} ms  peer {peer_s}  {ratio_s}  {note}", flush=True)

    failures = []
    load_before = os.getloadavg()
    for path in sorted(HERE.glob("bench_*.py")):
        name = path.stem
        if wanted and name not in wanted and name[6:] not in wanted:
            continue
        print(f"== {name}", flush=True)
        try:
            mod = importlib.import_module(f"bench.{name}")
            mod.run(report)
        except Exception:
            traceback.print_exc()
            failures.append(name)

    lines = [
        "# Benchmark results",
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} processors, Python {platform.python_version()}; "
        f"load average {load_before[0]:.2f} at the start, {os.getloadavg()[0]:.2f} at the end. "
        "Times are medians; ratio = peer / ours (above 1 means we are faster).",
        "",
        "| case | ours (ms) | peer (ms) | ratio | note |",
        "|---|---:|---:|---:|---|",
    ]
    for case, ours, peer, ratio, note in rows:
        lines.append(
            f"| {case} | {ours * 1e3:.2f} | {peer * 1e3:.2f} | {ratio:.2f} | {note} |" if peer
            else f"| {case} | {ours * 1e3:.2f} | - | - | {note} |"
        )
    if failures:
        lines += ["", "Failed scripts: " + ", ".join(failures)]
    if not wanted:  # a partial run prints only, so results.md always covers every script
        (HERE / "results.md").write_text("\n".join(lines) + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

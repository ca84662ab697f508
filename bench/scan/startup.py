#!/usr/bin/env python3
"""Start-up of `kesto scan` with 10,000 rules: how long the command takes over a folder of
one small file, with the decoded definitions and the compiled patterns in the state
directory (warm) and without them (cold: the definitions read, verified, checked and
decoded, the patterns compiled, both stored), and warm over a folder of none (the start
and end alone, as in a second scan of an unchanged tree, which reads no file). The floor
row is `kesto version`: the
program's loading and its shared libraries, which every command pays.

Uses the rule set of run.py (1,024 byte patterns of 8 to 64 bytes and 8,976 digests,
signed), without its corpus. Each run gets its own copy of the state directory, made
before the clock starts. Prints the README table.

  python3 bench/scan/startup.py --build build/release [--runs 20] [--before OTHER_BUILD]

--before measures another build's `kesto` the same way, cold and warm (say, the build from
before the decoded definitions were cached), for the comparison rows.
"""

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the rule set and state directory of the scan run benchmark)


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_scan(kesto, state, folder):
    """Wall seconds, the walk's seconds and the processor seconds (user + system, every
    thread) of one run; the processor time is what a busy machine does not inflate."""
    cpu = cpu_of_children()
    start = time.perf_counter()
    proc = subprocess.run([kesto, "scan", "--data", state, "--path", folder], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    cpu = cpu_of_children() - cpu
    if proc.returncode != 0:
        raise RuntimeError(f"kesto scan failed ({proc.returncode}): {proc.stderr[-2000:]}")
    summary = json.loads(proc.stdout.splitlines()[-1])
    return seconds, run.parse_duration(summary["duration"]), cpu


def copy_state(state, runs_dir, keep_cache):
    os.makedirs(runs_dir, exist_ok=True)
    copy = os.path.join(runs_dir, f"s{len(os.listdir(runs_dir))}")
    ignore = ["events.ndjson*", "pending"] + ([] if keep_cache else ["pattern-cache", "definitions-cache"])
    shutil.copytree(state, copy, ignore=shutil.ignore_patterns(*ignore))
    return copy


def measure_floor(kesto, runs):
    cpus, totals = [], []
    for _ in range(runs):
        cpu = cpu_of_children()
        start = time.perf_counter()
        subprocess.run([kesto, "version"], capture_output=True, check=True)
        totals.append(time.perf_counter() - start)
        cpus.append(cpu_of_children() - cpu)
    return statistics.median(totals), min(totals), 0.0, statistics.median(cpus)


def measure(kesto, state, folder, runs_dir, keep_cache, runs):
    totals, walks, cpus = [], [], []
    for _ in range(runs):
        seconds, walk, cpu = timed_scan(kesto, copy_state(state, runs_dir, keep_cache), folder)
        totals.append(seconds)
        walks.append(walk)
        cpus.append(cpu)
    return statistics.median(totals), min(totals), statistics.median(walks), statistics.median(cpus)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="Release build directory")
    ap.add_argument("--before", help="another build directory to compare with")
    ap.add_argument("--work", default="/tmp/kesto-scan-startup", help="where the rules and state go")
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    kesto = os.path.join(bin_dir, "kesto")
    os.makedirs(args.work, exist_ok=True)

    rng = random.Random(5)
    patterns = [rng.randbytes(rng.randint(8, 64)) for _ in range(run.PATTERNS)]
    rules = os.path.join(args.work, "rules")
    run.write_rules(rules, patterns, [], random.Random(7), listed_share=0)
    state = run.make_state(bin_dir, args.work, rules, "state")
    folder = os.path.join(args.work, "folder")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "one.txt"), "w") as f:
        f.write("a small clean file\n")
    # A folder of none: the scan's start and end alone, no file read (as a second scan of
    # an unchanged tree, whose every verdict is kept).
    empty = os.path.join(args.work, "empty")
    os.makedirs(empty, exist_ok=True)
    runs_dir = os.path.join(args.work, "runs")
    shutil.rmtree(runs_dir, ignore_errors=True)

    # One run leaves the compiled patterns in the state directory for the warm rounds.
    timed_scan(kesto, state, folder)
    cache = os.path.join(state, "pattern-cache")
    cached = [n for n in os.listdir(cache) if n.endswith(".hsdb")]
    assert len(cached) == 1, cached
    cache_bytes = os.path.getsize(os.path.join(cache, cached[0]))
    decoded = os.path.join(state, "definitions-cache")
    entries = [n for n in os.listdir(decoded) if n.endswith(".bin")] if os.path.isdir(decoded) else []
    entry_bytes = os.path.getsize(os.path.join(decoded, entries[0])) if len(entries) == 1 else 0

    rows = []
    if args.before:
        before = os.path.join(os.path.abspath(args.before), "bin", "kesto")
        rows.append(("before, cold", measure(before, state, folder, runs_dir, False, args.runs)))
        rows.append(("before, warm", measure(before, state, folder, runs_dir, True,
                                                                      args.runs)))
        rows.append(("before, warm, a folder of none", measure(before, state, empty, runs_dir, True, args.runs)))
    rows.append(("cold: no cache, patterns compiled once and stored",
                 measure(kesto, state, folder, runs_dir, False, args.runs)))
    rows.append(("warm: decoded definitions and patterns read from the caches",
                 measure(kesto, state, folder, runs_dir, True, args.runs)))
    rows.append(("warm, a folder of none (no file read)", measure(kesto, state, empty, runs_dir, True, args.runs)))
    floor = measure_floor(kesto, args.runs)
    rows.append(("floor: `kesto version` (loading alone)", floor))
    shutil.rmtree(runs_dir, ignore_errors=True)

    with open("/proc/cpuinfo") as f:
        cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "unknown")
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"Run: {time.strftime('%Y-%m-%d')}, {cpu}, {os.cpu_count()} cores, load average {load} at the end; "
          f"10,000 rules (1,024 patterns, 8,976 digests), definitions "
          f"{os.path.getsize(os.path.join(state, 'definitions.json')) / 1e6:.1f} MB, cache file "
          f"{cache_bytes / 1e6:.2f} MB, decoded definitions {entry_bytes / 1e6:.2f} MB; median of {args.runs} runs each.")
    print()
    print("| `kesto scan` over one small file | Wall, median | Wall, fastest | Walk (`duration`) "
          "| Processor time, median | Above the floor |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, (total, fastest, walk, cpu) in rows:
        print(f"| {label} | {total * 1000:.1f} ms | {fastest * 1000:.1f} ms | {walk * 1000:.0f} ms | "
              f"{cpu * 1000:.1f} ms | {(cpu - floor[3]) * 1000:.1f} ms |")


if __name__ == "__main__":
    main()

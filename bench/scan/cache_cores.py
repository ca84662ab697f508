#!/usr/bin/python3
"""The verdict cache, the number of files scanned at once, and the priority of the
agent's scheduled scans, measured in one run.

Needs the corpus and state directories of run.py (python3 bench/scan/run.py --build BUILD
--prepare-only) and a Release build with kesto, engine_throughput and scan_yardstick.

  python3 bench/scan/cache_cores.py --build build/release [--work /tmp/kesto-scan-bench]
        [--repeat 3] [--tree /usr] [--only cache,workers,priority] [--before OTHER_BUILD]
        [--cold]

- cache: `kesto scan` over the corpus (with the matching rules and with rules that match
  nothing) and over a /usr-sized tree (rules that match nothing), three ways per round:
  without a usable cache (the cache's directory replaced by a regular file, so nothing is
  loaded or kept), the first scan with an empty cache, and the second scan over the same
  state. Seconds and bytes read (rchar of the scan process, which counts page-cache reads
  too), medians of the rounds. With --cold, a fourth way: the first scan with an empty cache
  after the tree's file data was dropped from the page cache (posix_fadvise DONTNEED on each
  file; directories and inodes stay cached), as a first scan meets a tree not read lately.
- workers: the corpus (page-cached) scanned with 1, 2, 4 and 8 files at once, each width
  pinned to as many cores with taskset: the engine through its scan queue
  (engine_throughput --mode engine-queue, one file per worker; given the files' sizes as a
  scan's walk gives them, and again without, files then started strictly in the order
  added) next to the C yardstick
  (scan_yardstick: the same system calls, SHA-256 and Vectorscan search per file in plain C
  on N threads, from the ClamAV databases that run.py writes with the same rules), taking
  the files in the list's order and, the best order there is, all largest first;
  efficiency = rate(N) / (N * rate(1)) of each.
- priority: a fixed CPU-bound job (two sha256sum of a 256 MiB page-cached file at once) and a fixed
  I/O-bound job (dd of 256 MiB with O_DIRECT) on two pinned cores, alone, beside
  `kesto agent` scanning the tree with nothing kept between runs (background priority, two
  workers), and beside
  `kesto scan` pinned to the same two cores (normal priority, as the agent's scans ran
  before): the job's seconds, medians of the rounds.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as scanbench  # noqa: E402  (the corpus helpers)

MIB = 1 << 20


def rchar():
    """Bytes read by this process and its reaped children so far."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def scan_once(kesto, state, root, out_path):
    before = rchar()
    start = time.perf_counter()
    with open(out_path, "w") as out:
        proc = subprocess.run([kesto, "scan", "--data", state, "--path", root], stdout=out, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    read = rchar() - before
    if proc.returncode not in (0, 1, 2):
        raise RuntimeError(f"kesto scan failed ({proc.returncode}): {proc.stderr[-2000:]}")
    with open(out_path) as f:
        summary = json.loads(f.read().splitlines()[-1])
    return seconds, read, summary


def evict(root):
    """Drops the data of every regular file under root from the page cache (the file's
    pages only; the directories' and inodes' caches stay, as does everything else on the
    machine). Returns the files evicted."""
    count = 0
    for folder, _, names in os.walk(root):
        for name in names:
            try:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                count += 1
            except OSError:
                pass
            finally:
                os.close(fd)
    return count


def med(values):
    return statistics.median(values) if values else float("nan")


def cache_section(args, builds, runs_dir, out):
    """builds: (label, kesto) pairs, measured interleaved within each round."""
    rows = []
    corpus = os.path.join(args.work, "corpus")
    # With matching rules every run records 247 detection events, each made durable: a
    # cost of the events, not of reading, which the rules that match nothing leave out.
    trees = [("corpus, 247 detections", corpus, "state"), ("corpus, no rule matches", corpus, "state-clean")]
    if args.tree:
        trees.append((args.tree + ", no rule matches", args.tree, "state-clean"))
    for name, root, base in trees:
        kinds = ("none", "first", "second", "cold")
        figures = {build: {k: {"s": [], "b": []} for k in kinds} for build, _ in builds}
        files = None
        for _ in range(args.repeat):
            for build, kesto in builds:
                none_state = scanbench.fresh_state(os.path.join(args.work, base), runs_dir)
                with open(os.path.join(none_state, "verdict-cache"), "w") as f:
                    f.write("not a directory\n")
                s, b, summary = scan_once(kesto, none_state, root, os.path.join(out, "none.txt"))
                figures[build]["none"]["s"].append(s)
                figures[build]["none"]["b"].append(b)
                files = summary["files"]
                state = scanbench.fresh_state(os.path.join(args.work, base), runs_dir)
                for key in ("first", "second"):
                    s, b, summary = scan_once(kesto, state, root, os.path.join(out, key + ".txt"))
                    figures[build][key]["s"].append(s)
                    figures[build][key]["b"].append(b)
                    assert summary["files"] == files, (key, summary, files)
                if args.cold:
                    state = scanbench.fresh_state(os.path.join(args.work, base), runs_dir)
                    evict(root)
                    s, b, summary = scan_once(kesto, state, root, os.path.join(out, "cold.txt"))
                    figures[build]["cold"]["s"].append(s)
                    figures[build]["cold"]["b"].append(b)
                    assert summary["files"] == files, ("cold", summary, files)
        rows.append((name, files, figures))
        scanbench.log(f"cache {name}: {json.dumps(figures)}")
    print("\n| Tree | Files | Build | Scan | Seconds | Bytes read | Against no cache |")
    print("|---|---:|---|---|---:|---:|---:|")
    for name, files, figures in rows:
        for build, _ in builds:
            base_s = med(figures[build]["none"]["s"])
            base_b = med(figures[build]["none"]["b"])
            labels = [("none", "without a usable cache"), ("first", "first, empty cache"),
                      ("second", "second, unchanged")]
            if args.cold:
                labels.append(("cold", "first, empty cache, file data not in memory"))
            for key, label in labels:
                s = med(figures[build][key]["s"])
                b = med(figures[build][key]["b"])
                print(f"| {name} | {files:,} | {build} | {label} | {s:.3f} | {b / 1e6:,.0f} MB | "
                      f"{100 * s / base_s:.1f}% time, {100 * b / max(base_b, 1):.1f}% bytes |")
            if args.cold:
                cold_s = med(figures[build]["cold"]["s"])
                print(f"| {name} | {files:,} | {build} | second against the first with file data not in memory | "
                      f"| | {100 * med(figures[build]['second']['s']) / cold_s:.1f}% time |")


def passes(cmd):
    """The MB/s of each pass that one run of a bench program prints, one JSON line each."""
    res = subprocess.run(cmd, check=True, capture_output=True, text=True)
    lines = [json.loads(line) for line in res.stdout.splitlines() if line.startswith("{")]
    return [line["bytes"] / line["seconds"] / 1e6 for line in lines], lines[-1]


def workers_section(args, build):
    defs = os.path.join(args.work, "rules", "definitions.json")
    ndb = os.path.join(args.work, "rules", "clamav", "kesto.ndb")
    hsb = os.path.join(args.work, "rules", "clamav", "kesto.hsb")
    files_list = os.path.join(args.work, "files.txt")
    engine_tool = os.path.join(build, "bench", "engine", "engine_throughput")
    yardstick = os.path.join(build, "bench", "scan", "scan_yardstick")
    first = args.first_core
    widths = [w for w in (1, 2, 4, 8) if w <= len(os.sched_getaffinity(0))]
    kinds = ("engine", "engine-added", "yardstick", "yardstick-largest")
    rates = {w: {kind: [] for kind in kinds} for w in widths}
    detected = {}
    # Rounds interleave the widths and the two programs, so that whatever else the machine
    # does falls on all of them alike; each run makes three passes over the list.
    for _ in range(args.repeat):
        for workers in widths:
            cores = f"{first}-{first + workers - 1}"
            for kind, order in (("engine", "sized"), ("engine-added", "added")):
                got, last = passes(["taskset", "-c", cores, engine_tool, "--mode", "engine-queue", "--files",
                                    files_list, "--defs", defs, "--workers", str(workers), "--order", order,
                                    "--repeat", "3"])
                rates[workers][kind] += got
                detected[kind] = last["by_pattern"] + last["by_digest"]
            for kind, order in (("yardstick", []), ("yardstick-largest", ["--largest-first"])):
                got, last = passes(["taskset", "-c", cores, yardstick, "--ndb", ndb, "--hsb", hsb, "--files",
                                    files_list, "--threads", str(workers), "--repeat", "3"] + order)
                rates[workers][kind] += got
                detected[kind] = last["detected"]
    scanbench.log(f"workers: {json.dumps(rates)} detected {detected}")
    print("\n| Files at once (cores) | Engine through ScanQueue, MB/s | Efficiency | The same, files started "
          "in the order added, MB/s | Efficiency | C yardstick, list order, MB/s | Efficiency | "
          "C yardstick, largest first, MB/s | Efficiency | Engine / yardstick in list order |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    one = {kind: med(rates[1][kind]) for kind in kinds}
    for workers in widths:
        cells = [str(workers)]
        for kind in kinds:
            r = med(rates[workers][kind])
            cells += [f"{r:.0f}", f"{100 * r / (workers * one[kind]):.0f}%"]
        cells.append(f"{100 * med(rates[workers]['engine']) / med(rates[workers]['yardstick']):.0f}%")
        print("| " + " | ".join(cells) + " |")
    print(f"\nDetected: {detected}; medians of {3 * args.repeat} passes per cell.")


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def priority_section(args, kesto, runs_dir):
    cores = f"{args.first_core},{args.first_core + 1}"
    job_file = os.path.join(args.work, "foreground-256mib.bin")
    if not os.path.exists(job_file) or os.path.getsize(job_file) != 256 * MIB:
        with open(job_file, "wb") as f:
            for _ in range(256):
                f.write(os.urandom(MIB))
    scanbench.warm([job_file])
    jobs = {
        # Two at once, so that the job needs both cores and feels every thread beside it.
        "CPU: sha256sum of 256 MiB, twice at once (page cache)":
            ["taskset", "-c", cores, "sh", "-c", f"sha256sum {job_file} & sha256sum {job_file}; wait"],
        "I/O: dd 256 MiB with O_DIRECT": ["taskset", "-c", cores, "dd", f"if={job_file}", "of=/dev/null",
                                          "bs=1M", "iflag=direct"],
    }
    # A scan long enough to outlast the job: the tree with nothing kept between runs.
    tree = args.tree
    results = {job: {"alone": [], "agent": [], "scan": []} for job in jobs}

    def events(state):
        try:
            with open(os.path.join(state, "events.ndjson")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def beside(cmd, job_cmd, state):
        # A process group of its own, to end it with its children, but the same session:
        # a session of its own would be an autogroup of its own, which the scheduler
        # already shares fairly against the job whatever the scan's priority.
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=os.setpgrp)
        try:
            # The agent first tries its update (up to 10 s against the unreachable server);
            # its scan starts with the "agent"/"started" event, a scan's at once. Let the
            # scan pass its start-up and reach its workers.
            if cmd[3] == "agent":
                deadline = time.monotonic() + 15
                while '"started"' not in events(state) and time.monotonic() < deadline:
                    time.sleep(0.05)
            time.sleep(1.0)
            seconds = timed(job_cmd)
            still = proc.poll() is None
        finally:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:  # it ended by itself
                pass
            proc.wait()
        finished = '"scan_finished"' in events(state)
        return seconds, still and not finished

    def no_cache_state():
        state = scanbench.fresh_state(os.path.join(args.work, "state-clean"), runs_dir)
        with open(os.path.join(state, "verdict-cache"), "w") as f:
            f.write("not a directory\n")
        return state

    overlapped = {"agent": 0, "scan": 0}
    for _ in range(args.repeat):
        for job, job_cmd in jobs.items():
            results[job]["alone"].append(timed(job_cmd))
            state = no_cache_state()
            s, ok = beside(["taskset", "-c", cores, kesto, "agent", "--data", state, "--path", tree, "--listen", ""],
                           job_cmd, state)
            results[job]["agent"].append(s)
            overlapped["agent"] += ok
            state = no_cache_state()
            s, ok = beside(["taskset", "-c", cores, kesto, "scan", "--data", state, "--path", tree], job_cmd, state)
            results[job]["scan"].append(s)
            overlapped["scan"] += ok
    scanbench.log(f"priority: {json.dumps(results)} overlapped {overlapped}")
    print("\n| Foreground job on two cores | Alone, s | Beside the agent's scan (idle), s | Slowdown | "
          "Beside a normal-priority scan, s | Slowdown |")
    print("|---|---:|---:|---:|---:|---:|")
    for job in jobs:
        alone = med(results[job]["alone"])
        agent = med(results[job]["agent"])
        scan = med(results[job]["scan"])
        print(f"| {job} | {alone:.2f} | {agent:.2f} | {100 * (agent / alone - 1):+.0f}% | {scan:.2f} | "
              f"{100 * (scan / alone - 1):+.0f}% |")
    print(f"\nJob runs that ended while the scan still ran: agent {overlapped['agent']}, "
          f"scan {overlapped['scan']} of {args.repeat * len(jobs)} each.")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", default="/tmp/kesto-scan-bench")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--tree", default="/usr", help="the large tree of the cache part; empty: the corpus only")
    ap.add_argument("--first-core", type=int, default=0, help="first of the cores to pin to")
    ap.add_argument("--only", default="cache,workers,priority")
    ap.add_argument("--cold", action="store_true",
                    help="also the first scan after the tree's file data left the page cache")
    ap.add_argument("--before", help="another build whose kesto the cache part measures too, interleaved")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    kesto = os.path.join(build, "bin", "kesto")
    if not os.path.exists(os.path.join(args.work, "state", "definitions.json")):
        sys.exit("run python3 bench/scan/run.py --build BUILD --prepare-only first")
    runs_dir = os.path.join(args.work, "runs-cache-cores")
    shutil.rmtree(runs_dir, ignore_errors=True)
    out = os.path.join(args.work, "out-cache-cores")
    os.makedirs(out, exist_ok=True)
    scanbench.warm(scanbench.walk_files(os.path.join(args.work, "corpus")))
    only = set(args.only.split(","))
    print(f"Run: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} before")
    if "cache" in only:
        builds = [("this", kesto)]
        if args.before:
            builds.insert(0, ("before", os.path.join(os.path.abspath(args.before), "bin", "kesto")))
        cache_section(args, builds, runs_dir, out)
    if "workers" in only:
        workers_section(args, build)
    if "priority" in only:
        priority_section(args, kesto, runs_dir)
    print(f"\nLoad average {os.getloadavg()[0]:.1f} after.")


if __name__ == "__main__":
    main()

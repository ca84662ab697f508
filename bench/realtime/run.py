#!/usr/bin/python3
"""Real-time protection benchmark: Kesto's agent with --on-access next to Debian's clamonacc
with clamd (OnAccessPrevention on), each on the same workloads in one run, and a baseline
without any watcher. The workloads run on ext4 file systems in image files on the work
folder's disk, loop-mounted in a mount namespace private to this run (the script
re-executes itself under `unshare -m`): the watchers mark only the watched image's file
system, so no mark reaches another file system of the machine (an execution mark there
would hold every compiler of the machine), and the mounts go with the run.

Each latency is measured against the same workload on a second ext4 image that no watcher
marks, by turns in blocks while the watcher runs, so that the load of other work on the
machine falls on both alike; the figures are the differences of the percentiles, medians
over the rounds.

Workloads, in this order for each contestant:
  same    a copied /bin/true run N times unchanged (added start latency, p50 and p99)
  new     each time a new 1 MiB program written just before it runs
  job     unpacking a tarball of a generated C project (3,000 files) into the watched
          folder and building it with make -j (one job per core this process may use)
  detect  time from the close of a written file that holds a pattern to the detection
          (Kesto: the agent's log line of its detection event; clamonacc: its FOUND line)
and the watcher's CPU time during each and its peak memory.

Usage: sudo taskset -c 5-9 python3 bench/realtime/run.py --build build/release [--repeat 3]
Needs: clamav-daemon (clamd, clamonacc), e2fsprogs, make, a C compiler, root.
"""

import argparse
import json
import os
import queue
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scan"))
from run import make_state, write_rules as write_scan_rules  # noqa: E402  the scan benchmark's

PLANTED = bytes.fromhex("6b6573746f2d7265616c74696d652d62656e63682d7061747465726e")  # kesto-realtime-bench-pattern
PATTERNS = 1024


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1)))))
    return ordered[k]


def write_rules(out, rng):
    """The scan benchmark's rule set (1,024 patterns, 8,976 digests) with the planted pattern
    among them, as signed-definitions draft for Kesto and as .ndb and .hsb for clamd."""
    patterns = [PLANTED] + [rng.randbytes(rng.randint(8, 64)) for _ in range(PATTERNS - 1)]
    write_scan_rules(out, patterns, [], rng, listed_share=0)
    return os.path.join(out, "clamav")


PROJECT = "proj"
MODULES = 40
SOURCES_PER_MODULE = 25
HEADERS_PER_MODULE = 50


def write_project(root, rng):
    """A C project of MODULES folders, each with SOURCES_PER_MODULE sources and
    HEADERS_PER_MODULE headers (3,000 files with the Makefile and main.c), every source
    including a few headers of its own module and of another, linked into one program."""
    os.makedirs(root)
    objects = []
    for m in range(MODULES):
        mod = os.path.join(root, f"m{m:02d}")
        os.makedirs(mod)
        for h in range(HEADERS_PER_MODULE):
            with open(os.path.join(mod, f"h{h:02d}.h"), "w") as f:
                f.write(f"#pragma once\n#define M{m}_H{h}_K {rng.randrange(1, 1 << 20)}\n"
                        f"static inline int m{m}_h{h}(int x) {{ return x * M{m}_H{h}_K + {h}; }}\n")
        for c in range(SOURCES_PER_MODULE):
            other = (m + 1 + c) % MODULES
            used = [(m, rng.randrange(HEADERS_PER_MODULE)) for _ in range(3)]
            used.append((other, rng.randrange(HEADERS_PER_MODULE)))
            body = "".join(f"#include \"m{um:02d}/h{uh:02d}.h\"\n" for um, uh in used)
            calls = " + ".join(f"m{um}_h{uh}(x + {k})" for k, (um, uh) in enumerate(used))
            body += (f"#include <string.h>\n\nint m{m}_f{c}(int x) {{\n  char buf[64];\n"
                     f"  memset(buf, x, sizeof buf);\n  int s = {calls};\n"
                     f"  for (int i = 0; i < (int)sizeof buf; ++i) s += buf[i] * (i + {c});\n"
                     f"  return s;\n}}\n")
            with open(os.path.join(mod, f"s{c:02d}.c"), "w") as f:
                f.write(body)
            objects.append(f"m{m:02d}/s{c:02d}.o")
    with open(os.path.join(root, "main.c"), "w") as f:
        for m in range(MODULES):
            for c in range(SOURCES_PER_MODULE):
                f.write(f"int m{m}_f{c}(int);\n")
        f.write("int main(void) {\n  int s = 0;\n")
        for m in range(MODULES):
            for c in range(SOURCES_PER_MODULE):
                f.write(f"  s += m{m}_f{c}(s);\n")
        f.write("  return s == 1 ? 1 : 0;\n}\n")
    with open(os.path.join(root, "Makefile"), "w") as f:
        f.write("CFLAGS = -O2 -I.\nOBJS = " + " ".join(objects) + "\n\n"
                "app: main.o $(OBJS)\n\t$(CC) -o $@ main.o $(OBJS)\n\t./app\n\n"
                "%.o: %.c\n\t$(CC) $(CFLAGS) -c -o $@ $<\n")


class Ext4:
    """An ext4 file system in an image file, loop-mounted at mountpoint for the life of
    the object (inside this run's private mount namespace); unmounting frees the loop
    device (mount -o loop sets it to clear itself) and the image is deleted."""

    def __init__(self, image, mountpoint, size):
        self.image, self.mountpoint = image, mountpoint
        with open(image, "wb") as f:
            f.truncate(size)
        # Tables initialised now, not by a kernel thread in the background during the run.
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image],
                       check=True)
        os.makedirs(mountpoint, exist_ok=True)
        subprocess.run(["mount", "-t", "ext4", "-o", "loop", image, mountpoint], check=True)
        os.chmod(mountpoint, 0o755)

    def close(self):
        if subprocess.run(["umount", self.mountpoint]).returncode != 0:
            subprocess.run(["umount", "-l", self.mountpoint])
        os.unlink(self.image)


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def peak_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Lines:
    """Lines of a stream (a pipe or a growing file) with their arrival time."""

    def __init__(self):
        self.q = queue.Queue()

    def follow_pipe(self, stream):
        def read():
            for line in iter(stream.readline, b""):
                self.q.put((time.monotonic(), line.decode(errors="replace")))
        threading.Thread(target=read, daemon=True).start()

    def follow_file(self, path, stop):
        def read():
            while not os.path.exists(path) and not stop.is_set():
                time.sleep(0.001)
            with open(path, errors="replace") as f:
                while not stop.is_set():
                    line = f.readline()
                    if line:
                        self.q.put((time.monotonic(), line))
                    else:
                        time.sleep(0.0005)
        threading.Thread(target=read, daemon=True).start()

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                when, line = self.q.get(timeout=left)
            except queue.Empty:
                return None
            if text in line:
                return when


def interleaved(fn, blocks):
    """fn(place, count) for the watched folder and the plain one by turns, in blocks, each
    block's order swapped, so that the machine's other load falls on both alike."""
    out = {"watched": [], "plain": []}
    for i in range(blocks):
        order = ("plain", "watched") if i % 2 == 0 else ("watched", "plain")
        for place in order:
            out[place].extend(fn(place))
    return out


def workloads(args, places, tarball, pids, lines):
    """places: {"watched": folder under the watcher, "plain": folder on the unwatched image}."""
    res = {}
    tool = args.exec_latency
    blocks = 10
    for place, folder in places.items():
        shutil.copy("/bin/true", os.path.join(folder, "true"))
        subprocess.run([tool, "same", "50", os.path.join(folder, "true")], check=True, capture_output=True)
        os.makedirs(os.path.join(folder, "new"), exist_ok=True)

    cpu = {"same": 0.0, "new": 0.0}

    def runs(kind, count):
        def fn(place):
            folder = places[place]
            cmd = [tool, kind, str(count)]
            cmd += [os.path.join(folder, "true")] if kind == "same" else ["/bin/true", os.path.join(folder, "new")]
            before = cpu_seconds(pids)
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
            if place == "watched":
                cpu[kind] += cpu_seconds(pids) - before
            return [int(x) for x in out.split()]
        return fn

    res["same"] = interleaved(runs("same", args.runs // blocks), blocks)
    res["same_cpu"] = cpu["same"]
    res["new"] = interleaved(runs("new", args.new_runs // blocks), blocks)
    res["new_cpu"] = cpu["new"]

    job_cpu = [0.0]
    jobs = {"watched": [], "plain": []}

    def job(place):
        folder = places[place]
        # Dirty pages of the previous turn are written out first, untimed, so that their
        # writeback does not fall on this turn.
        subprocess.run(["sync"], check=True)
        before = cpu_seconds(pids)
        start = time.monotonic()
        subprocess.run(["tar", "-xf", tarball, "-C", folder], check=True)
        unpacked = time.monotonic()
        subprocess.run(["make", "-s", "-C", os.path.join(folder, PROJECT), f"-j{args.jobs}"], check=True)
        built = time.monotonic()
        if place == "watched":
            job_cpu[0] += cpu_seconds(pids) - before
        jobs[place].append((unpacked - start, built - unpacked, built - start))
        shutil.rmtree(os.path.join(folder, PROJECT), ignore_errors=True)
        return []

    interleaved(job, args.job_turns)
    phases = ("unpack", "build", "total")
    res["job"] = {place: {phase: statistics.median(t[i] for t in times) for i, phase in enumerate(phases)}
                  for place, times in jobs.items()}
    # The slowdown is taken within each block (its watched turn against its plain turn, run
    # one after the other) and the median over the blocks: a change in the machine's load
    # between blocks then falls on both sides of a ratio instead of on one median.
    res["job"]["ratio"] = {phase: statistics.median(w[i] / p[i] for w, p in zip(jobs["watched"], jobs["plain"]))
                           for i, phase in enumerate(phases)}
    res["job_cpu"] = job_cpu[0] / args.job_turns

    res["detect"] = []
    time.sleep(2)  # let the scans of the job's files drain
    while not lines.q.empty():
        lines.q.get()
    before = cpu_seconds(pids)
    for i in range(args.samples):
        path = os.path.join(places["watched"], f"det-{i}.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(4096) + PLANTED + os.urandom(4096))
        closed = time.monotonic()
        when = lines.wait_for(os.path.basename(path), 5)
        res["detect"].append(None if when is None else when - closed)
        if os.path.exists(path):
            os.unlink(path)
    res["detect_cpu"] = cpu_seconds(pids) - before
    res["peak_kib"] = peak_kib(pids)
    return res


def start_kesto(args, state, watched):
    kesto = os.path.join(args.build, "bin", "kesto")
    proc = subprocess.Popen([kesto, "agent", "--data", state, "--path", watched, "--on-access", "--listen=",
                             "--interval", "24h", "--update-interval", "24h"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    lines = Lines()
    lines.follow_pipe(proc.stderr)
    if lines.wait_for("realtime started", 30) is None:
        proc.kill()
        raise RuntimeError("kesto agent did not start real-time protection")
    return proc, lines


def start_clam(args, work, clam_db, watched):
    sock_dir = os.path.join(work, "clamd-run")
    os.makedirs(sock_dir, exist_ok=True)
    shutil.chown(sock_dir, "clamav", "clamav")
    conf = os.path.join(work, "clamd.conf")
    with open(conf, "w") as f:
        f.write(f"""LocalSocket {sock_dir}/clamd.sock
DatabaseDirectory {clam_db}
Foreground yes
User clamav
MaxThreads 4
OnAccessIncludePath {watched}
OnAccessPrevention yes
OnAccessExtraScanning yes
OnAccessExcludeUname clamav
OnAccessMaxFileSize 64M
""")
    clamd = subprocess.Popen(["clamd", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        if os.path.exists(os.path.join(sock_dir, "clamd.sock")):
            break
        time.sleep(0.1)
    else:
        clamd.kill()
        raise RuntimeError("clamd did not start")
    onacc_log = os.path.join(work, "clamonacc.log")
    if os.path.exists(onacc_log):
        os.unlink(onacc_log)
    onacc = subprocess.Popen(["clamonacc", "-c", conf, "-F", "--fdpass", f"--log={onacc_log}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    lines = Lines()
    lines.follow_file(onacc_log, stop)
    # Ready once a planted file is found.
    probe = os.path.join(watched, "probe.bin")
    for _ in range(60):
        try:
            if os.path.exists(probe):
                os.unlink(probe)
            with open(probe, "wb") as f:
                f.write(PLANTED)
            with open(probe, "rb") as f:
                f.read()
        except OSError:
            pass  # refused: found
        if lines.wait_for("FOUND", 1) is not None:
            break
    else:
        raise RuntimeError("clamonacc never reported the probe")
    if os.path.exists(probe):
        os.unlink(probe)
    return clamd, onacc, lines, stop


def summary(res):
    row = {}
    for key in ("same", "new"):
        for p in (50, 99):
            row[f"{key}_p{p}_us"] = (percentile(res[key]["watched"], p) - percentile(res[key]["plain"], p)) / 1000
            row[f"{key}_plain_p{p}_us"] = percentile(res[key]["plain"], p) / 1000
    for phase in ("unpack", "build", "total"):
        plain, watched = res["job"]["plain"][phase], res["job"]["watched"][phase]
        row[f"job_{phase}_plain_s"] = plain
        row[f"job_{phase}_watched_s"] = watched
        row[f"job_{phase}_pct"] = (res["job"]["ratio"][phase] - 1) * 100
    det = [d for d in res["detect"] if d is not None]
    row["detect_missed"] = len(res["detect"]) - len(det)
    row["detect_p50_ms"] = percentile(det, 50) * 1000 if det else None
    row["detect_p99_ms"] = percentile(det, 99) * 1000 if det else None
    for key in ("same_cpu", "new_cpu", "job_cpu", "detect_cpu"):
        row[key] = res.get(key)
    row["peak_mib"] = res["peak_kib"] / 1024
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    # On a disk: the images' file systems then sit on a real device, not on memory.
    parser.add_argument("--work", default="/var/tmp/kesto-realtime-bench")
    parser.add_argument("--runs", type=int, default=10000)
    parser.add_argument("--new-runs", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--job-turns", type=int, default=6)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--skip-clam", action="store_true")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if os.environ.get("KESTO_RT_BENCH_PRIVATE") != "1":
        env = dict(os.environ, KESTO_RT_BENCH_PRIVATE="1")
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env)

    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    args.exec_latency = os.path.join(work, "exec_latency")
    subprocess.run(["cc", "-O2", "-o", args.exec_latency, os.path.join(HERE, "exec_latency.c")], check=True)
    rng = random.Random(20270103)
    rules = os.path.join(work, "rules")
    clam_db = write_rules(rules, rng)
    for root, dirs, files in os.walk(rules):
        os.chmod(root, 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    # The tarball stays on the work folder's own file system, which no watcher marks: only
    # what the job writes (and the build reads back) is under watch.
    source = os.path.join(work, "source")
    write_project(os.path.join(source, PROJECT), rng)
    tarball = os.path.join(work, "project.tar")
    with tarfile.open(tarball, "w") as t:
        t.add(os.path.join(source, PROJECT), arcname=PROJECT)
    shutil.rmtree(source)

    mounts = []
    results = {"kesto": [], "clamonacc": []}
    try:
        mnt = os.path.join(work, "mnt")
        mounts.append(Ext4(os.path.join(work, "watched.img"), mnt, 2 << 30))
        plain_mnt = os.path.join(work, "plain")
        mounts.append(Ext4(os.path.join(work, "plain.img"), plain_mnt, 2 << 30))
        for r in range(args.repeat):
            log(f"round {r + 1} of {args.repeat}")
            for name in ("kesto", "clamonacc"):
                if name == "clamonacc" and args.skip_clam:
                    continue
                places = {"watched": os.path.join(mnt, "w"), "plain": os.path.join(plain_mnt, "p")}
                for folder in places.values():
                    shutil.rmtree(folder, ignore_errors=True)
                    os.makedirs(folder)
                log(f"  {name}")
                if name == "kesto":
                    state = make_state(os.path.join(args.build, "bin"), work, rules, "state")
                    proc, lines = start_kesto(args, state, places["watched"])
                    try:
                        results[name].append(workloads(args, places, tarball, [proc.pid], lines))
                    finally:
                        proc.send_signal(signal.SIGTERM)
                        proc.wait()
                else:
                    clamd, onacc, lines, stop = start_clam(args, work, clam_db, places["watched"])
                    try:
                        results[name].append(workloads(args, places, tarball, [clamd.pid, onacc.pid], lines))
                    finally:
                        stop.set()
                        onacc.send_signal(signal.SIGTERM)
                        try:
                            onacc.wait(timeout=10)
                        except subprocess.TimeoutExpired:
                            onacc.kill()
                        clamd.send_signal(signal.SIGTERM)
                        clamd.wait()
    finally:
        for m in reversed(mounts):
            m.close()

    rows = {}
    for name, per in results.items():
        per_round = [summary(res) for res in per]
        if not per_round:
            continue
        rows[name] = {k: (statistics.median([p[k] for p in per_round if p[k] is not None])
                          if any(p[k] is not None for p in per_round) else None) for k in per_round[0]}
        rows[name]["rounds"] = per_round
    print(json.dumps(rows, indent=2))


if __name__ == "__main__":
    main()

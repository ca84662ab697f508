#!/usr/bin/python3
"""Real-time protection benchmark: Kesto's agent with --on-access next to Debian's clamonacc
with clamd (OnAccessPrevention on), each on the same workloads in one run, and a baseline
without any watcher. Everything happens on a tmpfs mounted in a mount namespace private to
this run (the script re-executes itself under `unshare -m`), so no mark of either watcher
reaches another file system of the machine.

Workloads, in this order for each contestant:
  same    a copied /bin/true run N times unchanged (added start latency, p50 and p99)
  new     each time a new 1 MiB program written just before it runs
  job     unpacking a tarball of /usr/include (23k files) into the watched folder
  detect  time from the close of a written file that holds a pattern to the detection
          (Kesto: the agent's log line of its detection event; clamonacc: its FOUND line)
and the watcher's CPU time during each and its peak memory.

Usage: sudo python3 bench/realtime/run.py --build build/release [--runs 10000] [--repeat 3]
Needs: clamav-daemon (clamd, clamonacc), a C compiler, root.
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
from run import make_state  # noqa: E402  the signed state directory of the scan benchmark

PLANTED = bytes.fromhex("6b6573746f2d7265616c74696d652d62656e63682d7061747465726e")  # kesto-realtime-bench-pattern
PATTERNS = 1024
DIGESTS = 1000


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1)))))
    return ordered[k]


def write_rules(out, rng):
    os.makedirs(out, exist_ok=True)
    patterns = [PLANTED] + [rng.randbytes(rng.randint(8, 64)) for _ in range(PATTERNS - 1)]
    digests = [rng.randbytes(32).hex() for _ in range(DIGESTS)]
    rules = [{"id": f"p{i}", "name": f"Bench.Pattern.{i}", "hex": p.hex()} for i, p in enumerate(patterns)]
    rules += [{"id": f"d{i}", "name": f"Bench.Digest.{i}", "sha256": d} for i, d in enumerate(digests)]
    with open(os.path.join(out, "draft.json"), "w") as f:
        json.dump({"rules": rules}, f)
    clam = os.path.join(out, "clamav")
    os.makedirs(clam, exist_ok=True)
    with open(os.path.join(clam, "kesto.ndb"), "w") as f:
        for i, p in enumerate(patterns):
            f.write(f"Bench.Pattern.{i}:0:*:{p.hex()}\n")
    with open(os.path.join(clam, "kesto.hsb"), "w") as f:
        for i, d in enumerate(digests):
            f.write(f"{d}:1024:Bench.Digest.{i}\n")
    return clam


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


def workloads(args, watched, tarball, pids, lines, found_word):
    res = {}
    tool = args.exec_latency
    prog = os.path.join(watched, "true")
    shutil.copy("/bin/true", prog)
    subprocess.run([tool, "same", "50", prog], check=True, capture_output=True)  # first verdicts

    before = cpu_seconds(pids)
    out = subprocess.run([tool, "same", str(args.runs), prog], check=True, capture_output=True, text=True).stdout
    res["same"] = [int(x) for x in out.split()]
    res["same_cpu"] = cpu_seconds(pids) - before

    newdir = os.path.join(watched, "new")
    os.makedirs(newdir, exist_ok=True)
    before = cpu_seconds(pids)
    out = subprocess.run([tool, "new", str(args.new_runs), "/bin/true", newdir], check=True, capture_output=True,
                         text=True).stdout
    res["new"] = [int(x) for x in out.split()]
    res["new_cpu"] = cpu_seconds(pids) - before

    job = os.path.join(watched, "job")
    before = cpu_seconds(pids)
    start = time.monotonic()
    subprocess.run(["tar", "-xf", tarball, "-C", watched], check=True)
    res["job"] = time.monotonic() - start
    res["job_cpu"] = cpu_seconds(pids) - before
    shutil.rmtree(os.path.join(watched, "usr"), ignore_errors=True)
    del job

    res["detect"] = []
    if lines is not None:
        time.sleep(2)  # let the scans of the job's files drain
        while not lines.q.empty():
            lines.q.get()
        before = cpu_seconds(pids)
        for i in range(args.samples):
            path = os.path.join(watched, f"det-{i}.bin")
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


def summary(base, res):
    row = {}
    for key in ("same", "new"):
        row[key + "_p50_us"] = (percentile(res[key], 50) - percentile(base[key], 50)) / 1000
        row[key + "_p99_us"] = (percentile(res[key], 99) - percentile(base[key], 99)) / 1000
    row["job_pct"] = (res["job"] / base["job"] - 1) * 100
    det = [d for d in res.get("detect", []) if d is not None]
    row["detect_missed"] = len(res.get("detect", [])) - len(det)
    row["detect_p50_ms"] = percentile(det, 50) * 1000 if det else None
    row["detect_p99_ms"] = percentile(det, 99) * 1000 if det else None
    for key in ("same_cpu", "new_cpu", "job_cpu", "detect_cpu"):
        row[key] = res.get(key)
    row["peak_mib"] = res["peak_kib"] / 1024
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--work", default="/tmp/kesto-realtime-bench")
    parser.add_argument("--runs", type=int, default=10000)
    parser.add_argument("--new-runs", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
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
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3g,mode=0755", "kesto-rt-bench", mnt], check=True)
    args.exec_latency = os.path.join(work, "exec_latency")
    subprocess.run(["cc", "-O2", "-o", args.exec_latency, os.path.join(HERE, "exec_latency.c")], check=True)
    rng = random.Random(20270103)
    rules = os.path.join(work, "rules")
    clam_db = write_rules(rules, rng)
    for root, dirs, files in os.walk(rules):
        os.chmod(root, 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    tarball = os.path.join(mnt, "include.tar")
    with tarfile.open(tarball, "w") as t:
        t.add("/usr/include", arcname="usr/include")

    results = {"baseline": [], "kesto": [], "clamonacc": []}
    try:
        for r in range(args.repeat):
            log(f"round {r + 1} of {args.repeat}")
            watched = os.path.join(mnt, "w")
            for name in ("baseline", "kesto", "clamonacc"):
                if name == "clamonacc" and args.skip_clam:
                    continue
                shutil.rmtree(watched, ignore_errors=True)
                os.makedirs(watched)
                log(f"  {name}")
                if name == "baseline":
                    results[name].append(workloads(args, watched, tarball, [], None, None))
                elif name == "kesto":
                    state = make_state(os.path.join(args.build, "bin"), work, rules, "state")
                    proc, lines = start_kesto(args, state, watched)
                    try:
                        results[name].append(workloads(args, watched, tarball, [proc.pid], lines, None))
                    finally:
                        proc.send_signal(signal.SIGTERM)
                        proc.wait()
                else:
                    clamd, onacc, lines, stop = start_clam(args, work, clam_db, watched)
                    try:
                        results[name].append(workloads(args, watched, tarball, [clamd.pid, onacc.pid], lines, None))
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
        subprocess.run(["umount", "-l", mnt])

    rows = {}
    for name in ("kesto", "clamonacc"):
        per_round = [summary(b, res) for b, res in zip(results["baseline"], results[name])]
        if not per_round:
            continue
        rows[name] = {k: (statistics.median([p[k] for p in per_round if p[k] is not None])
                          if any(p[k] is not None for p in per_round) else None) for k in per_round[0]}
        rows[name]["rounds"] = per_round
    base = results["baseline"]
    rows["baseline"] = {"same_p50_us": statistics.median(percentile(b["same"], 50) / 1000 for b in base),
                        "same_p99_us": statistics.median(percentile(b["same"], 99) / 1000 for b in base),
                        "new_p50_us": statistics.median(percentile(b["new"], 50) / 1000 for b in base),
                        "new_p99_us": statistics.median(percentile(b["new"], 99) / 1000 for b in base),
                        "job_s": statistics.median(b["job"] for b in base)}
    print(json.dumps(rows, indent=2))


if __name__ == "__main__":
    main()

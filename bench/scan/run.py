#!/usr/bin/env python3
"""The scan run benchmark: one run, one table.

Generates a ~1 GiB corpus of mixed file sizes (1 KiB to 64 MiB, random content, byte
patterns planted in about 2% of the files) outside the repository, writes one rule set of
1,024 byte patterns and 8,976 digest rules (10,000 in all; the digests of 1% of the files
among them) for every consumer, and measures, interleaved over the same page-cached files:

  engine        the engine's own single-file throughput: New once, then ScanContext on
                each file of the corpus in walk order (scan_engine_baseline), no walk,
                records or events
  kesto scan    the whole command: a fresh process, the signed definitions verified, the
                engine built, the walk, the records, the events and the summary
  yara -r       the same patterns as hex strings and the digests as hash.sha256
                conditions, one rule; with its default threads and with -p 1
  clamscan -r   the same patterns (.ndb) and digests (.hsb) as its only database, with its
                file-type parsers off (raw content, like the engine)

and the peak resident memory of `kesto scan` over corpora of 2,000, 20,000 and 200,000
small files. Prints the README table.

  python3 bench/scan/run.py --build build-scan-rel [--work /tmp/kesto-scan-bench]
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20
GIB = 1 << 30
READ = 65536
MAX_FILE = 64 * MIB
PATTERNS = 1024
DIGEST_RULES = 10_000 - PATTERNS
CLAMSCAN_RAW = ["--no-summary", "--infected", "--max-filesize=128M", "--max-scansize=128M",
                "--scan-archive=no", "--scan-pe=no", "--scan-elf=no", "--scan-ole2=no", "--scan-pdf=no",
                "--scan-swf=no", "--scan-html=no", "--scan-xmldocs=no", "--scan-hwp3=no",
                "--scan-onenote=no", "--scan-mail=no", "--scan-image=no", "--scan-image-fuzzy-hash=no",
                "--heuristic-alerts=no", "--phishing-sigs=no", "--phishing-scan-urls=no", "--bytecode=no"]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def sizes_for(rng, total):
    """Many small files, most bytes in larger ones; sizes log-uniform within each class."""
    classes = [(0.12, 1 << 10, 64 << 10), (0.28, 64 << 10, MIB), (0.30, MIB, 16 * MIB), (0.30, 16 * MIB, MAX_FILE)]
    sizes = []
    for share, low, high in classes:
        budget = int(total * share)
        while budget > 0:
            size = int(2 ** rng.uniform(low.bit_length() - 1, high.bit_length() - 1))
            sizes.append(size)
            budget -= size
    rng.shuffle(sizes)
    return sizes


def make_corpus(root, total, patterns, rng):
    done = root + ".complete"
    if os.path.exists(done):
        return
    shutil.rmtree(root, ignore_errors=True)
    sizes = sizes_for(rng, total)
    log(f"generating {len(sizes)} files, {sum(sizes) / GIB:.2f} GiB, in {root}")
    for i, size in enumerate(sizes):
        directory = os.path.join(root, f"d{i // 100:02d}", f"e{i // 10 % 10}")
        os.makedirs(directory, exist_ok=True)
        content = bytearray(rng.randbytes(size))
        if rng.random() < 0.02:
            p = patterns[rng.randrange(len(patterns))]
            if len(p) <= size:
                at = rng.randint(0, size - len(p))
                content[at:at + len(p)] = p
        with open(os.path.join(directory, f"f{i:05d}.bin"), "wb") as f:
            f.write(content)
    open(done, "w").close()


def make_small_corpus(root, count, rng):
    done = root + ".complete"
    if os.path.exists(done):
        return
    shutil.rmtree(root, ignore_errors=True)
    log(f"generating {count} small files in {root}")
    for i in range(count):
        directory = os.path.join(root, f"d{i // 1000:03d}")
        if i % 1000 == 0:
            os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, f"small-file-with-a-longer-name-{i:06d}.txt"), "wb") as f:
            f.write(rng.randbytes(rng.randint(100, 2000)))
    open(done, "w").close()


def walk_files(root):
    """Regular files in the walk's order: names in byte order, depth first."""
    out = []

    def visit(path):
        for name in sorted(os.listdir(path).__iter__(), key=os.fsencode):
            child = os.path.join(path, name)
            if os.path.islink(child):
                continue
            if os.path.isdir(child):
                visit(child)
            elif os.path.isfile(child):
                out.append(child)

    visit(root)
    return out


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def write_rules(out, patterns, files, rng, listed_share=0.01):
    os.makedirs(out, exist_ok=True)
    listed = rng.sample(files, int(len(files) * listed_share))
    digests = [(sha256_file(p), os.path.getsize(p)) for p in listed]
    while len(digests) < DIGEST_RULES:
        digests.append((rng.randbytes(32).hex(), rng.randint(1, MIB)))
    rules = [{"id": f"p{i}", "name": f"Bench.Pattern.{i}", "hex": p.hex()} for i, p in enumerate(patterns)]
    rules += [{"id": f"d{i}", "name": f"Bench.Digest.{i}", "sha256": d} for i, (d, _) in enumerate(digests)]
    rng.shuffle(rules)
    with open(os.path.join(out, "draft.json"), "w") as f:
        json.dump({"rules": rules}, f)
    with open(os.path.join(out, "definitions.json"), "w") as f:
        json.dump({"sequence": 1, "created_at": "2025-01-01T00:00:00Z", "expires_at": "2035-01-01T00:00:00Z",
                   "rules": rules}, f)
    with open(os.path.join(out, "rules.yar"), "w") as f:
        f.write('import "hash"\n\nrule bench\n{\n  strings:\n')
        for i, p in enumerate(patterns):
            f.write(f"    $p{i} = {{ {' '.join(f'{b:02x}' for b in p)} }}\n")
        f.write("  condition:\n    any of them")
        for d, _ in digests:
            f.write(f' or\n    hash.sha256(0, filesize) == "{d}"')
        f.write("\n}\n")
    clam = os.path.join(out, "clamav")
    os.makedirs(clam, exist_ok=True)
    with open(os.path.join(clam, "kesto.ndb"), "w") as f:
        for i, p in enumerate(patterns):
            f.write(f"Bench.Pattern.{i}:0:*:{p.hex()}\n")
    with open(os.path.join(clam, "kesto.hsb"), "w") as f:
        for i, (d, size) in enumerate(digests):
            f.write(f"{d}:{size}:Bench.Digest.{i}\n")


def make_state(bin_dir, work, rules_dir, name):
    """A state directory with its own keys and the signed definitions, as enrolment and an
    update would leave it."""
    state = os.path.join(work, name)
    shutil.rmtree(state, ignore_errors=True)
    keys = os.path.join(work, name + "-keys")
    shutil.rmtree(keys, ignore_errors=True)  # keygen never overwrites a key
    os.makedirs(keys)
    admin = os.path.join(bin_dir, "kesto-admin")
    for name in ("updates", "licenses"):
        subprocess.run([admin, "keygen", "--out", os.path.join(keys, name)], check=True, capture_output=True)
    os.makedirs(state)
    subprocess.run([admin, "sign-definitions", "--key", os.path.join(keys, "updates.key"), "--in",
                    os.path.join(rules_dir, "draft.json"), "--sequence", "1", "--out",
                    os.path.join(state, "definitions.json")], check=True, capture_output=True)

    def pub(name):
        with open(os.path.join(keys, name + ".pub")) as f:
            return f.read().strip()

    config = {"server": "https://updates.kesto.invalid", "device_id": "0" * 64, "token": "",
              "trust": {"updates_ed25519": pub("updates"), "licenses_ed25519": pub("licenses")}}
    with open(os.path.join(state, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    return state


def run_measured(cmd, stdout_path):
    """Wall seconds and peak resident KiB of one command. The peak is taken by GNU time
    (package "time"): a child's own maximum would include the memory of this Python
    process, which it shares until exec."""
    peak_file = stdout_path + ".peak"
    wrapped = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + cmd
    with open(stdout_path, "w") as out:
        start = time.perf_counter()
        proc = subprocess.run(wrapped, stdout=out, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
    if proc.returncode not in (0, 1):  # 1: something was detected
        raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr[-2000:]}")
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return seconds, peak


def parse_duration(text):
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)(h|ms|m|s)", text):
        total += float(number) * {"h": 3600, "m": 60, "s": 1, "ms": 0.001}[unit]
    return total


def fresh_state(state, runs_dir):
    """A copy of state without its journal and spool, for one run.

    The spool of earlier runs is set aside, not deleted, before a run: ext4 without a
    journal (as on the machines measured here) refuses to reuse an inode for a minute or
    more after its deletion, so a run that creates its spool files right after the
    bench deleted the previous run's pays for scanning past every such inode, a cost of
    the bench's own cleanup rather than of the scan. The copies go when the bench ends.
    """
    os.makedirs(runs_dir, exist_ok=True)
    copy = os.path.join(runs_dir, f"{os.path.basename(state)}-{len(os.listdir(runs_dir))}")
    shutil.copytree(state, copy, ignore=shutil.ignore_patterns("events.ndjson*", "pending"))
    return copy


def warm(files):
    for path in files:
        with open(path, "rb") as f:
            while f.read(8 * MIB):
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="Release build directory")
    ap.add_argument("--work", default="/tmp/kesto-scan-bench", help="where corpora, rules and state go")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--prepare-only", action="store_true",
                    help="make the corpus, rules and state directories, then stop (for spot checks)")
    args = ap.parse_args()
    for tool in ("yara", "clamscan", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found (apt-get install -y yara clamav time)")
    build = os.path.abspath(args.build)
    bin_dir = os.path.join(build, "bin")
    baseline = os.path.join(build, "bench", "scan", "scan_engine_baseline")
    kesto = os.path.join(bin_dir, "kesto")
    os.makedirs(args.work, exist_ok=True)

    rng = random.Random(5)
    patterns = [rng.randbytes(rng.randint(8, 64)) for _ in range(PATTERNS)]
    corpus = os.path.join(args.work, "corpus")
    make_corpus(corpus, int(args.gib * GIB), patterns, random.Random(6))
    files = walk_files(corpus)
    total = sum(os.path.getsize(p) for p in files)
    files_list = os.path.join(args.work, "files.txt")
    with open(files_list, "w") as f:
        f.write("\n".join(files) + "\n")
    rules = os.path.join(args.work, "rules")
    write_rules(rules, patterns, files, random.Random(7))
    state = make_state(bin_dir, args.work, rules, "state")
    # The same number of rules, none of which matches: what walking and records cost
    # without a single detection event.
    clean_rng = random.Random(8)
    clean_rules = os.path.join(args.work, "rules-clean")
    write_rules(clean_rules, [clean_rng.randbytes(len(p)) for p in patterns], files, clean_rng, listed_share=0)
    clean_state = make_state(bin_dir, args.work, clean_rules, "state-clean")
    out = os.path.join(args.work, "out")
    runs_dir = os.path.join(args.work, "runs")
    shutil.rmtree(runs_dir, ignore_errors=True)
    os.makedirs(out, exist_ok=True)
    empty = os.path.join(args.work, "empty")
    os.makedirs(empty, exist_ok=True)

    if args.prepare_only:
        log(f"prepared {args.work}: corpus/, files.txt, rules/, state/, rules-clean/, state-clean/")
        return
    log(f"corpus: {len(files)} files, {total / 1e9:.2f} GB; warming the page cache")
    warm(files)
    runs = {k: [] for k in ("engine", "kesto", "kesto_walk", "engine_clean", "kesto_clean", "kesto_clean_walk",
                            "yara", "yara1", "clamscan", "clam_start")}
    found = {}
    rss = {}

    def engine_run(rules_dir, key):
        res = subprocess.run([baseline, "--defs", os.path.join(rules_dir, "definitions.json"), "--files", files_list],
                             check=True, capture_output=True, text=True)
        e = json.loads(res.stdout)
        runs[key].append(e["seconds"])
        found[key] = e["detections"]

    def kesto_run(state_dir, key):
        secs, peak = run_measured([kesto, "scan", "--data", fresh_state(state_dir, runs_dir), "--path", corpus],
                                  os.path.join(out, key + ".txt"))
        with open(os.path.join(out, key + ".txt")) as f:
            summary = json.loads(f.read().splitlines()[-1])
        assert summary["files"] == len(files) and summary["errors"] == 0, summary
        runs[key].append(secs)
        runs[key + "_walk"].append(parse_duration(summary["duration"]))
        found[key] = summary["detections"]
        rss[key] = max(rss.get(key, 0), peak)

    for r in range(args.repeat):
        engine_run(rules, "engine")
        kesto_run(state, "kesto")
        engine_run(clean_rules, "engine_clean")
        kesto_run(clean_state, "kesto_clean")

        secs, peak = run_measured(["yara", "-r", "-w", os.path.join(rules, "rules.yar"), corpus],
                                  os.path.join(out, "yara.txt"))
        runs["yara"].append(secs)
        rss["yara"] = max(rss.get("yara", 0), peak)
        with open(os.path.join(out, "yara.txt")) as f:
            found["yara"] = sum(1 for _ in f)
        if r == 0:  # one thread takes minutes; once is enough to show it
            secs, _ = run_measured(["yara", "-r", "-w", "-p", "1", os.path.join(rules, "rules.yar"), corpus],
                                   os.path.join(out, "yara1.txt"))
            runs["yara1"].append(secs)

        db = os.path.join(rules, "clamav")
        start, _ = run_measured(["clamscan", "-r", "-d", db, empty] + CLAMSCAN_RAW, os.path.join(out, "clam0.txt"))
        secs, peak = run_measured(["clamscan", "-r", "-d", db, corpus] + CLAMSCAN_RAW, os.path.join(out, "clam.txt"))
        runs["clamscan"].append(secs)
        runs["clam_start"].append(start)
        rss["clamscan"] = max(rss.get("clamscan", 0), peak)
        with open(os.path.join(out, "clam.txt")) as f:
            found["clamscan"] = sum(1 for line in f if line.rstrip().endswith(" FOUND"))
        log(f"round {r + 1}: engine {runs['engine'][-1]:.2f} s, kesto {runs['kesto'][-1]:.2f} s "
            f"(walk {runs['kesto_walk'][-1]:.2f} s); no detections: engine {runs['engine_clean'][-1]:.2f} s, "
            f"kesto {runs['kesto_clean'][-1]:.2f} s (walk {runs['kesto_clean_walk'][-1]:.2f} s); "
            f"yara {runs['yara'][-1]:.2f} s, clamscan {runs['clamscan'][-1]:.2f} s")

    memory = []
    for count in (2_000, 20_000, 200_000):
        root = os.path.join(args.work, f"small-{count}")
        make_small_corpus(root, count, random.Random(count))
        warm(walk_files(root))  # the big corpus's rounds may have pushed it out of the cache
        secs, peak = run_measured([kesto, "scan", "--data", fresh_state(clean_state, runs_dir), "--path", root],
                                  os.path.join(out, "small.txt"))
        memory.append((count, peak, secs))
        log(f"{count} small files: {peak / 1024:.1f} MiB peak, {secs:.2f} s")

    shutil.rmtree(runs_dir, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in runs.items()}
    mbps = lambda secs: total / secs / 1e6
    with open("/proc/cpuinfo") as f:
        cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "unknown")
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"Run: {time.strftime('%Y-%m-%d')}, {cpu}, {os.cpu_count()} cores, load average {load} at the end; "
          f"corpus {len(files):,} files, {total / 1e9:.2f} GB, page-cached; 10,000 rules (1,024 patterns, "
          f"8,976 digests); median of {args.repeat} interleaved rounds (`yara -r -p 1`: one round).")
    print()
    print("| Scanner | Rules | Seconds | MB/s | Engine alone / this | Peak RSS | Detected |")
    print("|---|---|---:|---:|---:|---:|---:|")

    def row(label, rules_name, key, engine_key=None, peak_key=None, found_key=None):
        secs = med[key]
        ratio = f"**{med[engine_key] / secs * 100:.0f}%**" if engine_key else ""
        peak = f"{rss[peak_key] / 1024:.0f} MiB" if peak_key else ""
        detected = f"{found[found_key]:,}" if found_key else ""
        print(f"| {label} | {rules_name} | {secs:.2f} | {mbps(secs):.0f} | {ratio} | {peak} | {detected} |")

    row("engine alone: New once, ScanContext per file", "matching", "engine", found_key="engine")
    row("`kesto scan`, its walk (`duration`)", "matching", "kesto_walk", "engine")
    row("`kesto scan`, whole process", "matching", "kesto", "engine", "kesto", "kesto")
    row("engine alone", "none matching", "engine_clean", found_key="engine_clean")
    row("`kesto scan`, its walk (`duration`)", "none matching", "kesto_clean_walk", "engine_clean")
    row("`kesto scan`, whole process", "none matching", "kesto_clean", "engine_clean", "kesto_clean", "kesto_clean")
    row("`yara -r` (default threads)", "matching", "yara", "engine", "yara", "yara")
    row("`yara -r -p 1`", "matching", "yara1", "engine")
    row(f"`clamscan -r`, raw (start-up {med['clam_start']:.1f} s included)", "matching", "clamscan", "engine",
        "clamscan", "clamscan")
    print()
    print("| `kesto scan` over small files | Peak RSS | Seconds |")
    print("|---:|---:|---:|")
    for count, peak, secs in memory:
        print(f"| {count:,} | {peak / 1024:.1f} MiB | {secs:.2f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The signature engine benchmark: one run, one table.

Builds two corpora outside the repository (a generated one of mixed file sizes and a copy
of real files from /usr/lib and /usr/share), writes the same rules for four consumers (the
engine's definitions JSON, a YARA rule, a ClamAV body and hash database), and measures in
one run, interleaved over the same page-cached files:

  sha256        open, read 64 KiB at a time, SHA-256, close: the limit (one thread)
  sha256-checked  the same plus the metadata calls the engine must make for every file
  engine        the engine file by file on the calling thread (ScanContext)
  engine-queue  the engine as a scan run drives it (ScanQueue: one file per worker, one
                worker per core, results in order)
  yara -p 1/2   the same hex strings in one rule with "any of them"
  clamscan      the same body signatures (.ndb) and SHA-256 signatures (.hsb) as its only
                database, with its file-type parsers off (raw content, like the engine)

and the build time at the rule cap (engine_build_bench). Prints the README table.

  python3 bench/engine/run.py --build build-engine-rel [--work /tmp/kesto-bench]
"""

import argparse
import hashlib
import json
import os
import random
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


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------
# Corpora


def generated_sizes(rng, total):
    """Mixed sizes from 1 KiB to 64 MiB: many small files, most bytes in larger ones."""
    classes = [  # (share of bytes, low, high), sizes log-uniform within a class
        (0.12, 1 << 10, 64 << 10),
        (0.28, 64 << 10, 1 * MIB),
        (0.30, 1 * MIB, 16 * MIB),
        (0.30, 16 * MIB, 64 * MIB),
    ]
    sizes = [min(total, MAX_FILE)]  # the largest allowed file is in the corpus
    for share, low, high in classes:
        budget = int(total * share)
        while budget > 0:
            size = int(2 ** rng.uniform(low.bit_length() - 1, high.bit_length() - 1))
            sizes.append(size)
            budget -= size
    rng.shuffle(sizes)
    return sizes


def make_generated(root, total, seed=1):
    """Random content with patterns planted in some files; the patterns are kept in
    root + "-patterns.json"."""
    done = root + ".complete"
    if os.path.exists(done):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    rng = random.Random(seed)
    short = [rng.randbytes(rng.randint(8, 64)) for _ in range(PATTERNS)]
    long = [rng.randbytes(1024) for _ in range(PATTERNS)]
    sizes = generated_sizes(rng, total)
    log(f"generating {len(sizes)} files, {sum(sizes) / GIB:.2f} GiB, in {root}")
    for i, size in enumerate(sizes):
        directory = os.path.join(root, f"d{i // 500:03d}")
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, f"f{i:05d}.bin")
        content = bytearray()
        while len(content) < size:
            content += rng.randbytes(min(MIB, size - len(content)))
        # About 2% of files carry a short pattern and 2% a long one, a third of them
        # across a read boundary.
        for kind, patterns in (("short", short), ("long", long)):
            if rng.random() < 0.02:
                k = rng.randrange(len(patterns))
                p = patterns[k]
                if len(p) > size:
                    continue
                if size > READ + len(p) and rng.random() < 0.33:
                    boundary = READ * rng.randint(1, (size - len(p)) // READ)
                    at = max(0, min(size - len(p), boundary - rng.randint(1, len(p) - 1)))
                else:
                    at = rng.randint(0, size - len(p))
                content[at:at + len(p)] = p
        with open(path, "wb") as f:
            f.write(content)
    with open(root + "-patterns.json", "w") as f:
        json.dump({"short": [p.hex() for p in short], "long": [p.hex() for p in long]}, f)
    open(done, "w").close()


def make_real(root, total, seed=2):
    """A copy of ~1 GiB of regular files from /usr/lib and /usr/share, a seeded sample."""
    done = root + ".complete"
    if os.path.exists(done):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    candidates = []
    for top in ("/usr/lib", "/usr/share"):
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if not os.path.isfile(path) or os.path.islink(path) or st.st_size > MAX_FILE:
                    continue
                candidates.append((path, st.st_size))
    random.Random(seed).shuffle(candidates)
    copied = 0
    count = 0
    for path, size in candidates:
        if copied >= total:
            break
        target = os.path.join(root, path.lstrip("/"))
        try:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(path, target)
        except OSError:
            continue
        copied += size
        count += 1
    log(f"copied {count} real files, {copied / GIB:.2f} GiB, to {root}")
    open(done, "w").close()


def list_files(root):
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files.append(path)
    return files


# --------------------------------------------------------------------------------------
# Rules, written for the engine, YARA and ClamAV alike


def distinctive(b):
    """Signature authors avoid runs and filler; so does the sampler."""
    return len(set(b)) >= min(len(b) // 2, 16)


def real_patterns(build, work, files, rng, low, high):
    """Patterns cut from the files' own bytes at random places, kept only when they occur
    in at most two files (their own and perhaps one copy), as real signatures match only
    what they were written for: most files stay clean and are read to the end."""
    census = os.path.join(build, "bench", "engine", "engine_census")
    files_list = os.path.join(work, "census-files.txt")
    with open(files_list, "w") as f:
        f.write("\n".join(files) + "\n")
    sized = [(p, os.path.getsize(p)) for p in files]
    sized = [(p, s) for p, s in sized if s >= high]
    patterns = []
    while len(patterns) < PATTERNS:
        candidates = []
        while len(candidates) < 2 * (PATTERNS - len(patterns)):
            path, size = sized[rng.randrange(len(sized))]
            length = rng.randint(low, high)
            with open(path, "rb") as f:
                f.seek(rng.randrange(size - length + 1))
                b = f.read(length)
            if len(b) == length and b[0] != 0 and distinctive(b):
                candidates.append(b)
        hex_list = os.path.join(work, "census-patterns.txt")
        with open(hex_list, "w") as f:
            f.write("\n".join(c.hex() for c in candidates) + "\n")
        out = subprocess.run([census, "--patterns", hex_list, "--files", files_list], check=True,
                             capture_output=True, text=True)
        counts = [int(x) for x in out.stdout.split()]
        patterns += [c for c, n in zip(candidates, counts) if n <= 2]
    return patterns[:PATTERNS]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def write_rules(out, patterns, files, rng):
    """1,024 pattern rules and 8,976 digest rules: digests of about 1% of the files, the
    rest random. Pattern rule IDs start with "p", digest rule IDs with "d"."""
    os.makedirs(out, exist_ok=True)
    # Empty files are left out: clamscan does not take a size of 0 in a hash signature.
    listed = rng.sample([p for p in files if os.path.getsize(p) > 0], max(1, len(files) // 100))
    digests = [(sha256_file(p), os.path.getsize(p)) for p in listed]
    while len(digests) < DIGEST_RULES:
        digests.append((rng.randbytes(32).hex(), rng.randint(1, 1 << 20)))

    rules = []
    # The pattern rules spread through the list, as definitions would mix them.
    di = 0
    for i in range(PATTERNS):
        rules.append({"id": f"p{i}", "name": f"Bench.Pattern.{i}", "hex": patterns[i].hex()})
        for _ in range(DIGEST_RULES // PATTERNS + (1 if i < DIGEST_RULES % PATTERNS else 0)):
            d, _size = digests[di]
            rules.append({"id": f"d{di}", "name": f"Bench.Digest.{di}", "sha256": d})
            di += 1
    assert len(rules) == 10_000, len(rules)
    defs = {"sequence": 1, "created_at": "2025-01-01T00:00:00Z", "expires_at": "2035-01-01T00:00:00Z",
            "rules": rules}
    with open(os.path.join(out, "definitions.json"), "w") as f:
        json.dump(defs, f)

    with open(os.path.join(out, "rules.yar"), "w") as f:
        f.write("rule bench_patterns\n{\n  strings:\n")
        for i, p in enumerate(patterns):
            f.write(f"    $p{i} = {{ {' '.join(f'{b:02x}' for b in p)} }}\n")
        f.write("  condition:\n    any of them\n}\n")

    clam = os.path.join(out, "clamav")
    os.makedirs(clam, exist_ok=True)
    with open(os.path.join(clam, "kesto.ndb"), "w") as f:
        for i, p in enumerate(patterns):
            f.write(f"Bench.Pattern.{i}:0:*:{p.hex()}\n")
    with open(os.path.join(clam, "kesto.hsb"), "w") as f:
        for i, (d, size) in enumerate(digests):
            f.write(f"{d}:{size}:Bench.Digest.{i}\n")


# --------------------------------------------------------------------------------------
# Measurements


# Every measured command runs in its own session, and so in its own scheduling group on
# kernels that group by session (autogroup), with that group's weight raised: on a machine
# that other work shares, its threads then get the cores as on an idle machine, the same
# for every scanner. Off with --no-boost, or when the kernel refuses.
BOOST = ["setsid", "sh", "-c", 'echo -20 > /proc/self/autogroup 2>/dev/null; exec "$@"', "sh"]
boost = True


def boosted(cmd):
    return BOOST + cmd if boost else cmd


def run_json(cmd):
    out = subprocess.run(boosted(cmd), check=True, capture_output=True, text=True)
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def timed(cmd, stdout_path):
    start = time.perf_counter()
    with open(stdout_path, "w") as out:
        proc = subprocess.run(boosted(cmd), stdout=out, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if proc.returncode not in (0, 1):  # 1: something matched
        raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr[-2000:]}")
    return seconds


def count_lines(path, needle=None):
    with open(path, errors="replace") as f:
        return sum(1 for line in f if needle is None or needle in line)


CLAMSCAN_RAW = ["--no-summary", "--infected", "--max-filesize=128M", "--max-scansize=128M",
                "--scan-archive=no", "--scan-pe=no", "--scan-elf=no", "--scan-ole2=no", "--scan-pdf=no",
                "--scan-swf=no", "--scan-html=no", "--scan-xmldocs=no", "--scan-hwp3=no",
                "--scan-onenote=no", "--scan-mail=no", "--scan-image=no", "--scan-image-fuzzy-hash=no",
                "--heuristic-alerts=no", "--phishing-sigs=no", "--phishing-scan-urls=no", "--bytecode=no"]


def measure(build, corpus_name, files_list, total_bytes, rules_dir, repeat, tools):
    tp = os.path.join(build, "bench", "engine", "engine_throughput")
    defs = os.path.join(rules_dir, "definitions.json")
    row = {"corpus": corpus_name, "rules": os.path.basename(rules_dir), "bytes": total_bytes}

    engine = run_json([tp, "--mode", "engine", "--files", files_list, "--defs", defs, "--repeat", str(repeat)])
    queue = run_json([tp, "--mode", "engine-queue", "--files", files_list, "--defs", defs, "--repeat", str(repeat)])
    sha = run_json([tp, "--mode", "sha256", "--files", files_list, "--repeat", str(repeat)])
    checked = run_json([tp, "--mode", "sha256-checked", "--files", files_list, "--repeat", str(repeat)])
    row["engine"] = engine
    row["engine_queue"] = queue
    row["sha256"] = sha
    row["sha256_checked"] = checked
    log(f"  engine {mbps(total_bytes, med(engine)):.0f} MB/s, queue {mbps(total_bytes, med(queue)):.0f},"
        f" sha256 {mbps(total_bytes, med(sha)):.0f}")

    if tools:
        scratch = os.path.join(rules_dir, "out")
        os.makedirs(scratch, exist_ok=True)
        for threads in (1, 2):
            out = os.path.join(scratch, f"yara{threads}.txt")
            secs = timed(["yara", "-w", "-f", "-p", str(threads), "--scan-list",
                          os.path.join(rules_dir, "rules.yar"), files_list], out)
            row[f"yara{threads}"] = {"seconds": secs, "detected": count_lines(out)}
            log(f"  yara -p {threads}: {mbps(total_bytes, secs):.0f} MB/s")
        empty_list = os.path.join(scratch, "empty.txt")
        open(empty_list, "w").close()
        db = os.path.join(rules_dir, "clamav")
        startup = timed(["clamscan", "-d", db, f"--file-list={empty_list}"] + CLAMSCAN_RAW,
                        os.path.join(scratch, "clam-empty.txt"))
        out = os.path.join(scratch, "clamscan.txt")
        secs = timed(["clamscan", "-d", db, f"--file-list={files_list}"] + CLAMSCAN_RAW, out)
        row["clamscan"] = {"seconds": secs, "startup": startup, "detected": count_lines(out, " FOUND")}
        log(f"  clamscan: {mbps(total_bytes, secs - startup):.0f} MB/s (+{startup:.1f} s start-up)")
    return row


def med(runs):
    return statistics.median(r["seconds"] for r in runs)


def mbps(total, seconds):
    return total / seconds / 1e6


def build_times(build):
    exe = os.path.join(build, "bench", "engine", "engine_build_bench")
    out = subprocess.run(boosted([exe, "--benchmark_format=json"]), check=True, capture_output=True, text=True)
    result = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        name = b["name"].split("/min_time")[0]
        result[name] = {"real_ms": b["real_time"], "cpu_ms": b["cpu_time"]}
    return result


# --------------------------------------------------------------------------------------
# Report


def table(rows, builds, meta):
    lines = []
    lines.append(f"Run: {meta['date']}, {meta['cpu']}, {meta['cores']} cores, load average "
                 f"{meta['load_before']} before and {meta['load_after']} after.")
    lines.append("")
    lines.append("| Corpus | Patterns | Files | GB | Reading + SHA-256 MB/s | Engine, one file per core MB/s "
                 "| **Engine / reading + SHA-256** | Engine file by file, one thread | Reading + SHA-256 with "
                 "the file checks | YARA -p 1 | YARA -p 2 | clamscan | Detected: engine "
                 "(pattern + digest) / YARA / clamscan |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in rows:
        total = r["bytes"]
        sha = mbps(total, med(r["sha256"]))
        eng = mbps(total, med(r["engine"]))
        queued = mbps(total, med(r["engine_queue"]))
        chk = mbps(total, med(r["sha256_checked"]))
        e0 = r["engine"][0]
        cells = [r["corpus"], r["rules"], f"{e0['files']:,}", f"{total / 1e9:.2f}", f"{sha:.0f}", f"{queued:.0f}",
                 f"**{queued / sha * 100:.0f}%**", f"{eng:.0f} ({eng / sha * 100:.0f}%)",
                 f"{chk:.0f} ({chk / sha * 100:.0f}%)"]
        if "yara1" in r:
            y1 = mbps(total, r["yara1"]["seconds"])
            y2 = mbps(total, r["yara2"]["seconds"])
            c = r["clamscan"]
            cm = mbps(total, c["seconds"] - c["startup"])
            cells += [f"{y1:.0f} ({y1 / sha * 100:.0f}%)", f"{y2:.0f}", f"{cm:.0f} ({cm / sha * 100:.0f}%)",
                      f"{e0['by_pattern'] + e0['by_digest']:,} ({e0['by_pattern']:,} + {e0['by_digest']:,}) / "
                      f"{r['yara1']['detected']:,} / {c['detected']:,}"]
        else:
            cells += ["", "", "", f"{e0['by_pattern'] + e0['by_digest']:,}"]
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("| Build and memory | Measured | Target |")
    lines.append("|---|---:|---:|")
    names = {
        "BM_New/patterns_8_64": "New, 10,000 rules, 1,024 patterns of 8..64 bytes",
        "BM_New/patterns_8_64_zero_led": "New, the same with one pattern led by 0x00 (escaped expressions)",
        "BM_New/patterns_1024": "New, 10,000 rules, 1,024 patterns of 1,024 bytes",
        "BM_New/patterns_1024_zero_led": "New, the same with one pattern led by 0x00",
        "BM_Validate": "Validate (rule checks only), 10,000 rules",
    }
    for key, label in names.items():
        if key in builds:
            b = builds[key]
            target = "< 200 ms" if key == "BM_New/patterns_8_64" else ""
            lines.append(f"| {label} | {b['real_ms']:.1f} ms ({b['cpu_ms']:.1f} ms CPU) | {target} |")
    for r in rows:
        cold = min(e["build_ms"] for e in r["engine"])
        lines.append(f"| New, first build in a fresh process, {r['corpus']} rules with {r['rules']} patterns "
                     f"(fastest of the throughput runs) | {cold:.0f} ms | |")
    growth = max(max(e["peak_kib"] - e["rss_before_kib"] for e in r["engine"] + r["engine_queue"]) for r in rows)
    lines.append(f"| Resident memory of scanning beyond the built engine (peak, all runs) | "
                 f"{growth / 1024:.1f} MiB | < 64 MiB |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="Release build directory")
    ap.add_argument("--work", default="/tmp/kesto-bench", help="where corpora and rules go")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--gib", type=float, default=1.0, help="size of each corpus")
    ap.add_argument("--no-tools", action="store_true", help="skip YARA and clamscan")
    ap.add_argument("--only", default="", help="comma-separated corpus/rules names to run")
    ap.add_argument("--prepare-only", action="store_true", help="build corpora and rules, measure nothing")
    ap.add_argument("--no-boost", action="store_true", help="run the measured commands at normal priority")
    args = ap.parse_args()
    global boost
    boost = not args.no_boost
    for tool in ("yara", "clamscan"):
        if not args.no_tools and shutil.which(tool) is None:
            sys.exit(f"{tool} not found (apt-get install -y yara clamav), or pass --no-tools")

    gen_root = os.path.join(args.work, "generated")
    real_root = os.path.join(args.work, "real")
    make_generated(gen_root, int(args.gib * GIB))
    make_real(real_root, int(args.gib * GIB))
    tp = os.path.join(args.build, "bench", "engine", "engine_throughput")

    # Prepare every rule set first (the census reads the whole real corpus), then measure.
    plan = []
    for corpus_name, root in (("generated", gen_root), ("real", real_root)):
        files = list_files(root)
        files_list = os.path.join(args.work, f"{corpus_name}-files.txt")
        with open(files_list, "w") as f:
            f.write("\n".join(files) + "\n")
        total = sum(os.path.getsize(p) for p in files)
        for set_name, low, high in (("8..64 B", 8, 64), ("1,024 B", 1024, 1024)):
            name = f"{corpus_name}/{set_name}"
            if args.only and name not in args.only.split(","):
                continue
            rules_dir = os.path.join(args.work, "rules", f"{corpus_name}-{high}")
            if not os.path.exists(os.path.join(rules_dir, "definitions.json")):
                if corpus_name == "generated":
                    with open(gen_root + "-patterns.json") as f:
                        planted = json.load(f)
                    patterns = [bytes.fromhex(h) for h in planted["short" if high == 64 else "long"]]
                else:
                    patterns = real_patterns(args.build, args.work, files, random.Random(high), low, high)
                log(f"writing rules for {name}")
                write_rules(rules_dir, patterns, files, random.Random(name))
            plan.append((corpus_name, set_name, files_list, len(files), total, rules_dir))
    if args.prepare_only:
        return

    meta = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "cores": os.cpu_count(),
            "load_before": "%.2f" % os.getloadavg()[0], "boost": boost}
    with open("/proc/cpuinfo") as f:
        meta["cpu"] = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")

    rows = []
    warmed = set()
    for corpus_name, set_name, files_list, count, total, rules_dir in plan:
        if files_list not in warmed:  # one pass to bring the corpus into the page cache
            run_json([tp, "--mode", "sha256", "--files", files_list, "--repeat", "1"])
            warmed.add(files_list)
        log(f"{corpus_name}/{set_name}: {count} files, {total / 1e9:.2f} GB")
        row = measure(args.build, corpus_name, files_list, total, rules_dir, args.repeat, not args.no_tools)
        row["rules"] = set_name
        rows.append(row)

    builds = build_times(args.build)
    meta["load_after"] = "%.2f" % os.getloadavg()[0]
    with open(os.path.join(args.work, "results.json"), "w") as f:
        json.dump({"meta": meta, "rows": rows, "builds": builds}, f, indent=1)
    print(table(rows, builds, meta))


if __name__ == "__main__":
    main()

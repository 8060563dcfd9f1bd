#!/usr/bin/python3
"""read_bench.py: times the drawlog reader against its peers on three generated drawlogs.

    /usr/bin/python3 bench/read_bench.py --tool build-bench/bench/read_bench [--repeat 3] [--keep DIR]
                                         [--no-compressed]

Generates 100x100x2000 "%f", 1000x1000x20 "%f", 100x100x300 "%.17g" (C codes' doubles),
100x100x300 "%.18e" (numpy.savetxt's default) and 100x100x2000 small-integer (0-3) drawlogs in a
temporary folder, then runs every reader in a child process of its own on one core (best of
--repeat rounds, each round running every reader once, in turn; peak memory is the child's own
high-water resident set, VmHWM; user and system seconds and minor faults from getrusage of the
child; ours' seconds leave out the pass that sums each frame's values for the check, which the
plain loops make as they convert): mtx_read_datos frame by frame, the plain
read()+fast_float::from_chars loop written the usual way (from_chars stops by itself), the same
loop finding each token's end first, an fscanf("%f") loop, and numpy.loadtxt and pandas.read_csv
when this Python has them. Frames of 100,000 values or more are also read by ours on 8 cores
(QUADREL_THREADS=8), and the 100x100 logs by mtx_read_frames 32 frames a call on 8 cores (small
frames read together on threads). Prints the machine's cores, MB/s, frames/s, values/s and peak memory per
reader, the ratios of ours to the usual loop, fscanf, numpy and pandas, the threaded rate against
the one-core rate, and whether every C reader read the very same values. Beside the threaded row,
as many one-core readers as its threads run at once, each on a core of its own: their rate against
one alone is what the machine gives independent work, the ceiling of the threaded row.
Goals: "%f" logs >= 2x the usual loop and >= 18x fscanf, "%.17g" and "%.18e" logs >= 1.5x the
usual loop, small integers >= 3x the usual loop; on 8 cores >= 5x one core; ours' system time,
summed over the rounds, no more than the usual loop's.

Then the first and the last drawlog compressed with gzip -6, zstd -3 and xz -1 (the compressors
must be installed): ours on the plain file and on each compressed one, zlib's inflate alone on
the .gz, a zcat | fscanf("%f") pipe and numpy.loadtxt on the .gz. These rows run on two cores
(the decoding thread beside the scanner, zcat beside fscanf); rates are per decompressed byte.
Goals, as ratios: ours on .zst >= 0.90 of ours on the plain file; ours on .gz >= 0.90 of
inflate alone.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

LOGS = [  # name, rows, columns, frames, kind, goals (ours / plain usual loop, ours / fscanf; 0: none)
    ("100x100x2000 %f", 100, 100, 2000, "fixed", 2.0, 18.0),
    ("1000x1000x20 %f", 1000, 1000, 20, "fixed", 2.0, 18.0),
    ("100x100x300 %.17g", 100, 100, 300, "g17", 1.5, 0.0),
    ("100x100x300 %.18e", 100, 100, 300, "e18", 1.5, 0.0),
    ("100x100x2000 ints 0-3", 100, 100, 2000, "small", 3.0, 10.0),
]

# Small frames read together on threads: mtx_read_frames asked for this many a call.
FRAMES_A_CALL = 32

PY_READER = r"""
import resource, sys, time
kind, path, cols = sys.argv[1], sys.argv[2], int(sys.argv[3])
t0 = time.perf_counter()
if kind == "numpy":
    import numpy
    a = numpy.loadtxt(path, dtype=numpy.float32)
    n = a.size
else:
    import pandas
    a = pandas.read_csv(path, sep=r"\s+", engine="c", header=None, dtype="float32")
    n = a.size
t1 = time.perf_counter()
kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        kb = int(line.split()[1])
print("values=%d frames=0 seconds=%.6f maxrss_kb=%d sum=-" % (n, t1 - t0, kb))
"""


def parse(line):
    out = {}
    for item in line.split():
        k, _, v = item.partition("=")
        out[k] = v
    return out


def run(cmd, env=None):
    """Runs one reader; its line's fields, plus the child's user and system seconds (getrusage)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       env=dict(os.environ, **env) if env else None)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    lines = r.stdout.strip().splitlines()
    out = parse(lines[-1]) if lines else {}
    out["user"] = after.ru_utime - before.ru_utime
    out["sys"] = after.ru_stime - before.ru_stime
    out["minflt"] = after.ru_minflt - before.ru_minflt
    return out


def best_of(cmd, repeat, env=None):
    runs = [run(cmd, env) for _ in range(repeat)]
    best = min(runs, key=lambda r: float(r["seconds"]))
    best["maxrss_kb"] = str(max(int(r["maxrss_kb"]) for r in runs))
    return best


def at_once(cmd, cores, repeat, env=None):
    """Runs one copy of a reader on each of `cores` at the same time (each pinned to its core);
    the seconds of the slowest copy, best of `repeat` rounds."""
    best = None
    for _ in range(repeat):
        procs = [subprocess.Popen(["taskset", "-c", str(c)] + cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=dict(os.environ, **env) if env else None) for c in cores]
        slowest = 0.0
        for p in procs:
            out, err = p.communicate()
            if p.returncode != 0:
                raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), p.returncode, err.strip()))
            slowest = max(slowest, float(parse(out.strip().splitlines()[-1])["seconds"]))
        best = slowest if best is None else min(best, slowest)
    return best


COMPRESSORS = [  # suffix, command writing the compressed file on standard output
    (".gz", ["gzip", "-6", "-c"]),
    (".zst", ["zstd", "-3", "-q", "-c"]),
    (".xz", ["xz", "-1", "-T1", "-c"]),
]


def compressed_rows(tool, path, rows, cols, repeat, taskset2, pythons, summary):
    """The compressed rows of one drawlog; appends (name, ratio, goal) pairs to summary."""
    size = os.path.getsize(path)
    files = {"": path}
    for suffix, cmd in COMPRESSORS:
        if not shutil.which(cmd[0]):
            print("  %s not installed: the %s row is left out" % (cmd[0], suffix))
            continue
        out = path + suffix
        if not os.path.exists(out):
            with open(out, "wb") as f:
                subprocess.run(cmd + [path], stdout=f, check=True)
        files[suffix] = out
    print()
    print("%s compressed: %s (best of %d, two cores; MB/s of decompressed bytes)"
          % (os.path.basename(path), ", ".join("%s %.1f MB" % (k or "plain", os.path.getsize(v) / 1e6)
                                               for k, v in files.items()), repeat))
    print("  %-24s %10s %12s %14s %12s" % ("reader", "MB/s", "frames/s", "values/s", "peak KiB"))
    readers = [("ours, plain", [tool, "ours", path, str(rows), str(cols)])]
    readers += [("ours, " + k, [tool, "ours", v, str(rows), str(cols)]) for k, v in files.items() if k]
    if ".gz" in files:
        readers += [("inflate alone, .gz", [tool, "inflate", files[".gz"]])]
        if shutil.which("zcat"):
            readers += [("zcat | fscanf %f, .gz", [tool, "zcat_fscanf", files[".gz"]])]
        if "numpy" in pythons:
            readers += [("numpy.loadtxt, .gz", [sys.executable, "-c", PY_READER, "numpy", files[".gz"], str(cols)])]
    res = {}
    for label, cmd in readers:
        r = best_of(taskset2 + cmd, repeat)
        res[label] = r
        s = float(r["seconds"])
        values = 0 if label.startswith("inflate") else int(r["values"])  # inflate counts bytes, not values
        print("  %-24s %10.1f %12s %14s %12s" % (label, size / 1e6 / s,
                                                 "%.1f" % (values / (rows * cols) / s) if values else "-",
                                                 "%.3e" % (values / s) if values else "-", r["maxrss_kb"]))
    sums = {res[l]["sum"] for l in res if res[l]["sum"] != "-"}
    counts = {int(res[l]["values"]) for l in res if not l.startswith("inflate")}
    plain = float(res["ours, plain"]["seconds"])
    line = []
    if "ours, .zst" in res:
        r = plain / float(res["ours, .zst"]["seconds"])
        line.append("ours .zst / ours plain: %.2fx (goal 0.90x)" % r)
        summary.append((os.path.basename(path) + " .zst / plain", r, 0.90))
    if "ours, .gz" in res:
        inflated = int(res["inflate alone, .gz"]["values"])
        if inflated != size:
            print("  inflate alone decoded %d bytes, not %d" % (inflated, size))
        r = float(res["inflate alone, .gz"]["seconds"]) / float(res["ours, .gz"]["seconds"])
        line.append("ours .gz / inflate alone: %.2fx (goal 0.90x)" % r)
        summary.append((os.path.basename(path) + " .gz / inflate", r, 0.90))
        if "zcat | fscanf %f, .gz" in res:
            line.append("ours .gz / zcat|fscanf: %.2fx" % (float(res["zcat | fscanf %f, .gz"]["seconds"])
                                                           / float(res["ours, .gz"]["seconds"])))
        if "numpy.loadtxt, .gz" in res:
            line.append("ours .gz / numpy .gz: %.2fx" % (float(res["numpy.loadtxt, .gz"]["seconds"])
                                                         / float(res["ours, .gz"]["seconds"])))
    print("  " + "   ".join(line) + "   same values: %s" % ("yes" if len(sums) == 1 and len(counts) == 1 else "NO"))


def have_python_module(name):
    r = subprocess.run([sys.executable, "-c", "import " + name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the built read_bench program")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", help="generate the logs here and keep them")
    ap.add_argument("--no-compressed", dest="compressed", action="store_false",
                    help="leave out the compressed rows")
    args = ap.parse_args()

    tool = os.path.abspath(args.tool)
    work = args.keep or tempfile.mkdtemp(prefix="quadrel-read-bench-")
    os.makedirs(work, exist_ok=True)
    pythons = [m for m in ("numpy", "pandas") if have_python_module(m)]
    taskset = ["taskset", "-c", str(sorted(os.sched_getaffinity(0))[0])] if shutil.which("taskset") else []
    if not pythons:
        print("numpy / pandas not installed: their rows are left out")
    summary = []
    cpus = sorted(os.sched_getaffinity(0))
    taskset2 = (["taskset", "-c", ",".join(str(c) for c in cpus[:2])]
                if shutil.which("taskset") and len(cpus) >= 2 else [])
    compressed_summary = []
    cores = os.cpu_count() or 1
    many = cpus[:8]
    taskset8 = (["taskset", "-c", ",".join(str(c) for c in many)] if shutil.which("taskset") else [])
    print("machine: %d cores (%d usable here); one-core rows run on core %d, the threaded row on %d of them"
          % (cores, len(cpus), cpus[0], len(many)))
    one = {"QUADREL_THREADS": "1"}
    try:
        for name, rows, cols, frames, kind, goal_usual, goal_fscanf in LOGS:
            path = os.path.join(work, "%s_%dx%dx%d.drw" % (kind, rows, cols, frames))
            if not os.path.exists(path):
                run([tool, "gen", path, str(rows), str(cols), str(frames), kind, "1"])
            size = os.path.getsize(path)
            readers = [
                ("ours (mtx_read_datos)", [tool, "ours", path, str(rows), str(cols)]),
                ("ours, lines watched", [tool, "ours_watched", path, str(rows), str(cols)]),
                ("plain loop, usual", [tool, "fastfloat_usual", path]),
                ("plain loop, 3 passes", [tool, "fastfloat", path]),
                ("fscanf %f loop", [tool, "fscanf", path]),
            ]
            readers += [("numpy.loadtxt" if m == "numpy" else "pandas.read_csv",
                         [sys.executable, "-c", PY_READER, m, path, str(cols)]) for m in pythons]
            print()
            print("%s: %.1f MB, %d values per frame, %d frames (best of %d, one core)"
                  % (name, size / 1e6, rows * cols, frames, args.repeat))
            print("  %-24s %10s %12s %14s %12s %8s %8s %10s" % ("reader", "MB/s", "frames/s", "values/s", "peak KiB",
                                                              "user s", "sys s", "minflt"))
            def taskset_of(label):
                return taskset8 if "threads" in label else taskset

            # Every reader once a round, the rounds in turn, the best round of each kept: a slow
            # moment of the shared machine falls on every reader alike, not on one reader's runs.
            jobs = [(label, cmd, one if label.startswith("ours") else None) for label, cmd in readers]
            threaded = rows * cols >= 100000 and len(many) > 1
            if threaded:
                jobs.append(("ours, %d threads" % len(many), readers[0][1], {"QUADREL_THREADS": str(len(many))}))
            together = rows * cols < 100000 and len(many) > 1
            together_label = "ours x%d, %d threads" % (FRAMES_A_CALL, len(many))
            if together:
                jobs.append((together_label, [tool, "ours_frames", path, str(rows), str(cols), str(FRAMES_A_CALL)],
                             {"QUADREL_THREADS": str(len(many))}))
            # The file is read once first, untimed: the kernel may have dropped some of its pages
            # from the page cache (a proactive reclaim of cold pages runs on some machines), and
            # the first reader of the first round would otherwise read them from the disk.
            with open(path, "rb") as warm:
                while warm.read(1 << 22):
                    pass
            runs = {label: [] for label, _, _ in jobs}
            for _ in range(args.repeat):
                for label, cmd, env in jobs:
                    runs[label].append(run(taskset_of(label) + cmd, env))
            res = {}
            for label, _, _ in jobs:
                r = min(runs[label], key=lambda x: float(x["seconds"]))
                r["maxrss_kb"] = str(max(int(x["maxrss_kb"]) for x in runs[label]))
                res[label] = r
                s = float(r["seconds"])
                values = int(r["values"])
                print("  %-24s %10.1f %12.1f %14.3e %12s %8.3f %8.3f %10d"
                      % (label, size / 1e6 / s, values / (rows * cols) / s, values / s, r["maxrss_kb"],
                         r["user"], r["sys"], r["minflt"]))
            sums = {res[l]["sum"] for l in res if res[l]["sum"] != "-"}
            counts = {int(res[l]["values"]) for l in res}
            ours = float(res["ours (mtx_read_datos)"]["seconds"])
            r_usual = float(res["plain loop, usual"]["seconds"]) / ours
            r_fs = float(res["fscanf %f loop"]["seconds"]) / ours
            line = ["ours / plain usual: %.2fx (goal %gx)" % (r_usual, goal_usual),
                    "ours / fscanf: %.2fx" % r_fs + (" (goal %.0fx)" % goal_fscanf if goal_fscanf else "")]
            for label in ("numpy.loadtxt", "pandas.read_csv"):
                if label in res:
                    line.append("ours / %s: %.1fx" % (label.split(".")[0], float(res[label]["seconds"]) / ours))
            print("  " + "   ".join(line) + "   same values: %s" % ("yes" if len(sums) == 1 and len(counts) == 1 else "NO"))
            # Playback reads with a shape: the lines' counts and the watch for frames that shift.
            print("  ours with the lines watched / ours: %.3fx time (the watch's cost on clean data)"
                  % (float(res["ours, lines watched"]["seconds"]) / ours))
            # The kernel counts system time by the clock tick it falls in: one run's few
            # milliseconds are mostly noise, so the goal is judged on the sum over the rounds.
            sys_ours = sum(x["sys"] for x in runs["ours (mtx_read_datos)"])
            sys_usual = sum(x["sys"] for x in runs["plain loop, usual"])
            print("  system time over the %d rounds, ours / plain usual: %.3fs / %.3fs (goal: no more)"
                  % (args.repeat, sys_ours, sys_usual))
            summary.append((name + ", ours / plain usual", r_usual, goal_usual))
            summary.append((name + ", ours / fscanf", r_fs, goal_fscanf))
            if threaded:
                r_t = ours / float(res["ours, %d threads" % len(many)]["seconds"])
                print("  ours on %d threads / ours on one core: %.2fx (goal 5x on 8 cores)" % (len(many), r_t))
                summary.append((name + ", %d threads / one core" % len(many), r_t, 5.0))
            if threaded and shutil.which("taskset"):
                # What the machine itself gives: as many one-core readers as the threads, each on
                # a core of its own, reading at once; their values a second against one alone.
                # Threads that share one frame cannot do better than these independent copies.
                slowest = at_once(readers[0][1], many, args.repeat, one)
                r_c = len(many) * ours / slowest
                print("  %d one-core readers at once, each on its own core / one alone: %.2fx "
                      "(the machine's ceiling for the threaded row)" % (len(many), r_c))
                summary.append((name + ", %d one-core readers at once / one" % len(many), r_c, 0.0))

            if together:
                r_f = ours / float(res[together_label]["seconds"])
                print("  ours x%d (mtx_read_frames, %d frames a call) on %d threads / ours on one core: %.2fx"
                      % (FRAMES_A_CALL, FRAMES_A_CALL, len(many), r_f))
                summary.append((name + ", %d frames a call, %d threads / one core" % (FRAMES_A_CALL, len(many)),
                                r_f, 0.0))

            if kind == "fixed" and rows == 100:
                # Peak memory does not grow with the number of frames read.
                few = run(taskset + [tool, "ours", path, str(rows), str(cols), str(frames // 100)])
                print("  peak memory, ours: %s KiB after %d frames, %s KiB after %d frames "
                      "(one frame is %d KiB, the stream block 256 KiB)"
                      % (few["maxrss_kb"], frames // 100, res["ours (mtx_read_datos)"]["maxrss_kb"], frames,
                         rows * cols * 4 // 1024))
            if args.compressed and (name, rows, cols, frames, kind) in (LOGS[0][:5], LOGS[-1][:5]):
                compressed_rows(tool, path, rows, cols, args.repeat, taskset2, pythons, compressed_summary)
        print()
        print("summary (%d cores):" % cores)
        for name, r, goal in summary:
            if goal:
                print("  %-48s %7.2fx %s (goal %gx)" % (name, r, "ok" if r >= goal else "below", goal))
            else:
                print("  %-48s %7.2fx" % (name, r))
        if compressed_summary:
            print("summary, compressed (rate per decompressed byte against the peer):")
            for name, r, goal in compressed_summary:
                print("  %-40s %6.2fx %s (goal %.2fx)" % (name, r, "ok" if r >= goal else "below", goal))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

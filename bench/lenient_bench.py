#!/usr/bin/env python3
# lenient_bench.py: --lenient's reading of other programs' number forms (numpy's CSV in "%.18e"
# and "%f", Fortran's D exponent) on 1, 2 and 8 threads against 1 thread, and against the same
# values space-separated read strictly, on one core. Run by bench/run-lenient-bench.
# Usage: lenient_bench.py --tool BUILD/bench/lenient_bench [--old OLD/bench/lenient_bench]
#        [--frames N] [--repeat N] [--keep DIR]
# Each row is the best of --repeat rounds, every reader once a round. "ceiling" beside a thread
# count is what that many one-thread readers give at once, each on its own core, against one
# alone: the most any threads could give on this machine now.
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROWS, COLS, WANT = 100, 400, 16  # numpy.savetxt's frames, read as the viewer reads small frames
FORMS = [  # (lenient form, its space-separated peer read strictly)
    ("csv_e18", "space_e18"),
    ("csv_f", "space_f"),
    ("fortran", "space_e18"),
]
THREADS = [1, 2, 8]


def run(tool, path, threads, lenient, cpus=None):
    env = dict(os.environ, QUADREL_THREADS=str(threads))
    pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    p = subprocess.Popen([tool, "read", path, str(ROWS), str(COLS), str(WANT), "1" if lenient else "0"],
                         env=env, stdout=subprocess.PIPE, text=True, preexec_fn=pre)
    return p


def result(p):
    out, _ = p.communicate()
    if p.returncode != 0:
        sys.exit("lenient_bench: a reader failed")
    fields = dict(kv.split("=") for kv in out.split())
    return float(fields["seconds"]), fields["sum"], int(fields["values"])


def timed(tool, path, threads, lenient, cpus=None):
    return result(run(tool, path, threads, lenient, cpus))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--old", help="an earlier build's lenient_bench, timed in turn beside ours")
    ap.add_argument("--frames", type=int, default=150)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep")
    a = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 8:
        print(f"note: {len(cpus)} processors: the 8-thread rows share them")
    one = {cpus[0]}
    work = a.keep or tempfile.mkdtemp(prefix="lenient-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        paths = {}
        for form in sorted({f for pair in FORMS for f in pair}):
            paths[form] = os.path.join(work, form + ".drw")
            if not os.path.exists(paths[form]):
                subprocess.run([a.tool, "gen", paths[form], str(ROWS), str(COLS), str(a.frames), form, "7"], check=True)
        tools = [("ours", a.tool)] + ([("old", a.old)] if a.old else [])
        best = {}
        sums = {}

        def note(key, secs, s):
            best[key] = min(best.get(key, secs), secs)
            sums.setdefault(key[1], set()).add(s)

        for _ in range(a.repeat):
            for name, tool in tools:
                for form, peer in FORMS:
                    for t in THREADS:
                        secs, s, _ = timed(tool, paths[form], t, True)
                        note((name, form, "lenient", t), secs, s)
                    secs, s, _ = timed(tool, paths[form], 1, True, one)
                    note((name, form, "lenient core", 1), secs, s)
                    secs, s, _ = timed(tool, paths[peer], 1, False, one)
                    note((name, peer, "strict core", 1), secs, s)
            for t in THREADS[1:]:
                # the ceiling: t one-thread readers at once, each on a core of its own
                for form, _ in FORMS:
                    ps = [run(a.tool, paths[form], 1, True, {cpus[k % len(cpus)]}) for k in range(t)]
                    secs = max(result(p)[0] for p in ps)
                    best[("ceiling", form, t)] = min(best.get(("ceiling", form, t), secs), secs)
        for form, s in sums.items():
            if len(s) != 1:
                sys.exit(f"lenient_bench: {form}: the readers read different values")
        for name, _ in tools:
            print(f"\n{name}: {ROWS} x {COLS} frames, {a.frames} of them, {WANT} a call (best of {a.repeat})")
            print(f"{'log':10} {'MB':>7} {'threads':>7} {'seconds':>8} {'MB/s':>7} {'vs 1 thread':>11} {'ceiling':>8}")
            for form, peer in FORMS:
                mb = os.path.getsize(paths[form]) / 1e6
                t1 = best[(name, form, "lenient", 1)]
                for t in THREADS:
                    secs = best[(name, form, "lenient", t)]
                    ceil = ""
                    if t > 1:  # ours alone against t copies of it at once: the machine's, for both builds
                        ceil = f"{t * best[('ours', form, 'lenient', 1)] / best[('ceiling', form, t)]:.2f}x"
                    print(f"{form:10} {mb:7.1f} {t:7} {secs:8.3f} {mb / secs:7.1f} {t1 / secs:10.2f}x {ceil:>8}")
            print(f"\n{name}: lenient against strict on one core (QUADREL_THREADS=1, pinned to cpu {cpus[0]})")
            print(f"{'lenient log':12} {'MB/s':>7} {'strict log':12} {'MB/s':>7} {'values/s lenient / strict':>26}")
            for form, peer in FORMS:
                lmb = os.path.getsize(paths[form]) / 1e6
                smb = os.path.getsize(paths[peer]) / 1e6
                ls = best[(name, form, "lenient core", 1)]
                ss = best[(name, peer, "strict core", 1)]
                print(f"{form:12} {lmb / ls:7.1f} {peer:12} {smb / ss:7.1f} {ss / ls:25.2f}x")
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

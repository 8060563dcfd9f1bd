#!/usr/bin/python3
"""frame_memory_bench.py: large frames read one after another, by this build and a peer build.

    /usr/bin/python3 bench/frame_memory_bench.py --tool BUILD/bench/read_bench --peer PEER/bench/read_bench
                                                 [--rows 4000] [--columns 4000] [--frames 6]
                                                 [--threads 1,8] [--repeat 3] [--keep DIR]

Writes one "%f" drawlog of FRAMES frames of ROWS x COLUMNS (read_bench gen; 4000 x 4000 x 6 is
about 1 GB), then reads it with `read_bench ours` (mtx_read_datos frame by frame, each frame
dropped before the next is read) of both builds on 1 and on 8 threads (QUADREL_THREADS), the two
builds in turn, round after round. Prints per build and thread count the best round's
milliseconds a frame and the child's minor page faults a frame (getrusage of the child), and the
ratios of this build to the peer: below 1.0 is fewer faults, less time. Beside each thread count
above 1, the speed-up over one thread of both builds and the machine's ceiling for it: as many
one-thread readings of this build at once, each on a processor of its own, against one alone.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def spawn(tool, path, rows, columns, threads, cpu=None):
    """A reading in a child of its own (on one processor when cpu is given): (pid, its output)."""
    env = dict(os.environ, QUADREL_THREADS=str(threads))
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.dup2(w, 1)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        os.execve(tool, [tool, "ours", path, str(rows), str(columns)], env)
    os.close(w)
    return pid, os.fdopen(r)


def collect(tool, child):
    """(seconds, frames, minor faults, checksum) of a spawned reading."""
    pid, out = child
    text = out.read()
    out.close()
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("frame_memory_bench: %s ended with status %d" % (tool, status))
    fields = dict(f.split("=", 1) for f in text.split())
    return float(fields["seconds"]), int(fields["frames"]), usage.ru_minflt, fields["sum"]


def run_counted(tool, path, rows, columns, threads):
    return collect(tool, spawn(tool, path, rows, columns, threads))


def ceiling(tool, path, rows, columns, n):
    """What n one-thread readings at once, each on a processor of its own, read against one
    alone (the better of two): the most n threads can give on this machine now."""
    cpus = sorted(os.sched_getaffinity(0))[:n]
    rate = lambda r: r[1] / r[0]
    alone = max(rate(collect(tool, spawn(tool, path, rows, columns, 1, cpus[0]))) for _ in range(2))
    children = [spawn(tool, path, rows, columns, 1, c) for c in cpus]
    together = [collect(tool, c) for c in children]
    return sum(rate(r) for r in together) / alone, len(cpus)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="this build's read_bench")
    ap.add_argument("--peer", required=True, help="the peer build's read_bench")
    ap.add_argument("--rows", type=int, default=4000)
    ap.add_argument("--columns", type=int, default=4000)
    ap.add_argument("--frames", type=int, default=6)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", help="folder for the drawlog, kept between runs")
    a = ap.parse_args()
    threads = [int(t) for t in a.threads.split(",")]

    folder = a.keep or tempfile.mkdtemp(prefix="quadrel-frame-memory-")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "%dx%dx%d.drw" % (a.rows, a.columns, a.frames))
    try:
        if not os.path.exists(path):
            subprocess.run([a.tool, "gen", path, str(a.rows), str(a.columns), str(a.frames), "fixed", "1"],
                           check=True)
        mb = os.path.getsize(path) / 1e6
        print("cores: %d; drawlog %d x %d x %d \"%%f\", %.0f MB; best of %d rounds" %
              (os.cpu_count(), a.rows, a.columns, a.frames, mb, a.repeat))
        builds = [("ours", a.tool), ("peer", a.peer)]
        best = {}
        sums = {}
        for _ in range(a.repeat):
            for t in threads:
                for name, tool in builds:
                    seconds, frames, faults, checksum = run_counted(tool, path, a.rows, a.columns, t)
                    if frames != a.frames:
                        sys.exit("frame_memory_bench: %s read %d frames of %d" % (name, frames, a.frames))
                    sums.setdefault(t, set()).add(checksum)
                    key = (name, t)
                    ms, flt = 1000.0 * seconds / frames, faults / frames
                    old = best.get(key)
                    best[key] = (min(ms, old[0]) if old else ms, min(flt, old[1]) if old else flt)
        print("%-8s %8s %14s %16s" % ("threads", "build", "ms a frame", "minor faults a frame"))
        for t in threads:
            for name, _ in builds:
                ms, flt = best[(name, t)]
                print("%-8d %8s %14.1f %16.0f" % (t, name, ms, flt))
            (oms, oflt), (pms, pflt) = best[("ours", t)], best[("peer", t)]
            print("%-8d %8s %14.2f %16.3f   (ours / peer)" % (t, "ratio", oms / pms, oflt / max(pflt, 1)))
        if 1 in threads:
            for t in threads:
                if t == 1:
                    continue
                times, cpus = ceiling(a.tool, path, a.rows, a.columns, t)
                print("%d threads: ours %.2f x ours on one, peer %.2f x peer on one; ceiling: %d one-thread "
                      "copies of ours at once, each on a core of its own, read %.2f x one alone" %
                      (t, best[("ours", 1)][0] / best[("ours", t)][0], best[("peer", 1)][0] / best[("peer", t)][0],
                       cpus, times))
        same = all(len(s) == 1 for s in sums.values())
        print("same values read by both builds: %s" % ("yes" if same else "NO"))
        return 0 if same else 1
    finally:
        if not a.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

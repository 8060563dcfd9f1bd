#!/usr/bin/python3
# export_bench.py: exporting a drawlog as an animation, quadrel against matplotlib, measured in
# the same run. For each drawlog (the sandpile example's cell states, and smooth reals written
# "%.3f") and each output (GIF, MP4, a PNG sequence) it prints frames/s, output size and peak
# memory of both, and the ratio of their frame rates.
#   quadrel:    quadrel -fLOG -cCOLOURS -e4 --export=OUT   (the whole 640 x 480 screen)
#   matplotlib: imshow (nearest, ListedColormap + BoundaryNorm of the same palette colours) in a
#               640 x 480 pixel figure, through FuncAnimation + PillowWriter (GIF), FFMpegWriter
#               (MP4) and a savefig loop (PNG), on the frames already in memory.
# matplotlib is given fewer frames (its rate does not depend on their number); quadrel's peak
# memory is measured at two lengths to show that it does not grow with the number of frames,
# and its GIF and PNG exports once more on one thread (QUADREL_THREADS=1), to show what the
# encoding threads bring.
#     export_bench.py --quadrel BIN --sandpile BIN [--frames N] [--mpl-frames M] [--keep DIR]
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

PALETTE = {1: "#0000AA", 14: "#FFFF55", 10: "#55FF55", 12: "#FF5555"}
COLOURS = "[ 0 , 1 ) 1\n[ 1 , 2 ) 14\n[ 2 , 3 ) 10\n[ 3 , 4 ] 12\n"
SIDE = 100


def run_measured(argv, env=None):
    """Runs argv to its end; returns (seconds, peak resident memory in MB of that child, stdout)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        seconds = time.perf_counter() - t0
        p.returncode = status
        out.seek(0)
        err.seek(0)
        if status != 0:
            sys.exit(f"export_bench: {' '.join(argv)} failed ({status}): {err.read().decode(errors='replace')}")
        return seconds, usage.ru_maxrss / 1024.0, out.read().decode()


def own_peak_mb(argv, env=None):
    """Runs argv to its end; returns the child's own peak resident memory in MB (VmHWM, sampled
    until it ends), which unlike ru_maxrss leaves out what the child was before its exec (a copy
    of this Python process) and what its own children used."""
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    peak_kb = 0
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak_kb = max(peak_kb, int(line.split()[1]))
        except (OSError, ValueError):
            pass
        time.sleep(0.002)
    if p.returncode != 0:
        sys.exit(f"export_bench: {' '.join(argv)} failed ({p.returncode})")
    return peak_kb / 1024.0


def size_of(path):
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    return os.path.getsize(path)


def make_reals(path, frames):
    # A smooth field drifting in time, values 0..4 written with three decimals.
    y, x = np.mgrid[0:SIDE, 0:SIDE] / SIDE
    with open(path, "w") as f:
        for k in range(frames):
            t = k / 50.0
            v = 2.0 + 1.9 * np.sin(6.0 * x + t) * np.cos(5.0 * y - 0.7 * t)
            np.savetxt(f, v, fmt="%.3f")


MPL_SCRIPT = r'''
import sys, time
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.animation import FuncAnimation, PillowWriter, FFMpegWriter
from matplotlib.colors import BoundaryNorm, ListedColormap
log, side, frames, kind, out, colours = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6].split(",")
data = np.fromfile(log, dtype=np.float32, sep=" ")[: frames * side * side].reshape(frames, side, side)
fig = plt.figure(figsize=(6.4, 4.8), dpi=100)
ax = fig.add_axes([0, 0, 1, 1]); ax.set_axis_off()
im = ax.imshow(data[0], cmap=ListedColormap(colours), norm=BoundaryNorm([0, 1, 2, 3, 4], 4), interpolation="nearest")
t0 = time.perf_counter()
if kind == "png":
    for k in range(frames):
        im.set_data(data[k]); fig.savefig(f"{out}/{k + 1:05d}.png", dpi=100)
else:
    anim = FuncAnimation(fig, lambda k: (im.set_data(data[k]), [im])[1], frames=frames, blit=False)
    writer = PillowWriter(fps=25) if kind == "gif" else FFMpegWriter(fps=25, codec="libx264")
    anim.save(out, writer=writer, dpi=100)
print(frames / (time.perf_counter() - t0))
'''


def quadrel_export(args, log, colours, out, threads=None):
    """frames/s is taken over the whole run of the program: reading, drawing and encoding."""
    argv = [args.quadrel, f"-f{log}", f"-c{colours}", "-e4", f"-x{SIDE}", f"-y{SIDE}", f"--export={out}"]
    env = dict(os.environ)
    env.pop("QUADREL_THREADS", None)
    if threads:
        env["QUADREL_THREADS"] = str(threads)
    seconds, mb, _ = run_measured(argv, env)
    return seconds, mb


def mpl_export(mpl_script, log, frames, kind, out):
    """frames/s over the animation's encoding loop alone (the frames are in memory already)."""
    colours = ",".join(PALETTE[c] for c in (1, 14, 10, 12))
    argv = ["/usr/bin/python3", mpl_script, log, str(SIDE), str(frames), kind, out, colours]
    _, mb, out_text = run_measured(argv)
    return float(out_text.strip().splitlines()[-1]), mb


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quadrel", required=True)
    ap.add_argument("--sandpile", required=True)
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--mpl-frames", type=int, default=150)
    ap.add_argument("--keep", help="keep the drawlogs and outputs in this folder")
    args = ap.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix="quadrel-export-bench-")
    os.makedirs(work, exist_ok=True)
    mpl_script = os.path.join(work, "mpl_export.py")
    with open(mpl_script, "w") as f:
        f.write(MPL_SCRIPT)
    colours = os.path.join(work, "colours.txt")
    with open(colours, "w") as f:
        f.write(COLOURS)

    logs = {}
    logs["cell states"] = os.path.join(work, "sandpile.drw")
    subprocess.run([args.sandpile, logs["cell states"], str(SIDE), str(args.frames), "200"], check=True)
    logs["reals %.3f"] = os.path.join(work, "reals.drw")
    make_reals(logs["reals %.3f"], args.frames)

    goals = {"gif": 50, "mp4": 15, "png": 20}
    all_threads = {}
    print(f"export of {SIDE} x {SIDE} drawlogs at -e4 (640 x 480 pictures); quadrel {args.frames} frames, "
          f"matplotlib {args.mpl_frames}")
    print("| drawlog | format | quadrel fps | size MB | peak MB | matplotlib fps | size MB | peak MB | ratio | goal |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, log in logs.items():
        for kind in ("gif", "mp4", "png"):
            tag = name.split()[0] + "-" + kind
            if kind == "png":
                q_out = os.path.join(work, tag + "-q")
                m_out = os.path.join(work, tag + "-m")
                for d in (q_out, m_out):
                    shutil.rmtree(d, ignore_errors=True)
                    os.makedirs(d)
                q_target = os.path.join(q_out, "%05d.png")
            else:
                q_out = q_target = os.path.join(work, f"{tag}-q.{kind}")
                m_out = os.path.join(work, f"{tag}-m.{kind}")
            q_sec, q_mb = quadrel_export(args, log, colours, q_target)
            q_fps = args.frames / q_sec
            all_threads[(name, kind)] = q_fps
            m_fps, m_mb = mpl_export(mpl_script, log, args.mpl_frames, kind, m_out)
            ratio = q_fps / m_fps
            print(f"| {name} | {kind} | {q_fps:.0f} | {size_of(q_out) / 1e6:.2f} | {q_mb:.0f} | {m_fps:.1f} | "
                  f"{size_of(m_out) / 1e6:.2f} | {m_mb:.0f} | {ratio:.0f}x | {goals[kind]}x |")
    # Memory flat in the number of frames: the same GIF export at a quarter of the length.
    short = max(args.frames // 4, 1)
    short_log = os.path.join(work, "sandpile-short.drw")
    subprocess.run([args.sandpile, short_log, str(SIDE), str(short), "200"], check=True)
    _, mb_short = quadrel_export(args, short_log, colours, os.path.join(work, "short.gif"))
    _, mb_long = quadrel_export(args, logs["cell states"], colours, os.path.join(work, "long.gif"))
    print(f"quadrel peak memory, GIF export: {short} frames {mb_short:.1f} MB, {args.frames} frames {mb_long:.1f} MB")
    # The same without the floor ru_maxrss puts under it (the forked Python's size).
    def argv_of(log, out):
        return [args.quadrel, f"-f{log}", f"-c{colours}", "-e4", f"-x{SIDE}", f"-y{SIDE}", f"--export={out}"]
    own = [own_peak_mb(argv_of(l, os.path.join(work, "own.gif"))) for l in (short_log, logs["cell states"])]
    print(f"quadrel's own peak (VmHWM), GIF export: {short} frames {own[0]:.1f} MB, {args.frames} frames {own[1]:.1f} MB")
    # The same exports encoded on the recording thread alone.
    for name, log in logs.items():
        for kind in ("gif", "png"):
            if kind == "png":
                q_out = os.path.join(work, "one-thread-q")
                shutil.rmtree(q_out, ignore_errors=True)
                os.makedirs(q_out)
                q_target = os.path.join(q_out, "%05d.png")
            else:
                q_target = os.path.join(work, "one-thread-q.gif")
            q_sec, _ = quadrel_export(args, log, colours, q_target, threads=1)
            one = args.frames / q_sec
            print(f"quadrel {name} {kind}, QUADREL_THREADS=1: {one:.0f} frames/s; "
                  f"with the threads {all_threads[(name, kind)]:.0f} ({all_threads[(name, kind)] / one:.1f}x)")
    print(f"(matplotlib's sizes are for {args.mpl_frames} frames, quadrel's for {args.frames})")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

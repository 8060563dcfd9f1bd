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
# encoding threads bring. Then the MP4 export against ffmpeg alone encoding the same frames (the
# raw yuv420p quadrel hands it, remade from its lossless .mkv export) with the same arguments,
# from a file and from a 1 MiB pipe, each program's best of three rounds, twice: "ours / ffmpeg alone" is the ratio of frame rates
# (with --peer, an earlier build of quadrel is timed in turn too), and the MP4 files must be the
# same bytes.
#     export_bench.py --quadrel BIN --sandpile BIN [--frames N] [--mpl-frames M] [--keep DIR]
#                     [--peer BIN] [--video-only]
import argparse
import fcntl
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


def palette_table():
    """The export's yuv420p samples of the 16 palette colours, by 0xRRGGBB: luma, and chroma
    times 256 (BT.601, studio range), computed as quadrel computes them."""
    pal = [0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
           0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF]
    keys, ys, us, vs = [], [], [], []
    for c in sorted(pal):
        r, g, b = float((c >> 16) & 255), float((c >> 8) & 255), float(c & 255)
        y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255
        u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255
        v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255
        keys.append(c), ys.append(int(y + 0.5)), us.append(int(u * 256 + 0.5)), vs.append(int(v * 256 + 0.5))
    return (np.array(keys, np.int64), np.array(ys, np.uint8), np.array(us, np.int64), np.array(vs, np.int64))


def make_raw_yuv(mkv, raw, w, h):
    """The frames of a lossless .mkv export of the screen, as the yuv420p quadrel gives ffmpeg."""
    keys, ys, us, vs = palette_table()
    dec = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", mkv, "-f", "rawvideo",
                            "-pix_fmt", "bgr0", "pipe:1"], stdout=subprocess.PIPE)
    frame_bytes = w * h * 4
    frames = 0
    with open(raw, "wb") as out:
        while True:
            buf = dec.stdout.read(frame_bytes)
            if len(buf) < frame_bytes:
                break
            px = np.frombuffer(buf, np.uint8).reshape(h, w, 4).astype(np.int64)
            key = (px[:, :, 2] << 16) | (px[:, :, 1] << 8) | px[:, :, 0]
            idx = np.searchsorted(keys, key)
            assert (keys[idx] == key).all(), "a pixel of no palette colour"
            out.write(ys[idx].tobytes())
            for c in (us, vs):
                s = c[idx]
                s = s[0::2, 0::2] + s[0::2, 1::2] + s[1::2, 0::2] + s[1::2, 1::2]
                out.write(((s + 512) >> 10).astype(np.uint8).tobytes())
            frames += 1
    if dec.wait() != 0:
        sys.exit(f"export_bench: decoding {mkv} failed")
    return frames


def x264_argv(w, h, crf, fps):
    """The arguments quadrel's MP4 export gives ffmpeg (platform/export_video.cpp), without the
    input and the output."""
    threads = min(os.cpu_count(), max(2, h // 60))
    return ["-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "cabac=1", "-threads", str(threads),
            "-pix_fmt", "yuv420p", "-crf", str(crf), "-movflags", "+faststart", "-f", "mp4"]


def ffmpeg_piped(argv, raw, frame_bytes):
    """ffmpeg reading the frames from a pipe as quadrel's export gives them: a 1 MiB pipe, a whole
    frame a write, the frames already in memory. Returns the seconds from its start to its end."""
    with open(raw, "rb") as f:
        data = f.read()
    view = memoryview(data)
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        fcntl.fcntl(p.stdin.fileno(), 1031, 1 << 20)  # F_SETPIPE_SZ
    except OSError:
        pass
    fd = p.stdin.fileno()
    for at in range(0, len(data), frame_bytes):
        chunk = view[at:at + frame_bytes]
        while chunk:
            chunk = chunk[os.write(fd, chunk):]
    p.stdin.close()
    if p.wait() != 0:
        sys.exit(f"export_bench: {' '.join(argv)} failed ({p.returncode})")
    return time.perf_counter() - t0


def video_against_ffmpeg(args, log, colours, work):
    w, h, crf, fps = 640, 480, 18, 25
    mkv = os.path.join(work, "video-q.mkv")
    quadrel_export(args, log, colours, mkv)
    raw = os.path.join(work, "video.yuv")
    frames = make_raw_yuv(mkv, raw, w, h)
    os.remove(mkv)
    head = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt",
            "yuv420p", "-s", f"{w}x{h}", "-r", str(fps)]
    tail = ["-an"] + x264_argv(w, h, crf, fps)
    ours_mp4 = os.path.join(work, "video-q.mp4")
    alone_mp4 = os.path.join(work, "video-f.mp4")
    piped_mp4 = os.path.join(work, "video-p.mp4")
    peer_mp4 = os.path.join(work, "video-peer.mp4")
    print()
    print(f"MP4 export of the cell states ({frames} frames of {w} x {h}) against ffmpeg alone on the same raw "
          f"yuv420p frames with the same arguments (x264 ultrafast, CRF {crf}); quadrel's time is its whole run "
          f"(reading, drawing, converting, encoding)")
    peer_cols = " peer fps | ours / peer |" if args.peer else ""
    print(f"| run | ours fps | ffmpeg alone, file fps | ffmpeg alone, pipe fps |{peer_cols} ours / ffmpeg alone (file) | "
          f"ours / ffmpeg alone (pipe) | same bytes |")
    print("|---|---|---|---|" + ("---|---|" if args.peer else "") + "---|---|---|")
    for run in (1, 2):
        # Each program's best of three rounds, all of them once a round.
        q_sec = f_sec = p_sec = e_sec = float("inf")
        for _ in range(3):
            q_sec = min(q_sec, quadrel_export(args, log, colours, ours_mp4)[0])
            f_sec = min(f_sec, run_measured(head + ["-i", raw] + tail + [alone_mp4])[0])
            p_sec = min(p_sec, ffmpeg_piped(head + ["-i", "pipe:0"] + tail + [piped_mp4], raw, w * h * 3 // 2))
            if args.peer:
                saved = args.quadrel
                args.quadrel = args.peer
                e_sec = min(e_sec, quadrel_export(args, log, colours, peer_mp4)[0])
                args.quadrel = saved
        peer = f" {frames / e_sec:.0f} | {e_sec / q_sec:.2f} |" if args.peer else ""
        with open(ours_mp4, "rb") as a, open(alone_mp4, "rb") as b, open(piped_mp4, "rb") as c:
            ours_bytes = a.read()
            same = ours_bytes == b.read() and ours_bytes == c.read()
        print(f"| {run} | {frames / q_sec:.0f} | {frames / f_sec:.0f} | {frames / p_sec:.0f} |{peer} {f_sec / q_sec:.2f} | "
              f"{p_sec / q_sec:.2f} | {'yes' if same else 'NO'} |")
    os.remove(raw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quadrel", required=True)
    ap.add_argument("--sandpile", required=True)
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--mpl-frames", type=int, default=150)
    ap.add_argument("--keep", help="keep the drawlogs and outputs in this folder")
    ap.add_argument("--peer", help="an earlier build's quadrel, timed in turn in the MP4 rows")
    ap.add_argument("--video-only", action="store_true", help="only the MP4 rows against ffmpeg alone")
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
    if args.video_only:
        video_against_ffmpeg(args, logs["cell states"], colours, work)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        return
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
    video_against_ffmpeg(args, logs["cell states"], colours, work)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

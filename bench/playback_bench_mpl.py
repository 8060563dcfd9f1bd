#!/usr/bin/python3
# playback_bench_mpl.py: matplotlib's frame rates for a drawlog, the peer of playback_bench.
# Each frame is drawn with imshow (ListedColormap + BoundaryNorm, the 4 intervals of the
# benchmark's colour table) on the Agg canvas of a 640 x 480 figure; set_data + draw per frame.
# Two figures: the frames already in memory as arrays (drawing alone), and the user's whole job:
# the drawlog's text read with the fastest of numpy.loadtxt and pandas.read_csv (C engine,
# whitespace separated, no header, float32), then every frame drawn.
#     /usr/bin/python3 playback_bench_mpl.py DRAWLOG ROWS COLS FRAMES
#         -> prints "DRAW_FPS WHOLE_FPS READER" (frames/s drawing alone, frames/s of the whole job,
#            the reader that was fastest)
import sys
import time

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from matplotlib.colors import BoundaryNorm, ListedColormap

path, rows, cols, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])


def read_numpy():
    return np.loadtxt(path, dtype=np.float32).reshape(frames, rows, cols)


def read_pandas():
    table = pd.read_csv(path, sep=r"\s+", header=None, dtype=np.float32, engine="c")
    return table.to_numpy().reshape(frames, rows, cols)


# Each reader's best of a few runs; the faster one is the user's choice.
readers = {"numpy.loadtxt": read_numpy, "pandas.read_csv": read_pandas}
read_s = {}
for name, read in readers.items():
    best = None
    for _ in range(2):
        t0 = time.perf_counter()
        data = read()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    read_s[name] = best
reader = min(read_s, key=read_s.get)
data = readers[reader]()

# The palette colours of the intervals [0,1) [1,2) [2,3) [3,4]: 1, 14, 10, 12.
cmap = ListedColormap(["#0000AA", "#FFFF55", "#55FF55", "#FF5555"])
norm = BoundaryNorm([0, 1, 2, 3, 4], cmap.N)
fig = plt.figure(figsize=(6.4, 4.8), dpi=100)
ax = fig.add_axes([0, 0, 1, 1])
ax.set_axis_off()
im = ax.imshow(data[0], cmap=cmap, norm=norm, interpolation="nearest")
fig.canvas.draw()

draw_s = None
for _ in range(3):
    t0 = time.perf_counter()
    for k in range(frames):
        im.set_data(data[k])
        fig.canvas.draw()
    t = time.perf_counter() - t0
    draw_s = t if draw_s is None else min(draw_s, t)
print(f"{frames / draw_s:.2f} {frames / (read_s[reader] + draw_s):.2f} {reader}")

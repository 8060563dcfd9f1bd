#!/usr/bin/python3
# playback_bench_mpl.py: matplotlib's frame rate for a drawlog, the peer of playback_bench.
# Each frame is drawn with imshow (ListedColormap + BoundaryNorm, the 4 intervals of the
# benchmark's colour table) on the Agg canvas of a 640 x 480 figure; set_data + draw per frame.
#     /usr/bin/python3 playback_bench_mpl.py DRAWLOG ROWS COLS FRAMES     -> prints frames/s
import sys
import time

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.colors import BoundaryNorm, ListedColormap

path, rows, cols, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = np.fromfile(path, dtype=np.float32, sep=" ").reshape(frames, rows, cols)

# The palette colours of the intervals [0,1) [1,2) [2,3) [3,4]: 1, 14, 10, 12.
cmap = ListedColormap(["#0000AA", "#FFFF55", "#55FF55", "#FF5555"])
norm = BoundaryNorm([0, 1, 2, 3, 4], cmap.N)
fig = plt.figure(figsize=(6.4, 4.8), dpi=100)
ax = fig.add_axes([0, 0, 1, 1])
ax.set_axis_off()
im = ax.imshow(data[0], cmap=cmap, norm=norm, interpolation="nearest")
fig.canvas.draw()

best = 0.0
for _ in range(3):
    t0 = time.perf_counter()
    for k in range(frames):
        im.set_data(data[k])
        fig.canvas.draw()
    best = max(best, frames / (time.perf_counter() - t0))
print(f"{best:.2f}")

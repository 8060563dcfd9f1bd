#!/usr/bin/env python3
"""ising.py: the two-dimensional Ising model (Metropolis, checkerboard updates) near its
critical temperature, written as a drawlog of spins -1 and +1 with drawlog.py.

    python3 examples/writers/ising.py ising.drw [SIZE [FRAMES [TEMPERATURE]]]   # 128 200 2.27
    quadrel -fising.drw -cising_color.txt -x128 -y128 -e3

One frame after every sweep of the lattice (periodic edges), from a random start. The colour
table (down spins blue, up spins yellow) is written beside the drawlog as ising_color.txt.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drawlog  # noqa: E402


def sweeps(size, frames, temperature, seed=14):
    rng = np.random.default_rng(seed)
    spins = rng.choice(np.array([-1, 1], dtype=np.int8), size=(size, size))
    i, j = np.indices((size, size))
    colour = [(i + j) % 2 == c for c in (0, 1)]
    for _ in range(frames):
        for sites in colour:  # the sites of one colour have no neighbour of the same colour
            neighbours = (np.roll(spins, 1, 0) + np.roll(spins, -1, 0)
                          + np.roll(spins, 1, 1) + np.roll(spins, -1, 1))
            cost = 2.0 * spins * neighbours
            flip = sites & (rng.random((size, size)) < np.exp(-cost / temperature))
            spins[flip] = -spins[flip]
        yield spins


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: ising.py OUT.drw [SIZE [FRAMES [TEMPERATURE]]]")
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    temperature = float(sys.argv[4]) if len(sys.argv) > 4 else 2.27
    drawlog.write(out, sweeps(size, frames, temperature))
    table = os.path.join(os.path.dirname(out), "ising_color.txt")
    drawlog.colour_table(table, [-1, 0, 1], [1, 14])
    print("play it: quadrel -f%s -c%s -x%d -y%d -e%d" % (out, table, size, size, max(1, 480 // (size + 1))))


if __name__ == "__main__":
    main()

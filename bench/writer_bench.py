"""writer_bench.py: the Python drawlog writer (examples/writers/drawlog.py) beside
numpy.savetxt(fmt="%.9g") writing the same float32 frames, in the same run; floats and states.

    python3 bench/writer_bench.py DIR [--rows R] [--columns C] [--frames F]   (300 300 5)
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "writers"))
import drawlog  # noqa: E402


def timed(write):
    start = time.perf_counter()
    write()
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--rows", type=int, default=300)
    p.add_argument("--columns", type=int, default=300)
    p.add_argument("--frames", type=int, default=5)
    a = p.parse_args()
    rng = np.random.default_rng(14)
    reals = rng.random((a.frames, a.rows, a.columns), dtype=np.float32)
    states = rng.integers(0, 4, (a.frames, a.rows, a.columns)).astype(np.int8)
    ours, plain, ints = (os.path.join(a.dir, n) for n in ("ours.drw", "savetxt.drw", "ints.drw"))

    t_ours = timed(lambda: drawlog.write(ours, reals))

    def savetxt():
        with open(plain, "w") as out:
            for frame in reals:
                np.savetxt(out, frame, fmt="%.9g")
                out.flush()

    t_plain = timed(savetxt)
    t_ints = timed(lambda: drawlog.write(ints, states))
    n = reals.size
    print("Python writer, %d x %d x %d" % (a.rows, a.columns, a.frames))
    print("  drawlog.write floats (shortest)  %7.2f Mvalues/s  %10d bytes" % (n / t_ours / 1e6, os.path.getsize(ours)))
    print("  numpy.savetxt %%.9g               %7.2f Mvalues/s  %10d bytes" % (n / t_plain / 1e6, os.path.getsize(plain)))
    print("  drawlog.write int8 states        %7.2f Mvalues/s  %10d bytes" % (n / t_ints / 1e6, os.path.getsize(ints)))
    print("  shortest / %%.9g: speed %.2f, size %.3f" % (t_plain / t_ours, os.path.getsize(ours) / os.path.getsize(plain)))


if __name__ == "__main__":
    main()

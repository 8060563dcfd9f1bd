"""drawlog.py: writes drawlogs and colour tables that quadrel plays, from a Python simulation.

    import numpy as np, drawlog
    drawlog.write("run.drw", frames)        # a 3-D array (frames, rows, columns), or any
                                            # iterable of 2-D arrays of one shape (a generator
                                            # that steps the simulation works: each frame is
                                            # written and flushed as it comes)
    drawlog.colour_table("run_color.txt", np.linspace(-1, 1, 5), [1, 2, 14, 12])
    # then: quadrel -frun.drw -x<rows> -y<columns> -crun_color.txt

A name ending in ".gz" is written gzip-compressed (quadrel reads it as it is). Values are written
as 32-bit floats, the type quadrel reads, in the shortest text that reads back as exactly the
same float (whole numbers as integers; infinities as +INF and -INF, NaN as +NAN); integer and
boolean arrays as their integers. A frame is one line per row, and it is flushed once whole, so
that `quadrel --follow` sees whole frames only.
"""

import gzip

import numpy as np

__all__ = ["write", "colour_table", "format_float"]

_SPECIAL = {"nan": "+NAN", "inf": "+INF", "-inf": "-INF"}


def format_float(value):
    """The shortest text that reads back as exactly numpy.float32(value)."""
    text = str(np.float32(value))  # numpy's shortest round-trip digits for float32
    if text in _SPECIAL:
        return _SPECIAL[text]
    # The same digits in the shorter of the two notations: "10000000000.0" is "1e10".
    sign = "-" if text[0] == "-" else ""
    body = text.lstrip("-")
    mantissa, _, exponent = body.partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    point = len(whole) + (int(exponent) if exponent else 0)  # value = 0.digits * 10**point
    stripped = digits.lstrip("0")
    point -= len(digits) - len(stripped)
    digits = stripped.rstrip("0")
    if not digits:
        return sign + "0"
    if point <= 0:
        positional = "0." + "0" * -point + digits
    elif point >= len(digits):
        positional = digits + "0" * (point - len(digits))
    else:
        positional = digits[:point] + "." + digits[point:]
    scientific = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e%d" % (point - 1)
    return sign + (positional if len(positional) <= len(scientific) else scientific)


def _frame_text(frame):
    a = np.asarray(frame)
    if a.ndim != 2:
        raise ValueError("a frame must be a 2-D array, not %d-D" % a.ndim)
    if a.dtype.kind in "biu":
        rows = (" ".join(str(int(v)) for v in row) for row in a.tolist())
        return "\n".join(rows) + "\n"
    a = a.astype(np.float32)
    # A frame of whole numbers (cell states) goes the quick way, as integers.
    with np.errstate(invalid="ignore"):
        if np.all(np.abs(a) < 2.0**24) and np.all(a == np.trunc(a)) and not np.any((a == 0) & np.signbit(a)):
            return _frame_text(a.astype(np.int64))
    return "\n".join(" ".join(format_float(v) for v in row) for row in a) + "\n"


def write(path, frames):
    """Writes frames (a 3-D array or an iterable of 2-D arrays of one shape) to path.

    Returns the number of frames written. Raises ValueError for frames of other shapes or
    dimensions, and OSError when the file cannot be written.
    """
    if isinstance(frames, np.ndarray) and frames.ndim != 3:
        raise ValueError("frames must be a 3-D array (frames, rows, columns), not %d-D" % frames.ndim)
    opener = gzip.open if str(path).endswith(".gz") else open
    count, shape = 0, None
    with opener(path, "wt", encoding="ascii", newline="\n") as out:
        for frame in frames:
            frame = np.asarray(frame)
            if shape is None:
                shape = frame.shape
            elif frame.shape != shape:
                raise ValueError("frame %d has the shape %s, the first %s" % (count + 1, frame.shape, shape))
            out.write(_frame_text(frame))
            out.flush()  # whole frames only, for --follow (gzip: a sync flush)
            count += 1
    return count


def colour_table(path, bounds, colours):
    """Writes a colour table of len(colours) intervals: bounds[k] to bounds[k + 1] in colours[k].

    bounds: increasing values, one more than the colours (numpy.linspace(lo, hi, n + 1)); they
    are taken as 32-bit floats, as quadrel holds them. The first interval holds both its bounds,
    every later one its upper bound only, so each value from bounds[0] to bounds[-1] has exactly
    one colour. colours: palette colours 0 to 15 (0 black, 1 blue, 2 green, 3 cyan, 4 red,
    5 magenta, 6 brown, 7 light grey, 8 dark grey, 9 light blue, 10 light green, 11 light cyan,
    12 light red, 13 light magenta, 14 yellow, 15 white). At most 30 intervals (quadrel reads
    30). Raises ValueError otherwise.
    """
    b = np.asarray(bounds, dtype=np.float64).astype(np.float32)
    c = [int(x) for x in colours]
    if b.ndim != 1 or len(b) != len(c) + 1:
        raise ValueError("there must be one bound more than colours (%d bounds, %d colours)" % (b.size, len(c)))
    if not 1 <= len(c) <= 30:
        raise ValueError("a colour table holds 1 to 30 intervals, not %d" % len(c))
    if not np.isfinite(b).all() or not (b[1:] > b[:-1]).all():
        raise ValueError("the bounds must be finite and increasing as 32-bit floats")
    if any(x < 0 or x > 15 for x in c):
        raise ValueError("colours are 0 to 15")
    with open(path, "w", encoding="ascii", newline="\n") as out:
        for k, colour in enumerate(c):
            out.write("%s %s , %s ] %d\n" % ("[" if k == 0 else "(", format_float(b[k]), format_float(b[k + 1]), colour))

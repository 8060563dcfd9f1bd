#!/usr/bin/python3
# export_decode.py: decodes an exported GIF, or the pictures of an exported PNG sequence, with
# Pillow, for the export tests (a decoder that shares no code with the writer).
#
#     export_decode.py gif FILE          every frame as shown, composited over the earlier ones
#     export_decode.py png FILE...       each picture
# Standard output: one line "WIDTH HEIGHT FRAMES MODES DURATIONS" (modes and durations in ms
# joined by commas; "-" for durations of PNGs), then every frame's RGB bytes, row by row.
import sys
from PIL import Image, ImageSequence

def main():
    kind, files = sys.argv[1], sys.argv[2:]
    frames, modes, durations = [], [], []
    size = None
    if kind == "gif":
        im = Image.open(files[0])
        if im.format != "GIF":
            sys.exit("not a GIF: " + str(im.format))
        size = im.size
        for frame in ImageSequence.Iterator(im):
            modes.append(frame.mode)
            durations.append(str(frame.info.get("duration", -1)))
            frames.append(frame.convert("RGB").tobytes())
        loop = im.info.get("loop", None)
        modes.append("loop=" + str(loop))
    else:
        for name in files:
            im = Image.open(name)
            if im.format != "PNG":
                sys.exit("not a PNG: " + name)
            if size is None:
                size = im.size
            elif size != im.size:
                sys.exit("sizes differ: " + name)
            modes.append(im.mode)
            frames.append(im.convert("RGB").tobytes())
        durations = ["-"]
    out = sys.stdout.buffer
    out.write(("%d %d %d %s %s\n" % (size[0], size[1], len(frames), ",".join(modes),
                                     ",".join(durations))).encode())
    for f in frames:
        out.write(f)

main()

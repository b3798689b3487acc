"""One gif_expected.tsv row from Pillow's decode of a single-frame GIF (for files giflib refuses)."""
import sys

from PIL import Image

with Image.open(sys.argv[1]) as im:
    if getattr(im, "n_frames", 1) != 1:
        sys.exit("only single-frame files")
    rgba = im.convert("RGBA").tobytes()
    h = 0xCBF29CE484222325
    for v in rgba:
        h = ((h ^ v) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    print("%s\t1\t0\t%d\t%d\t%016x" % (sys.argv[1], im.width, im.height, h))

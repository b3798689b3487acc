#!/usr/bin/python3
# Writes psd_expected.tsv: for every .psd/.psb file of the psd-tools corpus that Pillow (Debian's python3-pil,
# used only here) opens, the size and CRC-32s of the merged image in a canonical form:
#   rgb   red, green, blue bytes (RGB, RGBA and palette images through their palette)
#   gray  the gray bytes           cmyk  the ink bytes (0 = no ink)
#   lab   L, a, b (a and b as two's-complement bytes)   bits  one byte per pixel, 0 black or 255 white
# and the CRC-32 of the alpha bytes when Pillow gives an alpha channel ("-" otherwise).
# Files Pillow cannot read are listed with kind "-": they only have to load or fail without a crash.
# Pillow shows a merged image as stored, with the channel after the colours as alpha. The reader shows a
# transparent document (psd_transparency.py) without the white matte its merged image is stored with:
# c' = floor((c - 255 + a) * 255 / a), clamped, where 0 < a < 255; an opaque document's extra channels are
# not alpha, so its alpha CRC is that of all 255.
# Usage: psd_make_expected.py /work/shared/corpus/psd-tools > psd_expected.tsv
import os
import sys
import zlib

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import psd_transparency  # noqa: E402


def unmatte(rgba):
    out = bytearray(rgba)
    for i in range(0, len(out), 4):
        a = out[i + 3]
        if 0 < a < 255:
            for c in range(3):
                out[i + c] = min(255, max(0, (out[i + c] + a - 255) * 255 // a))
    return bytes(out)

# Where this Pillow is known to be wrong, checked by hand against the file:
# - bitmap images: it reads a set bit as white, but the file's convention is 1 = black (the RGB version of the
#   same picture in colormodes/ is dark exactly where the bits are set); the bytes are inverted here.
# - cmyk-spot.psd: its first merged row is PackBits runs of "no ink" in every plate, Pillow reports ink.
DISAGREE = {"cmyk-spot.psd"}

root = sys.argv[1]
print("# path\tkind\twidth\theight\tcolour_crc\talpha_crc")
for dirpath, _, files in sorted(os.walk(root)):
    for name in sorted(files):
        if not name.lower().endswith((".psd", ".psb")):
            continue
        full = os.path.join(dirpath, name)
        rel = os.path.relpath(full, root)
        try:
            im = Image.open(full)
            im.load()
        except Exception:
            print(f"{rel}\t-\t0\t0\t-\t-")
            continue
        alpha = "-"
        if rel in DISAGREE:
            print(f"{rel}\t-\t{im.width}\t{im.height}\t-\t-")
            continue
        mode = im.mode
        if mode in ("RGB", "RGBA", "P"):
            kind, data = "rgb", im.convert("RGB").tobytes()
            if mode == "RGBA" and psd_transparency.transparent(full):
                rgba = unmatte(im.tobytes())
                data = bytes(v for i, v in enumerate(rgba) if i % 4 != 3)
                alpha = "%08x" % zlib.crc32(im.getchannel("A").tobytes())
            elif mode == "RGBA":
                alpha = "%08x" % zlib.crc32(bytes([255]) * (im.width * im.height))
        elif mode == "L":
            kind, data = "gray", im.tobytes()
        elif mode == "1":
            kind, data = "bits", bytes(255 - v for v in im.convert("L").tobytes())
        elif mode == "CMYK":
            kind, data = "cmyk", im.tobytes()
        elif mode == "LAB":
            kind, data = "lab", im.tobytes()
        else:
            print(f"{rel}\t-\t{im.width}\t{im.height}\t-\t-")
            continue
        print(f"{rel}\t{kind}\t{im.width}\t{im.height}\t{zlib.crc32(data):08x}\t{alpha}")

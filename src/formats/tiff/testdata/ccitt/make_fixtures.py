#!/usr/bin/python3
"""Makes the fax fixtures: a bilevel test picture compressed by libtiff's tiffcp in each fax scheme.

Writes <name>.bin (the single strip's compressed bytes), <name>.txt (width height compression t4options
fillorder) and expected.pbm (the picture, P4, 1 = black). Needs python3-pil and libtiff-tools; run once.
"""
import os, struct, subprocess, tempfile
from PIL import Image, ImageDraw

W, H = 203, 61

def picture():
    im = Image.new("1", (W, H), 1)
    d = ImageDraw.Draw(im)
    d.rectangle([3, 3, 60, 20], outline=0)
    d.ellipse([70, 5, 130, 55], fill=0)
    d.line([0, H - 1, W - 1, 0], fill=0, width=3)
    d.text((140, 10), "Fax 42", fill=0)
    d.rectangle([0, 30, W - 1, 31], fill=0)       # full-width black rows
    for x in range(0, W, 3):                       # short alternating runs
        im.putpixel((x, 45), 0)
    for x in range(150, W):                        # a run reaching the right edge
        im.putpixel((x, 50), 0)
    return im

def strip_of(path):
    data = open(path, "rb").read()
    bo = "<" if data[:2] == b"II" else ">"
    off = struct.unpack(bo + "I", data[4:8])[0]
    n = struct.unpack(bo + "H", data[off:off + 2])[0]
    tags = {}
    for i in range(n):
        e = data[off + 2 + 12 * i: off + 14 + 12 * i]
        tag, typ, cnt = struct.unpack(bo + "HHI", e[:8])
        val = struct.unpack(bo + ("H" if typ == 3 else "I"), e[8:10] if typ == 3 else e[8:12])[0]
        tags[tag] = val
    return data[tags[273]: tags[273] + tags[279]], tags

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    im = picture()
    with open(os.path.join(here, "expected.pbm"), "wb") as f:
        f.write(b"P4\n%d %d\n" % (W, H))
        f.write(bytes(b ^ 0xFF for b in im.tobytes()))  # Pillow's 1 is white, PBM's is black
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.tif")
        # The fax encoder codes sample value 0 as a white run, and Pillow stores bilevel images with 0 = black:
        # store the inverted picture so that fax white is picture white.
        inverted = im.convert("L").point(lambda v: 255 - v).convert("1")
        inverted.save(src, compression="raw")
        for name, args in [("g3_1d", ["-c", "g3:1d"]), ("g3_1d_fill", ["-c", "g3:1d:fill"]),
                           ("g3_2d", ["-c", "g3:2d"]), ("g3_2d_fill", ["-c", "g3:2d:fill"]),
                           ("g4", ["-c", "g4"]), ("g4_lsb", ["-c", "g4", "-f", "lsb2msb"])]:
            out = os.path.join(tmp, name + ".tif")
            subprocess.check_call(["tiffcp", "-r", str(H)] + args + [src, out])
            strip, tags = strip_of(out)
            open(os.path.join(here, name + ".bin"), "wb").write(strip)
            with open(os.path.join(here, name + ".txt"), "w") as f:
                f.write("%d %d %d %d %d\n" % (W, H, tags[259], tags.get(292, tags.get(293, 0)),
                                              tags.get(266, 1)))
        # Modified Huffman (compression 2) through Pillow's libtiff writer.
        out = os.path.join(tmp, "mh.tif")
        inverted.save(out, compression="tiff_ccitt")
        strip, tags = strip_of(out)
        if tags.get(278, H) >= H:
            open(os.path.join(here, "mh.bin"), "wb").write(strip)
            with open(os.path.join(here, "mh.txt"), "w") as f:
                f.write("%d %d %d 0 %d\n" % (W, H, tags[259], tags.get(266, 1)))

main()

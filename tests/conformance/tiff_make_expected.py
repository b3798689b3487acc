#!/usr/bin/env python3
"""Writes tiff_expected.tsv: libtiff's reading of the first page of every TIFF file of the shared corpus.

Run once at authoring time (not by the tests), with libtiff's tools installed (apt-get install libtiff-tools):
    /usr/bin/python3 tiff_make_expected.py CORPUS_DIR > tiff_expected.tsv

Each file is converted by `tiff2rgba -c none` (libtiff's RGBA reading of every page); the first page of the
result is read by the small standard-library parser below. A file libtiff cannot convert gets `fail`.

Columns: path, ref (ok / fail), width, height, orientation (tag 274 of the first page), then a 4 x 4 grid of
mean red, green and blue values (48 integers, rows of cells top first) over the opaque pixels of each cell
(-1 for a cell with none).
"""
import os
import struct
import subprocess
import sys
import tempfile

GRID = 4


def ifd0(data):
    if data[:2] == b"II":
        e = "<"
    elif data[:2] == b"MM":
        e = ">"
    else:
        return None, None
    ver = struct.unpack(e + "H", data[2:4])[0]
    if ver == 43:
        return None, None
    off = struct.unpack(e + "I", data[4:8])[0]
    n = struct.unpack(e + "H", data[off:off + 2])[0]
    tags = {}
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4}
    fmts = {1: "B", 3: "H", 4: "I", 8: "h", 9: "i", 13: "I"}
    for i in range(n):
        p = off + 2 + 12 * i
        tag, typ, cnt = struct.unpack(e + "HHI", data[p:p + 8])
        size = sizes.get(typ, 1) * cnt
        at = p + 8 if size <= 4 else struct.unpack(e + "I", data[p + 8:p + 12])[0]
        if typ in fmts:
            s = sizes[typ]
            tags[tag] = [struct.unpack(e + fmts[typ], data[at + s * k:at + s * k + s])[0] for k in range(cnt)]
    return e, tags


def rgba_page(path):
    with open(path, "rb") as f:
        data = f.read()
    e, t = ifd0(data)
    w, h = t[256][0], t[257][0]
    spp = t.get(277, [1])[0]
    assert t.get(259, [1])[0] == 1 and spp == 4 and t.get(284, [1])[0] == 1
    pix = bytearray()
    for off, cnt in zip(t[273], t[279]):
        pix += data[off:off + cnt]
    return w, h, bytes(pix[:w * h * 4])


def grid(w, h, pix):
    out = []
    for gy in range(GRID):
        for gx in range(GRID):
            x0, x1 = gx * w // GRID, max(gx * w // GRID + 1, (gx + 1) * w // GRID)
            y0, y1 = gy * h // GRID, max(gy * h // GRID + 1, (gy + 1) * h // GRID)
            s = [0, 0, 0]
            n = 0
            for y in range(y0, min(y1, h)):
                for x in range(x0, min(x1, w)):
                    p = (y * w + x) * 4
                    if pix[p + 3] != 255:
                        continue
                    s[0] += pix[p]
                    s[1] += pix[p + 1]
                    s[2] += pix[p + 2]
                    n += 1
            out += [s[c] // n if n else -1 for c in range(3)]
    return out


def main():
    corpus = sys.argv[1]
    files = []
    for root, _, names in os.walk(corpus):
        for name in names:
            if name.lower().endswith((".tif", ".tiff")):
                files.append(os.path.relpath(os.path.join(root, name), corpus))
    print("# path\tref\twidth\theight\torientation\tgrid")
    with tempfile.TemporaryDirectory() as tmp:
        for rel in sorted(files):
            src = os.path.join(corpus, rel)
            with open(src, "rb") as f:
                head = f.read()
            try:
                _, tags = ifd0(head)
                orient = tags.get(274, [1])[0] if tags else 1
            except Exception:
                orient = 1
            out = os.path.join(tmp, "out.tif")
            ok = subprocess.run(["tiff2rgba", "-c", "none", src, out], capture_output=True).returncode == 0
            row = [rel, "fail", "0", "0", str(orient), "-"]
            if ok:
                try:
                    w, h, pix = rgba_page(out)
                    if len(pix) == w * h * 4:
                        row = [rel, "ok", str(w), str(h), str(orient), ",".join(map(str, grid(w, h, pix)))]
                except Exception:
                    pass
            print("\t".join(row))


if __name__ == "__main__":
    main()

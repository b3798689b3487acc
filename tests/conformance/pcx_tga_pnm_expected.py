#!/usr/bin/python3
"""Computes the expected decodes of the PCX, DCX, TGA, PNM and WBMP files of the shared corpus.

Run once at authoring time with Debian's python3-pil (Pillow); writes {pcx,tga,pnm}_expected.inc beside this
script. The tests need no decoder at run time.

A row whose kind is "fail" names a file the reference refuses (or that is not of its format); the
test only requires that it loads or fails cleanly.

Each row: corpus path, frame, width, height, pixel kind, FNV-1a 64 hash of the pixels, hash of the alpha
values (0 when the load has no alpha channel), and a note. Pixel kinds: "rgb" hashes red, green, blue bytes
row by row; "gray16" hashes each 16-bit value little-endian (loaded with NativePixelFormat); "size" checks
the size only (the note says why).

Where this library's rules read a file differently from Pillow, the expected pixels are derived from
Pillow's decode by those rules, never copied blindly:
- 5-bit TGA channels (16-bit pixels and 16-bit colour maps) are widened by repeating their top bits
  ((v5 << 3) | (v5 >> 2)); Pillow widens v5 to 8 bits with its own curve, which is inverted here.
- TGA transparency comes from 32-bit pixels, 16-bit gray + alpha pixels or 32-bit map entries only, and is
  dropped when every value is 0.
"""
import os
import struct
import sys

from PIL import Image

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")
HERE = os.path.dirname(os.path.abspath(__file__))


def fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def widen5_inverse():
    """Pillow's 5-bit to 8-bit curve, measured on a 32-pixel 16-bit TGA, inverted to v5."""
    import io
    px = b"".join(struct.pack("<H", v | (v << 5) | (v << 10)) for v in range(32))
    f = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 32, 1, 16, 0x20) + px
    im = Image.open(io.BytesIO(f)).convert("RGB")
    inv = {}
    for v in range(32):
        r, g, b = im.getpixel((v, 0))
        assert r == g == b
        inv[r] = v
    return inv


INV5 = widen5_inverse()


def rgb_rows(im):
    return im.convert("RGB").tobytes()


def tga_expected(path):
    with open(path, "rb") as f:
        h = f.read(18)
    itype, depth, map_type, map_bits = h[2], h[16], h[1], h[7]
    im = Image.open(path)
    im.load()
    w, ht = im.size
    note = ""
    kind = itype & 7
    gray_alpha = depth == 16 and kind == 3
    rgba = im.convert("RGBA").tobytes()
    rgb = bytearray()
    for i in range(0, len(rgba), 4):
        rgb += rgba[i:i + 3]
    five = (depth == 16 and not gray_alpha) or (kind == 1 and map_type == 1 and map_bits in (15, 16))
    if five:
        rgb = bytearray((INV5[v] << 3) | (INV5[v] >> 2) for v in rgb)
        note = "5-bit channels widened by repeating their top bits"
    alpha = 0
    if depth == 32 or gray_alpha or (map_type == 1 and map_bits == 32):
        a = bytes(rgba[i + 3] for i in range(0, len(rgba), 4))
        if any(a):
            alpha = fnv(a)
    return w, ht, "rgb", fnv(rgb), alpha, note


def pnm_expected(path):
    with open(path, "rb") as f:
        magic = f.read(2)
    im = Image.open(path)
    im.load()
    w, ht = im.size
    if magic == b"P2" and im.mode in ("I", "I;16", "I;16B"):
        # Plain gray is always loaded as 8 bits: trunc(v / maxval * 255).
        maxval = pnm_maxval(path)
        out = bytearray()
        for v in im.getdata():
            g = min(255, v * 255 // maxval)
            out += bytes([g, g, g])
        return w, ht, "rgb", fnv(out), 0, "plain 16-bit gray scaled to 8 bits"
    if im.mode in ("I", "I;16", "I;16B"):
        vals = im.getdata()
        return w, ht, "gray16", fnv(b"".join(struct.pack("<H", v) for v in vals)), 0, ""
    return w, ht, "rgb", fnv(rgb_rows(im)), 0, ""


def pnm_maxval(path):
    with open(path, "rb") as f:
        toks = f.read(200).split()
    return int(toks[3])


def planar16_expected(path):
    """1-bit, 4-plane PCX decoded by the format's rules (each plane is bytes-per-line long). Pillow 9.4
    steps through the planes by the packed width instead, which reads the wrong bits."""
    with open(path, "rb") as f:
        data = f.read()
    enc = data[2]
    w = struct.unpack_from("<H", data, 8)[0] - struct.unpack_from("<H", data, 4)[0] + 1
    ht = struct.unpack_from("<H", data, 10)[0] - struct.unpack_from("<H", data, 6)[0] + 1
    bpl = struct.unpack_from("<H", data, 66)[0]
    pal = [data[16 + 3 * i:19 + 3 * i] for i in range(16)]
    stream = bytearray()
    pos = 128
    need = bpl * 4 * ht
    while len(stream) < need and pos < len(data):
        b = data[pos]
        pos += 1
        if enc == 1 and b >= 192:
            v = data[pos] if pos < len(data) else 0
            pos += 1
            stream += bytes([v]) * (b & 63)
        else:
            stream.append(b)
    stream += bytes(max(0, need - len(stream)))
    out = bytearray()
    for y in range(ht):
        planes = [stream[(4 * y + p) * bpl:(4 * y + p + 1) * bpl] for p in range(4)]
        for x in range(w):
            i = sum(((planes[p][x >> 3] >> (7 - (x & 7))) & 1) << p for p in range(4))
            out += pal[i]
    return w, ht, "rgb", fnv(out), 0, "planar 16 colours decoded by the script"


def collect(exts):
    out = []
    for root, _, files in os.walk(CORPUS):
        for n in files:
            if os.path.splitext(n)[1].lower() in exts:
                out.append(os.path.relpath(os.path.join(root, n), CORPUS))
    return sorted(out)


def row(rel, frame, res):
    w, ht, kind, px, alpha, note = res
    return '{"%s", %d, %d, %d, "%s", 0x%016xull, 0x%016xull, "%s"},' % (rel, frame, w, ht, kind, px, alpha, note)


def failing(rel, frame, why):
    return '{"%s", %d, 0, 0, "fail", 0, 0, "%s"},' % (rel, frame, why)


def write(name, rows):
    with open(os.path.join(HERE, name), "w") as f:
        f.write("// Generated by pcx_tga_pnm_expected.py from Pillow's decodes; do not edit.\n")
        for r in rows:
            f.write(r + "\n")


def main():
    pcx_rows = []
    for rel in collect({".pcx", ".dcx"}):
        path = os.path.join(CORPUS, rel)
        try:
            with open(path, "rb") as f:
                head = f.read(128)
            if rel.endswith(".pcx") and head[3] == 1 and head[65] == 4:
                pcx_rows.append(row(rel, 0, planar16_expected(path)))
                continue
            im = Image.open(path)
            frames = getattr(im, "n_frames", 1)
            for i in range(frames):
                im.seek(i)
                im.load()
                pcx_rows.append(row(rel, i, (im.size[0], im.size[1], "rgb", fnv(rgb_rows(im)), 0, "")))
        except Exception as e:  # noqa: BLE001 - any refusal is recorded as such
            pcx_rows.append(failing(rel, 0, "refused by the reference: %s" % type(e).__name__))
    tga_rows = []
    for rel in collect({".tga"}):
        path = os.path.join(CORPUS, rel)
        try:
            tga_rows.append(row(rel, 0, tga_expected(path)))
        except Exception as e:  # noqa: BLE001
            tga_rows.append(failing(rel, 0, "refused by the reference: %s" % type(e).__name__))
    pnm_rows = []
    for rel in collect({".pbm", ".pgm", ".ppm", ".pnm", ".wbmp"}):
        path = os.path.join(CORPUS, rel)
        try:
            with open(path, "rb") as f:
                magic = f.read(2)
            if rel.endswith(".wbmp"):
                pnm_rows.append(row(rel, 0, wbmp_expected(path)))
            elif magic not in (b"P1", b"P2", b"P3", b"P4", b"P5", b"P6"):
                pnm_rows.append(failing(rel, 0, "not PNM content (starts %s)" % magic.hex()))
            else:
                pnm_rows.append(row(rel, 0, pnm_expected(path)))
        except Exception as e:  # noqa: BLE001
            pnm_rows.append(failing(rel, 0, "refused by the reference: %s" % type(e).__name__))
    write("pcx_expected.inc", pcx_rows)
    write("tga_expected.inc", tga_rows)
    write("pnm_expected.inc", pnm_rows)


def wbmp_expected(path):
    """Pillow has no WBMP reader; the format is four header integers and packed rows, 1 = white."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    vals = []
    for _ in range(4):
        v = 0
        for _ in range(4):
            c = data[pos]
            pos += 1
            v = (v << 7) | (c & 127)
            if not c & 128:
                break
        vals.append(v)
    _, _, w, ht = vals
    rb = (w + 7) // 8
    out = bytearray()
    for y in range(ht):
        r = data[pos + y * rb:pos + (y + 1) * rb]
        for x in range(w):
            v = 255 if (r[x >> 3] >> (7 - (x & 7))) & 1 else 0
            out += bytes([v, v, v])
    return w, ht, "rgb", fnv(out), 0, "decoded by the script: packed rows, 1 = white"


if __name__ == "__main__":
    sys.exit(main())

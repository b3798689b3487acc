#!/usr/bin/env python3
"""Writes bmp_expected.tsv: the expected decode of every BMP, ICO and CUR file of the shared corpus.

Run once at authoring time (not by the tests):  /usr/bin/python3 bmp_make_expected.py CORPUS_DIR > bmp_expected.tsv

Good BMP files are decoded by the small standard-library decoder below, which reads the raw data by the format's
rules (16-bit channels keep the top bits of each field; pixels a run-length file never sets are black). Each
result is compared with Pillow where Pillow is installed and reads the file the same way; the `checked` column
says which decoders agreed. Icon and cursor images come from Pillow's readers (RGB counted only where opaque; 1-bit cursors by size).
Other files (questionable, bad, hostile) only have to decode without a crash: their rows say `any`.

Columns: path, expect (ok / fail / any), frame, width, height, crc32 of the RGB rows (top row first, red, green,
blue), crc32 of the alpha rows ('-' when the image has no transparency), checked.
"""
import os
import struct
import sys
import zlib

try:
    from PIL import Image, IcoImagePlugin  # noqa: F401
except ImportError:  # the table can still be written from the standard-library decoder
    Image = None


def shape(mask):
    if mask == 0:
        return 31, 0
    s = 0
    while not (mask >> s) & 1:
        s += 1
    n = 0
    while s + n < 32 and (mask >> (s + n)) & 1:
        n += 1
    return s, n


def shr(v, n):
    return (v >> n if n >= 0 else v << -n) & 0xFF


def decode_bmp(data):
    """Returns (w, h, rgb bytes top-down) for the uncompressed and RLE layouts, or None."""
    if data[:2] != b"BM":
        return None
    off = struct.unpack_from("<I", data, 10)[0]
    hsize = struct.unpack_from("<I", data, 14)[0]
    if hsize == 12:
        w, h, _, bits = struct.unpack_from("<HHHH", data, 18)
        comp, used, entry = 0, 0, 3
    else:
        w, h, _, bits, comp, _, _, _, used = struct.unpack_from("<iiHHIIiiI", data, 18)
        entry = 4
    topdown = h < 0
    h = abs(h)
    pal_at = 14 + hsize
    masks = None
    if comp == 3 and hsize in (56, 108, 124):
        masks = struct.unpack_from("<IIII", data, 54)
    elif comp == 3 and bits in (16, 32):
        masks = struct.unpack_from("<III", data, pal_at) + (0,)
    elif bits == 16:
        masks = (0x7C00, 0x3E0, 0x1F, 0)
    elif bits == 32:
        masks = (0xFF0000, 0xFF00, 0xFF, 0xFF000000)
    pal = []
    if bits <= 8:
        n = used if (hsize != 12 and 0 < used <= 256) else 1 << bits
        for i in range(n):
            e = data[pal_at + i * entry: pal_at + i * entry + 3]
            pal.append((e[2], e[1], e[0]) if len(e) == 3 else (0, 0, 0))

    def color(i):
        return pal[i] if i < len(pal) else (0, 0, 0)

    rows = [[(0, 0, 0)] * w for _ in range(h)]
    stride = ((w * bits + 31) // 32) * 4
    if comp in (1, 2):
        p, x, y = off, 0, 0
        four = comp == 2
        while p + 1 < len(data) and y < h:
            c, d = data[p], data[p + 1]
            p += 2
            if c:
                for k in range(c):
                    v = ((d >> 4) if k % 2 == 0 else d & 15) if four else d
                    if x < w:
                        rows[y][x] = color(v)
                        x += 1
            elif d == 0:
                y, x = y + 1, 0
            elif d == 1:
                break
            elif d == 2:
                if y + data[p + 1] >= h:
                    break
                x, y = min(x + data[p], w), y + data[p + 1]
                p += 2
            else:
                nbytes = (d + 1) // 2 if four else d
                for k in range(d):
                    v = ((data[p + k // 2] >> 4) if k % 2 == 0 else data[p + k // 2] & 15) if four else data[p + k]
                    if x < w:
                        rows[y][x] = color(v)
                        x += 1
                p += nbytes + (nbytes & 1)
        order = rows
    else:
        order = []
        for i in range(h):
            r = data[off + i * stride: off + (i + 1) * stride]
            r = r + bytes(stride - len(r))
            px = []
            for x in range(w):
                if bits == 1:
                    px.append((255, 255, 255) if (r[x >> 3] >> (7 - (x & 7))) & 1 else (0, 0, 0))
                elif bits == 4:
                    px.append(color((r[x >> 1] >> 4) if x % 2 == 0 else r[x >> 1] & 15))
                elif bits == 8:
                    px.append(color(r[x]))
                elif bits == 16:
                    v = r[2 * x] | (r[2 * x + 1] << 8)
                    (_, nr), (_, ng), (_, nb) = shape(masks[0]), shape(masks[1]), shape(masks[2])
                    px.append((shr(v & masks[0], nr + ng + nb - 8), shr(v & masks[1], ng + nb - 8),
                               shr(v & masks[2], nb - 8)))
                elif bits == 24:
                    px.append((r[3 * x + 2], r[3 * x + 1], r[3 * x]))
                elif bits == 32:
                    v = struct.unpack_from("<I", r, 4 * x)[0]
                    ch = []
                    for m in masks[:3]:
                        s, n = shape(m)
                        ch.append(min(((v & m) >> s) // (1 << max(0, n - 8)) * (1 << max(0, 8 - n)), 255))
                    px.append(tuple(ch))
                else:
                    return None
            order.append(px)
        if not topdown:
            order.reverse()
        if bits == 1 and len(pal) == 2:
            # Two-colour palettes: set bits take entry 1, clear bits entry 0.
            order = [[pal[1] if p == (255, 255, 255) else pal[0] for p in row] for row in order]
    if comp in (1, 2) and not topdown:
        order = list(reversed(order))
    return w, h, b"".join(bytes(c) for row in order for c in row)


def pillow_rgb(path):
    if Image is None:
        return None
    try:
        with Image.open(path) as im:
            im.load()
            rgb = im.convert("RGB")
            return rgb.size[0], rgb.size[1], rgb.tobytes()
    except Exception:
        return None


def crc(b):
    return "%08x" % (zlib.crc32(b) & 0xFFFFFFFF)


def icon_rows(corpus, rel):
    """One row per directory entry of an icon file, from Pillow's icon reader."""
    path = os.path.join(corpus, rel)
    with open(path, "rb") as f:
        data = f.read()
    count = struct.unpack_from("<H", data, 4)[0] if len(data) >= 6 else 0
    out = []
    if Image is None:
        return out
    try:
        ico = IcoImagePlugin.IcoFile(open(path, "rb"))
    except Exception:
        return [(rel, "any", 0, 0, 0, "-", "-", "none")]
    for i in range(count):
        e = data[6 + 16 * i: 22 + 16 * i]
        entry_off = struct.unpack_from("<I", e, 12)[0]
        kind = "png" if data[entry_off:entry_off + 8] == b"\x89PNG\r\n\x1a\n" else "dib"
        # Pillow keeps its entries sorted by size; find this directory entry by its data offset.
        match = [j for j, pe in enumerate(ico.entry) if pe["offset"] == entry_off]
        try:
            im = ico.frame(match[0]).convert("RGBA")
        except Exception:
            out.append((rel, "any", i, 0, 0, "-", "-", "none"))
            continue
        px = im.tobytes()
        rgb = bytearray()
        alpha = bytearray()
        for k in range(0, len(px), 4):
            a = px[k + 3]
            rgb += px[k:k + 3] if a == 255 else b"\0\0\0"
            alpha.append(a)
        acrc = "-" if all(a == 255 for a in alpha) else crc(bytes(alpha))
        out.append((rel, "ok", i, im.size[0], im.size[1], crc(bytes(rgb)), acrc, "pillow-" + kind))
    return out


def cursor_row(corpus, rel):
    """The first cursor image from Pillow. Pillow leaves the AND mask of 1-bit cursors out, so for those
    only the size is compared."""
    if Image is None:
        return (rel, "any", 0, 0, 0, "-", "-", "none")
    try:
        with Image.open(os.path.join(corpus, rel)) as im:
            im.load()
            mode = im.mode
            rgba = im.convert("RGBA")
    except Exception:
        return (rel, "any", 0, 0, 0, "-", "-", "none")
    if mode != "RGBA":
        return (rel, "ok", 0, rgba.size[0], rgba.size[1], "-", "-", "size-only")
    px = rgba.tobytes()
    rgb = bytearray()
    alpha = bytearray(px[3::4])
    for k in range(0, len(px), 4):
        rgb += px[k:k + 3] if px[k + 3] == 255 else b"\0\0\0"
    acrc = "-" if all(a == 255 for a in alpha) else crc(bytes(alpha))
    return (rel, "ok", 0, rgba.size[0], rgba.size[1], crc(bytes(rgb)), acrc, "pillow-cur")


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else "/work/shared/corpus"
    print("# path\texpect\tframe\twidth\theight\trgb_crc\talpha_crc\tchecked")
    files = []
    for root, _, names in os.walk(corpus):
        for n in names:
            if n.lower().endswith((".bmp", ".dib", ".ico", ".cur")):
                files.append(os.path.relpath(os.path.join(root, n), corpus))
    for rel in sorted(files):
        path = os.path.join(corpus, rel)
        if rel.lower().endswith(".ico") and "decompression_bomb" not in rel:
            rows = icon_rows(corpus, rel)
            for r in rows:
                print("\t".join(str(v) for v in r))
            continue
        if rel.lower().endswith(".cur"):
            print("\t".join(str(v) for v in cursor_row(corpus, rel)))
            continue
        good = rel.startswith("bmpsuite/g/") or rel.startswith("libjpeg-turbo/") or (
            rel.startswith("pillow/hopper") and rel.endswith(".bmp") and "overflow" not in rel)
        if not good:
            print("\t".join([rel, "any", "0", "0", "0", "-", "-", "none"]))
            continue
        with open(path, "rb") as f:
            data = f.read()
        ours = decode_bmp(data)
        if ours is None:
            print("\t".join([rel, "any", "0", "0", "0", "-", "-", "none"]))
            continue
        w, h, rgb = ours
        checked = "stdlib"
        pil = pillow_rgb(path)
        if pil is not None and pil == ours:
            checked = "stdlib+pillow"
        print("\t".join([rel, "ok", "0", str(w), str(h), crc(rgb), "-", checked]))


if __name__ == "__main__":
    main()

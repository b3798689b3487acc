#!/usr/bin/env python3
"""Writes the seed files of the TIFF reader fuzz targets (standard library only)."""
import os
import struct
import zlib

HERE = os.path.dirname(__file__)
TYPES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1}


def tiff(pages, le=True):
    """pages: list of (tags, strips); tags: {tag: (type, [values])}; strip offsets/counts filled in."""
    e = "<" if le else ">"
    out = bytearray(b"II" if le else b"MM") + struct.pack(e + "HI", 42, 0)
    ifds = []
    for tags, strips, tiled in pages:
        offs, counts = [], []
        for s in strips:
            if len(out) & 1:
                out += b"\0"
            offs.append(len(out))
            counts.append(len(s))
            out += s
        tags = dict(tags)
        tags[324 if tiled else 273] = (4, offs)
        tags[325 if tiled else 279] = (4, counts)
        if len(out) & 1:
            out += b"\0"
        at = len(out)
        ifds.append(at)
        items = sorted(tags.items())
        out += struct.pack(e + "H", len(items))
        extra = bytearray()
        base = at + 2 + 12 * len(items) + 4
        for tag, (typ, vals) in items:
            if typ == 5:
                payload = b"".join(struct.pack(e + "II", n, d) for n, d in vals)
                count = len(vals)
            elif typ in (2, 7, 1) and isinstance(vals, bytes):
                payload, count = vals, len(vals)
            else:
                fmt = {1: "B", 3: "H", 4: "I"}[typ]
                payload = b"".join(struct.pack(e + fmt, v) for v in vals)
                count = len(vals)
            if len(payload) <= 4:
                out += struct.pack(e + "HHI", tag, typ, count) + payload.ljust(4, b"\0")
            else:
                out += struct.pack(e + "HHII", tag, typ, count, base + len(extra))
                extra += payload
                if len(extra) & 1:
                    extra += b"\0"
        out += struct.pack(e + "I", 0)
        out += extra
    out[4:8] = struct.pack(e + "I", ifds[0])
    for i, at in enumerate(ifds[:-1]):
        n = struct.unpack(e + "H", out[at:at + 2])[0]
        out[at + 2 + 12 * n:at + 6 + 12 * n] = struct.pack(e + "I", ifds[i + 1])
    return bytes(out)


def base(w, h, pi, spp, bps, extra=None):
    t = {256: (4, [w]), 257: (4, [h]), 258: (3, [bps] * spp), 262: (3, [pi]), 277: (3, [spp]), 278: (4, [h])}
    t.update(extra or {})
    return t


def packbits(rows):
    out = bytearray()
    for r in rows:
        for i in range(0, len(r), 128):
            chunk = r[i:i + 128]
            out += bytes([len(chunk) - 1]) + chunk
    return bytes(out)


def seeds():
    w, h = 16, 8
    gray = bytes((x * 16 + y) & 255 for y in range(h) for x in range(w))
    rgb = bytes((i * 7) & 255 for i in range(w * h * 3))
    yield "gray8.tif", tiff([(base(w, h, 1, 1, 8), [gray], False)])
    yield "rgb8_be_deflate_pred.tif", tiff([(base(w, h, 2, 3, 8, {259: (3, [8]), 317: (3, [2])}), [zlib.compress(rgb)], False)], le=False)
    yield "rgb_packbits_2strips.tif", tiff([(base(w, h, 2, 3, 8, {259: (3, [32773]), 278: (4, [4])}),
                                           [packbits([rgb[r * 48:(r + 1) * 48] for r in range(4)]),
                                            packbits([rgb[r * 48:(r + 1) * 48] for r in range(4, 8)])], False)])
    cmap = [i * 257 for i in range(16)] * 3
    yield "palette4.tif", tiff([(base(w, h, 3, 1, 4, {320: (3, cmap)}), [bytes(range(64))], False)])
    yield "bilevel.tif", tiff([(base(w, h, 0, 1, 1), [bytes([0xA5, 0x3C] * h)], False)])
    tile = bytes((i * 3) & 255 for i in range(16 * 16 * 4))
    yield "tiled_rgba.tif", tiff([(base(20, 20, 2, 4, 8, {322: (3, [16]), 323: (3, [16]), 338: (3, [2])}), [tile] * 4, True)])
    yield "planar_cmyk16.tif", tiff([(base(4, 2, 5, 4, 16, {284: (3, [2])}), [bytes(16)] * 4, False)])
    exif = base(2, 2, 1, 1, 8, {271: (2, b"Maker\0"), 282: (5, [(72, 1)]), 296: (3, [3]), 34665: (4, [0])})
    pages = [(exif, [b"\1\2\3\4"], False), (base(2, 2, 1, 1, 16), [bytes(8)], False)]
    data = bytearray(tiff(pages))
    # Point the EXIF tag at a small EXIF IFD appended at the end (user comment and maker note inside).
    exif_at = len(data)
    note = b"Nikon\0\1\0" + struct.pack("<HHHII", 1, 1, 2, 4, 0x41414141) + struct.pack("<I", 0)
    comment = b"ASCII\0\0\0hello"
    items = [(33434, 5, 1, None), (37500, 7, len(note), note), (37510, 7, len(comment), comment)]
    ifd = struct.pack("<H", len(items))
    extra = bytearray()
    vbase = exif_at + 2 + 12 * len(items) + 4
    for tag, typ, count, payload in items:
        if payload is None:
            payload = struct.pack("<II", 1, 250)
        ifd += struct.pack("<HHII", tag, typ, count, vbase + len(extra))
        extra += payload
    data += ifd + struct.pack("<I", 0) + extra
    idx = data.find(struct.pack("<HHI", 34665, 4, 1))
    data[idx + 8:idx + 12] = struct.pack("<I", exif_at)
    yield "exif_two_pages.tif", bytes(data)


def main():
    for target in ("tiff_reader", "tiff_params"):
        out = os.path.join(HERE, "corpus", target)
        os.makedirs(out, exist_ok=True)
        for name, data in seeds():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()

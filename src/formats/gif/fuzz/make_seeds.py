#!/usr/bin/env python3
"""Writes the fuzz seeds of the GIF targets (standard library only): small files that reach the reader's
main paths: interlace, local tables, every disposal method, transparency, comments, no colour table."""
import os
import struct
import sys


def lzw(pixels, cs):
    clear, end = 1 << cs, (1 << cs) + 1
    out, acc, nbits = bytearray(), 0, 0
    width = cs + 1

    def put(code):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    table, enc_next, dec_next, first = {}, clear + 2, clear + 2, True
    put(clear)

    def emit(code):
        nonlocal dec_next, width, first
        put(code)
        if first:
            first = False
            return
        if dec_next < 4096:
            dec_next += 1
            if dec_next == (1 << width) and width < 12:
                width += 1

    cur = None
    for p in pixels:
        if cur is None:
            cur = p
            continue
        if (cur, p) in table:
            cur = table[(cur, p)]
            continue
        emit(cur)
        if enc_next < 4096:
            table[(cur, p)] = enc_next
            enc_next += 1
        else:
            put(clear)
            table, enc_next, dec_next, width, first = {}, clear + 2, clear + 2, cs + 1, True
        cur = p
    if cur is not None:
        emit(cur)
    put(end)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(cs, data):
    out = bytearray([cs])
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out + b"\0")


def table(colours):
    bits = 1
    while (1 << bits) < len(colours):
        bits += 1
    colours = colours + [(0, 0, 0)] * ((1 << bits) - len(colours))
    return bits, b"".join(bytes(c) for c in colours)


def interlace(px, w, h):
    rows = [px[y * w:(y + 1) * w] for y in range(h)]
    order = list(range(0, h, 8)) + list(range(4, h, 8)) + list(range(2, h, 4)) + list(range(1, h, 2))
    return [p for y in order for p in rows[y]]


def gif(w, h, colours, frames, version=b"GIF89a", comment=None):
    out = bytearray(version + struct.pack("<HH", w, h))
    if colours:
        bits, t = table(colours)
        out += bytes([0x80 | (bits - 1), 1, 0]) + t
    else:
        out += bytes([0x01, 0, 0])
        bits = 2
    if comment:
        out += b"\x21\xfe" + bytes([len(comment)]) + comment + b"\0"
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in frames:
        x, y, fw, fh = f["rect"]
        if "disposal" in f or "transparent" in f:
            t = f.get("transparent", -1)
            out += b"\x21\xf9\x04" + bytes([(f.get("disposal", 0) << 2) | (t >= 0)])
            out += struct.pack("<H", f.get("delay", 10)) + bytes([max(t, 0), 0])
        packed = 0x40 if f.get("interlaced") else 0
        fbits = bits
        local = b""
        if "local" in f:
            fbits, local = table(f["local"])
            packed |= 0x80 | (fbits - 1)
        out += b"," + struct.pack("<HHHH", x, y, fw, fh) + bytes([packed]) + local
        px = f["pixels"]
        if f.get("interlaced"):
            px = interlace(px, fw, fh)
        cs = max(2, fbits)
        out += sub_blocks(cs, lzw(px, cs))
    return bytes(out + b";")


def pattern(w, h, n, k=0):
    return [((x * 7 + y * 3 + k) // 2) % n for y in range(h) for x in range(w)]


def main(folders):
    rgb = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 0, 0), (255, 255, 255)]
    seeds = {
        "static.gif": gif(23, 17, rgb, [{"rect": (0, 0, 23, 17), "pixels": pattern(23, 17, 6)}], comment=b"hi"),
        "interlaced.gif": gif(9, 19, rgb, [{"rect": (0, 0, 9, 19), "pixels": pattern(9, 19, 5),
                                            "interlaced": True}]),
        "bilevel87a.gif": gif(9, 3, [(0, 0, 0), (255, 255, 255)],
                              [{"rect": (0, 0, 9, 3), "pixels": pattern(9, 3, 2)}], version=b"GIF87a"),
        "no_table.gif": gif(5, 5, None, [{"rect": (0, 0, 5, 5), "pixels": pattern(5, 5, 4)}]),
        "animation.gif": gif(16, 12, rgb, [
            {"rect": (0, 0, 16, 12), "pixels": pattern(16, 12, 6), "disposal": 1},
            {"rect": (2, 2, 6, 5), "pixels": pattern(6, 5, 4, 1), "disposal": 2, "transparent": 1},
            {"rect": (4, 1, 7, 7), "pixels": pattern(7, 7, 4, 2), "disposal": 3, "local": rgb[::-1]},
            {"rect": (9, 6, 8, 8), "pixels": pattern(8, 8, 6, 3), "disposal": 3, "transparent": 0},
            {"rect": (0, 0, 0, 0), "pixels": [], "disposal": 0},
            {"rect": (1, 1, 3, 3), "pixels": pattern(3, 3, 6, 4), "disposal": 0, "interlaced": True},
        ]),
    }
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    main(sys.argv[1:] or [os.path.join(here, "corpus", "gif_frame"), os.path.join(here, "corpus", "gif_compose")])

#!/usr/bin/env python3
"""Writes the fuzz seeds of the PCX target (PCX files and a DCX file) into ../fuzz/corpus/pcx/, and the
slow-input regression into ../fuzz/regress/pcx/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fuzz", "corpus", "pcx")


def pcx(bits, planes, w, h, enc, data, pal256=False, bpl=None):
    if bpl is None:
        bpl = (w * bits + 7) // 8
    pal16 = bytes(v for i in range(16) for v in (16 * i, 255 - 16 * i, i))
    head = struct.pack("<BBBBHHHHHH", 10, 5, enc, bits, 0, 0, w - 1, h - 1, 72, 72) + pal16
    head += bytes([0, planes]) + struct.pack("<H", bpl) + bytes(60)
    assert len(head) == 128
    tail = b""
    if pal256:
        tail = b"\x0c" + bytes(v for i in range(256) for v in (i, 255 - i, i // 2))
    return head + data + tail


def rle(line):
    out = bytearray()
    i = 0
    while i < len(line):
        j = i
        while j < len(line) and j - i < 63 and line[j] == line[i]:
            j += 1
        if j - i > 1 or line[i] >= 192:
            out += bytes([192 | (j - i), line[i]])
        else:
            out.append(line[i])
        i = j
    return bytes(out)


def main():
    os.makedirs(OUT, exist_ok=True)
    w, h = 13, 7
    rows8 = b"".join(bytes((x * 7 + y * 3) % 256 for x in range(w)) for y in range(h))
    seeds = {
        "pal8-rle.pcx": pcx(8, 1, w, h, 1, b"".join(rle(rows8[y * w:(y + 1) * w]) for y in range(h)), True),
        "pal8-raw.pcx": pcx(8, 1, w, h, 0, rows8, True),
        "rgb24-rle.pcx": pcx(8, 3, w, h, 1, rle(bytes((i * 5) % 256 for i in range(3 * w * h)))),
        "planar16.pcx": pcx(1, 4, w, h, 1, rle(bytes((i * 37) % 256 for i in range(4 * 2 * h)))),
        "pal4.pcx": pcx(4, 1, w, h, 0, bytes((i * 17) % 256 for i in range(7 * h))),
        "bits1.pcx": pcx(1, 1, w, h, 1, rle(bytes((i * 91) % 256 for i in range(2 * h)))),
        "run-across-lines.pcx": pcx(8, 3, 4, 3, 1, bytes([0xFF, 9, 0xC5, 200, 1, 2])),
    }
    pages = [seeds["pal8-rle.pcx"], seeds["rgb24-rle.pcx"], seeds["bits1.pcx"]]
    table_len = 4 + 4 * (len(pages) + 1)
    offs, pos = [], table_len
    for p in pages:
        offs.append(pos)
        pos += len(p)
    dcx = struct.pack("<I", 987654321) + b"".join(struct.pack("<I", o) for o in reversed(offs))
    seeds["three-pages.dcx"] = dcx + struct.pack("<I", 0) + b"".join(pages)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    # 60000 rows of 4 planes of 65535 bytes from two bytes of data: must not zero every line of every row.
    regress = os.path.join(HERE, "..", "fuzz", "regress", "pcx")
    os.makedirs(regress, exist_ok=True)
    wide = pcx(1, 4, 1, 60000, 1, b"\xc5\x01", bpl=65535)
    with open(os.path.join(regress, "wide-bytes-per-line.pcx"), "wb") as f:
        f.write(wide)


if __name__ == "__main__":
    main()

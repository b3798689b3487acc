#!/usr/bin/env python3
"""Writes the seed files of the directory-reader fuzz target (standard library only)."""
import os
import struct

OUT = os.path.join(os.path.dirname(__file__), "corpus", "tiff_ifd_reader")


def classic(le, tags_per_page, loop=False):
    e = "<" if le else ">"
    out = bytearray(b"II" if le else b"MM") + struct.pack(e + "HI", 42, 8)
    offsets = []
    for tags in tags_per_page:
        offsets.append(len(out))
        out += struct.pack(e + "H", len(tags))
        extra = bytearray()
        base = len(out) + 12 * len(tags) + 4
        for tag, typ, count, payload in tags:
            if len(payload) <= 4:
                out += struct.pack(e + "HHI", tag, typ, count) + payload.ljust(4, b"\0")
            else:
                out += struct.pack(e + "HHII", tag, typ, count, base + len(extra))
                extra += payload
        out += struct.pack(e + "I", 0)
        out += extra
    for i, off in enumerate(offsets):
        nxt = offsets[i + 1] if i + 1 < len(offsets) else (offsets[0] if loop else 0)
        pos = off + 2 + 12 * len(tags_per_page[i])
        out[pos:pos + 4] = struct.pack(e + "I", nxt)
    return bytes(out)


def page(le, w):
    e = "<" if le else ">"
    return [
        (256, 3, 1, struct.pack(e + "H", w)),
        (257, 4, 1, struct.pack(e + "I", w + 1)),
        (258, 3, 3, struct.pack(e + "HHH", 8, 8, 8)),
        (273, 4, 2, struct.pack(e + "II", 100, 200)),
        (282, 5, 1, struct.pack(e + "II", 72, 1)),
        (270, 2, 6, b"hello\0"),
        (40091, 1, 6, "Hi".encode("utf-16-le") + b"\0\0"),
    ]


def bigtiff(le):
    e = "<" if le else ">"
    out = bytearray(b"II" if le else b"MM") + struct.pack(e + "HHHQ", 43, 8, 0, 16)
    tags = [(256, 3, 1, struct.pack(e + "H", 7)), (257, 16, 1, struct.pack(e + "Q", 9)),
            (273, 4, 3, struct.pack(e + "III", 1, 2, 3))]
    out += struct.pack(e + "Q", len(tags))
    extra_at = len(out) + 20 * len(tags) + 8
    extra = bytearray()
    for tag, typ, count, payload in tags:
        if len(payload) <= 8:
            out += struct.pack(e + "HHQ", tag, typ, count) + payload.ljust(8, b"\0")
        else:
            out += struct.pack(e + "HHQQ", tag, typ, count, extra_at + len(extra))
            extra += payload
    out += struct.pack(e + "Q", 0) + extra
    return bytes(out)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "classic_le_2pages.tif": classic(True, [page(True, 5), page(True, 6)]),
        "classic_be_loop.tif": classic(False, [page(False, 5), page(False, 6)], loop=True),
        "bigtiff_le.tif": bigtiff(True),
        "bigtiff_be.tif": bigtiff(False),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

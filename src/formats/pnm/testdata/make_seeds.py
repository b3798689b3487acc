#!/usr/bin/env python3
"""Writes the fuzz seeds of the PNM and WBMP targets into ../fuzz/corpus/{pnm,wbmp}/."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    out = os.path.join(HERE, "..", "fuzz", "corpus", target)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def main():
    w, h = 7, 3
    write("pnm", "p1.pbm", b"P1\n# plain bits\n7 3\n" + b"\n".join(b" ".join(b"01"[(x + y) % 2:(x + y) % 2 + 1]
                                                                            for x in range(w)) for y in range(h)))
    write("pnm", "p2.pgm", b"P2 7 3 15\n" + b" ".join(str(i % 16).encode() for i in range(w * h)))
    write("pnm", "p3.ppm", b"P3\n7 3\n# c\n100\n" + b" ".join(str(i % 101).encode() for i in range(3 * w * h)))
    write("pnm", "p4.pbm", b"P4 7 3\n" + bytes([0xAA, 0x55, 0xF0]))
    write("pnm", "p5.pgm", b"P5\n7 3\n200\n" + bytes(i % 201 for i in range(w * h)))
    write("pnm", "p5-16.pgm", b"P5 7 3 4095\n" + b"".join((i * 150).to_bytes(2, "big") for i in range(w * h)))
    write("pnm", "p6.ppm", b"P6 7 3 255 " + bytes((i * 11) % 256 for i in range(3 * w * h)))
    write("pnm", "p6-16.ppm", b"P6 7 3 65535\n" + bytes((i * 5) % 256 for i in range(6 * w * h)))
    write("wbmp", "small.wbmp", bytes([0, 0, 13, 4]) + bytes((i * 37) % 256 for i in range(2 * 4)))
    write("wbmp", "wide.wbmp", bytes([0, 0, 0x81, 0x00, 2]) + bytes(range(32)))


if __name__ == "__main__":
    main()

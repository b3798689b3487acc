#!/usr/bin/python3
"""Writes psd_reference.tsv: for the psd-tools files Pillow cannot read (kind "-" in psd_expected.tsv), the
pixel signature (signature.py) of ImageMagick's decode of the merged image, through the shared harness's
reference decoder, with the differences this reader has by rule applied to the reference first:

  unmatte       a transparent document (psd_transparency.py): both take the white matte out of the merged
                image; ImageMagick at 16 bits, the reader at 8, which leaves a few samples 1 apart:
                tolerance 1
  opaque-extra  a document without transparency whose extra channel ImageMagick takes as alpha (and
                removes a matte with): the reader shows it opaque and as stored, so the reference gets
                the matte back, c' = c * a / 255 + 255 * (255 - a) / 255, and alpha 255: tolerance 1
  float-gamma   32-bit colour is gamma-encoded: v' = v^(256/563), taken as the 16-bit value's high byte
                (ImageMagick keeps it linear; transparency stays linear in both); the reference's 8-bit
                linear samples leave up to 20 after the gamma lifts the darkest ones: tolerance 20
  multichannel  channel 0 is gray (ImageMagick shows the first three as RGB), opaque
  cmyk-naive    CMYK is compared as stored (the test reads the native samples and applies the same
                (255 - C)(255 - K) / 255 formula the reference uses), not through the press profile
  high-byte     16-bit samples keep their high byte (ImageMagick rounds): tolerance 1
  lab           Lab is converted to RGB by a different converter: tolerance 4
  ref-rounding  files where ImageMagick's own decode is off by one in a few samples (listed below, checked
                by hand against the stored data): tolerance 1
Columns: path, rules, tolerance (0: the checksum must match; else every grid value within it), width,
height, checksum, grid.

Usage: psd_make_reference.py ../shared/conformance ../shared/corpus/psd-tools > psd_reference.tsv
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import psd_transparency  # noqa: E402
import signature  # noqa: E402

# adjustment-fillers.psd: 8-bit RGB PackBits; 271 red samples of ImageMagick's merged image are one above
# the stored bytes.
REF_ROUNDING = {"adjustment-fillers.psd"}


def read_pam(path):
    d = open(path, "rb").read()
    i = d.index(b"ENDHDR\n") + 7
    head = dict(l.split(" ", 1) for l in d[:i].decode().split("\n") if " " in l)
    return int(head["WIDTH"]), int(head["HEIGHT"]), bytearray(d[i:])


def main(harness, root):
    missing = []
    with open(os.path.join(HERE, "psd_expected.tsv")) as t:
        for line in t:
            if line.startswith("#"):
                continue
            cells = line.rstrip("\n").split("\t")
            if cells[1] == "-":
                missing.append(cells[0])
    print("# path\trules\ttolerance\twidth\theight\tchecksum\tgrid")
    tmp = tempfile.mkdtemp()
    for rel in missing:
        path = os.path.join(root, rel)
        head = open(path, "rb").read(26)
        depth, mode = struct.unpack(">HH", head[22:26])
        out = os.path.join(tmp, "r.pam")
        if subprocess.run([os.path.join(harness, "refdecode.py"), "magick", path, "0", out],
                          capture_output=True).returncode != 0:
            print("# %s: no reference" % rel)
            continue
        w, h, px = read_pam(out)
        rules, tol = [], 0
        transparent = psd_transparency.transparent(path)
        if transparent and any(a < 255 for a in px[3::4]):
            rules.append("unmatte")
            tol = 1
        if not transparent and any(a < 255 for a in px[3::4]):
            rules.append("opaque-extra")
            tol = 1
            for i in range(0, len(px), 4):
                a = px[i + 3]
                for c in range(3):
                    px[i + c] = int(round((px[i + c] * a + 255 * (255 - a)) / 255.0))
                px[i + 3] = 255
        if depth == 32:
            rules.append("float-gamma")
            tol = 20
            for i in range(len(px)):
                if i % 4 != 3:
                    px[i] = int((px[i] / 255.0) ** (256 / 563) * 65535) >> 8
        if mode == 7:
            rules.append("multichannel")
            for i in range(0, len(px), 4):
                px[i + 1] = px[i + 2] = px[i]
                px[i + 3] = 255
        if mode == 4:
            rules.append("cmyk-naive")
            tol = max(tol, 1)
        if depth == 16:
            rules.append("high-byte")
            tol = max(tol, 1)
        if mode == 9:
            rules.append("lab")
            tol = max(tol, 4)
        if rel in REF_ROUNDING:
            rules.append("ref-rounding")
            tol = max(tol, 1)
        cs, grid = signature.of_rgba(bytes(px), w, h)
        print("%s\t%s\t%d\t%d\t%d\t%s\t%s" % (rel, ",".join(rules) or "-", tol, w, h, cs,
                                             ",".join(map(str, grid))))
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

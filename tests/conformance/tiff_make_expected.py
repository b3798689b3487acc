#!/usr/bin/env python3
"""Writes tiff_expected.tsv: a reference decode of the first page of every TIFF file of the shared corpus,
as the pixel signature of conformance_support.h (checksum and 4 x 4 RGBA grid).

Run at authoring time (not by the tests), on Debian 12 with the harness's references and libtiff's tools
(bash ../shared/conformance/install-deps.sh; apt-get install libtiff-tools):
    /usr/bin/python3 tests/conformance/tiff_make_expected.py ../shared/corpus > tests/conformance/tiff_expected.tsv

The reference is Pillow, else ImageMagick (both through ../shared/conformance/refdecode.py, which scales
16-bit samples with rounding), else libtiff's RGBA reading (tiff2rgba). tiff_differences.tsv names files
decoded by a rule of the reader's own; where that rule is a transformation of the picture, it is applied
to the reference here (opaque, normalised), and twin:PATH takes another file's reference.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import signature  # noqa: E402


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + 7
    head = dict(line.split(" ", 1) for line in data[:end].decode().splitlines()[1:-1])
    w, h, depth = int(head["WIDTH"]), int(head["HEIGHT"]), int(head["DEPTH"])
    assert int(head["MAXVAL"]) == 255 and depth == 4
    return w, h, bytearray(data[end:end + w * h * 4])


def refdecode(tool, path, tmp):
    out = os.path.join(tmp, "ref.pam")
    script = os.path.join(os.path.dirname(os.path.abspath(CORPUS)), "conformance", "refdecode.py")
    r = subprocess.run(["/usr/bin/python3", script, tool, path, "0", out], capture_output=True)
    return read_pam(out) if r.returncode == 0 else None


def ifd0(data):
    e = "<" if data[:2] == b"II" else ">"
    off = struct.unpack(e + "I", data[4:8])[0]
    n = struct.unpack(e + "H", data[off:off + 2])[0]
    sizes, fmts, tags = {3: 2, 4: 4}, {3: "H", 4: "I"}, {}
    for i in range(n):
        p = off + 2 + 12 * i
        tag, typ, cnt = struct.unpack(e + "HHI", data[p:p + 8])
        if typ in fmts:
            at = p + 8 if sizes[typ] * cnt <= 4 else struct.unpack(e + "I", data[p + 8:p + 12])[0]
            tags[tag] = [struct.unpack(e + fmts[typ], data[at + sizes[typ] * k:at + sizes[typ] * (k + 1)])[0]
                         for k in range(cnt)]
    return tags


def libtiff(path, tmp):
    out = os.path.join(tmp, "out.tif")
    if subprocess.run(["tiff2rgba", "-c", "none", path, out], capture_output=True).returncode != 0:
        return None
    try:
        data = open(out, "rb").read()
        t = ifd0(data)
        w, h = t[256][0], t[257][0]
        pix = bytearray()
        for off, cnt in zip(t[273], t[279]):
            pix += data[off:off + cnt]
    except (OSError, KeyError, struct.error):
        return None
    return (w, h, pix[:w * h * 4]) if len(pix) >= w * h * 4 else None


def floats_normalised(path):
    # Float grey scaled by its own finite range, truncated to 8 bits, as the reader's normalisation does.
    from PIL import Image
    import numpy as np
    a = np.array(Image.open(path)).astype(np.float64)
    lo, hi = a[np.isfinite(a)].min(), a[np.isfinite(a)].max()
    g = np.clip(np.trunc((a - lo) / (hi - lo) * 255.0), 0, 255).astype(np.uint8)
    h, w = g.shape
    out = np.empty((h, w, 4), np.uint8)
    out[..., 0] = out[..., 1] = out[..., 2] = g
    out[..., 3] = 255
    return w, h, bytearray(out.tobytes())


def transform(rule, w, h, pix):
    if rule == "opaque":
        for i in range(3, len(pix), 4):
            pix[i] = 255
    return w, h, pix


def main():
    global CORPUS
    CORPUS = sys.argv[1]
    rules = {}
    for line in open(os.path.join(HERE, "tiff_differences.tsv")):
        if line.startswith("#") or not line.strip():
            continue
        path, rule, _ = line.rstrip("\n").split("\t")
        rules[path] = rule
    files = []
    for root, _, names in os.walk(CORPUS):
        for name in names:
            if name.lower().endswith((".tif", ".tiff")):
                files.append(os.path.relpath(os.path.join(root, name), CORPUS))
    print("# path\tref\twidth\theight\tchecksum\tgrid")
    with tempfile.TemporaryDirectory() as tmp:
        for rel in sorted(files):
            rule = rules.get(rel, "")
            src = os.path.join(CORPUS, rule[5:] if rule.startswith("twin:") else rel)
            got, ref = None, "fail"
            if rule == "normalised":
                got, ref = floats_normalised(src), "pillow"
            else:
                tools = [rule[10:]] if rule.startswith("reference:") else ["pillow", "magick", "libtiff"]
                for tool in tools:
                    got = libtiff(src, tmp) if tool == "libtiff" else refdecode(tool, src, tmp)
                    if got:
                        ref = tool
                        break
            if not got:
                print("\t".join([rel, "fail", "0", "0", "-", "-"]))
                continue
            w, h, pix = transform(rule, *got)
            cs, grid = signature.of_rgba(bytes(pix), w, h)
            print("\t".join([rel, ref, str(w), str(h), cs, ",".join(map(str, grid))]))


if __name__ == "__main__":
    main()

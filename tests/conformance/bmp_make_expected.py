#!/usr/bin/python3
"""Writes bmp_expected.tsv: the expected decode of every BMP, DIB, ICO and CUR file of the shared corpus.

Run once at authoring time (not by the tests), with Debian's python3-pil and ImageMagick installed:

    /usr/bin/python3 tests/conformance/bmp_make_expected.py [CORPUS_DIR] > tests/conformance/bmp_expected.tsv

Every frame is decoded by the shared harness's reference decoders (../shared/conformance/refdecode.py:
Pillow 9.4 first, ImageMagick 6 where Pillow refuses the file), turned into 8-bit RGBA, and stored as the
pixel signature of conformance_support.h (checksum and 4 x 4 grid, alpha included).

Where this library's rules read a file differently from the references, the difference is listed once in
RULES below and the rule's transformation is applied to the reference before its signature is taken, so a
wrong decode of that file still fails. A file that no reference decodes, or whose pixels the format leaves
undefined (bad files, run-length data that skips pixels or stops early), only has to load or fail cleanly:
its row says `any` and why.

Columns: path, frame, expect (ok / any), width, height, checksum, grid, tolerance, rule, ref.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "..", "shared", "corpus")
REFDECODE = os.path.join(HERE, "..", "..", "..", "shared", "conformance", "refdecode.py")
sys.path.insert(0, HERE)
import signature  # noqa: E402

# The reader's own rules that differ from the references: name -> what it says.
RULES = {
    "widen": "channels narrower than 8 bits are widened by repeating their top bits (31 of 5 bits is 255); "
             "ImageMagick 6 shifts some of them (alpha always) into the top bits instead",
    "no-alpha": "no transparency is read: 1-24-bit data, bit fields without an alpha mask",
    "alpha-0-or-255": "32-bit data whose alpha values are all 0 or all 255 carries no transparency",
}

# ImageMagick reads run-length data, bit fields and cursor masks as the format describes them where Pillow
# 9.4 does not (it misplaces RLE4 runs and ignores 1-bit cursor masks): it is asked first.
ORDER = ("magick", "pillow")

# Files the references decode although the format leaves pixels undefined, or that are corrupt on purpose.
UNDEFINED = {
    "bmpsuite/q/pal4rlecut.bmp": "run-length data ends early (the rest is the reader's choice)",
    "bmpsuite/q/pal8rlecut.bmp": "run-length data ends early (the rest is the reader's choice)",
    "pillow/clipboard.dib": "a bitmap without its file header is not a BMP file",
    "pillow/decompression_bomb.ico": "over the pixel limit",
}

# Files one reference reads against the format: the other one is used.
PREFER = {"bmpsuite/q/pal8os2v2.bmp": ("pillow",)}  # ImageMagick takes its palette as 3-byte entries


def reference(path, frame, order):
    """(ref name, w, h, RGBA bytes) from the first reference in order that decodes the frame, else None."""
    for ref in order:
        with tempfile.NamedTemporaryFile(suffix=".pam") as out:
            p = subprocess.run([sys.executable, REFDECODE, ref, path, str(frame), out.name],
                               capture_output=True, timeout=120)
            if p.returncode != 0:
                continue
            with open(out.name, "rb") as f:
                data = f.read()
            head, _, body = data.partition(b"ENDHDR\n")
            fields = dict(line.split(b" ", 1) for line in head.split(b"\n")[1:] if b" " in line)
            w, h = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
            return ref, w, h, bytearray(body[:w * h * 4])
    return None


def ones(mask):
    if mask == 0:
        return 0
    while not mask & 1:
        mask >>= 1
    n = 0
    while mask & 1:
        mask >>= 1
        n += 1
    return n


def widen(v, n):
    out, pos = 0, 8 - n
    while pos > 0:
        out |= v << pos
        pos -= n
    return (out | (v >> -pos)) & 0xFF


def bmp_layout(data, base):
    """The reader's view of the DIB at base: bits, compression, masks (r, g, b, a), palette count."""
    hsize = struct.unpack_from("<I", data, base)[0]
    if hsize == 12:
        bits = struct.unpack_from("<H", data, base + 10)[0]
        return {"bits": bits, "comp": 0, "masks": None, "palette": 1 << bits if bits <= 8 else 0, "hsize": 12}
    _, _, _, bits, comp = struct.unpack_from("<iiHHI", data, base + 4)
    used = struct.unpack_from("<I", data, base + 32)[0]
    head = data[base:base + min(hsize, 124)] + bytes(124)
    masks = None
    if comp == 3 and hsize >= 52 and hsize != 64:
        r, g, b, a = struct.unpack_from("<IIII", head, 40)
        masks = (r, g, b, a if hsize >= 56 else 0)
    elif comp == 3 and bits in (16, 32) and hsize != 64:
        r, g, b = struct.unpack_from("<III", data, base + hsize)
        masks = (r, g, b, 0)
    elif bits == 16:
        masks = (0x7C00, 0x3E0, 0x1F, 0)
    elif bits == 32:
        masks = (0xFF0000, 0xFF00, 0xFF, 0xFF000000)
    palette = (used if 0 < used <= 256 else 1 << bits) if bits <= 8 else 0
    return {"bits": bits, "comp": comp, "masks": masks, "palette": palette, "hsize": hsize}


def apply_rules(lay, rgba, data, base):
    """Applies the reader's rules to a reference decode; answers the rules used and the tolerance."""
    used, tol = [], 0
    bits, masks = lay["bits"], lay["masks"]
    alpha_kept = bits in (16, 32) and masks is not None and masks[3] != 0
    if bits in (16, 32) and masks is not None:
        # Narrow fields are widened by repeating their top bits, which may differ by one from a reference
        # that scales by 255 / max and rounds.
        widths = [ones(m) for m in masks]
        narrow = [c for c in range(4 if alpha_kept else 3) if 0 < widths[c] < 8]
        if narrow:
            # The field's value: the reference's top bits where it shifted (no low bit ever set), else its
            # scaled value rounded back to the field's range.
            before = bytes(rgba)
            for c in narrow:
                n = widths[c]
                low = (1 << (8 - n)) - 1
                shifted = not any(rgba[i] & low for i in range(c, len(rgba), 4))
                for i in range(c, len(rgba), 4):
                    v = rgba[i] >> (8 - n) if shifted else (rgba[i] * ((1 << n) - 1) + 127) // 255
                    rgba[i] = widen(v, n)
            if bytes(rgba) != before:
                used.append("widen")
        if any(n > 8 for n in widths):
            tol = 2  # a reference may round where the reader truncates
        if alpha_kept and 0 < widths[3] < 8:
            tol = 10  # ImageMagick rounds colour differently under a partial alpha of few bits
    if not alpha_kept and any(rgba[i] != 255 for i in range(3, len(rgba), 4)):
        used.append("no-alpha")
        for i in range(3, len(rgba), 4):
            rgba[i] = 255
    if alpha_kept and not any(rgba[3::4]):
        used.append("alpha-0-or-255")
        for i in range(3, len(rgba), 4):
            rgba[i] = 255
    return used, tol


def frames_of(path, data):
    if path.lower().endswith((".ico", ".cur")) and len(data) >= 6 and data[:2] != b"BM":
        return min(struct.unpack_from("<H", data, 4)[0], 32)
    return 1


def row(rel, frame, expect, w=0, h=0, cs="-", grid=None, tol=0, rule="-", ref="-"):
    g = ",".join(map(str, grid)) if grid else "-"
    return "\t".join(map(str, (rel, frame, expect, w, h, cs, g, tol, rule, ref)))


def main():
    files = []
    for root, _, names in os.walk(CORPUS):
        for n in names:
            if n.lower().endswith((".bmp", ".dib", ".ico", ".cur")):
                files.append(os.path.relpath(os.path.join(root, n), CORPUS))
    print("# path\tframe\texpect\twidth\theight\tchecksum\tgrid\ttolerance\trule\tref")
    for name, text in RULES.items():
        print("# rule %s: %s" % (name, text))
    for rel in sorted(files):
        path = os.path.join(CORPUS, rel)
        with open(path, "rb") as f:
            data = f.read()
        for frame in range(max(frames_of(path, data), 1)):
            if rel.startswith("bmpsuite/b/") or rel in UNDEFINED:
                print(row(rel, frame, "any", rule=UNDEFINED.get(rel) or "a corrupt file"))
                continue
            got = reference(path, frame, PREFER.get(rel, ORDER))
            if got is None:
                print(row(rel, frame, "any", rule="no reference decodes it"))
                continue
            ref, w, h, rgba = got
            used, tol = [], 0
            if data[:2] == b"BM" and len(data) > 18:
                used, tol = apply_rules(bmp_layout(data, 14), rgba, data, 14)
            cs, grid = signature.of_rgba(bytes(rgba), w, h)
            print(row(rel, frame, "ok", w, h, cs, grid, tol, ",".join(used) or "-", ref))


if __name__ == "__main__":
    main()

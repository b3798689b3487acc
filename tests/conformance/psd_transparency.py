"""Whether a PSD/PSB document's merged image carries transparency, read as the reader reads it: a negative
layer count (in the layer info, or in the Lr16/Lr32 block of 16- and 32-bit documents) or a merged-
transparency block (Mtrn, Mt16, Mt32) after the layer info. Without it, the channels after the colours are
spot colours or saved selections, never alpha."""
import struct

LONG_KEYS = {b"LMsk", b"Lr16", b"Lr32", b"Layr", b"Mt16", b"Mt32", b"Mtrn", b"Alph", b"FMsk", b"lnk2",
             b"FEid", b"FXid", b"PxSD"}


def transparent(path):
    d = open(path, "rb").read()
    psb = struct.unpack(">H", d[4:6])[0] == 2
    n = 8 if psb else 4
    p = 26
    p += 4 + struct.unpack(">I", d[p:p + 4])[0]  # colour mode data
    p += 4 + struct.unpack(">I", d[p:p + 4])[0]  # image resources
    length = int.from_bytes(d[p:p + n], "big")
    p += n
    end = p + length
    if length == 0:
        return False
    info = int.from_bytes(d[p:p + n], "big")
    p += n
    found = info >= 2 and struct.unpack(">h", d[p:p + 2])[0] < 0
    p += info
    p += 4 + struct.unpack(">I", d[p:p + 4])[0]  # global layer mask
    while p + 12 <= end:
        pad = next((k for k in range(4) if d[p + k:p + k + 4] in (b"8BIM", b"8B64")), None)
        if pad is None:
            break
        p += pad
        key = d[p + 4:p + 8]
        w = 8 if psb and key in LONG_KEYS else 4
        size = int.from_bytes(d[p + 8:p + 8 + w], "big")
        body = p + 8 + w
        if key in (b"Mtrn", b"Mt16", b"Mt32"):
            found = True
        if key in (b"Lr16", b"Lr32") and size >= 2 and struct.unpack(">h", d[body:body + 2])[0] < 0:
            found = True
        p = body + size
    return found

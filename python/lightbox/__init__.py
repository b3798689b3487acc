"""Lightbox: decode images of some forty formats into NumPy-viewable buffers.

    import lightbox, numpy
    image = lightbox.load("scan.dcm")
    pixels = numpy.asarray(image)          # shape (height, width, channels), no copy

Decoding releases the GIL, so a ThreadPoolExecutor decodes on every core. Files that cannot be read or
decoded raise lightbox.Error (an OSError) with the reader's reason; bad arguments raise TypeError or
ValueError.
"""

import os

from ._lightbox import Error, Image, __version__
from . import _lightbox

__all__ = ["Error", "Image", "load", "frames", "count", "detect", "info", "__version__"]


def _source(path_or_bytes):
    """('path', str) or ('bytes', buffer) for what load() and friends accept."""
    if isinstance(path_or_bytes, (str, os.PathLike)):
        return "path", os.fspath(path_or_bytes)
    if isinstance(path_or_bytes, (bytes, bytearray, memoryview)):
        return "bytes", path_or_bytes
    raise TypeError(f"expected a path or bytes, not {type(path_or_bytes).__name__}")


def _int(name, value, allow_none=True):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return value


def _size(size):
    if size is None:
        return None
    if isinstance(size, int) and not isinstance(size, bool):
        return (size, size)
    if isinstance(size, (tuple, list)) and len(size) == 2:
        return (_int("size", size[0], False), _int("size", size[1], False))
    raise TypeError("size must be an int or a (width, height) pair")


def load(path_or_bytes, frame=0, native=False, max_pixels=None, threads=None, size=None, orientation=True):
    """Decode one frame.

    frame: 0-based frame (page); a path may also end in "::N".
    native: False gives 8-bit RGB (RGBA with transparency); True keeps grey as one channel and 16-bit or
        floating-point samples as uint16 or float32.
    max_pixels: largest image the load may allocate (default: the library's limit).
    threads: decoder threads (0 one per core, 1 the calling thread only; default: the library's).
    size: a thumbnail box, an int or (width, height): the image is scaled down to fit, JPEGs decoded
        reduced.
    orientation: turn photos upright as their EXIF orientation says.
    """
    kind, src = _source(path_or_bytes)
    args = (_int("frame", frame, False), bool(native), _int("max_pixels", max_pixels),
            _int("threads", threads), _size(size), bool(orientation))
    if kind == "path":
        return _lightbox._load_path(src, *args)
    return _lightbox._load_bytes(src, *args)


def frames(path_or_bytes, **options):
    """Every frame of a file (or bytes), decoded one at a time as the iteration asks for it; options as
    for load()."""
    kind, src = _source(path_or_bytes)
    if kind != "path":
        # Bytes: as many frames as the reader reports for the first one.
        first = load(src, **options)
        yield first
        for index in range(1, first.frame_count):
            yield load(src, frame=index, **options)
        return
    for index in range(count(src)):
        yield load(src, frame=index, **options)


def count(path_or_bytes):
    """Number of frames or pages of a file or bytes (at least 1)."""
    kind, src = _source(path_or_bytes)
    return _lightbox._count_path(src) if kind == "path" else _lightbox._count_bytes(src)


def detect(path_or_bytes):
    """The format as a dict: id (0 when unknown), name, mime, extensions."""
    kind, src = _source(path_or_bytes)
    return _lightbox._detect_path(src) if kind == "path" else _lightbox._detect_bytes(src)


def info(path_or_bytes, frame=0):
    """Size, depth, resolution, frame count and the metadata tree of one frame, without decoding pixels
    where the reader can."""
    kind, src = _source(path_or_bytes)
    frame = _int("frame", frame, False)
    return _lightbox._info_path(src, frame) if kind == "path" else _lightbox._info_bytes(src, frame)


def _to_pil(self):
    """The image as a PIL.Image (sharing the pixels where Pillow has a matching mode)."""
    import numpy
    from PIL import Image as PILImage

    a = numpy.asarray(self)
    c = a.shape[2]
    if a.dtype == numpy.uint16 and c == 1:
        return PILImage.fromarray(a[:, :, 0].astype(numpy.uint16), "I;16")
    if a.dtype == numpy.float32 and c == 1:
        return PILImage.fromarray(a[:, :, 0], "F")
    if a.dtype != numpy.uint8:
        # Pillow has no 16-bit or float colour modes: the top 8 bits of each sample.
        a = (a >> 8).astype(numpy.uint8) if a.dtype == numpy.uint16 else \
            numpy.clip(a * 255.0 + 0.5, 0, 255).astype(numpy.uint8)
    mode = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[c]
    return PILImage.fromarray(a[:, :, 0] if c == 1 else a, mode)


Image.to_pil = _to_pil

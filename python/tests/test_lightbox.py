"""The Python module: each call, the zero-copy view, the native dtypes, errors, threads, Pillow, and
agreement with the C++ decode on corpus files."""

import concurrent.futures
import json
import os
import re

import numpy as np
import pytest

import lightbox
from conftest import SOURCE, corpus_files, probe, read_pam


def test_numpy_views_the_image_without_copying(images):
    image = lightbox.load(images["rgb.ppm"])
    a = np.asarray(image)
    b = np.asarray(image)
    assert a.shape == (1, 2, 3) and a.dtype == np.uint8
    assert a.tolist() == [[[255, 0, 0], [0, 0, 255]]]
    assert np.shares_memory(a, b)
    a[0, 0, 1] = 77  # one buffer behind every view
    assert b[0, 0, 1] == 77
    assert np.asarray(image)[0, 0, 1] == 77
    # The view keeps the image alive after the last reference to it is gone.
    del image, b
    assert a[0, 1, 2] == 255


@pytest.mark.parametrize("name, native, shape, dtype, first", [
    ("rgb.ppm", False, (1, 2, 3), np.uint8, [255, 0, 0]),
    ("gray8.tif", True, (1, 3, 1), np.uint8, [0]),
    ("gray8.tif", False, (1, 3, 3), np.uint8, [0, 0, 0]),
    ("gray16.pgm", True, (1, 2, 1), np.uint16, [0x0102]),
    ("rgb16.ppm", True, (1, 1, 3), np.uint16, [0x1234, 0x5678, 0x9ABC]),
    ("rgb16.ppm", False, (1, 1, 3), np.uint8, [0x12, 0x56, 0x9A]),
    ("alpha.tga", False, (1, 2, 4), np.uint8, [0, 255, 0, 255]),
    ("float.tif", True, (1, 2, 1), np.float32, None),
])
def test_layouts_and_native_dtypes(images, name, native, shape, dtype, first):
    image = lightbox.load(images[name], native=native)
    a = np.asarray(image)
    assert (a.shape, a.dtype) == (shape, dtype)
    assert image.shape == shape and image.dtype == np.dtype(dtype).name
    if first is not None:
        assert a[0, 0].tolist() == first
    else:
        assert a[0, 0, 0] < a[0, 1, 0]  # float samples keep their order


def test_alpha_and_pil(images):
    image = lightbox.load(images["alpha.tga"])
    assert image.has_alpha
    assert np.asarray(image)[0, 1].tolist() == [255, 0, 0, 0]
    pil = image.to_pil()
    assert pil.mode == "RGBA" and pil.size == (2, 1) and pil.getpixel((1, 0)) == (255, 0, 0, 0)
    assert lightbox.load(images["gray16.pgm"], native=True).to_pil().mode == "I;16"
    assert lightbox.load(images["gray8.tif"], native=True).to_pil().getpixel((1, 0)) == 128
    assert lightbox.load(images["rgb16.ppm"], native=True).to_pil().getpixel((0, 0)) == (0x12, 0x56, 0x9A)


def test_frames_count_detect_info(images):
    path = images["pages.tif"]
    assert lightbox.count(path) == 3
    it = lightbox.frames(path, native=True)
    assert iter(it) is it  # a generator: frames decode as they are asked for
    values = [int(np.asarray(f)[0, 0, 0]) for f in it]
    assert values == [10, 20, 30]
    second = lightbox.load(path, frame=1)
    assert (second.frame, second.frame_count) == (1, 3)
    assert lightbox.load(path + "::2", native=True).frame_count == 3
    fmt = lightbox.detect(path)
    assert (fmt["id"], fmt["mime"]) == (1, "image/tiff") and "tif" in fmt["extensions"]
    assert lightbox.detect(images["notes.txt"])["id"] == 0
    with open(path, "rb") as f:
        data = f.read()
    assert lightbox.detect(data)["id"] == 1
    assert lightbox.count(data) == 3
    i = lightbox.info(path, frame=2)
    assert (i["width"], i["height"], i["bits_per_sample"], i["frame"], i["frame_count"]) == (3, 2, 8, 2, 3)
    assert i["metadata"]["tiff"]["image_index"] == 2
    assert lightbox.info(data)["format"]["name"] == i["format"]["name"]
    assert [int(np.asarray(f)[0, 0, 0]) for f in lightbox.frames(data, native=True)] == [10, 20, 30]
    # Bytes of every kind Python has give the same picture as the path.
    for buf in (data, bytearray(data), memoryview(data)):
        assert np.asarray(lightbox.load(buf, frame=2, native=True))[0, 0, 0] == 30


def test_thumbnail_size(images):
    path = images["pages.tif"]
    thumb = lightbox.load(path, size=(2, 2))
    assert thumb.shape[:2] == (1, 2) and thumb.original_size == (3, 2)
    assert lightbox.load(path, size=100).shape[:2] == (2, 3)  # never enlarged


def test_errors(images, tmp_path):
    cases = [
        (str(tmp_path / "missing.png"), "open"),
        (str(tmp_path), "open"),
        (images["notes.txt"], "unknown_format"),
    ]
    for path, kind in cases:
        with pytest.raises(lightbox.Error) as e:
            lightbox.load(path)
        assert isinstance(e.value, OSError) and e.value.kind == kind and str(e.value)
    bad = tmp_path / "bad.ppm"
    bad.write_bytes(b"P6 2 1 0\n123456")
    with pytest.raises(lightbox.Error, match="maximum value") as e:
        lightbox.load(str(bad))
    assert e.value.kind == "decode"
    with pytest.raises(lightbox.Error):
        lightbox.count(images["notes.txt"])
    with pytest.raises(lightbox.Error):
        lightbox.info(images["notes.txt"])
    with pytest.raises(ValueError, match="has 3"):
        lightbox.load(images["pages.tif"], frame=3)
    for kwargs in ({"frame": -1}, {"size": (0, 4)}, {"max_pixels": 0}, {"threads": -2}):
        with pytest.raises(ValueError):
            lightbox.load(images["rgb.ppm"], **kwargs)
    for args, kwargs in (((123,), {}), ((images["rgb.ppm"],), {"frame": "1"}), ((images["rgb.ppm"],), {"size": "x"})):
        with pytest.raises(TypeError):
            lightbox.load(*args, **kwargs)
    with pytest.raises(lightbox.Error, match="too large|pixel limit"):
        lightbox.load(images["pages.tif"], max_pixels=5)


def test_threads_decode_at_once_with_the_same_result():
    files = corpus_files("libjpeg-turbo/testorig.jpg", "pngsuite/basn2c16.png", "libtiff-pics/caspian.tif")
    serial = {f: np.asarray(lightbox.load(f)).copy() for f in files}
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda f: (f, np.asarray(lightbox.load(f))), files * 8))
    for f, a in results:
        assert np.array_equal(a, serial[f]), f


def test_equal_to_the_cpp_decode_on_corpus_files():
    files = corpus_files(*(f"pngsuite/{n}" for n in ("basn0g01.png", "basn2c16.png", "basn3p04.png",
                                                     "basn4a08.png", "basn6a16.png", "tbrn2c08.png")),
                         "libjpeg-turbo/testorig.jpg", "libtiff-pics/caspian.tif", "pydicom/CT_small.dcm",
                         "bmpsuite/g/rgb32bf.bmp", "psd-tools/colormodes/4x4_8bit_rgb.psd")
    assert files
    for f in files:
        w, h, depth, body = read_pam(probe("decode", f, "-o", "-"))
        expected = np.frombuffer(body, np.uint8).reshape(h, w, 4)
        a = np.asarray(lightbox.load(f))
        assert a.shape[:2] == (h, w), f
        assert np.array_equal(a[:, :, :3], expected[:, :, :3]), f
        alpha = a[:, :, 3] if a.shape[2] == 4 else np.full((h, w), 255, np.uint8)
        assert np.array_equal(alpha, expected[:, :, 3]), f


def test_info_is_the_tree_the_probe_prints():
    files = corpus_files("libjpeg-turbo/testorig.jpg", "libtiff-pics/caspian.tif", "pydicom/CT_small.dcm")
    for f in files:
        printed = json.loads(probe("info", f, "--params-only", "--xmp"))
        i = lightbox.info(f)
        assert (i["width"], i["height"], i["format"]["id"]) == (printed["width"], printed["height"],
                                                                printed["file_type"]), f
        for group, tree in i["metadata"].items():
            assert printed[group] == tree, (f, group)
        assert lightbox.load(f).metadata.keys() >= {k for k in i["metadata"] if k not in ("jpeg",)}


def readme_block(name):
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    m = re.search(r"<!-- test: " + re.escape(name) + r".*?-->\s*```python\n(.*?)```", text, re.S)
    assert m, f"README has no {name} block"
    return m.group(1)


def test_readme_first_steps(images, capsys):
    code = readme_block("first_steps.py")
    exec(compile(code, "README first_steps.py", "exec"), {"PATH": images["pages.tif"]})
    assert "(2, 3, 3) uint8" in capsys.readouterr().out


def test_thumbnails_of_jpeg_inside_other_formats_show_the_picture():
    # JPEG-compressed TIFF strips must decode at full size before the thumbnail is made.
    for f in corpus_files("libtiff-pics/quad-jpeg.tif", "libjpeg-turbo/testorig.jpg"):
        full = np.asarray(lightbox.load(f)).astype(float)
        thumb = np.asarray(lightbox.load(f, size=32)).astype(float)
        assert max(thumb.shape[:2]) == 32, f
        assert abs(thumb.mean() - full.mean()) < 3, f

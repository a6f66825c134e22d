#!/usr/bin/env python3
"""Writes image files of every readable format and several sizes, for the test that compares the
encoder input made from a file's streamed rows with the one made from the whole decoded image.

Usage: make_format_fixtures.py OUT_DIR

OUT_DIR gets the files and manifest.txt with one file name a line. The picture is a gradient with
fixed noise, so that every file decodes to varied pixels and lossy formats stay small. The variants
cover each decoder's ways of producing rows: PNG plain, with a palette and interlaced; JPEG
baseline, progressive, grey and CMYK; GIF; WebP; TIFF read row by row and through libtiff's RGBA
interface; BMP.
"""
import io
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image

# Width x height: single pixel, tiny, exactly the encoder's side, taller than the streaming window
# holds, wide and short, narrow and tall, smaller than the encoder's side.
SIZES = [(1, 1), (7, 5), (1008, 1008), (1200, 2600), (3000, 17), (17, 3000), (640, 480)]


def picture(width, height, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([x * 255 // max(width, 1), y * 255 // max(height, 1), (x + 2 * y) % 256], axis=-1)
    rgb = rgb.astype(np.int16) + rng.integers(-3, 4, (height, width, 3))
    return np.clip(rgb, 0, 255).astype(np.uint8)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def adam7_png(rgb):
    """An interlaced 8-bit RGB PNG (Pillow writes none): the seven passes, filter type 0 on every row."""
    height, width = rgb.shape[:2]
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = bytearray()
    for x0, y0, dx, dy in passes:
        sub = rgb[y0::dy, x0::dx]
        if sub.shape[0] == 0 or sub.shape[1] == 0:
            continue
        rows = np.concatenate([np.zeros((sub.shape[0], 1), np.uint8), sub.reshape(sub.shape[0], -1)], axis=1)
        raw += rows.tobytes()
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 1)) +
            chunk(b"IEND", b""))


def save(img, fmt, **kw):
    buf = io.BytesIO()
    img.save(buf, fmt, **kw)
    return buf.getvalue()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    names = []
    for seed, (width, height) in enumerate(SIZES):
        rgb_array = picture(width, height, seed)
        rgb = Image.fromarray(rgb_array, "RGB")
        palette = rgb.quantize(colors=200, method=Image.Quantize.MEDIANCUT)
        files = {
            "png": save(rgb, "PNG", compress_level=1),
            "palette.png": save(palette, "PNG"),
            "adam7.png": adam7_png(rgb_array),
            "jpg": save(rgb, "JPEG", quality=90),
            "progressive.jpg": save(rgb, "JPEG", quality=90, progressive=True),
            "grey.jpg": save(rgb.convert("L"), "JPEG", quality=90),
            "cmyk.jpg": save(rgb.convert("CMYK"), "JPEG", quality=90),
            "gif": save(palette, "GIF"),
            "webp": save(rgb, "WEBP", quality=80),
            "tif": save(rgb, "TIFF", compression="tiff_deflate"),
            "palette.tif": save(palette, "TIFF"),
            "bmp": save(rgb, "BMP"),
        }
        for kind, data in files.items():
            name = f"{width}x{height}.{kind}"
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
            names.append(name)
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main()

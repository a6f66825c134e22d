#!/usr/bin/env python3
"""Peer timings for bench/image_codecs_bench: Pillow and OpenCV decoding the same JPEG and PNG,
encoding the same RGBA cut-out as PNG, resizing the same picture to the preview size and encoding
the preview as JPEG quality 75.
Usage: codec_peers.py DIR WIDTH HEIGHT PREVIEW_W PREVIEW_H REPEATS
Prints one line per measurement: name, median milliseconds, a note."""
import io
import sys

import cv2
import numpy as np
from PIL import Image

from peer_timing import median_ms


def main():
    folder, w, h, pw, ph, repeats = sys.argv[1], *map(int, sys.argv[2:7])
    jpg, png = f"{folder}/photo.jpg", f"{folder}/photo.png"
    with open(f"{folder}/cutout.rgba", "rb") as f:
        cutout_bytes = f.read()
    cutout = Image.frombytes("RGBA", (w, h), cutout_bytes)
    cutout_bgra = cv2.cvtColor(np.frombuffer(cutout_bytes, np.uint8).reshape(h, w, 4), cv2.COLOR_RGBA2BGRA)
    photo = Image.open(jpg).convert("RGB")
    photo_bgr = cv2.imread(jpg)

    def decode_rgb(path):
        # Decoding only: convert() of an image that is already RGB would add a copy of it.
        image = Image.open(path)
        image.load()
        return image if image.mode == "RGB" else image.convert("RGB")

    def out(name, ms, note=""):
        print(f"{name} {ms:.3f} {note}", flush=True)

    out("pillow_decode_jpeg", median_ms(lambda: decode_rgb(jpg), repeats))
    out("opencv_decode_jpeg", median_ms(lambda: cv2.imread(jpg), repeats), "BGR")
    out("pillow_decode_png", median_ms(lambda: decode_rgb(png), repeats))
    out("opencv_decode_png", median_ms(lambda: cv2.imread(png), repeats), "BGR")

    def pil_png(level):
        buf = io.BytesIO()
        cutout.save(buf, "PNG", compress_level=level)
        return buf.getbuffer().nbytes
    size1 = pil_png(1)
    out("pillow_encode_png", median_ms(lambda: pil_png(1), repeats), f"level 1, {size1 // 1000} kB")
    size6 = pil_png(6)
    out("pillow_encode_png_default", median_ms(lambda: pil_png(6), 1),
        f"Pillow default (level 6), {size6 // 1000} kB")
    ok, enc1 = cv2.imencode(".png", cutout_bgra, [cv2.IMWRITE_PNG_COMPRESSION, 1])
    out("opencv_encode_png", median_ms(lambda: cv2.imencode(".png", cutout_bgra, [cv2.IMWRITE_PNG_COMPRESSION, 1]),
                                       repeats), f"level 1, {len(enc1) // 1000} kB")
    ok, enc = cv2.imencode(".png", cutout_bgra)
    out("opencv_encode_png_default", median_ms(lambda: cv2.imencode(".png", cutout_bgra), 1),
        f"OpenCV default, {len(enc) // 1000} kB")

    preview = photo.resize((pw, ph), Image.BILINEAR)
    out("pillow_resize", median_ms(lambda: photo.resize((pw, ph), Image.BILINEAR), repeats), "BILINEAR (triangle)")
    out("opencv_resize", median_ms(lambda: cv2.resize(photo_bgr, (pw, ph), interpolation=cv2.INTER_AREA), repeats),
        f"INTER_AREA, {cv2.getNumThreads()} threads")

    def pil_jpeg():
        buf = io.BytesIO()
        preview.save(buf, "JPEG", quality=75)
    preview_bgr = cv2.resize(photo_bgr, (pw, ph), interpolation=cv2.INTER_AREA)
    out("pillow_preview_jpeg", median_ms(pil_jpeg, repeats))
    out("opencv_preview_jpeg", median_ms(lambda: cv2.imencode(".jpg", preview_bgr, [cv2.IMWRITE_JPEG_QUALITY, 75]),
                                         repeats))


if __name__ == "__main__":
    main()

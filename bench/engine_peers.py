#!/usr/bin/env python3
"""Peer timings for bench/engine_bench: Pillow's bilinear (tent) resize of the same RGB image to
1008 x 1008, and OpenCV's INTER_LINEAR resize of the same 288 x 288 float mask to the image's size.
Usage: engine_peers.py DIR WIDTH HEIGHT REPEATS, where DIR holds image.rgb and mask.f32 written
by the benchmark. Prints one line per measurement: name, median milliseconds, details."""
import sys

import cv2
import numpy as np
from PIL import Image

from peer_timing import median_ms


def main():
    folder, width, height, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    with open(f"{folder}/image.rgb", "rb") as f:
        image = Image.frombytes("RGB", (width, height), f.read())
    mask = np.fromfile(f"{folder}/mask.f32", dtype=np.float32).reshape(288, 288)

    resize = median_ms(lambda: image.resize((1008, 1008), Image.BILINEAR), repeats)
    print(f"pillow_resize {resize:.3f} Pillow {Image.__version__ if hasattr(Image, '__version__') else ''}")

    def pillow_planar():
        small = image.resize((1008, 1008), Image.BILINEAR)
        np.ascontiguousarray(np.asarray(small).transpose(2, 0, 1))
    planar = median_ms(pillow_planar, repeats)
    print(f"pillow_resize_planar {planar:.3f} with numpy planar layout")

    up = median_ms(lambda: cv2.resize(mask, (width, height), interpolation=cv2.INTER_LINEAR), repeats)
    print(f"opencv_upsample {up:.3f} OpenCV {cv2.__version__}, {cv2.getNumThreads()} threads")

    out = np.empty((height, width), dtype=np.float32)
    up_into = median_ms(lambda: cv2.resize(mask, (width, height), dst=out, interpolation=cv2.INTER_LINEAR), repeats)
    print(f"opencv_upsample_into {up_into:.3f} OpenCV, dst given")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Peer timing for bench/mcp_bench: a straightforward Python pipeline doing find_objects' own work
on the same JPEG, model runs left out: Pillow opens and decodes the file, converts it to RGB and
resizes it to 1008 x 1008 (BILINEAR, Pillow's tent filter when shrinking), numpy lays it out as
three colour planes; after the model, numpy keeps the detections reaching the cut-off, turns their
boxes into pixel boxes and the answer text is formatted.
Usage: mcp_peers.py JPEG DETECTIONS.f32 REPEATS, where DETECTIONS.f32 holds rows of
(score, x0, y0, x1, y1). Prints one line per stage: name, median milliseconds."""
import sys

import numpy as np
from PIL import Image

from peer_timing import median_ms


def main():
    path, detections_path, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rows = np.fromfile(detections_path, dtype=np.float32).reshape(-1, 5)
    state = {}

    def decode():
        state["image"] = Image.open(path).convert("RGB")

    def resize():
        small = state["image"].resize((1008, 1008), Image.BILINEAR)
        state["planes"] = np.ascontiguousarray(np.asarray(small).transpose(2, 0, 1))

    def answer():
        width, height = state["image"].size
        kept = rows[rows[:, 0] >= np.float32(0.5)]
        scale = np.array([width, height, width, height], dtype=np.float32)
        boxes = np.clip(np.round(kept[:, 1:5] * scale), 0, scale).astype(np.uint32)
        lines = [f"Found {len(kept)} instance(s) of 'red car':"]
        for k, (score, box) in enumerate(zip(kept[:, 0], boxes), start=1):
            lines.append(f"#{k}: score {score:.2f}, bounding box px "
                         f"[left {box[0]}, top {box[1]}, right {box[2]}, bottom {box[3]}]")
        lines.append(f"Image size: {width}x{height}")
        state["text"] = "\n".join(lines)

    decode()
    resize()
    for name, fn in (("decode", decode), ("resize", resize), ("answer", answer)):
        print(f"{name} {median_ms(fn, repeats):.3f}")


if __name__ == "__main__":
    main()

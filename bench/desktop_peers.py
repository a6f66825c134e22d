#!/usr/bin/env python3
"""Peer timings for bench/desktop_bench: the desktop back-end's own work done with Pillow and numpy
on the same inputs.

open:   decode the JPEG to RGB, resize to the preview size with the triangle filter (BILINEAR),
        write the preview as JPEG quality 75, resize to 1008 x 1008 and lay out three byte planes.
result: for each of N masks (288 x 288 float32): clamp to 0..1, times 255, truncate to bytes, encode
        a grey PNG, Base64 it, and build the result record as compact JSON.
Usage: desktop_peers.py DIR PREVIEW_W PREVIEW_H REPEATS
Prints one line per measurement: name, best milliseconds of REPEATS runs."""
import base64
import io
import json
import sys

import numpy as np
from PIL import Image

from peer_timing import best_ms

SIDE = 288


def open_image(jpg, preview_size, out):
    img = Image.open(jpg).convert("RGB")
    preview = img.resize(preview_size, Image.BILINEAR)
    preview.save(out, "JPEG", quality=75)
    planes = np.ascontiguousarray(np.asarray(img.resize((1008, 1008), Image.BILINEAR)).transpose(2, 0, 1))
    return img.size, planes


def result_json(masks, scores, boxes):
    instances = []
    for i, mask in enumerate(masks):
        grey = (np.clip(np.nan_to_num(mask, nan=0.0), 0.0, 1.0) * 255.0).astype(np.uint8)
        buf = io.BytesIO()
        Image.fromarray(grey, "L").save(buf, "PNG")
        instances.append({"index": i, "score": float(scores[i]), "bbox": [float(v) for v in boxes[i]],
                          "maskPng": base64.b64encode(buf.getvalue()).decode("ascii")})
    return json.dumps({"id": 1, "ok": True, "kind": "text", "instances": instances, "error": None},
                      separators=(",", ":"))


def main():
    folder, pw, ph, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    jpg = f"{folder}/photo.jpg"
    print(f"open {best_ms(lambda: open_image(jpg, (pw, ph), f'{folder}/peer_preview.jpg'), repeats):.3f}",
          flush=True)
    for name in ("models", "soft"):
        masks = np.fromfile(f"{folder}/masks_{name}.f32", dtype=np.float32).reshape(-1, SIDE, SIDE)
        n = masks.shape[0]
        scores = np.linspace(0.9, 0.1, n).astype(np.float32)
        boxes = np.tile(np.array([0.1, 0.2, 0.6, 0.7], np.float32), (n, 1))
        print(f"result_{name} {best_ms(lambda: result_json(masks, scores, boxes), repeats * 4):.3f}", flush=True)


if __name__ == "__main__":
    main()

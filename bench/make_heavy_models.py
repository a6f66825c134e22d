#!/usr/bin/env python3
"""Writes compute-heavy stand-ins for the three segmentation models into OUT_DIR, for benchmarks
only (tests use engine/testdata/make_test_models.py). Each model has the real tensor contract and
the outputs of the test models (same rules, same answers), plus a stack of dense layers whose
result goes to one extra output that the engine drops, so that a run costs about what the real
model costs and shows how it scales with threads:

image encoder     14 x 14 patches of the 1008 x 1008 input (5,184 tokens of width 512), then
                  15 blocks of h += relu(h W1) W2 with W1 512 x 2048: about 330 GFLOP per run
language encoder  the 32 tokens at width 1024, 4 such blocks (1024 x 4096): about 2 GFLOP
decoder           5,184 tokens of width 256 scaled by the image features, 4 blocks (256 x 1024):
                  about 22 GFLOP

Folders written: fp16/ (the "_fp16" names, weights stored as float16) and plain/ (float32).
Usage: make_heavy_models.py OUT_DIR
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "testdata"))
import make_test_models as base  # noqa: E402

PATCH = 14
TOKENS = (base.INPUT_SIDE // PATCH) ** 2  # 5,184


def dense_stack(g, h, width, blocks, rng, hint):
    """h += relu(h @ W1) @ W2, `blocks` times; returns the mean of the result as [1, 1, 1, 1]."""
    for b in range(blocks):
        w1 = g.weight(f"{hint}_w1_{b}", rng.standard_normal((width, 4 * width)) * (1.0 / np.sqrt(width)))
        w2 = g.weight(f"{hint}_w2_{b}", rng.standard_normal((4 * width, width)) * (0.1 / np.sqrt(4 * width)))
        h = g.op("Add", [h, g.op("MatMul", [g.op("Relu", [g.op("MatMul", [h, w1])]), w2])])
    return g.op("Reshape", [g.op("ReduceMean", [h], keepdims=0), g.const([1, 1, 1, 1], np.int64)])


def with_extra_output(build, extra_name, add_stack):
    """Runs one of the test models' builders with `add_stack(g)` appended to its graph and the
    stack's result as one more output."""
    original_save = base.save

    def save(g, inputs, outputs, path):
        out = add_stack(g)
        g.op("Identity", [out], out=extra_name)
        original_save(g, inputs, outputs + [base.f32(extra_name, [1, 1, 1, 1])], path)

    base.save = save
    try:
        build()
    finally:
        base.save = original_save


def heavy_image_encoder(path, fp16):
    rng = np.random.default_rng(1)

    def stack(g):
        img = g.op("Unsqueeze", [g.op("Cast", ["image"], to=TensorProto.FLOAT), g.const([0], np.int64)])
        scaled = g.op("Mul", [img, g.const(1.0 / 255.0, np.float32)])
        kernel = g.weight("patch_w", rng.standard_normal((512, 3, PATCH, PATCH)) * 0.05)
        patches = g.op("Conv", [scaled, kernel], strides=[PATCH, PATCH])
        tokens = g.op("Transpose", [g.op("Reshape", [patches, g.const([512, TOKENS], np.int64)])], perm=[1, 0])
        return dense_stack(g, tokens, 512, 15, rng, "enc")

    with_extra_output(lambda: base.image_encoder(path, fp16), "heavy_features", stack)


def heavy_language_encoder(path, fp16):
    rng = np.random.default_rng(2)

    def stack(g):
        t = g.op("Reshape", [g.op("Cast", ["tokens"], to=TensorProto.FLOAT), g.const([base.TOKEN_LEN, 1], np.int64)])
        h = g.op("MatMul", [g.op("Mul", [t, g.const(1e-4, np.float32)]), g.weight("embed", rng.standard_normal((1, 1024)))])
        return dense_stack(g, h, 1024, 4, rng, "lang")

    with_extra_output(lambda: base.language_encoder(path, fp16), "heavy_text", stack)


def heavy_decoder(path, fp16):
    rng = np.random.default_rng(3)

    def stack(g):
        m = g.op("ReduceMean", ["backbone_fpn_2"], keepdims=0)
        h = g.op("Mul", [g.weight("queries", rng.standard_normal((TOKENS, 256))), g.op("Mul", [m, g.const(1e-2, np.float32)])])
        return dense_stack(g, h, 256, 4, rng, "dec")

    with_extra_output(lambda: base.decoder(path, fp16), "heavy_queries", stack)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_heavy_models.py OUT_DIR")
    for folder, fp16 in (("fp16", True), ("plain", False)):
        out = os.path.join(sys.argv[1], folder)
        os.makedirs(out, exist_ok=True)
        suffix = "_fp16" if fp16 else ""
        heavy_image_encoder(os.path.join(out, f"sam3_image_encoder{suffix}.onnx"), fp16)
        heavy_language_encoder(os.path.join(out, f"sam3_language_encoder{suffix}.onnx"), fp16)
        heavy_decoder(os.path.join(out, f"sam3_decoder{suffix}.onnx"), fp16)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes small stand-ins for the three segmentation models, with the real models' tensor names,
element types and input shapes, into OUT_DIR. Their outputs follow simple rules that tests can
predict:

image encoder  "image" u8 [3,1008,1008]
  m = per-channel mean of the image, shape [1,3,1,1]
  backbone_fpn_0 = m * ones[1,3,4,4], backbone_fpn_1 = m * ones[1,3,2,2], backbone_fpn_2 = m,
  vision_pos_enc_2 = a constant [1,3,1,1], plus an extra output "vision_features" that hosts drop.

language encoder  "tokens" i64 [1,32]
  text_attention_mask = tokens != 0 (bool [1,32]); text_memory[j,0,:] = tokens[j] (f32 [32,1,4]).

decoder (the nine inputs)
  N = (number of true entries of language_mask) - 2, at least 0: the number of prompt tokens;
  scores[i] = (0.5 * mean_red / 255 + 0.5 * (token[i+1] mod 100) / 100) * box_labels;
  box = box_coords (centre x, centre y, width, height), or (0.5, 0.5, 0.5, 0.5) when box_masks is true;
  boxes[i] = the box's corners (x0, y0, x1, y1);
  masks[i] = 1.0 on the 288 x 288 grid cells whose centres lie in [x0, x1) x [y0, y1), else 0.

Folders written (each a complete model folder):
  fp16/           the "_fp16" file names, weights stored as float16
  plain/          the names without "_fp16", weights stored as float32
  no_fpn1/        fp16 names; the image encoder lacks "backbone_fpn_1"
  no_text_memory/ fp16 names; the language encoder lacks "text_memory"
  no_masks/       fp16 names; the decoder lacks "masks"
  empty/          fp16 names; the decoder always finds nothing (N = 0)
Weights go to ".onnx.data" files beside each model; shape constants stay inside the ".onnx" file.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
INPUT_SIDE = 1008
MASK_SIDE = 288
TOKEN_LEN = 32


class Graph:
    def __init__(self, fp16):
        self.fp16 = fp16
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def op(self, op_type, inputs, hint=None, out=None, **attrs):
        out = out or self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def const(self, value, dtype):
        """A constant kept inside the .onnx file (a Constant node, never external data)."""
        arr = np.array(value, dtype=dtype)
        out = self.name("const")
        self.nodes.append(helper.make_node("Constant", [], [out], value=numpy_helper.from_array(arr, out + "_v")))
        return out

    def weight(self, name, value):
        """A float32 weight stored in the .onnx.data file (as float16 in fp16 models)."""
        arr = np.array(value, dtype=np.float32)
        if self.fp16:
            self.inits.append(numpy_helper.from_array(arr.astype(np.float16), name + "_h"))
            return self.op("Cast", [name + "_h"], out=name, to=TensorProto.FLOAT)
        self.inits.append(numpy_helper.from_array(arr, name))
        return name


def save(graph, inputs, outputs, path):
    g = helper.make_graph(graph.nodes, os.path.basename(path), inputs, outputs, graph.inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="spotra-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    data = os.path.basename(path) + ".data"
    if os.path.exists(path + ".data"):
        os.remove(path + ".data")
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                    location=data, size_threshold=0, convert_attribute=False)


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def image_encoder(path, fp16, drop=()):
    g = Graph(fp16)
    img = g.op("Cast", ["image"], to=TensorProto.FLOAT)
    means = g.op("ReduceMean", [img], axes=[1, 2], keepdims=1)
    m = g.op("Reshape", [means, g.const([1, 3, 1, 1], np.int64)])
    fpn0 = g.op("Mul", [m, g.weight("w_fpn0", np.ones((1, 3, 4, 4)))], out="backbone_fpn_0")
    fpn1 = g.op("Mul", [m, g.weight("w_fpn1", np.ones((1, 3, 2, 2)))], out="backbone_fpn_1")
    fpn2 = g.op("Mul", [m, g.weight("w_fpn2", np.ones((1, 3, 1, 1)))], out="backbone_fpn_2")
    pos = g.op("Identity", [g.weight("w_pos", np.full((1, 3, 1, 1), 0.25))], out="vision_pos_enc_2")
    extra = g.op("Identity", [m], out="vision_features")
    outs = [f32("vision_features", [1, 3, 1, 1]), f32(pos, [1, 3, 1, 1]), f32(fpn0, [1, 3, 4, 4]),
            f32(fpn1, [1, 3, 2, 2]), f32(fpn2, [1, 3, 1, 1])]
    outs = [o for o in outs if o.name not in drop]
    inputs = [helper.make_tensor_value_info("image", TensorProto.UINT8, [3, INPUT_SIDE, INPUT_SIDE])]
    save(g, inputs, outs, path)


def language_encoder(path, fp16, drop=()):
    g = Graph(fp16)
    is_pad = g.op("Equal", ["tokens", g.const(0, np.int64)])
    g.op("Not", [is_pad], out="text_attention_mask")
    tf = g.op("Cast", ["tokens"], to=TensorProto.FLOAT)
    t3 = g.op("Reshape", [tf, g.const([TOKEN_LEN, 1, 1], np.int64)])
    g.op("Mul", [t3, g.weight("w_text", np.ones((1, 1, 4)))], out="text_memory")
    outs = [helper.make_tensor_value_info("text_attention_mask", TensorProto.BOOL, [1, TOKEN_LEN]),
            f32("text_memory", [TOKEN_LEN, 1, 4])]
    outs = [o for o in outs if o.name not in drop]
    inputs = [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, TOKEN_LEN])]
    save(g, inputs, outs, path)


def decoder(path, fp16, drop=(), always_empty=False):
    g = Graph(fp16)
    half = g.weight("w_half", 0.5)
    # N = prompt tokens = true entries of language_mask minus the two markers
    count = g.op("ReduceSum", [g.op("Cast", ["language_mask"], to=TensorProto.FLOAT)], keepdims=0)
    n = g.op("Max", [g.op("Sub", [count, g.const(2.0, np.float32)]), g.const(0.0, np.float32)])
    if always_empty:
        n = g.op("Mul", [n, g.const(0.0, np.float32)])
    n = g.op("Cast", [n], to=TensorProto.INT64)
    idx = g.op("Range", [g.const(0, np.int64), n, g.const(1, np.int64)])
    # token ids are carried in text_memory[:, 0, 0]
    col = g.op("Reshape", [g.op("Slice", ["language_features", g.const([0, 0], np.int64), g.const([1, 1], np.int64),
                                          g.const([1, 2], np.int64)]), g.const([TOKEN_LEN], np.int64)])
    tok = g.op("Gather", [col, g.op("Add", [idx, g.const(1, np.int64)])], axis=0)
    tok_part = g.op("Div", [g.op("Mod", [tok, g.const(100.0, np.float32)], fmod=1), g.const(100.0, np.float32)])
    red = g.op("Gather", [g.op("Reshape", ["backbone_fpn_2", g.const([3], np.int64)]), g.const(0, np.int64)], axis=0)
    img_part = g.op("Div", [red, g.const(255.0, np.float32)])
    label = g.op("Reshape", [g.op("Cast", ["box_labels"], to=TensorProto.FLOAT), g.const([], np.int64)])
    s = g.op("Add", [g.op("Mul", [img_part, half]), g.op("Mul", [tok_part, half])])
    g.op("Mul", [s, label], out="scores")
    # the box
    default_box = g.weight("w_default_box", np.full((1, 1, 4), 0.5))
    box = g.op("Reshape", [g.op("Where", ["box_masks", default_box, "box_coords"]), g.const([4], np.int64)])
    parts = [g.name("box") for _ in range(4)]
    g.nodes.append(helper.make_node("Split", [box, g.const([1, 1, 1, 1], np.int64)], parts, axis=0))
    cx, cy, w, h = parts
    hw = g.op("Mul", [w, half])
    hh = g.op("Mul", [h, half])
    x0, x1 = g.op("Sub", [cx, hw]), g.op("Add", [cx, hw])
    y0, y1 = g.op("Sub", [cy, hh]), g.op("Add", [cy, hh])
    corners = g.op("Concat", [x0, y0, x1, y1], axis=0)
    n1 = g.op("Reshape", [n, g.const([1], np.int64)])
    g.op("Expand", [g.op("Reshape", [corners, g.const([1, 4], np.int64)]),
                    g.op("Concat", [n1, g.const([4], np.int64)], axis=0)], out="boxes")
    # the mask: grid cells whose centres lie inside the box
    grid = g.op("Div", [g.op("Add", [g.op("Cast", [g.op("Range", [g.const(0, np.int64), g.const(MASK_SIDE, np.int64),
                                                                   g.const(1, np.int64)])], to=TensorProto.FLOAT),
                                     g.const(0.5, np.float32)]), g.const(float(MASK_SIDE), np.float32)])

    def inside(lo, hi):
        a = g.op("GreaterOrEqual", [grid, lo])
        b = g.op("Less", [grid, hi])
        return g.op("Cast", [g.op("And", [a, b])], to=TensorProto.FLOAT)

    in_x = g.op("Reshape", [inside(x0, x1), g.const([1, MASK_SIDE], np.int64)])
    in_y = g.op("Reshape", [inside(y0, y1), g.const([MASK_SIDE, 1], np.int64)])
    m2 = g.op("Reshape", [g.op("Mul", [in_y, in_x]), g.const([1, MASK_SIDE, MASK_SIDE], np.int64)])
    g.op("Expand", [m2, g.op("Concat", [n1, g.const([MASK_SIDE, MASK_SIDE], np.int64)], axis=0)], out="masks")

    inputs = [f32("vision_pos_enc_2", [1, 3, 1, 1]), f32("backbone_fpn_0", [1, 3, 4, 4]),
              f32("backbone_fpn_1", [1, 3, 2, 2]), f32("backbone_fpn_2", [1, 3, 1, 1]),
              helper.make_tensor_value_info("language_mask", TensorProto.BOOL, [1, TOKEN_LEN]),
              f32("language_features", [TOKEN_LEN, 1, 4]), f32("box_coords", [1, 1, 4]),
              helper.make_tensor_value_info("box_labels", TensorProto.INT64, [1, 1]),
              helper.make_tensor_value_info("box_masks", TensorProto.BOOL, [1, 1])]
    outs = [f32("boxes", ["N", 4]), f32("scores", ["N"]), f32("masks", ["N", MASK_SIDE, MASK_SIDE])]
    outs = [o for o in outs if o.name not in drop]
    save(g, inputs, outs, path)


def model_set(folder, fp16, enc_drop=(), lang_drop=(), dec_drop=(), always_empty=False):
    os.makedirs(folder, exist_ok=True)
    suffix = "_fp16" if fp16 else ""
    image_encoder(os.path.join(folder, f"sam3_image_encoder{suffix}.onnx"), fp16, enc_drop)
    language_encoder(os.path.join(folder, f"sam3_language_encoder{suffix}.onnx"), fp16, lang_drop)
    decoder(os.path.join(folder, f"sam3_decoder{suffix}.onnx"), fp16, dec_drop, always_empty)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUT_DIR")
    out = sys.argv[1]
    model_set(os.path.join(out, "fp16"), True)
    model_set(os.path.join(out, "plain"), False)
    model_set(os.path.join(out, "no_fpn1"), True, enc_drop=("backbone_fpn_1",))
    model_set(os.path.join(out, "no_text_memory"), True, lang_drop=("text_memory",))
    model_set(os.path.join(out, "no_masks"), True, dec_drop=("masks",))
    model_set(os.path.join(out, "empty"), True, always_empty=True)


if __name__ == "__main__":
    main()

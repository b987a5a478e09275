#!/usr/bin/python3
"""Writes tiny stand-in face models for the tests and benchmarks.

detector.onnx: input `input` 1x3x640x640, twelve outputs cls_S, obj_S,
bbox_S, kps_S for the strides 8, 16, 32 of shapes [1,N,1], [1,N,1], [1,N,4],
[1,N,10]. The class score of a cell is the maximum of the blue plane (plane 0)
over the cell divided by 255, so a blue square reads as a face and a red one
does not; objectness, box and landmark deltas are constants per stride.

recognizer.onnx: input `data` 1x3x112x112, AveragePool 8x8, Flatten and a
seeded Gemm giving `fc1` 1x128.

recognizer_expected.bin: the unit-length embedding numpy computes for the
fixed crop value(c, y, x) = (3x + 5y + 7c) mod 256 (planes R, G, B), as 128
little-endian float32 values.

broken.onnx: random bytes.

Usage: make_face_models.py OUTPUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OBJECTNESS = 1.0
# Box deltas per stride: 48 input pixels wide and high at every stride,
# centred on the cell, so the strides' boxes of one small square overlap.
BOX = {8: [0.5, 0.5, np.log(6.0), np.log(6.0)], 16: [0.5, 0.5, np.log(3.0), np.log(3.0)],
       32: [0.5, 0.5, np.log(1.5), np.log(1.5)]}
LANDMARKS = [0.3, 0.4, 0.7, 0.4, 0.5, 0.55, 0.35, 0.75, 0.65, 0.75]


def save(model, path):
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def detector(path):
    nodes, inits, outputs = [], [], []
    inits.append(numpy_helper.from_array(np.array([0], dtype=np.int64), "blue_start"))
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "blue_end"))
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "blue_axis"))
    nodes.append(helper.make_node("Slice", ["input", "blue_start", "blue_end", "blue_axis"], ["blue"]))
    for s in (8, 16, 32):
        n = (640 // s) ** 2
        nodes.append(helper.make_node("MaxPool", ["blue"], [f"pool{s}"], kernel_shape=[s, s], strides=[s, s]))
        parts = {
            "cls": (1, None),
            "obj": (1, [OBJECTNESS]),
            "bbox": (4, BOX[s]),
            "kps": (10, LANDMARKS),
        }
        for name, (channels, consts) in parts.items():
            w = np.zeros((channels, 1, 1, 1), dtype=np.float32)
            b = np.zeros((channels,), dtype=np.float32)
            if consts is None:
                w[0, 0, 0, 0] = 1.0 / 255.0
            else:
                b[:] = np.array(consts, dtype=np.float32)
            inits.append(numpy_helper.from_array(w, f"{name}{s}_w"))
            inits.append(numpy_helper.from_array(b, f"{name}{s}_b"))
            nodes.append(helper.make_node("Conv", [f"pool{s}", f"{name}{s}_w", f"{name}{s}_b"], [f"{name}{s}_c"], kernel_shape=[1, 1]))
            nodes.append(helper.make_node("Transpose", [f"{name}{s}_c"], [f"{name}{s}_t"], perm=[0, 2, 3, 1]))
            inits.append(numpy_helper.from_array(np.array([1, n, channels], dtype=np.int64), f"{name}{s}_shape"))
            nodes.append(helper.make_node("Reshape", [f"{name}{s}_t", f"{name}{s}_shape"], [f"{name}_{s}"]))
            outputs.append(helper.make_tensor_value_info(f"{name}_{s}", TensorProto.FLOAT, [1, n, channels]))
    order = [f"{k}_{s}" for k in ("cls", "obj", "bbox", "kps") for s in (8, 16, 32)]
    outputs.sort(key=lambda o: order.index(o.name))
    graph = helper.make_graph(
        nodes, "detector", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])], outputs,
        initializer=inits)
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), path)


def recognizer_weights():
    rng = np.random.default_rng(20211)
    w = rng.standard_normal((128, 3 * 14 * 14)).astype(np.float32) / 16.0
    b = rng.standard_normal((128,)).astype(np.float32) / 4.0
    return w, b


def recognizer(path):
    w, b = recognizer_weights()
    nodes = [
        helper.make_node("AveragePool", ["data"], ["pooled"], kernel_shape=[8, 8], strides=[8, 8]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["fc1"], transB=1),
    ]
    graph = helper.make_graph(
        nodes, "recognizer", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 128])],
        initializer=[numpy_helper.from_array(w, "fc_w"), numpy_helper.from_array(b, "fc_b")])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), path)


def expected_embedding(path):
    w, b = recognizer_weights()
    c, y, x = np.meshgrid(np.arange(3), np.arange(112), np.arange(112), indexing="ij")
    crop = ((3 * x + 5 * y + 7 * c) % 256).astype(np.float32)
    pooled = crop.reshape(3, 14, 8, 14, 8).mean(axis=(2, 4)).reshape(-1)
    out = (w.astype(np.float64) @ pooled.astype(np.float64) + b).astype(np.float32)
    out = out / np.float32(np.sqrt(np.sum(out.astype(np.float32) ** 2, dtype=np.float32)))
    out.astype("<f4").tofile(path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    detector(os.path.join(out, "detector.onnx"))
    recognizer(os.path.join(out, "recognizer.onnx"))
    expected_embedding(os.path.join(out, "recognizer_expected.bin"))
    rng = np.random.default_rng(7)
    with open(os.path.join(out, "broken.onnx"), "wb") as f:
        f.write(rng.integers(0, 256, 4096, dtype=np.uint8).tobytes())


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes small ONNX models with the inputs and outputs of the separation
model ("mix" [1, 2, 343980] and "spec" [1, 4, 2048, 336] in; "freq"
[1, 4, 4, 2048, 336] and "time" [1, 4, 2, 343980] out), for the tests.
Usage: make_models.py OUTPUT_DIR"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
SEG = 343980
FRAMES = 336


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="lorvane-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    tmp = path + ".tmp%d" % os.getpid()
    onnx.save(model, tmp)
    os.replace(tmp, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def separation(path, time_gain, freq_gain, outputs=("freq", "time")):
    """time = time_gain x mix for each of the four stems; freq = freq_gain x
    spec for each stem. With time_gain 0.25 and freq_gain 0 the four stems add
    back to the song."""
    mix = helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, SEG])
    spec = helper.make_tensor_value_info("spec", TensorProto.FLOAT, [1, 4, 2048, FRAMES])
    outs = []
    nodes = [
        helper.make_node("Mul", ["mix", "time_gain"], ["mix_scaled"]),
        helper.make_node("Unsqueeze", ["mix_scaled", "axis1"], ["mix_1"]),
        helper.make_node("Tile", ["mix_1", "reps4"], ["time"]),
        helper.make_node("Mul", ["spec", "freq_gain"], ["spec_scaled"]),
        helper.make_node("Unsqueeze", ["spec_scaled", "axis1"], ["spec_1"]),
        helper.make_node("Tile", ["spec_1", "reps5"], ["freq"]),
    ]
    if "freq" in outputs:
        outs.append(helper.make_tensor_value_info("freq", TensorProto.FLOAT, [1, 4, 4, 2048, FRAMES]))
    if "time" in outputs:
        outs.append(helper.make_tensor_value_info("time", TensorProto.FLOAT, [1, 4, 2, SEG]))
    inits = [
        const("time_gain", np.array([time_gain], np.float32)),
        const("freq_gain", np.array([freq_gain], np.float32)),
        const("axis1", np.array([1], np.int64)),
        const("reps4", np.array([1, 4, 1, 1], np.int64)),
        const("reps5", np.array([1, 4, 1, 1, 1], np.int64)),
    ]
    save(helper.make_graph(nodes, "separation", [mix, spec], outs, inits), path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    separation(os.path.join(out, "separation-freq.onnx"), 0.0, 0.25)
    separation(os.path.join(out, "separation-no-time.onnx"), 0.25, 0.0, outputs=("freq",))
    # Written last: its presence means the set is complete.
    separation(os.path.join(out, "separation-time.onnx"), 0.25, 0.0)


if __name__ == "__main__":
    main()

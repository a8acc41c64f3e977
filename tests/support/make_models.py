#!/usr/bin/python3
"""Writes small ONNX models with the input and output names and shapes of the
program's real models (key, beats, vocals, separation), for the tests.
Usage: make_models.py OUTPUT_DIR"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper



def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="lorvane-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    tmp = path + ".tmp%d" % os.getpid()
    onnx.save(model, tmp)
    os.replace(tmp, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def echo(path):
    """x [1, n] -> y = 2x [1, n], total = sum(x) [1]."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "n"])
    total = helper.make_tensor_value_info("total", TensorProto.FLOAT, [1])
    nodes = [
        helper.make_node("Mul", ["x", "two"], ["y"]),
        helper.make_node("ReduceSum", ["x", "axes"], ["total"], keepdims=0),
    ]
    save(helper.make_graph(nodes, "echo", [x], [y, total],
                           [const("two", np.array([2.0], np.float32)), const("axes", np.array([1], np.int64))]), path)


# The key model: one pass over 22050 Hz mono audio ("wave", [1, n]) gives 24
# logits. Here the logits come from a chroma profile of the first ~10 s
# (semitone energies from a windowed DFT, folded to pitch classes) correlated
# with major and minor key profiles, in the model's output order: index i < 12
# is major on (i + 9) mod 12, 12 <= i < 24 minor on (i + 11) mod 12.
FRAME = 2048
FRAMES = 107  # 107 x 2048 samples = 9.94 s at 22050 Hz
MAJOR = np.array([6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88])
MINOR = np.array([6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17])


def key_matrices(extra):
    notes = np.arange(36, 96)  # MIDI notes C2..B6
    freqs = 440.0 * 2.0 ** ((notes - 69) / 12.0)
    t = np.arange(FRAME) / 22050.0
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(FRAME) / FRAME)
    cos = (np.cos(2 * np.pi * np.outer(t, freqs)) * window[:, None]).astype(np.float32)
    sin = (np.sin(2 * np.pi * np.outer(t, freqs)) * window[:, None]).astype(np.float32)
    fold = np.zeros((len(notes), 12), np.float32)
    for j, n in enumerate(notes):
        fold[j, n % 12] = 1.0
    profiles = np.zeros((12, 24 + extra), np.float32)
    for i in range(24):
        if i < 12:
            pc, prof = (i + 9) % 12, MAJOR
        else:
            pc, prof = (i + 11) % 12, MINOR
        p = prof - prof.mean()
        profiles[:, i] = np.roll(p, pc)
    return cos, sin, fold, profiles


def key(path, output_name="logits", extra=0):
    wave = helper.make_tensor_value_info("wave", TensorProto.FLOAT, [1, "n"])
    out = helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, 24 + extra])
    cos, sin, fold, profiles = key_matrices(extra)
    inits = [
        const("starts", np.array([0], np.int64)), const("ends", np.array([FRAME * FRAMES], np.int64)),
        const("axis1", np.array([1], np.int64)), const("frames_shape", np.array([FRAMES, FRAME], np.int64)),
        const("cos", cos), const("sin", sin), const("fold", fold), const("profiles", profiles),
        const("axes0", np.array([0], np.int64)), const("total", np.array([1e-9], np.float32)),
    ]
    nodes = [
        helper.make_node("Slice", ["wave", "starts", "ends", "axis1"], ["head"]),
        helper.make_node("Reshape", ["head", "frames_shape"], ["frames"]),
        helper.make_node("MatMul", ["frames", "cos"], ["re"]),
        helper.make_node("MatMul", ["frames", "sin"], ["im"]),
        helper.make_node("Mul", ["re", "re"], ["re2"]),
        helper.make_node("Mul", ["im", "im"], ["im2"]),
        helper.make_node("Add", ["re2", "im2"], ["power"]),
        helper.make_node("Sqrt", ["power"], ["magnitude"]),
        helper.make_node("ReduceSum", ["magnitude", "axes0"], ["spectrum"], keepdims=1),
        helper.make_node("MatMul", ["spectrum", "fold"], ["chroma"]),
        helper.make_node("ReduceSum", ["chroma", "axis1"], ["chroma_sum"], keepdims=1),
        helper.make_node("Add", ["chroma_sum", "total"], ["chroma_norm"]),
        helper.make_node("Div", ["chroma", "chroma_norm"], ["chroma_unit"]),
    ]
    if extra:
        # Values beyond the 24th that outweigh every real logit.
        inits.append(const("beyond", np.full((1, extra), 1e6, np.float32)))
        nodes.append(helper.make_node("MatMul", ["chroma_unit", "profiles"], ["scores"]))
        mask = np.zeros((1, 24 + extra), np.float32)
        mask[0, 24:] = 1e6
        inits.append(const("mask", mask))
        nodes.append(helper.make_node("Add", ["scores", "mask"], [output_name]))
    else:
        nodes.append(helper.make_node("MatMul", ["chroma_unit", "profiles"], [output_name]))
    save(helper.make_graph(nodes, "key", [wave], [out], inits), path)


# The beat tracker's pair. The mel model: 22050 Hz mono ("waveform", [1, n])
# -> a log-mel spectrogram ("spect", [1, T, 128]) at 50 frames a second:
# centred frames of 1024 samples every 441 (silence padded on both sides), a
# Hann window, magnitudes through 128 triangular mel bands from 30 to
# 11000 Hz, then log(1 + 1000 x).
MEL_BINS = 128
HOP = 441
NFFT = 1024


def mel_bands():
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    points = hz(np.linspace(mel(30.0), mel(11000.0), MEL_BINS + 2))
    freqs = np.arange(NFFT // 2 + 1) * 22050.0 / NFFT
    bands = np.zeros((NFFT // 2 + 1, MEL_BINS), np.float32)
    for m in range(MEL_BINS):
        left, centre, right = points[m], points[m + 1], points[m + 2]
        bands[:, m] = np.maximum(0.0, np.minimum((freqs - left) / (centre - left), (right - freqs) / (right - centre)))
    return bands, points[1:-1]


def beat_mel(path):
    wave = helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, "n"])
    out = helper.make_tensor_value_info("spect", TensorProto.FLOAT, [1, "T", MEL_BINS])
    bands, _ = mel_bands()
    bins = NFFT // 2 + 1
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(NFFT) / NFFT)
    phase = 2 * np.pi * np.outer(np.arange(bins), np.arange(NFFT)) / NFFT
    # The transform as a strided convolution: one kernel per real and per
    # imaginary part of each bin.
    kernels = np.concatenate([np.cos(phase) * window, np.sin(phase) * window]).astype(np.float32)[:, None, :]
    inits = [
        const("pads", np.array([0, NFFT // 2, 0, NFFT // 2], np.int64)), const("axis1", np.array([1], np.int64)),
        const("kernels", kernels), const("axis2", np.array([2], np.int64)),
        const("zero", np.array([0], np.int64)), const("half", np.array([bins], np.int64)),
        const("all", np.array([2 * bins], np.int64)),
        const("bands", bands), const("gain", np.array([1000.0], np.float32)), const("one", np.array([1.0], np.float32)),
    ]
    nodes = [
        helper.make_node("Pad", ["waveform", "pads"], ["padded"]),
        helper.make_node("Unsqueeze", ["padded", "axis1"], ["signal"]),
        helper.make_node("Conv", ["signal", "kernels"], ["parts"], strides=[HOP]),
        helper.make_node("Transpose", ["parts"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("Mul", ["frames", "frames"], ["squares"]),
        helper.make_node("Slice", ["squares", "zero", "half", "axis2"], ["re2"]),
        helper.make_node("Slice", ["squares", "half", "all", "axis2"], ["im2"]),
        helper.make_node("Add", ["re2", "im2"], ["power"]),
        helper.make_node("Sqrt", ["power"], ["magnitude"]),
        helper.make_node("MatMul", ["magnitude", "bands"], ["mel"]),
        helper.make_node("Mul", ["mel", "gain"], ["scaled"]),
        helper.make_node("Add", ["scaled", "one"], ["lifted"]),
        helper.make_node("Log", ["lifted"], ["spect"]),
    ]
    save(helper.make_graph(nodes, "beat_mel", [wave], [out], inits), path)


# The beat model: "spect" [1, T, 128] -> "beat" and "downbeat" logits [1, T].
# The beat logit is the frame's mean level less 1, so every click of a click
# track peaks on the frame centred on it; the downbeat logit is the mean level
# of the bands above 2500 Hz less 7.3, which only a high click reaches.
def beat(path, names=("beat", "downbeat"), downbeat_first=False):
    spect = helper.make_tensor_value_info("spect", TensorProto.FLOAT, [1, "T", MEL_BINS])
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, "T"]) for n in names]
    _, centres = mel_bands()
    high = (centres > 2500.0).astype(np.float32)
    weights = np.stack([np.full(MEL_BINS, 1.0 / MEL_BINS, np.float32), high / high.sum()], axis=1)
    bias = np.array([-1.0, -7.3], np.float32)
    first, second = ("down", "all") if downbeat_first else ("all", "down")
    nodes = [
        helper.make_node("MatMul", ["spect", "w"], ["levels"]),
        helper.make_node("Add", ["levels", "b"], ["logits"]),
        helper.make_node("Split", ["logits"], ["all3", "down3"], axis=2),
        helper.make_node("Squeeze", [first + "3", "axis2"], [names[0]]),
        helper.make_node("Squeeze", [second + "3", "axis2"], [names[1]]),
    ]
    inits = [const("w", weights), const("b", bias), const("axis2", np.array([2], np.int64))]
    save(helper.make_graph(nodes, "beat", [spect], outs, inits), path)


def beat_declaring(path, shape):
    """A beat model whose "spect" input declares `shape`: its logits are the
    mean and the largest level of each frame."""
    spect = helper.make_tensor_value_info("spect", TensorProto.FLOAT, shape)
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, "U"]) for n in ("beat", "downbeat")]
    nodes = [
        helper.make_node("ReduceMean", ["spect"], ["beat"], axes=[2], keepdims=0),
        helper.make_node("ReduceMax", ["spect"], ["downbeat"], axes=[2], keepdims=0),
    ]
    save(helper.make_graph(nodes, "beat_declaring", [spect], outs), path)


def vocal(path, output_name="probs"):
    """fbank [1, T, 80] -> probs [1, T, 3]: column 0 rises with the frame's
    mean log energy (voice where there is sound), column 1 stays 0, column 2
    is 1 - column 0."""
    fb = helper.make_tensor_value_info("fbank", TensorProto.FLOAT, [1, "T", 80])
    out = helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, "T", 3])
    weights = np.zeros((80, 3), np.float32)
    weights[:, 0] = 1.0 / 80.0
    weights[:, 2] = -1.0 / 80.0
    bias = np.array([5.0, -1e4, -5.0], np.float32)
    nodes = [
        helper.make_node("MatMul", ["fbank", "w"], ["lin"]),
        helper.make_node("Add", ["lin", "b"], ["z"]),
        helper.make_node("Sigmoid", ["z"], [output_name]),
    ]
    save(helper.make_graph(nodes, "vocal", [fb], [out], [const("w", weights), const("b", bias)]), path)


SEPARATION_SEGMENT = 343980
SEPARATION_FRAMES = 336


# The separation model: "mix" [1, 2, 343980] and "spec" [1, 4, 2048, 336] in;
# "freq" [1, 4, 4, 2048, 336] and "time" [1, 4, 2, 343980] out.
def separation(path, time_gain, freq_gain, outputs=("freq", "time")):
    """time = time_gain x mix for each of the four stems; freq = freq_gain x
    spec for each stem. With time_gain 0.25 and freq_gain 0 the four stems add
    back to the song."""
    mix = helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, SEPARATION_SEGMENT])
    spec = helper.make_tensor_value_info("spec", TensorProto.FLOAT, [1, 4, 2048, SEPARATION_FRAMES])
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
        outs.append(helper.make_tensor_value_info("freq", TensorProto.FLOAT, [1, 4, 4, 2048, SEPARATION_FRAMES]))
    if "time" in outputs:
        outs.append(helper.make_tensor_value_info("time", TensorProto.FLOAT, [1, 4, 2, SEPARATION_SEGMENT]))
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
    echo(os.path.join(out, "echo.onnx"))
    key(os.path.join(out, "key.onnx"))
    key(os.path.join(out, "key-no-logits.onnx"), output_name="scores_out")
    key(os.path.join(out, "key-long.onnx"), extra=6)
    vocal(os.path.join(out, "vocal.onnx"))
    vocal(os.path.join(out, "vocal-no-probs.onnx"), output_name="other")
    beat_mel(os.path.join(out, "beat-mel.onnx"))
    beat(os.path.join(out, "beat.onnx"))
    beat(os.path.join(out, "beat-reversed.onnx"), names=("downbeat_logits", "beat_logits"), downbeat_first=True)
    beat_declaring(os.path.join(out, "beat-long.onnx"), [1, 2**57 + 1, MEL_BINS])
    beat_declaring(os.path.join(out, "beat-wide.onnx"), [1, "T", 2**20])
    # Two test programs may make the set at once: every file goes in whole.
    broken = os.path.join(out, "broken.onnx")
    tmp = broken + ".tmp%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(b"this is not an onnx model\n")
    os.replace(tmp, broken)
    separation(os.path.join(out, "separation-freq.onnx"), 0.0, 0.25)
    separation(os.path.join(out, "separation-no-time.onnx"), 0.25, 0.0, outputs=("freq",))
    # Written last: its presence means the set is complete.
    separation(os.path.join(out, "separation-time.onnx"), 0.25, 0.0)


if __name__ == "__main__":
    main()

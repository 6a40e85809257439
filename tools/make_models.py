#!/usr/bin/python3
"""Writes the small ONNX models of the end-to-end tests and the example.

Usage: make_models.py OUT_DIR

Weights come from a fixed seed, so every run writes the same files.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
F = TensorProto.FLOAT


def tensor(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def value(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def model(graph, opset=OPSET, ir_version=8):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="quorvel-tests")
    m.ir_version = ir_version
    # The checker knows the opsets of the installed onnx package only.
    if opset <= onnx.defs.onnx_opset_version():
        onnx.checker.check_model(m)
    return m


def elementwise(rng):
    c = rng.uniform(-1, 1, size=(3, 4)).astype(np.float32)
    nodes = [
        helper.make_node("Add", ["x", "c"], ["a"]),
        helper.make_node("Mul", ["a", "x"], ["b"]),
        helper.make_node("Sigmoid", ["b"], ["s"]),
        helper.make_node("Tanh", ["a"], ["t"]),
        helper.make_node("Sub", ["s", "t"], ["d"]),
        helper.make_node("Abs", ["d"], ["e"]),
        helper.make_node("Add", ["e", "one"], ["f"]),
        helper.make_node("Sqrt", ["f"], ["g"]),
        helper.make_node("Div", ["x", "g"], ["h"]),
        helper.make_node("Relu", ["h"], ["y"]),
        helper.make_node("Exp", ["t"], ["z"]),
    ]
    g = helper.make_graph(nodes, "elementwise", [value("x", F, [2, 3, 4])],
                          [value("y", F, [2, 3, 4]), value("z", F, [2, 3, 4])],
                          [tensor("c", c), tensor("one", np.array(1.0, np.float32))])
    return model(g)


def matmul_gemm(rng):
    w1 = rng.normal(0, 0.2, size=(64, 96)).astype(np.float32)
    b1 = rng.normal(0, 0.1, size=(96,)).astype(np.float32)
    w2 = rng.normal(0, 0.2, size=(32, 96)).astype(np.float32)  # used transposed
    b2 = rng.normal(0, 0.1, size=(32,)).astype(np.float32)
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["m"]),
        helper.make_node("Add", ["m", "b1"], ["a"]),
        helper.make_node("Relu", ["a"], ["r"]),
        helper.make_node("Gemm", ["r", "w2", "b2"], ["y"], transB=1, alpha=0.5),
    ]
    g = helper.make_graph(nodes, "matmul_gemm", [value("x", F, [8, 64])], [value("y", F, [8, 32])],
                          [tensor("w1", w1), tensor("b1", b1), tensor("w2", w2), tensor("b2", b2)])
    return model(g)


def matmul_dynamic(rng):
    """MatMul over a symbolic inner dimension: a wrong input width reaches the provider."""
    w = rng.normal(0, 0.2, size=(16, 8)).astype(np.float32)
    nodes = [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node("Relu", ["m"], ["y"])]
    g = helper.make_graph(nodes, "matmul_dynamic", [value("x", F, ["n", "k"])], [value("y", F, ["n", 8])],
                          [tensor("w", w)])
    return model(g)


def shapes(rng):
    c = rng.uniform(-1, 1, size=(4, 2)).astype(np.float32)
    nodes = [
        helper.make_node("Reshape", ["x", "shape"], ["r"]),
        helper.make_node("Transpose", ["r"], ["t"], perm=[1, 0]),
        helper.make_node("Concat", ["t", "c"], ["cat"], axis=1),
        helper.make_node("Unsqueeze", ["cat", "axes"], ["u"]),
        helper.make_node("Mul", ["u", "two"], ["y"]),
    ]
    g = helper.make_graph(nodes, "shapes", [value("x", F, [2, 3, 4])], [value("y", F, [1, 4, 8])],
                          [tensor("shape", np.array([6, 4], np.int64)), tensor("c", c),
                           tensor("axes", np.array([0], np.int64)), tensor("two", np.array(2.0, np.float32))])
    return model(g)


def if_model(rng):
    then_g = helper.make_graph([helper.make_node("Add", ["x", "k"], ["o"])], "then", [],
                               [value("o", F, [2, 3])], [tensor("k", np.array(1.5, np.float32))])
    else_g = helper.make_graph([helper.make_node("Mul", ["x", "x"], ["o2"])], "else", [],
                               [value("o2", F, [2, 3])])
    nodes = [
        helper.make_node("If", ["cond"], ["r"], then_branch=then_g, else_branch=else_g),
        helper.make_node("Neg", ["r"], ["y"]),
    ]
    g = helper.make_graph(nodes, "if_model", [value("cond", TensorProto.BOOL, []), value("x", F, [2, 3])],
                          [value("y", F, [2, 3])])
    return model(g)


def if_outer(rng):
    # The branches read an initializer of the main graph.
    k = rng.uniform(-1, 1, size=(2, 3)).astype(np.float32)
    then_g = helper.make_graph([helper.make_node("Add", ["x", "k"], ["o"])], "then", [], [value("o", F, [2, 3])])
    else_g = helper.make_graph([helper.make_node("Sub", ["x", "k"], ["o2"])], "else", [], [value("o2", F, [2, 3])])
    nodes = [
        helper.make_node("Relu", ["x"], ["rx"]),
        helper.make_node("ReduceSum", ["rx"], ["s"], keepdims=0),
        helper.make_node("Greater", ["s", "threshold"], ["cond"]),
        helper.make_node("If", ["cond"], ["y"], then_branch=then_g, else_branch=else_g),
    ]
    g = helper.make_graph(nodes, "if_outer", [value("x", F, [2, 3])], [value("y", F, [2, 3])],
                          [tensor("k", k), tensor("threshold", np.array(1.0, np.float32))])
    return model(g)


def loop_model(rng):
    # v <- v * 0.5 + x, trip count from the input; also scans v each step.
    body = helper.make_graph(
        [
            helper.make_node("Identity", ["cond_in"], ["cond_out"]),
            helper.make_node("Mul", ["v_in", "half"], ["m"]),
            helper.make_node("Add", ["m", "x"], ["v_out"]),
            helper.make_node("Identity", ["v_out"], ["scan"]),
        ],
        "body",
        [value("i", TensorProto.INT64, []), value("cond_in", TensorProto.BOOL, []), value("v_in", F, [3])],
        [value("cond_out", TensorProto.BOOL, []), value("v_out", F, [3]), value("scan", F, [3])],
        [tensor("half", np.array(0.5, np.float32))])
    nodes = [helper.make_node("Loop", ["trips", "", "v0"], ["v", "scans"], body=body)]
    g = helper.make_graph(nodes, "loop_model",
                          [value("trips", TensorProto.INT64, []), value("v0", F, [3]), value("x", F, [3])],
                          [value("v", F, [3]), value("scans", F, [None, 3])])
    return model(g)


def lstm_model(rng):
    seq, batch, inp, hidden = 5, 2, 4, 3
    w = rng.normal(0, 0.4, size=(1, 4 * hidden, inp)).astype(np.float32)
    r = rng.normal(0, 0.4, size=(1, 4 * hidden, hidden)).astype(np.float32)
    b = rng.normal(0, 0.1, size=(1, 8 * hidden)).astype(np.float32)
    nodes = [helper.make_node("LSTM", ["x", "w", "r", "b"], ["y", "y_h", "y_c"], hidden_size=hidden)]
    g = helper.make_graph(nodes, "lstm_model", [value("x", F, [seq, batch, inp])],
                          [value("y", F, [seq, 1, batch, hidden]), value("y_h", F, [1, batch, hidden]),
                           value("y_c", F, [1, batch, hidden])],
                          [tensor("w", w), tensor("r", r), tensor("b", b)])
    return model(g)


def decoder(rng):
    """An audio-decoder shape: reflect Pad, Conv, InstanceNormalization, two
    strided ConvTranspose1d upsamplers, nearest Resize, a bidirectional LSTM
    and CumSum."""
    c, length, hidden = 8, 12, 6
    w0 = rng.normal(0, 0.3, size=(c, 4, 3)).astype(np.float32)
    b0 = rng.normal(0, 0.1, size=(c,)).astype(np.float32)
    up1 = rng.normal(0, 0.3, size=(c, c, 4)).astype(np.float32)
    up1b = rng.normal(0, 0.1, size=(c,)).astype(np.float32)
    up2 = rng.normal(0, 0.3, size=(c, 4, 6)).astype(np.float32)
    up2b = rng.normal(0, 0.1, size=(4,)).astype(np.float32)
    lw = rng.normal(0, 0.4, size=(2, 4 * hidden, 4)).astype(np.float32)
    lr = rng.normal(0, 0.4, size=(2, 4 * hidden, hidden)).astype(np.float32)
    lb = rng.normal(0, 0.1, size=(2, 8 * hidden)).astype(np.float32)
    nodes = [
        helper.make_node("Pad", ["x", "pads"], ["p"], mode="reflect", name="pad"),
        helper.make_node("Conv", ["p", "w0", "b0"], ["c0"], name="conv"),
        helper.make_node("InstanceNormalization", ["c0", "in_s", "in_b"], ["n0"], epsilon=1e-5, name="norm"),
        helper.make_node("Relu", ["n0"], ["r0"], name="relu"),
        helper.make_node("ConvTranspose", ["r0", "up1", "up1b"], ["u1"], strides=[2], pads=[1, 1], name="up1"),
        helper.make_node("ConvTranspose", ["u1", "up2", "up2b"], ["u2"], strides=[3], pads=[2, 1],
                         output_padding=[1], name="up2"),
        helper.make_node("Resize", ["u2", "", "scales"], ["rs"], mode="nearest", name="resize"),
        # [1, 4, L] -> [L, 1, 4]: time-major for the LSTM.
        helper.make_node("Transpose", ["rs"], ["seq"], perm=[2, 0, 1], name="to_time"),
        helper.make_node("LSTM", ["seq", "lw", "lr", "lb"], ["y", "", ""], hidden_size=hidden,
                         direction="bidirectional", name="lstm"),
        helper.make_node("CumSum", ["y", "axis"], ["out"], name="cumsum"),
    ]
    inits = [tensor("pads", np.array([0, 0, 1, 0, 0, 1], np.int64)), tensor("w0", w0), tensor("b0", b0),
             tensor("in_s", rng.uniform(0.8, 1.2, c).astype(np.float32)),
             tensor("in_b", rng.normal(0, 0.1, c).astype(np.float32)), tensor("up1", up1), tensor("up1b", up1b),
             tensor("up2", up2), tensor("up2b", up2b), tensor("scales", np.array([1, 1, 2], np.float32)),
             tensor("lw", lw), tensor("lr", lr), tensor("lb", lb), tensor("axis", np.array(0, np.int64))]
    g = helper.make_graph(nodes, "decoder", [value("x", F, [1, 4, length])], [value("out", F, [146, 2, 1, hidden])], inits)
    return model(g)


def unsupported(rng):
    # Softplus is not one of the provider's operators; it sits on a path
    # between two supported nodes (a -> s -> c, and a -> c directly).
    nodes = [
        helper.make_node("Relu", ["x"], ["a"], name="a_relu"),
        helper.make_node("Softplus", ["a"], ["s"], name="s_softplus"),
        helper.make_node("Add", ["s", "a"], ["c"], name="c_add"),
        helper.make_node("Mul", ["c", "x"], ["y"], name="d_mul"),
    ]
    g = helper.make_graph(nodes, "unsupported", [value("x", F, [2, 5])], [value("y", F, [2, 5])])
    return model(g)


def conv(rng, dims):
    # A convolution with bias and ReLU: 1-D runs in the provider, wider ones
    # are left to ONNX Runtime.
    c, m, k = 4, 6, 3
    w = rng.normal(0, 0.3, size=(m, c) + (k,) * dims).astype(np.float32)
    b = rng.normal(0, 0.1, size=(m,)).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1] * (2 * dims)),
             helper.make_node("Relu", ["c"], ["y"])]
    space = [10] * dims
    g = helper.make_graph(nodes, f"conv{dims}d", [value("x", F, [2, c] + space)], [value("y", F, [2, m] + space)],
                          [tensor("w", w), tensor("b", b)])
    return model(g)


def overridable(rng):
    # "scale" is an initializer that is also a graph input: its value is
    # only a default the caller may replace.
    nodes = [helper.make_node("Mul", ["x", "scale"], ["m"]), helper.make_node("Add", ["m", "bias"], ["y"])]
    g = helper.make_graph(nodes, "overridable", [value("x", F, [2, 3]), value("scale", F, [3])],
                          [value("y", F, [2, 3])],
                          [tensor("scale", np.array([2.0, 3.0, 4.0], np.float32)),
                           tensor("bias", np.array([0.5, -0.5, 1.0], np.float32))])
    return model(g)


def softmax_v11(rng):
    # Opset 11: Softmax flattens at `axis` and normalises the trailing block.
    nodes = [helper.make_node("Softmax", ["x"], ["y"], axis=1)]
    g = helper.make_graph(nodes, "softmax_v11", [value("x", F, [2, 3, 4])], [value("y", F, [2, 3, 4])])
    return model(g, opset=11)


def gelu_mlp(x):
    """x @ w1 + b1, erf GELU, @ w2 + b2, plus the residual "x": output "res"."""
    return [
        helper.make_node("MatMul", [x, "w1"], ["m1"]),
        helper.make_node("Add", ["m1", "b1"], ["a1"]),
        helper.make_node("Div", ["a1", "sqrt2"], ["g0"]),
        helper.make_node("Erf", ["g0"], ["g1"]),
        helper.make_node("Add", ["g1", "one"], ["g2"]),
        helper.make_node("Mul", ["a1", "g2"], ["g3"]),
        helper.make_node("Mul", ["g3", "half"], ["g"]),
        helper.make_node("MatMul", ["g", "w2"], ["m2"]),
        helper.make_node("Add", ["m2", "b2"], ["a2"]),
        helper.make_node("Add", ["a2", "x"], ["res"]),
    ]


def mlp(rng):
    """The example: two dense layers with an erf GELU and a layer normalisation."""
    d, h = 256, 1024
    w1 = rng.normal(0, 1 / np.sqrt(d), size=(d, h)).astype(np.float32)
    b1 = rng.normal(0, 0.02, size=(h,)).astype(np.float32)
    w2 = rng.normal(0, 1 / np.sqrt(h), size=(h, d)).astype(np.float32)
    b2 = rng.normal(0, 0.02, size=(d,)).astype(np.float32)
    gamma = rng.uniform(0.5, 1.5, size=(d,)).astype(np.float32)
    beta = rng.normal(0, 0.1, size=(d,)).astype(np.float32)
    nodes = gelu_mlp("x") + [
        helper.make_node("LayerNormalization", ["res", "gamma", "beta"], ["y"], axis=-1, epsilon=1e-5),
    ]
    g = helper.make_graph(nodes, "mlp", [value("x", F, ["batch", 64, d])], [value("y", F, ["batch", 64, d])],
                          [tensor("w1", w1), tensor("b1", b1), tensor("w2", w2), tensor("b2", b2),
                           tensor("gamma", gamma), tensor("beta", beta),
                           tensor("sqrt2", np.array(np.sqrt(2.0), np.float32)),
                           tensor("one", np.array(1.0, np.float32)), tensor("half", np.array(0.5, np.float32))])
    return model(g)


def resize_cubic(rng):
    # Cubic interpolation is not the provider's: the Resize between the two
    # supported nodes is left to ONNX Runtime.
    nodes = [helper.make_node("Relu", ["x"], ["a"], name="a_relu"),
             helper.make_node("Resize", ["a", "", "scales"], ["r"], name="r_resize", mode="cubic"),
             helper.make_node("Mul", ["r", "two"], ["y"], name="m_mul")]
    g = helper.make_graph(nodes, "resize_cubic", [value("x", F, [1, 2, 3, 4])], [value("y", F, [1, 2, 6, 8])],
                          [tensor("scales", np.array([1.0, 1.0, 2.0, 2.0], np.float32)),
                           tensor("two", np.array(2.0, np.float32))])
    return model(g)


def encoder(rng):
    """A PyTorch-style encoder MLP block: decomposed layer normalisations and an erf GELU."""
    d, h = 32, 64
    nodes, inits = [], []

    def const(name, array):
        inits.append(tensor(name, array))
        return name

    def layer_norm(p, x, y):
        const(p + "_gamma", rng.uniform(0.5, 1.5, size=(d,)).astype(np.float32))
        const(p + "_beta", rng.normal(0, 0.1, size=(d,)).astype(np.float32))
        nodes.extend([
            helper.make_node("ReduceMean", [x], [p + "_mean"], axes=[-1]),
            helper.make_node("Sub", [x, p + "_mean"], [p + "_d"]),
            helper.make_node("Pow", [p + "_d", "two"], [p + "_sq"]),
            helper.make_node("ReduceMean", [p + "_sq"], [p + "_var"], axes=[-1]),
            helper.make_node("Add", [p + "_var", "eps"], [p + "_ve"]),
            helper.make_node("Sqrt", [p + "_ve"], [p + "_std"]),
            helper.make_node("Div", [p + "_d", p + "_std"], [p + "_n"]),
            helper.make_node("Mul", [p + "_n", p + "_gamma"], [p + "_g"]),
            helper.make_node("Add", [p + "_g", p + "_beta"], [y]),
        ])

    const("two", np.array(2.0, np.float32))
    const("eps", np.array(1e-5, np.float32))
    const("sqrt2", np.array(np.sqrt(2.0), np.float32))
    const("one", np.array(1.0, np.float32))
    const("half", np.array(0.5, np.float32))
    const("w1", rng.normal(0, 1 / np.sqrt(d), size=(d, h)).astype(np.float32))
    const("b1", rng.normal(0, 0.02, size=(h,)).astype(np.float32))
    const("w2", rng.normal(0, 1 / np.sqrt(h), size=(h, d)).astype(np.float32))
    const("b2", rng.normal(0, 0.02, size=(d,)).astype(np.float32))
    layer_norm("ln1", "x", "n1")
    nodes.extend(gelu_mlp("n1"))
    layer_norm("ln2", "res", "y")
    g = helper.make_graph(nodes, "encoder", [value("x", F, ["batch", 8, d])], [value("y", F, ["batch", 8, d])],
                          inits)
    return model(g)


def attention(rng):
    """Masked single-head self-attention: scores scaled, Where(cond, scores, lowest float), Softmax."""
    d = 16
    wq, wk, wv = (rng.normal(0, 1 / np.sqrt(d), size=(d, d)).astype(np.float32) for _ in range(3))
    nodes = [
        helper.make_node("MatMul", ["x", "wq"], ["q"]),
        helper.make_node("MatMul", ["x", "wk"], ["k"]),
        helper.make_node("MatMul", ["x", "wv"], ["v"]),
        helper.make_node("Transpose", ["k"], ["kt"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["q", "kt"], ["s"]),
        helper.make_node("Div", ["s", "root_d"], ["ss"]),
        helper.make_node("Where", ["cond", "ss", "fill"], ["sm"]),
        helper.make_node("Softmax", ["sm"], ["p"], axis=-1),
        helper.make_node("MatMul", ["p", "v"], ["y"]),
    ]
    g = helper.make_graph(nodes, "attention",
                          [value("x", F, ["batch", 6, d]), value("cond", TensorProto.BOOL, [6, 6])],
                          [value("y", F, ["batch", 6, d])],
                          [tensor("wq", wq), tensor("wk", wk), tensor("wv", wv),
                           tensor("root_d", np.array(np.sqrt(d), np.float32)),
                           tensor("fill", np.array(np.finfo(np.float32).min, np.float32))])
    return model(g)


def dq_mlp(rng):
    """A dynamically quantised MLP as ONNX Runtime's quantiser writes it: one quantiser shared by
    two MatMulInteger products (per-tensor and per-column weight scales), then a second layer."""
    d, h = 16, 32
    nodes, inits = [], []

    def quantised_weight(name, k, n, per_column):
        w = rng.normal(0, 1 / np.sqrt(k), size=(k, n)).astype(np.float32)
        if per_column:
            lo, hi = np.minimum(w.min(axis=0), 0), np.maximum(w.max(axis=0), 0)
        else:
            lo, hi = np.minimum(w.min(), 0), np.maximum(w.max(), 0)
        scale = ((hi - lo) / 255.0).astype(np.float32)
        zp = np.clip(np.round(-lo / scale), 0, 255).astype(np.uint8)
        q = np.clip(np.round(w / scale) + zp, 0, 255).astype(np.uint8)
        inits.extend([tensor(name, q), tensor(name + "_zp", zp), tensor(name + "_scale", scale)])

    def product(q, name, out):
        nodes.extend([
            helper.make_node("MatMulInteger", [q + "_q", name, q + "_zp", name + "_zp"], [name + "_i"]),
            helper.make_node("Cast", [name + "_i"], [name + "_f"], to=F),
            helper.make_node("Mul", [q + "_scale", name + "_scale"], [name + "_s"]),
            helper.make_node("Mul", [name + "_f", name + "_s"], [out]),
        ])

    quantised_weight("wa", d, h, False)
    quantised_weight("wb", d, h, True)
    quantised_weight("wc", h, d, False)
    nodes.append(helper.make_node("DynamicQuantizeLinear", ["x"], ["x_q", "x_scale", "x_zp"]))
    product("x", "wa", "a")
    product("x", "wb", "b")
    nodes.extend([
        helper.make_node("Mul", ["a", "b"], ["ab"]),
        helper.make_node("Relu", ["ab"], ["r"]),
        helper.make_node("DynamicQuantizeLinear", ["r"], ["r_q", "r_scale", "r_zp"]),
    ])
    product("r", "wc", "c")
    nodes.append(helper.make_node("Add", ["c", "x"], ["y"]))
    g = helper.make_graph(nodes, "dq_mlp", [value("x", F, ["batch", 6, d])], [value("y", F, ["batch", 6, d])], inits)
    return model(g)


def dq_unfused(rng):
    """A quantised product whose combined scale is a constant: not rewritten, so left to ONNX Runtime."""
    w = rng.integers(0, 256, size=(8, 4)).astype(np.uint8)
    nodes = [
        helper.make_node("DynamicQuantizeLinear", ["x"], ["x_q", "x_scale", "x_zp"]),
        helper.make_node("MatMulInteger", ["x_q", "w", "x_zp", "w_zp"], ["i"]),
        helper.make_node("Cast", ["i"], ["f"], to=F),
        helper.make_node("Mul", ["f", "s"], ["m"]),
        helper.make_node("Relu", ["m"], ["y"]),
    ]
    g = helper.make_graph(nodes, "dq_unfused", [value("x", F, [3, 8])], [value("y", F, [3, 4])],
                          [tensor("w", w), tensor("w_zp", np.array(128, np.uint8)),
                           tensor("s", np.array(0.01, np.float32))])
    return model(g)


def if_conv1d(rng):
    # 1-D convolutions inside both branches of an If, on values whose rank
    # ONNX Runtime cannot know there (reshaped by a shape of unknown length):
    # one with kernel_shape, one with a rank-3 weight only.
    c, m, k = 4, 6, 3
    w1 = rng.normal(0, 0.3, size=(m, c, k)).astype(np.float32)
    b1 = rng.normal(0, 0.1, size=(m,)).astype(np.float32)
    w2 = rng.normal(0, 0.3, size=(m, c, k)).astype(np.float32)
    then_g = helper.make_graph([
        helper.make_node("Reshape", ["x", "shape"], ["xa"]),
        helper.make_node("Conv", ["xa", "w1", "b1"], ["ca"], kernel_shape=[k], pads=[1, 1]),
        helper.make_node("Relu", ["ca"], ["o"]),
    ], "then", [], [value("o", F, ["a", "b", "c"])])
    else_g = helper.make_graph([
        helper.make_node("Reshape", ["x", "shape"], ["xb"]),
        helper.make_node("Conv", ["xb", "w2"], ["cb"], pads=[2, 2], dilations=[2]),
        helper.make_node("Tanh", ["cb"], ["o2"]),
    ], "else", [], [value("o2", F, ["a", "b", "c"])])
    nodes = [
        helper.make_node("If", ["cond"], ["r"], then_branch=then_g, else_branch=else_g),
        helper.make_node("Neg", ["r"], ["y"]),
    ]
    g = helper.make_graph(nodes, "if_conv1d",
                          [value("cond", TensorProto.BOOL, []), value("x", F, [2, c, 10]),
                           value("shape", TensorProto.INT64, ["n"])],
                          [value("y", F, ["a", "b", "c"])],
                          [tensor("w1", w1), tensor("b1", b1), tensor("w2", w2)])
    return model(g)


def legacy_forms(rng):
    # Opset 9: Pad, Slice, Split, TopK, Unsqueeze, Squeeze and ReduceSum
    # carry their parameters as attributes.
    nodes = [
        helper.make_node("Pad", ["x"], ["p"], pads=[0, 1, 0, 2], value=0.5),
        helper.make_node("Slice", ["p"], ["s"], starts=[1], ends=[6], axes=[1]),
        helper.make_node("Split", ["s"], ["a", "b"], axis=1, split=[2, 3]),
        helper.make_node("TopK", ["b"], ["v", "i"], k=2),
        helper.make_node("Mul", ["a", "v"], ["m"]),
        helper.make_node("Unsqueeze", ["m"], ["u"], axes=[0]),
        helper.make_node("Squeeze", ["u"], ["q"], axes=[0]),
        helper.make_node("ReduceSum", ["q"], ["y"], axes=[1], keepdims=1),
    ]
    g = helper.make_graph(nodes, "legacy_forms", [value("x", F, [2, 4])],
                          [value("y", F, [2, 1]), value("i", TensorProto.INT64, [2, 2])])
    return model(g, opset=9)


def sequence_boundary(rng):
    # A sequence written by a supported node and read by an unsupported one
    # (SequenceErase), then by a supported one: with partial=1 neither end
    # may be claimed, or the sequence would cross a fused node's boundary.
    seq = TensorProto.FLOAT
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("SplitToSequence", ["r"], ["s"], axis=0),
        helper.make_node("SequenceErase", ["s"], ["e"]),
        helper.make_node("ConcatFromSequence", ["e"], ["y"], axis=0),
    ]
    g = helper.make_graph(nodes, "sequence_boundary", [value("x", F, [3, 2])], [value("y", seq, [2, 2])])
    return model(g)


def transformer_small(rng):
    """A PyTorch-style encoder block: embedding Gather, a class token joined
    with Concat, Unsqueeze, decomposed layer norm with Pow, heads through
    Reshape/Transpose, and back."""
    v, t, d, h = 50, 8, 32, 4
    dh = d // h
    emb = rng.normal(0, 1, size=(v, d)).astype(np.float32)
    cls = rng.normal(0, 1, size=(1, d)).astype(np.float32)
    wq, wk, wv, wo = (rng.normal(0, 1 / np.sqrt(d), size=(d, d)).astype(np.float32) for _ in range(4))
    nodes = [
        helper.make_node("Gather", ["emb", "ids"], ["e"], axis=0),
        helper.make_node("Concat", ["cls", "e"], ["c"], axis=0),
        helper.make_node("Unsqueeze", ["c", "ax0"], ["x"]),
        helper.make_node("ReduceMean", ["x"], ["mu"], axes=[-1]),
        helper.make_node("Sub", ["x", "mu"], ["xc"]),
        helper.make_node("Pow", ["xc", "two"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["var"], axes=[-1]),
        helper.make_node("Add", ["var", "eps"], ["ve"]),
        helper.make_node("Sqrt", ["ve"], ["sd"]),
        helper.make_node("Div", ["xc", "sd"], ["ln"]),
        helper.make_node("MatMul", ["ln", "wq"], ["q0"]),
        helper.make_node("MatMul", ["ln", "wk"], ["k0"]),
        helper.make_node("MatMul", ["ln", "wv"], ["v0"]),
        helper.make_node("Reshape", ["q0", "heads"], ["q1"]),
        helper.make_node("Reshape", ["k0", "heads"], ["k1"]),
        helper.make_node("Reshape", ["v0", "heads"], ["v1"]),
        helper.make_node("Transpose", ["q1"], ["q"], perm=[0, 2, 1, 3]),
        helper.make_node("Transpose", ["k1"], ["kt"], perm=[0, 2, 3, 1]),
        helper.make_node("Transpose", ["v1"], ["vv"], perm=[0, 2, 1, 3]),
        helper.make_node("MatMul", ["q", "kt"], ["s0"]),
        helper.make_node("Div", ["s0", "scale"], ["s1"]),
        helper.make_node("Softmax", ["s1"], ["p"], axis=-1),
        helper.make_node("MatMul", ["p", "vv"], ["o0"]),
        helper.make_node("Transpose", ["o0"], ["o1"], perm=[0, 2, 1, 3]),
        helper.make_node("Reshape", ["o1", "flat"], ["o2"]),
        helper.make_node("MatMul", ["o2", "wo"], ["o3"]),
        helper.make_node("Add", ["o3", "x"], ["y"]),
    ]
    g = helper.make_graph(nodes, "transformer_small", [value("ids", TensorProto.INT64, [t])],
                          [value("y", F, [1, t + 1, d])],
                          [tensor("emb", emb), tensor("cls", cls), tensor("ax0", np.array([0], np.int64)),
                           tensor("two", np.array(2.0, np.float32)), tensor("eps", np.array(1e-5, np.float32)),
                           tensor("wq", wq), tensor("wk", wk), tensor("wv", wv), tensor("wo", wo),
                           tensor("heads", np.array([1, t + 1, h, dh], np.int64)),
                           tensor("flat", np.array([1, t + 1, d], np.int64)),
                           tensor("scale", np.array(np.sqrt(dh), np.float32))])
    return model(g)


def conv_stack(rng):
    """1-D convolutions with LeakyRelu and InstanceNormalization, after a
    reflect Pad."""
    c, layers = 8, 3
    nodes = [helper.make_node("Pad", ["x", "pads"], ["h0"], mode="reflect")]
    inits = [tensor("pads", np.array([0, 0, 2, 0, 0, 2], np.int64))]
    for i in range(layers):
        w = rng.normal(0, 1 / np.sqrt(3 * c), size=(c, c, 3)).astype(np.float32)
        b = rng.normal(0, 0.1, size=(c,)).astype(np.float32)
        sc = rng.uniform(0.5, 1.5, size=(c,)).astype(np.float32)
        bi = rng.normal(0, 0.1, size=(c,)).astype(np.float32)
        nodes += [
            helper.make_node("Conv", [f"h{i}", f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1]),
            helper.make_node("LeakyRelu", [f"c{i}"], [f"l{i}"], alpha=0.2),
            helper.make_node("InstanceNormalization", [f"l{i}", f"s{i}", f"t{i}"], [f"h{i + 1}"], epsilon=1e-5),
        ]
        inits += [tensor(f"w{i}", w), tensor(f"b{i}", b), tensor(f"s{i}", sc), tensor(f"t{i}", bi)]
    nodes.append(helper.make_node("Identity", [f"h{layers}"], ["y"]))
    g = helper.make_graph(nodes, "conv_stack", [value("x", F, [2, c, 16])], [value("y", F, [2, c, 20])], inits)
    return model(g)


def broadcast_add(rng):
    # a [n, 1] + b [1, m]: the output size is the caller's to choose.
    nodes = [helper.make_node("Add", ["a", "b"], ["s"]), helper.make_node("Relu", ["s"], ["y"])]
    g = helper.make_graph(nodes, "broadcast_add", [value("a", F, ["n", 1]), value("b", F, [1, "m"])],
                          [value("y", F, ["n", "m"])])
    return model(g)


def broadcast_sum(rng):
    # a [n, 1] + b [1, m] as the only node: the graph output is the broadcast.
    nodes = [helper.make_node("Add", ["a", "b"], ["y"])]
    g = helper.make_graph(nodes, "broadcast_sum", [value("a", F, ["n", 1]), value("b", F, [1, "m"])],
                          [value("y", F, ["n", "m"])])
    return model(g)


I64 = TensorProto.INT64


def shape_start_above_rank(rng):
    # Shape's start beyond the rank clamps to the rank: empty results.
    nodes = [helper.make_node("Shape", ["x"], ["y"], name="shape_10", start=10),
             helper.make_node("Shape", ["x"], ["z"], name="shape_5_2", start=5, end=2)]
    g = helper.make_graph(nodes, "shape_start_above_rank", [value("x", F, ["a", "b", "c", "d"])],
                          [value("y", I64, [0]), value("z", I64, [0])])
    return model(g)


def squeeze_empty_axes(rng):
    # An empty axes input removes every dimension of 1, as no axes do.
    nodes = [helper.make_node("Squeeze", ["x", "axes"], ["y"], name="squeeze")]
    g = helper.make_graph(nodes, "squeeze_empty_axes", [value("x", F, ["a", "b", "c", "d"])],
                          [value("y", F, ["e", "f"])], [tensor("axes", np.zeros(0, np.int64))])
    return model(g)


def split_empty_sizes(rng):
    # An empty sizes input splits into equal parts, as no sizes do.
    nodes = [helper.make_node("Split", ["x", "sizes"], ["a", "b"], name="split", axis=0)]
    g = helper.make_graph(nodes, "split_empty_sizes", [value("x", F, ["n", "m"])],
                          [value("a", F, ["p", "m"]), value("b", F, ["p", "m"])],
                          [tensor("sizes", np.zeros(0, np.int64))])
    return model(g)


def rank9_input(rng):
    # A graph input of rank 9, beyond what the device holds.
    dims = [f"d{i}" for i in range(9)]
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Add", ["r", "x"], ["y"], name="add")]
    g = helper.make_graph(nodes, "rank9_input", [value("x", F, dims)], [value("y", F, dims)])
    return model(g)


def split_three_sizes(rng):
    # Three sizes for two outputs: refused.
    nodes = [helper.make_node("Split", ["x", "sizes"], ["a", "b"], name="split", axis=0)]
    g = helper.make_graph(nodes, "split_three_sizes", [value("x", F, ["n"])],
                          [value("a", F, ["p"]), value("b", F, ["q"])],
                          [tensor("sizes", np.array([1, 1, 2], np.int64))])
    return model(g)


def split_uneven(rng):
    # No sizes and no num_outputs (opset 17): the length must divide evenly.
    nodes = [helper.make_node("Split", ["x"], ["a", "b"], name="split", axis=0)]
    g = helper.make_graph(nodes, "split_uneven", [value("x", F, ["n"])],
                          [value("a", F, ["p"]), value("b", F, ["p"])])
    return model(g)


def resize_coordinates(rng):
    # Coordinate rules that read the output length floored from the scale.
    nodes = [
        helper.make_node("Resize", ["x", "", "half"], ["y1"], name="linear_align_corners", mode="linear",
                         coordinate_transformation_mode="align_corners"),
        helper.make_node("Resize", ["x", "", "half"], ["y2"], name="nearest_align_corners", mode="nearest",
                         coordinate_transformation_mode="align_corners"),
        helper.make_node("Resize", ["x", "", "half"], ["y3"], name="linear_pytorch", mode="linear",
                         coordinate_transformation_mode="pytorch_half_pixel"),
        helper.make_node("Resize", ["x", "", "two_fifths"], ["y4"], name="nearest_pytorch", mode="nearest",
                         coordinate_transformation_mode="pytorch_half_pixel"),
        helper.make_node("Resize", ["x", "", "three_fifths"], ["y5"], name="linear_align_corners_06",
                         mode="linear", coordinate_transformation_mode="align_corners"),
    ]
    outs = [value(f"y{i}", F, ["r", f"c{i}"]) for i in range(1, 6)]
    g = helper.make_graph(nodes, "resize_coordinates", [value("x", F, ["r", "c"])], outs,
                          [tensor("half", np.array([1, 0.5], np.float32)),
                           tensor("two_fifths", np.array([1, 0.4], np.float32)),
                           tensor("three_fifths", np.array([1, 0.6], np.float32))])
    return model(g)


def resize_sizes(rng):
    # Resize to sizes given at run time: the output size is the caller's.
    nodes = [helper.make_node("Resize", ["x", "", "", "sizes"], ["y"], name="resize", mode="nearest")]
    g = helper.make_graph(nodes, "resize_sizes", [value("x", F, ["a", "b", "c", "d"]), value("sizes", I64, [4])],
                          [value("y", F, ["e", "f", "g", "h"])])
    return model(g)


def fusion_shapes(rng):
    """Chains the compiler would fuse but for one constant that broadcasts the result to a higher
    rank (or a larger batch): erf GELU on x[64] with a divisor of shape [1, 1], layer normalisation
    with epsilon [1, 1, 1, 1], attention with a scale [1, 1, 1, 1] and with a fill [3, 1, 1, 1]."""
    d = np.float32
    ln_gamma = rng.uniform(0.5, 1.5, size=(32,)).astype(d)
    nodes = [
        # GELU: [64] -> [1, 64]
        helper.make_node("Div", ["g_x", "g_sqrt2"], ["g_u"]),
        helper.make_node("Erf", ["g_u"], ["g_e"]),
        helper.make_node("Add", ["g_e", "one"], ["g_a"]),
        helper.make_node("Mul", ["g_a", "g_x"], ["g_p"]),
        helper.make_node("Mul", ["g_p", "half"], ["gelu"]),
        # Layer normalisation: [8, 32] -> [1, 1, 8, 32]
        helper.make_node("ReduceMean", ["l_x"], ["l_mean"], axes=[-1]),
        helper.make_node("Sub", ["l_x", "l_mean"], ["l_d"]),
        helper.make_node("Pow", ["l_d", "two"], ["l_sq"]),
        helper.make_node("ReduceMean", ["l_sq"], ["l_var"], axes=[-1]),
        helper.make_node("Add", ["l_var", "l_eps"], ["l_ve"]),
        helper.make_node("Sqrt", ["l_ve"], ["l_std"]),
        helper.make_node("Div", ["l_d", "l_std"], ["l_n"]),
        helper.make_node("Mul", ["l_n", "l_gamma"], ["layer_norm"]),
        # Attention, scale of rank 4: scores [2, 4, 4] -> [1, 2, 4, 4]
        helper.make_node("MatMul", ["q", "kt"], ["a_s"]),
        helper.make_node("Mul", ["a_s", "a_scale"], ["a_ss"]),
        helper.make_node("Softmax", ["a_ss"], ["a_p"], axis=-1),
        helper.make_node("MatMul", ["a_p", "v"], ["attention"]),
        # Attention, fill [3, 1, 1, 1]: scores [2, 4, 4] -> [3, 2, 4, 4]
        helper.make_node("MatMul", ["q", "kt"], ["f_s"]),
        helper.make_node("Mul", ["f_s", "eighth"], ["f_ss"]),
        helper.make_node("Where", ["cond", "f_ss", "f_fill"], ["f_m"]),
        helper.make_node("Softmax", ["f_m"], ["f_p"], axis=-1),
        helper.make_node("MatMul", ["f_p", "v"], ["masked"]),
    ]
    inits = [tensor("one", np.array(1.0, d)), tensor("half", np.array(0.5, d)), tensor("two", np.array(2.0, d)),
             tensor("eighth", np.array(0.125, d)), tensor("g_sqrt2", np.full((1, 1), np.sqrt(2.0), d)),
             tensor("l_eps", np.full((1, 1, 1, 1), 1e-5, d)), tensor("l_gamma", ln_gamma),
             tensor("a_scale", np.full((1, 1, 1, 1), 0.125, d)),
             tensor("f_fill", np.full((3, 1, 1, 1), -np.inf, d))]
    g = helper.make_graph(nodes, "fusion_shapes",
                          [value("g_x", F, [64]), value("l_x", F, [8, 32]), value("q", F, [2, 4, 8]),
                           value("kt", F, [2, 8, 4]), value("v", F, [2, 4, 8]),
                           value("cond", TensorProto.BOOL, [4, 4])],
                          [value("gelu", F, [1, 64]), value("layer_norm", F, [1, 1, 8, 32]),
                           value("attention", F, [1, 2, 4, 8]), value("masked", F, [3, 2, 4, 8])], inits)
    return model(g)


def attention_f64(rng):
    """Scaled dot-product attention in f64: MatMul, Mul by 0.125, Softmax, MatMul."""
    D = TensorProto.DOUBLE
    nodes = [
        helper.make_node("MatMul", ["q", "kt"], ["s"]),
        helper.make_node("Mul", ["s", "scale"], ["ss"]),
        helper.make_node("Softmax", ["ss"], ["p"], axis=-1),
        helper.make_node("MatMul", ["p", "v"], ["y"]),
    ]
    g = helper.make_graph(nodes, "attention_f64",
                          [value("q", D, [2, 4, 8]), value("kt", D, [2, 8, 5]), value("v", D, [2, 5, 8])],
                          [value("y", D, [2, 4, 8])], [tensor("scale", np.array(0.125, np.float64))])
    return model(g, opset=18)


def dq_shapes(rng):
    """Two dynamically quantised products whose weight scale does not scale columns: one of shape
    [1, 1, 1] (the result gains a leading axis), one of shape [N, 1] (it scales rows)."""
    nodes = [helper.make_node("DynamicQuantizeLinear", ["x"], ["x_q", "x_scale", "x_zp"])]
    inits = []
    for name, shape in (("a", (1, 1, 1)), ("b", (3, 1))):
        scale = (0.01 * np.arange(1, 1 + np.prod(shape))).astype(np.float32).reshape(shape)
        inits.extend([tensor(name + "_w", rng.integers(0, 256, size=(4, 3)).astype(np.uint8)),
                      tensor(name + "_scale", scale)])
        nodes.extend([
            helper.make_node("MatMulInteger", ["x_q", name + "_w", "x_zp"], [name + "_i"]),
            helper.make_node("Cast", [name + "_i"], [name + "_f"], to=F),
            helper.make_node("Mul", ["x_scale", name + "_scale"], [name + "_s"]),
            helper.make_node("Mul", [name + "_f", name + "_s"], [name]),
        ])
    g = helper.make_graph(nodes, "dq_shapes", [value("x", F, [3, 4])],
                          [value("a", F, [1, 3, 3]), value("b", F, [3, 3])], inits)
    return model(g)


SPECIALS = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, np.finfo(np.float32).max, -np.finfo(np.float32).max,
                     1.5, -2.25, 1e-30, -1e-30, 0.5], np.float32)


def special_values(rng):
    """Every element-wise operator and activation the device lowers, over NaN, the infinities, the
    signed zeros, the largest floats and a few ordinary values (input "x"); the arithmetic operators
    over every pair of them ("a" and "b"); Softmax over rows holding one of them each ("rows"); the
    erf GELU as its five nodes."""
    n = len(SPECIALS)
    nodes, outputs = [], []
    inits = [tensor("sqrt2", np.array(np.sqrt(2.0), np.float32)), tensor("one", np.array(1.0, np.float32)),
             tensor("half", np.array(0.5, np.float32)), tensor("lo", np.array(-1.0, np.float32)),
             tensor("hi", np.array(1.0, np.float32))]

    def out(name, shape):
        outputs.append(value(name, F, shape))

    for op in ("Neg", "Abs", "Relu", "Reciprocal", "Exp", "Log", "Sin", "Cos", "Sqrt", "Tanh", "Sigmoid", "Elu",
               "Erf"):
        nodes.append(helper.make_node(op, ["x"], [op.lower()]))
        out(op.lower(), [n])
    for i, alpha in enumerate((None, 0.25, 0.0)):
        kw = {} if alpha is None else {"alpha": alpha}
        nodes.append(helper.make_node("LeakyRelu", ["x"], [f"leaky{i}"], **kw))
        out(f"leaky{i}", [n])
    for i, e in enumerate((0.0, 1.0, 2.0, 3.0, -1.0, -2.0)):
        inits.append(tensor(f"e{i}", np.array(e, np.float32)))
        nodes.append(helper.make_node("Pow", ["x", f"e{i}"], [f"pow{i}"]))
        out(f"pow{i}", [n])
    nodes.append(helper.make_node("Clip", ["x", "lo", "hi"], ["clip"]))
    out("clip", [n])
    for op in ("Add", "Sub", "Mul", "Div"):
        nodes.append(helper.make_node(op, ["a", "b"], [op.lower()]))
        out(op.lower(), [n, n])
    nodes.append(helper.make_node("Softmax", ["rows"], ["softmax"], axis=-1))
    out("softmax", [n, 3])
    nodes.extend([
        helper.make_node("Div", ["x", "sqrt2"], ["g_u"]),
        helper.make_node("Erf", ["g_u"], ["g_e"]),
        helper.make_node("Add", ["g_e", "one"], ["g_a"]),
        helper.make_node("Mul", ["g_a", "x"], ["g_p"]),
        helper.make_node("Mul", ["g_p", "half"], ["gelu"]),
    ])
    out("gelu", [n])
    g = helper.make_graph(nodes, "special_values",
                          [value("x", F, [n]), value("a", F, [n, n]), value("b", F, [n, n]),
                           value("rows", F, [n, 3])], outputs, inits)
    return model(g)


def rows_numerics(rng):
    """LayerNormalization over rows of 4096 and InstanceNormalization over 8 channels, both with constant
    scales and biases, and Softmax over rows of 20000: the tests feed rows whose mean is large against
    their spread, rows holding the largest floats, and long rows whose maximum sits late."""
    D, C, S = 4096, 8, 20000
    inits = [tensor("ln_scale", rng.uniform(0.5, 1.5, D).astype(np.float32)),
             tensor("ln_bias", rng.uniform(-0.1, 0.1, D).astype(np.float32)),
             tensor("in_scale", rng.uniform(0.5, 1.5, C).astype(np.float32)),
             tensor("in_bias", rng.uniform(-0.1, 0.1, C).astype(np.float32))]
    nodes = [helper.make_node("LayerNormalization", ["ln_x", "ln_scale", "ln_bias"], ["ln_y"], axis=-1),
             helper.make_node("InstanceNormalization", ["in_x", "in_scale", "in_bias"], ["in_y"]),
             helper.make_node("Softmax", ["sm_x"], ["sm_y"], axis=-1)]
    g = helper.make_graph(nodes, "rows_numerics",
                          [value("ln_x", F, [None, D]), value("in_x", F, [1, C, None]), value("sm_x", F, [None, S])],
                          [value("ln_y", F, [None, D]), value("in_y", F, [1, C, None]), value("sm_y", F, [None, S])],
                          inits)
    return model(g, opset=17)


def row_sums(rng):
    # The sums of the rows of a matrix of any size: a large input costs a
    # small output.
    nodes = [helper.make_node("ReduceSum", ["x", "axes"], ["y"], keepdims=0)]
    g = helper.make_graph(nodes, "row_sums", [value("x", F, ["n", "m"])], [value("y", F, ["n"])],
                          [tensor("axes", np.array([-1], np.int64))])
    return model(g)


def node_graph(name, nodes, inputs, outputs, inits=(), opset=OPSET):
    """Nodes over fed inputs and outputs given as (name, element type, shape) triples."""
    g = helper.make_graph(nodes, name, [value(*i) for i in inputs], [value(*o) for o in outputs], list(inits))
    return model(g, opset)


def batched_attention(mask):
    """softmax(q kt 0.25 [+ mask]) v over fed q [B, H, T, D], kt [B, H, D, S] and v [B, H, S, D], any sizes.
    `mask`: None; "where2" / "where4": Where(cond, scores, -inf) with cond [T, S] / [MB, MH, T, S];
    "add4": scores + a fed float mask [MB, MH, T, S] (not fused: separate products)."""
    nodes = [helper.make_node("MatMul", ["q", "kt"], ["s"]),
             helper.make_node("Mul", ["s", "scale"], ["ss"])]
    inputs = [("q", F, ["b", "h", "t", "d"]), ("kt", F, ["b", "h", "d", "s"]), ("v", F, ["b", "h", "s", "d"])]
    inits = [tensor("scale", np.array(0.25, np.float32))]
    scores = "ss"
    if mask in ("where2", "where4"):
        nodes.append(helper.make_node("Where", ["cond", "ss", "fill"], ["sm"]))
        dims = ["t", "s"] if mask == "where2" else ["mb", "mh", "t", "s"]
        inputs.append(("cond", TensorProto.BOOL, dims))
        inits.append(tensor("fill", np.array(-np.inf, np.float32)))
        scores = "sm"
    elif mask == "add4":
        nodes.append(helper.make_node("Add", ["ss", "mask"], ["sm"]))
        inputs.append(("mask", F, ["mb", "mh", "t", "s"]))
        scores = "sm"
    nodes += [helper.make_node("Softmax", [scores], ["p"], axis=-1), helper.make_node("MatMul", ["p", "v"], ["y"])]
    name = "batched_attention" + ("_" + mask if mask else "")
    return node_graph(name, nodes, inputs, [("y", F, ["b", "h", "t", "d"])], inits)


REDUCTIONS = ["ReduceSum", "ReduceMean", "ReduceProd", "ReduceMax", "ReduceMin"]


def noop_reductions(name, ops, opset):
    """Reductions with noop_with_empty_axes and no axes: each returns its input."""
    return node_graph(name, [helper.make_node(op, ["x"], [op.lower()], name=op.lower(), noop_with_empty_axes=1)
                             for op in ops],
                      [("x", F, [4, 5, 6])], [(op.lower(), F, [None, None, None]) for op in ops], opset=opset)


def gelu_scalar(rng):
    """The erf GELU of an input declared as a scalar, with constants of shape [1]: the result is [1]."""
    inits = [numpy_helper.from_array(np.array([v], np.float32), n)
             for n, v in [("sqrt2", 1.4142135), ("one", 1.0), ("half", 0.5)]]
    nodes = [
        helper.make_node("Div", ["x", "sqrt2"], ["u"]),
        helper.make_node("Erf", ["u"], ["e"]),
        helper.make_node("Add", ["e", "one"], ["a"]),
        helper.make_node("Mul", ["a", "x"], ["p"]),
        helper.make_node("Mul", ["p", "half"], ["y"]),
    ]
    return node_graph("gelu_scalar", nodes, [("x", F, [])], [("y", F, [1])], inits)


def layer_norm_broadcast(rng):
    """LayerNormalization whose Scale and B broadcast over the normalised shape: [1] and [1] over
    the last axis, [1, 8] and [8] from axis 1 of [2, 4, 8]."""
    nodes = [
        helper.make_node("LayerNormalization", ["x", "s1", "b1"], ["y1"], name="ln_one", axis=-1),
        helper.make_node("LayerNormalization", ["x", "s18", "b8"], ["y2"], name="ln_row", axis=1),
    ]
    inits = [tensor("s1", np.array([1.5], np.float32)), tensor("b1", np.array([-0.25], np.float32)),
             tensor("s18", rng.uniform(0.5, 1.5, size=(1, 8)).astype(np.float32)),
             tensor("b8", rng.uniform(-1, 1, size=(8,)).astype(np.float32))]
    return node_graph("layer_norm_broadcast", nodes, [("x", F, [2, 4, 8])],
                      [("y1", F, [2, 4, 8]), ("y2", F, [2, 4, 8])], inits)


def resize_f32_length(rng):
    """Resize by [1, 1, 1.7, 2.3] of 10 x 10: ONNX Runtime's f32 product gives 17 x 23."""
    nodes = [helper.make_node("Resize", ["x", "", "scales"], ["y"], name="resize", mode="linear",
                              coordinate_transformation_mode="pytorch_half_pixel")]
    return node_graph("resize_f32_length", nodes, [("x", F, [1, 1, 10, 10])], [("y", F, [1, 1, None, None])],
                      [tensor("scales", np.array([1, 1, 1.7, 2.3], np.float32))])


def conv_transpose_pads(name, pads):
    return node_graph(name, [helper.make_node("ConvTranspose", ["x", "w"], ["y"], name="upsample", pads=pads)],
                      [("x", F, [1, 3, 2]), ("w", F, [3, 3, 2])], [("y", F, [1, 3, None])])


def wide_weights(rng):
    """Weights beyond f16's range: a MatMul weight holding +-70000 (stored transposed) and a Gemm
    weight (transB) holding 9e6, beyond what a Q8_0 block's f16 scale can carry."""
    w1 = rng.normal(0, 0.05, size=(256, 256)).astype(np.float32)
    w1[3, 5], w1[100, 200] = 70000, -70000
    w2 = rng.normal(0, 0.05, size=(64, 256)).astype(np.float32)
    w2[7, 9], w2[8, 40] = 9e6, -70000
    b2 = rng.normal(0, 0.1, size=(64,)).astype(np.float32)
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["y1"]),
        helper.make_node("Gemm", ["x", "w2", "b2"], ["y2"], transB=1),
    ]
    g = helper.make_graph(nodes, "wide_weights", [value("x", F, [4, 256])],
                          [value("y1", F, [4, 256]), value("y2", F, [4, 64])],
                          [tensor("w1", w1), tensor("w2", w2), tensor("b2", b2)])
    return model(g)


I32, I64, F64, BOOL = TensorProto.INT32, TensorProto.INT64, TensorProto.DOUBLE, TensorProto.BOOL

# Single operators whose integer and f64 results ONNX Runtime computes
# exactly, and operators it refuses for the inputs fed; the tests feed them.
NODE_MODELS = {
    "exact_relu_i32": lambda rng: node_graph(
        "exact_relu_i32", [helper.make_node("Relu", ["x"], ["y"], name="relu")], [("x", I32, [3])], [("y", I32, [3])]),
    "exact_compare_i64": lambda rng: node_graph(
        "exact_compare_i64",
        [helper.make_node(op, ["a", "b"], [op.lower()], name=op.lower())
         for op in ["Equal", "Less", "LessOrEqual", "Greater", "GreaterOrEqual"]],
        [("a", I64, [2]), ("b", I64, [2])],
        [(op.lower(), BOOL, [2]) for op in ["Equal", "Less", "LessOrEqual", "Greater", "GreaterOrEqual"]]),
    "exact_mean_i32": lambda rng: node_graph(
        "exact_mean_i32", [helper.make_node("ReduceMean", ["x"], ["y"], name="mean", axes=[1], keepdims=0)],
        [("x", I32, [2, 2])], [("y", I32, [2])]),
    "exact_mean_i64": lambda rng: node_graph(
        "exact_mean_i64", [helper.make_node("ReduceMean", ["x"], ["y"], name="mean", keepdims=0)],
        [("x", I64, [2])], [("y", I64, [])]),
    "exact_range_f64": lambda rng: node_graph(
        "exact_range_f64", [helper.make_node("Range", ["s", "l", "d"], ["y"], name="range")],
        [("s", F64, []), ("l", F64, []), ("d", F64, [])], [("y", F64, [None])]),
    "exact_matmul_i64": lambda rng: node_graph(
        "exact_matmul_i64", [helper.make_node("MatMul", ["a", "b"], ["y"], name="matmul")],
        [("a", I64, [1, 2]), ("b", I64, [2, 1])], [("y", I64, [1, 1])]),
    "refuse_constant_of_shape": lambda rng: node_graph(
        "refuse_constant_of_shape",
        [helper.make_node("ConstantOfShape", ["shape"], ["y"], name="fill",
                          value=helper.make_tensor("value", I64, [2], [7, 8]))],
        [("shape", I64, [1])], [("y", I64, [None])]),
    "refuse_range": lambda rng: node_graph(
        "refuse_range", [helper.make_node("Range", ["s", "l", "d"], ["y"], name="range")],
        [("s", F, []), ("l", F, []), ("d", F, [])], [("y", F, [None])]),
    # Pads of 2 and 2 crop 4 positions of 3; of 1 and 2, all 3.
    "refuse_conv_transpose": lambda rng: conv_transpose_pads("refuse_conv_transpose", [2, 2]),
    "refuse_conv_transpose_empty": lambda rng: conv_transpose_pads("refuse_conv_transpose_empty", [1, 2]),
    "refuse_gather": lambda rng: node_graph(
        "refuse_gather", [helper.make_node("Gather", ["x", "i"], ["y"], name="pick")],
        [("x", F, [4]), ("i", I64, [1])], [("y", F, [1])]),
    # ONNX Runtime has no integer Gemm: the exact result is the reference.
    "exact_gemm_i64": lambda rng: node_graph(
        "exact_gemm_i64", [helper.make_node("Gemm", ["a", "b"], ["y"], name="gemm")],
        [("a", I64, [1, 2]), ("b", I64, [2, 1])], [("y", I64, [1, 1])]),
    "exact_gemm_i32": lambda rng: node_graph(
        "exact_gemm_i32", [helper.make_node("Gemm", ["a", "b", "c"], ["y"], name="gemm")],
        [("a", I32, [1, 1]), ("b", I32, [1, 1]), ("c", I32, [1])], [("y", I32, [1, 1])]),
    "noop_reduce_sum13": lambda rng: noop_reductions("noop_reduce_sum13", ["ReduceSum"], 13),
    "noop_reductions18": lambda rng: noop_reductions("noop_reductions18", REDUCTIONS, 18),
    # ONNX Runtime has no f64 LSTM: one step of one unit, whose exact value the test computes.
    "lstm_f64": lambda rng: node_graph(
        "lstm_f64", [helper.make_node("LSTM", ["x", "w", "r", "b"], ["y", "y_h", "y_c"], name="lstm", hidden_size=1)],
        [("x", F64, [1, 1, 1]), ("w", F64, [1, 4, 1]), ("r", F64, [1, 4, 1]), ("b", F64, [1, 8])],
        [("y", F64, [1, 1, 1, 1]), ("y_h", F64, [1, 1, 1]), ("y_c", F64, [1, 1, 1])]),
    "split_num_outputs": lambda rng: node_graph(
        "split_num_outputs", [helper.make_node("Split", ["x"], ["a", "b", "c", "d"], name="split", num_outputs=4)],
        [("x", F, ["n"])], [(o, F, [None]) for o in "abcd"], opset=18),
    "gelu_scalar": gelu_scalar,
    "layer_norm_broadcast": layer_norm_broadcast,
    "resize_f32_length": resize_f32_length,
}


MODELS = {
    "elementwise": elementwise,
    "matmul_gemm": matmul_gemm,
    "matmul_dynamic": matmul_dynamic,
    "shapes": shapes,
    "if": if_model,
    "if_outer": if_outer,
    "loop": loop_model,
    "lstm": lstm_model,
    "unsupported": unsupported,
    "overridable": overridable,
    "conv1d": lambda rng: conv(rng, 1),
    "conv2d": lambda rng: conv(rng, 2),
    "softmax_v11": softmax_v11,
    "mlp": mlp,
    "resize_cubic": resize_cubic,
    "encoder": encoder,
    "attention": attention,
    "dq_mlp": dq_mlp,
    "dq_unfused": dq_unfused,
    "if_conv1d": if_conv1d,
    "legacy_forms": legacy_forms,
    "sequence_boundary": sequence_boundary,
    "decoder": decoder,
    "transformer_small": transformer_small,
    "conv_stack": conv_stack,
    "broadcast_add": broadcast_add,
    "broadcast_sum": broadcast_sum,
    "shape_start_above_rank": shape_start_above_rank,
    "squeeze_empty_axes": squeeze_empty_axes,
    "split_empty_sizes": split_empty_sizes,
    "rank9_input": rank9_input,
    "split_three_sizes": split_three_sizes,
    "split_uneven": split_uneven,
    "resize_coordinates": resize_coordinates,
    "resize_sizes": resize_sizes,
    "fusion_shapes": fusion_shapes,
    "attention_f64": attention_f64,
    "dq_shapes": dq_shapes,
    "special_values": special_values,
    "rows_numerics": rows_numerics,
    "row_sums": row_sums,
}
MODELS.update(NODE_MODELS)
MODELS["wide_weights"] = wide_weights
# An f64 product with a constant weight large enough to be kept only once resident.
MODELS["exact_matmul_f64_weight"] = lambda rng: node_graph(
    "exact_matmul_f64_weight", [helper.make_node("MatMul", ["x", "w"], ["y"], name="matmul")],
    [("x", F64, [2, 256])], [("y", F64, [2, 256])],
    [tensor("w", rng.normal(0, 1, size=(256, 256)) + 1e6)])
for _mask in (None, "where2", "where4", "add4"):
    MODELS["batched_attention" + ("_" + _mask if _mask else "")] = lambda rng, m=_mask: batched_attention(m)
# Two 16 MiB weights: enough that their upload can be made to fail alone.
MODELS["big_mlp"] = lambda rng: node_graph(
    "big_mlp", [helper.make_node("MatMul", ["x", "w1"], ["h"]), helper.make_node("Relu", ["h"], ["r"]),
                helper.make_node("MatMul", ["r", "w2"], ["y"])],
    [("x", F, ["batch", 64, 256])], [("y", F, ["batch", 64, 256])],
    [tensor("w1", rng.normal(0, 0.06, size=(256, 16384)).astype(np.float32)),
     tensor("w2", rng.normal(0, 0.01, size=(16384, 256)).astype(np.float32))])
# Rank-4 activations times a constant 2-D weight: as fed, and transposed from
# [B, T, H, K] to [B, H, T, K] first.
MODELS["matmul_rank4"] = lambda rng: node_graph(
    "matmul_rank4", [helper.make_node("MatMul", ["x", "w"], ["y"]),
                     helper.make_node("Transpose", ["z"], ["zt"], perm=[0, 2, 1, 3]),
                     helper.make_node("MatMul", ["zt", "w"], ["yz"])],
    [("x", F, [2, 4, 128, 256]), ("z", F, [2, 128, 4, 256])], [("y", F, [2, 4, 128, 512]), ("yz", F, [2, 4, 128, 512])],
    [tensor("w", rng.normal(0, 0.06, size=(256, 512)).astype(np.float32))])
# A long call for a small model: 48 products of the same 1024 x 1024 weight,
# 2 * 48 * 1024^2 multiply-adds per row of x.
MODELS["long_chain"] = lambda rng: node_graph(
    "long_chain", [helper.make_node("MatMul", ["x" if i == 0 else f"h{i}", "w"], [f"h{i + 1}" if i < 47 else "y"])
                   for i in range(48)],
    [("x", F, ["rows", 1024])], [("y", F, ["rows", 1024])],
    [tensor("w", (rng.normal(0, 1, size=(1024, 1024)) / 32).astype(np.float32))])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for i, (name, make) in enumerate(MODELS.items()):
        m = make(np.random.default_rng(1000 + i))
        path = os.path.join(out, name + ".onnx")
        tmp = path + ".tmp"
        onnx.save(m, tmp)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the benchmark models.

Usage: make_bench_models.py OUT_DIR

  mlp.onnx    12 pre-norm MLP blocks (LayerNormalization, MatMul 768x3072 plus
              bias, erf GELU, MatMul 3072x768 plus bias, residual) over
              128 tokens
  mlp1.onnx   the same blocks over 1 token (matrix-vector work)
  tiny.onnx   one such block of width 64 (MatMul 64x256 and 256x64) over
              1 token: the time of a call with next to no work in it
  encoder.onnx 4 transformer encoder blocks (width 256, 4 heads, 64 tokens)
              as PyTorch exports them: decomposed layer norm, erf GELU,
              heads through Reshape/Transpose with the shape computed by
              Shape/Gather/Concat, masked soft-max with Where(mask, scores,
              lowest float)
  conv.onnx   8 layers of Conv (256 to 256 channels, kernel 5, pads 2, bias)
              and Relu over a length of 4096
  decoder.onnx  an audio decoder over 64 frames of 80 features: reflect Pad,
              Conv (80 to 256, kernel 7), InstanceNormalization, Relu, two
              ConvTranspose1d upsamplers (stride 2, kernel 4: 256 to 128 to
              64 channels), nearest Resize (x2, 512 steps), a bidirectional
              LSTM (hidden 64) over time and CumSum
  attention.onnx  softmax(q kt 0.25) v over fed q [1, 1, 512, 128],
              kt [1, 1, 128, 16385] and v [1, 1, 16385, 128]: attention over
              a long key row

Weights come from a fixed seed, so every run writes the same files.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
F = TensorProto.FLOAT
HIDDEN, INNER, BLOCKS = 768, 3072, 12
CHANNELS, KERNEL, LAYERS, LENGTH = 256, 5, 8, 4096
WIDTH, HEADS, TOKENS, ENC_BLOCKS, FFN = 256, 4, 64, 4, 1024


def tensor(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def model(graph):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="quorvel-bench")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def mlp(tokens, rng, hidden=HIDDEN, inner=INNER, blocks=BLOCKS):
    nodes, inits = [], [tensor("half", np.array(0.5, np.float32)), tensor("one", np.array(1.0, np.float32)),
                        tensor("sqrt2", np.array(np.sqrt(2.0), np.float32))]
    x = "x"
    for b in range(blocks):
        p = f"b{b}_"
        inits += [
            tensor(p + "ln_s", rng.uniform(0.8, 1.2, hidden).astype(np.float32)),
            tensor(p + "ln_b", rng.normal(0, 0.05, hidden).astype(np.float32)),
            tensor(p + "w1", rng.normal(0, 0.02, (hidden, inner)).astype(np.float32)),
            tensor(p + "b1", rng.normal(0, 0.02, inner).astype(np.float32)),
            tensor(p + "w2", rng.normal(0, 0.02, (inner, hidden)).astype(np.float32)),
            tensor(p + "b2", rng.normal(0, 0.02, hidden).astype(np.float32)),
        ]
        nodes += [
            helper.make_node("LayerNormalization", [x, p + "ln_s", p + "ln_b"], [p + "n"], axis=-1, epsilon=1e-5),
            helper.make_node("MatMul", [p + "n", p + "w1"], [p + "m1"]),
            helper.make_node("Add", [p + "m1", p + "b1"], [p + "h"]),
            # GELU, erf form: h * 0.5 * (1 + erf(h / sqrt(2))).
            helper.make_node("Div", [p + "h", "sqrt2"], [p + "hs"]),
            helper.make_node("Erf", [p + "hs"], [p + "e"]),
            helper.make_node("Add", [p + "e", "one"], [p + "e1"]),
            helper.make_node("Mul", [p + "h", p + "e1"], [p + "g0"]),
            helper.make_node("Mul", [p + "g0", "half"], [p + "g"]),
            helper.make_node("MatMul", [p + "g", p + "w2"], [p + "m2"]),
            helper.make_node("Add", [p + "m2", p + "b2"], [p + "o"]),
            helper.make_node("Add", [x, p + "o"], [p + "y"]),
        ]
        x = p + "y"
    nodes.append(helper.make_node("Identity", [x], ["y"]))
    g = helper.make_graph(nodes, f"mlp_{tokens}", [helper.make_tensor_value_info("x", F, [tokens, hidden])],
                          [helper.make_tensor_value_info("y", F, [tokens, hidden])], inits)
    return model(g)


def conv(rng):
    nodes, inits = [], []
    x = "x"
    scale = np.sqrt(2.0 / (CHANNELS * KERNEL))
    for layer in range(LAYERS):
        p = f"c{layer}_"
        inits += [
            tensor(p + "w", rng.normal(0, scale, (CHANNELS, CHANNELS, KERNEL)).astype(np.float32)),
            tensor(p + "b", rng.normal(0, 0.05, CHANNELS).astype(np.float32)),
        ]
        out = "y" if layer == LAYERS - 1 else p + "r"
        nodes += [
            helper.make_node("Conv", [x, p + "w", p + "b"], [p + "c"], pads=[2, 2], kernel_shape=[KERNEL]),
            helper.make_node("Relu", [p + "c"], [out]),
        ]
        x = out
    g = helper.make_graph(nodes, "conv_stack", [helper.make_tensor_value_info("x", F, [1, CHANNELS, LENGTH])],
                          [helper.make_tensor_value_info("y", F, [1, CHANNELS, LENGTH])], inits)
    return model(g)


def decoder(rng):
    frames, feats, c0, c1, c2, hidden = 64, 80, 256, 128, 64, 64
    inits = [
        tensor("pads", np.array([0, 0, 3, 0, 0, 3], np.int64)),
        tensor("w0", rng.normal(0, np.sqrt(2.0 / (feats * 7)), (c0, feats, 7)).astype(np.float32)),
        tensor("b0", rng.normal(0, 0.05, c0).astype(np.float32)),
        tensor("in_s", rng.uniform(0.8, 1.2, c0).astype(np.float32)),
        tensor("in_b", rng.normal(0, 0.05, c0).astype(np.float32)),
        tensor("up1", rng.normal(0, np.sqrt(1.0 / (c0 * 2)), (c0, c1, 4)).astype(np.float32)),
        tensor("up1b", rng.normal(0, 0.05, c1).astype(np.float32)),
        tensor("up2", rng.normal(0, np.sqrt(1.0 / (c1 * 2)), (c1, c2, 4)).astype(np.float32)),
        tensor("up2b", rng.normal(0, 0.05, c2).astype(np.float32)),
        tensor("scales", np.array([1, 1, 2], np.float32)),
        tensor("lw", rng.normal(0, 0.1, (2, 4 * hidden, c2)).astype(np.float32)),
        tensor("lr", rng.normal(0, 0.1, (2, 4 * hidden, hidden)).astype(np.float32)),
        tensor("lb", rng.normal(0, 0.05, (2, 8 * hidden)).astype(np.float32)),
        tensor("axis", np.array(0, np.int64)),
    ]
    nodes = [
        helper.make_node("Pad", ["x", "pads"], ["p"], mode="reflect"),
        helper.make_node("Conv", ["p", "w0", "b0"], ["c0"], kernel_shape=[7]),
        helper.make_node("InstanceNormalization", ["c0", "in_s", "in_b"], ["n0"], epsilon=1e-5),
        helper.make_node("Relu", ["n0"], ["r0"]),
        helper.make_node("ConvTranspose", ["r0", "up1", "up1b"], ["u1"], strides=[2], pads=[1, 1], kernel_shape=[4]),
        helper.make_node("ConvTranspose", ["u1", "up2", "up2b"], ["u2"], strides=[2], pads=[1, 1], kernel_shape=[4]),
        helper.make_node("Resize", ["u2", "", "scales"], ["rs"], mode="nearest"),
        helper.make_node("Transpose", ["rs"], ["seq"], perm=[2, 0, 1]),
        helper.make_node("LSTM", ["seq", "lw", "lr", "lb"], ["y"], hidden_size=hidden, direction="bidirectional"),
        helper.make_node("CumSum", ["y", "axis"], ["out"]),
    ]
    steps = frames * 8
    g = helper.make_graph(nodes, "decoder", [helper.make_tensor_value_info("x", F, [1, feats, frames])],
                          [helper.make_tensor_value_info("out", F, [steps, 2, 1, hidden])], inits)
    return model(g)


def encoder(rng):
    dh = WIDTH // HEADS
    mk = helper.make_node
    lowest = np.finfo(np.float32).min
    # Key padding: the last 8 tokens are masked out for every query.
    mask = np.ones((1, 1, TOKENS, TOKENS), dtype=bool)
    mask[..., TOKENS - 8:] = False
    inits = [tensor("half", np.array(0.5, np.float32)), tensor("one", np.array(1.0, np.float32)),
             tensor("sqrt2", np.array(np.sqrt(2.0), np.float32)), tensor("two", np.array(2.0, np.float32)),
             tensor("eps", np.array(1e-5, np.float32)), tensor("scale", np.array(np.sqrt(dh), np.float32)),
             tensor("fill", np.array(lowest, np.float32)), tensor("mask", mask),
             tensor("i0", np.array(0, np.int64)), tensor("i1", np.array(1, np.int64)),
             tensor("ax0", np.array([0], np.int64)), tensor("hd", np.array([HEADS, dh], np.int64)),
             tensor("wd", np.array([WIDTH], np.int64))]
    nodes = []

    def layer_norm(x, p):
        inits.extend([tensor(p + "g", rng.uniform(0.8, 1.2, WIDTH).astype(np.float32)),
                      tensor(p + "b", rng.normal(0, 0.05, WIDTH).astype(np.float32))])
        nodes.extend([
            mk("ReduceMean", [x], [p + "mu"], axes=[-1]),
            mk("Sub", [x, p + "mu"], [p + "xc"]),
            mk("Pow", [p + "xc", "two"], [p + "sq"]),
            mk("ReduceMean", [p + "sq"], [p + "var"], axes=[-1]),
            mk("Add", [p + "var", "eps"], [p + "ve"]),
            mk("Sqrt", [p + "ve"], [p + "sd"]),
            mk("Div", [p + "xc", p + "sd"], [p + "n"]),
            mk("Mul", [p + "n", p + "g"], [p + "ng"]),
            mk("Add", [p + "ng", p + "b"], [p + "y"]),
        ])
        return p + "y"

    def dense(x, p, n_in, n_out):
        inits.extend([tensor(p + "w", rng.normal(0, 1 / np.sqrt(n_in), (n_in, n_out)).astype(np.float32)),
                      tensor(p + "b", rng.normal(0, 0.02, n_out).astype(np.float32))])
        nodes.extend([mk("MatMul", [x, p + "w"], [p + "m"]), mk("Add", [p + "m", p + "b"], [p + "y"])])
        return p + "y"

    x = "x"
    for b in range(ENC_BLOCKS):
        p = f"e{b}_"
        h = layer_norm(x, p + "ln1_")
        # The heads' shape as PyTorch computes it: [batch, tokens, heads, dh].
        nodes.extend([
            mk("Shape", [h], [p + "shp"]),
            mk("Gather", [p + "shp", "i0"], [p + "bsz"], axis=0),
            mk("Gather", [p + "shp", "i1"], [p + "len"], axis=0),
            mk("Unsqueeze", [p + "bsz", "ax0"], [p + "bsz1"]),
            mk("Unsqueeze", [p + "len", "ax0"], [p + "len1"]),
            mk("Concat", [p + "bsz1", p + "len1", "hd"], [p + "heads"], axis=0),
            mk("Concat", [p + "bsz1", p + "len1", "wd"], [p + "flat"], axis=0),
        ])
        q = dense(h, p + "q_", WIDTH, WIDTH)
        k = dense(h, p + "k_", WIDTH, WIDTH)
        v = dense(h, p + "v_", WIDTH, WIDTH)
        nodes.extend([
            mk("Reshape", [q, p + "heads"], [p + "q4"]),
            mk("Reshape", [k, p + "heads"], [p + "k4"]),
            mk("Reshape", [v, p + "heads"], [p + "v4"]),
            mk("Transpose", [p + "q4"], [p + "qh"], perm=[0, 2, 1, 3]),
            mk("Transpose", [p + "k4"], [p + "kt"], perm=[0, 2, 3, 1]),
            mk("Transpose", [p + "v4"], [p + "vh"], perm=[0, 2, 1, 3]),
            mk("MatMul", [p + "qh", p + "kt"], [p + "s0"]),
            mk("Div", [p + "s0", "scale"], [p + "s1"]),
            mk("Where", ["mask", p + "s1", "fill"], [p + "s2"]),
            mk("Softmax", [p + "s2"], [p + "pr"], axis=-1),
            mk("MatMul", [p + "pr", p + "vh"], [p + "o0"]),
            mk("Transpose", [p + "o0"], [p + "o1"], perm=[0, 2, 1, 3]),
            mk("Reshape", [p + "o1", p + "flat"], [p + "o2"]),
        ])
        o = dense(p + "o2", p + "o_", WIDTH, WIDTH)
        nodes.append(mk("Add", [x, o], [p + "r1"]))
        h2 = layer_norm(p + "r1", p + "ln2_")
        f1 = dense(h2, p + "f1_", WIDTH, FFN)
        nodes.extend([
            mk("Div", [f1, "sqrt2"], [p + "gs"]),
            mk("Erf", [p + "gs"], [p + "ge"]),
            mk("Add", [p + "ge", "one"], [p + "ge1"]),
            mk("Mul", [f1, p + "ge1"], [p + "g0"]),
            mk("Mul", [p + "g0", "half"], [p + "g"]),
        ])
        f2 = dense(p + "g", p + "f2_", FFN, WIDTH)
        nodes.append(mk("Add", [p + "r1", f2], [p + "out"]))
        x = p + "out"
    nodes.append(mk("Identity", [x], ["y"]))
    g = helper.make_graph(nodes, "encoder", [helper.make_tensor_value_info("x", F, [1, TOKENS, WIDTH])],
                          [helper.make_tensor_value_info("y", F, [1, TOKENS, WIDTH])], inits)
    return model(g)


def attention():
    T, D, S = 512, 128, 16385
    nodes = [helper.make_node("MatMul", ["q", "kt"], ["s"]), helper.make_node("Mul", ["s", "scale"], ["ss"]),
             helper.make_node("Softmax", ["ss"], ["p"], axis=-1), helper.make_node("MatMul", ["p", "v"], ["y"])]
    g = helper.make_graph(nodes, "attention",
                          [helper.make_tensor_value_info("q", F, [1, 1, T, D]),
                           helper.make_tensor_value_info("kt", F, [1, 1, D, S]),
                           helper.make_tensor_value_info("v", F, [1, 1, S, D])],
                          [helper.make_tensor_value_info("y", F, [1, 1, T, D])],
                          [tensor("scale", np.array(0.25, np.float32))])
    return model(g)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    models = {
        "mlp.onnx": mlp(128, np.random.default_rng(1)),
        "mlp1.onnx": mlp(1, np.random.default_rng(1)),
        "tiny.onnx": mlp(1, np.random.default_rng(1), 64, 256, 1),
        "conv.onnx": conv(np.random.default_rng(2)),
        "decoder.onnx": decoder(np.random.default_rng(3)),
        "encoder.onnx": encoder(np.random.default_rng(3)),
        "attention.onnx": attention(),
    }
    for name, m in models.items():
        onnx.save(m, os.path.join(out, name))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Converts ONNX's backend node tests into a form the conformance test reads
without a protobuf library.

    make_conformance.py NODE_DIR OUT_DIR

NODE_DIR holds one folder per case (model.onnx, test_data_set_*/input_*.pb,
output_*.pb). For every case OUT_DIR/<case>/case.txt lists, one line each:

    model <absolute path of model.onnx>
    in <name> <onnx element type> <rank> <dims...> <file>
    out <name> <onnx element type> <rank> <dims...> <file>
    inseq <name> <count>   (a sequence: <count> "item" lines follow)
    outseq <name> <count>
    item - <onnx element type> <rank> <dims...> <file>
    skip <reason>          (the case cannot be fed by the test)

with the tensors' little-endian bytes in <file> (relative to the case
folder). Only the first data set of a case is converted. OUT_DIR/cases.txt
lists the case folders in order.
"""
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper

# ONNX element types whose bytes the test passes through unchanged.
RAW_TYPES = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}


def tensor_line(kind, name, proto, path):
    if proto.data_type not in RAW_TYPES:
        return None, f"element type {proto.data_type}"
    arr = numpy_helper.to_array(proto)
    if proto.data_type == 9:
        arr = arr.astype(np.uint8)
    arr = np.ascontiguousarray(arr)
    with open(path, "wb") as f:
        f.write(arr.astype(arr.dtype.newbyteorder("<")).tobytes())
    dims = " ".join(str(int(d)) for d in arr.shape)
    line = f"{kind} {name} {proto.data_type} {arr.ndim} {dims} {os.path.basename(path)}".replace("  ", " ")
    return line, None


def convert(case_dir, out_dir):
    model_path = os.path.join(case_dir, "model.onnx")
    model = onnx.load(model_path, load_external_data=False)
    inits = {i.name for i in model.graph.initializer}
    inputs = [v for v in model.graph.input if v.name not in inits]
    outputs = list(model.graph.output)
    sets = sorted(d for d in os.listdir(case_dir) if d.startswith("test_data_set_"))
    lines = [f"model {os.path.abspath(model_path)}"]
    os.makedirs(out_dir, exist_ok=True)

    def skip(reason):
        with open(os.path.join(out_dir, "case.txt"), "w") as f:
            f.write("\n".join(lines[:1] + [f"skip {reason}"]) + "\n")

    if not sets:
        return skip("no data set")
    data = os.path.join(case_dir, sets[0])
    for kind, values in (("in", inputs), ("out", outputs)):
        files = sorted((f for f in os.listdir(data) if f.startswith(f"{'input' if kind == 'in' else 'output'}_")),
                       key=lambda f: int(f.split("_")[1].split(".")[0]))
        if kind == "in" and len(files) != len(values):
            # Some cases feed fewer inputs than the graph declares (optional ones).
            values = values[:len(files)]
        for k, f in enumerate(files):
            if k >= len(values):
                return skip(f"{f} without a graph {kind}put")
            v = values[k]
            if v.type.HasField("sequence_type") and v.type.sequence_type.elem_type.HasField("tensor_type"):
                seq = onnx.SequenceProto()
                with open(os.path.join(data, f), "rb") as fh:
                    seq.ParseFromString(fh.read())
                items = list(seq.tensor_values)
                if not items:
                    return skip(f"{kind}put '{v.name}' is an empty sequence")
                lines.append(f"{kind}seq {v.name} {len(items)}")
                for j, proto in enumerate(items):
                    line, err = tensor_line("item", "-", proto, os.path.join(out_dir, f"{kind}_{k}_{j}.bin"))
                    if err:
                        return skip(f"{kind}put '{v.name}': {err}")
                    lines.append(line)
                continue
            if not v.type.HasField("tensor_type"):
                return skip(f"{kind}put '{v.name}' is not a tensor")
            proto = onnx.TensorProto()
            with open(os.path.join(data, f), "rb") as fh:
                proto.ParseFromString(fh.read())
            line, err = tensor_line(kind, v.name, proto, os.path.join(out_dir, f"{kind}_{k}.bin"))
            if err:
                return skip(f"{kind}put '{v.name}': {err}")
            lines.append(line)
    with open(os.path.join(out_dir, "case.txt"), "w") as fh:
        fh.write("\n".join(lines) + "\n")


def main():
    node_dir, out_dir = sys.argv[1], sys.argv[2]
    cases = sorted(d for d in os.listdir(node_dir) if os.path.isdir(os.path.join(node_dir, d)))
    os.makedirs(out_dir, exist_ok=True)
    for c in cases:
        try:
            convert(os.path.join(node_dir, c), os.path.join(out_dir, c))
        except Exception as e:  # a case the converter cannot read is skipped, not fatal
            os.makedirs(os.path.join(out_dir, c), exist_ok=True)
            with open(os.path.join(out_dir, c, "case.txt"), "w") as fh:
                fh.write(f"model {os.path.join(node_dir, c, 'model.onnx')}\nskip unreadable: {type(e).__name__}\n")
    with open(os.path.join(out_dir, "cases.txt"), "w") as fh:
        fh.write("\n".join(cases) + "\n")


if __name__ == "__main__":
    main()

"""Writes the fuzz targets' seed corpus: blobs of small, varied graphs.

Every kind of node, every parameter type, texts that need quoting, shared
and commutative subterms, scalar identities, and the reduced stores of
those graphs under both fusion rules (which hold Stage nodes). Run with the
module built: python fuzz/make_seeds.py OUT_DIR
"""

from __future__ import annotations

import hashlib
import pathlib
import sys

import zorbant_core as zc


def descriptor(kind: str, ref: str | None = None) -> zc.PayloadDescriptor:
    return zc.PayloadDescriptor(kind=kind, content_hash="sha256:00ff", framework="fw",
                                version="1.0", io_schema="f32[2]->f32[2]", preprocessing_ref=ref)


def chain(g: zc.GraphStore) -> None:
    x = g.add_source("x", {"shape": "f32[8]"})
    a = g.add_op("relu", [x])
    b = g.add_op("neg", [a])
    g.add_op("exp", [b])


def commutative(g: zc.GraphStore) -> None:
    x, w = g.add_source("x"), g.add_source("w")
    a, b = g.add_op("mul", [x, w]), g.add_op("mul", [w, x])
    c = g.add_op("add", [b], {"scalar": 0.0, "side": "r"})
    d = g.add_op("mul", [c], {"scalar": 1.0, "side": "l"})
    g.add_op("relu", [g.add_op("add", [a, d])])
    g.add_op("maximum", [a, a])


def every_kind(g: zc.GraphStore) -> None:
    x = g.add_source("in\u00e9\t\"q\"", {"i": -3, "f": float("nan"), "b": True, "s": "a|b;c=d\u200b"})
    y = g.add_source("y", {"f": -0.0, "big": 2**63 - 1, "inf": float("inf")})
    e = g.add_external(descriptor("onnx"), [x, y], {"k": 1})
    e2 = g.add_external(descriptor("tflite", "-"), [e])
    r = g.add_reduction("sum", [e2, x], {"axis": -1, "keep": False})
    ex = g.add_exchange([r], {"scheme": "ring"})
    g.add_op("scale", [ex, y], {"factor": 0.5, "name": "sc\u00e9le"})
    g.add_exchange([])


def fan_out(g: zc.GraphStore) -> None:
    x = g.add_source("x")
    a = g.add_op("tanh", [x])
    b, c = g.add_op("sin", [a]), g.add_op("cos", [a])
    d = g.add_op("add", [b, c])
    e = g.add_op("sub", [d, a])
    g.add_reduction("mean", [e, d])


def wide(g: zc.GraphStore) -> None:
    xs = [g.add_source(f"s{i}", {"i": i}) for i in range(6)]
    acc = xs[0]
    for k, s in enumerate(xs[1:]):
        acc = g.add_op(["add", "mul", "and", "or", "eq", "ne", "maximum", "minimum"][k % 8], [acc, s])
    g.add_op("add", [acc], {"scalar": 0, "side": "l"})


def main(out: pathlib.Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    blobs: list[bytes] = [b"", b"ZIR1", zc.GraphStore().serialize()]
    for build in (chain, commutative, every_kind, fan_out, wide):
        g = zc.GraphStore()
        build(g)
        last = g.node_count() - 1
        blobs.append(g.serialize())
        blobs.append(g.serialize(outputs=[last, 0, last]))
        for maximal in (False, True):
            reduced, _ = g.reduce(outputs=[last], maximal_fusion=maximal)
            blobs.append(reduced.serialize())
            r = zc.IncrementalReducer()
            r.step(g)
            blobs.append(r.finalize(g, outputs=list(range(g.node_count())), maximal_fusion=maximal)[0].serialize())
    for blob in blobs:
        (out / hashlib.sha1(blob).hexdigest()).write_bytes(blob)
    print(f"{len(set(blobs))} seeds in {out}")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))

"""zorbant_core end to end: build a graph, reduce it (also incrementally while
building), keep it as canonical bytes, and render it for a human.

Run with `make demo`. Writes demo-out/reduced.dot (the store's own DOT text)
and, when Graphviz's `dot` is installed, demo-out/reduced.svg: the picture
that the zir tool draws, with each stage's member operations named. Says
where they are.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import sys

import zorbant_core as zc
# The picture code is the zir tool's, so the demo and the blob tool draw alike.
from zorbant import zir


def build(store: zc.GraphStore, reducer: zc.IncrementalReducer) -> list[int]:
    """A small model: two inputs, a commutative duplicate, identity ops, a
    chain of element-wise ops, a reduction and an external payload."""

    def step(node_id: int) -> int:
        # Fold what was just recorded into the reducer's canonical form.
        reducer.step(store)
        return node_id

    x = step(store.add_source("x", {"shape": "f32[128]"}))
    w = step(store.add_source("w", {"shape": "f32[128]"}))
    xw = step(store.add_op("mul", [x, w]))
    wx = step(store.add_op("mul", [w, x]))  # the same product, inputs swapped
    plus0 = step(store.add_op("add", [xw], {"scalar": 0.0, "side": "r"}))  # x*w + 0.0
    total = step(store.add_op("add", [plus0, wx]))
    act = step(store.add_op("relu", [total]))
    scaled = step(store.add_op("scale", [act], {"factor": 0.5}))
    summed = step(store.add_reduction("sum", [scaled], {"axis": -1}))
    model = zc.PayloadDescriptor(
        kind="onnx", content_hash="sha256:9f2c", framework="onnxruntime",
        version="1.17", io_schema="f32[1]->f32[1]",
    )
    scored = step(store.add_external(model, [summed]))
    step(store.add_exchange([scored], {"scheme": "hash"}))
    return [scored]


def main() -> int:
    out_dir = pathlib.Path(os.environ.get("ZORBANT_DEMO_OUT", "demo-out"))
    out_dir.mkdir(parents=True, exist_ok=True)

    store = zc.GraphStore()
    reducer = zc.IncrementalReducer()
    outputs = build(store, reducer)
    print(f"zorbant_core {zc.version()}: built {store.node_count()} nodes")
    print(f"incremental reducer: watermark {reducer.watermark()}, "
          f"canonical form {reducer.canonical_count()} nodes")

    reduced, report = store.reduce(outputs=outputs)
    print("reduce:", {k: report[k] for k in sorted(report)})
    fused, fused_report = store.reduce(outputs=outputs, maximal_fusion=True)
    print(f"reduce(maximal_fusion=True): {fused_report['stages']} stages, "
          f"{fused_report['reduced_nodes']} nodes (fan-out ops fused into their single consumer stage)")
    inc_reduced, inc_report = reducer.finalize(store, outputs=outputs)
    print("finalize:", {k: inc_report[k] for k in sorted(inc_report)})
    assert inc_reduced.serialize() == reduced.serialize(), "incremental and one-shot reductions differ"

    blob = reduced.serialize()
    rebuilt = zc.GraphStore.deserialize(blob)
    assert rebuilt.serialize() == blob and rebuilt.nodes() == reduced.nodes()
    print(f"durable form: {len(blob)} bytes, round trip byte-identical")

    print("reduced graph:")
    for node in rebuilt.nodes():
        mark = "  <- output" if node["output"] else ""
        if node["kind"] == "stage":
            ops = ", ".join(m["name"] for m in node["members"])
            print(f"  {node['id']}: stage of {node['n_members']} [{ops}] inputs={node['inputs']}{mark}")
        else:
            print(f"  {node['id']}: {node['kind']} {node['name']} inputs={node['inputs']}{mark}")

    dot_path = out_dir / "reduced.dot"
    dot_path.write_text(rebuilt.to_dot(), encoding="utf-8")
    print(f"DOT written to {dot_path.resolve()}")
    if shutil.which("dot"):
        svg_path = out_dir / "reduced.svg"
        zir.render(zir.picture_dot(rebuilt.nodes()), "svg", svg_path)
        print(f"SVG written to {svg_path.resolve()}")
    else:
        print("Graphviz's `dot` is not installed; no SVG written")
    return 0


if __name__ == "__main__":
    sys.exit(main())

# pyright: strict
"""A typical typed user script: it must pass `mypy --strict` and `pyright`
with no error against the installed stubs (tests/test_stubs.py runs both)."""

from __future__ import annotations

from typing import TYPE_CHECKING

import zorbant_core as zc

if TYPE_CHECKING:
    from zorbant_core import NodeView, ReductionReport, StageMemberView


def build(scales: dict[str, float], flags: dict[str, bool]) -> tuple[zc.GraphStore, int]:
    g = zc.GraphStore()
    x = g.add_source("x", {"shape": "f32[8]", "rank": 1})
    w = g.add_source("w", scales)  # a narrower value type than the params union
    y = g.add_op("mul", [x, w], flags)
    y = g.add_op("add", [y], {"scalar": 0.0, "side": "r"})
    model = zc.PayloadDescriptor(kind="onnx", content_hash="h", framework="ort", version="1", io_schema="f32")
    e = g.add_external(model, [y])
    e2 = g.add_external(
        {"kind": "onnx", "content_hash": "h", "framework": "ort", "version": "1", "io_schema": "f32"}, [e]
    )
    out = g.add_reduction("sum", [g.add_exchange([e2], {"scheme": "hash"})], {"axis": -1})
    return g, out


def describe(node: NodeView) -> str:
    if node["kind"] == "stage":
        members: list[StageMemberView] = node["members"]
        parts: list[str] = []
        for m in members:
            refs = ", ".join(f"{where}{index}" for where, index in m["inputs"])
            parts.append(f"{m['name']}({refs})")
        return f"{node['id']}: stage of {node['n_members']}: " + "; ".join(parts)
    if node["kind"] == "external":
        ref: str | None = node["descriptor"]["preprocessing_ref"]
        return f"{node['id']}: external {node['descriptor']['framework']} {ref}"
    inputs: list[int] = node["inputs"]
    return f"{node['id']}: {node['kind']} {node['name']} {inputs} output={node['output']}"


def main() -> None:
    g, out = build({"scale": 0.5}, {"fast": True})
    reduced, report = g.reduce(outputs=[out], maximal_fusion=True)
    counts: ReductionReport = report
    total: int = counts["reduced_nodes"] + counts["stages"] + reduced.node_count()
    for node in zc.GraphStore.deserialize(reduced.serialize()).nodes():
        print(describe(node))
        scalar = node["params"].get("scalar")
        if isinstance(scalar, float):
            print(scalar + 1.0)
    r = zc.IncrementalReducer()
    r.step(g)
    again, again_report = r.finalize(g, outputs=[out])
    print(total, again.to_dot(), again_report["boundary_nodes"], g.reduction_report(outputs=None)["input_nodes"])


if __name__ == "__main__":
    main()

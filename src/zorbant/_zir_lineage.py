"""The lineage subcommands of the zir tool: `origins` and `explain`.

`register` enters both in zir's table of subcommands through zir's own
helpers (its registration decorator, the blob loader, the id list parser and
its one-line error type), so the commands read files and fail exactly as the
tool's other commands do.
"""

from __future__ import annotations

import argparse
import pathlib
from collections.abc import Callable, Sequence
from typing import Any

import zorbant
from zorbant_core import GraphStore

Loader = Callable[[pathlib.Path], tuple[bytes, GraphStore, list[Any]]]


def _label(nodes: Sequence[Any], i: int) -> str:
    """A short name for node i: its id, kind and name (or member count)."""
    node = nodes[i]
    kind = node["kind"]
    if kind == "stage":
        return f"{i} stage[{node['n_members']}]"
    what = node["name"] if kind != "external" else node["descriptor"]["kind"]
    params = ",".join(f"{k}={v!r}" for k, v in node["params"].items())
    return f"{i} {kind} {what}" + (f"({params})" if params else "")


def _term(t: zorbant.Term) -> str:
    return f"{t.node}" + (" (inputs swapped)" if t.swapped else "")


def _print_explanation(e: zorbant.Explanation, indent: str, seen: set[tuple[int, int]]) -> None:
    for step in e:
        if step.rule is not None:
            print(f"{indent}{_term(step.source)} = {_term(step.target)}: {step.description} at node {step.at}")
            continue
        print(f"{indent}{_term(step.source)} = {_term(step.target)}: congruence, same operation and equal inputs")
        for k, ((x, y), sub) in enumerate(zip(step.pairs, step.inputs)):
            if x == y:
                continue
            if (x, y) in seen:
                print(f"{indent}  input {k}: {x} = {y} (explained above)")
                continue
            seen.add((x, y))
            print(f"{indent}  input {k}: {x} = {y}")
            _print_explanation(sub, indent + "    ", seen)


Register = Callable[..., Callable[[Callable[[argparse.Namespace], int]], Callable[[argparse.Namespace], int]]]


def register(subcommand: Register, *, load: Loader, parse_ids: Callable[[str], list[int]],
             error: type[Exception]) -> None:
    """Registers `origins` and `explain` through zir's `subcommand(name, help,
    arguments)`; zir adds the FILE argument first."""

    def reduce(args: argparse.Namespace, store: GraphStore, outputs: list[int] | None,
               explain: bool) -> zorbant.Reduction:
        try:
            return zorbant.reduce(store, outputs=outputs, maximal_fusion=args.maximal, explain=explain)
        except ValueError as err:
            raise error(f"{args.file}: {err}") from None

    def origins(args: argparse.Namespace) -> int:
        _, store, nodes = load(args.file)
        r = reduce(args, store, args.outputs, False)
        reduced = r.store.nodes()
        for k, node in enumerate(reduced):
            sources: Any = r.sources(k)
            if node["kind"] == "stage":
                parts = [f"{m['name']} <- {', '.join(str(i) for i in ids)}" for m, ids in zip(node["members"], sources)]
                print(f"{_label(reduced, k)}: " + "; ".join(parts))
            else:
                print(f"{_label(reduced, k)} <- {', '.join(str(i) for i in sources)}")
        fates = r.fates(numpy=False)
        removed = sum(1 for kind in fates.kind if kind == zorbant.FateKind.REMOVED)
        asked = args.outputs if args.outputs is not None else store.outputs()
        print("outputs: " + ", ".join(f"{o} -> {k}" for o, k in zip(asked, r.outputs)))
        print(f"removed: {removed} of {len(nodes)} nodes")
        return 0

    def explain(args: argparse.Namespace) -> int:
        _, store, nodes = load(args.file)
        for node in (args.a, args.b):
            if not 0 <= node < len(nodes):
                raise error(f"{args.file}: no node with id {node}")
        outputs = args.outputs if args.outputs is not None else [args.a, args.b]
        r = reduce(args, store, outputs, True)
        e = r.explain(args.a, args.b)
        if e is None:
            reason = "" if r.fate(args.a).reduced is not None and r.fate(args.b).reduced is not None else \
                " (the outputs do not reach both)"
            print(f"{_label(nodes, args.a)} and {_label(nodes, args.b)} are not one node{reason}")
            return 1
        print(f"{_label(nodes, args.a)} = {_label(nodes, args.b)}" + ("" if len(e) else ": the same node"))
        _print_explanation(e, "  ", set())
        return 0

    def origins_arguments(p: argparse.ArgumentParser) -> None:
        p.add_argument("--outputs", type=parse_ids, metavar="ID,...",
                       help="reduce against these ids instead of the blob's outputs")
        p.add_argument("--maximal", action="store_true", help="maximal fusion (fan-out ops fuse too)")

    def explain_arguments(p: argparse.ArgumentParser) -> None:
        p.add_argument("a", type=int, metavar="A", help="a node id of the blob")
        p.add_argument("b", type=int, metavar="B", help="another node id of the blob")
        p.add_argument("--outputs", type=parse_ids, metavar="ID,...",
                       help="reduce against these ids (default: A and B)")
        p.add_argument("--maximal", action="store_true", help="maximal fusion (does not change which nodes are one)")

    subcommand("origins", "reduce, and list which original nodes each reduced node (or stage member) stands for",
               origins_arguments)(origins)
    subcommand("explain", "explain why the reduction makes nodes A and B one, step by step",
               explain_arguments)(explain)

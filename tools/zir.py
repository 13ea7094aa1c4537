#!/usr/bin/env python3
"""zir: look at, reduce and check zorbant IR blob files from a shell.

Run it with the Python that has zorbant_core installed (the project's
.venv/bin/python). Subcommands:

  info FILE                      counts by kind, outputs, size, whether it round-trips
  dump FILE                      the node view as JSON lines, one node a line
  dot FILE [-o OUT]              a readable Graphviz picture as DOT text
  svg FILE -o OUT, png FILE -o OUT
                                 the same picture drawn by Graphviz's `dot`
  reduce FILE -o OUT [--maximal] [--outputs ID,...]
                                 write the reduced blob and print the report
  verify FILE                    decode, re-encode, report the first differing byte
  origins FILE [--outputs ID,...] [--maximal]
                                 which original nodes each reduced node stands for
  explain FILE A B [--outputs ID,...]
                                 why the reduction makes nodes A and B one, step by step

The pictures name each stage's member operations; `--around ID --depth K`
draws only the nodes within K edges of node ID, so that a very large graph
can still be looked at. A file that is missing or is not a valid blob gets
one line on stderr and exit status 1.
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import shutil
import subprocess
import sys
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import zorbant_core as zc

if TYPE_CHECKING:
    from zorbant_core import NodeView

# Longest parameter text shown on one line of a picture label.
LABEL_PARAMS_MAX = 48


class ZirError(Exception):
    """A failure to report as one line, with exit status 1."""


# ------------------------------------------------------------------ reading


def read_blob(path: pathlib.Path) -> bytes:
    try:
        return path.read_bytes()
    except OSError as err:
        raise ZirError(f"{path}: cannot read: {err.strerror or err}") from None


def load(path: pathlib.Path) -> tuple[bytes, zc.GraphStore, list[NodeView]]:
    """The file's bytes, its store and its node view; ZirError when it is not a valid blob."""
    data = read_blob(path)
    try:
        store = zc.GraphStore.deserialize(data)
        # The node view also parses every stage member's key, which decoding
        # leaves unchecked: a blob is only usable once both have passed.
        nodes = store.nodes()
    except ValueError as err:
        raise ZirError(f"{path}: not a valid zorbant IR blob: {err}") from None
    return data, store, nodes


def first_difference(a: bytes, b: bytes) -> int | None:
    """The offset of the first byte where a and b differ (a length difference counts), or None."""
    for offset, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return offset
    return None if len(a) == len(b) else min(len(a), len(b))


def parse_ids(text: str) -> list[int]:
    try:
        ids = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of node ids: {text!r}") from None
    if any(i < 0 for i in ids):
        raise argparse.ArgumentTypeError("node ids are never negative")
    return ids


# ------------------------------------------------------------------ pictures


def _param_text(params: dict[str, Any]) -> str:
    text = ", ".join(f"{k}={v!r}" for k, v in params.items())
    if len(text) > LABEL_PARAMS_MAX:
        text = text[: LABEL_PARAMS_MAX - 1] + "\u2026"
    return text


def _call_text(name: str, params: dict[str, Any]) -> str:
    return f"{name}({_param_text(params)})" if params else name


def _ref_text(ref: tuple[str, int]) -> str:
    where, index = ref
    return f"in{index}" if where == "input" else f"m{index}"


def node_label(node: NodeView) -> list[str]:
    """The lines of a node's label in a picture; a stage lists its members as small assignments."""
    head = f"#{node['id']}"
    if node["kind"] == "stage":
        lines = [f"{head} stage of {node['n_members']}"]
        for j, member in enumerate(node["members"]):
            args = ", ".join(_ref_text(r) for r in member["inputs"])
            kind = "" if member["kind"] == "op" else "reduction "
            lines.append(f"m{j} = {kind}{_call_text(member['name'], member['params'])}[{args}]")
        return lines
    if node["kind"] == "external":
        d = node["descriptor"]
        lines = [f"{head} external", f"{d['kind']} {d['content_hash']}", f"{d['framework']} {d['version']}"]
        if node["params"]:
            lines.append(_param_text(node["params"]))
        return lines
    if node["kind"] == "exchange":
        return [f"{head} exchange"] + ([_param_text(node["params"])] if node["params"] else [])
    kind = {"source": "source ", "op": "", "reduction": "reduction "}[node["kind"]]
    return [f"{head} {kind}{_call_text(node['name'], node['params'])}"]


_SHAPES = {
    "source": "invhouse",
    "op": "box",
    "reduction": "trapezium",
    "external": "component",
    "stage": "box",
    "exchange": "cds",
}


def _dot_quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _dot_label(lines: Sequence[str]) -> str:
    # Left-justified lines: "\l" ends each one.
    body = "".join(line.replace("\\", "\\\\").replace('"', '\\"') + "\\l" for line in lines)
    return '"' + body + '"'


def neighbourhood(nodes: Sequence[NodeView], centre: int, depth: int) -> set[int]:
    """The ids within `depth` edges of `centre`, following edges both ways."""
    if not 0 <= centre < len(nodes):
        raise ZirError(f"--around {centre}: no node with that id (the graph has {len(nodes)} nodes)")
    users: dict[int, list[int]] = collections.defaultdict(list)
    for node in nodes:
        for i in node["inputs"]:
            users[i].append(node["id"])
    seen = {centre}
    frontier = [centre]
    for _ in range(depth):
        following: list[int] = []
        for n in frontier:
            for m in (*nodes[n]["inputs"], *users.get(n, ())):
                if m not in seen:
                    seen.add(m)
                    following.append(m)
        frontier = following
    return seen


def picture_dot(nodes: Sequence[NodeView], around: int | None = None, depth: int = 2) -> str:
    """A Graphviz DOT text meant for people: each node labelled with what it does.

    Stages list their members ("m1 = add[m0, in2]": member 1 adds member 0
    and the stage's input slot 2); outputs have a double border. With
    `around`, only the nodes within `depth` edges of that node are drawn, and
    a node with edges to nodes left out is drawn dashed.
    """
    keep: Iterable[int] = range(len(nodes)) if around is None else sorted(neighbourhood(nodes, around, depth))
    kept = set(keep) if around is not None else None
    cut: set[int] = set()
    if kept is not None:
        for node in nodes:
            inside = node["id"] in kept
            for i in node["inputs"]:
                if (i in kept) != inside:
                    cut.add(i if i in kept else node["id"])
    out = ["digraph zir {", "  rankdir=TB;", '  node [fontname="monospace", fontsize=10];', '  edge [fontname="monospace", fontsize=9];']
    for n in keep:
        node = nodes[n]
        attrs = [f"label={_dot_label(node_label(node))}", f"shape={_SHAPES[node['kind']]}"]
        styles = []
        if node["output"]:
            attrs.append("peripheries=2")
        if node["kind"] == "stage":
            styles += ["rounded", "filled"]
            attrs.append('fillcolor="#eef3fb"')
        if n in cut:
            styles.append("dashed")
        if styles:
            attrs.append(f'style="{",".join(styles)}"')
        if n == around:
            attrs.append("penwidth=2")
        out.append(f"  n{n} [{', '.join(attrs)}];")
    for n in keep:
        node = nodes[n]
        labelled = node["kind"] == "stage" or len(node["inputs"]) > 1
        for slot, i in enumerate(node["inputs"]):
            if kept is not None and i not in kept:
                continue
            label = ""
            if labelled:
                label = f" [label={_dot_quote(f'in{slot}' if node['kind'] == 'stage' else str(slot))}]"
            out.append(f"  n{i} -> n{n}{label};")
    out.append("}")
    return "\n".join(out) + "\n"


def render(dot_text: str, fmt: str, out: pathlib.Path) -> None:
    """Draw a DOT text with Graphviz into `out` in the format `fmt` ("svg" or "png")."""
    dot = shutil.which("dot")
    if dot is None:
        raise ZirError("Graphviz's `dot` is not installed (Debian package graphviz)")
    run = subprocess.run([dot, f"-T{fmt}", "-o", str(out)], input=dot_text.encode("utf-8"), capture_output=True)
    if run.returncode != 0:
        message = run.stderr.decode("utf-8", "replace").strip().splitlines()
        raise ZirError(f"dot failed: {message[0] if message else run.returncode}")


# ------------------------------------------------------------------ commands


def cmd_info(args: argparse.Namespace) -> int:
    data, store, nodes = load(args.file)
    counts = collections.Counter(node["kind"] for node in nodes)
    by_kind = ", ".join(f"{kind} {counts[kind]}" for kind in sorted(counts))
    diff = first_difference(data, store.serialize())
    print(f"file: {args.file}")
    print(f"size: {len(data)} bytes")
    print(f"nodes: {len(nodes)}" + (f" ({by_kind})" if by_kind else ""))
    print(f"outputs: {store.outputs()}")
    print("round trip: " + ("byte-identical" if diff is None else f"differs from byte {diff} on"))
    return 0


def cmd_dump(args: argparse.Namespace) -> int:
    _, _, nodes = load(args.file)
    write = sys.stdout.write
    for node in nodes:
        # Non-finite floats are written as NaN, Infinity and -Infinity, as
        # Python's json module reads them back.
        write(json.dumps(node, ensure_ascii=False) + "\n")
    return 0


def cmd_picture(args: argparse.Namespace) -> int:
    if args.around is None and args.depth is not None:
        raise ZirError("--depth needs --around")
    _, _, nodes = load(args.file)
    text = picture_dot(nodes, around=args.around, depth=2 if args.depth is None else args.depth)
    if args.command == "dot":
        if args.output is None:
            sys.stdout.write(text)
        else:
            args.output.write_text(text, encoding="utf-8")
    else:
        render(text, args.command, args.output)
    return 0


def cmd_reduce(args: argparse.Namespace) -> int:
    _, store, _ = load(args.file)
    try:
        reduced, report = store.reduce(maximal_fusion=args.maximal, outputs=args.outputs)
    except ValueError as err:
        raise ZirError(f"{args.file}: {err}") from None
    if args.outputs is None and not store.outputs():
        print("note: the blob marks no outputs, so the reduced graph is empty (pass --outputs)", file=sys.stderr)
    try:
        args.output.write_bytes(reduced.serialize())
    except OSError as err:
        raise ZirError(f"{args.output}: cannot write: {err.strerror or err}") from None
    for key in ("input_nodes", "reachable_nodes", "canonical_nodes", "stages", "reduced_nodes", "boundary_nodes"):
        print(f"{key}: {report[key]}")
    return 0


def cmd_verify(args: argparse.Namespace) -> int:
    data, store, nodes = load(args.file)
    again = store.serialize()
    diff = first_difference(data, again)
    if diff is None:
        print(f"ok: {len(nodes)} nodes, {len(data)} bytes, re-encodes byte for byte")
        return 0
    print(
        f"zir: {args.file}: decodes, but re-encodes differently from byte {diff} on "
        f"({len(data)} bytes read, {len(again)} written)",
        file=sys.stderr,
    )
    return 1


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="zir", description="Look at, reduce and check zorbant IR blob files."
    )
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text, description=help_text)
        p.add_argument("file", type=pathlib.Path, help="a blob written by GraphStore.serialize")
        return p

    command("info", "counts by kind, outputs, size, and whether the blob round-trips").set_defaults(run=cmd_info)
    command("dump", "the node view as JSON lines").set_defaults(run=cmd_dump)
    for fmt in ("dot", "svg", "png"):
        what = "DOT text" if fmt == "dot" else f"a {fmt.upper()} picture (needs Graphviz)"
        p = command(fmt, f"draw the graph as {what}, naming each stage's member operations")
        p.add_argument("-o", "--output", type=pathlib.Path, required=fmt != "dot",
                       help="where to write it" + (" (default: stdout)" if fmt == "dot" else ""))
        p.add_argument("--around", type=int, metavar="ID", help="draw only the neighbourhood of this node")
        p.add_argument("--depth", type=int, metavar="K", help="with --around: how many edges away (default 2)")
        p.set_defaults(run=cmd_picture)
    p = command("reduce", "write the reduced blob and print the reduction report")
    p.add_argument("-o", "--output", type=pathlib.Path, required=True, help="where to write the reduced blob")
    p.add_argument("--maximal", action="store_true", help="maximal fusion (fan-out ops fuse too)")
    p.add_argument("--outputs", type=parse_ids, metavar="ID,...",
                   help="reduce against these ids instead of the blob's outputs")
    p.set_defaults(run=cmd_reduce)
    command("verify", "decode and re-encode; report the first differing byte").set_defaults(run=cmd_verify)
    # The lineage subcommands live in the zorbant package.
    from zorbant import _zir_lineage

    _zir_lineage.add_parsers(command, load=load, parse_ids=parse_ids, error=ZirError)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if getattr(args, "depth", None) is not None and args.depth < 0:
        print("zir: --depth must not be negative", file=sys.stderr)
        return 1
    try:
        return int(args.run(args))
    except ZirError as err:
        print(f"zir: {err}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`zir dump big.zir | head`): not an error of ours.
        sys.stderr.close()
        return 0


if __name__ == "__main__":
    sys.exit(main())

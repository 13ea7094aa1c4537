"""zir: look at, reduce and check zorbant IR blob files from a shell.

Installed as the `zir` command with the package (`pip install .`).
Subcommands:

  info FILE                      counts by kind, outputs, size, whether it round-trips
  dump FILE                      the node view as JSON lines, one node a line
  show FILE [--around ID [--depth K]] [--limit N]
                                 the text listing of zorbant.format
  dot FILE [-o OUT]              a readable Graphviz picture as DOT text
  svg FILE -o OUT, png FILE -o OUT
                                 the same picture drawn by Graphviz's `dot`
                                 (more than 2,000 nodes only with --force)
  reduce FILE -o OUT [--maximal] [--outputs ID,...]
                                 write the reduced blob and print the report
  verify FILE                    decode, re-encode, report the first differing byte
  origins FILE [--outputs ID,...] [--maximal]
                                 which original nodes each reduced node stands for
  explain FILE A B [--outputs ID,...]
                                 why the reduction makes nodes A and B one, step by step

The pictures name each stage's member operations; `--around ID --depth K`
draws only the nodes within K edges of node ID, reading only the records it
draws (and an index of where every record lies), so that a very large graph
can still be looked at. A file that is missing or is not a valid blob gets
one line on stderr and exit status 1.

Each subcommand is a function registered with `@subcommand(name, help)`,
with an optional function adding its own arguments; the parser is built
from that registry in registration order, so a new subcommand is one
registered function and touches nothing else.
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import shutil
import subprocess
import sys
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import zorbant_core as zc

from zorbant._blob import decode_record
from zorbant._records import RecordIndex
from zorbant.text import listing, listing_of

if TYPE_CHECKING:
    from zorbant_core import NodeView

# Longest parameter text shown on one line of a picture label.
LABEL_PARAMS_MAX = 48
# Graphviz lays out a few thousand nodes in seconds; far beyond that it runs
# for minutes and may exhaust memory, so larger pictures need --force.
PICTURE_NODES_MAX = 2000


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


def open_index(path: pathlib.Path) -> RecordIndex:
    """An index of where the file's records lie, without building a store.

    The index checks the blob as the store's reader does. Record i is node i
    unless the blob repeats a node (which no writer does): then the store's
    reader rewrites it first, so that every id is the store's."""
    data = read_blob(path)
    try:
        index = RecordIndex(data)
        if index.regular():
            return index
        return RecordIndex(zc.GraphStore.deserialize(data).serialize())
    except ValueError:
        pass
    # The store's reader has the last word on what is wrong with a blob.
    try:
        return RecordIndex(zc.GraphStore.deserialize(data).serialize())
    except ValueError as err:
        raise ZirError(f"{path}: not a valid zorbant IR blob: {err}") from None


def around_views(
    path: pathlib.Path, index: RecordIndex, centre: int, depth: int
) -> tuple[list[NodeView], set[int], set[int]]:
    """The node views within `depth` edges of `centre`, their ids, and those of
    them with an edge to a node left out; only their records are read."""
    if not 0 <= centre < index.node_count():
        raise ZirError(f"--around {centre}: no node with that id (the graph has {index.node_count()} nodes)")
    kept, cut = index.neighbourhood(centre, depth)
    try:
        index.lines_for(kept)  # reads every drawn stage member's key, as the node view would
    except ValueError as err:
        raise ZirError(f"{path}: not a valid zorbant IR blob: {err}") from None
    marks = set(index.outputs())
    views = [decode_record(index.record(i), i, i in marks) for i in kept]
    return views, set(kept), set(cut)


def repeated_outputs(outputs: Sequence[int]) -> list[int]:
    """The ids an output list names more than once, in first-seen order."""
    counts = collections.Counter(outputs)
    return [i for i in dict.fromkeys(outputs) if counts[i] > 1]


def written_again(data: bytes, store: zc.GraphStore) -> tuple[bytes, list[int]]:
    """The store's blob written with the file's own output list, and the ids
    that list repeats. A store marks each output once, so a blob written
    with `serialize(outputs=[y, y])` comes back with one mark; written with
    its list again, it is byte for byte what the file holds."""
    written = RecordIndex(data).outputs()
    if RecordIndex(data).node_count() != store.node_count():
        return store.serialize(), []  # the reader merged repeated nodes: ids moved
    return store.serialize(outputs=written), repeated_outputs(written)


def _repeats_text(repeats: Sequence[int]) -> str:
    ids = ", ".join(map(str, repeats))
    return f"the output list names {'node' if len(repeats) == 1 else 'nodes'} {ids} more than once (a store marks each once)"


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
    if around is None:
        return picture_of(nodes)
    kept = neighbourhood(nodes, around, depth)
    cut: set[int] = set()
    for node in nodes:
        inside = node["id"] in kept
        for i in node["inputs"]:
            if (i in kept) != inside:
                cut.add(i if i in kept else node["id"])
    return picture_of([nodes[n] for n in sorted(kept)], kept, cut, around)


def picture_of(
    views: Iterable[NodeView], kept: set[int] | None = None, cut: Iterable[int] = (), around: int | None = None
) -> str:
    """The DOT text of the given views (in id order); edges from nodes outside
    `kept` are left out, and the nodes in `cut` are drawn dashed."""
    views = list(views)
    dashed = set(cut)
    out = ["digraph zir {", "  rankdir=TB;", '  node [fontname="monospace", fontsize=10];', '  edge [fontname="monospace", fontsize=9];']
    for node in views:
        n = node["id"]
        attrs = [f"label={_dot_label(node_label(node))}", f"shape={_SHAPES[node['kind']]}"]
        styles = []
        if node["output"]:
            attrs.append("peripheries=2")
        if node["kind"] == "stage":
            styles += ["rounded", "filled"]
            attrs.append('fillcolor="#eef3fb"')
        if n in dashed:
            styles.append("dashed")
        if styles:
            attrs.append(f'style="{",".join(styles)}"')
        if n == around:
            attrs.append("penwidth=2")
        out.append(f"  n{n} [{', '.join(attrs)}];")
    for node in views:
        n = node["id"]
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


Runner = Callable[[argparse.Namespace], int]


@dataclass(frozen=True)
class Subcommand:
    """One subcommand: its name, its one-line help, what it runs, and a
    function adding its own arguments (the FILE argument comes first for all)."""

    name: str
    help: str
    run: Runner
    arguments: Callable[[argparse.ArgumentParser], None] | None = None


SUBCOMMANDS: dict[str, Subcommand] = {}


def subcommand(
    name: str, help_text: str, arguments: Callable[[argparse.ArgumentParser], None] | None = None
) -> Callable[[Runner], Runner]:
    """Register the decorated function as the subcommand `name`."""

    def register(run: Runner) -> Runner:
        if name in SUBCOMMANDS:
            raise ValueError(f"zir: subcommand {name!r} registered twice")
        SUBCOMMANDS[name] = Subcommand(name, help_text, run, arguments)
        return run

    return register


@subcommand("info", "counts by kind, outputs, size, and whether the blob round-trips")
def cmd_info(args: argparse.Namespace) -> int:
    data, store, nodes = load(args.file)
    counts = collections.Counter(node["kind"] for node in nodes)
    by_kind = ", ".join(f"{kind} {counts[kind]}" for kind in sorted(counts))
    again, repeats = written_again(data, store)
    diff = first_difference(data, again)
    print(f"file: {args.file}")
    print(f"size: {len(data)} bytes")
    print(f"nodes: {len(nodes)}" + (f" ({by_kind})" if by_kind else ""))
    print(f"outputs: {store.outputs()}" + (f"; {_repeats_text(repeats)}" if repeats else ""))
    print("round trip: " + ("byte-identical" if diff is None else f"differs from byte {diff} on"))
    return 0


@subcommand("dump", "the node view as JSON lines")
def cmd_dump(args: argparse.Namespace) -> int:
    _, _, nodes = load(args.file)
    write = sys.stdout.write
    for node in nodes:
        # Non-finite floats are written as NaN, Infinity and -Infinity, as
        # Python's json module reads them back.
        write(json.dumps(node, ensure_ascii=False) + "\n")
    return 0


def _around_arguments(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--around", type=int, metavar="ID", help=f"{what} only the neighbourhood of this node")
    p.add_argument("--depth", type=int, metavar="K", help="with --around: how many edges away (default 2)")


def _show_arguments(p: argparse.ArgumentParser) -> None:
    _around_arguments(p, "list")
    p.add_argument("--limit", type=int, metavar="N",
                   help="list at most N nodes: the first and the last, with a count of those left out")


@subcommand("show", "the graph as text, one line per node (zorbant.format)", _show_arguments)
def cmd_show(args: argparse.Namespace) -> int:
    if args.around is None and args.depth is not None:
        raise ZirError("--depth needs --around")
    if args.limit is not None and (args.limit < 0 or args.around is not None):
        raise ZirError("--limit takes a count of nodes, and lists the whole graph (not with --around)")
    index = open_index(args.file)
    try:
        if args.around is None:
            text = listing(index, args.limit)
        else:
            _, kept, _ = around_views(args.file, index, args.around, 2 if args.depth is None else args.depth)
            text = listing_of(index, sorted(kept))
    except ValueError as err:
        raise ZirError(f"{args.file}: not a valid zorbant IR blob: {err}") from None
    sys.stdout.write(text)
    return 0


def cmd_picture(args: argparse.Namespace) -> int:
    if args.around is None and args.depth is not None:
        raise ZirError("--depth needs --around")
    drawn = args.command != "dot"
    index = open_index(args.file)
    if args.around is None:
        count = index.node_count()
        if drawn and count > PICTURE_NODES_MAX and not args.force:
            raise ZirError(_too_many(args, count))
        _, _, nodes = load(args.file)
        text = picture_of(nodes)
    else:
        views, kept, cut = around_views(args.file, index, args.around, 2 if args.depth is None else args.depth)
        if drawn and len(views) > PICTURE_NODES_MAX and not args.force:
            raise ZirError(_too_many(args, len(views)))
        text = picture_of(views, kept, cut, args.around)
    if args.command == "dot":
        if args.output is None:
            sys.stdout.write(text)
        else:
            args.output.write_text(text, encoding="utf-8")
    else:
        render(text, args.command, args.output)
    return 0


def _too_many(args: argparse.Namespace, count: int) -> str:
    return (
        f"{args.file}: {count} nodes to draw, more than {PICTURE_NODES_MAX}: Graphviz would take minutes; "
        "draw a part with --around ID --depth K (or pass --force)"
    )


def _picture_arguments(fmt: str) -> Callable[[argparse.ArgumentParser], None]:
    def add(p: argparse.ArgumentParser) -> None:
        p.add_argument("-o", "--output", type=pathlib.Path, required=fmt != "dot",
                       help="where to write it" + (" (default: stdout)" if fmt == "dot" else ""))
        _around_arguments(p, "draw")
        if fmt != "dot":
            p.add_argument("--force", action="store_true",
                           help=f"draw even more than {PICTURE_NODES_MAX} nodes (Graphviz may run for minutes)")
    return add


for _fmt in ("dot", "svg", "png"):
    _what = "DOT text" if _fmt == "dot" else f"a {_fmt.upper()} picture (needs Graphviz)"
    subcommand(_fmt, f"draw the graph as {_what}, naming each stage's member operations",
               _picture_arguments(_fmt))(cmd_picture)


def _reduce_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("-o", "--output", type=pathlib.Path, required=True, help="where to write the reduced blob")
    p.add_argument("--maximal", action="store_true", help="maximal fusion (fan-out ops fuse too)")
    p.add_argument("--outputs", type=parse_ids, metavar="ID,...",
                   help="reduce against these ids instead of the blob's outputs")


@subcommand("reduce", "write the reduced blob and print the reduction report", _reduce_arguments)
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


@subcommand("verify", "decode and re-encode; report the first differing byte")
def cmd_verify(args: argparse.Namespace) -> int:
    data, store, nodes = load(args.file)
    again, repeats = written_again(data, store)
    diff = first_difference(data, again)
    if diff is None:
        note = f"; {_repeats_text(repeats)}" if repeats else ""
        print(f"ok: {len(nodes)} nodes, {len(data)} bytes, re-encodes byte for byte{note}")
        return 0
    print(
        f"zir: {args.file}: decodes, but re-encodes differently from byte {diff} on "
        f"({len(data)} bytes read, {len(again)} written)",
        file=sys.stderr,
    )
    return 1


def _register_lineage() -> None:
    # The lineage subcommands live in a module of their own, which is given
    # this module's helpers rather than importing them (this module may be
    # running as __main__).
    from zorbant import _zir_lineage

    _zir_lineage.register(subcommand, load=load, parse_ids=parse_ids, error=ZirError)


_register_lineage()


def parser(commands: Mapping[str, Subcommand] | None = None) -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="zir", description="Look at, reduce and check zorbant IR blob files."
    )
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in (SUBCOMMANDS if commands is None else commands).values():
        p = sub.add_parser(command.name, help=command.help, description=command.help)
        p.add_argument("file", type=pathlib.Path, help="a blob written by GraphStore.serialize")
        if command.arguments is not None:
            command.arguments(p)
        p.set_defaults(run=command.run)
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

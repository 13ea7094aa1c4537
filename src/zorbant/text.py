"""The text listing of a graph, one line per node, as compiler IR dumps print.

    %0 = source x {shape="f32[8]"}
    %2 = mul(%0, %1)
    %4 = add(%3) {scalar=0.0, side="r"}
    %5 = stage[m0 = add(in0, in0); m1 = relu(m0)](%2)  ; output
    return %5

The lines are written by the companion extension from the store's blob, on
the same core as the DOT text: floats carry the DOT text's digits (with
".0" added when integral, so 1.0 and 1 stay apart), texts its quoted form,
and a text longer than 64 characters is cut with "...(+N chars)".
"""

from __future__ import annotations

from collections.abc import Sequence

import zorbant_core as zc

from zorbant._records import RecordIndex


def _return_line(outputs: Sequence[int]) -> str:
    # Marks are distinct: a blob that repeats an output id marks it once.
    marks = list(dict.fromkeys(outputs))
    return "return " + ", ".join(f"%{i}" for i in marks) + "\n" if marks else ""


def _skipped(count: int) -> str:
    return f"; ... {count} node{'s' if count != 1 else ''} not shown\n"


def listing(index: RecordIndex, limit: int | None = None) -> str:
    """The listing of an indexed blob whose record i is node i."""
    n = index.node_count()
    if limit is None or n <= limit:
        body = index.lines(0, n)
    else:
        head = (limit + 1) // 2
        tail = limit // 2
        body = index.lines(0, head) + _skipped(n - limit) + index.lines(n - tail, n)
    return body + _return_line(index.outputs())


def listing_of(index: RecordIndex, ids: Sequence[int]) -> str:
    """The lines of the given nodes (in id order), with a marker where ids are skipped."""
    ordered = sorted(set(ids))
    parts: list[str] = []
    expected = 0
    runs: list[int] = []
    for i in ordered:
        if i != expected and runs:
            parts.append(index.lines_for(runs))
            runs = []
        if i != expected:
            parts.append(_skipped(i - expected))
        runs.append(i)
        expected = i + 1
    if runs:
        parts.append(index.lines_for(runs))
    if expected < index.node_count():
        parts.append(_skipped(index.node_count() - expected))
    return "".join(parts) + _return_line(index.outputs())


def format(store: zc.GraphStore, *, limit: int | None = None) -> str:
    """The store as text, one line per node in id order, then its outputs.

    With `limit`, a store of more nodes shows its first and last nodes (half
    of `limit` each) and a line counting those left out. Raises ValueError
    for a stage member whose key does not read (as `nodes()` does).
    """
    if limit is not None:
        if isinstance(limit, bool) or not isinstance(limit, int):
            raise TypeError(f"limit must be an int or None, not {type(limit).__name__}")
        if limit < 0:
            raise ValueError("limit must not be negative")
    return listing(RecordIndex(store.serialize()), limit)

"""Lineage of a reduction: where each node went, and why two nodes became one.

`reduce` runs the same reduction as `GraphStore.reduce` (the reduced store is
byte-identical) and records, for every node of the reduced graph, its fate:
kept as a reduced node, merged into an earlier node's class, fused as a
member of a Stage node, or removed because no requested output needs it.
With ``explain=True`` it also keeps what is needed to explain any merge as
a chain of rule applications and congruences.
"""

from __future__ import annotations

import enum
import operator
from array import array
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple, overload

from zorbant_core import GraphStore

from zorbant import _lineage

__all__ = [
    "NO_NODE",
    "Explanation",
    "Fate",
    "FateKind",
    "Fates",
    "Reduction",
    "Step",
    "Term",
    "reduce",
]

#: The value the vectorised fates hold where a node has no reduced node,
#: member or representative (2**32 - 1).
NO_NODE: int = _lineage.NO_NODE

_COMMUTATIVE = ("add", "mul", "and", "or", "eq", "ne", "maximum", "minimum")
_IDENTITIES = (
    "adding 0.0 on the right",
    "adding 0.0 on the left",
    "multiplying by 1.0 on the right",
    "multiplying by 1.0 on the left",
)


def _rule_name(code: int) -> str:
    return f"commute-{_COMMUTATIVE[code]}" if code < 8 else f"identity-{code - 8}"


def _rule_description(code: int) -> str:
    return f"commutativity of {_COMMUTATIVE[code]}" if code < 8 else _IDENTITIES[code - 8]


class FateKind(enum.IntEnum):
    """What a reduction did with one node."""

    REMOVED = 0
    """No requested output needs it."""
    KEPT = 1
    """The first node of its class, copied into the reduced graph as itself."""
    MERGED = 2
    """Equal to an earlier node, whose class it joined."""
    FUSED = 3
    """The first node of its class, a member of a Stage node."""


@dataclass(frozen=True, slots=True)
class Fate:
    """Where one node of the reduced graph went.

    - ``KEPT``: ``reduced`` is its node in the reduced store.
    - ``MERGED``: it joined the class whose first node is ``representative``,
      and so went where that node went (``reduced``, and ``member`` when that
      is a Stage member).
    - ``FUSED``: it is member ``member`` of Stage node ``reduced``.
    - ``REMOVED``: every other field is None.

    ``representative`` is the node itself unless it was merged.
    """

    kind: FateKind
    reduced: int | None
    member: int | None
    representative: int | None


class Fates:
    """Every node's fate at once, as four compact arrays indexed by node id.

    ``kind`` holds `FateKind` values (one byte each); ``reduced``, ``member``
    and ``representative`` hold ids (four bytes each), with `NO_NODE` where
    there is none. The arrays are NumPy arrays (read-only) when NumPy is
    installed, ``array.array`` otherwise.
    """

    __slots__ = ("kind", "reduced", "member", "representative")

    def __init__(self, kind: Any, reduced: Any, member: Any, representative: Any) -> None:
        self.kind = kind
        self.reduced = reduced
        self.member = member
        self.representative = representative

    def __len__(self) -> int:
        return len(self.kind)

    def __repr__(self) -> str:
        return f"<Fates of {len(self)} nodes>"


class Term(NamedTuple):
    """One side of a step: a node of the reduced graph, or that node with its
    two inputs swapped (the form commutativity gives)."""

    node: int
    swapped: bool = False


class Step:
    """One equality of an explanation, from ``source`` to ``target``.

    Either a rule applied at node ``at`` (``rule`` names it, such as
    ``"commute-add"`` or ``"identity-0"``; ``description`` says it in words),
    or a congruence (``rule`` is None): both sides have the same operation,
    and their inputs are equal pair by pair, as ``inputs`` explains, one
    sub-explanation per pair of inputs (``pairs``), computed when first read.
    """

    # A step refers to the lineage it reads sub-explanations from, never to
    # the `Reduction`, and nothing refers back to it: no cycle, so a step
    # goes as soon as its last reference does, never waiting for the
    # collector.
    __slots__ = ("rule", "description", "at", "source", "target", "pairs", "_lineage", "_inputs")

    rule: str | None
    description: str
    at: int | None
    source: Term
    target: Term
    pairs: tuple[tuple[int, int], ...]

    def __init__(self, lineage: _lineage.Lineage, code: int, at: int, source: Term, target: Term,
                 pairs: tuple[tuple[int, int], ...]) -> None:
        self.rule = None if code < 0 else _rule_name(code)
        self.description = "congruence: same operation, equal inputs" if code < 0 else _rule_description(code)
        self.at = None if at < 0 else at
        self.source = source
        self.target = target
        self.pairs = pairs
        self._lineage = lineage
        self._inputs: tuple[Explanation, ...] | None = None

    @property
    def is_congruence(self) -> bool:
        return self.rule is None

    @property
    def inputs(self) -> tuple[Explanation, ...]:
        """For a congruence, the explanation of each input pair; empty for a rule."""
        if self._inputs is None:
            subs = []
            for x, y in self.pairs:
                sub = _explain(self._lineage, x, y)
                if sub is None:  # pragma: no cover - the forest joins every pair it records
                    raise RuntimeError(f"inputs {x} and {y} of a congruence are not one class")
                subs.append(sub)
            self._inputs = tuple(subs)
        return self._inputs

    def __repr__(self) -> str:
        def term(t: Term) -> str:
            return f"{t.node}" + ("'" if t.swapped else "")

        what = f"{self.rule} at {self.at}" if self.rule else "congruence"
        return f"<Step {term(self.source)} = {term(self.target)} by {what}>"


class Explanation(Sequence[Step]):
    """The chain of steps that makes nodes ``a`` and ``b`` one: the first step
    starts at ``a``, each next one where the last ended, the last ends at
    ``b``. Empty when ``a == b``."""

    # Until its steps are first read, an explanation is its chain as the
    # extension gives it, one flat tuple of ints (which the collector stops
    # tracking at its first pass), so that a query makes only two objects
    # and a chain nobody reads costs no step objects at all.
    __slots__ = ("a", "b", "_raw", "_lineage", "_steps")

    def __init__(self, a: int, b: int, raw: tuple[int, ...], lineage: _lineage.Lineage) -> None:
        self.a = a
        self.b = b
        self._raw: tuple[int, ...] | None = raw
        self._lineage = lineage
        self._steps: tuple[Step, ...] | None = None

    @property
    def steps(self) -> tuple[Step, ...]:
        """The steps, in order."""
        if self._steps is None:
            raw = self._raw
            assert raw is not None
            steps = []
            k = 1
            for _ in range(raw[0]):
                code, at, source, source_swapped, target, target_swapped, n = raw[k:k + 7]
                k += 7
                pairs = tuple(zip(raw[k:k + 2 * n:2], raw[k + 1:k + 2 * n:2]))
                k += 2 * n
                steps.append(Step(self._lineage, code, at, Term(source, bool(source_swapped)),
                                  Term(target, bool(target_swapped)), pairs))
            self._steps = tuple(steps)
            self._raw = None
        return self._steps

    @overload
    def __getitem__(self, i: int) -> Step: ...
    @overload
    def __getitem__(self, i: slice) -> Sequence[Step]: ...
    def __getitem__(self, i: int | slice) -> Step | Sequence[Step]:
        return self.steps[i]

    def __len__(self) -> int:
        return self._raw[0] if self._raw is not None else len(self._steps or ())

    def __iter__(self) -> Iterator[Step]:
        return iter(self.steps)

    def rules(self) -> list[str]:
        """The rules of the chain and of every sub-explanation, depth first."""
        out: list[str] = []
        stack: list[Explanation] = [self]
        while stack:
            e = stack.pop()
            for step in e.steps:
                if step.rule is not None:
                    out.append(step.rule)
            for step in reversed(e.steps):
                stack.extend(reversed(step.inputs))
        return out

    def __repr__(self) -> str:
        return f"<Explanation {self.a} = {self.b} in {len(self)} steps>"


def _explain(lineage: _lineage.Lineage, a: int, b: int) -> Explanation | None:
    raw = lineage.chain(a, b)
    return None if raw is None else Explanation(a, b, raw, lineage)


class Reduction:
    """What `reduce` returns: the reduced store and report, exactly as
    `GraphStore.reduce` gives them, and the lineage of every node."""

    __slots__ = ("store", "report", "outputs", "_lineage", "_explains", "_fates", "_node_count")

    store: GraphStore
    report: dict[str, int]
    outputs: list[int]

    def __init__(self, store: GraphStore, report: dict[str, int], outputs: list[int], lineage: _lineage.Lineage,
                 explained: bool, node_count: int) -> None:
        self.store = store
        self.report = report
        #: The reduced id of each requested output, by position, repetitions kept.
        self.outputs = outputs
        self._lineage = lineage
        # Explanations are not kept: each query builds its own, in a few
        # microseconds, and nothing it builds outlives the caller's use of
        # it. A cache would keep every answer alive, and the collections of
        # the old generations it grows would run inside some later query.
        self._explains = explained
        self._fates: Fates | None = None
        self._node_count = node_count

    def _node(self, node: int) -> int:
        node = operator.index(node)
        if not 0 <= node < self._node_count:
            raise ValueError(f"no node with id {node}")
        return node

    def fate(self, node: int) -> Fate:
        """The fate of node ``node`` of the graph that was reduced."""
        kind, reduced, member, rep = self._lineage.fate(self._node(node))
        return Fate(
            FateKind(kind),
            None if reduced == NO_NODE else reduced,
            None if member == NO_NODE else member,
            None if rep == NO_NODE else rep,
        )

    def fates(self, *, numpy: bool | None = None) -> Fates:
        """Every node's fate at once (see `Fates`). ``numpy``: True for NumPy
        arrays, False for ``array.array``, None (the default) for NumPy when
        it is installed."""
        if numpy is None or numpy:
            try:
                import numpy as np
            except ImportError:
                if numpy:
                    raise
            else:
                kind, reduced, member, rep = self._lineage.fate_arrays()
                return Fates(np.frombuffer(kind, dtype=np.uint8), np.frombuffer(reduced, dtype=np.uint32),
                             np.frombuffer(member, dtype=np.uint32), np.frombuffer(rep, dtype=np.uint32))
        if self._fates is None:
            raw = self._lineage.fate_arrays()
            arrays = []
            for code, data in zip("BIII", raw):
                a = array(code)
                a.frombytes(data)
                arrays.append(a)
            self._fates = Fates(*arrays)
        return self._fates

    def sources(self, reduced: int) -> list[int] | list[list[int]]:
        """The ids of the original nodes that reduced node ``reduced`` stands
        for, ascending; for a Stage node, one such list per member."""
        reduced = operator.index(reduced)
        if not 0 <= reduced < self.store.node_count():
            raise ValueError(f"no node with id {reduced}")
        is_stage, groups = self._lineage.sources(reduced)
        return groups if is_stage else groups[0]

    def explain(self, a: int, b: int) -> Explanation | None:
        """The chain of steps that made nodes ``a`` and ``b`` of the original
        graph one, or None when the reduction did not make them one (a node
        it removed is in no class). Needs ``reduce(..., explain=True)``."""
        if not self._explains:
            raise ValueError("explain() needs a reduction made with explain=True")
        return _explain(self._lineage, self._node(a), self._node(b))

    def __repr__(self) -> str:
        return f"<Reduction of {self._node_count} nodes to {self.store.node_count()}>"


def _flag(value: object, name: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a bool")
    return value


def _output_bytes(outputs: Sequence[int]) -> bytes:
    if isinstance(outputs, (str, bytes)) or not isinstance(outputs, Sequence):
        raise TypeError("outputs must be a sequence of node ids or None")
    ids = array("Q")
    for o in outputs:
        try:
            ids.append(operator.index(o))
        except (TypeError, OverflowError):
            raise TypeError("outputs must be a sequence of node ids (ints from 0 to 2**64 - 1)") from None
    return ids.tobytes()


def reduce(store: GraphStore, *, outputs: Sequence[int] | None = None, maximal_fusion: bool = False,
           explain: bool = False) -> Reduction:
    """Reduce ``store`` as ``store.reduce(outputs=..., maximal_fusion=...)``
    does, and record where each node went.

    The returned `Reduction` holds the same reduced store (byte for byte)
    and report, the reduced id of each requested output by position, and
    every node's fate. With ``explain=True`` it can also explain why two
    nodes became one (`Reduction.explain`). Without ``outputs`` the store's
    output marks are the requested outputs. A bad id raises ValueError
    ("no node with id N"), as ``store.reduce`` does.
    """
    if not isinstance(store, GraphStore):
        raise TypeError("store must be a zorbant_core.GraphStore")
    maximal_fusion = _flag(maximal_fusion, "maximal_fusion")
    explain = _flag(explain, "explain")
    wanted = None if outputs is None else _output_bytes(outputs)
    reduced, counts, reduced_outputs, lineage = _lineage.reduce(store, wanted, maximal_fusion, explain)
    node_count = counts[0]
    keys = ("input_nodes", "reachable_nodes", "canonical_nodes", "stages", "reduced_nodes", "boundary_nodes")
    report = dict(zip(keys, counts))
    return Reduction(reduced, report, reduced_outputs, lineage, explain, node_count)

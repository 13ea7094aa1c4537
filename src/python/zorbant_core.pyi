"""Type stubs for zorbant_core: an interned computation-graph IR.

The names `NodeView`, `SourceView`, `OpView`, `ReductionView`, `ExternalView`,
`StageView`, `ExchangeView`, `StageMemberView`, `DescriptorView`,
`ParamValue` and `ReductionReport` exist for type checkers only: the module
has no such attributes at run time. Import them under `typing.TYPE_CHECKING`
(or use them in string annotations).
"""

from collections.abc import Sequence
from typing import Any, Literal, SupportsIndex, TypedDict, TypeVar, final, overload

import numpy as _np

__all__ = ["GraphStore", "PayloadDescriptor", "IncrementalReducer", "version"]

ParamValue = int | float | bool | str
"""A parameter value as the node view returns it."""

# `params` takes a dict (or a dict subclass) and nothing else, so a Mapping
# would promise too much. Each adding method has three overloads: the first
# types a dict literal with mixed value types, the second accepts a variable
# of a narrower value type such as dict[str, float] (dict is invariant), and
# the third a dict[str, object], the type mypy infers for a variable holding
# a literal of mixed value types ({"scalar": 1.0, "side": "r"}), which is how
# parameters are often passed. Such values are checked at run time
# (TypeError), as a literal with a list value no longer is by the checker.
_P = TypeVar("_P", bound=int | float | bool | str)

# Input ids: any sequence of integers, or a NumPy integer array (which is
# no Sequence to a type checker but works as one at run time).
_Ids = Sequence[SupportsIndex] | _np.ndarray[Any, _np.dtype[_np.integer[Any]]]

class _DescriptorFields(TypedDict):
    kind: str
    content_hash: str
    framework: str
    version: str
    io_schema: str

class _DescriptorDict(_DescriptorFields, total=False):
    """The dict form of a descriptor accepted by `GraphStore.add_external`; `preprocessing_ref` may be left out."""

    preprocessing_ref: str | None

class DescriptorView(_DescriptorFields):
    """The "descriptor" entry of an external node in the node view."""

    preprocessing_ref: str | None

class StageMemberView(TypedDict):
    """One fused operation of a stage node.

    Each entry of "inputs" is ("input", i), slot i of the stage node's own
    "inputs" list, or ("member", j), the value of member j of the same stage
    (always an earlier member).
    """

    kind: Literal["op", "red"]
    name: str
    params: dict[str, ParamValue]
    inputs: list[tuple[Literal["input", "member"], int]]

class _NodeViewBase(TypedDict):
    id: int
    output: bool
    inputs: list[int]
    name: str
    params: dict[str, ParamValue]

class SourceView(_NodeViewBase):
    """A source node in the node view ("inputs" is always empty)."""

    kind: Literal["source"]

class OpView(_NodeViewBase):
    """An operation node in the node view."""

    kind: Literal["op"]

class ReductionView(_NodeViewBase):
    """A reduction node in the node view."""

    kind: Literal["reduction"]

class ExternalView(_NodeViewBase):
    """An external node in the node view ("name" is always empty)."""

    kind: Literal["external"]
    descriptor: DescriptorView

class StageView(_NodeViewBase):
    """A stage node in the node view ("name" is empty, "params" an empty dict).

    The stage stands for its last member: users of the stage node use that
    member's value.
    """

    kind: Literal["stage"]
    n_members: int
    members: list[StageMemberView]

class ExchangeView(_NodeViewBase):
    """An exchange node in the node view ("name" is always empty)."""

    kind: Literal["exchange"]

NodeView = SourceView | OpView | ReductionView | ExternalView | StageView | ExchangeView
"""One entry of `GraphStore.nodes()`; narrow it by testing its "kind"."""

class ReductionReport(TypedDict):
    """The six counts a reduction reports (the dict's key order is not fixed)."""

    input_nodes: int
    reachable_nodes: int
    canonical_nodes: int
    stages: int
    reduced_nodes: int
    boundary_nodes: int

class PanicException(BaseException):
    """An internal failure (a broken invariant, such as a poisoned store lock).

    Derives from BaseException directly, so `except Exception` does not catch it.
    """

@final
class PayloadDescriptor:
    """Reproducibility metadata an External node carries (participates in the structural hash)."""

    def __new__(
        cls,
        *,
        kind: str,
        content_hash: str,
        framework: str,
        version: str,
        io_schema: str,
        preprocessing_ref: str | None = None,
    ) -> PayloadDescriptor:
        """Build a descriptor from its six fields; only `preprocessing_ref` may be left out."""
    @property
    def kind(self) -> str:
        """The payload's kind, e.g. a model format."""
    @property
    def content_hash(self) -> str:
        """A hash of the payload's content."""
    @property
    def framework(self) -> str:
        """The framework that runs the payload."""
    @property
    def version(self) -> str:
        """The framework's version."""
    @property
    def io_schema(self) -> str:
        """A description of the payload's inputs and outputs."""
    @property
    def preprocessing_ref(self) -> str | None:
        """A reference to the preprocessing the payload expects, or None."""

@final
class GraphStore:
    """A thread-safe, interned graph store; immutable from Python, mutable only through its methods.

    Adding a node equal to one already held returns the existing id. Ids are
    dense from 0 and inputs always name earlier ids.
    """

    def __new__(cls) -> GraphStore:
        """An empty store."""
    @overload
    def add_source(self, name: str, params: dict[str, ParamValue] | None = None) -> int:
        """Record a source node; returns its id."""
    @overload
    def add_source(self, name: str, params: dict[str, _P]) -> int:
        """Record a source node; returns its id."""
    @overload
    def add_source(self, name: str, params: dict[str, object]) -> int:
        """Record a source node; returns its id."""
    @overload
    def add_op(self, name: str, inputs: _Ids, params: dict[str, ParamValue] | None = None) -> int:
        """Record an operation on earlier nodes; returns its id.

        Raises ValueError for an input id that names no node, OverflowError
        for a negative id.
        """
    @overload
    def add_op(self, name: str, inputs: _Ids, params: dict[str, _P]) -> int:
        """Record an operation on earlier nodes; returns its id."""
    @overload
    def add_op(self, name: str, inputs: _Ids, params: dict[str, object]) -> int:
        """Record an operation on earlier nodes; returns its id."""
    @overload
    def add_reduction(
        self, name: str, inputs: _Ids, params: dict[str, ParamValue] | None = None
    ) -> int:
        """Record a reduction on earlier nodes; returns its id. Reductions never fuse into stages."""
    @overload
    def add_reduction(self, name: str, inputs: _Ids, params: dict[str, _P]) -> int:
        """Record a reduction on earlier nodes; returns its id."""
    @overload
    def add_reduction(self, name: str, inputs: _Ids, params: dict[str, object]) -> int:
        """Record a reduction on earlier nodes; returns its id."""
    @overload
    def add_external(
        self,
        descriptor: PayloadDescriptor | _DescriptorDict,
        inputs: _Ids,
        params: dict[str, ParamValue] | None = None,
    ) -> int:
        """Record a call of an external payload described by `descriptor`; returns its id."""
    @overload
    def add_external(
        self, descriptor: PayloadDescriptor | _DescriptorDict, inputs: _Ids, params: dict[str, _P]
    ) -> int:
        """Record a call of an external payload described by `descriptor`; returns its id."""
    @overload
    def add_external(
        self, descriptor: PayloadDescriptor | _DescriptorDict, inputs: _Ids, params: dict[str, object]
    ) -> int:
        """Record a call of an external payload described by `descriptor`; returns its id."""
    @overload
    def add_exchange(self, inputs: _Ids, params: dict[str, ParamValue] | None = None) -> int:
        """Record an `Exchange` boundary. No `name`: its identity is its params plus its one logical input."""
    @overload
    def add_exchange(self, inputs: _Ids, params: dict[str, _P]) -> int:
        """Record an `Exchange` boundary. No `name`: its identity is its params plus its one logical input."""
    @overload
    def add_exchange(self, inputs: _Ids, params: dict[str, object]) -> int:
        """Record an `Exchange` boundary. No `name`: its identity is its params plus its one logical input."""
    def node_count(self) -> int:
        """How many nodes the store holds."""
    def to_dot(self) -> str:
        """The graph as Graphviz DOT text (stages are labelled by their member count only)."""
    def serialize(self, outputs: Sequence[SupportsIndex] | None = None) -> bytes:
        """Serialize the IR to the canonical, versioned, byte-identical durable form.

        With `outputs=` the blob lists exactly those ids as outputs; without,
        the store's output marks.
        """
    @staticmethod
    def deserialize(data: bytes) -> GraphStore:
        """Rebuild a store from canonical bytes (same node ids); ValueError for malformed bytes."""
    def nodes(self) -> list[NodeView]:
        """Structured, read-only view of every node in id order."""
    def outputs(self) -> list[int]:
        """The marked output node ids, in mark order (a store built in Python has none)."""
    def reduce(
        self, *, maximal_fusion: bool = False, outputs: Sequence[SupportsIndex] | None = None
    ) -> tuple[GraphStore, ReductionReport]:
        """Reduce the graph; returns the reduced store and a report dict.

        Without `outputs=` the store's output marks are the outputs, and a store
        built through the adding methods has none: its reduction is empty.
        """
    def reduce_incremental(
        self, *, outputs: Sequence[SupportsIndex] | None = None
    ) -> tuple[GraphStore, ReductionReport]:
        """One-shot incremental reduction of the current graph (same result as `reduce`)."""
    def reduction_report(self, *, outputs: Sequence[SupportsIndex] | None = None) -> ReductionReport:
        """The reduction report for the current graph, without keeping the reduced store."""

@final
class IncrementalReducer:
    """Incremental reduction: feed it the same store with `step` while building, then `finalize`.

    A reducer belongs to one store for its whole life; it does not notice
    being fed another one.
    """

    def __new__(cls) -> IncrementalReducer:
        """An empty reducer (watermark 0)."""
    def step(self, store: GraphStore) -> int:
        """Consume the nodes recorded in `store` since the last step; returns the delta size."""
    def watermark(self) -> int:
        """How many of the store's nodes have been consumed so far."""
    def total_work(self) -> int:
        """Cumulative nodes processed across all steps."""
    def canonical_count(self) -> int:
        """Size of the maintained canonical form."""
    def finalize(
        self,
        store: GraphStore,
        *,
        maximal_fusion: bool = False,
        outputs: Sequence[SupportsIndex] | None = None,
    ) -> tuple[GraphStore, ReductionReport]:
        """Consume any remaining delta, then reduce; returns what `GraphStore.reduce` returns."""

def version() -> str:
    """The module's version text."""

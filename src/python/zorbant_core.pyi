"""Type stubs for zorbant_core: an interned computation-graph IR."""

from collections.abc import Sequence
from typing import SupportsIndex, TypedDict, final

__all__ = ["GraphStore", "PayloadDescriptor", "IncrementalReducer", "version"]

_ParamValue = int | float | bool | str

class _DescriptorDict(TypedDict, total=False):
    kind: str
    content_hash: str
    framework: str
    version: str
    io_schema: str
    preprocessing_ref: str | None

# The keys of the reduction report: "input_nodes", "reachable_nodes",
# "canonical_nodes", "stages", "reduced_nodes", "boundary_nodes".
_ReductionReport = dict[str, int]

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
    ) -> PayloadDescriptor: ...
    @property
    def kind(self) -> str: ...
    @property
    def content_hash(self) -> str: ...
    @property
    def framework(self) -> str: ...
    @property
    def version(self) -> str: ...
    @property
    def io_schema(self) -> str: ...
    @property
    def preprocessing_ref(self) -> str | None: ...

@final
class GraphStore:
    """A thread-safe, interned graph store; immutable from Python, mutable only through its methods."""

    def __new__(cls) -> GraphStore: ...
    def add_source(self, name: str, params: dict[str, _ParamValue] | None = None) -> int: ...
    def add_op(
        self, name: str, inputs: Sequence[SupportsIndex], params: dict[str, _ParamValue] | None = None
    ) -> int: ...
    def add_reduction(
        self, name: str, inputs: Sequence[SupportsIndex], params: dict[str, _ParamValue] | None = None
    ) -> int: ...
    def add_external(
        self,
        descriptor: PayloadDescriptor | _DescriptorDict,
        inputs: Sequence[SupportsIndex],
        params: dict[str, _ParamValue] | None = None,
    ) -> int: ...
    def add_exchange(
        self, inputs: Sequence[SupportsIndex], params: dict[str, _ParamValue] | None = None
    ) -> int:
        """Record an `Exchange` boundary. No `name`: its identity is its params plus its one logical input."""
    def node_count(self) -> int: ...
    def to_dot(self) -> str: ...
    def serialize(self, outputs: Sequence[SupportsIndex] | None = None) -> bytes:
        """Serialize the IR to the canonical, versioned, byte-identical durable form."""
    @staticmethod
    def deserialize(data: bytes) -> GraphStore:
        """Rebuild a store from canonical bytes (same node ids)."""
    def nodes(self) -> list[dict[str, object]]:
        """Structured, read-only view of every node in id order."""
    def outputs(self) -> list[int]:
        """The marked output node ids, in mark order."""
    def reduce(
        self, *, maximal_fusion: bool = False, outputs: Sequence[SupportsIndex] | None = None
    ) -> tuple[GraphStore, _ReductionReport]:
        """Reduce the graph; returns the reduced store and a report dict."""
    def reduce_incremental(
        self, *, outputs: Sequence[SupportsIndex] | None = None
    ) -> tuple[GraphStore, _ReductionReport]:
        """One-shot incremental reduction of the current graph (same result as `reduce`)."""
    def reduction_report(self, *, outputs: Sequence[SupportsIndex] | None = None) -> _ReductionReport:
        """The reduction report for the current graph, without keeping the reduced store."""

@final
class IncrementalReducer:
    """Incremental reduction: feed it the same store with `step` while building, then `finalize`."""

    def __new__(cls) -> IncrementalReducer: ...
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
    ) -> tuple[GraphStore, _ReductionReport]:
        """Consume any remaining delta, then reduce; returns what `GraphStore.reduce` returns."""

def version() -> str: ...

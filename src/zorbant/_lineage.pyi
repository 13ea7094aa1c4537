"""The lineage extension (private; use zorbant.reduce)."""

from typing import final

from zorbant_core import GraphStore

NO_NODE: int

@final
class Lineage:
    def fate(self, node: int, /) -> tuple[int, int, int, int]: ...
    def fate_arrays(self) -> tuple[bytes, bytes, bytes, bytes]: ...
    def sources(self, reduced: int, /) -> tuple[bool, list[list[int]]]: ...
    def chain(self, a: int, b: int, /) -> tuple[int, ...] | None: ...

def reduce(
    store: GraphStore, outputs: bytes | None, maximal_fusion: bool, explain: bool, /
) -> tuple[GraphStore, tuple[int, int, int, int, int, int], list[int], Lineage]: ...

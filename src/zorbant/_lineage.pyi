"""The lineage extension (private; use zorbant.reduce)."""

from typing import final

NO_NODE: int

@final
class Lineage:
    def fate(self, node: int, /) -> tuple[int, int, int, int]: ...
    def fate_arrays(self) -> tuple[bytes, bytes, bytes, bytes]: ...
    def sources(self, reduced: int, /) -> tuple[bool, list[list[int]]]: ...
    def chain(
        self, a: int, b: int, /
    ) -> list[tuple[int, int, int, bool, int, bool, tuple[tuple[int, int], ...]]] | None: ...

def reduce(
    blob: bytes | list[bytes | None], outputs: bytes | None, maximal_fusion: bool, explain: bool, /
) -> tuple[bytes, tuple[int, int, int, int, int, int], list[int], Lineage]: ...

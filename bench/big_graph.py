"""A very large graph end to end: load its blob, reduce it, serialize it.

    big_graph.py generate N PATH   write the blob of an N-node graph to PATH
    big_graph.py run PATH          load, reduce against the blob's marks and
                                   serialize, in this fresh process

The graph has the shape of the standard benchmark graph (1% sources; a third
commutative binary operations, a third of those swapped copies of an earlier
one; scalar identities and their decoys; other unary and binary operations;
a few reductions), with inputs mostly from the recent past. It is written
straight into the blob, node by node, so that no store (nor a list of calls)
of that size has to exist in the generating process. The last 1% of the
nodes are marked as outputs.

A blob must not repeat a node (the reader would intern the repeat to the
earlier id, and every later reference would shift). Inputs are drawn from a
bounded window of recent nodes, so a repeat can only come from that window,
and the generator remembers just the nodes of the window.

`run` prints the wall and processor time of each step, the resident memory
after loading, and the peak resident memory of the whole process (the
kernel's high-water mark), and the peak extra resident memory during `reduce`
against the store's own.
"""

from __future__ import annotations

import collections
import random
import resource
import struct
import sys
import time

COMMUTATIVE = ["add", "mul", "and", "or", "eq", "ne", "maximum", "minimum"]
OTHER = ["sub", "div", "neg", "exp", "pow", "matmul"]
LOOKBACK = 1000  # the farthest an input of a fresh node reaches back
SWAP_WINDOW = 20000  # the farthest back a swapped copy's original lies

_u32 = struct.Struct("<I").pack
_u64 = struct.Struct("<Q").pack
_f64 = struct.Struct("<d").pack
_i64 = struct.Struct("<q").pack


def _text(s: str) -> bytes:
    b = s.encode()
    return _u32(len(b)) + b


def _ids(ids) -> bytes:
    return _u32(len(ids)) + b"".join(_u64(i) for i in ids)


_NO_PARAMS = _u32(0)


def _scalar_side(scalar: float, side: str) -> bytes:
    return _u32(2) + _text("scalar") + b"\x01" + _f64(scalar) + _text("side") + b"\x03" + _text(side)


def _block(size: int, first: int, seed: int) -> tuple[bytes, list[int], list[int]]:
    """Nodes `first` to `size - 1` of a block whose nodes `0 .. first - 1`
    come from elsewhere; ids are relative to the block's start. Returns the
    records, the byte offset of every id in them, and where each record ends."""
    rng = random.Random(seed)
    recent: dict[bytes, None] = {}  # records of the window, oldest first
    order: collections.deque[tuple[int, bytes]] = collections.deque()
    swappable: collections.deque[tuple[int, str, int, int]] = collections.deque()
    body = bytearray()
    id_offsets: list[int] = []
    ends: list[int] = []
    count = first

    def pick() -> int:
        return count - 1 - min(int(rng.expovariate(1 / 50.0)), LOOKBACK, count - 1)

    while count < size:
        r = rng.random()
        if r < 0.33:
            if swappable and rng.random() < 0.33:
                k = rng.randrange(len(swappable))
                _, name, a, b = swappable[k]
                del swappable[k]  # each original is swapped once
                head, ids = b"\x01" + _text(name) + _NO_PARAMS, [b, a]
            else:
                name = COMMUTATIVE[rng.randrange(len(COMMUTATIVE))]
                a, b = pick(), pick()
                if a != b:
                    swappable.append((count, name, a, b))
                head, ids = b"\x01" + _text(name) + _NO_PARAMS, [a, b]
        elif r < 0.38:
            side = "r" if rng.random() < 0.5 else "l"
            if rng.random() < 0.5:
                head, ids = b"\x01" + _text("add") + _scalar_side(0.0, side), [pick()]
            else:
                head, ids = b"\x01" + _text("mul") + _scalar_side(1.0, side), [pick()]
        elif r < 0.42:
            head, ids = b"\x01" + _text("add") + _scalar_side(-0.0, "r"), [pick()]
        elif r < 0.98:
            name = OTHER[rng.randrange(len(OTHER))]
            k = 1 if name in ("neg", "exp") else 2
            head, ids = b"\x01" + _text(name) + _NO_PARAMS, [pick() for _ in range(k)]
        else:
            axis = rng.randrange(3)
            head, ids = b"\x02" + _text("sum") + _u32(1) + _text("axis") + b"\x00" + _i64(axis), [pick()]
        record = head + _ids(ids)
        while swappable and swappable[0][0] < count - SWAP_WINDOW:
            swappable.popleft()
        while order and order[0][0] < count - SWAP_WINDOW - LOOKBACK:
            del recent[order.popleft()[1]]
        if record in recent:
            continue  # a repeat: draw again
        recent[record] = None
        order.append((count, record))
        at = len(body) + len(head) + 4
        id_offsets.extend(range(at, at + 8 * len(ids), 8))
        body += record
        ends.append(len(body))
        count += 1
    return bytes(body), id_offsets, ends


BLOCK = 1_000_000


def generate(n: int, path: str, seed: int = 7) -> None:
    """Up to BLOCK nodes, one graph: sources first, then the rest. A larger
    graph is that block repeated with its ids moved up, where each block
    after the first starts with "carry" operations of the previous block's
    last nodes instead of sources. Every node of a block but a source uses
    a node of its own block, so no two blocks share a node, and the blob
    is written in seconds per block instead of minutes."""
    size = min(n, BLOCK)
    n_src = max(2, size // 100)
    body, id_offsets, ends = _block(size, n_src, seed)
    # Adding `shift * ones` to the blob read as one little-endian integer
    # adds `shift` to every id field at once (no field overflows into the
    # next: ids stay far below 2**64).
    ones_bytes = bytearray(len(body))
    for at in id_offsets:
        ones_bytes[at] = 1
    ones = int.from_bytes(ones_bytes, "little")
    whole = int.from_bytes(body, "little")
    with open(path, "wb") as out:
        out.write(b"ZIR1" + _u32(n))
        for start in range(0, n, size):
            count = min(size, n - start)
            prefix = min(n_src, count)
            if start == 0:
                out.write(b"".join(b"\x00" + _text(f"x{i}") + _NO_PARAMS for i in range(prefix)))
            else:
                carry = b"\x01" + _text("carry") + _NO_PARAMS
                out.write(b"".join(carry + _ids([start - 1 - i]) for i in range(prefix)))
            if count > n_src:
                shifted = (whole + start * ones).to_bytes(len(body), "little")
                out.write(shifted[: ends[count - n_src - 1]])
        first_output = n - max(1, n // 100)
        out.write(_u32(n - first_output))
        out.write(b"".join(_u64(i) for i in range(first_output, n)))


def run(path: str) -> None:
    from zorbant_core import GraphStore

    def timed(label, fn):
        wall, cpu = time.perf_counter(), time.process_time()
        result = fn()
        print(f"{label:<22} {time.perf_counter() - wall:8.2f} s wall {time.process_time() - cpu:8.2f} s cpu")
        return result

    def status_mib(field: str) -> float:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def rss_mib() -> float:
        return status_mib("VmRSS")

    def reset_peak() -> None:
        # Writing 5 to clear_refs resets the high-water mark to the current size.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

    with open(path, "rb") as f:
        blob = f.read()
    base = rss_mib()
    store = timed("deserialize", lambda: GraphStore.deserialize(blob))
    store_mib = rss_mib() - base
    print(f"nodes                  {store.node_count()}")
    print(f"store resident         {store_mib:8.0f} MiB ({store_mib * 2**20 / store.node_count():.1f} B/node)")
    del blob
    before = rss_mib()
    reset_peak()
    reduced, report = timed("reduce", lambda: store.reduce())
    extra = status_mib("VmHWM") - before
    print(f"peak extra in reduce   {extra:8.0f} MiB ({extra / store_mib:.2f}x the store)")
    print(f"reduced nodes          {report['reduced_nodes']} (reachable {report['reachable_nodes']})")
    timed("serialize store", store.serialize)
    timed("serialize reduced", reduced.serialize)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident          {peak:8.0f} MiB ({peak / store_mib:.2f}x the store)")


def main(argv: list[str]) -> None:
    if len(argv) == 3 and argv[0] == "generate":
        generate(int(argv[1]), argv[2])
    elif len(argv) == 2 and argv[0] == "run":
        run(argv[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])

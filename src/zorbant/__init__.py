"""zorbant: everyday tools over zorbant_core's graph stores.

Importing the package makes `zorbant_core.GraphStore` picklable (through its
canonical blob), so stores travel through `pickle`, `copy.deepcopy`,
`multiprocessing`, `concurrent.futures` and Dask as arguments and results.
`reduce` reduces a store as `GraphStore.reduce` does and tells where each
node went and why two nodes became one.
"""

from zorbant._pickle import load_store
from zorbant.lineage import NO_NODE, Explanation, Fate, FateKind, Fates, Reduction, Step, Term, reduce
from zorbant.networkx import from_networkx, to_networkx
from zorbant.structure import same_graph, structural_hash
from zorbant.text import format

__all__ = [
    "format",
    "to_networkx",
    "from_networkx",
    "same_graph",
    "structural_hash",
    "load_store",
    "reduce",
    "Reduction",
    "Fate",
    "FateKind",
    "Fates",
    "Explanation",
    "Step",
    "Term",
    "NO_NODE",
]

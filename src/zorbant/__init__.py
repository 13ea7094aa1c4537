"""zorbant: what users need beyond zorbant_core."""

from zorbant.lineage import NO_NODE, Explanation, Fate, FateKind, Fates, Reduction, Step, Term, reduce

__all__ = ["NO_NODE", "Explanation", "Fate", "FateKind", "Fates", "Reduction", "Step", "Term", "reduce"]

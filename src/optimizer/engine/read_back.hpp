// The answer of a saturation run, read from the e-graph's classes.
#pragma once

#include <cstdint>
#include <vector>

#include "optimizer/egraph/egraph.hpp"
#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/interrupt.hpp"

namespace zorbant {

// One node per class, at the first position of the class, in position
// order, read from the e-graph itself: the e-node a position was entered as
// has the position's symbol, and its children are the classes of the
// position's inputs. So the keyed graph can go once it is entered, and
// the e-graph needs only its nodes and classes here.
//
// One pass in position order does it all. A class's word, kept by the
// e-graph in the class's own record so that finding a class and reading
// its word touch one line, is unset until the first position of the class
// places its node, and holds that node's result position from then on.
// The inputs' classes all hold one by then, since every input comes
// earlier than its node. Each position's result position is kept, so the
// outputs read it without finding their classes again.
//
// When every position was entered as an e-node of its own, position p is
// e-node p, so the result of an input (or of a child repaired to a class
// whose id is an earlier position) is already kept at its own index: read
// there, it needs neither the union-find nor the class's record, which
// for an input far back are two misses in a table far larger than a
// position's result.
//
// Everything is written over buffers in use already, where buffers of
// their own would be fresh pages the system zeroes first: the result
// positions over the e-nodes the positions were entered as, each after it
// was read; the kept inputs over the e-graph's child array, since the kept
// e-nodes are new ones, in id order, whose children come in that order,
// so the inputs kept so far never outnumber the slots read so far; and the
// outputs over their own.
//
// It is compiled into each copy of the core with the e-graph, so that the
// copy the unit tests link checks that writing stays behind reading.
SymbolGraph read_back(egraph::EGraph& eg, std::vector<egraph::ClassId> enode_of, bool enode_is_position,
                      std::vector<std::uint32_t> outputs, Interrupt* interrupt);

}  // namespace zorbant

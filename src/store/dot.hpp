// The Graphviz DOT text of a store: one vertex per node with a readable
// label, one edge per input use, output nodes drawn as double circles. The
// text is a pure function of the node list and the output marks.
#pragma once

#include <string>
#include <string_view>

#include "store/node.hpp"
#include "store/store.hpp"

namespace zorbant {

// The whole text of the nodes and marks the store holds when it is called.
std::string render_dot(const Store& store);

// The label of one node, before label escaping.
std::string dot_label(const Node& node);

// "{k=v, ...}" in map order; keys unchanged, Str values in quoted form.
std::string params_display(const ParamMap& params);

// Backslashes doubled, then double quotes preceded by a backslash; nothing
// else changes.
std::string escape_dot_label(std::string_view label);

}  // namespace zorbant

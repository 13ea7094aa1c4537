// Small builders shared by the core's test suites.
#pragma once

#include <initializer_list>
#include <utility>

#include "store/node.hpp"

namespace zorbant::testing {

// A parameter map from literal entries, sorted as every map must be.
inline ParamMap params(std::initializer_list<std::pair<const char*, ParamValue>> entries) {
  ParamMap m;
  for (const auto& [k, v] : entries) m.push_back(ParamEntry{k, v});
  sort_params(m);
  return m;
}

inline Node src(const char* name) { return Node::source(name, {}); }

}  // namespace zorbant::testing

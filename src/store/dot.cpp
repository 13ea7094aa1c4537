/*
 * Spells a graph out by appending to one growing string: a header line, a vertex line per node,
 * then the edges. The label helpers are templates, so an owned Node and a node read from the
 * store's table go through the same code and get the same wording. In render a label is first
 * written plain into a scratch string and escaped when it enters the quoted attribute, so a Str
 * value has been quoted once before that escaping.
 */
#include "store/dot.hpp"

#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include "store/float_text.hpp"
#include "store/node_fields.hpp"
#include "store/position_flags.hpp"
#include "store/quoted_text.hpp"

namespace zorbant {

namespace {

template <class Int>
void append_decimal(std::string& out, Int value) {
  // The longest 64-bit decimal, such as -9223372036854775808, takes 20 characters, so the
  // conversion fits and its error code is not looked at.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_value_display(std::string& out, const ValueView& value) {
  switch (value.kind()) {
    case ValueKind::Int: append_decimal(out, value.as_int()); return;
    case ValueKind::Float: append_float_display(out, value.as_float()); return;
    case ValueKind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case ValueKind::Str: out += quote_text(value.as_str()); return;
  }
  // Every case above returns, so only a kind outside the enumeration gets here.
  internal_failure("parameter value of unknown kind");
}

// An empty map gives "{}"; Bool b and Int k give "{b=true, k=1}". value_view brings either form of
// entry to the one type that append_value_display reads.
template <class P>
void append_params_display(std::string& out, const P& params) {
  out.push_back('{');
  bool first = true;
  for (const auto& entry : params) {
    if (!first) out += ", ";
    first = false;
    out += as_text(entry.key);
    out.push_back('=');
    append_value_display(out, value_view(entry.value));
  }
  out.push_back('}');
}

// Cases that break go on to the shared parameter display below; a new kind that has parameters
// must break too, not return.
template <class N>
void append_label(std::string& out, const N& node) {
  switch (node.kind()) {
    case NodeKind::Source: out += "Source "; out += node.name(); break;
    case NodeKind::Op: out += "Op "; out += node.name(); break;
    case NodeKind::Reduction: out += "Reduction "; out += node.name(); break;
    case NodeKind::External: {
      const DescriptorView d = descriptor_view(node.descriptor());
      out += "External ";
      out += d.kind;
      out.push_back(':');
      out += d.content_hash;
      out += " [";
      out += d.framework;
      out.push_back(' ');
      out += d.version;
      out.push_back(']');
      break;
    }
    case NodeKind::Stage:
      // A Stage carries no parameters, so its label never gets a display.
      out += "Stage[";
      append_decimal(out, node.members().size());
      out += " members]";
      return;
    case NodeKind::Exchange: out += "Exchange"; break;
  }
  // Without this test a plain node would read "Op relu {}" instead of "Op relu".
  if (!node.params().empty()) {
    out.push_back(' ');
    append_params_display(out, node.params());
  }
}

// The two characters \" come out as four, \\\": the backslash doubled, then the quote with its own
// backslash.
void append_escaped_label(std::string& out, std::string_view label) {
  // One pass is the two whole-text passes in order: the backslashes that
  // the quote pass inserts are never doubled again.
  for (char c : label) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

std::string render(const TableView& nodes, std::span<const NodeId> outputs) {
  // One flag per node lets the vertex loop test a position instead of searching the outputs for
  // each node.
  const std::vector<bool> marked = position_flags(outputs, nodes.size(), "output mark");

  std::string out;
  // Only a first guess at the size; longer labels just make the string grow.
  out.reserve(32 + nodes.size() * 40);
  out += "digraph zorbant {\n";
  std::string label;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    label.clear();
    append_label(label, nodes[i]);
    out += "  n";
    append_decimal(out, i);
    out += " [label=\"";
    append_escaped_label(out, label);
    out.push_back('"');
    if (marked[i]) out += ", shape=doublecircle";
    out += "];\n";
  }
  // Edges run from input to user, and a repeated input is drawn again: node 5 with inputs 3 and 3
  // prints "n3 -> n5;" twice.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (NodeId input : nodes[i].inputs()) {
      out += "  n";
      append_decimal(out, input);
      out += " -> n";
      append_decimal(out, i);
      out += ";\n";
    }
  }
  out += "}\n";
  return out;
}

}  // namespace

std::string params_display(const ParamMap& params) {
  std::string out;
  append_params_display(out, params);
  return out;
}

std::string dot_label(const Node& node) {
  std::string out;
  append_label(out, node);
  return out;
}

std::string escape_dot_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  append_escaped_label(out, label);
  return out;
}

std::string render_dot(const Store& store) {
  // Only the count and the marks are taken under the lock; the nodes below
  // the count never change, so the text is built without it.
  const Snapshot snapshot = store.snapshot();
  return render(snapshot.nodes, snapshot.outputs);
}

}  // namespace zorbant

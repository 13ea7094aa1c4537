/*
 * Checks the text keys of graph nodes in both directions: writing a key from a node, and parsing
 * an op or red key back into kind, name and parameters. Tables pin the exact bytes, while literal
 * replacement passes act as the reference for escaping and unescaping on random texts. The
 * identity rule, by which a node equals its input, is read several ways over one shared list of
 * near misses: from the key text, from the node's fields, by the saturation engine and by the
 * incremental reducer. Parameter maps mostly go through one sorting helper, because both the keys
 * and the field reading depend on entry order.
 */
#include "optimizer/keys/keys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/incremental/reducer_state.hpp"
#include "optimizer/keys/rule_keys.hpp"
#include "store/store.hpp"

namespace zorbant {
namespace {

// Sorts before returning, so callers may list entries in any order. Cases that need a particular
// order among equal keys build a ParamMap directly instead.
ParamMap params(std::vector<ParamEntry> entries) {
  sort_params(entries);
  return entries;
}
// These four helpers fix the kind of a value as well as its content. I("scalar", 0) and
// F("scalar", 0.0) are therefore different entries, written as i0 and f0000000000000000.
ParamEntry I(std::string k, std::int64_t v) { return {std::move(k), ParamValue::integer(v)}; }
ParamEntry F(std::string k, double v) { return {std::move(k), ParamValue::floating(v)}; }
ParamEntry B(std::string k, bool v) { return {std::move(k), ParamValue::boolean(v)}; }
ParamEntry S(std::string k, std::string v) { return {std::move(k), ParamValue::text(std::move(v))}; }

// The parameter text of a map, as a key writes it after the name: "k=v"
// items joined by ";"; empty for an empty map.
std::string render_params(const ParamMap& map) {
  // The name x needs no escaping and bars inside keys or values are written as %7C, so the second
  // bar can only be the one before the parameters. In "src|x|side=sr" the bars are at 3 and 5, and
  // the text starts at 6.
  const std::string key = operation_key(Node::source("x", map));
  const std::size_t bar = key.find('|', key.find('|') + 1);
  // An empty map writes no second bar at all: the key is just "src|x".
  return bar == std::string::npos ? std::string() : key.substr(bar + 1);
}

// Whether `is_identity_key(operation_key(node))` holds, answered from the
// fields without writing the key: a second reading of the identity rule,
// which must agree with the keys.
template <class N>
bool has_identity_key(const N& node) noexcept {
  // A template, because the tests pass it an owning Node, a draft of one and an entry of a
  // NodeTable. as_text and value_view bring the fields of all three to a common form.
  if (node.kind() != NodeKind::Op) return false;
  const std::optional<std::uint64_t> unit_bits = identity_unit_bits(as_text(node.name()));
  if (!unit_bits) return false;
  const auto& params = node.params();
  // Exactly two entries are required before indexing. Sorted order puts "scalar" before "side", so
  // fixed positions are enough and an extra entry on either side rules the node out.
  if (params.size() != 2) return false;
  const auto& scalar = params[0];
  const auto& side = params[1];
  if (as_text(scalar.key) != kIdentityScalarKey || as_text(side.key) != kIdentitySideKey) return false;
  const ValueView s = value_view(scalar.value);
  const ValueView d = value_view(side.value);
  // Each kind is tested before its value is read. Bits are compared rather than numbers because
  // -0.0 == 0.0 holds for doubles, while their keys differ (f8000000000000000 and
  // f0000000000000000) and only the positive zero is the unit of add.
  return s.kind() == ValueKind::Float && canonical_bits(s.as_float()) == *unit_bits && d.kind() == ValueKind::Str &&
         is_identity_side(d.as_str());
}


// Only the last field varies. An absent value is written as "-", so descriptor(std::nullopt) and
// descriptor("-") share one key, which the table below pins.
PayloadDescriptor descriptor(std::optional<std::string> pre) {
  return PayloadDescriptor{"m", "h", "fw", "1", "io", std::move(pre)};
}

struct KeyCase {
  const char* label;
  Node node;
  std::string key;
};

// Floats are expected as the 16 hex digits of their bits. For 2.5 that is 4004000000000000:
// exponent 0x400 is 1024, less 1023 gives 2 to the power 1, and the fraction 0.25 makes 2 * 1.25.
// Names, entry keys and string values are escaped, but the descriptor fields of an external node
// are copied as they are.
std::vector<KeyCase> key_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"op without params", Node::op("add", {}, {0, 1}), "op|add"},
      {"op with params", Node::op("add", params({S("side", "r"), F("scalar", 0.0)}), {0}),
       "op|add|scalar=f0000000000000000;side=sr"},
      {"source with bar", Node::source("a|b", {}), "src|a%7Cb"},
      {"source with percent", Node::source("50%", {}), "src|50%25"},
      {"source with semicolon and equals", Node::source("x;y=z", {}), "src|x%3By%3Dz"},
      {"escaped entry key and str value", Node::op("o", params({S("a=b", ";")}), {}), "op|o|a%3Db=s%3B"},
      {"empty name", Node::op("", {}, {}), "op|"},
      {"non-ascii copied", Node::source("\xc3\xa9|\xe2\x82\xac", {}), "src|\xc3\xa9%7C\xe2\x82\xac"},
      {"reduction negative int", Node::reduction("sum", params({I("axis", -1)}), {0}), "red|sum|axis=i-1"},
      {"reduction bool", Node::reduction("sum", params({B("keep", true)}), {0}), "red|sum|keep=btrue"},
      {"bool false", Node::source("s", params({B("k", false)})), "src|s|k=bfalse"},
      {"int extremes", Node::source("s", params({I("a", std::numeric_limits<std::int64_t>::min()),
                                                 I("b", std::numeric_limits<std::int64_t>::max()),
                                                 I("c", 0)})),
       "src|s|a=i-9223372036854775808;b=i9223372036854775807;c=i0"},
      {"sorted params", Node::source("s", params({I("b", 1), F("a", 2.5)})),
       "src|s|a=f4004000000000000;b=i1"},
      {"float one and negative zero", Node::source("s", params({F("a", 1.0), F("b", -0.0)})),
       "src|s|a=f3ff0000000000000;b=f8000000000000000"},
      {"every nan one value", Node::source("s", params({F("n", -nan)})), "src|s|n=f7ff8000000000000"},
      {"small float zero padded", Node::source("s", params({F("d", float_from_bits(0xFF))})),
       "src|s|d=f00000000000000ff"},
      {"empty str value", Node::source("s", params({S("e", "")})), "src|s|e=s"},
      {"str with percent sequence", Node::source("s", params({S("p", "%7C")})), "src|s|p=s%257C"},
      {"exchange bare", Node::exchange({}, {}), "exch"},
      {"exchange with params", Node::exchange(params({S("scheme", "hash")}), {0}), "exch|scheme=shash"},
      {"external absent ref", Node::external(descriptor(std::nullopt), {}, {}), "ext|m|h|fw|1|io|-"},
      {"external dash ref", Node::external(descriptor("-"), {}, {}), "ext|m|h|fw|1|io|-"},
      {"external ref and params", Node::external(descriptor("p"), params({I("n", 2)}), {0}),
       "ext|m|h|fw|1|io|p|n=i2"},
      {"external fields verbatim",
       Node::external(PayloadDescriptor{"a|b", "%", ";", "=", "", std::string("")}, {}, {}),
       "ext|a|b|%|;|=||"},
      {"stage member count only",
       Node::stage({0, 1}, {StageMember{"op|a", {}}, StageMember{"op|b", {}}, StageMember{"op|c", {}}}),
       "stage|3"},
      {"stage without members", Node::stage({}, {}), "stage|0"},
  };
}

TEST(OperationKey, Table) {
  for (const KeyCase& c : key_cases()) {
    EXPECT_EQ(operation_key(c.node), c.key) << c.label;
  }
}

// Nodes at and around the identity keys: the four identities and what differs
// from one of them in a single field, value or byte.
std::vector<Node> near_identities() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every node built here has the single input 0, so the tests below must put a source at position
  // 0 first.
  const auto op = [](const char* name, std::vector<ParamEntry> entries) {
    return Node::op(name, params(std::move(entries)), {0});
  };
  // The first four are the identities; a new entry that is one too changes the count of 4 asserted
  // in two tests. The last three carry the parameters of an identity under another node kind, so
  // only the kind check tells them apart.
  return {
      op("add", {F("scalar", 0.0), S("side", "r")}),
      op("add", {F("scalar", 0.0), S("side", "l")}),
      op("mul", {F("scalar", 1.0), S("side", "r")}),
      op("mul", {F("scalar", 1.0), S("side", "l")}),
      op("add", {F("scalar", -0.0), S("side", "r")}),
      op("add", {F("scalar", 1.0), S("side", "r")}),
      op("mul", {F("scalar", 0.0), S("side", "l")}),
      op("mul", {F("scalar", nan), S("side", "l")}),
      op("add", {F("scalar", float_from_bits(1)), S("side", "r")}),
      op("add", {I("scalar", 0), S("side", "r")}),
      op("mul", {I("scalar", 1), S("side", "r")}),
      op("add", {B("scalar", false), S("side", "r")}),
      op("add", {S("scalar", "0.0"), S("side", "r")}),
      op("add", {F("scalar", 0.0), S("side", "R")}),
      op("add", {F("scalar", 0.0), S("side", "")}),
      op("add", {F("scalar", 0.0), S("side", "rl")}),
      op("add", {F("scalar", 0.0), S("side", "r|")}),
      op("add", {F("scalar", 0.0), I("side", 0)}),
      op("add", {F("scalar", 0.0), S("sides", "r")}),
      op("add", {F("scalar", 0.0), S("Side", "r")}),
      op("add", {F("scalar ", 0.0), S("side", "r")}),
      op("add", {F("scalar", 0.0)}),
      op("add", {S("side", "r")}),
      op("add", {F("scalar", 0.0), S("side", "r"), I("z", 0)}),
      op("add", {F("a", 0.0), F("scalar", 0.0), S("side", "r")}),
      op("add", {F("scalar", 0.0), F("scalar", 0.0)}),
      op("add", {}),
      op("Add", {F("scalar", 0.0), S("side", "r")}),
      op("add ", {F("scalar", 0.0), S("side", "r")}),
      op("sub", {F("scalar", 0.0), S("side", "r")}),
      op("maximum", {F("scalar", 1.0), S("side", "l")}),
      Node::reduction("add", params({F("scalar", 0.0), S("side", "r")}), {0}),
      Node::source("mul", params({F("scalar", 1.0), S("side", "l")})),
      Node::exchange(params({F("scalar", 0.0), S("side", "r")}), {0}),
  };
}

// Compares the field reading with the key reading, once on the node itself and once on its draft.
TEST(HasIdentityKey, AgreesWithTheIdentityKeysAroundThem) {
  int identities = 0;
  for (const Node& node : near_identities()) {
    const std::string key = operation_key(node);
    EXPECT_EQ(has_identity_key(node), is_identity_key(key)) << key;
    DraftBuffer draft;
    EXPECT_EQ(has_identity_key(draft.of(node)), is_identity_key(key)) << key;
    identities += is_identity_key(key) ? 1 : 0;
  }
  // Agreement alone would also hold if both readings answered false for everything, so the number
  // of identities is pinned as well.
  EXPECT_EQ(identities, 4);
}

TEST(HasIdentityKey, ReadsATablesNodesInPlace) {
  NodeTable table;
  DraftBuffer draft;
  // The source takes position 0, which the nodes interned next name as their input.
  ASSERT_EQ(table.intern(draft.of(Node::source("x", {}))).value(), 0u);
  for (const Node& node : near_identities()) {
    const std::uint64_t pos = table.intern(draft.of(node)).value();
    EXPECT_EQ(has_identity_key(table[pos]), is_identity_key(operation_key(node))) << operation_key(node);
  }
}

// The identity rule has three readers: the keys (`is_identity_key`), the
// saturation engine's rules built from them, and the incremental reducer's
// fold, which reads the rule's parts as text ids. On every near miss all
// three agree on which nodes equal their input.
TEST(IdentityRule, KeysEngineAndReducerAgree) {
  // One engine serves all nodes, whereas the store and the reducer are made afresh for each, so
  // that the source is always 0 and the node under test always 1.
  const SaturationEngine engine;
  int identities = 0;
  for (const Node& node : near_identities()) {
    const std::string key = operation_key(node);
    const bool by_key = is_identity_key(key);
    identities += by_key ? 1 : 0;

    KeyedGraph g;
    g.nodes.push_back(KeyedNode{"src|x", {}, true});
    // Anything but an op is marked as boundary, matching how the reduction, source and exchange
    // near misses differ from the identities.
    g.nodes.push_back(KeyedNode{key, std::vector<std::uint64_t>(node.inputs().begin(), node.inputs().end()),
                                !node.is_op()});
    g.outputs = {1};
    const KeyedGraph merged = engine.run(g);
    // The graph's output is the node at 1. If the engine merges it with its input, the output
    // becomes 0; otherwise the comparison is false.
    EXPECT_EQ(merged.outputs == std::vector<std::uint64_t>{0}, by_key) << key;

    Store store;
    ASSERT_EQ(store.intern(Node::source("x", {})).value(), 0u);
    ASSERT_EQ(store.intern(node).value(), 1u);
    ReducerState reducer;
    ASSERT_TRUE(reducer.step(store).has_value());
    // The reducer shows the same merge through its remap: both stored positions lead to one
    // reduced position. The step has to succeed before the remap is read.
    EXPECT_EQ(reducer.remap()[1] == reducer.remap()[0], by_key) << key;
  }
  EXPECT_EQ(identities, 4);
}

struct TokenCase {
  const char* text;
  const char* kind;
  const char* name;
  ParamMap params;
};

// Items are split at the raw separators before unescaping: "k%3D=s%3B%25" gives key "k=" and value
// ";%". Floats take one to sixteen hex digits in either case with an optional plus, so fFF is the
// bits 0xFF. Entries come back sorted by key, with equal keys in text order, hence k=2 before k=1.
// The all-ones float is a NaN, so the comparison of params cannot be plain floating equality.
TEST(ParseMemberToken, Accepts) {
  const std::vector<TokenCase> cases = {
      {"op|add", "op", "add", {}},
      {"op|", "op", "", {}},
      {"op|x|", "op", "x", {}},
      {"red|sum|axis=i-1", "red", "sum", params({I("axis", -1)})},
      {"op|m|k=fFF", "op", "m", params({F("k", float_from_bits(0xFF))})},
      {"op|m|k=f+0ff", "op", "m", params({F("k", float_from_bits(0xFF))})},
      {"op|m|k=fffffffffffffffff", "op", "m", params({F("k", float_from_bits(~0ULL))})},
      {"op|m|k=i+7", "op", "m", params({I("k", 7)})},
      {"op|m|k=i-9223372036854775808", "op", "m", params({I("k", std::numeric_limits<std::int64_t>::min())})},
      {"op|a%7Cb|k%3D=s%3B%25", "op", "a|b", params({S("k=", ";%")})},
      {"op|m|k=s", "op", "m", params({S("k", "")})},
      {"op|m|k=s|x", "op", "m", params({S("k", "|x")})},
      {"op|m|b=bfalse;a=btrue", "op", "m", params({B("a", true), B("b", false)})},
      {"op|m|=s;=i1", "op", "m", ParamMap{S("", ""), I("", 1)}},
      {"op|m|k=i2;k=i1", "op", "m", ParamMap{I("k", 2), I("k", 1)}},
  };
  for (const TokenCase& c : cases) {
    const auto token = parse_member_token(c.text);
    ASSERT_TRUE(token.has_value()) << c.text;
    EXPECT_EQ(token->kind, c.kind) << c.text;
    EXPECT_EQ(token->name, c.name) << c.text;
    EXPECT_EQ(token->params, c.params) << c.text;
  }
}

// Covers kinds other than op and red, items without "=" or a known tag, and empty items, as after
// a trailing ";". Two numbers are just out of range: 9223372036854775808 is one above the largest
// int64, and f10000000000000000 has seventeen hex digits.
TEST(ParseMemberToken, Rejects) {
  for (const char* text : {"op", "", "src|x", "OP|x", "reduction|x", "op|x|k", "op|x|k=", "op|x|k=x1",
                           "op|x|k=i", "op|x|k=f-1", "op|x|a=i1;", "op|x|a=i1|b=i2", "op|x|k=f",
                           "op|x|k=f+", "op|x|k=f10000000000000000", "op|x|k=fg", "op|x|k=f0x1",
                           "op|x|k=i9223372036854775808", "op|x|k=i+-1", "op|x|k=i--1", "op|x|k=i1.0",
                           "op|x|k=bTrue", "op|x|k=b", "op|x|k=i1;;b=i2", "op|x|;", "op|x|k=\xc3\xa9"}) {
    EXPECT_FALSE(parse_member_token(text).has_value()) << text;
  }
}

// Empty text means no items, not one empty item; an empty item, as in "op|x|;", is refused.
TEST(ParseParams, EmptyTextIsEmptyMap) {
  const auto map = parse_params("");
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(map->empty());
}

// The four ordered replacement passes, written out literally, as the
// reference for the one-pass implementation.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // Scans left to right and never looks again at what it has put out. `from` must not be empty: an
  // empty match would leave i where it is and the loop would not end.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, from.size(), from) == 0) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}
std::string reference_escape(std::string s) {
  // The percent sign has to go first. Done last, it would escape the signs the other passes add,
  // turning ";" into "%3B" and then "%253B".
  s = replace_all(s, "%", "%25");
  s = replace_all(s, ";", "%3B");
  s = replace_all(s, "=", "%3D");
  return replace_all(s, "|", "%7C");
}
std::string reference_unescape(std::string s) {
  s = replace_all(s, "%7C", "|");
  s = replace_all(s, "%3D", "=");
  s = replace_all(s, "%3B", ";");
  // The percent sign comes last here, so that "%257C" gives "%7C". Decoded first, it would make a
  // "%7C" that a later pass turns into "|".
  return replace_all(s, "%25", "%");
}

TEST(Escaping, MatchesOrderedPassesOnRandomTexts) {
  // An alphabet dense in the characters the passes react to, so that
  // overlapping and adjacent sequences come up often.
  const std::string alphabet = "%;=|7C3DB25c";
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t len = rng() % 10;
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    EXPECT_EQ(escape_key_text(text), reference_escape(text)) << text;
    EXPECT_EQ(unescape_key_text(text), reference_unescape(text)) << text;
    // The round trip is checked in this direction only, since unescaping loses information: "|"
    // and "%7C" both become "|".
    EXPECT_EQ(unescape_key_text(escape_key_text(text)), text) << text;
  }
}

TEST(Escaping, Table) {
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"", ""}, {"plain", "plain"}, {"%", "%25"}, {";", "%3B"}, {"=", "%3D"}, {"|", "%7C"},
      {"%7C", "%257C"}, {"a|b;c=d%e", "a%7Cb%3Bc%3Dd%25e"}};
  for (const auto& [text, escaped] : escapes) EXPECT_EQ(escape_key_text(text), escaped) << text;
  // Only the four upper-case sequences are decoded. Lower-case hex, cut-off sequences and codes of
  // other characters such as "%41" stay as they are, and in "%%7C" the first sign is kept while
  // the rest becomes "|".
  const std::vector<std::pair<std::string, std::string>> unescapes = {
      {"%7c", "%7c"}, {"%", "%"}, {"%2", "%2"}, {"%257C", "%7C"}, {"%%7C", "%|"}, {"%3d%3D", "%3d="},
      {"%41", "%41"}};
  for (const auto& [text, plain] : unescapes) EXPECT_EQ(unescape_key_text(text), plain) << text;
}

TEST(OperationKey, RoundTripsThroughMemberToken) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Holds each value kind together with the awkward cases: separators inside key and value, a
  // negative NaN, negative zero, and an entry whose key and value are both empty.
  const ParamMap map = params({S("a;b", "x|y=%"), I("i", -42), F("f", -nan), F("z", -0.0), B("t", true),
                               S("", "")});
  for (const Node& node : {Node::op("we|ird;na=me%", map, {0}), Node::reduction("r", map, {}),
                           Node::op("", {}, {})}) {
    const auto token = parse_member_token(operation_key(node));
    ASSERT_TRUE(token.has_value()) << operation_key(node);
    EXPECT_EQ(token->kind, node.kind() == NodeKind::Op ? "op" : "red");
    EXPECT_EQ(token->name, node.name());
    EXPECT_EQ(token->params, node.params());
  }
  // A NaN comes back with the canonical bits, whatever its payload was.
  const auto token = parse_member_token(operation_key(Node::op("o", params({F("n", -nan)}), {})));
  ASSERT_TRUE(token.has_value());
  // Compares bits because a NaN is unequal to itself, and because any other NaN would hide a
  // changed payload.
  EXPECT_EQ(float_bits(token->params[0].value.as_float()), 0x7FF8000000000000ULL);
}

TEST(RenderParams, EmptyMapIsEmptyText) {
  EXPECT_EQ(render_params({}), "");
  // The entries are given in the other order, so this also shows the sorting.
  EXPECT_EQ(render_params(params({S("side", "r"), F("scalar", 1.0)})), "scalar=f3ff0000000000000;side=sr");
}

}  // namespace
}  // namespace zorbant

/*
 * Checks the DOT text written for a store, from its smallest piece up to the whole. Floats come
 * first, against a table and by random round trip, then the label of a single node, then label
 * escaping, and last the full graph. Labels are compared before escaping and the rendered graph
 * after it, so the same quote looks different in the two groups of tests. The whole-text tests
 * intern nodes into a fresh store, inputs before their users, mark outputs and compare the exact
 * output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "store/dot.hpp"
#include "store/float_text.hpp"
#include "store/store.hpp"

namespace zorbant {
namespace {

// Sorts after building, so a case may list its entries in any order: the one that gives mode
// before factor still expects factor first.
ParamMap params(std::initializer_list<ParamEntry> entries) {
  ParamMap m(entries);
  sort_params(m);
  return m;
}

ParamEntry entry(std::string key, ParamValue value) { return ParamEntry{std::move(key), std::move(value)}; }

// Only the preprocessing reference varies, because the cases check that the label is the same with
// and without it. The "io" field does not appear in the label either.
PayloadDescriptor descriptor(std::optional<std::string> preprocessing_ref = std::nullopt) {
  return PayloadDescriptor{"m", "h", "fw", "1", "io", std::move(preprocessing_ref)};
}

// ------------------------------------------------------------ float display

struct FloatCase {
  double value;
  std::string text;
};

class FloatDisplay : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatDisplay, WritesShortestPositionalText) { EXPECT_EQ(float_display(GetParam().value), GetParam().text); }

// Digits past the shortest that read back are zeros, not the exact value: 2^64 is
// 18446744073709551616 but is written 18446744073709552000. Negative zero keeps its sign, while a
// NaN loses both sign and payload.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatDisplay,
    ::testing::Values(
        FloatCase{1.0, "1"}, FloatCase{2.0, "2"}, FloatCase{-3.0, "-3"}, FloatCase{0.5, "0.5"},
        FloatCase{0.1, "0.1"}, FloatCase{-1.5, "-1.5"}, FloatCase{123.456, "123.456"},
        FloatCase{1.0 / 3.0, "0.3333333333333333"}, FloatCase{100.0, "100"},
        FloatCase{1e16, "10000000000000000"}, FloatCase{1e21, "1000000000000000000000"},
        FloatCase{1e22, "10000000000000000000000"}, FloatCase{1e23, "100000000000000000000000"},
        FloatCase{18446744073709551616.0, "18446744073709552000"}, FloatCase{1e-7, "0.0000001"},
        FloatCase{-2.5e-5, "-0.000025"}, FloatCase{0.0, "0"}, FloatCase{-0.0, "-0"},
        FloatCase{std::numeric_limits<double>::infinity(), "inf"},
        FloatCase{-std::numeric_limits<double>::infinity(), "-inf"},
        FloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
        FloatCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        FloatCase{float_from_bits(0x7FF0000000000001ULL), "NaN"},
        FloatCase{5e-324, "0." + std::string(323, '0') + "5"},
        FloatCase{std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')}),
    [](const ::testing::TestParamInfo<FloatCase>& info) {
      // The index keeps the names unique, as GoogleTest requires: three cases share the text
      // "NaN".
      std::string name = std::to_string(info.index) + "_";
      // Cuts the longest texts, which run past 300 characters.
      for (char c : info.param.text.substr(0, 24)) {
        // Test names may hold only letters, digits and underscores, so case 5, "-1.5", becomes
        // 5_m1p5.
        name += c == '-' ? 'm' : c == '.' ? 'p' : c;
      }
      return name;
    });

TEST(FloatDisplay, ReadsBackAsTheSameValueAndNeverUsesAnExponent) {
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261215);
  int checked = 0;
  while (checked < 20000) {
    // Random bits rather than random numbers spread the values over the whole exponent range, very
    // large and very small alike.
    const double value = float_from_bits(rng());
    // Infinities and NaNs are written with letters, which the character check below would reject.
    // They are skipped before counting, so 20000 finite values are still checked.
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::string text = float_display(value);
    ASSERT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
    // Comparing bits also tells -0 from 0, which == would treat as equal.
    ASSERT_EQ(float_bits(std::strtod(text.c_str(), nullptr)), float_bits(value)) << text;
  }
}

// ------------------------------------------------------------ labels

struct LabelCase {
  const char* what;
  Node node;
  // The text before DOT escaping, so quotes around text values stand here without the backslash
  // that the rendered graph adds.
  std::string label;
};

std::vector<LabelCase> label_cases() {
  return {
      {"source", Node::source("x", {}), "Source x"},
      {"source_params", Node::source("x", params({entry("n", ParamValue::integer(2))})), "Source x {n=2}"},
      {"source_empty_name", Node::source("", {}), "Source "},
      {"op", Node::op("add", {}, {}), "Op add"},
      {"op_negative_int", Node::op("neg", params({entry("k", ParamValue::integer(-3))}), {}), "Op neg {k=-3}"},
      {"op_integral_float", Node::op("neg", params({entry("k", ParamValue::floating(1.0))}), {}), "Op neg {k=1}"},
      {"op_bool", Node::op("neg", params({entry("k", ParamValue::boolean(true))}), {}), "Op neg {k=true}"},
      {"op_false", Node::op("neg", params({entry("k", ParamValue::boolean(false))}), {}), "Op neg {k=false}"},
      {"op_int_extremes",
       Node::op("f",
                params({entry("a", ParamValue::integer(std::numeric_limits<std::int64_t>::min())),
                        entry("b", ParamValue::integer(std::numeric_limits<std::int64_t>::max()))}),
                {}),
       "Op f {a=-9223372036854775808, b=9223372036854775807}"},
      {"op_params_in_map_order",
       Node::op("scale",
                params({entry("mode", ParamValue::text("fast")), entry("factor", ParamValue::floating(2.0))}), {}),
       "Op scale {factor=2, mode=\"fast\"}"},
      {"keys_unescaped_values_quoted",
       Node::op("f", params({entry("a=b \"c\"", ParamValue::text("x\"y\\z\n\xc2\xa0"))}), {}),
       "Op f {a=b \"c\"=\"x\\\"y\\\\z\\n\\u{a0}\"}"},
      {"reduction", Node::reduction("sum", {}, {}), "Reduction sum"},
      {"reduction_params", Node::reduction("sum", params({entry("axis", ParamValue::integer(-1))}), {}),
       "Reduction sum {axis=-1}"},
      {"external", Node::external(descriptor(), {}, {}), "External m:h [fw 1]"},
      {"external_ref_not_shown", Node::external(descriptor("p"), {}, {}), "External m:h [fw 1]"},
      {"external_params", Node::external(descriptor(), params({entry("n", ParamValue::integer(2))}), {}),
       "External m:h [fw 1] {n=2}"},
      {"stage_one_member", Node::stage({}, {StageMember{"op|f", {}}}), "Stage[1 members]"},
      {"stage_three_members",
       Node::stage({}, {StageMember{"op|f", {}}, StageMember{"op|g", {}}, StageMember{"op|h", {}}}),
       "Stage[3 members]"},
      {"stage_no_members", Node::stage({}, {}), "Stage[0 members]"},
      {"exchange", Node::exchange({}, {}), "Exchange"},
      {"exchange_params", Node::exchange(params({entry("scheme", ParamValue::text("hash"))}), {}),
       "Exchange {scheme=\"hash\"}"},
  };
}

class DotLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(DotLabel, LabelsEveryKind) { EXPECT_EQ(dot_label(GetParam().node), GetParam().label); }

// Each case's `what` becomes its test name, so it must be unique and free of spaces and
// punctuation other than underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, DotLabel, ::testing::ValuesIn(label_cases()),
                         [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.what); });

// The order matters: with quotes escaped first, the backslash pass would turn a lone quote into
// two backslashes and a bare quote, which ends the DOT string early.
TEST(DotLabel, EscapesBackslashesThenQuotes) {
  EXPECT_EQ(escape_dot_label("Source a\"b\\c"), "Source a\\\"b\\\\c");
  // The backslash the quote pass inserts is not doubled again.
  EXPECT_EQ(escape_dot_label("\\\""), "\\\\\\\"");
  // Nothing else changes, a line feed included.
  EXPECT_EQ(escape_dot_label("a\nb\t{}<>|\xc3\xa9"), "a\nb\t{}<>|\xc3\xa9");
}

// A node without parameters has no braces in its label ("Op add"), so the label cannot simply
// append this text.
TEST(ParamsDisplay, EmptyMapIsBraces) { EXPECT_EQ(params_display({}), "{}"); }

// ------------------------------------------------------------ whole text

TEST(RenderDot, EmptyStoreIsTwoLines) {
  Store s;
  EXPECT_EQ(render_dot(s), "digraph zorbant {\n}\n");
}

TEST(RenderDot, SevenLineExample) {
  Store s;
  // Ids count up from 0 in order of interning, and later nodes name their inputs by these ids.
  ASSERT_EQ(*s.intern(Node::source("x", {})), 0u);
  // Taking node 0 twice must give two equal edge lines; they are not merged into one.
  ASSERT_EQ(*s.intern(Node::op("add", {}, {0, 0})), 1u);
  ASSERT_EQ(*s.intern(Node::op(
                "scale", params({entry("factor", ParamValue::floating(2.0)), entry("mode", ParamValue::text("fast"))}),
                {1})),
            2u);
  ASSERT_TRUE(s.mark_output(2));
  EXPECT_EQ(render_dot(s),
            "digraph zorbant {\n"
            "  n0 [label=\"Source x\"];\n"
            "  n1 [label=\"Op add\"];\n"
            "  n2 [label=\"Op scale {factor=2, mode=\\\"fast\\\"}\", shape=doublecircle];\n"
            "  n0 -> n1;\n"
            "  n0 -> n1;\n"
            "  n1 -> n2;\n"
            "}\n");
}

TEST(RenderDot, MarksEdgesAndEscapedLabels) {
  Store s;
  s.intern(Node::source("a\"b\\c", {}));          // 0
  // The line feed is expected unchanged inside the quoted label, so this node's statement spans
  // two lines of output.
  s.intern(Node::source("line\nfeed", {}));       // 1
  s.intern(Node::op("nullary", {}, {}));          // 2
  // Inputs are given as 1, 0 to show that edges follow input order, not id order: n1 -> n3 comes
  // before n0 -> n3.
  s.intern(Node::exchange({}, {1, 0}));           // 3
  s.intern(Node::stage({3, 3}, {StageMember{"op|f", {}}}));  // 4
  // Marked in the order 4, 0, yet the nodes are still written by ascending id.
  ASSERT_TRUE(s.mark_output(4));
  ASSERT_TRUE(s.mark_output(0));
  EXPECT_EQ(render_dot(s),
            "digraph zorbant {\n"
            "  n0 [label=\"Source a\\\"b\\\\c\", shape=doublecircle];\n"
            "  n1 [label=\"Source line\nfeed\"];\n"
            "  n2 [label=\"Op nullary\"];\n"
            "  n3 [label=\"Exchange\"];\n"
            "  n4 [label=\"Stage[1 members]\", shape=doublecircle];\n"
            "  n1 -> n3;\n"
            "  n0 -> n3;\n"
            "  n3 -> n4;\n"
            "  n3 -> n4;\n"
            "}\n");
}

TEST(RenderDot, FailsOnPoisonedStore) {
  Store s;
  s.intern(Node::source("x", {}));
  // An InternalError thrown inside the callback reaches the caller and leaves the store poisoned,
  // which sets up the check below.
  EXPECT_THROW(s.read_locked([](auto, auto) -> int { throw InternalError("broken invariant"); }), InternalError);
  // Caught by hand rather than with EXPECT_THROW, because the message is checked too.
  try {
    render_dot(s);
    ADD_FAILURE() << "rendering a poisoned store succeeded";
  } catch (const InternalError& e) {
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this text; whatever follows it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("zorbant-core store mutex poisoned", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace zorbant

#include "optimizer/egraph/egraph.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <algorithm>
#include <random>
#include <vector>

#include "base/errors.hpp"
#include "optimizer/egraph/hash_cons.hpp"
#include "optimizer/egraph/pattern.hpp"
#include "optimizer/egraph/rewrite.hpp"
#include "optimizer/egraph/runner.hpp"

namespace zorbant::egraph {
namespace {

std::vector<Rewrite> compile_all(std::initializer_list<std::array<const char*, 3>> specs) {
  std::vector<Rewrite> rules;
  for (const auto& [name, left, right] : specs) {
    auto rule = Rewrite::compile(name, left, right);
    EXPECT_TRUE(rule.has_value()) << name << ": " << (rule ? "" : rule.error().message);
    if (rule) rules.push_back(std::move(*rule));
  }
  return rules;
}

// Random look-ups, insertions and deletions of ids below `universe`, each
// checked against `reference` (id -> hash), then a look-up of every id left.
template <class HashOf>
void exercise_against(HashCons& table, std::map<ENodeId, std::uint64_t>& reference, const HashOf& hash_of,
                      std::mt19937_64& rng, int steps, std::size_t universe) {
  for (int step = 0; step < steps; ++step) {
    const auto id = static_cast<ENodeId>(rng() % universe);
    const std::uint64_t h = hash_of(id);
    const ENodeId found = table.find(h, [id](ENodeId other) { return other == id; });
    ASSERT_EQ(found != kNone, reference.count(id) == 1) << step;
    if (found == kNone) {
      table.insert(id, h);
      reference[id] = h;
    } else if (rng() % 2 == 0) {
      table.erase(id, h);
      reference.erase(id);
    }
    ASSERT_EQ(table.size(), reference.size());
  }
  for (const auto& [id, h] : reference) {
    const ENodeId want = id;
    EXPECT_EQ(table.find(h, [want](ENodeId other) { return other == want; }), id);
  }
}

// The table against a plain map, with hashes drawn from few values so that
// long probe runs, wrap-around and backward-shift deletion all happen; grown
// from its smallest size, and reserved to capacities that are no power of
// two.
class HashConsReserved : public testing::TestWithParam<std::size_t> {};

TEST_P(HashConsReserved, AgreesWithAReferenceUnderHeavyCollisions) {
  std::mt19937_64 rng(7);
  HashCons table;
  table.reserve(GetParam());
  std::map<ENodeId, std::uint64_t> reference;  // id -> hash
  const auto hash_of = [](ENodeId id) {
    // Few distinct top bits, and some ids share one full hash.
    return (static_cast<std::uint64_t>(id % 13) * 0x1357'9BDF'0000'0000ULL) | (id % 3);
  };
  exercise_against(table, reference, hash_of, rng, 20000, 500);
}

INSTANTIATE_TEST_SUITE_P(HashCons, HashConsReserved, testing::Values(0, 100, 377, 600));

// Filling an empty table at once must leave one that the ordinary look-up,
// insertion and deletion work on: hashes crowded at both ends of the range,
// so that runs wrap round the end, enough entries to be dealt into several
// groups, and refused when two entries are equal, after which the table is
// empty and can be filled again.
TEST(HashCons, FillsAtOnceAsInsertingOneByOneWould) {
  for (const std::size_t count : {1, 2, 50, 377, 1000, 5000, 20000}) {
    std::mt19937_64 rng(count);
    const auto hash_of = [](ENodeId id) {
      const std::uint64_t top = id % 4 == 0 ? 0xFFFF'FFFFULL - id % 7 : (id % 4 == 1 ? id % 5 : id * 0x9E37'79B9ULL);
      return top << 32 | id;
    };
    std::vector<std::uint64_t> entries;
    for (ENodeId id = 0; id < count; ++id) entries.push_back(hash_of(id) >> 32 << 32 | id);
    std::vector<std::uint64_t> scratch(count);
    // Entries are only compared when their hash bits agree.
    std::set<std::uint64_t> tags;
    for (const std::uint64_t e : entries) tags.insert(e >> 32);
    HashCons refused;
    const bool filled = refused.fill_distinct(entries, scratch, [](ENodeId, ENodeId) { return true; }, nullptr);
    EXPECT_EQ(filled, tags.size() == count) << count;
    EXPECT_EQ(refused.size(), filled ? count : 0u) << count;
    if (!filled) {
      for (ENodeId id = 0; id < count; ++id) {
        EXPECT_EQ(refused.find(hash_of(id), [](ENodeId) { return true; }), kNone) << count;
      }
    }

    HashCons table;
    HashCons& fresh = filled ? table : refused;
    ASSERT_TRUE(fresh.fill_distinct(entries, scratch, [](ENodeId, ENodeId) { return false; }, nullptr));
    std::map<ENodeId, std::uint64_t> reference;
    for (ENodeId id = 0; id < count; ++id) reference[id] = hash_of(id);
    ASSERT_EQ(fresh.size(), count);
    SCOPED_TRACE(count);
    exercise_against(fresh, reference, hash_of, rng, 4000, count + 20);
  }
}

// What the prefetching stages fetch must be what a look-up then reads: the
// first id stored under the probe's hash bits, or none when the run ends
// first. Crowded hashes, so that runs are long and tags repeat.
TEST(HashCons, FirstCandidateIsTheFirstIdALookUpCompares) {
  std::mt19937_64 rng(11);
  HashCons table;
  const auto hash_of = [](ENodeId id) { return (static_cast<std::uint64_t>(id % 17) * 0x0F0F'0F0F'0000'0000ULL) | id; };
  for (ENodeId id = 0; id < 300; id += 1 + rng() % 3) table.insert(id, hash_of(id));
  for (ENodeId probe = 0; probe < 400; ++probe) {
    ENodeId first = kNone;
    table.find(hash_of(probe), [&first](ENodeId id) {
      if (first == kNone) first = id;
      return false;
    });
    EXPECT_EQ(table.first_candidate(hash_of(probe)), first) << probe;
  }
}

// Once everything but the nodes and classes is released, a reader keeps one
// word per class in the root's record: unset at first, then what it set,
// while the classes, symbols and children read as before.
TEST(EGraph, ClassWordsAfterReleaseStartUnsetAndKeepWhatIsSet) {
  std::mt19937_64 rng(3);
  EGraph g;
  std::vector<ClassId> cls;
  for (int i = 0; i < 200; ++i) {
    std::vector<ClassId> kids;
    for (std::size_t k = i < 5 ? 0 : rng() % 3; k > 0; --k) kids.push_back(cls[rng() % cls.size()]);
    cls.push_back(g.add(std::string(1, static_cast<char>('a' + rng() % 4)), kids));
  }
  for (int m = 0; m < 40; ++m) g.merge(cls[rng() % cls.size()], cls[rng() % cls.size()]);
  g.rebuild();
  std::vector<ClassId> roots;
  std::vector<SymbolId> symbols;
  std::vector<std::vector<ClassId>> children;
  for (ENodeId n = 0; n < g.node_count(); ++n) {
    roots.push_back(g.find(n));
    symbols.push_back(g.symbol(n));
    children.emplace_back(g.children(n).begin(), g.children(n).end());
  }
  g.release_all_but_nodes_and_classes();
  for (ENodeId n = 0; n < g.node_count(); ++n) EXPECT_EQ(g.class_word(g.find(n)), kNone) << n;
  const std::uint32_t largest = (std::uint32_t{1} << 31) - 1;
  for (ENodeId n = 0; n < g.node_count(); ++n) {
    if (g.find(n) == n) g.set_class_word(n, n % 2 == 0 ? n : largest - n);
  }
  for (ENodeId n = 0; n < g.node_count(); ++n) {
    const ClassId root = g.find(n);
    EXPECT_EQ(root, roots[n]) << n;
    EXPECT_EQ(g.class_word(root), root % 2 == 0 ? root : largest - root) << n;
    EXPECT_EQ(g.symbol(n), symbols[n]) << n;
    EXPECT_EQ(std::vector<ClassId>(g.children(n).begin(), g.children(n).end()), children[n]) << n;
  }
  // The child array handed over still holds every e-node's children at its
  // slots, while classes, words and symbols stay readable.
  const std::vector<ClassId> slots = g.take_child_array();
  for (ENodeId n = 0; n < g.node_count(); ++n) {
    const auto range = g.child_slots(n);
    ASSERT_LE(range.begin, range.end);
    ASSERT_LE(range.end, slots.size());
    EXPECT_EQ(std::vector<ClassId>(slots.begin() + range.begin, slots.begin() + range.end), children[n]) << n;
    EXPECT_EQ(g.find(n), roots[n]) << n;
    EXPECT_EQ(g.symbol(n), symbols[n]) << n;
  }
}

TEST(EGraph, HashConsesEqualNodes) {
  EGraph g;
  const ClassId a = g.add("a", {});
  const ClassId b = g.add("b", {});
  const ClassId ab = g.add("f", std::vector<ClassId>{a, b});
  EXPECT_EQ(g.add("a", {}), a);
  EXPECT_EQ(g.add("f", std::vector<ClassId>{a, b}), ab);
  EXPECT_NE(g.add("f", std::vector<ClassId>{b, a}), ab);          // order counts
  EXPECT_NE(g.add("f", std::vector<ClassId>{a, b, a}), ab);       // arity counts
  EXPECT_NE(g.add("f|x", std::vector<ClassId>{a, b}), ab);        // the whole symbol counts
  EXPECT_NE(g.add("", std::vector<ClassId>{a, b}), ab);           // any text is a symbol
  EXPECT_EQ(g.node_count(), 7u);
  EXPECT_EQ(g.lookup(*g.find_symbol("f"), std::vector<ClassId>{a, b}), ab);
  EXPECT_FALSE(g.lookup(*g.find_symbol("f"), std::vector<ClassId>{b, b}).has_value());
}

TEST(EGraph, RebuildRestoresCongruenceThroughSeveralLevels) {
  EGraph g;
  const ClassId x = g.add("x", {});
  const ClassId y = g.add("y", {});
  const ClassId fx = g.add("f", std::vector<ClassId>{x});
  const ClassId fy = g.add("f", std::vector<ClassId>{y});
  const ClassId gfx = g.add("g", std::vector<ClassId>{fx, x});
  const ClassId gfy = g.add("g", std::vector<ClassId>{fy, y});
  const ClassId hx = g.add("h", std::vector<ClassId>{x});
  EXPECT_TRUE(g.merge(x, y));
  EXPECT_FALSE(g.merge(y, x));
  EXPECT_FALSE(g.is_clean());
  g.rebuild();
  EXPECT_TRUE(g.is_clean());
  EXPECT_EQ(g.find(fx), g.find(fy));
  EXPECT_EQ(g.find(gfx), g.find(gfy));
  EXPECT_NE(g.find(hx), g.find(fx));
  EXPECT_EQ(g.class_count(), 4u);  // {x,y} {fx,fy} {gfx,gfy} {hx}
  // Adding after the merge finds the merged e-node.
  EXPECT_EQ(g.find(g.add("f", std::vector<ClassId>{y})), g.find(fx));
}

// A merge that absorbs a class nothing uses leaves no user to repair, yet
// the e-graph is not clean until rebuilt, and an e-node added meanwhile
// under the absorbed id is entered under its class, congruent to an
// existing e-node where it should be.
TEST(EGraph, MergingClassesWithoutUsesKeepsTheGraphUnrebuilt) {
  struct Case {
    const char* name;
    bool first_has_user;   // f(a) exists before the merge
    bool second_has_user;  // f(b) exists before the merge
  };
  for (const Case& c : {Case{"neither used", false, false}, Case{"first used", true, false},
                        Case{"second used", false, true}, Case{"both used", true, true}}) {
    SCOPED_TRACE(c.name);
    EGraph g;
    const ClassId a = g.add("a", {});
    const ClassId b = g.add("b", {});
    if (c.first_has_user) g.add("f", std::vector<ClassId>{a});
    if (c.second_has_user) g.add("f", std::vector<ClassId>{b});
    ASSERT_TRUE(g.is_clean());
    EXPECT_TRUE(g.merge(a, b));
    EXPECT_FALSE(g.is_clean());
    // Added under whichever id was absorbed: the e-node names the class.
    const ClassId fa = g.add("f", std::vector<ClassId>{a});
    const ClassId fb = g.add("f", std::vector<ClassId>{b});
    EXPECT_EQ(g.find(fa), g.find(fb));
    g.rebuild();
    EXPECT_TRUE(g.is_clean());
    EXPECT_EQ(g.find(a), g.find(b));
    EXPECT_EQ(g.find(fa), g.find(fb));
    // {a,b} and one class of f over it, however many f e-nodes there were.
    EXPECT_EQ(g.class_count(), std::size_t{2});
  }
}

// Random e-graphs with random merges in batches, checked against a naive
// congruence closure: merge any two e-nodes with equal symbols and equal
// child classes until nothing changes.
TEST(EGraph, RebuildMatchesNaiveCongruenceClosure) {
  std::mt19937_64 rng(1234);
  for (int round = 0; round < 300; ++round) {
    EGraph g;
    struct Term {
      std::string op;
      std::vector<std::size_t> kids;
    };
    std::vector<Term> terms;
    std::vector<ClassId> cls;
    const std::size_t n = 4 + rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      Term t{std::string(1, static_cast<char>('a' + rng() % 3)), {}};
      const std::size_t arity = i < 3 ? 0 : rng() % 3;
      for (std::size_t k = 0; k < arity; ++k) t.kids.push_back(rng() % i);
      std::vector<ClassId> kids;
      for (const std::size_t kid : t.kids) kids.push_back(cls[kid]);
      cls.push_back(g.add(t.op, kids));
      terms.push_back(std::move(t));
    }
    std::vector<std::size_t> naive(n);
    for (std::size_t i = 0; i < n; ++i) naive[i] = i;
    const auto root = [&naive](std::size_t i) {
      while (naive[i] != i) i = naive[i];
      return i;
    };
    const std::size_t batches = 1 + rng() % 3;
    for (std::size_t b = 0; b < batches; ++b) {
      for (std::size_t m = rng() % 4; m > 0; --m) {
        const std::size_t i = rng() % n, j = rng() % n;
        g.merge(cls[i], cls[j]);
        naive[root(i)] = root(j);
      }
      g.rebuild();
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (root(i) == root(j) || terms[i].op != terms[j].op || terms[i].kids.size() != terms[j].kids.size()) continue;
          bool same = true;
          for (std::size_t k = 0; k < terms[i].kids.size(); ++k) same &= root(terms[i].kids[k]) == root(terms[j].kids[k]);
          if (same) {
            naive[root(i)] = root(j);
            changed = true;
          }
        }
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(g.find(cls[i]) == g.find(cls[j]), root(i) == root(j)) << "round " << round << " " << i << " " << j;
      }
    }
  }
}

TEST(Pattern, ParsesNestedPatternsAndQuotedSymbols) {
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"(op|add ?a ?b)", "(op|add ?a ?b)"},
      {"  ( f\t( g ?x\n?y ) ?x )  ", "(f (g ?x ?y) ?x)"},
      {"?x", "?x"},
      {"leaf", "(leaf)"},
      {"(f leaf)", "(f (leaf))"},
      {"(op|add|scalar=f0000000000000000;side=sr ?x)", "(op|add|scalar=f0000000000000000;side=sr ?x)"},
      {"(\"op|my op(1)\" ?x)", "(\"op|my op(1)\" ?x)"},
      {"(\"q\\\"\\\\\" ?x)", "(\"q\\\"\\\\\" ?x)"},
      {"(\"\")", "(\"\")"},
  };
  for (const auto& c : cases) {
    const auto p = Pattern::parse(c.text);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().message;
    EXPECT_EQ(p->to_string(), c.canonical) << c.text;
  }
  const auto p = Pattern::parse("(f (g ?x ?y) ?x)");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->variables(), (std::vector<std::string>{"x", "y"}));
}

TEST(Pattern, RejectsMalformedText) {
  for (const char* text : {"", "   ", "(", ")", "()", "(f", "(f))", "f)", "(f) (g)", "(f) g", "?x ?y", "?",
                           "(f ?)", "(?f ?x)", "((f) ?x)", "\"unterminated", "(\"bad\\escape\" ?x)"}) {
    EXPECT_FALSE(Pattern::parse(text).has_value()) << text;
  }
}

// Each kind of mistake has its message, at the byte where it was seen.
TEST(Pattern, SaysWhatIsWrongAndWhere) {
  const struct {
    const char* text;
    const char* message;
    std::size_t offset;
  } cases[] = {
      {"   ", "empty pattern", 3},
      {"(f (g ?x)", "unclosed \"(\"", 0},
      {"(f))", "unexpected text after the pattern", 3},
      {")", "unbalanced \")\"", 0},
      {"(f ())", "empty list: an operator symbol is expected", 3},
      {"(f ?)", "pattern variable without a name", 3},
      {"(?f ?x)", "an operator symbol is expected, not a variable", 1},
      {" ( ( ", "an operator symbol is expected, not a list", 3},
      {"(f \"g", "unterminated quoted symbol", 3},
      {"(\"bad\\escape\" ?x)", "unknown escape in quoted symbol", 5},
  };
  for (const auto& c : cases) {
    const auto p = Pattern::parse(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error(), (PatternError{c.message, c.offset})) << c.text;
  }
}

TEST(Rewrite, RejectsBareVariableLeftAndUnboundRightVariables) {
  EXPECT_FALSE(Rewrite::compile("r", "?x", "(f ?x)").has_value());
  EXPECT_FALSE(Rewrite::compile("r", "(f ?x)", "(g ?y)").has_value());
  EXPECT_FALSE(Rewrite::compile("r", "(f ?x", "?x").has_value());
  EXPECT_FALSE(Rewrite::compile("r", "(f ?x)", "(g ?x").has_value());
  EXPECT_TRUE(Rewrite::compile("r", "(f ?x ?y)", "?x").has_value());
}

TEST(Runner, AppliesNestedAndNonLinearPatterns) {
  EGraph g;
  const ClassId a = g.add("a", {});
  const ClassId b = g.add("b", {});
  const ClassId c = g.add("c", {});
  const ClassId bc = g.add("add", std::vector<ClassId>{b, c});
  const ClassId lhs = g.add("mul", std::vector<ClassId>{a, bc});
  const ClassId ab = g.add("mul", std::vector<ClassId>{a, b});
  const ClassId ac = g.add("mul", std::vector<ClassId>{a, c});
  const ClassId rhs = g.add("add", std::vector<ClassId>{ab, ac});
  const ClassId aa = g.add("sub", std::vector<ClassId>{a, a});
  const ClassId ab_sub = g.add("sub", std::vector<ClassId>{a, b});
  const ClassId zero = g.add("zero", {});

  const auto rules = compile_all({{"distribute", "(mul ?x (add ?y ?z))", "(add (mul ?x ?y) (mul ?x ?z))"},
                                  {"cancel", "(sub ?x ?x)", "zero"}});
  const RunReport report = Runner().run(g, rules);
  EXPECT_EQ(report.stop, StopReason::Saturated);
  EXPECT_EQ(g.find(lhs), g.find(rhs));
  EXPECT_EQ(g.find(aa), g.find(zero));
  EXPECT_NE(g.find(ab_sub), g.find(zero));
  EXPECT_EQ(report.history.front().rules[0].matches, 1u);
  EXPECT_EQ(report.history.front().rules[1].matches, 1u);
}

TEST(Runner, MatchesEveryNodeOfANestedClass) {
  // The inner pattern must try every e-node of the child class, not only
  // the first one that has the right symbol.
  EGraph g;
  const ClassId x = g.add("x", {});
  const ClassId y = g.add("y", {});
  const ClassId gx = g.add("g", std::vector<ClassId>{x});
  const ClassId gy = g.add("g", std::vector<ClassId>{y});
  g.merge(gx, gy);
  const ClassId top = g.add("f", std::vector<ClassId>{gx});
  const ClassId hy = g.add("h", std::vector<ClassId>{y});
  const auto rules = compile_all({{"pick-y", "(f (g y))", "(h y)"}});
  Runner().run(g, rules);
  EXPECT_EQ(g.find(top), g.find(hy));
}

TEST(Runner, StopsAtEachLimitWithCongruenceRestored) {
  // "(f ?x)" -> "(f (g ?x))" never saturates: every iteration adds
  // e-nodes and merges.
  const auto rules = compile_all({{"grow", "(f ?x)", "(f (g ?x))"}});
  struct Case {
    RunLimits limits;
    StopReason expected;
  } cases[] = {
      {{3, 1'000'000, std::chrono::seconds(60)}, StopReason::IterationLimit},
      {{1'000, 10, std::chrono::seconds(60)}, StopReason::NodeLimit},
      {{1'000'000, 1'000'000'000, std::chrono::nanoseconds(-1)}, StopReason::TimeLimit},
  };
  for (const Case& c : cases) {
    EGraph g;
    const ClassId x = g.add("x", {});
    g.add("f", std::vector<ClassId>{x});
    const RunReport report = Runner(c.limits).run(g, rules);
    EXPECT_EQ(report.stop, c.expected) << to_string(c.expected);
    EXPECT_TRUE(g.is_clean());
    EXPECT_EQ(report.iterations, report.history.size());
    if (c.expected == StopReason::IterationLimit) EXPECT_EQ(report.iterations, 3u);
    if (c.expected == StopReason::NodeLimit) EXPECT_GT(report.nodes, 10u);
    if (c.expected == StopReason::TimeLimit) EXPECT_EQ(report.iterations, 0u);
  }
}

TEST(Runner, BackoffSuspendsARuleAndResumesItLater) {
  // "grow" merges in every iteration (with i + 1 matches in iteration i),
  // so suspensions run their full length; "pair" has 20 matches against a
  // limit of 10.
  EGraph g;
  const ClassId x = g.add("x", {});
  g.add("f", std::vector<ClassId>{x});
  std::vector<ClassId> leaves, pairs;
  for (int i = 0; i < 20; ++i) leaves.push_back(g.add("l" + std::to_string(i), {}));
  for (const ClassId l : leaves) pairs.push_back(g.add("h", std::vector<ClassId>{l, x}));
  const auto rules = compile_all({{"grow", "(f ?x)", "(f (g ?x))"}, {"pair", "(h ?a ?b)", "(k ?b ?a)"}});
  const RunReport report = Runner(RunLimits{9, 1'000'000, std::chrono::seconds(60)}, Backoff{10, 5}).run(g, rules);
  ASSERT_EQ(report.history.size(), 9u);
  for (const auto& step : report.history) EXPECT_FALSE(step.rules[0].suspended);
  // Suspended in iteration 0 for 5 iterations, searched again in 5 with a
  // doubled limit (20 is not more than 20), and applied then.
  const auto& first = report.history[0].rules[1];
  EXPECT_TRUE(first.searched && first.suspended && !first.applied);
  for (std::size_t it = 1; it < 5; ++it) EXPECT_FALSE(report.history[it].rules[1].searched) << it;
  const auto& resumed = report.history[5].rules[1];
  EXPECT_TRUE(resumed.searched && !resumed.suspended && resumed.applied);
  EXPECT_EQ(resumed.merges, 20u);
  EXPECT_EQ(report.stop, StopReason::IterationLimit);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    EXPECT_EQ(g.find(pairs[i]), g.find(g.add("k", std::vector<ClassId>{x, leaves[i]})));
  }
}

TEST(Runner, ShortensSuspensionsWhenNothingMerges) {
  // Only one rule, with more matches than the limit: iteration 0 suspends
  // it and merges nothing, so the suspension is cut to end with iteration
  // 1, where the doubled limit lets it through; iteration 2 finds twice the
  // matches (the swapped copies), is suspended again, and iteration 3
  // confirms saturation.
  EGraph g;
  std::vector<ClassId> leaves;
  for (int i = 0; i < 6; ++i) leaves.push_back(g.add("v" + std::to_string(i), {}));
  for (int i = 0; i < 3; ++i) g.add("add", std::vector<ClassId>{leaves[2 * i], leaves[2 * i + 1]});
  const auto rules = compile_all({{"commute", "(add ?a ?b)", "(add ?b ?a)"}});
  const RunReport report = Runner(RunLimits{12, 1'000'000, std::chrono::seconds(60)}, Backoff{2, 5}).run(g, rules);
  EXPECT_EQ(report.stop, StopReason::Saturated);
  ASSERT_EQ(report.history.size(), 4u);
  EXPECT_TRUE(report.history[0].rules[0].suspended);
  EXPECT_TRUE(report.history[1].rules[0].applied);
  EXPECT_EQ(report.history[1].merges, 3u);
  EXPECT_TRUE(report.history[2].rules[0].suspended);
  EXPECT_TRUE(report.history[3].rules[0].applied);
  EXPECT_EQ(report.history[3].merges, 0u);
  EXPECT_EQ(g.node_count(), 12u);
  EXPECT_EQ(g.class_count(), 9u);
}

}  // namespace
}  // namespace zorbant::egraph

namespace zorbant::egraph {
namespace {

// Searching only where a match can still do something must not change the
// run at all. Random graphs under small match limits, so that rules are
// suspended, resumed and applied again while other rules merge in the same
// iteration; the rules include ones that undo themselves, one that does
// not, an identity, a nested pattern, a repeated variable and one that adds
// e-nodes another rule matches. Every figure of the two reports and every
// class must agree.
TEST(Runner, IncrementalMatchingGivesTheRunOfAFullSearch) {
  const auto rules = compile_all({{"feed", "(h ?a ?b)", "(add ?b (f ?a ?a ?b))"},
                                  {"swap", "(add ?a ?b)", "(add ?b ?a)"},
                                  {"mirror", "(f ?a ?b ?c)", "(f ?c ?b ?a)"},
                                  {"rotate", "(g ?a ?b ?c)", "(g ?b ?c ?a)"},
                                  {"unit", "(id ?x)", "?x"},
                                  {"nested", "(mul (id ?x) ?y)", "(mul ?y ?x)"},
                                  {"same", "(add ?a ?a)", "(dup ?a)"},
                                  {"swap-mul", "(mul ?a ?b)", "(mul ?b ?a)"}});
  const char* ops[] = {"add", "f", "g", "h", "id", "mul", "dup", "leaf"};
  const std::uint32_t arity_of[] = {2, 3, 3, 2, 1, 2, 1, 0};
  std::mt19937_64 rng(99);
  for (int round = 0; round < 150; ++round) {
    // One recipe, built into two e-graphs.
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> recipe;
    const std::size_t n = 6 + rng() % 70;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t op = i < 4 ? 7 : rng() % 8;
      std::vector<std::size_t> kids;
      for (std::uint32_t k = 0; k < arity_of[op]; ++k) kids.push_back(i - 1 - rng() % std::min<std::size_t>(i, 6));
      recipe.emplace_back(op, std::move(kids));
    }
    const Backoff backoff{1 + rng() % 4, 1 + rng() % 3};
    const RunLimits limits{6 + rng() % 8, 1'000'000, std::chrono::seconds(60)};
    EGraph graphs[2];
    RunReport reports[2];
    std::vector<ClassId> cls[2];
    for (int g = 0; g < 2; ++g) {
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<ClassId> kids;
        for (const std::size_t k : recipe[i].second) kids.push_back(cls[g][k]);
        const std::string op = recipe[i].first == 7 ? "leaf" + std::to_string(i) : ops[recipe[i].first];
        cls[g].push_back(graphs[g].add(op, kids));
      }
      reports[g] = Runner(limits, backoff, g == 0 ? Matching::Full : Matching::Incremental).run(graphs[g], rules);
    }
    const RunReport& full = reports[0];
    const RunReport& incremental = reports[1];
    ASSERT_EQ(full.stop, incremental.stop) << "round " << round;
    ASSERT_EQ(full.iterations, incremental.iterations) << "round " << round;
    ASSERT_EQ(full.nodes, incremental.nodes) << "round " << round;
    ASSERT_EQ(full.classes, incremental.classes) << "round " << round;
    for (std::size_t it = 0; it < full.history.size(); ++it) {
      const IterationReport& a = full.history[it];
      const IterationReport& b = incremental.history[it];
      ASSERT_EQ(a.merges, b.merges) << "round " << round << " iteration " << it;
      ASSERT_EQ(a.nodes, b.nodes) << "round " << round << " iteration " << it;
      ASSERT_EQ(a.classes, b.classes) << "round " << round << " iteration " << it;
      for (std::size_t r = 0; r < rules.size(); ++r) {
        const RuleStep& x = a.rules[r];
        const RuleStep& y = b.rules[r];
        ASSERT_TRUE(x.searched == y.searched && x.matches == y.matches && x.applied == y.applied &&
                    x.suspended == y.suspended && x.merges == y.merges)
            << "round " << round << " iteration " << it << " rule " << rules[r].name();
      }
    }
    for (ENodeId m = 0; m < graphs[0].node_count(); ++m) {
      ASSERT_EQ(graphs[0].find(m), graphs[1].find(m)) << "round " << round << " e-node " << m;
      ASSERT_EQ(graphs[0].is_live(m), graphs[1].is_live(m)) << "round " << round << " e-node " << m;
    }
  }
}


// Applying matches takes shortcuts: it looks for the instance in the
// matched class before the hash-cons, compares a class of one e-node with
// the match's own classes, and fetches ahead. What it leaves must be what
// plainly adding each match's instance and merging it with the matched
// class leaves, e-node for e-node and merge for merge. Random e-graphs with
// classes of one e-node and of several (merged before the search, or by
// earlier matches of the same pass), repeated children and twins.
// `rounds` random e-graphs of `base` + up to `spread` nodes, with up to
// `premerges` merges before the search.
void expect_applying_gives_adding_and_merging(std::uint64_t seed, int rounds, std::size_t base, std::size_t spread,
                                              std::size_t premerges_max) {
  struct Rule {
    const char* left;
    const char* right;
    const char* op;           // the right side's operator, or nullptr for a bare variable
    std::vector<int> inputs;  // the left variables it takes, in order
  };
  const std::vector<Rule> table = {{"(add ?a ?b)", "(add ?b ?a)", "add", {1, 0}},
                                   {"(g ?a ?b ?c)", "(g ?b ?c ?a)", "g", {1, 2, 0}},
                                   {"(add ?a ?b)", "(mul ?a ?b)", "mul", {0, 1}},
                                   {"(mul ?a ?b)", "(mul ?b ?a)", "mul", {1, 0}},
                                   {"(id ?x)", "?x", nullptr, {0}}};
  std::vector<Rewrite> rules;
  for (const Rule& r : table) rules.push_back(std::move(*Rewrite::compile("rule", r.left, r.right)));
  const char* ops[] = {"add", "mul", "g", "id", "leaf"};
  const std::uint32_t arity_of[] = {2, 2, 3, 1, 0};
  std::mt19937_64 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    EGraph graphs[2];
    std::vector<ClassId> cls[2];
    const std::size_t n = base + rng() % spread;
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> recipe;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t op = i < 3 ? 4 : rng() % 5;
      std::vector<std::size_t> kids;
      for (std::uint32_t k = 0; k < arity_of[op]; ++k) kids.push_back(i - 1 - rng() % std::min<std::size_t>(i, 5));
      recipe.emplace_back(op, std::move(kids));
    }
    std::vector<std::pair<std::size_t, std::size_t>> premerges(rng() % premerges_max);
    for (auto& [i, j] : premerges) i = rng() % n, j = rng() % n;
    const std::size_t first_rule = rng() % table.size();
    for (int g = 0; g < 2; ++g) {
      EGraph& graph = graphs[g];
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<ClassId> kids;
        for (const std::size_t k : recipe[i].second) kids.push_back(cls[g][k]);
        const std::string op = recipe[i].first == 4 ? "leaf" + std::to_string(i % 4) : ops[recipe[i].first];
        cls[g].push_back(graph.add(op, kids));
      }
      for (const auto& [i, j] : premerges) graph.merge(cls[g][i], cls[g][j]);
      graph.rebuild();
      for (int pass = 0; pass < 3; ++pass) {
        // Every rule is searched on the rebuilt e-graph, then all are applied
        // before the next rebuild, as a run does.
        std::vector<BoundRewrite> bound;
        std::vector<Matches> found(table.size());
        for (const Rewrite& rule : rules) bound.emplace_back(rule, graph);
        for (const BoundRewrite& b : bound) graph.watch_symbol(b.root_symbol());
        for (std::size_t r = 0; r < table.size(); ++r) bound[r].search(graph, SIZE_MAX - 1, found[r]);
        for (std::size_t k = 0; k < table.size(); ++k) {
          const std::size_t r = (first_rule + k) % table.size();
          if (g == 0) {
            bound[r].apply(graph, found[r]);
            continue;
          }
          const Matches& m = found[r];
          for (std::size_t i = 0; i < m.count(); ++i) {
            const ClassId* match = m.data.data() + i * m.stride;
            std::vector<ClassId> kids;
            for (const int v : table[r].inputs) kids.push_back(match[1 + v]);
            const ClassId value = table[r].op == nullptr ? kids[0] : graph.add(table[r].op, kids);
            if (value != match[0]) graph.merge(match[0], value);
          }
        }
        graph.rebuild();
      }
    }
    ASSERT_EQ(graphs[0].node_count(), graphs[1].node_count()) << "round " << round;
    ASSERT_EQ(graphs[0].merge_count(), graphs[1].merge_count()) << "round " << round;
    for (ENodeId m = 0; m < graphs[0].node_count(); ++m) {
      ASSERT_EQ(graphs[0].find(m), graphs[1].find(m)) << "round " << round << " e-node " << m;
      ASSERT_EQ(graphs[0].is_live(m), graphs[1].is_live(m)) << "round " << round << " e-node " << m;
      ASSERT_EQ(graphs[0].symbol(m), graphs[1].symbol(m)) << "round " << round << " e-node " << m;
      const auto a = graphs[0].children(m);
      const auto b = graphs[1].children(m);
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "round " << round << " e-node " << m;
    }
  }
}

TEST(Rewrite, ApplyingGivesWhatAddingAndMergingEachMatchGives) {
  expect_applying_gives_adding_and_merging(2024, 200, 6, 120, 6);
}

// Large enough that applying and rebuilding run their look-aheads, which
// keep each instance's or user's hashes from an earlier stage for as long
// as its children stay those classes: earlier matches and congruence
// merges in between change them often here.
TEST(Rewrite, ApplyingManyMatchesGivesWhatAddingAndMergingEachMatchGives) {
  expect_applying_gives_adding_and_merging(77, 12, 400, 1600, 60);
}

// Adding a whole graph in order must give exactly what adding its nodes one
// by one gives: the same e-nodes, ids and classes, and then the same run.
// Graphs with and without nodes equal to earlier ones (the one-pass fill of
// an empty e-graph and the general path), and e-graphs that already hold
// nodes, or merged classes, before the graph is added; with the inputs
// lent, or handed over for an empty e-graph to keep as its child lists.
enum class Start { Empty, Holding, Merged };
class AddInOrder : public testing::TestWithParam<std::tuple<bool, Start, bool>> {};

TEST_P(AddInOrder, GivesTheEGraphOfAddingOneByOne) {
  const auto [duplicates, start, handed] = GetParam();
  const auto rules = compile_all({{"swap", "(add ?a ?b)", "(add ?b ?a)"},
                                  {"unit", "(id ?x)", "?x"},
                                  {"swap-mul", "(mul ?a ?b)", "(mul ?b ?a)"}});
  const char* ops[] = {"add", "mul", "id", "f", "leaf"};
  const std::uint32_t arity_of[] = {2, 2, 1, 3, 0};
  std::mt19937_64 rng(duplicates ? 5 : 6);
  for (int round = 0; round < 60; ++round) {
    const std::size_t n = 1 + rng() % 300;
    std::vector<SymbolId> symbol;
    std::vector<std::uint32_t> input_begin{0};
    std::vector<std::uint32_t> inputs;
    std::set<std::vector<std::uint32_t>> seen;  // symbol, then inputs
    while (symbol.size() < n) {
      const std::size_t i = symbol.size();
      const std::size_t op = i < 3 ? 4 : rng() % 5;
      std::vector<std::uint32_t> node{static_cast<std::uint32_t>(op == 4 ? 5 + rng() % (duplicates ? 3 : 1000) : op)};
      for (std::uint32_t k = 0; i > 0 && k < arity_of[op]; ++k) {
        node.push_back(static_cast<std::uint32_t>(i - 1 - rng() % std::min<std::size_t>(i, duplicates ? 4 : 40)));
      }
      if (op != 4 && node.size() == 1) continue;
      if (!seen.insert(node).second && !duplicates) continue;
      symbol.push_back(node[0]);
      inputs.insert(inputs.end(), node.begin() + 1, node.end());
      input_begin.push_back(static_cast<std::uint32_t>(inputs.size()));
    }
    EGraph graphs[2];
    std::vector<ClassId> cls[2];
    for (int g = 0; g < 2; ++g) {
      for (const char* op : ops) graphs[g].intern(op);
      for (int s = 0; s < 1000; ++s) graphs[g].intern("leaf" + std::to_string(s));
      if (start != Start::Empty) {
        const ClassId a = graphs[g].add("leaf0", {});
        const ClassId b = graphs[g].add("leaf1", {});
        graphs[g].add("add", std::vector<ClassId>{a, b});
        if (start == Start::Merged) graphs[g].merge(a, b);
      }
      if (g == 0) {
        for (std::size_t i = 0; i < n; ++i) {
          std::vector<ClassId> kids;
          for (std::uint32_t s = input_begin[i]; s < input_begin[i + 1]; ++s) kids.push_back(cls[0][inputs[s]]);
          cls[0].push_back(graphs[0].find(graphs[0].add(symbol[i], kids)));
        }
      } else if (handed) {
        std::vector<SymbolId> given_ops = symbol;
        std::vector<std::uint32_t> given = inputs;
        cls[1] = graphs[1].add_in_order(std::move(given_ops), input_begin, std::move(given));
      } else {
        cls[1] = graphs[1].add_in_order(symbol, input_begin, inputs);
      }
    }
    ASSERT_EQ(cls[0], cls[1]) << "round " << round;
    ASSERT_EQ(graphs[0].node_count(), graphs[1].node_count()) << "round " << round;
    for (ENodeId m = 0; m < graphs[0].node_count(); ++m) {
      ASSERT_EQ(graphs[0].symbol(m), graphs[1].symbol(m)) << "round " << round;
      ASSERT_TRUE(std::ranges::equal(graphs[0].children(m), graphs[1].children(m))) << "round " << round;
    }
    RunReport reports[2];
    for (int g = 0; g < 2; ++g) reports[g] = Runner(RunLimits{}, Backoff{2, 1}).run(graphs[g], rules);
    ASSERT_EQ(reports[0].stop, reports[1].stop) << "round " << round;
    ASSERT_EQ(reports[0].iterations, reports[1].iterations) << "round " << round;
    ASSERT_EQ(reports[0].nodes, reports[1].nodes) << "round " << round;
    for (ENodeId m = 0; m < graphs[0].node_count(); ++m) {
      ASSERT_EQ(graphs[0].find(m), graphs[1].find(m)) << "round " << round << " e-node " << m;
      ASSERT_EQ(graphs[0].is_live(m), graphs[1].is_live(m)) << "round " << round << " e-node " << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EGraph, AddInOrder,
                         testing::Combine(testing::Bool(), testing::Values(Start::Empty, Start::Holding, Start::Merged),
                                          testing::Bool()));

// Adding distinct nodes at once fills the hash-cons in the room of the
// records before writing them, which holds only while the e-graph holds no
// record: one it held would be written over, and then dropped with the room
// when the fill finds two nodes equal. Run here on an e-graph that holds
// one, which the checked build refuses.
TEST(AddInOrder, DistinctFillRefusesToBorrowTheRoomOfHeldRecords) {
  EGraph g;
  g.add("src|x", {});
  const std::vector<SymbolId> ops{g.intern("src|y")};
  const std::vector<std::uint32_t> input_begin{0, 0};
  EXPECT_THROW(g.fill_distinct_as_is(ops, input_begin, {}), InternalError);
}

}  // namespace
}  // namespace zorbant::egraph

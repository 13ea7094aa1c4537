/*
 * Checks the blob format from both sides: what the writer emits is compared with bytes assembled
 * by hand, and what the reader accepts or refuses is driven by such bytes and by damaged copies of
 * valid blobs. `Bytes` spells out the layout without using the writer, so an error shared by
 * writer and reader cannot hide in a round trip. `every_kind` supplies the node list for the
 * layout, round trip, truncation and mutation tests. Further cases cover explicit output lists, a
 * store that grows during serialization, and the UTF-8 validator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ir_blob/blob.hpp"
#include "ir_blob/utf8.hpp"
#include "store/store.hpp"

namespace zorbant {
namespace {

// Builds blob bytes by hand, field by field, little-endian.
class Bytes {
 public:
  // Adds no length and checks nothing, so it can also write cut-off texts and trailing bytes. Like
  // the other writers it returns the object, so that a chain reads in the order of the format.
  Bytes& raw(std::string_view s) {
    s_.append(s);
    return *this;
  }
  Bytes& magic() { return raw("ZIR1"); }
  Bytes& u8(std::uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    // Shifts instead of copying memory, so the result does not depend on the host's byte order:
    // 0x01020304 becomes the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // The length counts bytes, not characters: "\xC3\xA9t\xC3\xA9" is three characters but gets the
  // length 5.
  Bytes& text(std::string_view t) { return u32(static_cast<std::uint32_t>(t.size())).raw(t); }
  // The count takes 32 bits but each id 64, so a list of three ids is 4 + 3 * 8 = 28 bytes. Node
  // inputs and the output list share this form.
  Bytes& ids(std::initializer_list<std::uint64_t> v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (auto id : v) u64(id);
    return *this;
  }
  // A Source record without parameters.
  Bytes& source(std::string_view name) { return u8(0).text(name).u32(0); }
  // An Op record without parameters.
  Bytes& op(std::string_view name, std::initializer_list<std::uint64_t> inputs) {
    // The parameter count comes before the inputs; a Source record ends after its parameters,
    // having no input list.
    return u8(1).text(name).u32(0).ids(inputs);
  }
  // On a temporary `Bytes()` chain the reference lasts only to the end of the full expression, so
  // a caller must use or copy it there.
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

std::string encode_ok(std::span<const Node> nodes, std::span<const NodeId> outputs) {
  auto blob = encode_blob(nodes, outputs);
  // The streamed part runs only when the check fails, so `error()` is not called on a result that
  // holds a value.
  EXPECT_TRUE(blob.has_value()) << blob.error().message();
  return std::move(blob).value();
}

std::unique_ptr<Store> decode_ok(std::string_view bytes) {
  auto store = decode_blob(bytes);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return std::move(store).value();
}

std::string decode_error(std::string_view bytes) {
  auto store = decode_blob(bytes);
  // No expected message equals this text, so a blob that wrongly decodes shows up as a plain
  // mismatch in the comparison.
  if (store.has_value()) return "<decoded>";
  return store.error().message();
}

// Floats are compared as integers because `==` would call a NaN unequal to itself and -0.0 equal
// to 0.0.
std::uint64_t bits_of(double d) { return float_bits(d); }

// The five texts are fixed, so two descriptors differ only in `ref`; no ref and an empty ref are
// different values.
PayloadDescriptor descriptor(std::optional<std::string> ref) {
  return PayloadDescriptor{"model", "sha256:ab", "fw", "1.2", "f32[3]->f32", std::move(ref)};
}

// One node of every kind, parameters of every value kind, a float with a NaN
// payload and -0.0, Unicode texts, repeated inputs.
std::vector<Node> every_kind() {
  // The keys are in sorted order already, so the list read back from a blob can be compared
  // position by position. The NaN in "b" has its quiet bit clear and a nonzero payload, so
  // canonicalising it on the way would change its bits.
  ParamMap p1{{"a", ParamValue::integer(-5)},
              {"b", ParamValue::floating(float_from_bits(0x7FF4000000000123ULL))},
              {"c", ParamValue::boolean(true)},
              {"d", ParamValue::text("\xE2\x82\xAC \xF0\x9F\x98\x80")},
              {"z", ParamValue::floating(-0.0)}};
  std::vector<Node> nodes;
  nodes.push_back(Node::source("x", {}));
  nodes.push_back(Node::source("\xC3\xA9t\xC3\xA9", p1));
  // Inputs name earlier positions in this list. All nine nodes are distinct, so interning them in
  // order into an empty store makes each position the node's id.
  nodes.push_back(Node::op("add", {{"k", ParamValue::boolean(false)}}, {0, 1, 1}));
  nodes.push_back(Node::reduction("add", {}, {2}));
  nodes.push_back(Node::external(descriptor(std::nullopt), {}, {3}));
  // Differs from the node before it only in having an empty ref instead of none, so a format or
  // store that confused the two would lose a node.
  nodes.push_back(Node::external(descriptor(""), {}, {3}));
  // Each reference is a flag and an index: a true flag makes the index name an earlier member,
  // here member 0 from member 1.
  nodes.push_back(Node::stage({0, 4}, {StageMember{"op|mul|", {{false, 0}, {false, 7}}},
                                       StageMember{"op|neg|", {{true, 0}}}}));
  nodes.push_back(Node::exchange({{"axis", ParamValue::integer(0)}}, {}));
  nodes.push_back(Node::exchange({}, {6, 6}));
  return nodes;
}

std::unique_ptr<Store> store_of(const std::vector<Node>& nodes, const std::vector<NodeId>& marks) {
  auto store = std::make_unique<Store>();
  // Interning in list order lets inputs written as list positions work as ids, provided the nodes
  // are distinct; a repeated node would shift the ids after it.
  for (const Node& n : nodes) store->intern(n).value();
  for (NodeId id : marks) store->mark_output(id).value();
  return store;
}

// ---------------------------------------------------------------- writer

TEST(BlobWriter, SmallStoresHaveExactBytes) {
  // Magic, node count and output count at four bytes each give the 12 bytes checked next.
  EXPECT_EQ(encode_ok({}, {}), Bytes().magic().u32(0).u32(0).str());
  EXPECT_EQ(encode_ok({}, {}).size(), 12u);

  const std::vector<Node> one{Node::source("x", {})};
  const std::string blob = encode_ok(one, {});
  EXPECT_EQ(blob, Bytes().magic().u32(1).source("x").u32(0).str());
  // 4 magic + 4 node count + 1 tag + 4 text length + 1 text + 4 parameter count + 4 output count =
  // 22.
  EXPECT_EQ(blob.size(), 22u);
}

TEST(BlobWriter, EveryKindHasExactLayout) {
  const std::vector<Node> nodes = every_kind();
  const std::vector<NodeId> outputs{8, 0, 8};
  Bytes b;
  b.magic().u32(9);
  b.source("x");
  b.u8(0).text("\xC3\xA9t\xC3\xA9").u32(5);
  // A parameter is its key, a value tag and the value. Integers are written in 64-bit two's
  // complement, so -5 becomes 0xFFFFFFFFFFFFFFFB.
  b.text("a").u8(0).u64(static_cast<std::uint64_t>(-5));
  b.text("b").u8(1).u64(0x7FF4000000000123ULL);
  // A boolean takes one byte, unlike the eight of an integer or a float.
  b.text("c").u8(2).u8(1);
  b.text("d").u8(3).text("\xE2\x82\xAC \xF0\x9F\x98\x80");
  // Only the sign bit is set: this is -0.0, which must not be written as plain zero.
  b.text("z").u8(1).u64(0x8000000000000000ULL);
  b.u8(1).text("add").u32(1).text("k").u8(2).u8(0).ids({0, 1, 1});
  b.u8(2).text("add").u32(0).ids({2});
  // The byte after the five descriptor texts says whether a ref follows. Here it is 0 and the
  // parameter count comes next; in the record below it is 1, followed by a text of length 0.
  b.u8(3).text("model").text("sha256:ab").text("fw").text("1.2").text("f32[3]->f32").u8(0).u32(0).ids({3});
  b.u8(3).text("model").text("sha256:ab").text("fw").text("1.2").text("f32[3]->f32").u8(1).text("").u32(0).ids({3});
  // A Stage record has no name and no parameter count: its inputs come straight after the tag,
  // then the member count. Each member is a key, a reference count, and a flag byte and 32-bit
  // index per reference.
  b.u8(4).ids({0, 4}).u32(2);
  b.text("op|mul|").u32(2).u8(0).u32(0).u8(0).u32(7);
  b.text("op|neg|").u32(1).u8(1).u32(0);
  // An Exchange has no name either, but keeps parameters and inputs, and writes a zero count for
  // an empty input list.
  b.u8(5).u32(1).text("axis").u8(0).u64(0).ids({});
  b.u8(5).u32(0).ids({6, 6});
  // The writer keeps the list it is given, in order and with the repeated 8.
  b.ids({8, 0, 8});
  EXPECT_EQ(encode_ok(nodes, outputs), b.str());
}

TEST(BlobWriter, RefusesWhatDoesNotFitThirtyTwoBits) {
  const std::uint64_t too_big = std::uint64_t{1} << 32;
  // 4294967295 is the largest index that fits, so the limit is tested from both sides.
  const std::vector<Node> fits{Node::source("x", {}),
                               Node::stage({0}, {StageMember{"k", {{false, too_big - 1}}}})};
  EXPECT_TRUE(encode_blob(fits, {}).has_value());

  // The bad index sits in the second reference of the second member, so the message must name
  // member 1 and not just the first member or the node.
  const std::vector<Node> nodes{Node::source("x", {}),
                                Node::stage({0}, {StageMember{"k", {{true, 0}}},
                                                  StageMember{"k", {{false, 1}, {true, too_big}}}})};
  auto blob = encode_blob(nodes, {});
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().value, too_big);
  EXPECT_EQ(blob.error().message(),
            "cannot write a zorbant IR blob: a stage reference index of member 1 of node 1 is 4294967296, "
            "more than the format's 32-bit limit of 4294967295");
}

// ---------------------------------------------------------------- round trips

TEST(BlobRoundTrip, SameIdsNodesMarksAndBytes) {
  const std::vector<Node> nodes = every_kind();
  // Node 3 is marked last although 0 < 3 < 8, so sorting the marks by id would fail the test.
  auto original = store_of(nodes, {8, 0, 3});
  const std::string blob = serialize_store(*original, std::nullopt).value();
  auto rebuilt = decode_ok(blob);
  EXPECT_TRUE(rebuilt->nodes() == nodes);
  EXPECT_EQ(rebuilt->outputs(), (std::vector<NodeId>{8, 0, 3}));
  // Writing the rebuilt store again also catches differences that node equality passes over.
  EXPECT_EQ(serialize_store(*rebuilt, std::nullopt).value(), blob);

  // Floats come back bit for bit, not only canonically equal.
  const std::vector<Node> rebuilt_nodes = rebuilt->nodes();
  // Entries 1 and 4 are the parameters "b" and "z" of `every_kind`, the NaN and the -0.0.
  const ParamMap& p = rebuilt_nodes[1].params();
  EXPECT_EQ(bits_of(p[1].value.as_float()), 0x7FF4000000000123ULL);
  EXPECT_EQ(bits_of(p[4].value.as_float()), 0x8000000000000000ULL);
}

TEST(BlobRoundTrip, ExplicitOutputsAreWrittenExactly) {
  auto store = store_of({Node::source("a", {}), Node::source("b", {}), Node::source("c", {})}, {1});
  const std::string blob = serialize_store(*store, std::vector<NodeId>{2, 0, 2}).value();
  // The output list ends the blob, so its 4 + 3 * 8 = 28 bytes can be cut off the end.
  EXPECT_EQ(blob.substr(blob.size() - 28), Bytes().ids({2, 0, 2}).str());

  auto rebuilt = decode_ok(blob);
  // Decoding marks each output in turn, and a second mark of 2 changes nothing; the list written
  // from the marks is therefore 4 + 2 * 8 = 20 bytes.
  EXPECT_EQ(rebuilt->outputs(), (std::vector<NodeId>{2, 0}));
  const std::string again = serialize_store(*rebuilt, std::nullopt).value();
  EXPECT_EQ(again.substr(again.size() - 20), Bytes().ids({2, 0}).str());

  // An empty list is not the same as `std::nullopt`: it writes no outputs, although the store has
  // node 1 marked.
  const std::string none = serialize_store(*store, std::vector<NodeId>{}).value();
  EXPECT_EQ(none.substr(none.size() - 4), Bytes().u32(0).str());
}

TEST(BlobRoundTrip, OutOfRangeOutputIsRefusedBeforeWriting) {
  auto store = store_of({Node::source("a", {})}, {});
  // Both 1 and 7 are out of range for a store with one node; the error names the first in list
  // order.
  auto blob = serialize_store(*store, std::vector<NodeId>{0, 1, 7});
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(message(blob.error()), "no node with id 1");
}

TEST(BlobRoundTrip, TooLargeStoreIsRefusedBySerialize) {
  // The store itself takes an index of 2^40 = 1099511627776; the 32-bit limit belongs to the
  // format and shows only on writing.
  auto store = store_of({Node::source("x", {}), Node::stage({0}, {StageMember{"k", {{false, 1ULL << 40}}}})}, {});
  auto blob = serialize_store(*store, std::nullopt);
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(message(blob.error()),
            "cannot write a zorbant IR blob: a stage reference index of member 0 of node 1 is 1099511627776, "
            "more than the format's 32-bit limit of 4294967295");
}

// The store may grow between sizing and writing (the allocator runs without
// the lock); the blob is still exactly that of the nodes it was sized for.
TEST(BlobRoundTrip, GrowthWhileAllocatingIsNotWritten) {
  auto store = store_of({Node::source("a", {}), Node::source("b", {})}, {1});
  const std::string expected = serialize_store(*store, std::nullopt).value();
  std::string blob;
  auto written = serialize_store_into(*store, std::nullopt, [&](std::size_t size) {
    // Interning from inside the allocation callback stands in for another thread and makes the
    // growth happen at this very moment on every run.
    for (int k = 0; k < 100; ++k) store->intern(Node::source("grown " + std::to_string(k), {})).value();
    blob.resize(size);
    return std::span<char>(blob);
  });
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(blob, expected);
  // 2 + 100 nodes: the growth did take place, so the equal blobs above are not the result of an
  // idle callback.
  EXPECT_EQ(store->node_count(), 102u);
}

// ---------------------------------------------------------------- reader

TEST(BlobReader, ReadsWhatTheWriterWouldNot) {
  // Unsorted parameters come back sorted; a repeated key keeps its order.
  auto store = decode_ok(Bytes()
                             .magic()
                             .u32(1)
                             .u8(0)
                             .text("s")
                             .u32(4)
                             .text("b").u8(0).u64(1)
                             .text("a").u8(0).u64(2)
                             .text("b").u8(2).u8(7)
                             .text("B").u8(3).text("t")
                             .u32(0)
                             .str());
  const std::vector<Node> nodes = store->nodes();
  const ParamMap& p = nodes[0].params();
  ASSERT_EQ(p.size(), 4u);
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(p[0].key, "B");
  EXPECT_EQ(p[1].key, "a");
  EXPECT_EQ(p[2].key, "b");
  // Of the two "b" entries the integer came first in the blob and stays first.
  EXPECT_EQ(p[2].value.as_int(), 1);
  EXPECT_EQ(p[3].key, "b");
  // The byte was 7: a nonzero boolean byte other than 1 is read as true.
  EXPECT_TRUE(p[3].value.as_bool());

  // A repeated node is interned once; repeated outputs are marked once;
  // bytes after the output list are ignored; member keys are not parsed.
  auto dup = decode_ok(Bytes()
                           .magic()
                           .u32(3)
                           .source("x")
                           .source("x")
                           .u8(4).ids({0}).u32(1).text("not a key").u32(1).u8(0).u32(9)
                           .ids({1, 0, 1})
                           .raw("trailing garbage")
                           .str());
  // The second "x" yields id 0 again and the Stage, third in the blob, becomes id 1. References in
  // a blob are matched against these ids, not record positions, so the output 1 names the Stage.
  // Its reference index 9 exceeds its single input and is accepted.
  EXPECT_EQ(dup->node_count(), 2u);
  EXPECT_EQ(dup->outputs(), (std::vector<NodeId>{1, 0}));
}

struct ErrorCase {
  const char* what;
  std::string bytes;
  std::string message;
};

std::vector<ErrorCase> error_cases() {
  const std::string truncated = "truncated zorbant IR blob";
  const std::string bad_magic = "not a zorbant IR blob (bad magic/version)";
  const std::string utf8 = "invalid utf-8 in zorbant IR blob";
  // A reference must be below the number of distinct nodes so far: after "x", "x" that is 1, so an
  // op with input 1 is refused. Member references with flag 1 follow the same rule within their
  // Stage. In the cases with two faults the earlier one wins, even inside a list: three inputs
  // announced, then 0 and 9 and a cut, report the 9.
  return {
      {"empty", "", truncated},
      {"three bytes", "ZIR", truncated},
      {"magic only", "ZIR1", truncated},
      {"magic and half a count", "ZIR1\x01", truncated},
      {"other version", "ZIR2\0\0\0\0\0\0\0\0", bad_magic},
      {"short foreign bytes", "abcd", bad_magic},
      {"node count without nodes", Bytes().magic().u32(1).str(), truncated},
      {"no output count", Bytes().magic().u32(0).str(), truncated},
      {"node tag 6", Bytes().magic().u32(1).u8(6).str(), "invalid node tag 6"},
      {"node tag 255", Bytes().magic().u32(1).u8(255).str(), "invalid node tag 255"},
      {"param tag 4", Bytes().magic().u32(1).u8(0).text("s").u32(1).text("k").u8(4).str(), "invalid param tag 4"},
      {"stage-ref tag 2",
       Bytes().magic().u32(1).u8(4).ids({}).u32(1).text("k").u32(1).u8(2).u32(0).u32(0).str(),
       "invalid stage-ref tag 2"},
      {"text with 0xFF", Bytes().magic().u32(1).source("a\xFF").u32(0).str(), utf8},
      {"surrogate in a key", Bytes().magic().u32(1).u8(0).text("s").u32(1).text("\xED\xA0\x80").u8(2).u8(1).u32(0).str(), utf8},
      {"overlong in a member key", Bytes().magic().u32(1).u8(4).ids({}).u32(1).text("\xC0\x80").u32(0).u32(0).str(), utf8},
      {"above U+10FFFF in a descriptor", Bytes().magic().u32(1).u8(3).text("\xF4\x90\x80\x80").str(), utf8},
      {"self reference", Bytes().magic().u32(2).source("x").op("f", {1}).u32(0).str(), "node reference 1 out of range"},
      {"forward reference", Bytes().magic().u32(2).source("x").op("f", {0, 5}).u32(0).str(), "node reference 5 out of range"},
      {"reference to a repeated node",
       Bytes().magic().u32(3).source("x").source("x").op("f", {1}).u32(0).str(), "node reference 1 out of range"},
      {"member reference to itself",
       Bytes().magic().u32(1).u8(4).ids({}).u32(2).text("a").u32(0).text("b").u32(1).u8(1).u32(1).u32(0).str(),
       "node reference 1 out of range"},
      {"output out of range", Bytes().magic().u32(1).source("x").ids({0, 1}).str(), "node reference 1 out of range"},
      {"output list cut short", Bytes().magic().u32(1).source("x").u32(2).u64(0).u8(0).str(), truncated},
      {"text longer than the blob", Bytes().magic().u32(1).u8(0).u32(100).raw("abc").str(), truncated},
      // Huge counts over short tails: refused as truncated, without
      // reserving room for what the count claims.
      {"huge node count", Bytes().magic().u32(0xFFFFFFFF).source("x").str(), truncated},
      {"huge param count", Bytes().magic().u32(1).u8(0).text("s").u32(0xFFFFFFFF).str(), truncated},
      {"huge input count", Bytes().magic().u32(2).source("x").u8(1).text("f").u32(0).u32(0xFFFFFFFF).u64(0).str(), truncated},
      {"huge member count", Bytes().magic().u32(1).u8(4).ids({}).u32(0xFFFFFFFF).text("k").u32(0).str(), truncated},
      {"huge ref count", Bytes().magic().u32(1).u8(4).ids({}).u32(1).text("k").u32(0xFFFFFFFF).str(), truncated},
      {"huge output count", Bytes().magic().u32(1).source("x").u32(0xFFFFFFFF).u64(0).str(), truncated},
      {"huge text length", Bytes().magic().u32(1).u8(0).u32(0xFFFFFFFF).str(), truncated},
      // Of several faults, the first in byte order is reported.
      {"bad input before a cut", Bytes().magic().u32(2).source("x").u8(1).text("f").u32(0).u32(3).u64(0).u64(9).str(),
       "node reference 9 out of range"},
      {"bad stage-ref tag before a cut", Bytes().magic().u32(1).u8(4).ids({}).u32(1).text("k").u32(1).u8(3).str(),
       "invalid stage-ref tag 3"},
      {"bad utf-8 before a bad tag", Bytes().magic().u32(1).u8(0).text("\xFF").u32(1).text("k").u8(9).str(), utf8},
      {"bad param tag before a bad input",
       Bytes().magic().u32(1).u8(1).text("f").u32(1).text("k").u8(7).u64(0).ids({5}).u32(0).str(), "invalid param tag 7"},
      {"bad output before a cut", Bytes().magic().u32(1).source("x").u32(3).u64(4).u64(0).str(),
       "node reference 4 out of range"},
      {"cut record before a bad record", Bytes().magic().u32(2).u8(0).text("x").str(), truncated},
  };
}

TEST(BlobReader, EveryErrorHasItsMessage) {
  for (const ErrorCase& c : error_cases()) {
    // A non-fatal check, so one wrong message does not hide the cases after it; `what` names the
    // failing one.
    EXPECT_EQ(decode_error(c.bytes), c.message) << c.what;
  }
}

TEST(BlobReader, EveryTruncationOfAValidBlobFailsAsTruncated) {
  const std::string blob = encode_ok(every_kind(), std::vector<NodeId>{8, 0});
  // Stops one byte short of the whole blob. Some cuts fall inside a multi-byte character, and
  // these must also count as truncated, so a text's length has to be checked before its UTF-8.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    auto store = decode_blob(std::string_view(blob).substr(0, n));
    // Fatal, because the next line reads the error, which a decoded store does not have.
    ASSERT_FALSE(store.has_value()) << n;
    EXPECT_EQ(store.error().kind, BlobErrorKind::Truncated) << n;
  }
}

// Random damage to valid blobs: each decode ends with a store or an error,
// and a store that does come out is itself a fixed point of the format.
TEST(BlobReader, RandomMutationsGiveAStoreOrAnError) {
  std::vector<std::string> seeds{
      encode_ok(every_kind(), std::vector<NodeId>{8, 0}),
      encode_ok(std::vector<Node>{Node::source("x", {}), Node::op("f", {}, {0, 0})}, std::vector<NodeId>{1}),
  };
  // A fixed seed lets a failing iteration be repeated by running the test again.
  std::mt19937_64 rng(20261215);
  const std::uint32_t interesting[] = {0, 1, 2, 5, 6, 7, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
  int decoded = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string b = seeds[iter % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the string, and `rng() % b.size()` would then divide by zero.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8))); break;
        case 1: b[at] = static_cast<char>(rng()); break;
        case 2: {  // a count, length or tag overwritten with an edge value
          const std::uint32_t v = interesting[rng() % std::size(interesting)];
          // Written little-endian like the format's counts, and clipped where fewer than four
          // bytes are left.
          for (int k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<char>(v >> (8 * k));
          break;
        }
        case 3: b.erase(at, 1 + rng() % 8); break;
        case 4: b.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
      }
    }
    auto store = decode_blob(b);
    // A refusal is as good an outcome as a store; only decoded blobs go on to the checks below.
    if (!store) continue;
    ++decoded;
    // Compared from the first rewrite on, not with `b`: decoding sorts parameters, drops repeated
    // nodes and marks, and ignores trailing bytes, so `b` itself may differ from what the store
    // writes.
    const std::string again = serialize_store(**store, std::nullopt).value();
    auto rebuilt = decode_blob(again);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    ASSERT_EQ(serialize_store(**rebuilt, std::nullopt).value(), again);
  }
  // Without a decoded blob the checks in the loop would never have run and the test would pass for
  // nothing.
  EXPECT_GT(decoded, 0);
}

TEST(BlobReader, ManyOutputsDecode) {
  Bytes b;
  b.magic().u32(2).source("a").source("b");
  const std::uint32_t n = 1'000'000;
  b.u32(n);
  // k = 0 marks node 0 and k = 1 marks node 1; the other 999,998 entries repeat one of them and
  // must leave the marks as they are.
  for (std::uint32_t k = 0; k < n; ++k) b.u64(k % 3 == 0 ? 0 : 1);
  auto store = decode_ok(b.str());
  EXPECT_EQ(store->outputs(), (std::vector<NodeId>{0, 1}));
}

// ---------------------------------------------------------------- utf-8

TEST(Utf8, StrictValidation) {
  // 37 is no multiple of 8, 16 or 32, so a validator that took ASCII in blocks of such a size
  // would have a tail left to check.
  const std::string long_ascii(37, 'a');
  // The short sequences are the first and last code points of each encoded length, plus the
  // neighbours of the surrogate range. The last string is built with an explicit length of 10,
  // since its NUL would otherwise end it after three characters.
  const std::vector<std::string> valid{
      "", "plain", long_ascii, long_ascii + "\xC3\xA9" + long_ascii,
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF",  // U+D7FF
      "\xEE\x80\x80",                                        // U+E000
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",  // U+10FFFF
      std::string("nul\0inside", 10),
  };
  // Besides the groups marked at the side there are stray continuation bytes, sequences cut short
  // and sequences whose continuation byte is replaced by 0x28. The last two put the fault behind a
  // long ASCII run.
  const std::vector<std::string> invalid{
      "\x80", "a\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",  // overlong
      "\xED\xA0\x80", "\xED\xBF\xBF",                                       // surrogates
      "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",                               // overlong
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",                       // above U+10FFFF
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3\x28", "\xE2\x28\xA1", "\xF0\x9F\x28\x80",
      long_ascii + "\xFE", long_ascii + "\xE2\x82",
  };
  // `PrintToString` escapes the bytes, so a failing sequence can be read in the test output.
  for (const auto& s : valid) EXPECT_TRUE(is_valid_utf8(s)) << testing::PrintToString(s);
  for (const auto& s : invalid) EXPECT_FALSE(is_valid_utf8(s)) << testing::PrintToString(s);
}

}  // namespace
}  // namespace zorbant

// A read-only index over the records of a blob, for tools that look at a
// few nodes of a large graph: where each record starts and where its inputs
// are, found in one pass that checks the bytes as the reader does but builds
// no node and interns nothing.
//
// Record i is node i only when no record repeats an earlier node, which the
// reader would fold into it. `regular()` tells whether that holds: every
// record is in the writer's own form (parameters strictly sorted, flags 0 or
// 1, every NaN the canonical one) and no two records have the same bytes.
// A caller that finds it false lets the store's reader rewrite the blob first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ir_blob/blob_error.hpp"

namespace zorbant::records {

// One record's fields, as offsets into the blob. Texts are views into it.
struct Record {
  std::uint8_t tag = 0;
  std::string_view name;                 // Source, Op, Reduction
  std::string_view descriptor[5];        // External: kind .. io_schema
  std::optional<std::string_view> preprocessing_ref;
  std::size_t params_at = 0;             // first parameter entry
  std::uint32_t param_count = 0;
  std::size_t inputs_at = 0;             // first input id
  std::uint32_t input_count = 0;
  std::size_t members_at = 0;            // Stage: first member
  std::uint32_t member_count = 0;
  std::size_t end = 0;
};

struct ParamField {
  std::string_view key;
  std::uint8_t tag = 0;
  std::uint64_t bits = 0;  // Int, Float, Bool
  std::string_view text;   // Str
};

struct MemberField {
  std::string_view key;
  std::size_t refs_at = 0;  // 5 bytes a reference: is_member, u32 index
  std::uint32_t ref_count = 0;
};

class RecordIndex {
 public:
  // Checks the whole blob as the store's reader does (in the same order, with
  // the same errors) as far as record positions can tell.
  static std::optional<RecordIndex> build(std::string_view blob, BlobError& error);

  std::string_view blob() const noexcept { return blob_; }
  std::uint32_t node_count() const noexcept { return static_cast<std::uint32_t>(starts_.size()); }
  bool regular() const noexcept { return regular_; }
  // As written, repetitions included.
  const std::vector<std::uint32_t>& outputs() const noexcept { return outputs_; }

  std::uint32_t input_count(std::uint32_t id) const noexcept { return input_counts_[id]; }
  std::uint32_t input(std::uint32_t id, std::uint32_t slot) const noexcept;
  std::size_t record_start(std::uint32_t id) const noexcept { return starts_[id]; }
  std::size_t record_end(std::uint32_t id) const noexcept {
    return id + 1 < starts_.size() ? starts_[id + 1] : records_end_;
  }
  Record record(std::uint32_t id) const;
  ParamField param(std::size_t& at) const;
  MemberField member(std::size_t& at) const;

  // Users of every node (compressed rows), built on first use.
  void build_users();
  std::uint32_t user_count(std::uint32_t id) const noexcept { return user_starts_[id + 1] - user_starts_[id]; }
  const std::uint32_t* users(std::uint32_t id) const noexcept { return users_.data() + user_starts_[id]; }
  bool has_users() const noexcept { return !user_starts_.empty(); }

 private:
  explicit RecordIndex(std::string_view blob) : blob_(blob) {}

  std::string_view blob_;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> inputs_at_;
  std::vector<std::uint32_t> input_counts_;
  std::size_t records_end_ = 0;
  std::vector<std::uint32_t> outputs_;
  bool regular_ = true;
  std::vector<std::uint32_t> user_starts_;
  std::vector<std::uint32_t> users_;
};

// The ids within `depth` edges of `centre`, both ways, sorted; and those of
// them with an edge to a node left out.
struct Neighbourhood {
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> cut;
};
Neighbourhood neighbourhood(RecordIndex& index, std::uint32_t centre, std::uint64_t depth);

// A 128-bit structural hash of every node, from its own fields and its
// inputs' hashes (NaNs as the canonical NaN): equal for two nodes exactly
// when they are equal up to the numbering of their graphs, barring a
// collision of 128-bit hashes. With `commutative`, the operand order of the
// eight commutative operations (two inputs, no parameters) does not count,
// as the reduction treats both orders as one node, and a stage is hashed as
// the expression of its value (its last member, members and input slots
// resolved), so that stages that compute the same expression are equal
// however their members and slots are numbered.
std::vector<std::uint64_t> structural_hashes(const RecordIndex& index, bool commutative);

}  // namespace zorbant::records

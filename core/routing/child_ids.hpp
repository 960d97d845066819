#pragma once
// The child ids of one IR node as a short list of segments, addressable by position without
// allocating. The routing walks keep a position into such a list on their explicit work stacks,
// so a node with a long branch or field run costs one stack frame, not one frame per child.
//
// A segment is the values of a run of the property arena, a run of the node-reference arena, or a
// single id. Runs that do not lie within their arena are left out, so a position never reads
// outside an arena; single ids are kept as they are and may lie outside the node arena.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/ir/run_range.hpp"
#include "core/ir/schema_ir.hpp"

namespace velquarix::detail {

class ChildIds {
 public:
  explicit ChildIds(const SchemaIR& ir) noexcept : ir_(&ir) {}

  // The values of `run` in the property arena, when the run lies within it.
  void add_prop_values(Run run) noexcept {
    if (run.count != 0 && run_in_range(run, ir_->props.size())) add({Source::Props, run});
  }
  // The entries of `run` in the node-reference arena, when the run lies within it.
  void add_node_refs(Run run) noexcept {
    if (run.count != 0 && run_in_range(run, ir_->node_refs.size())) add({Source::Refs, run});
  }
  void add_one(NodeId id) noexcept { add({Source::One, Run{id, 1}}); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  [[nodiscard]] NodeId operator[](std::size_t k) const noexcept {
    for (std::size_t s = 0; s < segment_count_; ++s) {
      const Segment& seg = segments_[s];
      if (k < seg.run.count) {
        switch (seg.source) {
          case Source::Props:
            return ir_->props[seg.run.start + k].value;
          case Source::Refs:
            return ir_->node_refs[seg.run.start + k];
          case Source::One:
            return seg.run.start;
        }
      }
      k -= seg.run.count;
    }
    return kNoChild;  // unreachable for k < size()
  }

  // Calls f(id) for every child id in order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t s = 0; s < segment_count_; ++s) {
      const Segment& seg = segments_[s];
      for (std::uint32_t k = 0; k < seg.run.count; ++k) {
        switch (seg.source) {
          case Source::Props:
            f(ir_->props[seg.run.start + k].value);
            break;
          case Source::Refs:
            f(ir_->node_refs[seg.run.start + k]);
            break;
          case Source::One:
            f(seg.run.start);
            break;
        }
      }
    }
  }

  static constexpr NodeId kNoChild = 0xFFFF'FFFFu;

 private:
  enum class Source : std::uint8_t { Props, Refs, One };
  struct Segment {
    Source source = Source::One;
    Run run;  // for Source::One: start is the id, count is 1
  };
  // The most segments any node kind lists (an OpenObject).
  static constexpr std::size_t kMaxSegments = 5;

  void add(Segment seg) noexcept {
    if (segment_count_ == kMaxSegments) return;  // no kind lists more
    segments_[segment_count_++] = seg;
    size_ += seg.run.count;
  }

  const SchemaIR* ir_;
  std::array<Segment, kMaxSegments> segments_{};
  std::size_t segment_count_ = 0;
  std::size_t size_ = 0;
};

// Every node whose value the node's verdict depends on: items, prefix and tail, contains, member
// and pattern values, additional and name schemas, dependent schemas, branches, the negated
// child, reference targets and the parts of an Unevaluated node.
ChildIds node_children(const SchemaIR& ir, const Node& node) noexcept;

}  // namespace velquarix::detail

/*
 * Computes which closing tokens a session inside a string would take. It fills a bit per token id
 * into the output mask. string_closing_walk walks a closing trie depth first: bytes before the
 * closing quote are read only by a JSON string decoder and kept in the pending buffer, then
 * replayed through the session together with the quote. When closing_content_insensitive finds
 * that the content cannot change the verdict, closing_walk_by_suffix instead steps only the quote
 * and the bytes after it, using a ClosingSuffixTable that is built once per trie fingerprint. Both
 * paths charge the shared work counter, share the session's walk_stack, and roll the session back
 * before returning.
 */
#include "core/structured/closing_walk.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/primitives/checked_math.hpp"
#include "core/primitives/fallible_reserve.hpp"
#include "core/structured/byte_step.hpp"
#include "core/structured/detail/mask_walk_errors.hpp"
#include "core/structured/lexical_context.hpp"
#include "core/structured/mask_memo.hpp"
#include "core/structured/object_frame.hpp"
#include "core/structured/trie_walk.hpp"
#include "core/structured/undo_log.hpp"
#include "core/vocab/json_string_decoder.hpp"

namespace velquarix {
namespace {

// The depth of a frame past its path's closing quote: its byte goes through the session.
constexpr std::uint32_t kAfterQuote = 0xFFFF'FFFF;
// The depth of a frame whose byte directly follows its path's closing quote.
constexpr std::uint32_t kFirstAfterQuote = 0xFFFF'FFFE;

// Whether the closing quote ends an object key: the object then takes the next byte by the byte
// alone (whitespace or the colon), whatever the key was, so a byte refused there once is refused
// after every key.
bool closes_a_key(const SessionState& state) {
  // With no frames, no key can be open.
  if (state.frames.empty()) return false;
  const Frame& top = state.frames.back();
  if (const auto* object = std::get_if<Frame::Object>(&top.value)) {
    return object->phase == static_cast<std::uint8_t>(ObjectFramePhase::InKey);
  }
  if (const auto* any = std::get_if<Frame::AnyJson>(&top.value)) {
    // The record index is bounds-checked before any_objects is read.
    return any->sub_kind == 5 && any->record < state.any_objects.size() &&
           state.any_objects[any->record].phase == 2;
  }
  return false;
}

// Scratch the pending buffer holds for paths of up to `p` bytes: the bytes and the decoder state
// after each of them.
std::uint64_t pending_scratch(std::uint64_t p) noexcept {
  // Computed as p bytes plus p + 1 decoder states, since the state before the first byte is kept
  // too. Saturating, so a huge p fails the scratch limit instead of wrapping.
  return saturating_add(p, saturating_mul(saturating_add(p, std::uint64_t{1}),
                                          std::uint64_t{sizeof(JsonStringDecoder)}));
}

// A frame's depth below kFirstAfterQuote counts its pending bytes. A frame stepped through the
// session carries kFirstAfterQuote when it is the first byte after the quote, and kAfterQuote
// after that. A restore frame marks a subtree whose session state must be rolled back once all its
// children are popped.
StructuredResult<void> walk(StructuredSession& session, const CanonicalVocabulary& vocabulary,
                            const ByteTrie& trie, std::uint64_t p, std::span<std::uint8_t> out,
                            std::uint64_t mask_work, std::uint64_t mask_scratch_bytes,
                            std::uint64_t& work) {
  SessionState& state = *session.root;
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  std::vector<std::uint8_t>& pending = session.pending_bytes;
  std::vector<JsonStringDecoder>& decoders = session.pending_decoders;
  const std::uint64_t extra = pending_scratch(p);
  const std::uint64_t width = vocabulary.mask_width();
  const auto edge_offsets = trie.node_edge_offsets();
  const auto leaf_offsets = trie.node_leaf_offsets();
  const auto labels = trie.edge_labels();
  const auto targets = trie.edge_targets();
  const auto leaf_ids = trie.leaf_token_ids();
  const auto spend = [&]() -> StructuredResult<void> {
    // Fails on the unit past the budget, reported as mask_work + 1 against mask_work.
    if (work >= mask_work)
      return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    ++work;
    return {};
  };
  // decoders[0] is the state before any pending byte.
  decoders[0] = JsonStringDecoder{};
  const bool key = closes_a_key(state);
  // Filled only for the first byte after a key's quote, where the verdict does not depend on the
  // key.
  std::array<std::uint8_t, 256> after_key{};  // 0 unknown, 1 taken, 2 refused
  stack.push_back(MaskWalkFrame{0, kWalkFrameRoot, 0, {}});
  while (!stack.empty()) {
    MaskWalkFrame& top = stack.back();
    // Restore frames sit below their children, so popping one means the whole subtree is done.
    if (top.edge == kWalkFrameRestore) {
      rollback_to_checkpoint(state, top.checkpoint);
      stack.pop_back();
      continue;
    }
    const std::uint32_t node = top.trie_node;
    const std::uint32_t edge = top.edge;
    std::uint32_t depth = top.depth;  // pending bytes before this frame's byte
    // Taken before this frame's byte, so a leaf or a refusal can undo exactly that byte.
    const Checkpoint checkpoint = take_checkpoint(state);
    bool in_session = depth >= kFirstAfterQuote;
    if (edge != kWalkFrameRoot) {
      const auto byte = static_cast<std::uint8_t>(edge);
      if (in_session) {
        const bool first = key && depth == kFirstAfterQuote;
        if (first && after_key[byte] == 2) {
          stack.pop_back();
          continue;
        }
        const auto taken = step_byte(state, byte, false);
        // A limit failure from step_byte counts as a refusal: the path is pruned and the byte is
        // remembered as refused.
        if (first) after_key[byte] = taken && *taken ? 1 : 2;
        if (!taken || !*taken) {
          stack.pop_back();
          continue;
        }
      } else if (byte == '"' && decoders[depth].is_at_boundary()) {
        // The closing quote: the pending content, then the quote, through the session.
        bool taken = true;
        // Replays pending[0..depth-1] and then the quote at i == depth: with depth 2, that is
        // pending[0], pending[1], '"'.
        for (std::uint32_t i = 0; i <= depth && taken; ++i) {
          const auto r = step_byte(state, i < depth ? pending[i] : byte, false);
          taken = r && *r;
        }
        // Some of the replayed bytes may have been taken before the refusal, so the session goes
        // back to the checkpoint.
        if (!taken) {
          rollback_to_checkpoint(state, checkpoint);
          stack.pop_back();
          continue;
        }
        in_session = true;
      } else {
        // The buffer holds only p bytes, so pending[depth] would fall outside it.
        if (depth >= p) {
          stack.pop_back();  // longer than the class's longest token: not a closing token's path
          continue;
        }
        // A copy is taken so decoders[depth] stays intact for sibling edges. Writing
        // decoders[depth + 1] is sound because a sibling runs only after this frame's whole
        // subtree has been popped.
        JsonStringDecoder decoder = decoders[depth];
        if (decode_string_byte(decoder, byte) == JsonStringDecoder::invalid) {
          stack.pop_back();
          continue;
        }
        pending[depth] = byte;
        decoders[depth + 1] = decoder;
        ++depth;
      }
    }
    const std::uint64_t next = std::uint64_t{node} + 1;
    // The trie's offset arrays are checked before use; a bad node fails the walk rather than
    // reading out of range.
    if (node >= trie.node_count() || next >= edge_offsets.size() || next >= leaf_offsets.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kTrieNodeOutOfRange);
    }
    const std::uint32_t leaf_begin = leaf_offsets[node];
    const std::uint32_t leaf_end = leaf_offsets[next];
    const std::uint32_t edge_begin = edge_offsets[node];
    const std::uint32_t edge_end = edge_offsets[next];
    if (leaf_begin > leaf_end || leaf_end > leaf_ids.size() || edge_begin > edge_end ||
        edge_end > labels.size() || edge_end > targets.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kTrieNodeOutOfRange);
    }
    // A token ends inside the string only in a trie that is not a closing one: never set.
    if (in_session) {
      for (std::uint32_t i = leaf_begin; i < leaf_end; ++i) {
        if (auto r = spend(); !r) return r;
        const std::uint32_t id = leaf_ids[i];
        if (id >= width || id / 8 >= out.size()) {
          return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                             detail::kMaskWidthMismatch);
        }
        // Sets bit id % 8 of byte id / 8: id 13 sets bit 5 of byte 1.
        out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
      }
    }
    const std::uint32_t edges = edge_end - edge_begin;
    if (edges == 0) {
      // A pre-quote frame changed nothing in the session, so only a stepped frame rolls back.
      if (in_session) rollback_to_checkpoint(state, checkpoint);
      stack.pop_back();
      continue;
    }
    // Reserving may move the frames, so the slot for the restore frame is taken with stack.back()
    // only after the reserve.
    if (stack.capacity() - stack.size() < edges) {
      if (auto r = reserve_walk_frames(session, edges, extra, mask_scratch_bytes); !r) {
        return std::unexpected(StructuredError{r.error()});
      }
    }
    // A stepped frame's slot becomes a restore frame below its children; a pre-quote frame has
    // nothing to undo and is dropped.
    if (in_session) {
      MaskWalkFrame& restore = stack.back();
      restore.edge = kWalkFrameRestore;
      restore.checkpoint = checkpoint;
    } else {
      stack.pop_back();
    }
    // The depth still counts pending bytes only on the frame that stepped the quote in this pass.
    const bool at_quote = in_session && depth < kFirstAfterQuote;  // this frame stepped the quote
    const std::uint32_t child_depth =
        at_quote ? kFirstAfterQuote : (in_session ? kAfterQuote : depth);
    // Edges are pushed last to first, so they are popped and walked in stored order.
    for (std::uint32_t e = edge_end; e > edge_begin; --e) {
      if (auto r = spend(); !r) return r;
      const std::uint16_t label = labels[e - 1];
      // A label above 255 is not a byte, so the trie does not match the walk.
      if (label > 255)
        return detail::mask_engine_failure(ErrorCode::ArtifactMismatch, detail::kTrieMismatch);
      stack.push_back(MaskWalkFrame{targets[e - 1], label, child_depth, {}});
    }
  }
  return {};
}

// Units of the suffix walk: one a byte stepped, one a token set.
StructuredResult<void> walk_suffixes(StructuredSession& session,
                                     const CanonicalVocabulary& vocabulary,
                                     const ClosingSuffixTable& table, ContentWindow window,
                                     std::span<std::uint8_t> out, std::uint64_t mask_work,
                                     std::uint64_t mask_scratch_bytes, std::uint64_t& work) {
  SessionState& state = *session.root;
  const std::uint64_t width = vocabulary.mask_width();
  const auto spend = [&]() -> StructuredResult<void> {
    if (work >= mask_work)
      return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
    ++work;
    return {};
  };
  // Charges one unit, then bounds-checks the id against the mask width and the output span.
  const auto set = [&](std::uint32_t id) -> StructuredResult<void> {
    if (auto r = spend(); !r) return r;
    if (id >= width || id / 8 >= out.size()) {
      return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                         detail::kMaskWidthMismatch);
    }
    out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    return {};
  };
  // Tokens with an escape before their quote: whole, one by one.
  for (const ClosingSuffix& token : table.whole) {
    // Each whole token is stepped from the current state, content included, and rolled back
    // whether or not it was taken.
    const Checkpoint before = take_checkpoint(state);
    bool taken = true;
    for (const char c : token.suffix) {
      if (auto r = spend(); !r) return r;
      const auto step = step_byte(state, static_cast<std::uint8_t>(c), false);
      if (!step || !*step) {
        taken = false;
        break;
      }
    }
    rollback_to_checkpoint(state, before);
    if (taken) {
      if (auto r = set(token.id); !r) return r;
    }
  }
  if (auto r = spend(); !r) return r;
  // The quote is stepped once for all by_suffix entries; if it is refused, none can be taken. Its
  // effect stays until the caller rolls back.
  const auto quote = step_byte(state, '"', false);
  if (!quote || !*quote) return {};
  // The path of the suffix being walked: one frame per byte stepped, holding the checkpoint taken
  // before it; a byte refused at some depth is remembered until the path changes.
  std::vector<MaskWalkFrame>& path = session.walk_stack;
  // The path is never deeper than longest_suffix, so one reserve covers the loop.
  if (path.capacity() < table.longest_suffix) {
    if (auto r = reserve_walk_frames(session, table.longest_suffix, 0, mask_scratch_bytes); !r) {
      return std::unexpected(StructuredError{r.error()});
    }
  }
  // Entries sharing more than the refused depth with their predecessor share the refused byte.
  bool refused = false;
  std::size_t refused_depth = 0;
  // `link`: the fewest bytes shared along the entries since the last one walked, so that entries
  // passed over (refused or outside the window) keep the path's prefix known.
  std::uint32_t link = UINT32_MAX;
  const std::vector<ClosingSuffix>& entries = table.by_suffix;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ClosingSuffix& entry = entries[i];
    link = std::min(link, entry.shared);
    // For example, after "x1" is refused at depth 1, "x12" shares 2 bytes and is skipped, while
    // "x2" shares 1 and is walked.
    if (refused && link > refused_depth) {
      // The byte after the quote was refused: pass over the rest of its group at once.
      if (refused_depth == 0) i = std::max<std::size_t>(i + 1, entry.group_end) - 1;
      continue;
    }
    // Entries outside the window are skipped, but `link` has already taken their shared count.
    if (entry.content_chars < window.low || entry.content_chars > window.high) continue;
    refused = false;
    const std::string& suffix = entry.suffix;
    // Path frames deeper than the shared prefix are rolled back newest first, each to the
    // checkpoint taken before its byte.
    const std::size_t common = std::min<std::size_t>(link, path.size());
    link = UINT32_MAX;
    while (path.size() > common) {
      rollback_to_checkpoint(state, path.back().checkpoint);
      path.pop_back();
    }
    for (std::size_t k = path.size(); k < suffix.size(); ++k) {
      if (auto r = spend(); !r) return r;
      const auto byte = static_cast<std::uint8_t>(suffix[k]);
      const Checkpoint before = take_checkpoint(state);
      const auto step = step_byte(state, byte, false);
      if (!step || !*step) {
        refused = true;
        // The refused byte gets no path frame, so `refused_depth` equals the path's size here.
        refused_depth = k;
        break;
      }
      path.push_back(MaskWalkFrame{0, byte, 0, before});
    }
    if (!refused) {
      // Inline: most entries end at their quote and only set their id.
      if (work >= mask_work)
        return detail::mask_limit_failure(LimitKind::MaskWork, mask_work + 1, mask_work);
      ++work;
      const std::uint32_t id = entry.id;
      if (id >= width || id / 8 >= out.size()) {
        return detail::mask_engine_failure(ErrorCode::ArtifactOutOfBounds,
                                           detail::kMaskWidthMismatch);
      }
      out[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
    }
  }
  return {};
}

}  // namespace

// Walks the closing trie depth first and splits each leaf's path at its first quote found at a
// decoder boundary. Paths with a backslash before that quote go to `whole` in full. Others go to
// by_suffix with the bytes after the quote and the content's character count. The entries are then
// sorted, and shared prefix lengths and group ends are filled in. A malformed trie, a leaf with no
// closing quote, or any exception yields nullptr.
std::shared_ptr<const ClosingSuffixTable> build_closing_suffix_table(
    const ByteTrie& closing_trie) noexcept {
  try {
    auto table = std::make_shared<ClosingSuffixTable>();
    table->fingerprint = closing_trie.fingerprint();
    const auto edges = closing_trie.node_edge_offsets();
    const auto leaves = closing_trie.node_leaf_offsets();
    const auto labels = closing_trie.edge_labels();
    const auto targets = closing_trie.edge_targets();
    const auto ids = closing_trie.leaf_token_ids();
    struct Entry {
      std::uint32_t node = 0;
      std::uint32_t depth = 0;  // the path's length once the node is entered
      std::uint8_t byte = 0;    // the byte that enters it (none for the root)
    };
    std::string path;
    std::vector<Entry> stack{{0, 0, 0}};
    while (!stack.empty()) {
      const Entry entry = stack.back();
      stack.pop_back();
      const std::uint64_t next = std::uint64_t{entry.node} + 1;
      if (entry.node >= closing_trie.node_count() || next >= edges.size() ||
          next >= leaves.size() || leaves[next] > ids.size() || edges[next] > labels.size() ||
          edges[next] > targets.size()) {
        return nullptr;
      }
      if (entry.depth > 0) {
        // The stack pops a child after its parent, so the first depth - 1 bytes are its parent's
        // path: with depth 3, two bytes are kept and the entering byte is added.
        path.resize(entry.depth - 1);
        path.push_back(static_cast<char>(entry.byte));
      }
      if (leaves[entry.node] < leaves[next]) {
        // Split at the closing quote: the first quote the decoder meets at a boundary.
        JsonStringDecoder decoder;
        std::size_t quote = path.size();
        bool escaped = false;
        for (std::size_t i = 0; i < path.size(); ++i) {
          const auto b = static_cast<std::uint8_t>(path[i]);
          if (b == '"' && decoder.is_at_boundary()) {
            quote = i;
            break;
          }
          // Any backslash before the quote makes the token decoder-sensitive.
          escaped = escaped || b == '\\';
          if (decode_string_byte(decoder, b) == JsonStringDecoder::invalid) break;
        }
        // A decoder error before any quote also ends here, failing the whole table.
        if (quote == path.size()) return nullptr;  // not a closing token
        for (std::uint32_t i = leaves[entry.node]; i < leaves[next]; ++i) {
          if (escaped) {
            table->whole.push_back({path, ids[i]});
          } else {
            table->by_suffix.push_back({path.substr(quote + 1), ids[i], 0,
                                        static_cast<std::uint32_t>(decoder.char_count)});
            table->longest_suffix =
                std::max<std::uint64_t>(table->longest_suffix, path.size() - quote - 1);
          }
        }
      }
      for (std::uint32_t e = edges[entry.node]; e < edges[next]; ++e) {
        if (labels[e] > 255) return nullptr;
        stack.push_back({targets[e], entry.depth + 1, static_cast<std::uint8_t>(labels[e])});
      }
    }
    // Sorted lexicographically, so the empty suffix comes first and suffixes sharing a prefix sit
    // together.
    std::sort(table->by_suffix.begin(), table->by_suffix.end(),
              [](const ClosingSuffix& x, const ClosingSuffix& y) { return x.suffix < y.suffix; });
    for (std::size_t i = 1; i < table->by_suffix.size(); ++i) {
      const std::string& a = table->by_suffix[i - 1].suffix;
      const std::string& b = table->by_suffix[i].suffix;
      std::uint32_t n = 0;
      while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
      // `shared` is the common prefix length with the predecessor: "ab" after "aa" gets 1.
      table->by_suffix[i].shared = n;
    }
    // Runs backward so each group_end is one past the last entry sharing its first byte. For "",
    // "a", "ab", "b", the group ends are 1, 3, 3, 4.
    for (std::size_t i = table->by_suffix.size(); i-- > 0;) {
      auto& entry = table->by_suffix[i];
      const bool same_next = i + 1 < table->by_suffix.size() && !entry.suffix.empty() &&
                             table->by_suffix[i + 1].shared > 0;
      entry.group_end =
          same_next ? table->by_suffix[i + 1].group_end : static_cast<std::uint32_t>(i + 1);
    }
    return table;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<const ClosingSuffixTable> shared_closing_suffix_table(
    const ByteTrie& closing_trie) noexcept {
  // A few vocabularies at once are the most a process serves; each table is built once, under
  // the lock, and then only read.
  static std::mutex mutex;
  // The four slots are reused round robin; an evicted table lives on in any shared_ptr still held.
  static std::array<std::shared_ptr<const ClosingSuffixTable>, 4> tables;
  static std::size_t next = 0;
  const std::lock_guard lock(mutex);
  for (const auto& table : tables) {
    if (table != nullptr && table->fingerprint == closing_trie.fingerprint()) return table;
  }
  auto table = build_closing_suffix_table(closing_trie);
  // A failed build is not cached, so it is rebuilt on the next call.
  if (table != nullptr) {
    tables[next] = table;
    next = (next + 1) % tables.size();
  }
  return table;
}

// True when every string character other than '"' and '\\' leads from `state` back to `state`. It
// checks printable ASCII, then multi-byte UTF-8 sequences. A dead or out-of-range state is false.
bool regular_closure_is_self(const ByteDfa& automaton, std::uint32_t state) noexcept {
  if (state == ByteDfa::kDead || state >= automaton.state_count()) return false;
  const auto step = [&](std::uint32_t s, std::uint8_t b) {
    return automaton.step(s, b).value_or(ByteDfa::kDead);
  };
  for (unsigned b = 0x20; b < 0x80; ++b) {
    if (b == '"' || b == '\\') continue;
    if (step(state, static_cast<std::uint8_t>(b)) != state) return false;
  }
  // Multi-byte characters: (automaton state, continuation range, bytes to go) pairs, at most 64.
  struct Pair {
    std::uint32_t state;
    std::uint8_t low;
    std::uint8_t high;
    std::uint8_t to_go;
  };
  std::array<Pair, 64> pairs{};
  std::size_t count = 0;
  const auto add = [&](Pair p) {
    for (std::size_t i = 0; i < count; ++i) {
      const Pair& q = pairs[i];
      if (q.state == p.state && q.low == p.low && q.high == p.high && q.to_go == p.to_go) {
        return true;
      }
    }
    if (count == pairs.size()) return false;
    pairs[count++] = p;
    return true;
  };
  // Lead bytes with their valid continuation ranges: E0 needs A0..BF, ED needs 80..9F, F0 needs
  // 90..BF, F4 needs 80..8F.
  for (unsigned b = 0xC2; b <= 0xF4; ++b) {
    const std::uint32_t next = step(state, static_cast<std::uint8_t>(b));
    if (next == ByteDfa::kDead) return false;
    std::uint8_t low = 0x80, high = 0xBF, to_go = 1;
    if (b >= 0xE0 && b <= 0xEF) to_go = 2;
    if (b >= 0xF0) to_go = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
    // More than 64 distinct pairs gives false, a conservative answer.
    if (!add({next, low, high, to_go})) return false;
  }
  // `count` grows while the loop runs, so added pairs are also checked. For E0, each continuation
  // adds a pair with one byte to go.
  for (std::size_t i = 0; i < count; ++i) {
    const Pair p = pairs[i];
    for (unsigned b = p.low; b <= p.high; ++b) {
      const std::uint32_t next = step(p.state, static_cast<std::uint8_t>(b));
      if (next == ByteDfa::kDead) return false;
      if (p.to_go == 1) {
        if (next != state) return false;
      } else if (!add({next, 0x80, 0xBF, static_cast<std::uint8_t>(p.to_go - 1)})) {
        return false;
      }
    }
  }
  return true;
}

std::optional<ContentWindow> closing_content_insensitive(StructuredSession& session) {
  SessionState& state = *session.root;
  // Content matters when validators watch the top value or the string sits directly in an array,
  // so no window is given.
  if (state.frames.empty() || validators_watch_top_value(state)) return std::nullopt;
  if (state.frames.size() >= 2 &&
      std::holds_alternative<Frame::Array>(state.frames[state.frames.size() - 2].value)) {
    return std::nullopt;
  }
  const Frame& top = state.frames.back();
  if (const auto* string = std::get_if<Frame::String>(&top.value)) {
    const auto* plan = state.plan->node(string->node).as<NodePlan::String>();
    if (plan == nullptr || plan->pattern || string->opened == 0 ||
        !string->decoder.is_at_boundary()) {
      return std::nullopt;
    }
    // The quote is stepped once without any content: the minimum must already be met.
    if (string->char_count < plan->min_length) return std::nullopt;
    ContentWindow window;
    if (plan->max_length) {
      if (string->char_count > *plan->max_length) return std::nullopt;
      // With maxLength 10 and 7 characters read, at most 3 more characters are allowed.
      window.high = *plan->max_length - string->char_count;
    }
    return window;
  }
  if (const auto* regular = std::get_if<Frame::Regular>(&top.value)) {
    const auto* plan = state.plan->node(regular->node).as<NodePlan::Regular>();
    if (plan == nullptr) return std::nullopt;
    // Kept in the memo under check kind 2, with no vocabulary: it reads the automaton alone.
    const MaskMemoKey key{Digest32{}, regular->node, regular->state, 1, 2};
    // A lookup of 2 means no verdict is stored yet; stored verdicts are 1 or 0.
    std::uint8_t verdict = memo_lookup(session.memo, key);
    if (verdict == 2) {
      verdict = regular_closure_is_self(plan->automaton, regular->state) ? 1 : 0;
      memo_insert(session.memo, key, verdict, state.limits.mask_memo_bytes);
    }
    if (verdict == 1) return ContentWindow{};
  }
  return std::nullopt;
}

StructuredResult<void> closing_walk_by_suffix(StructuredSession& session,
                                              const CanonicalVocabulary& vocabulary,
                                              const ClosingSuffixTable& table, ContentWindow window,
                                              std::span<std::uint8_t> out, std::uint64_t mask_work,
                                              std::uint64_t mask_scratch_bytes,
                                              std::uint64_t& work) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  // Checked first, so a session already over its byte limit fails before any stepping.
  if (retained > state.limits.session_bytes) {
    return detail::mask_limit_failure(LimitKind::SessionBytes, retained,
                                      state.limits.session_bytes);
  }
  session.walk_stack.clear();
  const Checkpoint first = take_checkpoint(state);
  auto result =
      walk_suffixes(session, vocabulary, table, window, out, mask_work, mask_scratch_bytes, work);
  // Rolls back the quote and any bytes walk_suffixes left stepped.
  rollback_to_checkpoint(state, first);
  session.walk_stack.clear();
  return result;
}

StructuredResult<void> string_closing_walk(StructuredSession& session,
                                           const CanonicalVocabulary& vocabulary,
                                           const ByteTrie& closing_trie,
                                           std::uint64_t closing_max_bytes,
                                           std::span<std::uint8_t> out, std::uint64_t mask_work,
                                           std::uint64_t mask_scratch_bytes, std::uint64_t& work) {
  SessionState& state = *session.root;
  const std::uint64_t retained = retained_bytes(state);
  if (retained > state.limits.session_bytes) {
    return detail::mask_limit_failure(LimitKind::SessionBytes, retained,
                                      state.limits.session_bytes);
  }
  const std::uint64_t p = closing_max_bytes;
  const std::uint64_t extra = pending_scratch(p);
  std::vector<MaskWalkFrame>& stack = session.walk_stack;
  const auto held = [&]() {
    // Scratch held counts the walk stack's capacity at kWalkFrameBytes a slot, plus the pending
    // buffer.
    return saturating_add(saturating_mul(std::uint64_t{stack.capacity()}, kWalkFrameBytes), extra);
  };
  if (held() > mask_scratch_bytes) {
    return detail::mask_limit_failure(LimitKind::MaskScratchBytes, held(), mask_scratch_bytes);
  }
  // p bytes, plus p + 1 decoder states: the state before each byte and the state after the last.
  if (!try_reserve(session.pending_bytes, static_cast<std::size_t>(p)) ||
      !try_reserve(session.pending_decoders, static_cast<std::size_t>(p + 1))) {
    return detail::mask_limit_failure(LimitKind::MaskScratchBytes, held(), mask_scratch_bytes);
  }
  session.pending_bytes.resize(static_cast<std::size_t>(p));
  session.pending_decoders.resize(static_cast<std::size_t>(p + 1));
  stack.clear();
  // The root frame needs at least one slot.
  if (stack.capacity() == 0) {
    if (auto r = reserve_walk_frames(session, 1, extra, mask_scratch_bytes); !r) {
      return std::unexpected(StructuredError{r.error()});
    }
  }
  const Checkpoint first = take_checkpoint(state);
  auto result =
      walk(session, vocabulary, closing_trie, p, out, mask_work, mask_scratch_bytes, work);
  rollback_to_checkpoint(state, first);
  stack.clear();
  return result;
}

}  // namespace velquarix

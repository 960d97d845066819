/*
 * Parses a tokenizer definition with simdjson into a TokenizerDefinition, refusing it with a
 * ReadError when its shape is wrong or it would cost too much to read. read_tokenizer_definition
 * runs the readers in a fixed order: the model and its vocab, the added tokens, the decoder tree,
 * then a compile check of every Regex pattern under the normalizer, pre-tokenizer and decoder.
 * Each reader looks members up through find_member, which reports a key given twice instead of
 * choosing one of its values. The DOM that every reader walks belongs to the parser held by the
 * definition itself.
 */
#include "platform/tokenizer/tokenizer_definition.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <variant>

#include "platform/tokenizer/regex_check.hpp"
#include "platform/tokenizer/regex_cost.hpp"
#include "platform/tokenizer/repeated_text.hpp"

namespace velquarix::tokenizer {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

std::unexpected<ReadError> reject(std::string_view reason) {
  return std::unexpected(ReadError{reason});
}

// A refusal for what the definition would cost to read, not for what it says.
std::unexpected<ReadError> over_limit(std::string_view reason) {
  return std::unexpected(ReadError{reason, true});
}

// The three outcomes of find_member; Repeated lets each caller refuse the definition rather than
// pick one of two values.
enum class Lookup : std::uint8_t { Absent, Found, Repeated };

// The member `key` of `obj`. A key that occurs twice is reported, not resolved: which of two
// values a definition means is not ours to guess.
Lookup find_member(object obj, std::string_view key, element& out) noexcept {
  // The scan goes on past the first match so that a second occurrence is seen; each lookup
  // therefore reads every member of the object.
  bool found = false;
  for (const simdjson::dom::key_value_pair field : obj) {
    if (field.key != key) continue;
    if (found) return Lookup::Repeated;
    found = true;
    out = field.value;
  }
  return found ? Lookup::Found : Lookup::Absent;
}

// A token id: an integer (not a number with a fraction or an exponent) in [0, 2^32 - 1].
bool read_id(element value, std::uint32_t& out) noexcept {
  std::uint64_t v = 0;
  // Only integer types pass: a DOUBLE such as 5.0 reaches the default case and is refused even
  // though it is whole.
  switch (value.type()) {
    case element_type::INT64: {
      const std::int64_t s = value.get_int64().value_unsafe();
      if (s < 0) return false;
      v = static_cast<std::uint64_t>(s);
      break;
    }
    case element_type::UINT64:
      v = value.get_uint64().value_unsafe();
      break;
    default:
      return false;
  }
  // Example: 4294967295 is accepted, while 4294967296 is refused here.
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Scores may have fractions, so a unigram score accepts any of simdjson's three numeric types.
bool is_number(element value) noexcept {
  const element_type t = value.type();
  return t == element_type::INT64 || t == element_type::UINT64 || t == element_type::DOUBLE;
}

// Used only when "type" is absent. The checks are ordered: an array vocab means Unigram whatever
// else is present, and a merges member (even null or repeated) wins over the WordPiece members.
ModelKind infer_model_kind(object model, element vocab) noexcept {
  if (vocab.type() == element_type::ARRAY) return ModelKind::Unigram;
  element ignored;
  if (find_member(model, "merges", ignored) != Lookup::Absent) return ModelKind::Bpe;
  if (find_member(model, "continuing_subword_prefix", ignored) != Lookup::Absent ||
      find_member(model, "max_input_chars_per_word", ignored) != Lookup::Absent) {
    return ModelKind::WordPiece;
  }
  return ModelKind::WordLevel;
}

Result<ModelKind> model_kind_of(object model, element vocab) noexcept {
  element type;
  switch (find_member(model, "type", type)) {
    case Lookup::Repeated:
      return reject("model member repeated");
    case Lookup::Absent:
      return infer_model_kind(model, vocab);
    case Lookup::Found:
      break;
  }
  std::string_view name;
  // A present "type" must be a string naming one of the four kinds; an unknown name is refused,
  // not inferred.
  if (type.get_string().get(name) != simdjson::SUCCESS) return reject("model type is not a string");
  if (name == "BPE") return ModelKind::Bpe;
  if (name == "WordPiece") return ModelKind::WordPiece;
  if (name == "WordLevel") return ModelKind::WordLevel;
  if (name == "Unigram") return ModelKind::Unigram;
  return reject("unknown model type");
}

// Unigram's vocab: [[piece, score], ...], the id of a piece being its index.
Result<void> read_unigram_vocab(array entries, std::vector<VocabEntry>& out) {
  out.reserve(entries.size());
  std::uint64_t index = 0;
  for (const element entry : entries) {
    array pair;
    // Exactly two elements, so at(1) below is known to exist before value_unsafe reads it.
    if (entry.get_array().get(pair) != simdjson::SUCCESS || pair.size() != 2) {
      return reject("unigram entry is not a [piece, score] pair");
    }
    std::string_view piece;
    if (pair.at(0).get_string().get(piece) != simdjson::SUCCESS ||
        !is_number(pair.at(1).value_unsafe())) {
      return reject("unigram entry is not a [piece, score] pair");
    }
    // Ids are indices from 0, so the check comes before the push: the entry that would get id 2^32
    // is refused.
    if (index > 0xFFFFFFFFull) return reject("token id outside u32");
    out.push_back({piece, static_cast<std::uint32_t>(index)});
    ++index;
  }
  return {};
}

// The vocab object of BPE, WordPiece and WordLevel: {text: id, ...}.
Result<void> read_object_vocab(object entries, std::vector<VocabEntry>& out) {
  out.reserve(entries.size());
  for (const simdjson::dom::key_value_pair field : entries) {
    std::uint32_t id = 0;
    // Ids are not required to be distinct or dense; only each text's uniqueness is checked below.
    if (!read_id(field.value, id)) return reject("token id is not an integer in u32");
    out.push_back({field.key, id});
  }
  // The duplicate check keeps entry indices in 32 bits; a text within simdjson's 4 GiB cap holds
  // far fewer entries (each takes at least five bytes).
  if (out.size() >= 0xFFFFFFFFull) return reject("vocab too large");
  // The DOM keeps every occurrence of a key, so a text given twice would otherwise become two
  // entries.
  if (detail::has_repeated_text(out)) return reject("vocab text repeated");
  return {};
}

// The kind is settled first, from "type" or by inference, and the vocab must then have that kind's
// shape: "type": "BPE" with an array vocab is refused as not an object.
Result<void> read_model(object root, ModelKind& kind, std::vector<VocabEntry>& vocab) {
  element model_value;
  switch (find_member(root, "model", model_value)) {
    case Lookup::Absent:
      return reject("no model");
    case Lookup::Repeated:
      return reject("model repeated");
    case Lookup::Found:
      break;
  }
  object model;
  if (model_value.get_object().get(model) != simdjson::SUCCESS)
    return reject("model is not an object");
  element vocab_value;
  switch (find_member(model, "vocab", vocab_value)) {
    case Lookup::Absent:
      return reject("model has no vocab");
    case Lookup::Repeated:
      return reject("model member repeated");
    case Lookup::Found:
      break;
  }
  auto k = model_kind_of(model, vocab_value);
  if (!k) return std::unexpected(k.error());
  kind = *k;
  if (kind == ModelKind::Unigram) {
    array entries;
    if (vocab_value.get_array().get(entries) != simdjson::SUCCESS) {
      return reject("unigram vocab is not an array");
    }
    return read_unigram_vocab(entries, vocab);
  }
  object entries;
  if (vocab_value.get_object().get(entries) != simdjson::SUCCESS) {
    return reject("vocab is not an object");
  }
  return read_object_vocab(entries, vocab);
}

// An absent or null added_tokens leaves the list empty. Each token needs exactly one id and one
// content; a repeated id or content fails the != Found test and gets the same message as a missing
// one.
Result<void> read_added_tokens(object root, std::vector<AddedToken>& out) {
  element value;
  switch (find_member(root, "added_tokens", value)) {
    case Lookup::Absent:
      return {};
    case Lookup::Repeated:
      return reject("added_tokens repeated");
    case Lookup::Found:
      break;
  }
  if (value.is_null()) return {};
  array tokens;
  if (value.get_array().get(tokens) != simdjson::SUCCESS)
    return reject("added_tokens is not an array");
  out.reserve(tokens.size());
  for (const element token_value : tokens) {
    object token;
    if (token_value.get_object().get(token) != simdjson::SUCCESS) {
      return reject("added token is not an object");
    }
    element id_value, content_value, special_value;
    AddedToken added;
    if (find_member(token, "id", id_value) != Lookup::Found || !read_id(id_value, added.id)) {
      return reject("added token id is not an integer in u32");
    }
    if (find_member(token, "content", content_value) != Lookup::Found ||
        content_value.get_string().get(added.content) != simdjson::SUCCESS) {
      return reject("added token content is not a string");
    }
    // special is optional; when absent, the flag keeps AddedToken's default.
    switch (find_member(token, "special", special_value)) {
      case Lookup::Absent:
        break;
      case Lookup::Repeated:
        return reject("added token member repeated");
      case Lookup::Found:
        if (special_value.get_bool().get(added.special) != simdjson::SUCCESS) {
          return reject("added token special flag is not a boolean");
        }
        break;
    }
    out.push_back(added);
  }
  return {};
}

// Describes one decoder object; a Sequence's children are read by the caller.
Result<DecoderNode> describe_decoder(element value) {
  object decoder;
  if (value.get_object().get(decoder) != simdjson::SUCCESS)
    return reject("decoder is not an object");
  element type_value;
  DecoderNode node;
  if (find_member(decoder, "type", type_value) != Lookup::Found ||
      type_value.get_string().get(node.type_name) != simdjson::SUCCESS) {
    return reject("decoder has no type");
  }
  // The name is read back from node.type_name so that the node and the comparisons share one view.
  const std::string_view name = node.type_name;
  if (name == "ByteLevel") {
    node.kind = DecoderKind::ByteLevel;
  } else if (name == "Sequence") {
    node.kind = DecoderKind::Sequence;
  } else if (name == "ByteFallback") {
    node.kind = DecoderKind::ByteFallback;
  } else if (name == "Replace") {
    node.kind = DecoderKind::Replace;
    // The pattern: {"String": text} or {"Regex": text}, nothing else in the object.
    element pattern_value;
    object pattern;
    // A pattern of any other shape is not refused: the node keeps its default pattern_form, and a
    // missing or non-string content leaves has_content unset.
    if (find_member(decoder, "pattern", pattern_value) == Lookup::Found &&
        pattern_value.get_object().get(pattern) == simdjson::SUCCESS && pattern.size() == 1) {
      const simdjson::dom::key_value_pair only = *pattern.begin();
      const PatternForm form = only.key == "String"  ? PatternForm::String
                               : only.key == "Regex" ? PatternForm::Regex
                                                     : PatternForm::None;
      if (form != PatternForm::None &&
          only.value.get_string().get(node.pattern) == simdjson::SUCCESS) {
        node.pattern_form = form;
      }
    }
    element content_value;
    if (find_member(decoder, "content", content_value) == Lookup::Found &&
        content_value.get_string().get(node.content) == simdjson::SUCCESS) {
      node.has_content = true;
    }
  } else {
    // Unknown decoder types are kept as Other rather than refused.
    node.kind = DecoderKind::Other;
  }
  return node;
}

// The decoder tree, breadth first, so that the children of each Sequence sit side by side and
// nesting costs no recursion.
Result<void> read_decoder(object root, std::vector<DecoderNode>& nodes) {
  element value;
  switch (find_member(root, "decoder", value)) {
    case Lookup::Absent:
      return {};
    case Lookup::Repeated:
      return reject("decoder repeated");
    case Lookup::Found:
      break;
  }
  if (value.is_null()) return {};
  std::vector<element> elements;
  auto root_node = describe_decoder(value);
  if (!root_node) return std::unexpected(root_node.error());
  nodes.push_back(*root_node);
  elements.push_back(value);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind != DecoderKind::Sequence) continue;
    element children_value;
    object decoder;
    array children;
    // A Sequence is refused when its decoders member is missing, repeated or not an array.
    if (elements[i].get_object().get(decoder) != simdjson::SUCCESS ||
        find_member(decoder, "decoders", children_value) != Lookup::Found ||
        children_value.get_array().get(children) != simdjson::SUCCESS) {
      return reject("sequence decoder has no decoders array");
    }
    const std::size_t first = nodes.size();
    for (const element child : children) {
      auto node = describe_decoder(child);
      if (!node) return std::unexpected(node.error());
      nodes.push_back(*node);
      elements.push_back(child);
    }
    // Counted here: the DOM's own array size saturates at 2^24 - 1.
    nodes[i].first_child = static_cast<std::uint32_t>(first);
    nodes[i].child_count = static_cast<std::uint32_t>(nodes.size() - first);
  }
  return {};
}

// Compile-checks one {"Regex": value} member's value within the definition's compile budget.
Result<void> check_pattern(element value, std::uint64_t& compile_budget) {
  std::string_view pattern;
  if (value.get_string().get(pattern) != simdjson::SUCCESS) {
    return reject("regex pattern is not a string");
  }
  // The length limit comes first, so the one-pass estimate below never scans an overlong text.
  if (pattern.size() > detail::kMaxRegexPatternBytes) return over_limit("regex pattern too long");
  // The estimate comes before Oniguruma sees the pattern: a pattern over the budget costs nothing.
  const std::uint64_t cost =
      detail::regex_compile_cost(pattern) + detail::kRegexCompileOverheadBytes;
  // The budget is shared by every pattern in the definition. Example: with 100 units left, a
  // pattern costing 40 leaves 60 for the rest, and one costing 101 is refused as over the limit.
  // The subtraction runs only after the comparison, so the budget cannot wrap.
  if (cost > compile_budget) return over_limit("regex patterns exceed the compile budget");
  compile_budget -= cost;
  // A pattern that fails to compile is refused for what it says, not as over the limit, and its
  // cost stays spent.
  if (!detail::oniguruma_compiles(pattern)) return reject("regex pattern does not compile");
  return {};
}

// Every {"Regex": text} below the normalizer, the pre-tokenizer and the decoder must compile. The
// walk keeps one iterator pair per open container, so its stack is bounded by the nesting depth
// (1,024), not by the number of containers; patterns are checked in document order.
Result<void> check_patterns(object root) {
  // Each frame holds a container's remaining range; the variant tells the loop whether to read the
  // next item as an array element or as an object member.
  struct ArrayFrame {
    array::iterator at, end;
  };
  struct ObjectFrame {
    object::iterator at, end;
  };
  using Frame = std::variant<ArrayFrame, ObjectFrame>;
  std::uint64_t compile_budget = detail::kRegexCompileBudgetBytes;
  std::vector<Frame> stack;
  // Opens a container; scalars hold no patterns.
  const auto open = [&stack](element value) {
    array items;
    object members;
    if (value.get_array().get(items) == simdjson::SUCCESS) {
      stack.push_back(ArrayFrame{items.begin(), items.end()});
    } else if (value.get_object().get(members) == simdjson::SUCCESS) {
      stack.push_back(ObjectFrame{members.begin(), members.end()});
    }
  };
  // A section that occurs twice is checked twice (a repeated decoder is refused before).
  for (const simdjson::dom::key_value_pair field : root) {
    // Only these three top-level sections are walked; a Regex member anywhere else is never
    // compiled.
    if (field.key != "normalizer" && field.key != "pre_tokenizer" && field.key != "decoder") {
      continue;
    }
    open(field.value);
    while (!stack.empty()) {
      if (auto* frame = std::get_if<ArrayFrame>(&stack.back())) {
        if (frame->at == frame->end) {
          stack.pop_back();
          continue;
        }
        const element item = *frame->at;
        ++frame->at;
        open(item);  // may reallocate the stack: `frame` is not used after this
        continue;
      }
      // The reference is taken from stack.back() and used only before open can push onto the
      // stack.
      auto& frame = std::get<ObjectFrame>(stack.back());
      if (frame.at == frame.end) {
        stack.pop_back();
        continue;
      }
      const simdjson::dom::key_value_pair member = *frame.at;
      ++frame.at;
      // A member named Regex is checked and not descended into, wherever it sits in these
      // sections, not only inside a Replace pattern.
      if (member.key == "Regex") {
        if (auto r = check_pattern(member.value, compile_budget); !r) return r;
        continue;
      }
      open(member.value);
    }
  }
  return {};
}

}  // namespace

TokenizerDefinition::TokenizerDefinition() = default;
TokenizerDefinition::TokenizerDefinition(TokenizerDefinition&&) noexcept = default;
TokenizerDefinition& TokenizerDefinition::operator=(TokenizerDefinition&&) noexcept = default;
TokenizerDefinition::~TokenizerDefinition() = default;

Result<TokenizerDefinition> read_tokenizer_definition(std::string_view text) noexcept {
  try {
    // An empty text is refused before parsing, with the same message as any other invalid JSON.
    if (text.empty()) return reject("not one valid JSON value");
    TokenizerDefinition def;
    // The parser sits on the heap behind a unique_ptr, so moving the definition leaves the DOM
    // where it is.
    def.parser_ = std::make_unique<simdjson::dom::parser>();
    element root_value;
    if (def.parser_->parse(text.data(), text.size()).get(root_value) != simdjson::SUCCESS) {
      return reject("not one valid JSON value");
    }
    object root;
    if (root_value.get_object().get(root) != simdjson::SUCCESS) return reject("not a JSON object");
    // Structure is read first; the regex check runs last, so compile work is spent only on a
    // definition whose model, added tokens and decoder tree were all accepted.
    if (auto r = read_model(root, def.model_kind_, def.vocab_); !r)
      return std::unexpected(r.error());
    if (auto r = read_added_tokens(root, def.added_); !r) return std::unexpected(r.error());
    if (auto r = read_decoder(root, def.decoders_); !r) return std::unexpected(r.error());
    if (auto r = check_patterns(root); !r) return std::unexpected(r.error());
    return def;
  } catch (const std::bad_alloc&) {
    return reject("out of memory");
  } catch (const std::length_error&) {
    return reject("out of memory");
  }
}

}  // namespace velquarix::tokenizer

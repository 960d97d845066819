// The tokenizer-definition reader: the real definitions in the fixtures, the shapes it accepts and
// yields, and every shape it refuses.

#include "platform/tokenizer/tokenizer_definition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tokenizer/regex_check.hpp"
#include "platform/tokenizer/regex_cost.hpp"
#include "tests/support/fixtures.hpp"

namespace velquarix::tokenizer {
namespace {

// Routes every fixture path through the shared test support, so all fixtures are found under one
// root.
std::filesystem::path fixtures_dir() { return test_support::fixtures_dir(); }

// The text of a fixture definition, or nullopt when the fixture is absent.
std::optional<std::string> read_fixture(std::string_view name) {
  // Fixtures sit at tokenizers/<name>/tokenizer.json; binary mode keeps the bytes as stored, so
  // the reader sees the file's exact UTF-8.
  const auto path = fixtures_dir() / "tokenizers" / name / "tokenizer.json";
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, so an absent fixture is told apart from an empty
  // one.
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copies the whole stream buffer in one step, NUL bytes included.
  out << in.rdbuf();
  return out.str();
}

// A minimal definition around the given model and extra root members.
std::string definition(std::string_view model, std::string_view extra = "") {
  // The model and extra texts are pasted in verbatim, so tests can hand in malformed JSON on
  // purpose. For example, definition("null") gives {"model":null}.
  std::string out = R"({"model":)";
  out += model;
  // No comma is written when extra is empty, so the result stays a single object.
  if (!extra.empty()) {
    out += ",";
    out += extra;
  }
  out += "}";
  return out;
}

// The model is a minimal valid BPE, so any refusal of the result comes from the decoder text
// alone.
std::string with_decoder(std::string_view decoder) {
  return definition(R"({"type":"BPE","vocab":{"a":0},"merges":[]})",
                    std::string(R"("decoder":)") + std::string(decoder));
}

// Expected counts for one fixture: vocab and added-token sizes, the root decoder's kind, and one
// vocab entry to probe.
struct FixtureCase {
  std::string_view name;
  ModelKind model;
  std::size_t vocab;
  std::size_t added;
  // Optional in type, but EveryFixture dereferences it, so every row must give a kind.
  std::optional<DecoderKind> decoder;
  // One vocab entry checked by position (document order).
  std::size_t probe_index;
  std::string_view probe_text;
  std::uint32_t probe_id;
};

// Counts and entries as listed in the fixtures' provenance notes and checked with Python's json.
const FixtureCase kFixtures[] = {
    {"gpt2", ModelKind::Bpe, 50'257, 1, DecoderKind::ByteLevel, 0, "!", 0},
    {"phi3-mini", ModelKind::Bpe, 32'000, 14, DecoderKind::Sequence, 3, "<0x00>", 3},
    {"falcon-7b", ModelKind::Bpe, 65'024, 12, DecoderKind::ByteLevel, 0, ">>TITLE<<", 0},
    {"whisper-large-v3", ModelKind::Bpe, 50'257, 1'609, DecoderKind::ByteLevel, 50'256, "", 50'256},
    {"bert-base-uncased", ModelKind::WordPiece, 30'522, 5, DecoderKind::Other, 0, "[PAD]", 0},
    {"all-minilm-l6-v2", ModelKind::WordPiece, 30'522, 5, DecoderKind::Other, 0, "[PAD]", 0},
    {"t5-small", ModelKind::Unigram, 32'100, 103, DecoderKind::Other, 3, "\xE2\x96\x81", 3},
};

// Each row skips or fails on its own, so a partial fixture set still checks the rows it has.
TEST(TokenizerDefinitionReader, EveryFixture) {
  for (const auto& c : kFixtures) {
    SCOPED_TRACE(c.name);
    VQ_SKIP_WITHOUT_FIXTURE(test_support::tokenizer_fixture(c.name));
    const auto text = read_fixture(c.name);
    // Checked after the skip, so a present fixture that cannot be read fails rather than skips.
    ASSERT_TRUE(text.has_value());
    auto def = read_tokenizer_definition(*text);
    // The refusal's reason is printed so a failing fixture shows why it was refused.
    ASSERT_TRUE(def.has_value()) << def.error().reason;
    EXPECT_EQ(def->model_kind(), c.model);
    EXPECT_EQ(def->vocab().size(), c.vocab);
    EXPECT_EQ(def->added_tokens().size(), c.added);
    // Every row expects a root decoder; asserting non-null first keeps the kind check from reading
    // through a null pointer.
    ASSERT_NE(def->decoder(), nullptr);
    EXPECT_EQ(def->decoder()->kind, *c.decoder);
    // Guards probe_index before the vocab is indexed; lookup is by document position, so index and
    // id could differ, though in every row here they are equal.
    ASSERT_GT(def->vocab().size(), c.probe_index);
    EXPECT_EQ(def->vocab()[c.probe_index].text, c.probe_text);
    EXPECT_EQ(def->vocab()[c.probe_index].id, c.probe_id);
  }
}

TEST(TokenizerDefinitionReader, FixtureDetails) {
  VQ_SKIP_WITHOUT_FIXTURE("tokenizers/phi3-mini/tokenizer.json");
  VQ_SKIP_WITHOUT_FIXTURE("tokenizers/falcon-7b/tokenizer.json");
  const auto phi3 = read_fixture("phi3-mini");
  ASSERT_TRUE(phi3.has_value());
  auto def = read_tokenizer_definition(*phi3);
  ASSERT_TRUE(def.has_value()) << def.error().reason;
  // Sequence[Replace "▁" -> " ", ByteFallback, Fuse, Strip].
  const auto children = def->children(*def->decoder());
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[0].kind, DecoderKind::Replace);
  // A Replace pattern given as a plain string is kept with form String and its decoded UTF-8
  // bytes.
  EXPECT_EQ(children[0].pattern_form, PatternForm::String);
  EXPECT_EQ(children[0].pattern, "\xE2\x96\x81");
  EXPECT_TRUE(children[0].has_content);
  EXPECT_EQ(children[0].content, " ");
  EXPECT_EQ(children[1].kind, DecoderKind::ByteFallback);
  // Decoder types without a kind of their own fall to Other, but keep their type name, which is
  // how Fuse and Strip are told apart.
  EXPECT_EQ(children[2].kind, DecoderKind::Other);
  EXPECT_EQ(children[2].type_name, "Fuse");
  EXPECT_EQ(children[3].type_name, "Strip");
  // Added tokens in document order: <unk>, <s>, </s> special; then <|endoftext|> at 32,000.
  const auto added = def->added_tokens();
  // Added tokens keep document order, so index 1 is the second listed and index 3 the fourth,
  // whose id is 32,000.
  EXPECT_EQ(added[1].id, 1u);
  EXPECT_EQ(added[1].content, "<s>");
  EXPECT_TRUE(added[1].special);
  EXPECT_EQ(added[3].id, 32'000u);
  EXPECT_EQ(added[3].content, "<|endoftext|>");

  // Falcon's pre-tokenizer Split carries a Regex that Oniguruma compiles.
  const auto falcon = read_fixture("falcon-7b");
  ASSERT_TRUE(falcon.has_value());
  // Proves the fixture really carries a Regex member, so the successful read below compiled a
  // pattern rather than found none.
  EXPECT_NE(falcon->find(R"("Regex")"), std::string::npos);
  EXPECT_TRUE(read_tokenizer_definition(*falcon).has_value());
}

// One accepted shape: the definition text, the model kind it must yield and the vocab in document
// order.
struct AcceptCase {
  std::string_view why;
  std::string text;
  ModelKind model;
  std::vector<std::pair<std::string, std::uint32_t>> vocab;
};

// Covers how the model kind is chosen: from type when present, otherwise from the members the
// model carries (merges, WordPiece keys, array vocab).
TEST(TokenizerDefinitionReader, ModelShapes) {
  const AcceptCase cases[] = {
      {"typed BPE, merges as strings",
       definition(R"({"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]})"),
       ModelKind::Bpe,
       {{"a", 0}, {"b", 1}, {"ab", 2}}},
      {"merges as pairs",
       definition(R"({"type":"BPE","vocab":{"a":0,"b":1},"merges":[["a","b"]]})"),
       ModelKind::Bpe,
       {{"a", 0}, {"b", 1}}},
      {"untyped with merges is BPE",
       definition(R"({"vocab":{"x":7},"merges":[]})"),
       ModelKind::Bpe,
       {{"x", 7}}},
      {"untyped WordPiece",
       definition(R"({"unk_token":"[UNK]","continuing_subword_prefix":"##","vocab":{"x":1}})"),
       ModelKind::WordPiece,
       {{"x", 1}}},
      {"untyped WordPiece by max chars",
       definition(R"({"max_input_chars_per_word":100,"vocab":{}})"),
       ModelKind::WordPiece,
       {}},
      {"untyped plain object is WordLevel",
       definition(R"({"vocab":{"x":1}})"),
       ModelKind::WordLevel,
       {{"x", 1}}},
      {"typed WordLevel",
       definition(R"({"type":"WordLevel","vocab":{"x":1}})"),
       ModelKind::WordLevel,
       {{"x", 1}}},
      {"untyped Unigram: id is the index",
       definition(R"({"unk_id":0,"vocab":[["<unk>",0],["x",-1.5],["y",-2]]})"),
       ModelKind::Unigram,
       {{"<unk>", 0}, {"x", 1}, {"y", 2}}},
      {"typed Unigram",
       definition(R"({"type":"Unigram","vocab":[["a",0.0]]})"),
       ModelKind::Unigram,
       {{"a", 0}}},
      {"largest id",
       definition(R"({"type":"BPE","vocab":{"a":4294967295},"merges":[]})"),
       ModelKind::Bpe,
       {{"a", 4294967295u}}},
      {"document order, not id order",
       definition(R"({"type":"BPE","vocab":{"z":2,"a":0,"m":1},"merges":[]})"),
       ModelKind::Bpe,
       {{"z", 2}, {"a", 0}, {"m", 1}}},
      {"escapes decoded",
       definition(R"({"type":"BPE","vocab":{"\u2581a\n\"\\":0,"\ud83d\ude00":1},"merges":[]})"),
       ModelKind::Bpe,
       {{"\xE2\x96\x81"
         "a\n\"\\",
         0},
        {"\xF0\x9F\x98\x80", 1}}},
      {"empty text and NUL are texts",
       definition(R"({"type":"BPE","vocab":{"":0,"\u0000":1},"merges":[]})"),
       ModelKind::Bpe,
       {{"", 0}, {std::string(1, '\0'), 1}}},
      {"texts that collide only in length",
       definition(R"({"type":"BPE","vocab":{"a":0,"a\u0000":1},"merges":[]})"),
       ModelKind::Bpe,
       {{"a", 0}, {std::string("a\0", 2), 1}}},
      {"surrounding whitespace",
       " \t\r\n" + definition(R"({"vocab":{"x":1}})") + " \n\t\r ",
       ModelKind::WordLevel,
       {{"x", 1}}},
      {"unknown members ignored",
       definition(
           R"({"type":"BPE","vocab":{"a":0},"merges":[],"dropout":null})",
           R"("version":"1.0","truncation":null,"normalizer":{"type":"NFC"},"post_processor":{"Regex":5})"),
       ModelKind::Bpe,
       {{"a", 0}}},
  };
  // Each row is read and compared entry by entry; the trace names the shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto def = read_tokenizer_definition(c.text);
    ASSERT_TRUE(def.has_value()) << def.error().reason;
    EXPECT_EQ(def->model_kind(), c.model);
    // Asserted before the loop, so a short vocab is never indexed past its end.
    ASSERT_EQ(def->vocab().size(), c.vocab.size());
    for (std::size_t i = 0; i < c.vocab.size(); ++i) {
      EXPECT_EQ(def->vocab()[i].text, c.vocab[i].first);
      EXPECT_EQ(def->vocab()[i].id, c.vocab[i].second);
    }
  }
}

// Added tokens keep document order, accept members in any order and treat special as optional.
TEST(TokenizerDefinitionReader, AddedTokens) {
  auto def = read_tokenizer_definition(definition(
      R"({"vocab":{}})",
      R"("added_tokens":[{"id":5,"content":"<s>","special":true,"lstrip":false},{"content":"x","id":9},)"
      R"({"id":4294967295,"content":"","special":false}])"));
  ASSERT_TRUE(def.has_value()) << def.error().reason;
  const auto added = def->added_tokens();
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].id, 5u);
  EXPECT_EQ(added[0].content, "<s>");
  EXPECT_TRUE(added[0].special);
  EXPECT_EQ(added[1].id, 9u);
  EXPECT_EQ(added[1].content, "x");
  EXPECT_FALSE(added[1].special);  // absent means not special
  // The largest 32-bit id and empty content are both accepted, matching the vocab's own id range.
  EXPECT_EQ(added[2].id, 4294967295u);
  EXPECT_EQ(added[2].content, "");

  // An explicit null, an empty array and an absent member all give an empty list.
  for (const std::string_view none : {R"("added_tokens":null)", R"("added_tokens":[])", ""}) {
    auto d = read_tokenizer_definition(definition(R"({"vocab":{}})", none));
    ASSERT_TRUE(d.has_value()) << none;
    EXPECT_TRUE(d->added_tokens().empty());
  }
}

TEST(TokenizerDefinitionReader, DecoderTree) {
  // A decoder member holding null gives no decoder rather than a refusal.
  for (const std::string_view none : {R"(null)"}) {
    auto def = read_tokenizer_definition(with_decoder(none));
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->decoder(), nullptr);
  }
  {
    // Without any decoder member the decoder is likewise null.
    auto def = read_tokenizer_definition(definition(R"({"vocab":{}})"));
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->decoder(), nullptr);
  }
  // Nested sequences: breadth-first layout, children in order.
  auto def = read_tokenizer_definition(with_decoder(
      R"({"type":"Sequence","decoders":[)"
      R"({"type":"Replace","pattern":{"Regex":"\u2581"},"content":" "},)"
      R"({"type":"Sequence","decoders":[{"type":"ByteFallback"},{"type":"ByteLevel"}]},)"
      R"({"type":"Replace","pattern":{"String":"x","Regex":"y"},"content":" "},)"
      R"({"type":"Replace","pattern":"x","content":5},)"
      R"({"type":"Replace","pattern":{"Other":"x"}},)"
      R"({"type":"Metaspace","replacement":"\u2581"}]})"));
  ASSERT_TRUE(def.has_value()) << def.error().reason;
  // The root is dereferenced only after the read succeeded, where the decoder member is an object.
  const DecoderNode& root = *def->decoder();
  EXPECT_EQ(root.kind, DecoderKind::Sequence);
  const auto kids = def->children(root);
  ASSERT_EQ(kids.size(), 6u);
  EXPECT_EQ(kids[0].kind, DecoderKind::Replace);
  EXPECT_EQ(kids[0].pattern_form, PatternForm::Regex);
  EXPECT_EQ(kids[0].pattern, "\xE2\x96\x81");
  EXPECT_EQ(kids[0].content, " ");
  EXPECT_EQ(kids[1].kind, DecoderKind::Sequence);
  // children takes any node, so a nested Sequence's own children are reached by calling it again
  // with that node.
  const auto grandkids = def->children(kids[1]);
  ASSERT_EQ(grandkids.size(), 2u);
  EXPECT_EQ(grandkids[0].kind, DecoderKind::ByteFallback);
  EXPECT_EQ(grandkids[1].kind, DecoderKind::ByteLevel);
  // Patterns and contents that cannot be read are reported absent, not refused.
  EXPECT_EQ(kids[2].pattern_form, PatternForm::None);
  EXPECT_TRUE(kids[2].has_content);
  // A bare string pattern is no pattern form, and a numeric content is not content.
  EXPECT_EQ(kids[3].pattern_form, PatternForm::None);
  EXPECT_FALSE(kids[3].has_content);
  // An unknown key inside the pattern object is no pattern; with content missing, has_content is
  // false.
  EXPECT_EQ(kids[4].pattern_form, PatternForm::None);
  EXPECT_FALSE(kids[4].has_content);
  EXPECT_EQ(kids[5].kind, DecoderKind::Other);
  EXPECT_EQ(kids[5].type_name, "Metaspace");
  // A Replace has no children, so its list is empty.
  EXPECT_TRUE(def->children(kids[0]).empty());
}

// Groups nested `depth` deep around one character.
std::string nested_groups(std::size_t depth) {
  // For example, depth 3 gives (((a))), 2*depth+1 bytes.
  return std::string(depth, '(') + "a" + std::string(depth, ')');
}

// A pre-tokenizer Split member with the given pattern.
std::string split_regex(std::string_view pattern) {
  // The pattern is pasted into a JSON string verbatim, so callers pass text already escaped for
  // JSON.
  return R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":")" + std::string(pattern) +
         R"("},"behavior":"Isolated"})";
}

// Oniguruma counts about two parse levels per group: 20 groups are well inside the lowered limit,
// the default limit would have let 2,000 through.
constexpr std::size_t kShallowGroups = 20;
// Exactly the reader's parse depth limit; the Refusals table expects this many nested groups to be
// refused.
constexpr std::size_t kDeepGroups = detail::kRegexParseDepthLimit;

// For example, depth 2 gives [[]]; the root object and its members add levels around these arrays.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Every row must be refused; rows are grouped by the part of the definition they break.
TEST(TokenizerDefinitionReader, Refusals) {
  const std::string vocab_ok = R"({"vocab":{}})";
  // Each pair is a trace label and a definition text the reader must not accept.
  const std::pair<std::string_view, std::string> cases[] = {
      // Not one JSON value.
      {"empty", ""},
      {"whitespace only", " \n"},
      {"trailing bytes", "{} x"},
      {"two values", "{}{}"},
      {"bad UTF-8 in a key", definition(R"({"vocab":{")"
                                        "\xC3\x28"
                                        R"(":0}})")},
      {"bad UTF-8 outside strings", definition(vocab_ok) + "\xFF"},
      {"lone low surrogate", definition(R"({"vocab":{"\udc00":0}})")},
      {"lone high surrogate", definition(R"({"vocab":{"\ud800x":0}})")},
      {"nesting 1,025", R"({"model":{"vocab":{}},"x":)" + nested_arrays(1'024) + "}"},
      {"truncated", definition(vocab_ok).substr(0, 10)},
      // Root and model.
      {"root array", "[]"},
      {"root number", "1"},
      {"no model", "{}"},
      {"model null", definition("null")},
      {"model array", definition("[]")},
      {"model repeated", R"({"model":{"vocab":{}},"model":{"vocab":{}}})"},
      {"no vocab", definition(R"({"type":"BPE","merges":[]})")},
      {"vocab repeated", definition(R"({"vocab":{},"vocab":{}})")},
      {"vocab null", definition(R"({"vocab":null})")},
      {"unknown model type", definition(R"({"type":"Mystery","vocab":{}})")},
      {"model type not a string", definition(R"({"type":1,"vocab":{}})")},
      {"model type repeated", definition(R"({"type":"BPE","type":"BPE","vocab":{}})")},
      {"BPE with an array vocab", definition(R"({"type":"BPE","vocab":[["a",0]]})")},
      {"Unigram with an object vocab", definition(R"({"type":"Unigram","vocab":{"a":0}})")},
      // Ids.
      {"id -1", definition(R"({"vocab":{"a":-1}})")},
      {"id 4294967296", definition(R"({"vocab":{"a":4294967296}})")},
      {"id 2^64 - 1", definition(R"({"vocab":{"a":18446744073709551615}})")},
      {"id beyond 64 bits", definition(R"({"vocab":{"a":18446744073709551616}})")},
      {"id 1.5", definition(R"({"vocab":{"a":1.5}})")},
      {"id 1.0", definition(R"({"vocab":{"a":1.0}})")},
      {"id 1e2", definition(R"({"vocab":{"a":1e2}})")},
      {"id string", definition(R"({"vocab":{"a":"1"}})")},
      {"id null", definition(R"({"vocab":{"a":null}})")},
      {"repeated vocab text", definition(R"({"vocab":{"a":0,"b":1,"a":2}})")},
      {"repeated vocab text, same id", definition(R"({"vocab":{"a":0,"a":0}})")},
      {"repeated empty text", definition(R"({"vocab":{"":0,"":1}})")},
      // Unigram entries.
      {"unigram entry of one", definition(R"({"type":"Unigram","vocab":[["a"]]})")},
      {"unigram entry of three", definition(R"({"type":"Unigram","vocab":[["a",0,1]]})")},
      {"unigram score a string", definition(R"({"type":"Unigram","vocab":[["a","0"]]})")},
      {"unigram piece a number", definition(R"({"type":"Unigram","vocab":[[1,0]]})")},
      {"unigram entry a string", definition(R"({"type":"Unigram","vocab":["a"]})")},
      // Added tokens.
      {"added tokens an object", definition(vocab_ok, R"("added_tokens":{})")},
      {"added token a string", definition(vocab_ok, R"("added_tokens":["x"])")},
      {"added token without id", definition(vocab_ok, R"("added_tokens":[{"content":"x"}])")},
      {"added token id -1", definition(vocab_ok, R"("added_tokens":[{"id":-1,"content":"x"}])")},
      {"added token id 4294967296",
       definition(vocab_ok, R"("added_tokens":[{"id":4294967296,"content":"x"}])")},
      {"added token id 1.5", definition(vocab_ok, R"("added_tokens":[{"id":1.5,"content":"x"}])")},
      {"added token id repeated",
       definition(vocab_ok, R"("added_tokens":[{"id":1,"id":2,"content":"x"}])")},
      {"added token without content", definition(vocab_ok, R"("added_tokens":[{"id":1}])")},
      {"added token content a number",
       definition(vocab_ok, R"("added_tokens":[{"id":1,"content":2}])")},
      {"added token special a string",
       definition(vocab_ok, R"("added_tokens":[{"id":1,"content":"x","special":"yes"}])")},
      {"added token special repeated",
       definition(vocab_ok,
                  R"("added_tokens":[{"id":1,"content":"x","special":true,"special":false}])")},
      // Decoder.
      {"decoder a number", with_decoder("5")},
      {"decoder a string", with_decoder(R"("ByteLevel")")},
      {"decoder without type", with_decoder("{}")},
      {"decoder type a number", with_decoder(R"({"type":5})")},
      {"decoder repeated", definition(vocab_ok, R"("decoder":null,"decoder":null)")},
      {"sequence without decoders", with_decoder(R"({"type":"Sequence"})")},
      {"sequence decoders an object", with_decoder(R"({"type":"Sequence","decoders":{}})")},
      {"sequence child not an object", with_decoder(R"({"type":"Sequence","decoders":[1]})")},
      {"nested sequence child without type",
       with_decoder(R"({"type":"Sequence","decoders":[{"type":"Sequence","decoders":[{}]}]})")},
      // Regular expressions.
      {"decoder Replace regex does not compile",
       with_decoder(R"({"type":"Replace","pattern":{"Regex":"("},"content":" "})")},
      {"nested decoder Replace regex",
       with_decoder(
           R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"Regex":"[a"},"content":""}]})")},
      {"pre-tokenizer Split regex does not compile",
       definition(
           vocab_ok,
           R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"[z-a]"},"behavior":"Isolated"}]})")},
      {"normalizer Replace regex does not compile",
       definition(vocab_ok,
                  R"("normalizer":{"type":"Replace","pattern":{"Regex":"\\"},"content":""})")},
      {"regex not a string", definition(vocab_ok, R"("normalizer":{"pattern":{"Regex":["a"]}})")},
      {"regex nested past the limit",
       definition(vocab_ok, split_regex(nested_groups(kDeepGroups)))},
  };
  // Only the refusal itself is checked, not its reason, so a row passes whatever error it
  // triggers.
  for (const auto& [why, text] : cases) {
    SCOPED_TRACE(why);
    auto def = read_tokenizer_definition(text);
    EXPECT_FALSE(def.has_value());
  }
}

TEST(TokenizerDefinitionReader, Boundaries) {
  // Nesting of exactly 1,024 levels (the root object is the first) is read.
  const std::string deep = R"({"model":{"vocab":{}},"x":)" + nested_arrays(1'023) + "}";
  auto def = read_tokenizer_definition(deep);
  EXPECT_TRUE(def.has_value()) << def.error().reason;
  // Patterns that compile, wherever they sit.
  const std::string regexes = definition(
      R"({"vocab":{}})",
      R"("normalizer":{"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "},)"
      R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+"}},)"
      R"("decoder":{"type":"Replace","pattern":{"Regex":")" +
          nested_groups(kShallowGroups) + R"("},"content":" "})");
  def = read_tokenizer_definition(regexes);
  EXPECT_TRUE(def.has_value()) << def.error().reason;
}

// A definition whose pre-tokenizer holds the given patterns.
std::string with_patterns(const std::vector<std::string>& patterns) {
  // Each pattern becomes one Split inside a Sequence, so one definition can carry any number of
  // patterns; an empty list gives an empty Sequence.
  std::string out = R"({"model":{"vocab":{}},"pre_tokenizer":{"type":"Sequence","pretokenizers":[)";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"type":"Split","pattern":{"Regex":")" + patterns[i] + R"("}})";
  }
  return out + "]}}";
}

// A pattern of exactly `bytes` bytes (at least two): one character class, which Oniguruma compiles
// in one pass (a long literal grows by reallocation byte by byte, slow under AddressSanitizer).
std::string long_pattern(std::size_t bytes) {
  // For example, 5 gives [bbb]: the first and last bytes become the brackets and the rest is the
  // class body.
  std::string out(bytes, 'b');
  out.front() = '[';
  out.back() = ']';
  return out;
}

TEST(TokenizerDefinitionReader, RegexCompileBounds) {
  using detail::kMaxRegexPatternBytes;
  using detail::kRegexCompileBudgetBytes;
  using detail::kRegexCompileOverheadBytes;
  // One pattern: at most 65,536 bytes.
  ASSERT_EQ(long_pattern(kMaxRegexPatternBytes).size(), kMaxRegexPatternBytes);
  // A pattern of exactly the size limit is read; one byte more is refused.
  EXPECT_TRUE(read_tokenizer_definition(with_patterns({long_pattern(kMaxRegexPatternBytes)})));
  EXPECT_FALSE(read_tokenizer_definition(with_patterns({long_pattern(kMaxRegexPatternBytes + 1)})));
  // All patterns: each charged its length, its class and the overhead, 4 MiB in all. 64 patterns
  // of 65,422 bytes fill it exactly; one more empty pattern passes it.
  const std::size_t fill =
      kRegexCompileBudgetBytes / 64 - kRegexCompileOverheadBytes - detail::kClassUnits;
  std::vector<std::string> full(64, long_pattern(fill));
  EXPECT_TRUE(read_tokenizer_definition(with_patterns(full)));
  // An empty pattern still costs its overhead, which alone pushes the full budget over.
  full.emplace_back();
  EXPECT_FALSE(read_tokenizer_definition(with_patterns(full)));
  // The overhead bounds the number of compiles: 65,536 empty patterns fit, 65,537 do not.
  std::vector<std::string> empty(kRegexCompileBudgetBytes / kRegexCompileOverheadBytes);
  EXPECT_TRUE(read_tokenizer_definition(with_patterns(empty)));
  empty.emplace_back();
  EXPECT_FALSE(read_tokenizer_definition(with_patterns(empty)));
}

// `piece` written `times` times.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The pre-tokenizer patterns of widely used byte-level tokenizers (GPT-2's, cl100k's and o200k's,
// JSON-escaped) are far inside the budget and compile.
TEST(TokenizerDefinitionReader, RealPatternsAreCheap) {
  // Stored as JSON text, with every backslash doubled, so the same strings can go straight into a
  // definition.
  const std::vector<std::string> real = {
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+)",
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)",
      R"([^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+)",
  };
  std::uint64_t total = 0;
  for (const auto& json : real) {
    // Unescape the JSON text's doubled backslashes to get the pattern itself.
    std::string pattern;
    // Appends each byte and skips the one after a backslash, turning each doubled backslash into
    // one; other JSON escapes would pass through unchanged, and these strings hold none.
    for (std::size_t i = 0; i < json.size(); ++i) {
      pattern += json[i];
      if (json[i] == '\\') ++i;
    }
    // Charged as the reader charges it: the pattern's cost plus the fixed overhead per compile.
    total += detail::regex_compile_cost(pattern) + detail::kRegexCompileOverheadBytes;
    EXPECT_TRUE(detail::oniguruma_compiles(pattern)) << pattern;
  }
  // o200k's pattern is the costliest, its classes after the first (?i charged as folded.
  EXPECT_LT(total, detail::kRegexCompileBudgetBytes / 8);
  // The JSON text goes in as it is, since doubled backslashes are what a definition holds.
  EXPECT_TRUE(read_tokenizer_definition(with_patterns(real)).has_value());
}

// The worst shape of each kind just inside the budget is read; the same shape one step larger is
// refused as over the limit, before Oniguruma sees it (so at once).
TEST(TokenizerDefinitionReader, BudgetEdges) {
  // A shape at its largest admitted size and one step past it.
  struct Shape {
    std::string_view why;
    std::string fits;
    std::string over;
  };
  // Each shape repeats a piece; the most pieces whose pattern the budget admits, by bisection.
  const auto most = [](std::string_view head, std::string_view piece) {
    // The budget charge for the head followed by c pieces, overhead included.
    const auto cost = [&](std::size_t c) {
      return detail::regex_compile_cost(std::string(head) + repeat(piece, c)) +
             detail::kRegexCompileOverheadBytes;
    };
    std::size_t fits = 0;
    // Doubling search: over doubles while its cost still fits, so fits ends as the last power of
    // two within the budget; if one piece is already over, fits stays 0.
    std::size_t over = 1;
    while (cost(over) <= detail::kRegexCompileBudgetBytes) fits = over, over *= 2;
    // Bisection keeps cost(fits) within the budget and cost(over) beyond it until the two are
    // adjacent; this relies on cost growing with the piece count.
    while (over - fits > 1) {
      const std::size_t mid = fits + (over - fits) / 2;
      (cost(mid) <= detail::kRegexCompileBudgetBytes ? fits : over) = mid;
    }
    return fits;
  };
  // n counts the k's after (?i), so the whole run is 4+n bytes: 4,089 k's make the 4,093-byte run.
  const std::size_t n = most("(?i)", "k");
  const std::size_t classes = most("(?i)", "[[:alpha:]]|");
  // In C++ text this piece has a single backslash, the regex itself; the shapes table doubles it
  // for JSON.
  const std::size_t properties = most("", "\\p{L}|");
  // The bounds the charges give (regex_cost.hpp): a run of 4,093 bytes, 135 folded POSIX
  // classes (two classes and a POSIX name each), 4,169 properties (1,006 units each).
  EXPECT_EQ(n, 4'089u);
  EXPECT_EQ(classes, 135u);
  EXPECT_EQ(properties, 4'169u);
  // In the definition's JSON text a backslash is written twice.
  const Shape shapes[] = {
      {"case-insensitive run", "(?i)" + repeat("k", n), "(?i)" + repeat("k", n + 1)},
      {"folded POSIX classes", "(?i)" + repeat("[[:alpha:]]|", classes),
       "(?i)" + repeat("[[:alpha:]]|", classes + 1)},
      {"properties", repeat("\\\\p{L}|", properties), repeat("\\\\p{L}|", properties + 1)},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.why);
    auto fits = read_tokenizer_definition(with_patterns({s.fits}));
    EXPECT_TRUE(fits.has_value()) << fits.error().reason;
    auto over = read_tokenizer_definition(with_patterns({s.over}));
    ASSERT_FALSE(over.has_value());
    // over_limit marks a budget refusal, as opposed to a pattern that fails to compile.
    EXPECT_TRUE(over.error().over_limit);
    EXPECT_EQ(over.error().reason, "regex patterns exceed the compile budget");
  }
  // A refusal for content is not over the limit.
  auto bad = read_tokenizer_definition(with_patterns({"[z-a]"}));
  ASSERT_FALSE(bad.has_value());
  // A pattern that does not compile is refused for content, so over_limit stays false.
  EXPECT_FALSE(bad.error().over_limit);
}

// Former fault: linking Oniguruma bound the process's POSIX regcomp/regexec to Oniguruma's own,
// which broke GoogleTest's regex matchers in every binary above the reader. After a definition
// with patterns has been read, the C library's functions still answer.
TEST(TokenizerDefinitionReader, LeavesPosixRegexAlone) {
  // Reading a Split pattern makes Oniguruma compile it before the C library's regex calls below
  // run.
  ASSERT_TRUE(read_tokenizer_definition(definition(R"({"vocab":{}})", split_regex("a+"))));
  regex_t re;
  // The C library must still compile an empty extended pattern, which matches any string, so
  // regexec returns 0.
  ASSERT_EQ(regcomp(&re, "", REG_EXTENDED | REG_NOSUB), 0);
  EXPECT_EQ(regexec(&re, "anything", 0, nullptr, 0), 0);
  regfree(&re);
  // GoogleTest's own regex matchers are checked as well, since they must keep working after the
  // read.
  EXPECT_THAT("abc", testing::ContainsRegex(""));
  EXPECT_THAT("abc", testing::MatchesRegex("a.c"));
}

// Hosts call the engine on threads with small stacks; reading must fit in 512 KiB.
TEST(TokenizerDefinitionReader, FitsSmallThreadStack) {
  // Texts in, one result flag per text out; the thread gets it by pointer and fills ok in text
  // order.
  struct Job {
    std::vector<std::string> texts;
    std::vector<bool> ok;
  } job;
  // Each text presses one kind of depth: nested JSON arrays, nested regex groups, nested brackets
  // and nested decoder sequences.
  job.texts = {
      R"({"model":{"vocab":{}},"x":)" + nested_arrays(1'023) + "}",
      definition(R"({"vocab":{}})", split_regex(nested_groups(kShallowGroups))),
      definition(R"({"vocab":{}})", split_regex(nested_groups(5'000))),
      definition(R"({"vocab":{}})",
                 split_regex(std::string(5'000, '[') + "a" + std::string(5'000, ']'))),
      with_decoder(std::string(R"({"type":"Sequence","decoders":[)") +
                   [] {
                     std::string s;
                     for (int i = 0; i < 500; ++i) s += R"({"type":"Sequence","decoders":[)";
                     s += R"({"type":"ByteFallback"})";
                     for (int i = 0; i < 500; ++i) s += "]}";
                     return s;
                   }() +
                   "]}"),
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Sets the 512 KiB stack that hosts are said to use; a read that recursed past it would crash
  // the process rather than fail an expectation.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer pthread_create needs.
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    for (const auto& t : j->texts) j->ok.push_back(read_tokenizer_definition(t).has_value());
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  // Joining before job.ok is read makes sure the thread has finished filling it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Arrays at the nesting limit, 20 groups and 500 nested sequences are read; 5,000 nested groups
  // and 5,000 nested brackets are refused, all on the small stack.
  EXPECT_EQ(job.ok, (std::vector<bool>{true, true, false, false, true}));
}

}  // namespace
}  // namespace velquarix::tokenizer

// Tokenizer-definition intake on small definitions: the byte-level alphabet, the two decoder
// modes, which tokens count, and every failure with its exact message and code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/vocab/processor.hpp"

namespace velquarix {
namespace {

using Failure = TokenizerIntakeFailure;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A map as an ordered list of (bytes, ids), ids in insertion order.
using Entries = std::map<std::string, std::vector<std::uint32_t>>;

Entries entries_of(const TokenMap& map) {
  Entries out;
  for (const auto& [key, ids] : map.tokens) out.emplace(key, ids);
  return out;
}

std::expected<Entries, Failure> intake(std::string_view text, std::uint32_t eos) {
  auto map = parse_tokenizer_json(bytes_of(text), eos);
  if (!map) return std::unexpected(map.error());
  EXPECT_EQ(map->eos_token_id, eos);
  return entries_of(*map);
}

// GPT-2's published byte -> character table, written out independently of the intake: printable
// Latin-1 bytes stand for themselves, the rest take U+0100 upward in byte order.
std::string byte_level_char(std::uint8_t b) {
  std::uint32_t cp = b;
  const auto printable = [](std::uint32_t x) {
    return (x >= '!' && x <= '~') || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE && x <= 0xFF);
  };
  if (!printable(b)) {
    cp = 0x100;
    for (std::uint32_t x = 0; x < b; ++x) cp += printable(x) ? 0 : 1;
  }
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string byte_level_text(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += byte_level_char(static_cast<std::uint8_t>(c));
  return out;
}

TEST(ByteLevelAlphabet, All256Bytes) {
  std::vector<std::string> seen;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string ch = byte_level_char(static_cast<std::uint8_t>(b));
    seen.push_back(ch);
    std::size_t pos = 0;
    const auto got = decode_byte_level_char(ch, pos);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, b);
    EXPECT_EQ(pos, ch.size());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  // The fixed points of the remapped range, as published.
  const std::pair<std::string_view, int> anchors[] = {
      {"\xC4\x80", 0}, {"\xC4\xA0", 32}, {"\xC4\xA1", 127}, {"\xC5\x82", 160}, {"\xC5\x83", 173},
      {"!", 33},       {"~", 126},       {"\xC2\xA1", 161}, {"\xC2\xAC", 172}, {"\xC3\xBF", 255},
  };
  for (const auto& [ch, b] : anchors) {
    std::size_t pos = 0;
    EXPECT_EQ(decode_byte_level_char(ch, pos), std::optional<std::uint8_t>(b)) << b;
  }
}

TEST(ByteLevelAlphabet, CharactersOutsideIt) {
  const std::string_view outside[] = {
      "\xC5\x84",  // U+0144, one past the remapped range
      "\xC2\xAD",  // U+00AD: byte 173 is spelled U+0143 instead
      " ",         // byte 32 is spelled U+0120
      std::string_view("\0", 1),
      "\x7F",          // U+007F
      "\xC2\xA0",      // U+00A0
      "\xE2\x96\x81",  // U+2581
      "\xF0\x9F\x98\x80",
      "\x80",      // a lone continuation byte
      "\xC4",      // a truncated character
      "\xC4\x41",  // a lead byte without its continuation
      "\xC0\xA0",  // an overlong form of a space
      "",
  };
  for (const auto text : outside) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    std::size_t pos = 0;
    EXPECT_FALSE(decode_byte_level_char(text, pos).has_value());
    EXPECT_EQ(pos, 0u);
  }
  // Decoding walks a text character by character.
  const std::string text = "\xC4\xA0h\xC4\x8A";
  std::size_t pos = 0;
  EXPECT_EQ(decode_byte_level_char(text, pos), std::optional<std::uint8_t>(' '));
  EXPECT_EQ(decode_byte_level_char(text, pos), std::optional<std::uint8_t>('h'));
  EXPECT_EQ(decode_byte_level_char(text, pos), std::optional<std::uint8_t>('\n'));
  EXPECT_EQ(pos, text.size());
  EXPECT_FALSE(decode_byte_level_char(text, pos).has_value());
}

// JSON string body for arbitrary UTF-8 text.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Definition {
  std::vector<std::pair<std::string, std::uint32_t>> vocab;
  std::string added = "[]";  // JSON array text
  std::string decoder = R"({"type":"ByteLevel"})";
  std::string model_extra = R"(,"merges":[])";

  std::string text() const {
    std::string v = "{";
    for (std::size_t i = 0; i < vocab.size(); ++i) {
      if (i > 0) v += ",";
      v += json_string(vocab[i].first) + ":" + std::to_string(vocab[i].second);
    }
    v += "}";
    return R"({"added_tokens":)" + added + R"(,"decoder":)" + decoder +
           R"(,"model":{"type":"BPE","vocab":)" + v + model_extra + "}}";
  }
};

const std::string kMetaspace = "\xE2\x96\x81";  // U+2581
const std::string kLlamaDecoder =
    R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":")" + kMetaspace +
    R"("},"content":" "},{"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})";

TEST(TokenizerIntake, ByteLevelTokens) {
  Definition d;
  d.vocab = {{"\xC4\xA0h", 0},
             {"!", 1},
             {"\xC4\x8A", 2},
             {byte_level_text(std::string_view("\xFF\xFE\0", 3)), 3}};
  const auto got = intake(d.text(), 100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            (Entries{{" h", {0}}, {"!", {1}}, {"\n", {2}}, {std::string("\xFF\xFE\0", 3), {3}}}));

  d.vocab = {{"a", 0}, {"\xC5\x84", 1}};  // U+0144
  EXPECT_EQ(intake(d.text(), 100).error(), Failure::ByteLevel);
  d.vocab = {{"a", 0}, {" ", 1}};  // a raw space is not in the alphabet
  EXPECT_EQ(intake(d.text(), 100).error(), Failure::ByteLevel);
}

// Byte-level decoding inverts the alphabet on random byte strings.
TEST(TokenizerIntake, ByteLevelRoundTrip) {
  std::mt19937 rng(20);
  Definition d;
  std::map<std::string, std::uint32_t> want;
  for (std::uint32_t id = 0; id < 2'000; ++id) {
    std::string bytes(1 + rng() % 12, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    if (!want.emplace(bytes, id).second) continue;
    d.vocab.emplace_back(byte_level_text(bytes), id);
  }
  const auto got = intake(d.text(), 0xFFFFFFFF);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), want.size());
  for (const auto& [bytes, id] : want) EXPECT_EQ(got->at(bytes), std::vector<std::uint32_t>{id});
}

struct TextCase {
  std::string text;
  std::optional<std::string> bytes;  // nullopt: the intake fails with ByteFallback
};

TEST(TokenizerIntake, ReplaceModeTokens) {
  const TextCase cases[] = {
      {kMetaspace + "hello", " hello"},
      {"a" + kMetaspace + kMetaspace + "b" + kMetaspace, "a  b "},
      {"<0x0A>", "\n"},
      {"<0x0a>", "\n"},
      {"<0x+A>", "\n"},
      {"<0x00>", std::string(1, '\0')},
      {"<0xFF>", "\xFF"},
      {"<0xfF>", "\xFF"},
      {"<0xZZ>", std::nullopt},
      {"<0x0G>", std::nullopt},
      {"<0x-A>", std::nullopt},
      {"<0x++>", std::nullopt},
      {"<0x A>", std::nullopt},
      {"<0xA+>", std::nullopt},
      {"<0x0A>x", "<0x0A>x"},  // seven bytes: ordinary text
      {"<0x0A", "<0x0A"},
      {"<0X0A>", "<0X0A>"},
      {"[0x0A>", "[0x0A>"},
      {"<0x0A]", "<0x0A]"},
      {"<0x" + kMetaspace + ">", "<0x >"},  // eight bytes: text, the marker replaced
      {"plain", "plain"},
      {" ", " "},
      {"\xC4\xA0", "\xC4\xA0"},  // no byte-level decoding in this mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Definition d;
    d.decoder = kLlamaDecoder;
    d.vocab = {{c.text, 7}};
    const auto got = intake(d.text(), 0);
    if (!c.bytes) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Failure::ByteFallback);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
    EXPECT_EQ(*got, (Entries{{*c.bytes, {7}}}));
  }
}

struct ModeCase {
  std::string_view why;
  std::string decoder;
  // The bytes of the token "▁x_y" when the mode is accepted; nullopt when it is refused.
  std::optional<std::string> bytes;
};

TEST(TokenizerIntake, DecoderModes) {
  const auto replace = [](std::string_view form, std::string_view pattern,
                          std::string_view content) {
    return R"({"type":"Replace","pattern":{")" + std::string(form) + R"(":")" +
           std::string(pattern) + R"("},"content":")" + std::string(content) + R"("})";
  };
  const auto seq = [](std::initializer_list<std::string> children) {
    std::string out = R"({"type":"Sequence","decoders":[)";
    bool first = true;
    for (const auto& c : children) {
      if (!first) out += ",";
      first = false;
      out += c;
    }
    return out + "]}";
  };
  const std::string fallback = R"({"type":"ByteFallback"})";
  const std::string token = kMetaspace + "x_y";
  const ModeCase cases[] = {
      {"the llama setup", kLlamaDecoder, " x_y"},
      {"byte fallback alone: the marker stays", seq({fallback}), token},
      {"regex form counts too", seq({replace("Regex", kMetaspace, " "), fallback}), " x_y"},
      {"last replacement wins",
       seq({replace("String", kMetaspace, " "), replace("String", "_", " "), fallback}),
       kMetaspace + "x y"},
      {"byte fallback first", seq({fallback, replace("String", "_", " ")}), kMetaspace + "x y"},
      {"content of two spaces ignored", seq({replace("String", kMetaspace, "  "), fallback}),
       token},
      {"empty content ignored", seq({replace("String", kMetaspace, ""), fallback}), token},
      {"content not a space ignored", seq({replace("String", kMetaspace, "_"), fallback}), token},
      {"two-character pattern ignored", seq({replace("String", "x_", " "), fallback}), token},
      {"empty pattern ignored", seq({replace("String", "", " "), fallback}), token},
      {"a four-byte character is one character",
       seq({replace("String", "\xF0\x9F\x98\x80", " "), fallback}), token},
      {"other children ignored",
       seq({R"({"type":"Fuse"})", R"({"type":"Strip","content":" ","start":1,"stop":0})", fallback,
            R"({"type":"ByteLevel"})"}),
       token},
      {"no byte fallback", seq({replace("String", kMetaspace, " "), R"({"type":"Fuse"})"}),
       std::nullopt},
      {"byte fallback only nested", seq({seq({fallback})}), std::nullopt},
      {"sequence of ByteLevel only", seq({R"({"type":"ByteLevel"})"}), std::nullopt},
      {"empty sequence", seq({}), std::nullopt},
      {"no decoder", "null", std::nullopt},
      {"WordPiece", R"({"type":"WordPiece","prefix":"##","cleanup":true})", std::nullopt},
      {"Metaspace",
       R"({"type":"Metaspace","replacement":")" + kMetaspace + R"(","add_prefix_space":true})",
       std::nullopt},
      {"ByteFallback as the decoder", fallback, std::nullopt},
      {"Replace as the decoder", replace("String", kMetaspace, " "), std::nullopt},
      {"Replace without a readable pattern",
       seq({R"({"type":"Replace","pattern":"x","content":" "})", fallback}), std::nullopt},
      {"Replace without content", seq({R"({"type":"Replace","pattern":{"String":"x"}})", fallback}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Definition d;
    d.decoder = c.decoder;
    d.vocab = {{token, 1}};
    const auto got = intake(d.text(), 0);
    if (!c.bytes) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Failure::Unsupported);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
    EXPECT_EQ(*got, (Entries{{*c.bytes, {1}}}));
  }
  // A definition without a decoder member at all.
  EXPECT_EQ(intake(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]}})", 5).error(),
            Failure::Unsupported);
}

TEST(TokenizerIntake, WhichTokensCount) {
  Definition d;
  d.decoder = kLlamaDecoder;
  d.vocab = {{"<unk>", 0},    {"<s>", 1}, {"</s>", 2},         {"<0x20>", 3},
             {kMetaspace, 4}, {"a", 5},   {"<|endoftext|>", 9}};
  d.added =
      R"([{"id":0,"content":"<unk>","special":true},{"id":1,"content":"<s>","special":true},)"
      R"({"id":2,"content":"</s>","special":true},{"id":9,"content":"<|endoftext|>","special":false},)"
      R"({"id":10,"content":"<|user|>","special":true},{"id":11,"content":"a","special":false},)"
      R"({"id":12,"content":"","special":true},{"id":11,"content":"a"},{"id":13,"content":"<0x41>"}])";
  const auto got = intake(d.text(), 9);
  ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
  EXPECT_EQ(*got, (Entries{
                      // Vocab entries at the ids of special added tokens (0, 1, 2) stand for no
                      // text; the EOS id 9 is skipped in both tables.
                      {" ", {3, 4}},     // the byte token and the marker share one entry
                      {"a", {11, 5}},    // added first, listed once, merged with the model token
                      {"<0x41>", {13}},  // added tokens are raw content, never escapes
                  }));

  // Byte-level mode takes added tokens raw as well: U+0120 stays two bytes.
  Definition b;
  b.vocab = {{"\xC4\xA0", 0}};
  b.added = R"([{"id":1,"content":"\u0120","special":false}])";
  const auto raw = intake(b.text(), 5);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (Entries{{" ", {0}}, {"\xC4\xA0", {1}}}));

  // An id under two byte strings is accepted here (the finished vocabulary refuses it).
  b.added = R"([{"id":0,"content":"zz","special":false}])";
  const auto twice = intake(b.text(), 5);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, (Entries{{" ", {0}}, {"zz", {0}}}));
}

// Former fault: vocab entries under special ids were decoded like any token, so a byte-level
// definition whose special pieces are not spelled in the alphabet (a space, U+2581) was refused.
TEST(TokenizerIntake, SpecialPiecesOutsideTheAlphabet) {
  Definition d;
  d.vocab = {{"\xC4\xA0h", 0}, {"<|reserved special 0|>", 1}, {"\xE2\x96\x81x", 2}};
  d.added = R"([{"id":1,"content":"<|reserved special 0|>","special":true},)"
            R"({"id":2,"content":"\u2581x","special":true}])";
  const auto got = intake(d.text(), 9);
  ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
  EXPECT_EQ(*got, (Entries{{" h", {0}}}));
  // Not special: the piece is a model token like any other, and it is not byte-level.
  d.added = R"([{"id":1,"content":"<|reserved special 0|>","special":false}])";
  EXPECT_EQ(intake(d.text(), 9).error(), Failure::ByteLevel);
}

TEST(TokenizerIntake, MergesPlayNoPart) {
  Definition d;
  d.vocab = {{"a", 0}, {"b", 1}, {"ab", 2}};
  d.model_extra = R"(,"merges":["a b"])";
  const auto strings = intake(d.text(), 3);
  d.model_extra = R"(,"merges":[["a","b"]])";
  const auto pairs = intake(d.text(), 3);
  d.model_extra = "";
  const auto none = intake(d.text(), 3);
  ASSERT_TRUE(strings.has_value() && pairs.has_value() && none.has_value());
  EXPECT_EQ(*strings, (Entries{{"a", {0}}, {"b", {1}}, {"ab", {2}}}));
  EXPECT_EQ(*pairs, *strings);
  EXPECT_EQ(*none, *strings);
}

TEST(TokenizerIntake, EmptyTokens) {
  Definition d;
  d.vocab = {{"a", 0}};
  d.added = R"([{"id":1,"content":"","special":false}])";
  EXPECT_EQ(intake(d.text(), 5).error(), Failure::EmptyToken);
  // The added tokens come before the decoder: this failure wins over an unsupported decoder.
  d.decoder = "null";
  EXPECT_EQ(intake(d.text(), 5).error(), Failure::EmptyToken);
  // Empty content is no failure on a special token or on the EOS id.
  d.decoder = R"({"type":"ByteLevel"})";
  d.added = R"([{"id":1,"content":"","special":true},{"id":5,"content":""}])";
  EXPECT_TRUE(intake(d.text(), 5).has_value());

  // An empty model token, in both modes, unless it holds the EOS id.
  d.added = "[]";
  d.vocab = {{"a", 0}, {"", 1}};
  EXPECT_EQ(intake(d.text(), 5).error(), Failure::EmptyToken);
  EXPECT_TRUE(intake(d.text(), 1).has_value());
  d.decoder = kLlamaDecoder;
  EXPECT_EQ(intake(d.text(), 5).error(), Failure::EmptyToken);
  EXPECT_TRUE(intake(d.text(), 1).has_value());
}

// Every failure with its exact message and code; the observed id is always empty.
TEST(TokenizerIntake, ErrorTable) {
  struct Row {
    Failure failure;
    std::string_view message;
    ErrorCode code;
  };
  const Row rows[] = {
      {Failure::TooLarge, "tokenizer JSON exceeds the accepted byte limit",
       ErrorCode::InternalLimitExceeded},
      {Failure::Rejected, "the tokenizer library rejected the tokenizer data",
       ErrorCode::MalformedTokenizer},
      {Failure::Unsupported, "tokenizer model or decoder is unsupported",
       ErrorCode::MalformedTokenizer},
      {Failure::EmptyToken, "vocabulary token has zero bytes", ErrorCode::EmptyToken},
      {Failure::ByteLevel, "byte-level token processing failed", ErrorCode::MalformedTokenizer},
      {Failure::ByteFallback, "byte-fallback token processing failed",
       ErrorCode::MalformedTokenizer},
  };
  for (const auto& row : rows) {
    const TokenizerIntakeError e = tokenizer_intake_error(row.failure);
    EXPECT_EQ(e.message, row.message);
    EXPECT_EQ(e.code, row.code);
    EXPECT_FALSE(e.observed_id.has_value());
    EXPECT_EQ(tokenizer_intake_engine_error(e),
              EngineError::make(row.code, Stage::VocabBuild, row.message));
  }
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(TokenizerIntake, Rejections) {
  Definition d;
  d.vocab = {{"a", 0}};
  const std::string ok = d.text();
  const auto with_member = [&](std::string_view member) {
    return ok.substr(0, ok.size() - 1) + "," + std::string(member) + "}";
  };
  const std::pair<std::string_view, std::string> cases[] = {
      {"empty", ""},
      {"trailing bytes", "{} x"},
      {"valid definition, trailing bytes", ok + " x"},
      {"bad UTF-8", ok.substr(0, ok.size() - 1) + R"(,"x":")" + "\xFF" + "\"}"},
      {"lone surrogate", with_member(R"("x":"\udc00")")},
      {"nesting 1,025", with_member(R"("x":)" + nested_arrays(1'024))},
      {"uncompilable Regex in a decoder Replace",
       ok.substr(0, ok.find(R"("decoder")")) +
           R"("decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"Regex":"(a"},"content":" "},{"type":"ByteFallback"}]},)" +
           ok.substr(ok.find(R"("model")"))},
      {"uncompilable Regex in a pre-tokenizer Split",
       with_member(
           R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"[0-9"},"behavior":"Isolated","invert":false}]})")},
      {"id -1",
       R"({"decoder":{"type":"ByteLevel"},"model":{"type":"BPE","vocab":{"a":-1},"merges":[]}})"},
      {"id 4294967296",
       R"({"decoder":{"type":"ByteLevel"},"model":{"type":"BPE","vocab":{"a":4294967296},"merges":[]}})"},
      {"id 1.5",
       R"({"decoder":{"type":"ByteLevel"},"model":{"type":"BPE","vocab":{"a":1.5},"merges":[]}})"},
      {"added id 1.5", with_member(R"("added_tokens":[{"id":1.5,"content":"x"}])")},
      {"no model", R"({"decoder":{"type":"ByteLevel"}})"},
  };
  ASSERT_TRUE(intake(ok, 9).has_value());
  for (const auto& [why, text] : cases) {
    SCOPED_TRACE(why);
    const auto got = vocabulary_from_tokenizer_json(bytes_of(text), 9);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), tokenizer_intake_error(Failure::Rejected));
  }
}

TEST(TokenizerIntake, SizeLimit) {
  // One byte over the limit fails before parsing: the text is not JSON at all.
  const std::string over(kMaxTokenizerJsonBytes + 1, 'x');
  auto got = vocabulary_from_tokenizer_json(bytes_of(over), 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), tokenizer_intake_error(Failure::TooLarge));
  EXPECT_EQ(got.error().code, ErrorCode::InternalLimitExceeded);

  // A valid definition padded with whitespace to exactly the limit is read.
  Definition d;
  d.vocab = {{"\xC4\xA0h", 0}};
  std::string text = d.text();
  text.resize(kMaxTokenizerJsonBytes, ' ');
  auto map = vocabulary_from_tokenizer_json(bytes_of(text), 1);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(entries_of(*map), (Entries{{" h", {0}}}));
  text.push_back(' ');
  EXPECT_EQ(vocabulary_from_tokenizer_json(bytes_of(text), 1).error(),
            tokenizer_intake_error(Failure::TooLarge));
}

// A definition whose patterns would cost Oniguruma more than the reader's compile budget fails
// like an oversized text, before any of its costly patterns is compiled; a pattern too long to
// take at all does too. (Former fault: `(?i)` and 65,000 "k", 65 KB of text, compiled for 20 s.)
TEST(TokenizerIntake, CostLimit) {
  Definition d;
  d.vocab = {{"a", 0}};
  const std::string ok = d.text();
  const auto with_pattern = [&](const std::string& pattern) {
    return ok.substr(0, ok.size() - 1) +
           R"(,"pre_tokenizer":{"type":"Split","pattern":{"Regex":")" + pattern +
           R"("},"behavior":"Isolated"}})";
  };
  const std::pair<std::string_view, std::string> over[] = {
      {"one long case-insensitive run", "(?i)" + std::string(65'000, 'k')},
      {"case-insensitive classes", "(?i)" + [] {
         std::string out;
         for (int i = 0; i < 2'000; ++i) out += "[[:alpha:]]|";
         return out;
       }()},
      {"a pattern past 65,536 bytes", std::string(65'537, 'k')},
  };
  for (const auto& [why, pattern] : over) {
    SCOPED_TRACE(why);
    const auto got = vocabulary_from_tokenizer_json(bytes_of(with_pattern(pattern)), 9);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), tokenizer_intake_error(Failure::TooLarge));
    EXPECT_EQ(got.error().code, ErrorCode::InternalLimitExceeded);
  }
  // The same shapes, small, are read.
  EXPECT_TRUE(intake(with_pattern("(?i)" + std::string(1'000, 'k')), 9).has_value());
  EXPECT_TRUE(intake(with_pattern("(?i)[[:alpha:]]|[[:digit:]]"), 9).has_value());
}

}  // namespace
}  // namespace velquarix

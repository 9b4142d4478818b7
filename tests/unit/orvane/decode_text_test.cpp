// Vocabulary parsing, whitespace clean-up, and timestamps at the three granularities.
#include <gtest/gtest.h>

#include <fstream>

#include "orvane/decode/tokens.h"
#include "orvane/onnx/parakeet.h"
#include "orvane/onnx/parakeet/timestamps.h"
#include "orvane/text/utf8.h"
#include "test_support.h"

namespace {

using orvane::TimestampGranularity;
using orvane::TranscriptionSegment;
using orvane::decode::tokens::load_vocab;
using orvane::decode::tokens::parse_vocab;
using orvane::onnx::parakeet::clean_decoded_text;
using orvane::onnx::parakeet::TimestampedResult;
using orvane::onnx::parakeet::Token;
using namespace orvane::onnx::parakeet::timestamps;

TEST(Vocabulary, ParsesIdsAndTokens) {
  auto vocab = parse_vocab("a 0\n<blk> 2\n");
  ASSERT_TRUE(vocab);
  EXPECT_EQ(vocab->tokens, (std::vector<std::string>{"a", "", "<blk>"}));
  EXPECT_EQ(vocab->blank_id, 2);

  // U+2581 becomes a space; a later line with the same id wins; "+4" reads as 4; lines with a minus,
  // an empty id or no space are ignored; a third part is ignored; a carriage return is trimmed.
  vocab = parse_vocab(
      "\xE2\x96\x81the 5\r\nfirst 1\nsecond 1\nplus +4\nminus -3\nempty  6\nnospace\nthird 3 extra\n<blk> 7\n<blk> 8\n");
  ASSERT_TRUE(vocab);
  ASSERT_EQ(vocab->tokens.size(), 9u);
  EXPECT_EQ(vocab->tokens[5], " the");
  EXPECT_EQ(vocab->tokens[1], "second");
  EXPECT_EQ(vocab->tokens[4], "plus");
  EXPECT_EQ(vocab->tokens[3], "third");
  EXPECT_EQ(vocab->tokens[6], "");
  EXPECT_EQ(vocab->blank_id, 8);

  vocab = parse_vocab("");
  ASSERT_TRUE(vocab);
  EXPECT_EQ(vocab->tokens, std::vector<std::string>{""});
  EXPECT_FALSE(vocab->blank_id);

  // An id that overflows does not parse and is ignored; an absurdly large one fails the load.
  vocab = parse_vocab("big 99999999999999999999999\nx 1\n");
  ASSERT_TRUE(vocab);
  EXPECT_EQ(vocab->tokens.size(), 2u);
  vocab = parse_vocab("x 1000000\n");
  ASSERT_FALSE(vocab);
  EXPECT_EQ(vocab.error().kind(), orvane::error::TranscribeError::Kind::Config);
  EXPECT_TRUE(parse_vocab("x 999999\n"));
}

TEST(Vocabulary, FileErrorsAreIo) {
  orvane_test::TempDir dir;
  auto missing = load_vocab(dir.path() / "vocab.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), orvane::error::TranscribeError::Kind::Io);

  std::ofstream(dir.path() / "bad.txt", std::ios::binary) << "a\xFF 0\n";
  auto bad = load_vocab(dir.path() / "bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), orvane::error::TranscribeError::Kind::Io);

  // Past the size limit (a sparse file: no disk is used) is a configuration error, not minutes of work.
  {
    std::ofstream(dir.path() / "huge.txt", std::ios::binary) << "a 0\n<blk> 1\n";
    std::filesystem::resize_file(dir.path() / "huge.txt", orvane::decode::tokens::MAX_VOCAB_BYTES + 1);
    auto huge = load_vocab(dir.path() / "huge.txt");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), orvane::error::TranscribeError::Kind::Config);
    EXPECT_EQ(huge.error().message(), "vocabulary file " + (dir.path() / "huge.txt").string() + " is larger than " +
                                          std::to_string(orvane::decode::tokens::MAX_VOCAB_BYTES) + " bytes");
  }

  std::ofstream(dir.path() / "ok.txt", std::ios::binary) << "a 0\n<blk> 1\n";
  orvane_test::LogCapture log;
  auto ok = load_vocab(dir.path() / "ok.txt");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(log.contains(orvane::log::Level::Info,
                           "Loaded 2 vocab tokens from \"" + (dir.path() / "ok.txt").string() + "\""));
}

TEST(CleanDecodedText, FollowsTheSpacingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {" Hello , world !", "Hello, world!"},
      {" hello  world .", "hello world."},
      {" it 's", "it's"},
      {" x - y", "x- y"},
      {"a\tb", "a b"},
      {"  word", " word"},
      {"", ""},
      {"end ", "end"},
      {"caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},  // Unicode word characters
      {"a\xE2\x80\x83" "b", "a b"},  // EM SPACE is Unicode whitespace
      // Unicode's word characters: letters, marks, decimal digits, connectors; not other numbers.
      {"x \xC2\xB2", "x\xC2\xB2"},                  // SUPERSCRIPT TWO is no word character
      {"a \xCC\x81", "a \xCC\x81"},                 // a combining mark is one
      {"a \xE2\x80\xBF" "b", "a \xE2\x80\xBF" "b"},  // so is a connector (UNDERTIE)
      {"x 3", "x 3"},
      {"a\xE1\xA0\x8E" "b", "a\xE1\xA0\x8E" "b"},  // U+180E is no longer white space
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(clean_decoded_text(input), expected) << input;
}

TimestampedResult result_of(std::vector<std::string> tokens, std::vector<float> times) {
  return TimestampedResult{"", std::move(times), std::move(tokens)};
}

TEST(ConvertTimestamps, EmptyResultGivesNoSegments) {
  for (auto g : {TimestampGranularity::Token, TimestampGranularity::Word, TimestampGranularity::Segment}) {
    EXPECT_TRUE(convert_timestamps(TimestampedResult{}, g).empty());
  }
}

TEST(ConvertTimestamps, TokensKeepRawPiecesAndEndAtTheNext) {
  auto segments = convert_timestamps(result_of({" hello", " ", "x"}, {0.0f, 0.08f, 0.16f}), TimestampGranularity::Token);
  const std::vector<TranscriptionSegment> expected = {
      {" hello", 0.0f, 0.08f}, {" ", 0.08f, 0.16f}, {"x", 0.16f, 0.16f + 0.05f}};
  EXPECT_EQ(segments, expected);
  // More times than tokens: pairs stop at the shorter list, but ends still look at the next time.
  segments = convert_timestamps(result_of({"a"}, {0.5f, 0.7f}), TimestampGranularity::Token);
  EXPECT_EQ(segments, (std::vector<TranscriptionSegment>{{"a", 0.5f, 0.7f}}));
}

TEST(ConvertTimestamps, WordGrouping) {
  auto words = convert_timestamps(result_of({" hel", " ", "lo", " world", "."}, {0.0f, 0.1f, 0.2f, 0.3f, 0.4f}),
                                  TimestampGranularity::Word);
  const std::vector<TranscriptionSegment> expected = {{"hello", 0.0f, 0.3f}, {"world.", 0.3f, 0.4f + 0.05f}};
  EXPECT_EQ(words, expected);

  // U+2581 starts a word like a space does.
  std::vector<Token> tokens = {{"\xE2\x96\x81" "a", 0.0f, 1.0f, false}, {"\xE2\x96\x81" "b", 1.0f, 2.0f, false}};
  auto grouped = group_tokens_into_words(tokens);
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].text, "\xE2\x96\x81" "a");
  EXPECT_EQ(grouped[1].start, 1.0f);
}

TEST(ConvertTimestamps, SentenceSegments) {
  auto segments = convert_timestamps(
      result_of({" Hello.", " How", " are", " you?", " Fine", " 3.5", " more"}, {0, 1, 2, 3, 4, 5, 6}),
      TimestampGranularity::Segment);
  const std::vector<TranscriptionSegment> expected = {
      {"Hello.", 0, 1}, {"How are you?", 1, 4}, {"Fine 3.5", 4, 6}, {"more", 6, 6.05f}};
  EXPECT_EQ(segments, expected);
}

TEST(ConvertTimestamps, BlankTextDetection) {
  EXPECT_TRUE(is_blank_text(""));
  EXPECT_TRUE(is_blank_text(" \t\xC2\xA0"));
  EXPECT_FALSE(is_blank_text(" a"));
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 x \xE2\x80\xA8"), "x");
}

}  // namespace

namespace {

// The one UTF-8 walker: bad bytes are single replacement characters, never white space, and never
// make a trim step outside the text.
TEST(Utf8Text, DecodesAndTrimsAnyBytes) {
  using orvane::text::decode_at;
  const struct {
    std::string bytes;
    char32_t code;
    std::size_t length;
  } cases[] = {{"a", 'a', 1},           {"\xC2\x85", 0x85, 2},      {"\xE3\x80\x80", 0x3000, 3},
               {"\xF0\x9F\x98\x80", 0x1F600, 4}, {"\xC2", 0xFFFD, 1}, {"\x85", 0xFFFD, 1},
               {"\xC0\x80", 0xFFFD, 1}, {"\xED\xA0\x80", 0xFFFD, 1}, {"\xF4\x90\x80\x80", 0xFFFD, 1},
               {"\xE2\x80", 0xFFFD, 1}};
  for (const auto& c : cases) {
    char32_t out = 0;
    EXPECT_EQ(decode_at(c.bytes, 0, out), c.length) << c.bytes;
    EXPECT_EQ(out, c.code) << c.bytes;
    EXPECT_EQ(orvane::text::is_valid_utf8(c.bytes), c.code != 0xFFFD) << c.bytes;
  }
  EXPECT_EQ(orvane::text::trim_white_space("\xE3\x80\x80 a\xC2\x85 \t"), "a");
  EXPECT_EQ(orvane::text::trim_white_space("\x85 x \x85"), "\x85 x \x85");
  EXPECT_EQ(orvane::text::trim_white_space(" \x80\x85"), "\x80\x85");
  EXPECT_EQ(orvane::text::trim_white_space(" \xC2"), "\xC2");
}

}  // namespace

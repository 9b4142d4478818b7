/*
 * Turns decoded tokens and their start times into transcription segments at token, word or
 * sentence-like granularity. Tokens are paired with times up to the shorter of the two lists, and
 * each token ends where the next one starts. For word and segment output, non-blank tokens are
 * grouped into words, a new word starting at any token that begins with a space or the word
 * marker. Words are then joined into segments that close at sentence punctuation.
 */
#include "orvane/onnx/parakeet/timestamps.h"

#include <algorithm>

#include "orvane/text/utf8.h"

namespace orvane::onnx::parakeet::timestamps {
namespace {

constexpr std::string_view WORD_MARKER = "\xE2\x96\x81";  // U+2581

// A token opens a new word if it starts with a space or the word marker character.
bool starts_word(std::string_view text) { return text.starts_with(' ') || text.starts_with(WORD_MARKER); }

float end_time(const std::vector<float>& times, std::size_t i) {
  // Example: times {0.0, 0.08, 0.24} give token 0 an end of 0.08 and token 2 an end of 0.24 plus
  // LAST_TOKEN_DURATION.
  return i + 1 < times.size() ? times[i + 1] : times[i] + LAST_TOKEN_DURATION;
}

std::vector<Token> make_tokens(const TimestampedResult& result) {
  const std::size_t n = std::min(result.tokens.size(), result.timestamps.size());
  std::vector<Token> tokens;
  tokens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tokens.push_back(Token{result.tokens[i], result.timestamps[i], end_time(result.timestamps, i),
                           is_blank_text(result.tokens[i])});
  }
  return tokens;
}

}  // namespace

// Blank means empty or white space only.
bool is_blank_text(std::string_view text) { return text::trim_start_white_space(text).empty(); }

std::string_view trim_white_space(std::string_view text) { return text::trim_white_space(text); }

Word create_word_from_tokens(std::span<const Token> tokens) {
  std::string joined;
  for (const auto& token : tokens) joined += token.text;
  Word word;
  word.text = std::string(text::trim_white_space(joined));
  word.tokens.assign(tokens.begin(), tokens.end());
  // An empty run leaves start and end at Word's defaults.
  if (!tokens.empty()) {
    word.start = tokens.front().start;
    word.end = tokens.back().end;
  }
  return word;
}

std::vector<Word> group_tokens_into_words(std::span<const Token> tokens) {
  std::vector<Word> words;
  std::vector<Token> run;
  auto close_run = [&] {
    if (run.empty()) return;
    Word word = create_word_from_tokens(run);
    // A run whose trimmed text is empty produces no word.
    if (!word.text.empty()) words.push_back(std::move(word));
    run.clear();
  };
  for (const auto& token : tokens) {
    // Blank tokens are skipped entirely, so they neither join a word nor split one.
    if (token.is_blank) continue;
    if (starts_word(token.text) && !run.empty()) close_run();
    run.push_back(token);
  }
  close_run();
  return words;
}

std::vector<TranscriptionSegment> convert_timestamps(const TimestampedResult& result,
                                                     TimestampGranularity granularity) {
  std::vector<TranscriptionSegment> segments;
  switch (granularity) {
    case TimestampGranularity::Token: {
      const std::size_t n = std::min(result.tokens.size(), result.timestamps.size());
      segments.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        segments.push_back({result.tokens[i], result.timestamps[i], end_time(result.timestamps, i)});
      }
      return segments;
    }
    case TimestampGranularity::Word: {
      // Empty input gives no segments, before any tokens are built.
      if (result.tokens.empty() || result.timestamps.empty()) return segments;
      const auto tokens = make_tokens(result);
      for (auto& word : group_tokens_into_words(tokens)) {
        if (is_blank_text(word.text)) continue;
        segments.push_back({std::move(word.text), word.start, word.end});
      }
      return segments;
    }
    case TimestampGranularity::Segment: {
      if (result.tokens.empty() || result.timestamps.empty()) return segments;
      const auto tokens = make_tokens(result);
      const auto words = group_tokens_into_words(tokens);
      std::vector<const Word*> collected;
      for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& word = words[i];
        collected.push_back(&word);
        // A word counts as a sentence end if it contains '.', '!' or '?' anywhere, and the last
        // word also closes the final segment; for example, "Hi." "there" "friend" become "Hi." and
        // "there friend", each running from its first word's start to its last word's end.
        const bool ends_sentence = word.text.find_first_of(".!?") != std::string::npos;
        if (!ends_sentence && i + 1 != words.size()) continue;
        std::string joined;
        for (const Word* w : collected) {
          if (w->text.empty()) continue;
          if (!joined.empty()) joined += ' ';
          joined += w->text;
        }
        if (!joined.empty()) segments.push_back({std::move(joined), collected.front()->start, collected.back()->end});
        collected.clear();
      }
      // Removes any segment left with white space only.
      std::erase_if(segments, [](const TranscriptionSegment& s) { return is_blank_text(s.text); });
      return segments;
    }
  }
  // Reached only for a granularity outside the three cases, and returns no segments.
  return segments;
}

}  // namespace orvane::onnx::parakeet::timestamps

#pragma once
// Decoded tokens with their times, turned into segments at token, word or sentence granularity.

#include <span>
#include <string>
#include <vector>

#include "orvane/speech_model.h"

namespace orvane::onnx::parakeet {

// What decode_tokens produces from emitted ids and their frames.
struct TimestampedResult {
  std::string text;             // cleaned text
  std::vector<float> timestamps;  // seconds, one per emitted frame index
  std::vector<std::string> tokens;  // vocabulary piece of each emitted id in the vocabulary
};

struct Token {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  bool is_blank = false;  // empty or only Unicode White_Space
};

struct Word {
  std::string text;  // concatenated token texts, trimmed of Unicode White_Space
  std::vector<Token> tokens;
  float start = 0.0f;
  float end = 0.0f;
};

}  // namespace orvane::onnx::parakeet

namespace orvane::onnx::parakeet::timestamps {

inline constexpr float SECONDS_PER_FRAME = 0.08f;
inline constexpr float LAST_TOKEN_DURATION = 0.05f;

std::vector<TranscriptionSegment> convert_timestamps(const TimestampedResult& result,
                                                     TimestampGranularity granularity);
std::vector<Word> group_tokens_into_words(std::span<const Token> tokens);
// `tokens` must not be empty.
Word create_word_from_tokens(std::span<const Token> tokens);

// Unicode White_Space helpers on UTF-8 text.
bool is_blank_text(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace orvane::onnx::parakeet::timestamps

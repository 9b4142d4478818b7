// Token ids to text: vocabulary lookup, whitespace clean-up and frame times.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "orvane/log.h"
#include "orvane/onnx/parakeet.h"

namespace orvane::onnx::parakeet {
namespace {

// Whitespace at the very start; whitespace not followed by a word character; whitespace followed by
// a word character (the group, which becomes one space).
constexpr std::string_view DECODE_SPACE_RE = "\\A\\s|\\s\\B|(\\s)\\b";
// The same expression with Unicode's white space and word characters spelled out: PCRE2's own \s, \w
// and \b draw the lines elsewhere (digits such as "\u00b2" count as word characters, combining marks
// do not, U+180E counts as white space). Since white space is never a word character, "\s\B" is
// white space not followed by a word character and "(\s)\b" white space followed by one.
#define VOXMERE_WORD_CHAR "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"
constexpr std::string_view DECODE_SPACE_PATTERN = "\\A\\p{White_Space}|\\p{White_Space}(?!" VOXMERE_WORD_CHAR
                                                  ")|(\\p{White_Space})(?=" VOXMERE_WORD_CHAR ")";
#undef VOXMERE_WORD_CHAR

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled once per process (thread-safe static initialisation), then shared read-only.
const pcre2_code* decode_space_re() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(DECODE_SPACE_PATTERN.data()), DECODE_SPACE_PATTERN.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error_code, &error_offset, nullptr);
    if (compiled == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error_code, message, sizeof message);
      log::error("orvane::onnx::parakeet", "failed to compile the clean-up expression: {}",
                 reinterpret_cast<const char*>(message));
    }
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return code.get();
}

}  // namespace

std::string clean_decoded_text(std::string_view text) {
  const pcre2_code* re = decode_space_re();
  if (re == nullptr) return std::string(text);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(re, nullptr));
  if (!match) return std::string(text);

  std::string out;
  out.reserve(text.size());
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE copied = 0;
  PCRE2_SIZE offset = 0;
  while (offset <= text.size()) {
    // The joined pieces come from a vocabulary file checked to be UTF-8 when it was read.
    const int rc = pcre2_match(re, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc < 0) break;  // no further match (or a matching failure: keep the rest unchanged)
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    const PCRE2_SIZE start = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    out.append(text.substr(copied, start - copied));
    const bool group_matched = rc >= 2 && ovector[2] != PCRE2_UNSET;
    if (group_matched) out.push_back(' ');
    copied = end;
    // Every alternative consumes one character, so a match is never empty.
    offset = end > start ? end : end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

TimestampedResult ParakeetModel::decode_tokens(std::vector<std::int32_t> ids, std::vector<std::size_t> frames) const {
  TimestampedResult result;
  result.tokens.reserve(ids.size());
  std::size_t joined_size = 0;
  for (const std::int32_t id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= vocab_.size()) continue;
    result.tokens.push_back(vocab_[static_cast<std::size_t>(id)]);
    joined_size += result.tokens.back().size();
  }
  std::string joined;
  joined.reserve(joined_size);
  for (const auto& piece : result.tokens) joined += piece;
  result.text = clean_decoded_text(joined);

  result.timestamps.reserve(frames.size());
  for (const std::size_t frame : frames) {
    result.timestamps.push_back(static_cast<float>(frame) * timestamps::SECONDS_PER_FRAME);
  }
  return result;
}

}  // namespace orvane::onnx::parakeet

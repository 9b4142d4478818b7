/*
 * Loads a vocabulary file and turns it into a table indexed by token id. load_vocab refuses
 * anything that is not a regular file, reads at most MAX_VOCAB_BYTES, requires valid UTF-8 and
 * then hands the text to parse_vocab. Each line is "token id", optionally followed by more fields.
 * In each token, the U+2581 word marker becomes a space, and the id of "<blk>" is recorded as the
 * blank.
 */
#include "orvane/decode/tokens.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "orvane/log.h"
#include "orvane/text/utf8.h"

namespace orvane::decode::tokens {
namespace {

constexpr std::string_view TARGET = "orvane::decode::tokens";
constexpr std::string_view WORD_MARKER = "\xE2\x96\x81";  // U+2581

// An unsigned decimal with at most one leading '+'; nullopt when it does not parse or overflows.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  // Only one '+' is dropped: "+12" gives 12, while "+" and "++1" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (UINT64_MAX - digit) / 10. So
    // "18446744073709551615" parses, and "18446744073709551616" is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string replace_word_markers(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  std::size_t i = 0;
  while (i < token.size()) {
    // The marker is matched byte by byte, so "\xE2\x96\x81hi" becomes " hi". All other bytes are
    // copied unchanged.
    if (token.substr(i, WORD_MARKER.size()) == WORD_MARKER) {
      out.push_back(' ');
      i += WORD_MARKER.size();
    } else {
      out.push_back(token[i++]);
    }
  }
  return out;
}

}  // namespace

error::Result<Vocabulary> parse_vocab(std::string_view text) {
  struct Entry {
    std::string_view token;
    std::uint64_t id;
  };
  std::vector<Entry> entries;
  std::uint64_t max_id = 0;
  std::size_t pos = 0;
  // The loop uses <= so that a last line without a newline is still read. A trailing newline or an
  // empty text yields one empty line, which is skipped. pos = end + 1 then passes size() and ends
  // the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Trimming the end removes a '\r', so CRLF files parse like LF files.
    const std::string_view line = text::trim_end_white_space(text.substr(pos, end - pos));
    pos = end + 1;

    // A line is split at the first single space. The id is the text up to the next space, and
    // further fields are ignored. A line whose id does not parse is skipped, but an id at or above
    // MAX_TOKEN_ID fails the whole vocabulary.
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;  // fewer than two parts
    const std::string_view token = line.substr(0, first);
    std::string_view rest = line.substr(first + 1);
    const std::size_t second = rest.find(' ');
    const auto id = parse_id(second == std::string_view::npos ? rest : rest.substr(0, second));
    if (!id) continue;
    if (*id >= MAX_TOKEN_ID) {
      return error::fail(error::TranscribeError::config(
          fmt::format("vocabulary id {} is out of range (limit {})", *id, MAX_TOKEN_ID)));
    }
    max_id = std::max(max_id, *id);
    entries.push_back({token, *id});
  }

  Vocabulary vocab;
  // The table holds max_id + 1 slots, and ids absent from the file stay empty strings. For
  // duplicate ids the later line wins. With no valid lines the table has one empty entry.
  vocab.tokens.resize(static_cast<std::size_t>(max_id) + 1);
  for (const auto& entry : entries) {
    vocab.tokens[entry.id] = replace_word_markers(entry.token);
    // If "<blk>" appears more than once, the last one in file order sets blank_id.
    if (entry.token == "<blk>") vocab.blank_id = static_cast<std::int32_t>(entry.id);
  }
  return vocab;
}

error::Result<Vocabulary> load_vocab(const std::filesystem::path& path) {
  // Checked before opening: a FIFO would block the open and a device such as /dev/zero never ends.
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  // When status itself fails, the check is skipped and the open below reports the error.
  if (!status_error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return error::fail(error::TranscribeError::io(std::make_error_code(std::errc::invalid_argument),
                                                  fmt::format("{} is not a regular file", path.string())));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ENOENT stands in when the failed open left errno at 0.
    const std::error_code code(errno ? errno : ENOENT, std::generic_category());
    return error::fail(error::TranscribeError::io(code));
  }
  // Read at most one byte past the limit, so a file that grows while read cannot run away either.
  std::string text(MAX_VOCAB_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return error::fail(error::TranscribeError::io(std::make_error_code(std::errc::io_error)));
  // gcount is the number of bytes actually read. So a file larger than the limit leaves
  // MAX_VOCAB_BYTES + 1 bytes here and fails the next check.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_VOCAB_BYTES) {
    return error::fail(error::TranscribeError::config(
        fmt::format("vocabulary file {} is larger than {} bytes", path.string(), MAX_VOCAB_BYTES)));
  }
  if (!text::is_valid_utf8(text)) {
    return error::fail(error::TranscribeError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                                  "stream did not contain valid UTF-8"));
  }
  auto vocab = parse_vocab(text);
  if (!vocab) return vocab;
  log::info(TARGET, "Loaded {} vocab tokens from \"{}\"", vocab->tokens.size(), path.string());
  return vocab;
}

}  // namespace orvane::decode::tokens

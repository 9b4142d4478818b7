#pragma once
// The transcript of a meeting recording: the chunk record, the lines of transcript.jsonl (appended
// live, rewritten after the fact) and the readable transcript.md rendered from the chunks.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "protocol/error.h"

namespace voxmere::meeting::transcript {

// Which audio a chunk was heard in.
enum class Channel : std::uint8_t { Me = 0, Them = 1, Audio = 2 };

// "me", "them", "audio": the JSON value and the spool/audio file name.
std::string_view channel_name(Channel channel);
// "Me", "Them", "Audio": the label in transcript.md and in thread names.
std::string_view channel_label(Channel channel);
std::optional<Channel> channel_from_name(std::string_view name);

struct TranscriptChunk {
  Channel channel = Channel::Me;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;

  friend bool operator==(const TranscriptChunk&, const TranscriptChunk&) = default;
};

inline constexpr std::string_view kJsonlFile = "transcript.jsonl";
inline constexpr std::string_view kMarkdownFile = "transcript.md";

// transcript.jsonl is read only up to this size: far above any real transcript (a chunk line is a
// few hundred bytes), low enough that a hostile file cannot exhaust memory.
inline constexpr std::size_t kMaxJsonlBytes = std::size_t{64} << 20;

inline std::filesystem::path jsonl_path(const std::filesystem::path& dir) { return dir / kJsonlFile; }
inline std::filesystem::path markdown_path(const std::filesystem::path& dir) { return dir / kMarkdownFile; }

// `text` as valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

// One transcript.jsonl line without its "\n": compact, keys channel, endMs, startMs, text.
std::string jsonl_line(const TranscriptChunk& chunk);

// One line parsed back (keys in any order, unknown keys ignored, each of the four exactly once);
// the error is the JSON reader's description.
tl::expected<TranscriptChunk, std::string> parse_jsonl_line(std::string_view line);

// The whole transcript.md text: non-blank chunks by start time (stable), one entry each.
std::string render_markdown(std::span<const TranscriptChunk> chunks);

// Opens dir/transcript.jsonl for appending (created 0666), without blocking: a FIFO left in its
// place must not hold the caller in open() for good; a link there is not followed (ELOOP). The caller closes the descriptor. Error: the errno.
tl::expected<int, int> open_jsonl_for_append(const std::filesystem::path& dir);

// Where an append put its line: the file it went to and the line's byte range in it.
struct AppendedLine {
  dev_t device = 0;
  ino_t inode = 0;
  off_t start = 0;
  off_t end = 0;
};

// Appends the chunk's line and "\n" to dir/transcript.jsonl in one write on a file opened for
// appending (created 0666), so concurrent appenders never interleave their lines. A descriptor that
// takes no data is given up on after util::kFileStallLimit. `appended`, when given, receives where the
// line went (left unset when the file has no position, such as a FIFO).
// Errors: "audioError" "Failed to open {}: {}" / "Failed to append to {}: {}".
Result<void> append_jsonl_chunk(const std::filesystem::path& dir, const TranscriptChunk& chunk,
                                std::optional<AppendedLine>* appended = nullptr);

}  // namespace voxmere::meeting::transcript

namespace voxmere::meeting {

// The chunks of dir/transcript.jsonl in file order; a missing file is an empty transcript, malformed
// lines (invalid UTF-8 included) are logged and skipped. Only a regular file of at most
// kMaxJsonlBytes is read, opened without blocking. Error: "audioError" "Failed to read {}: {}".
Result<std::vector<transcript::TranscriptChunk>> read_jsonl_chunks(const std::filesystem::path& dir);

}  // namespace voxmere::meeting

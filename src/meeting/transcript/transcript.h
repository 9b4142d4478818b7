#pragma once
// The transcript's layer: transcript.jsonl and transcript.md, a recording's appends and what it wrote.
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

namespace voxmere::meeting {
class FolderFd;
}  // namespace voxmere::meeting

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

// Opens transcript.jsonl for appending (created 0666), without blocking: a FIFO left in its place
// must not hold the caller in open() for good; a link there is not followed (ELOOP). The caller
// closes the descriptor. Error: the errno.
tl::expected<int, int> open_jsonl_for_append(const std::filesystem::path& dir);
tl::expected<int, int> open_jsonl_for_append(const FolderFd& folder);

// Where an append put its bytes: the file it went to and their byte range in it.
struct AppendedLine {
  dev_t device = 0;
  ino_t inode = 0;
  off_t start = 0;
  off_t end = 0;
};

// How one write of lines at the end of transcript.jsonl went.
struct LinesAppend {
  int open_error = 0;   // the file could not be opened: nothing was written
  int write_error = 0;  // the write failed; `written` says how far it got
  // Bytes of the given lines (from their first) that are in the file now. A write that failed
  // part-way is cut back to where it began, unless the cut-back itself failed.
  std::size_t written = 0;
  // The bytes this call left in the file, a line break put before the lines included (unset when
  // it left none, or the file has no position, such as a FIFO).
  std::optional<AppendedLine> range;
};

// Writes `lines` (whole lines, each ending in "\n") at the end of transcript.jsonl in `folder`, in
// one write on a file opened for appending, so that concurrent appenders never interleave their
// lines. A file whose last byte is not "\n" (a user's file saved without its final line break)
// first gets one, so the lines start on a line of their own. `unfinished` and `done`: an earlier
// call left the first `done` bytes of `lines` in the file, ending at `unfinished`; while the file
// still ends there the write goes on from there, else `lines` are written whole. A descriptor that
// takes no data is given up on after util::kFileStallLimit.
LinesAppend append_jsonl_lines(const FolderFd& folder, std::string_view lines,
                               const std::optional<AppendedLine>& unfinished = std::nullopt, std::size_t done = 0);

// Appends the chunk's line to transcript.jsonl (append_jsonl_lines). `appended`, when given,
// receives where its bytes went. Errors: "audioError" "Failed to open {}: {}" / "Failed to append
// to {}: {}" (a write that failed part-way leaves no part of the line).
Result<void> append_jsonl_chunk(const std::filesystem::path& dir, const TranscriptChunk& chunk,
                                std::optional<AppendedLine>* appended = nullptr);
Result<void> append_jsonl_chunk(const FolderFd& folder, const TranscriptChunk& chunk,
                                std::optional<AppendedLine>* appended = nullptr);

// The text of a rewritten transcript.jsonl: what was in the file with `fresh` chunks added, and
// every chunk the new text holds, in its order.
struct MergedTranscript {
  std::string jsonl;
  std::vector<TranscriptChunk> chunks;
};

// Adds `fresh` to the transcript text `existing` (what transcript.jsonl held) and sorts the chunk
// lines by start (stable), keeping the user's own: every line that is not a chunk (a note, an
// empty line, a line that does not read) stays as it was, byte for byte, at its place, and runs of
// chunk lines are sorted only between such lines. A chunk line keeps its own bytes (keys the
// service does not know included). The fresh chunks join the last run, after the chunk lines
// there with the same start. Every line of the new text ends in "\n".
MergedTranscript merge_jsonl(std::string_view existing, std::vector<TranscriptChunk> fresh);

}  // namespace voxmere::meeting::transcript

namespace voxmere::meeting {

// The chunks of dir/transcript.jsonl in file order; a missing file is an empty transcript, malformed
// lines (invalid UTF-8 included) are logged and skipped. Only a regular file of at most
// kMaxJsonlBytes is read, opened without blocking. Error: "audioError" "Failed to read {}: {}".
Result<std::vector<transcript::TranscriptChunk>> read_jsonl_chunks(const std::filesystem::path& dir);
// The same in an open folder (never through a link in the file's place).
Result<std::vector<transcript::TranscriptChunk>> read_jsonl_chunks(const FolderFd& folder);
// The whole text of transcript.jsonl in `folder`, as read_jsonl_chunks reads it; none when missing.
Result<std::optional<std::string>> read_jsonl_text(const FolderFd& folder);
// The chunks of a transcript.jsonl text; `path` names the file in the log lines of skipped lines.
std::vector<transcript::TranscriptChunk> parse_jsonl_text(std::string_view text, const std::filesystem::path& path);

}  // namespace voxmere::meeting

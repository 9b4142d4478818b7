// A recording's transcript.jsonl appends, with the lines a full disk could not take held in order.
#include "meeting/transcript/transcript_append.h"

#include <cerrno>

#include <fmt/format.h>

#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting::transcript {

// A claim's folder, when given, is shared and reused by every append; with none, each write opens
// `dir` again (open_folder).
TranscriptAppender::TranscriptAppender(std::filesystem::path dir, std::shared_ptr<const FolderFd> folder,
                                       std::shared_ptr<WrittenFiles> written)
    : dir_(std::move(dir)), folder_(std::move(folder)), written_(std::move(written)) {}

// Returns the claim's folder when there is one; otherwise opens dir_ afresh for this one call. On
// failure it leaves null and puts the errno in `error`.
std::shared_ptr<const FolderFd> TranscriptAppender::open_folder(int& error) const {
  if (folder_) return folder_;
  auto opened = FolderFd::open(dir_);
  if (!opened) {
    error = opened.error().error;
    return nullptr;
  }
  return std::make_shared<const FolderFd>(std::move(*opened));
}

// `opened` picks the message: false when transcript.jsonl or its folder could not be opened, true
// when the write itself failed.
Result<void> TranscriptAppender::error_of(int error, bool opened) const {
  const std::filesystem::path path = jsonl_path(dir_);
  const std::string text = util::os_error_text(error);
  return tl::make_unexpected(TranscriptionError::audio(opened ? fmt::format("Failed to append to {}: {}", path.string(), text)
                                                              : fmt::format("Failed to open {}: {}", path.string(), text)));
}

int TranscriptAppender::write_held(bool& opened) {
  opened = false;
  int error = 0;
  const auto folder = open_folder(error);
  if (!folder) return error;
  // All held lines go out joined, in one append_jsonl_lines call, so their order stays as queued;
  // unfinished_ and front_done_ let it resume a line an earlier call left half in the file.
  std::string lines;
  for (const Held& held : held_) lines += held.line;
  const LinesAppend done = append_jsonl_lines(*folder, lines, unfinished_, front_done_);
  // The range is passed on before the errors are looked at: a write that failed part-way may still
  // have left bytes that take-back has to know of.
  if (done.range && written_) written_->appended_transcript(jsonl_path(dir_), *done.range);
  if (done.open_error != 0) return done.open_error;
  opened = true;
  // Whole lines that reached the file leave the queue; a part of the next one stays noted.
  std::size_t left = done.written;
  // Example: held lines of 100 and 120 bytes with 150 written: the first leaves the queue, left is
  // 50, and front_done_ becomes 50, the part of the 120-byte line already in the file.
  while (!held_.empty() && left >= held_.front().line.size()) {
    left -= held_.front().line.size();
    held_bytes_ -= held_.front().line.size();
    held_.pop_front();
  }
  front_done_ = left;
  // unfinished_ is replaced only when this write reported a range; with a part left but no range,
  // the earlier note stays.
  if (left > 0 && done.range) {
    unfinished_ = done.range;
  } else if (left == 0) {
    unfinished_.reset();
  }
  return done.write_error;
}

Result<void> TranscriptAppender::append(const TranscriptChunk& chunk) {
  std::lock_guard lock(mutex_);
  std::string line = jsonl_line(chunk) + "\n";
  // At the bound the held lines must go out first; when that write fails the new line is not
  // queued and the error is returned. With nothing held, a line above the bound is still queued.
  if (held_bytes_ + line.size() > kMaxHeldLineBytes && !held_.empty()) {
    // The queue is at its bound: one more try for what it holds, and this line only if that works.
    bool opened = false;
    if (const int error = write_held(opened); error != 0) return error_of(error, opened);
  }
  held_bytes_ += line.size();
  held_.push_back({chunk, std::move(line)});
  bool opened = false;
  const int error = write_held(opened);
  if (error == 0) {
    if (holding_logged_) {
      log_speech("transcript lines held for {} are written", jsonl_path(dir_).string());
      holding_logged_ = false;
    }
    return {};
  }
  // Errors that may pass (a full disk) keep every line held and the call succeeds; any other error
  // drops only the line just queued.
  if (!util::os_error_may_pass(error)) {
    // This line goes no further than the error (unless a part of it is in the file already and
    // has to be completed); those held before it may still be written.
    if (!held_.empty() && !(held_.size() == 1 && front_done_ > 0)) {
      held_bytes_ -= held_.back().line.size();
      held_.pop_back();
    }
    return error_of(error, opened);
  }
  if (!holding_logged_) {
    log_speech("holding transcript lines for {} until it takes them: {}", jsonl_path(dir_).string(),
               util::os_error_text(error));
    holding_logged_ = true;
  }
  return {};
}

Result<void> TranscriptAppender::flush() {
  std::lock_guard lock(mutex_);
  if (held_.empty()) return {};
  bool opened = false;
  if (const int error = write_held(opened); error != 0) return error_of(error, opened);
  if (holding_logged_) {
    log_speech("transcript lines held for {} are written", jsonl_path(dir_).string());
    holding_logged_ = false;
  }
  return {};
}

std::vector<TranscriptChunk> TranscriptAppender::held() const {
  std::lock_guard lock(mutex_);
  std::vector<TranscriptChunk> out;
  out.reserve(held_.size());
  for (const Held& held : held_) out.push_back(held.chunk);
  return out;
}

Result<std::vector<TranscriptChunk>> TranscriptAppender::read_back(const std::shared_ptr<RecordingFence>& fence) {
  Result<void> flushed;
  (void)pass_fence(fence, [&] { flushed = flush(); });
  int error = 0;
  const auto folder = open_folder(error);
  // Without a folder the file is read by its path.
  auto chunks = folder ? read_jsonl_chunks(*folder) : read_jsonl_chunks(dir_);
  if (!chunks) return chunks;
  const std::vector<TranscriptChunk> still = held();
  if (!still.empty()) {
    log_speech("{} transcript lines could not be written to {} ({}); transcript.md holds them", still.size(),
               jsonl_path(dir_).string(), flushed ? std::string("not tried") : flushed.error().message);
    // Held chunks go after the file's so that transcript.md still shows them.
    chunks->insert(chunks->end(), still.begin(), still.end());
  }
  return chunks;
}

}  // namespace voxmere::meeting::transcript

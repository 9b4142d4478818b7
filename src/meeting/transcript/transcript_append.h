#pragma once
// The transcript.jsonl lines of one recording, appended as its channels produce them. A disk that
// is full for a moment costs no line: an append that fails for space (or another error that may
// pass) keeps the line, with any before it, and writes them in order with the next append that
// succeeds. A line is never written twice, nor left half in the file.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting/folder/fence.h"
#include "meeting/folder/folder_fd.h"
#include "meeting/transcript/transcript.h"
#include "meeting/transcript/written_files.h"
#include "protocol/error.h"

namespace voxmere::meeting::transcript {

// The held lines are bounded by their bytes: at a few hundred bytes a line and a line every few
// seconds a channel, hours of meeting. A line beyond the bound fails its append.
inline constexpr std::size_t kMaxHeldLineBytes = std::size_t{4} << 20;


class TranscriptAppender {
 public:
  // `folder`: the recording folder as its claim opened it (none: `dir` is opened for each append).
  // `written`, when given, hears of every byte range the appends leave in the file.
  TranscriptAppender(std::filesystem::path dir, std::shared_ptr<const FolderFd> folder,
                     std::shared_ptr<WrittenFiles> written);

  // Appends the chunk's line after the lines still held. When the write fails for an error that may
  // pass, every line stays held, in order, for the next append, and the call succeeds (the
  // recording goes on; a log line says so once when lines begin to be held and once when they are
  // written). Other errors, and a line beyond kMaxHeldLineBytes: "audioError" "Failed to open {}: {}"
  // or "Failed to append to {}: {}"; the lines held before stay held.
  Result<void> append(const TranscriptChunk& chunk);
  // Writes the lines still held, if any. Error: as append's (the lines stay held).
  Result<void> flush();
  // The chunks of the lines that are not (whole) in the file, in order.
  std::vector<TranscriptChunk> held() const;
  // What the transcript holds, for rendering it at the stop: the held lines are written first unless
  // `fence` was raised; the chunks of the file, then those still held (logged: transcript.jsonl then
  // lacks them). Error: "audioError" "Failed to read {}: {}".
  Result<std::vector<TranscriptChunk>> read_back(const std::shared_ptr<RecordingFence>& fence);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Held {
    TranscriptChunk chunk;
    std::string line;  // with its "\n"
  };

  // With the lock held: writes held_ in one append. 0 or the error; `opened` false when it was the open.
  int write_held(bool& opened);
  Result<void> error_of(int error, bool opened) const;
  std::shared_ptr<const FolderFd> open_folder(int& error) const;

  std::filesystem::path dir_;
  std::shared_ptr<const FolderFd> folder_;
  std::shared_ptr<WrittenFiles> written_;
  mutable std::mutex mutex_;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  // Bytes of the first held line already in the file: a write that failed part-way and could not
  // be cut back. The next write goes on from there, while the file still ends at `unfinished_`.
  std::size_t front_done_ = 0;
  std::optional<AppendedLine> unfinished_;
  // Whether the holding was logged (it is again once the lines are written).
  bool holding_logged_ = false;
};

}  // namespace voxmere::meeting::transcript

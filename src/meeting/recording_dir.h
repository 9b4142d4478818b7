#pragma once
// A recording folder belongs to the user. The checks every request path passes before the service
// touches the disk, and the record of what a folder held before a recording began, so that a cancel
// takes away only what the recording made.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "protocol/error.h"

namespace voxmere::meeting {

// The error kind of the operation that reads the field ("modelError" for meetings and
// re-transcription, "audioError" for imports).
using PathErrorKind = TranscriptionError (*)(std::string_view);

// A request field that becomes a path: refused when it holds a NUL, which the file system would
// take as the end of the path ("{field} must not contain a NUL character").
Result<std::filesystem::path> checked_path_field(std::string_view field, std::string_view value, PathErrorKind kind);

// A recording, import or re-transcription folder: the field check, then refused when it is empty
// (or names the working folder itself, such as "." or "a/..") or is the root, also after "//",
// "/.", "/.." and trailing separators are normalised away or a symbolic link is followed.
Result<std::filesystem::path> checked_recording_dir(std::string_view field, std::string_view value,
                                                    PathErrorKind kind);

// The same checks on a path already made (for operations called without a request).
Result<void> check_recording_dir(const std::filesystem::path& dir, PathErrorKind kind);

// Refused ("audioError" "{path} is a symbolic link; ...", as any other file in the folder that cannot
// be written) when a name the service writes inside the recording folder is a symbolic link: its
// transcript files, spool/ with its channel folders and what they hold, audio/ and the audio files,
// and for an import its staging folder import-audio/. The folder itself may be reached through links.
Result<void> refuse_links_inside(const std::filesystem::path& dir, bool importing = false);

// What a recording folder held, taken when a recording is reserved: the recording's own names
// (spool, transcript files, channel and mixed audio) and whether the folders existed.
class FolderSnapshot {
 public:
  FolderSnapshot() = default;
  static FolderSnapshot take(const std::filesystem::path& dir);

  // Takes back what the recording made since the snapshot: files that appeared or were replaced or
  // rewritten are removed, lines appended to a transcript.jsonl that was there are cut off again,
  // and folders that did not exist go when they are empty. Files as they were stay untouched.
  void undo() const;

  const std::filesystem::path& dir() const { return dir_; }
  bool dir_existed() const { return dir_existed_; }

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
  };

  // Every file of the recording's names now in the folder, relative to it.
  static std::set<std::string> recording_files(const std::filesystem::path& dir);

  std::filesystem::path dir_;
  bool dir_existed_ = false;
  std::map<std::string, Identity> files_;
  std::set<std::string> folders_;
};

}  // namespace voxmere::meeting

#pragma once
// What a recording wrote into its folder, noted by its writers as they write (spool segments and
// folders, transcript.jsonl lines, the folders the stop makes), so that taking the recording back
// removes exactly that: a file only while it is still what the recording left, transcript.jsonl cut
// back only while its last bytes are the recording's last line, a folder only when the recording
// made it and it is empty. Whatever anyone else wrote, before, during or after, stays. Every look and
// every removal goes through the folder the recording opened, never through its path again, so a
// path or link moved meanwhile sends none of them into another folder.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "meeting/folder/folder_fd.h"
#include "meeting/transcript/transcript.h"

namespace voxmere::meeting {

class WrittenFiles {
 public:
  // The recording's folder `dir` as its claim opened it, given before anything is noted. Without
  // `folder` (it could not be opened) each step opens `dir` as it names a folder then. Paths given
  // to the calls below name entries under `dir` as the recording spells them (dir / ...); the texts
  // logged keep naming them so.
  void in_folder(std::filesystem::path dir, std::shared_ptr<const FolderFd> folder);

  // The folders under the recording's folder that making `folder` with its parents would create,
  // innermost first.
  std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder) const;

  // Of `missing` (from missing_folders before the folder was made), those that are folders now.
  void made_folders(const std::vector<std::filesystem::path>& missing);
  // A file the recording created, as it is now; noted again after every write to it.
  void wrote_file(const std::filesystem::path& path);
  // transcript.jsonl as the recording found it before its first line: `created` when it was not
  // there. The file's identity and length, from the descriptor the recording opened.
  void found_transcript(const std::filesystem::path& path, dev_t device, ino_t inode, off_t size, bool created);
  // A line the recording appended to transcript.jsonl.
  void appended_transcript(const std::filesystem::path& path, const transcript::AppendedLine& line);

  // Removes what the recording wrote, as said above, logging what it leaves and why. The record is
  // empty afterwards, so a second call does nothing.
  void take_back();

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
  };
  struct Transcript {
    std::filesystem::path name;  // below the recording's folder
    dev_t device = 0;
    ino_t inode = 0;
    off_t base = 0;      // its length before the recording's first line
    off_t last_end = 0;  // where the recording's last line ended
    bool created = false;
    // Another writer's bytes lie between the recording's lines: they cannot be cut without those.
    bool interleaved = false;
  };

  // The recording's folder for one step (none when it cannot be opened).
  FolderResult<std::shared_ptr<const FolderFd>> root() const;
  // `path` relative to the recording's folder; empty when it lies outside it.
  std::filesystem::path below(const std::filesystem::path& path) const;
  void take_back_transcript(const FolderFd& root, const Transcript& t) const;

  mutable std::mutex mutex_;
  std::filesystem::path dir_;
  std::shared_ptr<const FolderFd> folder_;
  // Keyed by their paths below the recording's folder.
  std::map<std::filesystem::path, Identity> files_;
  std::map<std::filesystem::path, Identity> folders_;
  std::optional<Transcript> transcript_;
};

}  // namespace voxmere::meeting

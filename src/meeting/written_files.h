#pragma once
// What a recording wrote into its folder, noted by its writers as they write (spool segments and
// folders, transcript.jsonl lines, the folders the stop makes), so that taking the recording back
// removes exactly that: a file only while it is still what the recording left, transcript.jsonl cut
// back only while its last bytes are the recording's last line, a folder only when the recording
// made it and it is empty. Whatever anyone else wrote, before, during or after, stays.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "meeting/transcript.h"

namespace voxmere::meeting {

class WrittenFiles {
 public:
  // The folders that making `folder` with its parents would create, innermost first.
  static std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder);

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
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t base = 0;      // its length before the recording's first line
    off_t last_end = 0;  // where the recording's last line ended
    bool created = false;
    // Another writer's bytes lie between the recording's lines: they cannot be cut without those.
    bool interleaved = false;
  };

  void take_back_transcript(const Transcript& t);

  std::mutex mutex_;
  std::map<std::filesystem::path, Identity> files_;
  std::map<std::filesystem::path, Identity> folders_;
  std::optional<Transcript> transcript_;
};

}  // namespace voxmere::meeting

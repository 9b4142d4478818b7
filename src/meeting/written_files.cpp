/*
 * Records, by the paths the caller gives, the files, folders and transcript.jsonl appends of a
 * recording, and removes them again in take_back only while each still matches the device, inode
 * and size seen by lstat or fstat. Every look and removal goes through the path itself. files_,
 * folders_ and transcript_ are shared under mutex_; take_back swaps them all out first, then
 * removes files, cuts back the transcript and removes folders innermost first.
 */
#include "meeting/written_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting {
namespace fs = std::filesystem;

std::vector<fs::path> WrittenFiles::missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  // Walks upward while lstat reports ENOENT, so the list is innermost first. Example: "/a/b/c"
  // with "/a" present gives "/a/b/c", "/a/b". The parent test stops at "/", whose parent is
  // itself; a relative path ends when its parent is empty.
  for (fs::path at = folder.lexically_normal(); !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  return missing;
}

// The lock is held across the lstat calls; only entries that are folders now are recorded.
void WrittenFiles::made_folders(const std::vector<fs::path>& missing) {
  std::lock_guard lock(mutex_);
  for (const fs::path& folder : missing) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders_[folder] = {st.st_dev, st.st_ino, 0};
  }
}

void WrittenFiles::wrote_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard lock(mutex_);
  files_[path] = {st.st_dev, st.st_ino, st.st_size};
}

void WrittenFiles::found_transcript(const fs::path& path, dev_t device, ino_t inode, off_t size, bool created) {
  std::lock_guard lock(mutex_);
  // base and last_end start at the found size.
  transcript_ = Transcript{path, device, inode, size, size, created, false};
}

void WrittenFiles::appended_transcript(const fs::path& path, const transcript::AppendedLine& line) {
  std::lock_guard lock(mutex_);
  if (!transcript_ || transcript_->path != path || transcript_->device != line.device ||
      transcript_->inode != line.inode) {
    // Another file than the one found at the start (it was replaced meanwhile): the lines written
    // before went with the old one; from here on the new one is the recording's.
    transcript_ = Transcript{path, line.device, line.inode, line.start, line.end, false, false};
    return;
  }
  // A line not starting where the last one ended means other bytes lie between, and the file can
  // no longer be cut back.
  if (line.start != transcript_->last_end) transcript_->interleaved = true;
  transcript_->last_end = line.end;
}

void WrittenFiles::take_back_transcript(const Transcript& t) {
  int fd;
  do {
    fd = ::open(t.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != ENOENT) log_speech("cancel leaves {}: {}", t.path.string(), util::os_error_text(errno));
    return;
  }
  struct stat st {};
  const char* why = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != t.device || st.st_ino != t.inode) {
    why = "it is no longer the file the recording wrote";
  } else if (st.st_size != t.last_end) {
    why = "it was changed after the recording's last line";
  } else if (t.interleaved) {
    why = "other lines lie between the recording's";
  }
  if (why) {
    ::close(fd);
    if (t.last_end != t.base || t.created) log_speech("cancel leaves the recording's lines in {}: {}", t.path.string(), why);
    return;
  }
  int error = 0;
  // Removed only when the recording created it from nothing; otherwise truncated back to base, and
  // left alone when the recording added nothing.
  if (t.created && t.base == 0) {
    if (::unlink(t.path.c_str()) != 0) error = errno;
  } else if (t.last_end != t.base && ::ftruncate(fd, t.base) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error != 0) log_speech("cancel could not take its lines out of {}: {}", t.path.string(), util::os_error_text(error));
}

void WrittenFiles::take_back() {
  std::map<fs::path, Identity> files, folders;
  std::optional<Transcript> transcript;
  {
    std::lock_guard lock(mutex_);
    files.swap(files_);
    folders.swap(folders_);
    transcript.swap(transcript_);
  }
  for (const auto& [path, was] : files) {
    struct stat st {};
    // An entry already gone is skipped without a log line.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_dev != was.device || st.st_ino != was.inode || st.st_size != was.size) {
      log_speech("cancel leaves {}: it was changed after the recording wrote it", path.string());
      continue;
    }
    if (::unlink(path.c_str()) != 0) log_speech("cancel could not remove {}: {}", path.string(), util::os_error_text(errno));
  }
  if (transcript) take_back_transcript(*transcript);
  // Innermost first; a folder that still holds anything stays.
  std::vector<std::pair<fs::path, Identity>> order(folders.begin(), folders.end());
  // Longer paths first removes children before parents; rmdir fails on a folder that still holds
  // anything, and that failure is ignored.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first.native().size() > b.first.native().size(); });
  for (const auto& [path, was] : order) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != was.device || st.st_ino != was.inode) {
      continue;
    }
    (void)::rmdir(path.c_str());
  }
}

}  // namespace voxmere::meeting

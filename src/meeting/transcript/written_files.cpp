/*
 * Records what a recording writes under its folder (files, folders it made, and the byte ranges it
 * appended to transcript.jsonl), each keyed by its path relative to the recording's folder with
 * the device, inode and size seen then, and takes them back in take_back. Every look goes through
 * FolderFd handles: root() yields the folder given to in_folder or opens dir_ for that one step,
 * and at_entry reaches an entry's parent without following links. The maps and transcript_ are
 * shared under mutex_, while root() and below() copy dir_ under it and do their file work
 * unlocked. take_back swaps out the whole record, then removes files, cuts back transcript.jsonl
 * and removes folders innermost first, each only while its identity still matches.
 */
#include "meeting/transcript/written_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "meeting/folder/change_record.h"
#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting {
namespace fs = std::filesystem;

namespace {

// Calls `step` with the open folder that holds `entry` (a path below `root`) and the entry's name;
// false when that folder cannot be reached (never through a link).
template <typename Step>
bool at_entry(const FolderFd& root, const fs::path& entry, Step&& step) {
  // An entry straight in the recording's folder has an empty parent and is handled in `root`
  // itself.
  const fs::path parent = entry.parent_path();
  const std::string name = entry.filename().string();
  if (parent.empty()) {
    step(root, name);
    return true;
  }
  // Make::No: a missing parent is not created, and `step` is then not called.
  auto folder = root.descend(parent, FolderFd::Make::No);
  if (!folder) return false;
  step(*folder, name);
  return true;
}

// AT_SYMLINK_NOFOLLOW: a link in the entry's place is looked at itself, so it never passes for the
// file or folder it points to.
bool stat_entry(const FolderFd& folder, const std::string& name, struct stat& st) {
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void WrittenFiles::in_folder(fs::path dir, std::shared_ptr<const FolderFd> folder) {
  std::lock_guard lock(mutex_);
  dir_ = std::move(dir);
  folder_ = std::move(folder);
}

// folder_ is returned under the lock; otherwise dir_ is copied and opened outside it, a new
// FolderFd for each call.
FolderResult<std::shared_ptr<const FolderFd>> WrittenFiles::root() const {
  fs::path dir;
  {
    std::lock_guard lock(mutex_);
    if (folder_) return folder_;
    dir = dir_;
  }
  auto opened = FolderFd::open(dir);
  if (!opened) return tl::make_unexpected(opened.error());
  return std::make_shared<const FolderFd>(std::move(*opened));
}

// Example: with dir_ "/m/rec", "/m/rec/spool/a.wav" gives "spool/a.wav"; "/m/rec" gives "." and
// "/m/other" gives "../other", both returned as empty, which every caller takes as a path to
// ignore. Also empty before in_folder names a folder.
fs::path WrittenFiles::below(const fs::path& path) const {
  fs::path dir;
  {
    std::lock_guard lock(mutex_);
    dir = dir_;
  }
  if (dir.empty()) return {};
  const fs::path relative = path.lexically_normal().lexically_relative(dir.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return {};
  return relative;
}

std::vector<fs::path> WrittenFiles::missing_folders(const fs::path& folder) const {
  std::vector<fs::path> missing;
  const fs::path relative = below(folder);
  auto root_folder = root();
  if (relative.empty() || !root_folder) return missing;
  // Walked down from the recording's folder: the first entry that is not there and all below it.
  std::optional<FolderFd> at;
  fs::path prefix;
  bool absent = false;
  for (const fs::path& part : relative) {
    prefix /= part;
    if (!absent) {
      const FolderFd& from = at ? *at : **root_folder;
      struct stat st {};
      if (stat_entry(from, part.string(), st)) {
        if (!S_ISDIR(st.st_mode)) break;
        auto next = from.sub(part.string(), FolderFd::Make::No);
        if (!next) break;
        at = std::move(*next);
        continue;
      }
      if (errno != ENOENT) break;
      absent = true;
    }
    missing.push_back(prefix);
  }
  // Reversed to innermost first, then given back spelled under dir_ as the callers name them.
  std::reverse(missing.begin(), missing.end());
  fs::path dir;
  {
    std::lock_guard lock(mutex_);
    dir = dir_;
  }
  for (fs::path& path : missing) path = dir / path;
  return missing;
}

// Only entries that are folders now are recorded; their size is stored as 0 and take_back never
// compares it.
void WrittenFiles::made_folders(const std::vector<fs::path>& missing) {
  auto root_folder = root();
  if (!root_folder) return;
  for (const fs::path& folder : missing) {
    const fs::path relative = below(folder);
    if (relative.empty()) continue;
    at_entry(**root_folder, relative, [&](const FolderFd& parent, const std::string& name) {
      struct stat st {};
      if (!stat_entry(parent, name, st) || !S_ISDIR(st.st_mode)) return;
      std::lock_guard lock(mutex_);
      folders_[relative] = {st.st_dev, st.st_ino, 0};
    });
  }
}

// A later call for the same path replaces the identity, so take_back compares against the size
// after the last write.
void WrittenFiles::wrote_file(const fs::path& path) {
  const fs::path relative = below(path);
  if (relative.empty()) return;
  auto root_folder = root();
  if (!root_folder) return;
  at_entry(**root_folder, relative, [&](const FolderFd& parent, const std::string& name) {
    struct stat st {};
    if (!stat_entry(parent, name, st) || !S_ISREG(st.st_mode)) return;
    std::lock_guard lock(mutex_);
    files_[relative] = {st.st_dev, st.st_ino, st.st_size};
  });
}

void WrittenFiles::found_transcript(const fs::path& path, dev_t device, ino_t inode, off_t size, bool created) {
  const fs::path relative = below(path);
  if (relative.empty()) return;
  std::lock_guard lock(mutex_);
  // base and last_end both start at the found size: none of the recording's bytes are in the file
  // yet.
  transcript_ = Transcript{relative, device, inode, size, size, created, false};
}

void WrittenFiles::appended_transcript(const fs::path& path, const transcript::AppendedLine& line) {
  const fs::path relative = below(path);
  if (relative.empty()) return;
  std::lock_guard lock(mutex_);
  if (!transcript_ || transcript_->name != relative || transcript_->device != line.device ||
      transcript_->inode != line.inode) {
    // Another file than the one found at the start (it was replaced meanwhile): the lines written
    // before went with the old one; from here on the new one is the recording's.
    transcript_ = Transcript{relative, line.device, line.inode, line.start, line.end, false, false};
    return;
  }
  if (line.start != transcript_->last_end) transcript_->interleaved = true;
  transcript_->last_end = line.end;
}

void WrittenFiles::take_back_transcript(const FolderFd& root, const Transcript& t) const {
  const fs::path path = root.path() / t.name;
  at_entry(root, t.name, [&](const FolderFd& parent, const std::string& name) {
    int fd;
    do {
      // Opened for writing without following a link and without blocking on a FIFO; the file then
      // has to pass three checks before anything is cut.
      fd = ::openat(parent.fd(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno != ENOENT) log_speech("cancel leaves {}: {}", path.string(), util::os_error_text(errno));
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
      // Nothing is logged when the recording added nothing to a file it did not create.
      if (t.last_end != t.base || t.created) {
        log_speech("cancel leaves the recording's lines in {}: {}", path.string(), why);
      }
      return;
    }
    int error = 0;
    // A file the recording created and that began empty is removed; any other is truncated back to
    // its length before the first line. A file found replaced mid-recording has created false, so
    // it is only truncated.
    if (t.created && t.base == 0) {
      if (::unlinkat(parent.fd(), name.c_str(), 0) != 0) error = errno;
    } else if (t.last_end != t.base && ::ftruncate(fd, t.base) != 0) {
      error = errno;
    }
    ::close(fd);
    if (error != 0) {
      log_speech("cancel could not take its lines out of {}: {}", path.string(), util::os_error_text(error));
    }
  });
}

// Swapping under the lock empties the record first, so a second call, or one racing this, finds
// nothing to do.
void WrittenFiles::take_back() {
  std::map<fs::path, Identity> files, folders;
  std::optional<Transcript> transcript;
  fs::path dir;
  {
    std::lock_guard lock(mutex_);
    files.swap(files_);
    folders.swap(folders_);
    transcript.swap(transcript_);
    dir = dir_;
  }
  // With nothing noted, the folder is not even opened.
  if (files.empty() && folders.empty() && !transcript) return;
  auto opened = root();
  if (!opened) {
    log_speech("cancel leaves what the recording wrote in {}: {}", dir.string(), opened.error().text());
    return;
  }
  const FolderFd& root_folder = **opened;
  // A commit of this take that failed and could not put the earlier files back left its note: the
  // earlier take is put back before the take's own files go.
  (void)finish_interrupted_change(root_folder);
  for (const auto& [relative, was] : files) {
    const fs::path path = dir / relative;
    at_entry(root_folder, relative, [&](const FolderFd& parent, const std::string& name) {
      struct stat st {};
      if (!stat_entry(parent, name, st)) return;
      // The size is compared too: a file written after the recording's last noted write stays.
      if (!S_ISREG(st.st_mode) || st.st_dev != was.device || st.st_ino != was.inode || st.st_size != was.size) {
        log_speech("cancel leaves {}: it was changed after the recording wrote it", path.string());
        return;
      }
      if (::unlinkat(parent.fd(), name.c_str(), 0) != 0) {
        log_speech("cancel could not remove {}: {}", path.string(), util::os_error_text(errno));
      }
    });
  }
  if (transcript) take_back_transcript(root_folder, *transcript);
  // Innermost first; a folder that still holds anything stays.
  std::vector<std::pair<fs::path, Identity>> order(folders.begin(), folders.end());
  // Longer paths first puts each child before its parent ("a/b" before "a"), so a folder the
  // recording made is empty by its turn; AT_REMOVEDIR fails on a folder that still holds anything,
  // and that failure is ignored.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first.native().size() > b.first.native().size(); });
  for (const auto& [relative, was] : order) {
    at_entry(root_folder, relative, [&](const FolderFd& parent, const std::string& name) {
      struct stat st {};
      if (!stat_entry(parent, name, st) || !S_ISDIR(st.st_mode) || st.st_dev != was.device ||
          st.st_ino != was.inode) {
        return;
      }
      (void)::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
    });
  }
}

}  // namespace voxmere::meeting

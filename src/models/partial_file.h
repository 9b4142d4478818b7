#pragma once
// The pieces both downloads share on disk: the file a body is streamed into before it gets its final
// name, the running SHA-256 of that body, and the clean-up of a partial file left by an earlier run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

#include <tl/expected.hpp>

namespace voxmere::download {

// A file created new for writing (mode 0666 before the umask; never an existing file, never through a
// link at its name). Closed when dropped, and removed unless it was renamed into place: nothing
// resumes from a partial file, so one that failed would only hold the disk (a failure to remove it is
// logged). Only the file it created is ever removed or renamed: a name that has come to hold another
// file (another writer's, a link) is left as it is.
class PartialFile {
 public:
  // The error is the operating system's text ("File exists" when anything is at the name).
  static tl::expected<PartialFile, std::string> create(const std::filesystem::path& path);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Writes every byte (retrying short writes); the error is the operating system's text.
  tl::expected<void, std::string> write_all(std::span<const char> bytes);
  // Flushes the file to disk and ends writing; a failure means the data may not have reached the disk.
  tl::expected<void, std::string> close();
  // Renames the closed file to `final_path`, replacing a file there, when its name still holds it
  // (checked by device and inode); from then on it is kept.
  tl::expected<void, std::string> rename_to(const std::filesystem::path& final_path);

 private:
  static constexpr std::uint64_t kWritebackStep = 4u << 20;
  PartialFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void discard() noexcept;
  bool still_at_path() const;
  int fd_ = -1;
  std::filesystem::path path_;  // empty once renamed or moved from
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool synced_ = false;
};

// Flushes a directory's entries to disk (after a rename in it, so the new name survives a power loss).
tl::expected<void, std::string> sync_directory(const std::filesystem::path& dir);

// Removes a leftover partial file; anything that is not a file (a directory of that name) is left alone,
// and a failure to remove is ignored.
void remove_stale_partial(const std::filesystem::path& path);

// An exclusive lock on a folder, across processes, without waiting: the descriptor holding it (closing
// it ends the lock, and no file is left behind), -1 when the folder does not exist or its file system
// has no locks (the caller's claim then holds within its process only), or nullopt when another
// process holds it. A folder that is replaced while it is being locked is locked again.
std::optional<int> try_lock_folder(const std::filesystem::path& dir);

// SHA-256 over bytes given in pieces, finished as 64 lowercase hexadecimal characters.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const char> bytes);
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace voxmere::download

#pragma once
// The recording folder's layer: the folder opened, claimed and checked, its writes fenced, its claim handed on.
// The one way the service opens what it writes inside a recording folder. The folder itself is the
// user's and may be reached through links (a user's ~/Documents often is); everything below it is
// opened relative to a descriptor of it and never through a link, so a link left there cannot send
// a write, a replacement or a removal outside the folder. Folders made here are synced into their
// parents, so their entries survive a power cut together with what they hold.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/fd_io.h"

namespace voxmere::meeting {

// A failed step: the errno and the path it concerns.
struct FolderError {
  int error = 0;
  std::filesystem::path path;
  // Whether the path is a symbolic link (the step refused to go through it).
  bool link = false;

  // "{path} is a symbolic link" for a link, else the system's text for the errno.
  std::string text() const;
};

template <typename T>
using FolderResult = tl::expected<T, FolderError>;

// "{path} is a symbolic link": the words every refusal to write through a link uses.
std::string link_refusal_text(const std::filesystem::path& path);

// An open folder, owned.
class FolderFd {
 public:
  enum class Make {
    No,     // it must exist
    IfMissing,
    Fresh,  // it must not exist yet: made here, or EEXIST
  };

  // The folder `dir` as named: links on the way are followed. With Make::IfMissing it is made with
  // its missing parents.
  static FolderResult<FolderFd> open(const std::filesystem::path& dir, Make make = Make::No);

  FolderFd() = default;
  FolderFd(FolderFd&& other) noexcept;
  FolderFd& operator=(FolderFd&& other) noexcept;
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd();

  // The same folder once more, through a descriptor of its own.
  FolderResult<FolderFd> again() const;

  // The folder `name` (one entry) inside this one, never through a link; made with mode 0777 before
  // the umask as `make` allows, and then synced into this folder.
  FolderResult<FolderFd> sub(const std::string& name, Make make) const;
  // Each entry of `relative` in turn through sub().
  FolderResult<FolderFd> descend(const std::filesystem::path& relative, Make make) const;

  // A new file `name` (O_EXCL, never through a link) opened with `flags` (an access mode, more flags
  // allowed). The caller closes the descriptor.
  FolderResult<int> create_file(const std::string& name, int flags, mode_t mode = 0666) const;
  // `name` opened for appending, made when missing (0666 before the umask), never through a link
  // and without blocking on a FIFO. The caller closes the descriptor.
  FolderResult<int> open_append(const std::string& name) const;
  // The atomic replacement of `name` (see util::AtomicFile), relative to this folder.
  FolderResult<util::AtomicFile> replace(const std::string& name) const;
  // `text` as the whole new content of `name`, through replace(): written, synced and renamed in place.
  FolderResult<void> write_file(const std::string& name, std::string_view text) const;
  // The first `limit` bytes of the file `name` (never through a link, never waiting on a FIFO); none
  // when it cannot be opened.
  std::optional<std::string> read_head(const std::string& name, std::size_t limit) const;
  // Renames the entry `from` of this folder to `to` in `target`, then syncs both folders.
  FolderResult<void> rename_to(const std::string& from, const FolderFd& target, const std::string& to) const;
  // Removes the file `name` (a link there goes, never what it points to); a missing one is done.
  FolderResult<void> remove_file(const std::string& name) const;
  // Removes the folder `name` when it is empty; one that holds anything stays and counts as done.
  FolderResult<void> remove_folder_if_empty(const std::string& name) const;
  // The names of the entries now in the folder ("." and ".." left out); empty when unreadable.
  std::vector<std::string> entries() const;
  // Syncs the folder (see util::sync_folder).
  FolderResult<void> sync() const;

  // A path that reaches `below` (a path under path(), as this folder names it) through this open
  // folder, whatever path() names now: for the readers that take a path. Anything else as it stands.
  std::filesystem::path reach(const std::filesystem::path& below) const;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Whether the call that gave this folder made it.
  bool made() const { return made_; }

 private:
  FolderFd(int fd, std::filesystem::path path, bool made) : fd_(fd), path_(std::move(path)), made_(made) {}
  FolderError error_at(int error, const std::string& name) const;

  int fd_ = -1;
  std::filesystem::path path_;
  bool made_ = false;
};

}  // namespace voxmere::meeting

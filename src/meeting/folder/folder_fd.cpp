/*
 * Wraps an open directory descriptor with the path it was opened under and runs file operations
 * relative to it through the *at calls, so a later rename of the path or a link put on it does not
 * redirect them. sub and descend go down one name at a time with O_NOFOLLOW, and files are created
 * exclusively, appended to, or replaced through util::AtomicFile. A folder made by open or sub,
 * and a rename, is followed by a sync of the folder holding the entry. Failures come back as
 * FolderError: errno, path, and whether a link caused them.
 */
#include "meeting/folder/folder_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace voxmere::meeting {
namespace fs = std::filesystem;

namespace {

bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int open_retrying(int dir_fd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string link_refusal_text(const fs::path& path) { return fmt::format("{} is a symbolic link", path.string()); }

std::string FolderError::text() const {
  if (link) return link_refusal_text(path);
  return std::generic_category().message(error);
}

// The fstatat check keeps a plain EEXIST, such as an ordinary file already at the name, from being
// called a link; other errno values pass through unchanged.
FolderError FolderFd::error_at(int error, const std::string& name) const {
  // O_NOFOLLOW and O_EXCL refuse a link with ELOOP, ENOTDIR or EEXIST; say what is there.
  const bool link = (error == ELOOP || error == ENOTDIR || error == EEXIST) && is_link_at(fd_, name);
  return FolderError{link ? ELOOP : error, path_ / name, link};
}

FolderResult<FolderFd> FolderFd::open(const fs::path& dir, Make make) {
  const std::string name = dir.empty() ? "." : dir.string();
  int fd = open_retrying(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  bool made = false;
  // A folder is made only when the open found nothing and `make` allows it, then opened again by
  // name.
  if (fd < 0 && errno == ENOENT && make != Make::No) {
    std::error_code ec;
    made = std::filesystem::create_directories(dir, ec);
    if (ec) return tl::make_unexpected(FolderError{ec.value(), dir, false});
    fd = open_retrying(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }
  if (fd < 0) return tl::make_unexpected(FolderError{errno, dir, false});
  FolderFd folder(fd, dir, made);
  // A path with no parent part, such as "rec", gets no parent sync, and a failing parent sync is
  // ignored.
  if (made && dir.has_parent_path()) {
    // The made folder's own entry, in the folder above it.
    if (auto parent = open(dir.parent_path())) (void)parent->sync();
  }
  return folder;
}

FolderFd::FolderFd(FolderFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), made_(other.made_) {}

FolderFd& FolderFd::operator=(FolderFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    made_ = other.made_;
  }
  return *this;
}

FolderFd::~FolderFd() {
  if (fd_ >= 0) ::close(fd_);
}

FolderResult<FolderFd> FolderFd::again() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return tl::make_unexpected(FolderError{errno, path_, false});
  return FolderFd(fd, path_, false);
}

// Make::No never creates and Make::Fresh fails when the name exists; any other mode makes the
// folder or accepts one already there. A link at the name passes mkdirat as EEXIST but is refused
// by the O_NOFOLLOW open.
FolderResult<FolderFd> FolderFd::sub(const std::string& name, Make make) const {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  bool made = false;
  if (make != Make::No) {
    if (::mkdirat(fd_, name.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST || make == Make::Fresh) {
      return tl::make_unexpected(error_at(errno, name));
    }
  }
  const int fd = open_retrying(fd_, name, kFlags, 0);
  if (fd < 0) return tl::make_unexpected(error_at(errno, name));
  FolderFd folder(fd, path_ / name, made);
  if (made) {
    // The new entry reaches the disk with this folder's next sync: do it now.
    if (auto synced = sync(); !synced) return tl::make_unexpected(synced.error());
  }
  return folder;
}

// Each part goes through sub, so no part may be a link; an empty path yields EINVAL, and each
// intermediate descriptor closes once the next is opened.
FolderResult<FolderFd> FolderFd::descend(const fs::path& relative, Make make) const {
  FolderResult<FolderFd> at = tl::make_unexpected(FolderError{EINVAL, path_ / relative, false});
  const FolderFd* from = this;
  for (const fs::path& part : relative) {
    at = from->sub(part.string(), make);
    if (!at) return at;
    from = &*at;
  }
  return at;
}

// Fails when anything, a link included, already has the name; the returned descriptor belongs to
// the caller.
FolderResult<int> FolderFd::create_file(const std::string& name, int flags, mode_t mode) const {
  const int fd = open_retrying(fd_, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return tl::make_unexpected(error_at(errno, name));
  return fd;
}

FolderResult<int> FolderFd::open_append(const std::string& name) const {
  const int fd =
      open_retrying(fd_, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return tl::make_unexpected(error_at(errno, name));
  return fd;
}

FolderResult<util::AtomicFile> FolderFd::replace(const std::string& name) const {
  auto file = util::AtomicFile::create_at(fd_, name, path_ / name);
  if (!file) return tl::make_unexpected(FolderError{file.error(), path_ / name, false});
  return std::move(*file);
}

FolderResult<void> FolderFd::write_file(const std::string& name, std::string_view text) const {
  auto file = replace(name);
  if (!file) return tl::make_unexpected(file.error());
  int error = file->write(text);
  if (error == 0) {
    if (auto committed = file->commit(); !committed) error = committed.error();
  }
  if (error != 0) return tl::make_unexpected(FolderError{error, path_ / name, false});
  return {};
}

// Reads at most `limit` bytes from the start; the result is nullopt only when the open fails,
// while a read error ends the text early. With limit 1 << 20, a 3 MiB file gives its first 1 MiB.
std::optional<std::string> FolderFd::read_head(const std::string& name, std::size_t limit) const {
  int fd;
  do {
    fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  const util::UniqueFd closer(fd);
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The target folder is synced, then this one; when either sync fails the rename has already
// happened.
FolderResult<void> FolderFd::rename_to(const std::string& from, const FolderFd& target, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), target.fd_, to.c_str()) != 0) {
    return tl::make_unexpected(FolderError{errno, target.path_ / to, false});
  }
  if (auto synced = target.sync(); !synced) return synced;
  return sync();
}

// A name already gone counts as removed; no sync follows.
FolderResult<void> FolderFd::remove_file(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return tl::make_unexpected(error_at(errno, name));
  return {};
}

// A missing or non-empty folder is left without error; EEXIST is another code POSIX allows for a
// non-empty one.
FolderResult<void> FolderFd::remove_folder_if_empty(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return tl::make_unexpected(error_at(errno, name));
  }
  return {};
}

// A failing open or fdopendir gives an empty list, and a readdir error ends it early; closedir
// also closes the duplicate descriptor.
std::vector<std::string> FolderFd::entries() const {
  std::vector<std::string> names;
  // The listing reads through its own descriptor, so this one keeps its position.
  const int fd = open_retrying(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// For path_ "/r" on descriptor 7, "/r/a/b" becomes "/proc/self/fd/7/a/b"; a path outside path_,
// one not relatable to it, or a closed folder returns `below` as is.
fs::path FolderFd::reach(const fs::path& below) const {
  const fs::path relative = below.lexically_relative(path_);
  if (fd_ < 0 || relative.empty() || *relative.begin() == "..") return below;
  // The kernel takes the link of an open descriptor to the folder itself, not to its name.
  return fs::path(fmt::format("/proc/self/fd/{}", fd_)) / relative;
}

FolderResult<void> FolderFd::sync() const {
  if (int error = util::sync_folder(fd_); error != 0) return tl::make_unexpected(FolderError{error, path_, false});
  return {};
}

}  // namespace voxmere::meeting

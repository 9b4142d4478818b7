#include "util/fd_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <vector>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace voxmere::util {
namespace fs = std::filesystem;

int write_all(int fd, const void* data, std::size_t size, std::size_t* written, std::chrono::milliseconds stall_limit) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  int error = 0;
  const bool bounded = stall_limit >= std::chrono::milliseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + (bounded ? stall_limit : std::chrono::milliseconds::zero());
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor that is full (a pipe nobody reads yet) is waited for, as long as
        // the caller allows.
        int wait_ms = -1;
        if (bounded) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left <= std::chrono::milliseconds::zero()) {
            error = EAGAIN;
            break;
          }
          wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count() + 1, 60000));
        }
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, wait_ms) < 0 && errno != EINTR) {
          error = errno;
          break;
        }
        if (ready.revents & (POLLERR | POLLNVAL)) {
          error = EIO;
          break;
        }
        continue;
      }
      error = errno;
      break;
    }
    if (n == 0) {
      error = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written) *written = done;
  return error;
}

int pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

int sync_folder(int dir_fd) {
  if (::fsync(dir_fd) == 0) return 0;
  // Some file systems cannot sync a folder; what was renamed there stands regardless.
  return errno == EINVAL || errno == EROFS ? 0 : errno;
}

tl::expected<AtomicFile, int> AtomicFile::create(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int dir_fd;
  do {
    dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd < 0) return tl::make_unexpected(errno);
  auto file = create_at(dir_fd, path.filename().string(), path);
  ::close(dir_fd);
  return file;
}

std::string temporary_name(std::string_view name) {
  // One count for every temporary of the process, so that no two of them ever share a name.
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

tl::expected<AtomicFile, int> AtomicFile::create_at(int dir_fd, const std::string& name, fs::path path) {
  const int dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return tl::make_unexpected(errno);
  std::string temp = temporary_name(name);
  int fd;
  do {
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    ::close(dir);
    return tl::make_unexpected(error);
  }
  AtomicFile file(std::move(path), dir, name, std::move(temp), fd);
  // A replacement keeps who may read the file: its mode, and its owner and group where allowed.
  struct stat old {};
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchown(fd, old.st_uid, old.st_gid);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return tl::make_unexpected(errno);
  }
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      sealed_(std::exchange(other.sealed_, false)) {
  other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    name_ = std::move(other.name_);
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
    sealed_ = std::exchange(other.sealed_, false);
    other.temp_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  sealed_ = false;
  if (!temp_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_.c_str(), 0);
  temp_.clear();
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

tl::expected<void, int> AtomicFile::seal() {
  if (sealed_) return {};
  if (fd_ < 0 || temp_.empty() || dir_fd_ < 0) return tl::make_unexpected(EBADF);
  auto fail = [&](int error) {
    discard();
    return tl::make_unexpected(error);
  };
  // The data must be on disk before the name points at it, or a crash could leave a short file.
  if (::fsync(fd_) != 0) return fail(errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(errno);
  sealed_ = true;
  return {};
}

tl::expected<void, int> AtomicFile::move_to(int dir_fd, fs::path path) {
  if (temp_.empty() || dir_fd_ < 0) return tl::make_unexpected(EBADF);
  const int dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return tl::make_unexpected(errno);
  if (::renameat(dir_fd_, temp_.c_str(), dir, temp_.c_str()) != 0) {
    const int error = errno;
    ::close(dir);
    return tl::make_unexpected(error);
  }
  ::close(dir_fd_);
  dir_fd_ = dir;
  name_ = path.filename().string();
  path_ = std::move(path);
  return {};
}

tl::expected<void, int> AtomicFile::commit() {
  if (auto committed = commit_together(std::span(this, 1)); !committed) return tl::make_unexpected(committed.error().error);
  return {};
}

namespace {

// What a target was before its replacement, so that a failed commit can put it back.
struct Before {
  bool existed = false;
  std::string aside;  // where it is linked aside; empty when it did not exist or could not be linked
};

// Whether the file may not be changed at all (immutable or append-only): a refused link then means
// the rename over it would fail too.
bool unchangeable(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  int flags = 0;
  const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  return got && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace

tl::expected<void, CommitFailure> commit_together(std::span<AtomicFile> files, CommitRecord* record) {
  auto fail = [&](int error, std::size_t index) {
    for (AtomicFile& other : files) other.discard();
    return tl::make_unexpected(CommitFailure{error, index, {}});
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto sealed = files[i].seal(); !sealed) return fail(sealed.error(), i);
  }
  std::vector<Before> before(files.size());
  auto drop_asides = [&] {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!before[i].aside.empty()) ::unlinkat(files[i].dir_fd_, before[i].aside.c_str(), 0);
    }
  };
  // Every target is checked and kept aside before the first one is replaced.
  for (std::size_t i = 0; i < files.size(); ++i) {
    AtomicFile& file = files[i];
    struct stat st {};
    if (::fstatat(file.dir_fd_, file.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        const int error = errno;
        drop_asides();
        return fail(error, i);
      }
      continue;
    }
    before[i].existed = true;
    // Nothing but a file takes a file's place by a rename that can be undone.
    if (S_ISDIR(st.st_mode)) {
      drop_asides();
      return fail(EISDIR, i);
    }
    std::string aside = temporary_name(file.name_);
    if (::linkat(file.dir_fd_, file.name_.c_str(), file.dir_fd_, aside.c_str(), 0) == 0) {
      before[i].aside = std::move(aside);
      continue;
    }
    const int error = errno;
    // A file system without links (FAT, some network ones) is replaced without the copy aside.
    const bool no_links = (error == EPERM || error == EOPNOTSUPP || error == EMLINK) &&
                          !unchangeable(file.dir_fd_, file.name_);
    if (!no_links) {
      drop_asides();
      return fail(error, i);
    }
  }
  if (record) {
    // The copies aside must be on disk before the note that names them.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (before[i].aside.empty()) continue;
      if (int error = sync_folder(files[i].dir_fd_); error != 0) {
        drop_asides();
        return fail(error, i);
      }
    }
    std::vector<PlannedReplacement> plan;
    for (std::size_t i = 0; i < files.size(); ++i) {
      plan.push_back({files[i].dir_fd_, files[i].path_, files[i].name_, files[i].temp_, before[i].aside,
                      before[i].existed});
    }
    if (int error = record->planned(plan); error != 0) {
      drop_asides();
      return fail(error, 0);
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    AtomicFile& file = files[i];
    if (::renameat(file.dir_fd_, file.temp_.c_str(), file.dir_fd_, file.name_.c_str()) == 0) {
      file.temp_.clear();
      file.sealed_ = false;
      continue;
    }
    const int error = errno;
    CommitFailure failure{error, i, {}};
    // Put back, newest first, what the renames so far replaced. A copy that cannot be put back is
    // the only one of its earlier file: it stays where it is.
    for (std::size_t j = i; j-- > 0;) {
      AtomicFile& done = files[j];
      if (!before[j].aside.empty()) {
        if (::renameat(done.dir_fd_, before[j].aside.c_str(), done.dir_fd_, done.name_.c_str()) == 0) {
          before[j].aside.clear();
        } else {
          failure.stranded.push_back({done.path_, done.path_.parent_path() / before[j].aside});
        }
      } else if (!before[j].existed) {
        ::unlinkat(done.dir_fd_, done.name_.c_str(), 0);
      }
    }
    for (std::size_t j = 0; j < i; ++j) (void)sync_folder(files[j].dir_fd_);
    if (failure.stranded.empty()) {
      drop_asides();
      if (record) (void)record->ended();
    } else {
      // Those not renamed yet still have their earlier file in place: their copies go.
      for (std::size_t j = i; j < files.size(); ++j) {
        if (!before[j].aside.empty()) ::unlinkat(files[j].dir_fd_, before[j].aside.c_str(), 0);
      }
    }
    for (AtomicFile& other : files) other.discard();
    return tl::make_unexpected(std::move(failure));
  }
  // The renames themselves are durable once their folders are synced, each folder once.
  std::set<fs::path> synced;
  CommitFailure failure;
  for (std::size_t i = 0; i < files.size(); ++i) {
    AtomicFile& file = files[i];
    if (synced.insert(file.path_.parent_path()).second) {
      if (int e = sync_folder(file.dir_fd_); e != 0 && failure.error == 0) failure = CommitFailure{e, i, {}};
    }
  }
  // Complete: the note goes first, then the copies it names.
  if (record) {
    if (int e = record->ended(); e != 0 && failure.error == 0) failure = CommitFailure{e, 0, {}};
  }
  drop_asides();
  for (AtomicFile& file : files) file.discard();
  if (failure.error != 0) return tl::make_unexpected(failure);
  return {};
}

tl::expected<void, int> write_file_atomically(const fs::path& path, std::string_view text) {
  auto file = AtomicFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  if (int error = file->write(text); error != 0) return tl::make_unexpected(error);
  return file->commit();
}

bool os_error_may_pass(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

}  // namespace voxmere::util

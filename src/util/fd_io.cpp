#include "util/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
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

tl::expected<AtomicFile, int> AtomicFile::create_at(int dir_fd, const std::string& name, fs::path path) {
  static std::atomic<unsigned> counter{0};
  const int dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return tl::make_unexpected(errno);
  std::string temp = fmt::format("{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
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

tl::expected<void, int> AtomicFile::commit() { return commit_together(std::span(this, 1)); }

tl::expected<void, int> commit_together(std::span<AtomicFile> files) {
  for (AtomicFile& file : files) {
    if (auto sealed = file.seal(); !sealed) {
      for (AtomicFile& other : files) other.discard();
      return sealed;
    }
  }
  for (AtomicFile& file : files) {
    if (::renameat(file.dir_fd_, file.temp_.c_str(), file.dir_fd_, file.name_.c_str()) != 0) {
      const int error = errno;
      for (AtomicFile& other : files) other.discard();
      return tl::make_unexpected(error);
    }
    file.temp_.clear();
    file.sealed_ = false;
  }
  // The renames themselves are durable once their folders are synced, each folder once.
  std::set<fs::path> synced;
  int error = 0;
  for (AtomicFile& file : files) {
    if (synced.insert(file.path_.parent_path()).second) {
      if (int e = sync_folder(file.dir_fd_); e != 0 && error == 0) error = e;
    }
    file.discard();
  }
  if (error != 0) return tl::make_unexpected(error);
  return {};
}

tl::expected<void, int> write_file_atomically(const fs::path& path, std::string_view text) {
  auto file = AtomicFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  if (int error = file->write(text); error != 0) return tl::make_unexpected(error);
  return file->commit();
}

}  // namespace voxmere::util

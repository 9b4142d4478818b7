#include "models/partial_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::download {

tl::expected<PartialFile, std::string> PartialFile::create(const std::filesystem::path& path) {
  int fd;
  // Always a new file: never one that is there already, and never through a link planted at the name.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return tl::make_unexpected(std::string(std::strerror(error)));
  }
  PartialFile file(fd, path);
  file.device_ = st.st_dev;
  file.inode_ = st.st_ino;
  return file;
}

bool PartialFile::still_at_path() const {
  struct stat st {};
  return !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ &&
         st.st_ino == inode_;
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, {})),
      written_(other.written_),
      flushed_(other.flushed_),
      device_(other.device_),
      inode_(other.inode_),
      synced_(other.synced_) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    written_ = other.written_;
    flushed_ = other.flushed_;
    device_ = other.device_;
    inode_ = other.inode_;
    synced_ = other.synced_;
  }
  return *this;
}

PartialFile::~PartialFile() { discard(); }

void PartialFile::discard() noexcept {
  // Only this file's own name goes: whatever else came to stand at the path is not ours to remove.
  const bool ours = still_at_path();
  // Closed first, so that the space is given back as soon as the name is gone.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (path_.empty()) return;
  if (ours && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    util::log_speech("Failed to remove {}: {}", path_.string(), util::os_error_text(errno));
  }
  path_.clear();
}

tl::expected<void, std::string> PartialFile::write_all(std::span<const char> bytes) {
  if (fd_ < 0 || synced_) return tl::make_unexpected(std::string(std::strerror(EBADF)));
  if (const int error = util::write_all(fd_, bytes.data(), bytes.size()); error != 0) {
    return tl::make_unexpected(std::string(std::strerror(error)));
  }
  // Start writing back what has piled up, without waiting: the flush before the rename then has
  // only the tail left, instead of stalling the download's end on the whole file.
  written_ += bytes.size();
  if (written_ - flushed_ >= kWritebackStep) {
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return {};
}

tl::expected<void, std::string> PartialFile::close() {
  if (fd_ < 0 || synced_) return {};
  // On disk before it can get its final name: after a power loss a renamed file must not be short.
  // The descriptor stays open until the rename, which checks that the name still holds this file.
  if (::fsync(fd_) != 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  synced_ = true;
  return {};
}

tl::expected<void, std::string> PartialFile::rename_to(const std::filesystem::path& final_path) {
  if (path_.empty() || fd_ < 0) return tl::make_unexpected(std::string(std::strerror(ENOENT)));
  if (!synced_) return tl::make_unexpected(std::string("the file was not closed"));
  // What takes the final name is the file this download wrote, not whatever now stands at its name.
  if (!still_at_path()) return tl::make_unexpected(std::string("the partial file was replaced by another one"));
  if (::rename(path_.c_str(), final_path.c_str()) != 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  path_.clear();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return tl::make_unexpected(std::string(std::strerror(errno)));
  return {};
}

tl::expected<void, std::string> sync_directory(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (result != 0) return tl::make_unexpected(std::string(std::strerror(error)));
  return {};
}

void remove_stale_partial(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return;
  std::filesystem::remove(path, ec);
}

std::optional<int> try_lock_folder(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int result;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::nullopt;
      return -1;
    }
    struct stat locked {}, named {};
    if (::fstat(fd, &locked) == 0 && ::stat(dir.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

struct Sha256Stream::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::span<const char> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace voxmere::download

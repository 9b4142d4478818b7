#include "meeting/folder/dir_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace voxmere::meeting {
namespace fs = std::filesystem;

namespace {

std::mutex registry_mutex;
std::map<std::string, int>& registry() {
  static std::map<std::string, int> claims;
  return claims;
}

// The same directory under every spelling: absolute, with "." and ".." and symbolic links of the
// existing part resolved and no trailing separator.
std::string key_of(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) p = fs::absolute(dir, ec).lexically_normal();
  std::string key = p.native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Whether `inner` lies below `outer` (both keys).
bool below(const std::string& inner, const std::string& outer) {
  if (outer == "/") return inner.size() > 1;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Locks `from` and each folder above it, without waiting: `from` exclusively when `exclusive`, the
// others shared. False when another process holds a lock that conflicts; a folder that cannot be
// opened is passed over (the claim then holds within this process only).
bool lock_upwards(const fs::path& from, bool exclusive, std::vector<int>& locks) {
  fs::path at = from;
  for (bool first = true;; first = false) {
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      int result;
      do {
        result = ::flock(fd, (first && exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
      } while (result != 0 && errno == EINTR);
      if (result != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return false;
      }
      locks.push_back(fd);
    }
    if (at == at.parent_path() || at.parent_path().empty()) break;
    at = at.parent_path();
  }
  return true;
}

// The folders of `key` that do not exist yet, deepest first.
std::vector<fs::path> missing_folders(const std::string& key) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = key; !fs::exists(fs::symlink_status(at, ec)) && at != at.parent_path(); at = at.parent_path()) {
    missing.push_back(at);
  }
  return missing;
}

// Locks `key` (exclusive) and the folders above it (shared). A missing `key` is made first, once the
// folders that exist above it are locked, so that nothing is made inside another process's claim;
// `made` receives the folders made, deepest first.
bool lock_across_processes(const std::string& key, std::vector<int>& locks, std::vector<fs::path>& made) {
  const std::vector<fs::path> missing = missing_folders(key);
  if (missing.empty()) return lock_upwards(key, true, locks);
  if (!lock_upwards(missing.back().parent_path(), false, locks)) return false;
  std::error_code ec;
  fs::create_directories(key, ec);
  for (const fs::path& folder : missing) {
    if (fs::is_directory(fs::symlink_status(folder, ec))) made.push_back(folder);
  }
  if (made.size() != missing.size()) return true;  // not made: held within this process only
  std::vector<int> inner;
  // Another process may have made the same folders meanwhile and hold them: then they are its.
  for (auto it = missing.begin(); it != missing.end(); ++it) {
    const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, (it == missing.begin() ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      ::close(fd);
      close_all(inner);
      made.clear();
      return false;
    }
    inner.push_back(fd);
  }
  locks.insert(locks.begin(), inner.begin(), inner.end());
  return true;
}

}  // namespace

Result<DirClaim> DirClaim::acquire(const fs::path& dir) {
  std::string key = key_of(dir);
  auto busy = [&] {
    return tl::make_unexpected(TranscriptionError::busy(
        fmt::format("Another recording, import or transcription is still writing {}", dir.string())));
  };
  std::lock_guard lock(registry_mutex);
  for (const auto& [held, count] : registry()) {
    if (count > 0 && (held == key || below(key, held) || below(held, key))) return busy();
  }
  DirClaim claim;
  if (!lock_across_processes(key, claim.locks_, claim.made_)) {
    close_all(claim.locks_);
    return busy();
  }
  if (auto folder = FolderFd::open(dir)) {
    // The folder the locks were taken on, not one a link was moved to in between.
    struct stat opened {}, locked {};
    const bool same = claim.locks_.empty() ||
                      (::fstat(folder->fd(), &opened) == 0 && ::fstat(claim.locks_.front(), &locked) == 0 &&
                       opened.st_dev == locked.st_dev && opened.st_ino == locked.st_ino);
    if (!same) {
      claim.made_.clear();
      close_all(claim.locks_);
      return busy();
    }
    claim.folder_ = std::make_shared<const FolderFd>(std::move(*folder));
  }
  ++registry()[key];
  claim.key_ = std::move(key);
  return claim;
}

bool DirClaim::held(const fs::path& dir) {
  const std::string key = key_of(dir);
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(key);
  return it != registry().end() && it->second > 0;
}

bool DirClaim::same_dir(const fs::path& a, const fs::path& b) { return key_of(a) == key_of(b); }

bool DirClaim::overlap(const fs::path& a, const fs::path& b) {
  const std::string ka = key_of(a);
  const std::string kb = key_of(b);
  return ka == kb || below(ka, kb) || below(kb, ka);
}

DirClaim::DirClaim(DirClaim&& other) noexcept
    : key_(std::exchange(other.key_, {})),
      locks_(std::exchange(other.locks_, {})),
      made_(std::exchange(other.made_, {})),
      folder_(std::exchange(other.folder_, {})) {}

DirClaim& DirClaim::operator=(DirClaim&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
    locks_ = std::exchange(other.locks_, {});
    made_ = std::exchange(other.made_, {});
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

void DirClaim::release() {
  if (key_.empty()) return;
  std::lock_guard lock(registry_mutex);
  // Folders made only to be locked go again while nothing was put in them.
  for (const fs::path& folder : made_) ::rmdir(folder.c_str());
  made_.clear();
  close_all(locks_);
  folder_.reset();
  auto it = registry().find(key_);
  if (it != registry().end() && --it->second <= 0) registry().erase(it);
  key_.clear();
}

}  // namespace voxmere::meeting

/*
 * Counts claims per directory key in one process-wide map behind one mutex. acquire turns the path
 * into a key and refuses while that key's count is above zero, else counts it and gives the key to
 * the claim. release lowers the count and erases the entry at zero, so held sees only live claims.
 * A move hands the key over and empties the source, so only one object releases it.
 */
#include "meeting/dir_claim.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace voxmere::meeting {
namespace {

std::mutex registry_mutex;
std::map<std::string, int>& registry() {
  static std::map<std::string, int> claims;
  return claims;
}

// The same directory under every spelling: absolute, with "." and ".." and symbolic links of the
// existing part resolved and no trailing separator.
std::string key_of(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  // If weakly_canonical fails, a lexical cleanup of the absolute path is used instead, which
  // resolves no links.
  if (ec) p = std::filesystem::absolute(dir, ec).lexically_normal();
  std::string key = p.native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

Result<DirClaim> DirClaim::acquire(const std::filesystem::path& dir) {
  std::string key = key_of(dir);
  std::lock_guard lock(registry_mutex);
  int& count = registry()[key];
  if (count > 0) {
    return tl::make_unexpected(TranscriptionError::busy(
        fmt::format("Another recording, import or transcription is still writing {}", dir.string())));
  }
  ++count;
  return DirClaim(std::move(key));
}

bool DirClaim::held(const std::filesystem::path& dir) {
  const std::string key = key_of(dir);
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(key);
  return it != registry().end() && it->second > 0;
}

DirClaim& DirClaim::operator=(DirClaim&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

void DirClaim::release() {
  if (key_.empty()) return;
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(key_);
  if (it != registry().end() && --it->second <= 0) registry().erase(it);
  key_.clear();
}

}  // namespace voxmere::meeting

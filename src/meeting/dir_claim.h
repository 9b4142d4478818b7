#pragma once
// One writer at a time per recording directory. A recording, its deferred pass, an import and a
// re-transcription each hold a claim on their directory for as long as they write into it, so two of
// them never delete or rewrite each other's files.

#include <filesystem>
#include <string>

#include "protocol/error.h"

namespace voxmere::meeting {

class DirClaim {
 public:
  // Claims `dir` for a new operation; "busy" when another holds it.
  static Result<DirClaim> acquire(const std::filesystem::path& dir);
  // Joins the claim already held on `dir` (or takes it when free): for work that continues an
  // operation holding it, such as a stop handing over to its deferred pass. Never refused.
  static DirClaim share(const std::filesystem::path& dir);
  // Whether any claim is held on `dir`.
  static bool held(const std::filesystem::path& dir);

  DirClaim() = default;
  DirClaim(DirClaim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  DirClaim& operator=(DirClaim&& other) noexcept;
  DirClaim(const DirClaim&) = delete;
  DirClaim& operator=(const DirClaim&) = delete;
  ~DirClaim() { release(); }

  void release();
  bool active() const { return !key_.empty(); }

 private:
  explicit DirClaim(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace voxmere::meeting

#pragma once
// One writer at a time per recording directory. A recording (from its reservation through finalize,
// salvage and its deferred pass), an import and a re-transcription each hold the claim on their
// directory for as long as they write into it, so two of them never delete or rewrite each other's
// files. A claim is never shared: work that continues an operation takes its claim over by move.

#include <filesystem>
#include <string>

#include "protocol/error.h"

namespace voxmere::meeting {

class DirClaim {
 public:
  // Claims `dir` for a new operation; "busy" when another holds it.
  static Result<DirClaim> acquire(const std::filesystem::path& dir);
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

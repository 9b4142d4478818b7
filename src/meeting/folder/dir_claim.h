#pragma once
// One writer at a time per recording directory. A recording (from its reservation through finalize,
// salvage and its deferred pass), an import and a re-transcription each hold the claim on their
// directory for as long as they write into it, so two of them never delete or rewrite each other's
// files. A claim covers the directory and everything below it: no claim is given on a directory
// inside a claimed one, or on one that holds a claimed one. It holds across processes too, through
// locks on the directory (exclusive) and on each folder above it (shared), which end with the claim
// and leave no file behind. A claim is never shared: work that continues an operation takes its claim
// over by move.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "meeting/folder/folder_fd.h"
#include "protocol/error.h"

namespace voxmere::meeting {

class DirClaim {
 public:
  // Claims `dir` for a new operation; "busy" when another claim of this or another process covers
  // it or lies below it. A missing `dir` is made so that it can be locked, and removed again on
  // release while it is empty.
  static Result<DirClaim> acquire(const std::filesystem::path& dir);
  // Whether any claim is held on `dir`.
  static bool held(const std::filesystem::path& dir);
  // Whether `a` and `b` name the same directory, under any spelling.
  static bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);
  // Whether a claim on `a` keeps out a claim on `b`: the same directory, or one inside the other.
  static bool overlap(const std::filesystem::path& a, const std::filesystem::path& b);

  DirClaim() = default;
  DirClaim(DirClaim&& other) noexcept;
  DirClaim& operator=(DirClaim&& other) noexcept;
  DirClaim(const DirClaim&) = delete;
  DirClaim& operator=(const DirClaim&) = delete;
  ~DirClaim() { release(); }

  void release();
  bool active() const { return !key_.empty(); }
  // The claimed directory, opened once when it was claimed: every later step of the operation goes
  // through it, so that moving the path or a link on it meanwhile changes nothing. None when the
  // directory could not be opened (its first write then reports why).
  const std::shared_ptr<const FolderFd>& folder() const { return folder_; }

 private:
  std::string key_;
  // Descriptors holding the locks: the directory's first, then the folders above it.
  std::vector<int> locks_;
  // Folders the claim made, deepest first.
  std::vector<std::filesystem::path> made_;
  std::shared_ptr<const FolderFd> folder_;
};

}  // namespace voxmere::meeting

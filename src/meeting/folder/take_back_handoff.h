#pragma once
// A cancelled take whose files are still being taken back. Its owner (the cancel's thread, the stop
// or the start that the cancel cut short) holds the folder's claim until they are gone. A start that
// the host wrote after the cancel, into the same folder, must find the folder as if the take were
// already gone: it is reserved at once, waits (on its own worker) until the take-back is done, and
// is then handed the claim by the take-back, so that no request written after it comes between.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "meeting/folder/dir_claim.h"

namespace voxmere::meeting {

class TakeBackHandoff {
 public:
  // `token` is the reservation of the cancelled take.
  TakeBackHandoff(std::filesystem::path dir, std::uint64_t token) : dir_(std::move(dir)), token_(token) {}
  TakeBackHandoff(const TakeBackHandoff&) = delete;
  TakeBackHandoff& operator=(const TakeBackHandoff&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t token() const { return token_; }

  // A start will wait for this take-back. With `same_folder` (its folder is the one claimed here) it
  // takes the claim over; otherwise (a folder inside it or around it) the claim is released and the
  // start claims its own folder.
  void want(bool same_folder);
  // The start that wanted the claim no longer does (it was cancelled, or gave up waiting).
  void abandon();
  // The take-back is done: the claim goes to the start that waits for it, else it is released.
  void finish(DirClaim claim);

  struct Waited {
    bool done = false;  // false: the take-back did not end by the deadline
    DirClaim claim;     // the claim handed over, when it was
  };
  // Waits until the take-back is done, at most until `deadline`. A start that gives up here abandons
  // the claim.
  Waited wait(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  const std::filesystem::path dir_;
  const std::uint64_t token_;
  bool wanted_ = false;
  bool same_folder_ = false;
  bool done_ = false;
  DirClaim claim_;
};

// The take-backs under way in this process. Shared with the threads that do them, which may end
// after the meeting state that began them.
class TakeBacks {
 public:
  // Notes that the take of reservation `token` in `dir` is being taken back.
  void begin(const std::filesystem::path& dir, std::uint64_t token);
  // The take-back of reservation `token` is done: its claim goes to the start waiting for it, or is
  // released. Without a take-back of that token the claim is just released.
  void end(std::uint64_t token, DirClaim claim);
  // The take-back that holds `dir` (the same folder, or one around or inside it), now marked as
  // wanted by a start into `dir`; none when no take-back holds it.
  std::shared_ptr<TakeBackHandoff> want(const std::filesystem::path& dir);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<TakeBackHandoff>> under_way_;
};

}  // namespace voxmere::meeting

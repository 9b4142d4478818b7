#pragma once
// The line a recording's threads do not cross once the recording was cancelled or given up on: each
// file append and each event send of a recording runs under the fence's lock, shared, after checking
// it, and raising the fence takes the same lock alone. When `raise` returns true, no append or send is
// under way and none will follow, so the recording's files can be taken back without a writer adding
// to them. Writes share the lock so that one the disk holds (a stalled file) never holds the other
// channel's writes too.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/fd_io.h"

namespace voxmere::meeting {

class RecordingFence {
 public:
  // A write under way ends within its own stall limit; this is the longest `raise` waits for it.
  static constexpr std::chrono::milliseconds kRaiseWait = 2 * util::kFileStallLimit;

  // Runs `write` unless the fence is raised; false when it is (nothing was run).
  bool pass(const std::function<void()>& write) {
    std::shared_lock lock(mutex_);
    if (raised_.load()) return false;
    write();
    return true;
  }
  // Lets no write through any more, then waits (at most kRaiseWait) for a write under way. False when
  // that write was still running: a disk that stopped answering, whose writer may yet add to a file.
  bool raise() {
    raised_.store(true);
    std::unique_lock lock(mutex_, std::defer_lock);
    return lock.try_lock_for(kRaiseWait);
  }
  bool raised() const { return raised_.load(); }

 private:
  std::shared_timed_mutex mutex_;
  std::atomic<bool> raised_{false};
};

// Runs `write` through `fence` when there is one; without a fence it always runs.
inline bool pass_fence(const std::shared_ptr<RecordingFence>& fence, const std::function<void()>& write) {
  if (!fence) {
    write();
    return true;
  }
  return fence->pass(write);
}

}  // namespace voxmere::meeting

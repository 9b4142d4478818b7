#pragma once
// The line a recording's threads do not cross once the recording was cancelled or given up on: each
// file append and each event send of a recording runs under the fence's lock after checking it, and
// raising the fence takes the same lock. When `raise` returns, no append or send is under way and
// none will follow, so a cancel can discard the files and answer at once, without waiting for a
// thread that is stuck in a model call.

#include <functional>
#include <memory>
#include <mutex>

namespace voxmere::meeting {

class RecordingFence {
 public:
  // Runs `write` unless the fence is raised; false when it is (nothing was run).
  bool pass(const std::function<void()>& write) {
    std::lock_guard lock(mutex_);
    if (raised_) return false;
    write();
    return true;
  }
  // Waits for a write under way, then lets none through any more.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  bool raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  bool raised_ = false;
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

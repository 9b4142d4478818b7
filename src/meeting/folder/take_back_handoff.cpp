/*
 * Hands a cancelled take's folder claim to the start that waits for it. TakeBacks::begin registers
 * a handoff per reservation token, want finds and marks the one whose folder overlaps a start's,
 * the start waits on it, and end removes it and passes the claim through finish. Each handoff
 * guards its flags with its own mutex.
 */
#include "meeting/folder/take_back_handoff.h"

#include <algorithm>
#include <utility>

namespace voxmere::meeting {

void TakeBackHandoff::want(bool same_folder) {
  std::lock_guard lock(mutex_);
  wanted_ = true;
  same_folder_ = same_folder;
}

void TakeBackHandoff::abandon() {
  // Whatever claim finish stored is moved out under the lock and released when this local ends,
  // after the lock.
  DirClaim unwanted;
  {
    std::lock_guard lock(mutex_);
    wanted_ = false;
    unwanted = std::move(claim_);
  }
  // Released here, outside the lock.
}

void TakeBackHandoff::finish(DirClaim claim) {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    // Stored only for a start into the very same folder; otherwise the claim is released below.
    if (wanted_ && same_folder_) claim_ = std::move(claim);
  }
  done_cv_.notify_all();
  claim.release();  // nobody takes it over (moved from when someone did)
}

TakeBackHandoff::Waited TakeBackHandoff::wait(std::chrono::steady_clock::time_point deadline) {
  Waited waited;
  std::unique_lock lock(mutex_);
  waited.done = done_cv_.wait_until(lock, deadline, [&] { return done_; });
  // On timeout wanted_ is cleared under the same lock, so a later finish releases the claim
  // instead of storing it.
  if (!waited.done) {
    wanted_ = false;
    return waited;
  }
  waited.claim = std::move(claim_);
  return waited;
}

void TakeBacks::begin(const std::filesystem::path& dir, std::uint64_t token) {
  std::lock_guard lock(mutex_);
  under_way_.push_back(std::make_shared<TakeBackHandoff>(dir, token));
}

void TakeBacks::end(std::uint64_t token, DirClaim claim) {
  std::shared_ptr<TakeBackHandoff> ended;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(under_way_.begin(), under_way_.end(),
                           [&](const auto& take_back) { return take_back->token() == token; });
    if (it != under_way_.end()) {
      ended = *it;
      under_way_.erase(it);
    }
  }
  // Handed over or released outside the lock.
  if (ended) {
    ended->finish(std::move(claim));
  } else {
    claim.release();
  }
}

std::shared_ptr<TakeBackHandoff> TakeBacks::want(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  // Marked under the lock, so that the take-back cannot end unseen in between.
  for (const auto& take_back : under_way_) {
    if (!DirClaim::overlap(take_back->dir(), dir)) continue;
    take_back->want(DirClaim::same_dir(take_back->dir(), dir));
    return take_back;
  }
  return nullptr;
}

}  // namespace voxmere::meeting

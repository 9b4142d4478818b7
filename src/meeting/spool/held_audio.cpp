// The held audio of a channel whose spool could not take it: kept in order, written first.
#include "meeting/spool/held_audio.h"

#include <algorithm>
#include <cerrno>

#include "util/fd_io.h"

namespace voxmere::meeting::spool {

void HeldAudio::clear() {
  stretches_.clear();
  front_written_ = 0;
  held_ = 0;
  cause_.reset();
}

bool HeldAudio::drain(const SampleWriter& write, WriteOutcome& failure) {
  while (!stretches_.empty()) {
    const std::vector<float>& front = stretches_.front();
    const auto rest = std::span<const float>(front).subspan(front_written_);
    WriteOutcome outcome = write(rest);
    // What reached the disk is never given again, whatever the failure.
    const std::size_t written = std::min(outcome.written, rest.size());
    front_written_ += written;
    held_ -= written;
    if (front_written_ == front.size()) {
      stretches_.pop_front();
      front_written_ = 0;
    }
    if (outcome.error && (written < rest.size() || !util::os_error_may_pass(outcome.os_error))) {
      failure = std::move(outcome);
      return false;
    }
  }
  return true;
}

Result<void> HeldAudio::write(std::span<const float> samples, const SampleWriter& write) {
  WriteOutcome failure;
  std::size_t written = 0;
  if (drain(write, failure)) {
    if (!samples.empty()) {
      failure = write(samples);
      written = std::min(failure.written, samples.size());
      // A failure that left nothing to hold and may pass (a segment's header patched late) is no
      // reason to end: the next write puts it right.
      if (failure.error && written == samples.size() && util::os_error_may_pass(failure.os_error)) failure.error.reset();
    }
    if (!failure.error) {
      cause_.reset();
      return {};
    }
  }
  const std::span<const float> rest = samples.subspan(written);
  if (!util::os_error_may_pass(failure.os_error) || held_ + rest.size() > limit_) {
    return tl::make_unexpected(std::move(*failure.error));
  }
  if (!rest.empty()) {
    stretches_.emplace_back(rest.begin(), rest.end());
    held_ += rest.size();
  }
  if (!cause_) cause_ = std::move(failure.error);
  return {};
}

}  // namespace voxmere::meeting::spool

#pragma once
// A channel's audio that the spool could not take yet. A disk that is full for a moment (a download,
// a cache, a backup cleaning up after itself) must cost the recording nothing: what a write could not
// put down waits here, in order, and goes first into the next write that finds room, so the spool
// has no gap and no sample twice. The memory held is bounded; past the bound the write fails as a
// write without room always failed.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "protocol/error.h"

namespace voxmere::meeting::spool {

// What one write of samples did: how many of them, from the first, are on disk, and why not all.
struct WriteOutcome {
  std::size_t written = 0;
  std::optional<TranscriptionError> error;  // none when every sample was written
  int os_error = 0;                         // the errno behind `error`; 0 when there is none
};
using SampleWriter = std::function<WriteOutcome(std::span<const float>)>;

// A failed write whose error may pass (util::os_error_may_pass: a full disk or quota, say) holds the
// audio; any other ends the channel, and the stop keeps what it spooled.

// 10 minutes of 16 kHz samples: 9.6 million floats, 38.4 MB per channel.
inline constexpr std::size_t kHeldAudioLimit = std::size_t{10} * 60 * 16000;

class HeldAudio {
 public:
  explicit HeldAudio(std::size_t limit = kHeldAudioLimit) : limit_(limit) {}

  // Writes the held audio, then `samples`, in order through `write`, until a write falls short.
  // When its failure may pass and everything unwritten fits within the bound, that rest is held and
  // the call succeeds. Otherwise the failure is returned: the audio held before stays held, the
  // unwritten rest of `samples` is dropped (the channel ends there).
  Result<void> write(std::span<const float> samples, const SampleWriter& write);

  // Samples waiting for room.
  std::size_t held() const { return held_; }
  std::size_t limit() const { return limit_; }
  // The failure that started the present wait; none while nothing is held.
  const std::optional<TranscriptionError>& cause() const { return cause_; }
  // Forgets what is held (a recording that is cancelled keeps none of it).
  void clear();

 private:
  // Writes held audio from the front; false when a write fell short (`failure` says why).
  bool drain(const SampleWriter& write, WriteOutcome& failure);

  // Each held stretch as it came, the first partly written up to `front_written_`.
  std::deque<std::vector<float>> stretches_;
  std::size_t front_written_ = 0;
  std::size_t held_ = 0;
  std::size_t limit_;
  std::optional<TranscriptionError> cause_;
};

}  // namespace voxmere::meeting::spool

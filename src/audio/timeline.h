#pragma once
// A channel's place on the recording's timeline. Every capture stamps its audio with the moment the
// sound server captured the first sample (the stream's read position and reported latency, on the
// monotonic clock both channels share). The first audio of a stream, and the first after an outage,
// goes at that moment: silence fills the time before it, and audio captured before where the channel
// already stands (before the recording's start, or over silence that filled an outage) is dropped.
// Within a stream the audio follows on sample by sample while its capture times stay within
// kDriftTolerance of where its samples put it. Beyond that the stream is placed by its capture time
// again: a server whose graph falls behind real time on a busy machine (PipeWire was seen to lose 2%
// of its samples so) would otherwise leave its channel earlier and earlier on the recording's time
// than the other channel, which a rebuild or an outage has put back on the clock.

#include <chrono>
#include <cstdint>
#include <optional>

namespace voxmere::audio {

class ChannelTimeline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDriftTolerance{10};

  struct Placement {
    std::uint64_t silence = 0;  // frames of silence to send before the chunk, at its rate
    std::uint64_t drop = 0;     // frames to drop from the chunk's head
    bool placed_by_time = false;  // the chunk went at its capture time (not simply after the last)
    // How far the capture time lies after the end of what the channel held, in ms.
    double gap_ms = 0.0;
  };

  ChannelTimeline() = default;
  // Recording time 0 at `origin`.
  explicit ChannelTimeline(Clock::time_point origin) : origin_(origin) {}

  std::optional<Clock::time_point> origin() const { return origin_; }
  // The next chunk goes where its capture time says.
  void resync() { resync_ = true; }
  bool resync_pending() const { return resync_; }

  // A chunk of `frames` at `rate` whose first sample was captured at `captured`; without an origin,
  // that sample becomes recording time 0. When the whole chunk lies in time the channel already
  // covers, it is all dropped and the next chunk is placed by its time again.
  Placement place(Clock::time_point captured, std::uint64_t frames, std::uint32_t rate);
  // A chunk with no capture time of its own (silence made by the service): it follows on.
  void follow(std::uint64_t frames, std::uint32_t rate) { advance(frames, rate); }
  // Silence that brings the channel to `until`, in frames at `rate` (0 when it is there already or
  // has no origin yet).
  std::uint64_t pad_to(Clock::time_point until, std::uint32_t rate);

  // Recording time covered so far.
  Clock::duration filled() const;
  std::uint32_t rate() const { return rate_; }

 private:
  void advance(std::uint64_t frames, std::uint32_t rate);

  std::optional<Clock::time_point> origin_;
  // The covered time as runs at one rate: where the current run began and its frames so far, so
  // that per-chunk rounding never adds up.
  Clock::duration run_start_{0};
  std::uint64_t run_frames_ = 0;
  std::uint32_t rate_ = 0;
  bool resync_ = true;
};

}  // namespace voxmere::audio

#pragma once
// A channel's place on the recording's timeline. Every capture stamps its audio with the moment the
// sound server captured the first sample (the stream's read position and reported latency, on the
// monotonic clock both channels share). The first audio of a stream, and the first after an outage,
// goes at that moment: silence fills the time before it, and audio captured before where the channel
// already stands (before the recording's start, or over silence that filled an outage) is dropped.
//
// Within a stream every sample the server delivered follows on, none dropped: a capture time read a
// fragment late or early is the timing's jitter, not audio that came or went. On a busy machine
// both servers' readings were seen to wander by up to 13 ms, and to stay a fragment late for
// seconds, with no sample lost. Only a lasting step puts silence in: the capture times stay more
// than kStepThreshold after where the samples put them for every reading over kStepWindow (audio
// the server lost, as PipeWire's graph does when it falls behind real time on a busy machine). The
// silence is the least offset seen over that window, so it never exceeds what was lost, and the
// channel keeps in step with the other one, which an outage or a rebuild puts back on the clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace voxmere::audio {

class ChannelTimeline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStepThreshold{20};
  static constexpr std::chrono::milliseconds kStepWindow{300};
  static constexpr int kStepReadings = 3;

  // Why a chunk went where it did (for the log).
  enum class Cause {
    kFollowed,   // on after the last sample
    kStart,      // the channel's first audio
    kNewStream,  // a new, rebuilt or restarted stream
    kOutage,     // the first audio after silence filled an outage
    kStep,       // a lasting step in the server's timing
  };

  struct Placement {
    std::uint64_t silence = 0;  // frames of silence to send before the chunk, at its rate
    std::uint64_t drop = 0;     // frames to drop from the chunk's head
    bool placed_by_time = false;  // the chunk went at its capture time (not simply after the last)
    Cause cause = Cause::kFollowed;
    // How far the capture time lies after the end of what the channel held, in ms.
    double gap_ms = 0.0;
    // Where the chunk's head (after the silence, before any drop) lies on recording time, in ms.
    double at_ms = 0.0;
  };

  ChannelTimeline() = default;
  // Recording time 0 at `origin`.
  explicit ChannelTimeline(Clock::time_point origin) : origin_(origin) {}

  std::optional<Clock::time_point> origin() const { return origin_; }
  // The next chunk goes where its capture time says. A cause already pending is kept (an outage
  // stays the cause when the new stream's first chunk asks too).
  void resync(Cause cause = Cause::kNewStream) {
    if (resync_) {
      if (cause == Cause::kOutage && cause_ == Cause::kNewStream) cause_ = cause;
      return;
    }
    resync_ = true;
    cause_ = cause;
  }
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
  // Within a stream: the silence a lasting step calls for before this chunk (0 for none).
  std::uint64_t step_silence(Clock::time_point captured, Clock::duration offset, std::uint32_t rate);
  // Drops what was seen of a step: the readings are back near the samples, or the chunk was placed.
  void forget_step();

  std::optional<Clock::time_point> origin_;
  // The covered time as runs at one rate: where the current run began and its frames so far, so
  // that per-chunk rounding never adds up.
  Clock::duration run_start_{0};
  std::uint64_t run_frames_ = 0;
  std::uint32_t rate_ = 0;
  bool resync_ = true;
  Cause cause_ = Cause::kStart;
  // Readings of the current stream whose capture times all lay past kStepThreshold: since when,
  // how many, and those of the last kStepWindow.
  struct Reading {
    Clock::time_point captured;
    Clock::duration offset;
  };
  std::optional<Clock::time_point> step_since_;
  int step_readings_ = 0;
  std::deque<Reading> step_window_;
};

// The log of a channel's placements: one "[speech] " line for each that put silence in or dropped
// audio, naming the channel, the size in ms and the cause, at most kLinesPerSecond a second (the
// lines left out are counted into the next).
class PlacementLog {
 public:
  static constexpr int kLinesPerSecond = 4;
  explicit PlacementLog(std::string_view channel) : channel_(channel) {}

  void record(const ChannelTimeline::Placement& placed, std::uint32_t rate,
              ChannelTimeline::Clock::time_point now = ChannelTimeline::Clock::now());
  // Silence the service made for an outage, `frames` at `rate` ending at `at_ms` of recording time.
  void outage(std::uint64_t frames, std::uint32_t rate, double at_ms,
              ChannelTimeline::Clock::time_point now = ChannelTimeline::Clock::now());

 private:
  void line(const std::string& text, ChannelTimeline::Clock::time_point now);

  std::string_view channel_;
  std::optional<ChannelTimeline::Clock::time_point> second_start_;
  int lines_this_second_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace voxmere::audio

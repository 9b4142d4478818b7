#pragma once
// Capture times of a libpulse record stream's audio, on the monotonic clock that every capture of the
// service shares (steady_clock, which is CLOCK_MONOTONIC like libpulse's own clock).
//
// The stream's latency is only as good as its last timing update: between updates libpulse carries
// it on as if the server kept real time. PipeWire's pulse server does not on a busy machine (its
// graph was seen delivering 170 ms of audio in 233 ms), and libpulse spaces its own updates out to
// 1.5 s, so a capture time read from a timing that old was off by up to 100 ms and put its channel
// that far off the other's. A capture time is therefore only taken from a fresh timing; between
// fresh ones the audio is counted on from the last, sample by sample, and a fresh update is asked
// for whenever the timing grows old.

#include <chrono>
#include <cstdint>
#include <optional>

struct pa_stream;

namespace voxmere::audio::pulse {

using CaptureTime = std::chrono::steady_clock::time_point;

// The rule, on plain figures (kept apart from libpulse for its tests).
class CaptureStamps {
 public:
  static constexpr std::chrono::milliseconds kFresh{30};       // a timing this young is trusted
  static constexpr std::chrono::milliseconds kRefreshAfter{50};  // an update is asked for past this age

  struct Reading {
    CaptureTime now;
    std::chrono::microseconds latency;   // the stream's latency now, from its last timing update
    std::chrono::microseconds age;       // how old that update is
    std::int64_t read_index = 0;         // bytes read so far (the frame a peek returns next)
    double bytes_per_second = 0.0;
  };
  // When the frame at the read index was captured: now less the latency while the timing is fresh
  // (or nothing else is known yet), else the last such time counted on by the bytes read since.
  CaptureTime stamp(const Reading& reading);

 private:
  std::optional<CaptureTime> anchor_;
  std::int64_t anchor_index_ = 0;
};

// One record stream's capture times; used on the stream's main loop thread, with it locked (in its
// callbacks). The stream is connected with kTimingFlags.
class StreamCaptureClock {
 public:
  // When the server captured the frame at the stream's read position (the next one a peek returns);
  // none while the stream has no timing yet. Asks for a timing update when the last is old.
  std::optional<CaptureTime> read_position_captured_at(pa_stream* stream);

 private:
  CaptureStamps stamps_;
  std::optional<CaptureTime> last_request_;
};

// PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE.
extern const unsigned kTimingFlags;

}  // namespace voxmere::audio::pulse

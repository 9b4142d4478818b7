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
//
// A stream's first capture time needs more: a timing taken after the server wrote audio into the
// stream. One from before (the stream still corked, or started but not yet fed by the graph; a
// rebuilt stream's first fragment was seen read on a timing with nothing written) carries the
// capture on from a moment when none ran, off by however long the graph took to start the stream,
// and the later fresh timings only move the channel once it is off by more than the drift tolerance.
// Until such a timing is there the stream's audio stays queued, unread, and an update is asked for;
// its reply reads on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

struct pa_stream;
struct pa_operation;

namespace voxmere::audio::pulse {

using CaptureTime = std::chrono::steady_clock::time_point;

// The rule, on plain figures (kept apart from libpulse for its tests).
class CaptureStamps {
 public:
  static constexpr std::chrono::milliseconds kFresh{30};       // a timing this young is trusted
  static constexpr std::chrono::milliseconds kRefreshAfter{50};  // an update is asked for past this age

  // How long a stream's first audio may wait for a timing it can be placed by; past this the
  // timing there is is taken.
  static constexpr std::chrono::milliseconds kFirstTimingWait{200};

  struct Reading {
    CaptureTime now;
    std::chrono::microseconds latency;   // the stream's latency now, from its last timing update
    std::chrono::microseconds age;       // how old that update is
    std::int64_t read_index = 0;         // bytes read so far (the frame a peek returns next)
    double bytes_per_second = 0.0;
    bool written = true;                 // the server had written audio into the stream at that update
  };
  // Whether the stream's audio should wait (unread) for a better timing: only before its first
  // capture time, while the timing is old or from before any audio, `waited` after the first ask.
  bool should_wait(const Reading& reading, std::chrono::steady_clock::duration waited) const;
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

  // Before the stream's first capture time: true when its audio must stay queued for a timing to
  // place it by (see CaptureStamps::should_wait); an update is then asked for, whose reply calls
  // `read_on(stream, 0, user)` on the loop thread. Call cancel() before the stream or `user` goes.
  bool hold_for_first_timing(pa_stream* stream, void (*read_on)(pa_stream*, std::size_t, void*), void* user);
  void cancel();

 private:
  static void on_first_timing(pa_stream* stream, int success, void* self);
  std::optional<CaptureStamps::Reading> read(pa_stream* stream) const;

  CaptureStamps stamps_;
  bool stamped_ = false;  // a capture time was given
  std::optional<CaptureTime> last_request_;
  std::optional<CaptureTime> first_ask_;
  pa_operation* pending_ = nullptr;  // the update asked for by hold_for_first_timing
  void (*read_on_)(pa_stream*, std::size_t, void*) = nullptr;
  void* user_ = nullptr;
};

// PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE.
extern const unsigned kTimingFlags;

}  // namespace voxmere::audio::pulse

#pragma once
// Capture times of a libpulse record stream's audio, on the monotonic clock that every capture of the
// service shares (steady_clock, which is CLOCK_MONOTONIC like libpulse's own clock).

#include <chrono>
#include <optional>

struct pa_stream;

namespace voxmere::audio::pulse {

// When the server captured the frame at a record stream's read position (the next one a peek
// returns): now less the stream's latency, which is what lies between that frame and the one the
// source captures now, the source's own latency included. None while the stream has no timing yet.
// Called with the stream's main loop locked (in its callbacks). The stream is connected with
// kTimingFlags, so the latency is kept current and interpolated between updates.
std::optional<std::chrono::steady_clock::time_point> read_position_captured_at(pa_stream* stream);

// PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE.
extern const unsigned kTimingFlags;

}  // namespace voxmere::audio::pulse

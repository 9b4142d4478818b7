#include "audio/pulse_timing.h"

#include <pulse/pulseaudio.h>

namespace voxmere::audio::pulse {

const unsigned kTimingFlags = PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;

std::optional<std::chrono::steady_clock::time_point> read_position_captured_at(pa_stream* stream) {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) != 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::microseconds(latency));
  return negative ? now + span : now - span;
}

}  // namespace voxmere::audio::pulse

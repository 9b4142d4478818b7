#include "audio/pulse_timing.h"

#include <pulse/pulseaudio.h>

namespace voxmere::audio::pulse {

const unsigned kTimingFlags = PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;

namespace {
using Duration = std::chrono::steady_clock::duration;
}  // namespace

CaptureTime CaptureStamps::stamp(const Reading& reading) {
  if (reading.age <= kFresh || !anchor_ || reading.bytes_per_second <= 0.0) {
    anchor_ = reading.now - std::chrono::duration_cast<Duration>(reading.latency);
    anchor_index_ = reading.read_index;
    return *anchor_;
  }
  const double seconds = static_cast<double>(reading.read_index - anchor_index_) / reading.bytes_per_second;
  return *anchor_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::optional<CaptureTime> StreamCaptureClock::read_position_captured_at(pa_stream* stream) {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) != 0) return std::nullopt;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
  if (!timing || !spec) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  CaptureStamps::Reading reading;
  reading.now = now;
  reading.latency = std::chrono::microseconds(static_cast<std::int64_t>(latency)) * (negative ? -1 : 1);
  reading.age = std::chrono::microseconds(static_cast<std::int64_t>(pa_timeval_age(&timing->timestamp)));
  reading.read_index = timing->read_index_corrupt ? 0 : timing->read_index;
  reading.bytes_per_second = static_cast<double>(pa_bytes_per_second(spec));
  if (timing->read_index_corrupt) reading.age = std::chrono::microseconds(0);  // no count to carry on by
  if (reading.age > CaptureStamps::kRefreshAfter &&
      (!last_request_ || now - *last_request_ > CaptureStamps::kRefreshAfter)) {
    // No callback: the reply only refreshes the stream's timing, and a pending one is cancelled
    // with the stream.
    if (pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr)) pa_operation_unref(op);
    last_request_ = now;
  }
  return stamps_.stamp(reading);
}

}  // namespace voxmere::audio::pulse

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

bool CaptureStamps::should_wait(const Reading& reading, std::chrono::steady_clock::duration waited) const {
  if (anchor_ || waited >= kFirstTimingWait) return false;
  return !reading.written || reading.age > kFresh;
}

std::optional<CaptureStamps::Reading> StreamCaptureClock::read(pa_stream* stream) const {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) != 0) return std::nullopt;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
  if (!timing || !spec) return std::nullopt;
  CaptureStamps::Reading reading;
  reading.now = std::chrono::steady_clock::now();
  reading.latency = std::chrono::microseconds(static_cast<std::int64_t>(latency)) * (negative ? -1 : 1);
  reading.age = std::chrono::microseconds(static_cast<std::int64_t>(pa_timeval_age(&timing->timestamp)));
  reading.read_index = timing->read_index_corrupt ? 0 : timing->read_index;
  reading.bytes_per_second = static_cast<double>(pa_bytes_per_second(spec));
  if (timing->read_index_corrupt) reading.age = std::chrono::microseconds(0);  // no count to carry on by
  reading.written = !timing->write_index_corrupt && timing->write_index > 0;
  return reading;
}

std::optional<CaptureTime> StreamCaptureClock::read_position_captured_at(pa_stream* stream) {
  const auto reading = read(stream);
  if (!reading) return std::nullopt;
  const auto now = reading->now;
  if (reading->age > CaptureStamps::kRefreshAfter &&
      (!last_request_ || now - *last_request_ > CaptureStamps::kRefreshAfter)) {
    // No callback: the reply only refreshes the stream's timing, and a pending one is cancelled
    // with the stream.
    if (pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr)) pa_operation_unref(op);
    last_request_ = now;
  }
  stamped_ = true;
  return stamps_.stamp(*reading);
}

bool StreamCaptureClock::hold_for_first_timing(pa_stream* stream, void (*read_on)(pa_stream*, std::size_t, void*),
                                               void* user) {
  if (stamped_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!first_ask_) first_ask_ = now;
  const auto waited = now - *first_ask_;
  // No timing at all yet is waited for like an old one.
  const auto reading = read(stream);
  if (reading ? !stamps_.should_wait(*reading, waited) : waited >= CaptureStamps::kFirstTimingWait) return false;
  if (pending_) return true;  // its reply reads on
  read_on_ = read_on;
  user_ = user;
  pending_ = pa_stream_update_timing_info(stream, &StreamCaptureClock::on_first_timing, this);
  // Without an update to wait for, the timing there is is taken.
  return pending_ != nullptr;
}

void StreamCaptureClock::on_first_timing(pa_stream* stream, int success, void* self) {
  auto* clock = static_cast<StreamCaptureClock*>(self);
  if (clock->pending_) pa_operation_unref(clock->pending_);
  clock->pending_ = nullptr;
  // A server that cannot answer is not asked again: the timing there is is taken.
  if (!success) clock->first_ask_ = std::chrono::steady_clock::now() - CaptureStamps::kFirstTimingWait;
  // The audio that waited is read now (with this timing, or after another ask).
  if (clock->read_on_) clock->read_on_(stream, 0, clock->user_);
}

void StreamCaptureClock::cancel() {
  if (!pending_) return;
  pa_operation_cancel(pending_);
  pa_operation_unref(pending_);
  pending_ = nullptr;
}

}  // namespace voxmere::audio::pulse

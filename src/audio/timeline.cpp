/*
 * Keeps a channel's covered recording time and decides where each captured chunk goes on it.
 * Covered time is a start plus a frame count at one rate, so filled converts once instead of
 * summing rounded chunk lengths. place measures the chunk's offset from that end: after a resync
 * it puts the chunk at its capture time with silence or a head drop, otherwise the chunk follows
 * on unless step_silence sees a lasting step. PlacementLog turns placements and outage padding
 * into log lines, limited per second.
 */
#include "audio/timeline.h"

#include <algorithm>
#include <cmath>

#include "util/log.h"

namespace voxmere::audio {
namespace {

using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

// llround rounds half away from zero, so 0.03121 s at 16000 Hz is 499.36 and gives 499 frames;
// negative seconds give negative frames, which place turns into a drop.
std::int64_t to_frames(double seconds, std::uint32_t rate) {
  // Whole frames only; less than half a frame is none.
  return static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(rate)));
}

}  // namespace

ChannelTimeline::Clock::duration ChannelTimeline::filled() const {
  // With no rate yet, advance has added no frames, so run_start_ is all there is.
  if (rate_ == 0) return run_start_;
  // In whole nanoseconds, without a product that could overflow.
  using Nanos = std::chrono::nanoseconds;
  // 24000 frames at 16000 Hz split into 1 s and 8000 frames, giving 1e9 + 5e8 ns = 1.5 s; part
  // stays below rate, so part times 1e9 fits in 64 bits.
  const std::uint64_t whole = run_frames_ / rate_, part = run_frames_ % rate_;
  const Nanos span(static_cast<Nanos::rep>(whole * 1000000000ull + part * 1000000000ull / rate_));
  return run_start_ + std::chrono::duration_cast<Clock::duration>(span);
}

void ChannelTimeline::advance(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0 || frames == 0) return;
  // A new rate closes the current run into run_start_, so frames counted at the old rate keep
  // their duration.
  if (rate != rate_) {
    run_start_ = filled();
    run_frames_ = 0;
    rate_ = rate;
  }
  run_frames_ += frames;
}

void ChannelTimeline::forget_step() {
  step_since_.reset();
  step_readings_ = 0;
  step_window_.clear();
}

std::uint64_t ChannelTimeline::step_silence(Clock::time_point captured, Clock::duration offset, std::uint32_t rate) {
  if (offset <= kStepThreshold) {
    // Back near where the samples put it (or ahead of it): whatever came before was jitter.
    forget_step();
    return 0;
  }
  if (!step_since_) step_since_ = captured;
  ++step_readings_;
  step_window_.push_back({captured, offset});
  while (!step_window_.empty() && captured - step_window_.front().captured > kStepWindow) step_window_.pop_front();
  // Both are needed: at least kStepWindow since the first late reading and at least kStepReadings
  // readings; until then no silence is added.
  if (captured - *step_since_ < kStepWindow || step_readings_ < kStepReadings) return 0;
  Clock::duration least = offset;
  // The least offset in the window, this reading included; at 16000 Hz a least offset of 45 ms
  // gives 720 frames of silence.
  for (const Reading& reading : step_window_) least = std::min(least, reading.offset);
  forget_step();
  const std::int64_t frames = to_frames(Seconds(least).count(), rate);
  return frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
}

ChannelTimeline::Placement ChannelTimeline::place(Clock::time_point captured, std::uint64_t frames,
                                                  std::uint32_t rate) {
  Placement placement;
  if (rate == 0) return placement;
  // The first chunk placed without an origin fixes it, so with nothing filled yet its offset is
  // zero and it lands at recording time 0.
  if (!origin_) origin_ = captured;
  // How far the chunk's first sample lies after the end of what the channel holds.
  const Clock::duration offset = (captured - *origin_) - filled();
  const double gap = Seconds(offset).count();
  placement.gap_ms = gap * 1000.0;
  if (!resync_) {
    // Within a stream every delivered sample follows on; a lasting step puts silence before it.
    placement.silence = step_silence(captured, offset, rate);
    if (placement.silence > 0) {
      placement.placed_by_time = true;
      placement.cause = Cause::kStep;
      advance(placement.silence, rate);
    }
    placement.at_ms = Millis(filled()).count();
    advance(frames, rate);
    return placement;
  }
  placement.placed_by_time = true;
  placement.cause = cause_;
  forget_step();
  // On resync a positive gap becomes silence and a negative one drops that many frames from the
  // head; at 16000 Hz a gap of -10 ms drops 160 frames.
  const std::int64_t gap_frames = to_frames(gap, rate);
  if (gap_frames >= 0) {
    placement.silence = static_cast<std::uint64_t>(gap_frames);
    advance(placement.silence, rate);
  } else {
    placement.drop = static_cast<std::uint64_t>(-gap_frames);
  }
  placement.at_ms = Millis(filled()).count();
  if (placement.drop >= frames) {
    placement.drop = frames;
    return placement;  // wholly in covered time: the next chunk is placed by its time too
  }
  advance(frames - placement.drop, rate);
  // Cleared only once part of a chunk was kept; a chunk dropped whole leaves resync_ set.
  resync_ = false;
  return placement;
}

std::uint64_t ChannelTimeline::pad_to(Clock::time_point until, std::uint32_t rate) {
  if (!origin_ || rate == 0) return 0;
  const double gap = Seconds((until - *origin_) - filled()).count();
  if (gap <= 0.0) return 0;
  // Truncates instead of rounding as place does: a gap of 0.1 ms at 16000 Hz is 1.6 frames and
  // pads 1.
  const auto frames = static_cast<std::uint64_t>(gap * static_cast<double>(rate));
  advance(frames, rate);
  return frames;
}

void PlacementLog::line(const std::string& text, ChannelTimeline::Clock::time_point now) {
  // The count resets once a second has passed since the window began, so the limit holds per fixed
  // window, not per sliding second.
  if (!second_start_ || now - *second_start_ >= std::chrono::seconds(1)) {
    second_start_ = now;
    lines_this_second_ = 0;
  }
  if (lines_this_second_ >= kLinesPerSecond) {
    ++left_out_;
    return;
  }
  ++lines_this_second_;
  // The count of lines left out is attached to the first line printed after them, then starts
  // again.
  if (left_out_ > 0) {
    log_speech("{} ({} more such lines left out before it)", text, left_out_);
    left_out_ = 0;
  } else {
    log_speech("{}", text);
  }
}

void PlacementLog::record(const ChannelTimeline::Placement& placed, std::uint32_t rate,
                          ChannelTimeline::Clock::time_point now) {
  // Placements that neither add silence nor drop audio log nothing.
  if (rate == 0 || (placed.silence == 0 && placed.drop == 0)) return;
  using Cause = ChannelTimeline::Cause;
  const double per_frame_ms = 1000.0 / static_cast<double>(rate);
  const char* why = "";
  switch (placed.cause) {
    case Cause::kStart:
      why = placed.drop > 0 ? "captured before the recording's start" : "the channel's first audio";
      break;
    case Cause::kNewStream:
      why = placed.drop > 0 ? "a new stream's audio over time already covered" : "a new or rebuilt stream";
      break;
    case Cause::kOutage:
      why = placed.drop > 0 ? "a new stream's audio over silence that filled an outage" : "after an outage";
      break;
    case Cause::kStep:
      why = "audio the sound server lost, a lasting step in its timing";
      break;
    case Cause::kFollowed:
      why = "unknown";
      break;
  }
  if (placed.silence > 0) {
    line(fmt::format("{}: {:.1f}ms of silence inserted before {:.1f}ms of recording time ({})", channel_,
                     static_cast<double>(placed.silence) * per_frame_ms, placed.at_ms, why),
         now);
  }
  if (placed.drop > 0) {
    line(fmt::format("{}: {:.1f}ms of audio dropped at {:.1f}ms of recording time ({})", channel_,
                     static_cast<double>(placed.drop) * per_frame_ms, placed.at_ms, why),
         now);
  }
}

void PlacementLog::outage(std::uint64_t frames, std::uint32_t rate, double at_ms,
                          ChannelTimeline::Clock::time_point now) {
  if (rate == 0 || frames == 0) return;
  line(fmt::format("{}: {:.1f}ms of silence filled an outage, up to {:.1f}ms of recording time", channel_,
                   1000.0 * static_cast<double>(frames) / static_cast<double>(rate), at_ms),
       now);
}

}  // namespace voxmere::audio

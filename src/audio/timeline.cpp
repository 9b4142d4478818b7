#include "audio/timeline.h"

#include <cmath>

namespace voxmere::audio {
namespace {

using Seconds = std::chrono::duration<double>;

}  // namespace

ChannelTimeline::Clock::duration ChannelTimeline::filled() const {
  if (rate_ == 0) return run_start_;
  // In whole nanoseconds, without a product that could overflow.
  using Nanos = std::chrono::nanoseconds;
  const std::uint64_t whole = run_frames_ / rate_, part = run_frames_ % rate_;
  const Nanos span(static_cast<Nanos::rep>(whole * 1000000000ull + part * 1000000000ull / rate_));
  return run_start_ + std::chrono::duration_cast<Clock::duration>(span);
}

void ChannelTimeline::advance(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0 || frames == 0) return;
  if (rate != rate_) {
    run_start_ = filled();
    run_frames_ = 0;
    rate_ = rate;
  }
  run_frames_ += frames;
}

ChannelTimeline::Placement ChannelTimeline::place(Clock::time_point captured, std::uint64_t frames,
                                                  std::uint32_t rate) {
  Placement placement;
  if (rate == 0) return placement;
  if (!origin_) origin_ = captured;
  // How far the chunk's first sample lies after the end of what the channel holds.
  const double gap = Seconds((captured - *origin_) - filled()).count();
  placement.gap_ms = gap * 1000.0;
  if (!resync_ && std::abs(gap) <= Seconds(kDriftTolerance).count()) {
    advance(frames, rate);
    return placement;
  }
  placement.placed_by_time = true;
  // Whole frames only; a gap of less than half a frame is no gap.
  const auto gap_frames = static_cast<std::int64_t>(std::llround(gap * static_cast<double>(rate)));
  if (gap_frames >= 0) {
    placement.silence = static_cast<std::uint64_t>(gap_frames);
    advance(placement.silence, rate);
  } else {
    placement.drop = static_cast<std::uint64_t>(-gap_frames);
    if (placement.drop >= frames) {
      placement.drop = frames;
      resync_ = true;
      return placement;
    }
  }
  advance(frames - placement.drop, rate);
  resync_ = false;
  return placement;
}

std::uint64_t ChannelTimeline::pad_to(Clock::time_point until, std::uint32_t rate) {
  if (!origin_ || rate == 0) return 0;
  const double gap = Seconds((until - *origin_) - filled()).count();
  if (gap <= 0.0) return 0;
  const auto frames = static_cast<std::uint64_t>(gap * static_cast<double>(rate));
  advance(frames, rate);
  return frames;
}

}  // namespace voxmere::audio

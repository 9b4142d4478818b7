/*
 * Wraps another detector with hysteresis: speech starts only after onset_frames consecutive
 * positive frames and, once started, ends only after hangover_frames negative frames in a row. It
 * also queues recent frames so that, when an onset is confirmed, drain_prefill returns the audio
 * leading up to it. reset clears this state and resets the inner detector.
 */
#include "orvane/vad/smoothed.h"

namespace orvane::vad {

SmoothedVad::SmoothedVad(std::unique_ptr<Vad> inner, std::size_t onset_frames, std::size_t hangover_frames,
                         std::size_t prefill_frames)
    : inner_(std::move(inner)),
      onset_frames_(onset_frames),
      hangover_frames_(hangover_frames),
      prefill_frames_(prefill_frames) {}

error::Result<bool> SmoothedVad::is_speech(std::span<const float> frame) {
  // Queue the frame whatever the detector answers, so the prefill is continuous audio.
  if (prefill_frames_ > 0) {
    // Keeping prefill_frames + 1 frames lets drain_prefill drop the confirming frame and still
    // return prefill_frames of them; with a prefill of 3 the queue holds 4.
    if (prefill_.size() == prefill_frames_ + 1) {
      // Reuse the oldest frame's storage for the newest.
      std::vector<float> recycled = std::move(prefill_.front());
      prefill_.pop_front();
      recycled.assign(frame.begin(), frame.end());
      prefill_.push_back(std::move(recycled));
    } else {
      prefill_.emplace_back(frame.begin(), frame.end());
    }
  }

  auto raw = inner_->is_speech(frame);
  if (!raw) return error::fail(std::move(raw.error()));
  const bool speech = *raw;

  if (in_speech_) {
    if (speech) {
      hangover_remaining_ = hangover_frames_;
      return true;
    }
    // With a hangover of 2, speech then silence gives true, true, then false on the third silent
    // frame.
    if (hangover_remaining_ == 0) {
      in_speech_ = false;
      return false;
    }
    --hangover_remaining_;
    return true;
  }

  if (!speech) {
    onset_count_ = 0;
    return false;
  }
  ++onset_count_;
  // An onset_frames of 0 or 1 confirms speech on the first positive frame.
  if (onset_count_ < onset_frames_) return false;
  in_speech_ = true;
  prefill_pending_ = true;
  hangover_remaining_ = hangover_frames_;
  onset_count_ = 0;
  return true;
}

// Returns audio only once per confirmed onset; further calls return an empty vector until the next
// onset.
std::vector<float> SmoothedVad::drain_prefill() {
  if (!prefill_pending_) return {};
  prefill_pending_ = false;
  // The newest frame confirmed the onset; the caller already holds it.
  if (!prefill_.empty()) prefill_.pop_back();
  std::vector<float> out;
  out.reserve(prefill_.size() * frame_size());
  for (const auto& f : prefill_) out.insert(out.end(), f.begin(), f.end());
  prefill_.clear();
  return out;
}

void SmoothedVad::reset() {
  prefill_.clear();
  hangover_remaining_ = 0;
  onset_count_ = 0;
  in_speech_ = false;
  prefill_pending_ = false;
  inner_->reset();
}

}  // namespace orvane::vad

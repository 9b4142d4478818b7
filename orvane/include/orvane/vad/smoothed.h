#pragma once
// Smoothing around another detector: speech starts after `onset_frames` consecutive speech frames,
// ends after more than `hangover_frames` silent ones, and the audio of up to `prefill_frames` frames
// before a confirmed onset can be collected once with drain_prefill().

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "orvane/vad/vad.h"

namespace orvane::vad {

class SmoothedVad final : public Vad {
 public:
  SmoothedVad(std::unique_ptr<Vad> inner, std::size_t onset_frames, std::size_t hangover_frames,
              std::size_t prefill_frames);

  std::size_t frame_size() const override { return inner_->frame_size(); }
  error::Result<bool> is_speech(std::span<const float> frame) override;
  // The frames queued before the last onset (without the confirming frame), oldest first; once.
  std::vector<float> drain_prefill() override;
  void reset() override;

  bool in_speech() const { return in_speech_; }
  std::size_t onset_count() const { return onset_count_; }
  std::size_t hangover_remaining() const { return hangover_remaining_; }

 private:
  std::deque<std::vector<float>> prefill_;  // oldest first, at most prefill_frames + 1
  std::unique_ptr<Vad> inner_;
  std::size_t onset_frames_;
  std::size_t hangover_frames_;
  std::size_t prefill_frames_;
  std::size_t hangover_remaining_ = 0;
  std::size_t onset_count_ = 0;
  bool in_speech_ = false;
  bool prefill_pending_ = false;
};

}  // namespace orvane::vad

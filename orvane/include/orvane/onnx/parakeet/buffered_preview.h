#pragma once
// The values the bounded preview stages pass between each other.

#include <cstddef>
#include <span>
#include <vector>

#include "orvane/onnx/parakeet.h"

namespace orvane::onnx::parakeet::buffered_preview {

inline constexpr std::size_t kEncoderChannels = 1024;

// Encoder output of one window, time-major: one contiguous row of 1024 values per encoder frame.
struct EncodedWindow {
  std::vector<float> encoded;
  std::size_t rows = 0;

  std::span<const float> row(std::size_t index) const {
    return std::span<const float>(encoded).subspan(index * kEncoderChannels, kEncoderChannels);
  }
};

// The decoder-joint network's two recurrent state tensors.
using PredictorState = DecoderState;

// One decoder-joint step: the vocabulary's token logits then 5 duration logits, and the new states.
struct FusedStep {
  std::vector<float> logits;
  StateTensor state_1;
  StateTensor state_2;
};

}  // namespace orvane::onnx::parakeet::buffered_preview

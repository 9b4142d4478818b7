#pragma once
// Resumable greedy token-and-duration decoding over owned intervals of encoder frames, for the live
// preview: each call decodes the next interval of a stream from the state the previous one left.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orvane/error.h"
#include "orvane/onnx/parakeet/buffered_preview.h"

namespace orvane::onnx::parakeet::buffered_state {

// Input samples per encoder frame (80 ms at 16 kHz).
inline constexpr std::uint64_t kSamplesPerFrame = 1280;
// At most this many emissions stay on one frame; a further zero-duration token advances.
inline constexpr std::uint32_t kMaxZeroAdvance = 9;

struct BufferedState {
  std::vector<std::int32_t> token_ids;
  std::vector<std::uint64_t> token_frames;  // absolute encoder frame of each token
  buffered_preview::PredictorState predictor;
  std::uint64_t cursor = 0;      // frames already passed beyond base_frame
  std::uint64_t base_frame = 0;  // absolute index of the next interval's first frame
  std::int32_t last_token = 0;   // fed to the decoder at the next step; the blank at start
};

using StepFunction = std::function<error::Result<buffered_preview::FusedStep>(
    std::int32_t last_token, const buffered_preview::PredictorState& predictor, std::span<const float> frame)>;

struct OwnedWindow {
  const buffered_preview::EncodedWindow& encoded;
  std::uint64_t offset;  // the window row at which base_frame lies
  StepFunction step;
};

// Index of the greatest value; ties keep the lowest index; NaN never wins; empty gives 0.
std::size_t maximum(std::span<const float> values);

// Decodes `owned` frames from `state` (left unchanged) and returns the new state. The caller
// guarantees offset + owned <= rows and blank < vocabulary size.
error::Result<BufferedState> decode_owned_interval(const BufferedState& state, std::uint64_t owned,
                                                   std::int32_t blank, const std::atomic<bool>& cancelled,
                                                   const OwnedWindow& window);

}  // namespace orvane::onnx::parakeet::buffered_state

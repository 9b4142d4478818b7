#pragma once
// Streaming conversion of one continuous mono stream to 16 kHz, fed piece by piece and flushed once
// at the end. Input is converted in small blocks to keep the delay added to live audio short.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/sinc_converter.h"
#include "protocol/error.h"

namespace voxmere::audio::streaming {

inline constexpr std::size_t kStreamingBlock = 1024;

class StreamingResampler {
 public:
  // A 16000 Hz input passes through unchanged.
  static Result<StreamingResampler> create(std::uint32_t input_rate);

  // Returns the 16 kHz output that became available. The one call with `flush` ends the stream and
  // brings the total output to the input's duration at 16 kHz (rounded to the nearest sample).
  Result<std::vector<float>> feed(std::span<const float> samples, bool flush);

  std::uint32_t input_rate() const { return input_rate_; }
  // Input held until it fills a block (always fewer than one block between calls without flush).
  std::size_t pending_samples() const { return pending_.size(); }
  std::uint64_t input_samples() const { return input_samples_; }
  std::uint64_t output_samples() const { return output_samples_; }

 private:
  explicit StreamingResampler(std::uint32_t input_rate) : input_rate_(input_rate) {}

  std::vector<float> pending_;
  std::optional<SincConverter> converter_;
  std::uint64_t input_samples_ = 0;
  std::uint64_t output_samples_ = 0;
  std::uint32_t input_rate_ = 0;
};

}  // namespace voxmere::audio::streaming

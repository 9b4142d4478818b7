#pragma once
// Whole-buffer conversion of mono audio at any device rate to 16 kHz. Each call builds its own
// converter, so batches share no filter history: every batch is filtered as if silence lay around it.

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/error.h"

namespace voxmere::audio {

// Input block of the whole-buffer conversion.
inline constexpr std::size_t kWholeBufferBlock = 16384;

// Longest input converted at `input_rate`: two hours of output (rate x 7200 samples).
std::uint64_t resample_input_cap(std::uint32_t input_rate);

// The input cut to resample_input_cap(input_rate); a longer input logs the truncation.
std::span<const float> cap_resample_input(std::span<const float> samples, std::uint32_t input_rate);

// Converts `samples` at `input_rate` to 16000 Hz; the output length is the input's duration at
// 16 kHz, rounded to the nearest sample.
Result<std::vector<float>> resample_to_16k_mono(std::span<const float> samples, std::uint32_t input_rate);

}  // namespace voxmere::audio

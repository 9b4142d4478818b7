#pragma once
// Audio helpers of the recognition path (16000 Hz mono float samples).

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "orvane/error.h"

namespace orvane::audio {

inline constexpr std::uint32_t SAMPLE_RATE = 16000;
inline constexpr std::size_t SAMPLES_PER_MS = SAMPLE_RATE / 1000;

// ms × 16 zero samples followed by a copy of `samples`.
std::vector<float> prepend_silence(std::span<const float> samples, std::uint32_t ms);

// Strict reader for mono, 16000 Hz, 16-bit integer WAV files; samples are value / 32767.
error::Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path);

}  // namespace orvane::audio

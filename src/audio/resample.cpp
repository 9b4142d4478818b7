/*
 * Converts a whole mono buffer to 16 kHz in one pass. A matching rate is copied through unchanged.
 * Any other rate cuts the input to its length cap, feeds it block by block into a new
 * SincConverter, and trims the output to the rounded target length. The converter accepts only
 * blocks of exactly kWholeBufferBlock samples, so the short tail is zero-padded. Because the
 * converter holds back the end of the signal, up to kMaxZeroBlocks blocks of silence are pushed
 * after it.
 */
#include "audio/resample.h"

#include <algorithm>
#include <cmath>

#include "audio/sinc_converter.h"
#include "util/log.h"

namespace voxmere::audio {
namespace {
constexpr std::uint32_t kTargetRate = 16000;
constexpr double kMaxOutputSamples = 115'200'000.0;  // two hours at 16 kHz
// Bounds the flush loop; if the target is still not reached, the output is returned shorter than
// the target.
constexpr int kMaxZeroBlocks = 4;
}  // namespace

// At 48000 Hz the cap is 48000 × 115,200,000 / 16000 = 345,600,000 input samples.
std::uint64_t resample_input_cap(std::uint32_t input_rate) {
  return static_cast<std::uint64_t>(static_cast<double>(input_rate) * kMaxOutputSamples /
                                    static_cast<double>(kTargetRate));
}

std::span<const float> cap_resample_input(std::span<const float> samples, std::uint32_t input_rate) {
  const std::uint64_t cap = resample_input_cap(input_rate);
  if (samples.size() <= cap) return samples;
  log_speech("resample_to_16k_mono: input length {} exceeds cap {}; truncating", samples.size(), cap);
  return samples.first(static_cast<std::size_t>(cap));
}

Result<std::vector<float>> resample_to_16k_mono(std::span<const float> samples, std::uint32_t input_rate) {
  // Equal rates skip the length cap as well as the converter.
  if (input_rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());

  const std::span<const float> input = cap_resample_input(samples, input_rate);

  auto created = SincConverter::create(standard_sinc_settings(input_rate, kWholeBufferBlock));
  if (!created) {
    return tl::make_unexpected(TranscriptionError::audio(fmt::format("Failed to create resampler: {}", created.error())));
  }
  SincConverter& converter = *created;

  // For example, 1000 samples at 48000 Hz give 1000/3 = 333.3, rounded to 333 outputs.
  const auto target = static_cast<std::size_t>(
      std::round(static_cast<double>(kTargetRate) / static_cast<double>(input_rate) *
                 static_cast<double>(input.size())));
  std::vector<float> out;
  // The extra block leaves room for the last call, which may append up to a block's worth of
  // output beyond the target.
  out.reserve(target + kWholeBufferBlock);

  std::vector<float> block(kWholeBufferBlock);
  auto run = [&](std::span<const float> data) -> Result<void> {
    if (auto done = converter.process(data, out); !done) {
      return tl::make_unexpected(TranscriptionError::audio(fmt::format("Resample failed: {}", done.error())));
    }
    return {};
  };

  // Whole blocks go to the converter where they lie; only the short last one is copied and padded.
  for (std::size_t pos = 0; pos < input.size(); pos += kWholeBufferBlock) {
    const std::size_t n = std::min(kWholeBufferBlock, input.size() - pos);
    if (n == kWholeBufferBlock) {
      if (auto r = run(input.subspan(pos, n)); !r) return tl::make_unexpected(std::move(r.error()));
      continue;
    }
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), n, block.begin());
    // The padding counts as signal to the converter, so any output it yields beyond the target is
    // cut off below.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(n), block.end(), 0.0f);
    if (auto r = run(block); !r) return tl::make_unexpected(std::move(r.error()));
  }
  if (out.size() >= target) {
    out.resize(target);
    return out;
  }

  // The converter holds back the end of the signal until more input follows: push silence through.
  std::fill(block.begin(), block.end(), 0.0f);
  for (int i = 0; i < kMaxZeroBlocks; ++i) {
    if (auto r = run(block); !r) return tl::make_unexpected(std::move(r.error()));
    if (out.size() >= target) {
      out.resize(target);
      return out;
    }
  }
  // Reached only when the flush blocks ran out first.
  return out;
}

}  // namespace voxmere::audio

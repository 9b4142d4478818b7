/*
 * Converts one mono stream to 16 kHz in blocks of kStreamingBlock samples. At 16000 Hz create
 * leaves out the converter, so feed only copies its input. Otherwise feed keeps a partial block in
 * pending_ between calls: it tops that block up, converts whole blocks straight from the input and
 * keeps the remainder. A flush pads the remainder with zeros and pushes zero blocks until the
 * running output total reaches the input's duration at 16 kHz.
 */
#include "audio/streaming.h"

#include <algorithm>
#include <cmath>

namespace voxmere::audio::streaming {
namespace {
constexpr std::uint32_t kTargetRate = 16000;
}

Result<StreamingResampler> StreamingResampler::create(std::uint32_t input_rate) {
  StreamingResampler resampler(input_rate);
  if (input_rate == kTargetRate) return resampler;
  auto converter = SincConverter::create(standard_sinc_settings(input_rate, kStreamingBlock));
  if (!converter) return tl::make_unexpected(TranscriptionError::audio(converter.error()));
  resampler.converter_.emplace(std::move(*converter));
  resampler.pending_.reserve(kStreamingBlock);
  return resampler;
}

Result<std::vector<float>> StreamingResampler::feed(std::span<const float> samples, bool flush) {
  input_samples_ += samples.size();
  if (!converter_) return std::vector<float>(samples.begin(), samples.end());

  std::vector<float> out;
  auto process = [&](std::span<const float> block) -> Result<void> {
    if (auto done = converter_->process(block, out); !done) {
      return tl::make_unexpected(TranscriptionError::audio(done.error()));
    }
    return {};
  };

  // Top up a partly filled block first, then convert whole blocks straight from the caller's input.
  std::size_t used = 0;
  if (!pending_.empty()) {
    // Only enough is taken to complete the block: with 1000 pending and 100 new samples, 24 are
    // taken and the block of 1024 is converted.
    used = std::min(samples.size(), kStreamingBlock - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
    if (pending_.size() == kStreamingBlock) {
      if (auto r = process(pending_); !r) return tl::make_unexpected(std::move(r.error()));
      pending_.clear();
    }
  }
  // Still false when the top-up ran short, and in that case every new sample is already in
  // pending_.
  if (pending_.empty()) {
    out.reserve(((samples.size() - used) / kStreamingBlock + 2) * converter_->max_output_per_block());
    while (samples.size() - used >= kStreamingBlock) {
      if (auto r = process(samples.subspan(used, kStreamingBlock)); !r) {
        return tl::make_unexpected(std::move(r.error()));
      }
      used += kStreamingBlock;
    }
    // The tail, always shorter than one block, waits for the next call.
    pending_.assign(samples.begin() + static_cast<std::ptrdiff_t>(used), samples.end());
  }

  if (flush) {
    pending_.resize(kStreamingBlock, 0.0f);
    // For 44100 Hz and 1000 input samples in all, 1000 × 16000 / 44100 = 362.8, which rounds to
    // 363.
    const auto target = static_cast<std::uint64_t>(
        std::round(static_cast<double>(input_samples_) * static_cast<double>(kTargetRate) /
                   static_cast<double>(input_rate_)));
    // Every pass brings out output, so this ends; the first pass always runs.
    do {
      if (auto r = process(pending_); !r) return tl::make_unexpected(std::move(r.error()));
      // Later passes feed silence that draws out the output the converter still holds.
      std::fill(pending_.begin(), pending_.end(), 0.0f);
    } while (output_samples_ + out.size() < target);
    // Trims the padding's surplus so the total output equals target; if the total already reached
    // it, nothing more is added.
    const std::uint64_t allowed = target > output_samples_ ? target - output_samples_ : 0;
    if (out.size() > allowed) out.resize(static_cast<std::size_t>(allowed));
    pending_.clear();
  }

  output_samples_ += out.size();
  return out;
}

}  // namespace voxmere::audio::streaming

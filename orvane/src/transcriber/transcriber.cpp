/*
 * Transcribes one chunk with equal silence on both sides. The chunk is first lengthened with zeros
 * up to a minimum duration, and its segment times are then moved by the chunk's offset in the
 * stream.
 */
#include "orvane/transcriber/transcriber.h"

#include <cmath>
#include <limits>

#include "orvane/audio.h"

namespace orvane::transcriber {
namespace {

// Float to unsigned by truncation, saturating: negative and NaN give 0, too large the maximum.
template <typename U>
U saturating_cast(float value) {
  // The negated test also catches NaN, sending it to 0.
  if (!(value > 0.0f)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(value);
}

}  // namespace

error::Result<TranscriptionResult> transcribe_padded(const SpeechModel& model, std::span<const float> samples,
                                                     const TranscribeParams& params, float padding_secs,
                                                     float min_secs, float offset_secs) {
  const auto pad_ms = saturating_cast<std::uint32_t>(padding_secs * 1000.0f);
  std::vector<float> padded(samples.begin(), samples.end());
  // Pad short chunks up to the minimum length, counting the silence the model call adds.
  const auto min_samples = saturating_cast<std::uint64_t>(min_secs * static_cast<float>(audio::SAMPLE_RATE));
  const std::uint64_t silence = 2ull * pad_ms * audio::SAMPLES_PER_MS;
  const std::uint64_t target = min_samples > silence ? min_samples - silence : 0;
  if (padded.size() < target) padded.resize(static_cast<std::size_t>(target), 0.0f);

  TranscribeParams options = params;
  options.leading_silence_ms = pad_ms;
  options.trailing_silence_ms = pad_ms;
  auto result = model.transcribe(padded, options);
  if (!result) return result;

  // Only a positive offset moves the times. The zero fill sits at the end, so it never shifts
  // segments.
  if (offset_secs > 0.0f && result->segments) {
    for (auto& segment : *result->segments) {
      segment.start = std::fmax(segment.start + offset_secs, 0.0f);
      segment.end = std::fmax(segment.end + offset_secs, 0.0f);
    }
  }
  return result;
}

}  // namespace orvane::transcriber

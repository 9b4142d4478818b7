/*
 * Wraps the model's raw transcription with configurable silence before and after the audio. It
 * then moves segment times back so they refer to the unpadded input. transcribe_file reads the
 * samples from a WAV file first.
 */
#include "orvane/speech_model.h"

#include <cmath>

#include "orvane/audio.h"

namespace orvane {

void shift_segments(std::vector<TranscriptionSegment>& segments, float shift) {
  for (auto& segment : segments) {
    // fmax is IEEE maxNum: a NaN time becomes 0.
    segment.start = std::fmax(segment.start + shift, 0.0f);
    segment.end = std::fmax(segment.end + shift, 0.0f);
  }
}

// Parameters override the model's default padding. With both at 0 the samples are passed on
// uncopied. With 200 ms of leading silence, a segment at 1.5 s in the padded audio is reported at
// 1.3 s. Trailing silence needs no shift.
TranscribeResult SpeechModel::transcribe(std::span<const float> samples, const TranscribeParams& params) const {
  const std::uint32_t lead = params.leading_silence_ms.value_or(default_leading_silence_ms());
  const std::uint32_t trail = params.trailing_silence_ms.value_or(default_trailing_silence_ms());
  if (lead == 0 && trail == 0) return transcribe_raw(samples, params);

  std::vector<float> padded;
  if (lead > 0) {
    padded = audio::prepend_silence(samples, lead);
  } else {
    padded.assign(samples.begin(), samples.end());
  }
  if (trail > 0) padded.resize(padded.size() + static_cast<std::size_t>(trail) * audio::SAMPLES_PER_MS, 0.0f);

  auto result = transcribe_raw(padded, params);
  if (!result) return result;
  if (lead > 0 && result->segments) shift_segments(*result->segments, static_cast<float>(lead) / -1000.0f);
  return result;
}

TranscribeResult SpeechModel::transcribe_file(const std::filesystem::path& path, const TranscribeParams& params) const {
  auto samples = audio::read_wav_samples(path);
  if (!samples) return tl::unexpected(std::move(samples.error()));
  return transcribe(*samples, params);
}

}  // namespace orvane

/*
 * Turns WAV files into the float samples the models take, and puts silence in front of a sample
 * buffer. The reader accepts only one exact format: mono, SAMPLE_RATE, 16-bit integer. Anything
 * else is refused with an audio error that names the expected and found values. Samples are scaled
 * to floats one at a time, in file order.
 */
#include "orvane/audio.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvane/wav.h"

namespace orvane::audio {

std::vector<float> prepend_silence(std::span<const float> samples, std::uint32_t ms) {
  // Silence length is ms times SAMPLES_PER_MS zeros. Reserving before the resize lets the zeros
  // and the copied samples share one allocation.
  const std::size_t silence = static_cast<std::size_t>(ms) * SAMPLES_PER_MS;
  std::vector<float> out;
  out.reserve(silence + samples.size());
  out.resize(silence, 0.0f);
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

error::Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  using error::TranscribeError;
  auto reader = wav::WavReader::open(path);
  if (!reader) return error::fail(TranscribeError::audio(fmt::format("failed to open {}: {}", path.string(), reader.error())));

  // The format checks run in a fixed order, and only the first mismatch is reported.
  const wav::WavSpec& spec = reader->spec();
  if (spec.channels != 1) {
    return error::fail(TranscribeError::audio(fmt::format("Expected {} channels, found {}", 1, spec.channels)));
  }
  if (spec.sample_rate != SAMPLE_RATE) {
    return error::fail(TranscribeError::audio(
        fmt::format("Expected {} Hz sample rate, found {} Hz", SAMPLE_RATE, spec.sample_rate)));
  }
  if (spec.bits_per_sample != 16) {
    return error::fail(
        TranscribeError::audio(fmt::format("Expected {} bits per sample, found {}", 16, spec.bits_per_sample)));
  }
  if (spec.sample_format != wav::SampleFormat::Int) {
    return error::fail(TranscribeError::audio(
        fmt::format("Expected Int sample format, found {}", wav::sample_format_name(spec.sample_format))));
  }

  // A data chunk cut short is a damaged file, as a sample that cannot be read would be.
  if (reader->truncated()) return error::fail(TranscribeError::audio("unexpected end of file"));
  std::vector<float> samples;
  samples.reserve(reader->len());  // never more than the file holds
  // remaining() shrinks with each next_int, so the loop reads exactly len() samples.
  while (reader->remaining() > 0) {
    auto sample = reader->next_int();
    // The reader's own error text is passed on, wrapped as an audio error.
    if (!sample) return error::fail(TranscribeError::audio(std::move(sample.error())));
    // 32767, not 32768: the full negative value lands slightly below -1.
    samples.push_back(static_cast<float>(*sample) / 32767.0f);
  }
  return samples;
}

}  // namespace orvane::audio

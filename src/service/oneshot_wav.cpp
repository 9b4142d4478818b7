#include "service/oneshot_wav.h"

#include <fmt/format.h>

#include "orvane/wav.h"

namespace voxmere::cli {

tl::expected<std::vector<float>, std::string> read_oneshot_wav(const std::filesystem::path& path) {
  auto reader = orvane::wav::WavReader::open(path);
  if (!reader) return tl::make_unexpected(fmt::format("Failed to open WAV file {}: {}", path.string(), reader.error()));
  const auto& spec = reader->spec();
  if (spec.channels != 1) {
    return tl::make_unexpected(fmt::format("WAV must be mono (1 channel), got {} channels", spec.channels));
  }
  if (spec.sample_rate != 16000) return tl::make_unexpected(fmt::format("WAV must be 16 kHz, got {} Hz", spec.sample_rate));
  if (reader->len() > kOneShotMaxSeconds * 16000u) {
    return tl::make_unexpected(fmt::format("WAV is too long for one-shot transcription: {:.1f}s, the limit is {}s ({} minutes)",
                                           static_cast<double>(reader->len()) / 16000.0, kOneShotMaxSeconds,
                                           kOneShotMaxSeconds / 60));
  }

  // Integer samples are scaled by their own width (16-bit by 2^15, 24-bit by 2^23, ...), so a 24-bit
  // recording is not read as silence. A sample that cannot be read (a truncated tail) becomes 0.
  const bool is_float = spec.sample_format == orvane::wav::SampleFormat::Float;
  const float scale = is_float ? 1.0f : 1.0f / static_cast<float>(1u << (spec.bits_per_sample - 1));
  const std::uint32_t count = reader->len();
  std::vector<float> samples;
  samples.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (is_float) {
      auto value = reader->next_float();
      samples.push_back(value ? *value : 0.0f);
    } else {
      auto value = reader->next_int();
      samples.push_back(value ? static_cast<float>(*value) * scale : 0.0f);
    }
  }
  return samples;
}

}  // namespace voxmere::cli

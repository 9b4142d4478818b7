#pragma once
// The speech-model interface through which every transcription is requested, with its result,
// options and capability records. All audio crossing it is 32-bit float, mono, 16000 Hz.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"

namespace orvane {

// Granularity of returned segments (one byte on the wire of the interface).
enum class TimestampGranularity : std::uint8_t { Token = 0, Word = 1, Segment = 2 };

struct TranscriptionSegment {
  std::string text;
  float start = 0.0f;  // seconds
  float end = 0.0f;    // seconds

  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct TranscriptionResult {
  std::string text;
  // Absent when the model gives no times.
  std::optional<std::vector<TranscriptionSegment>> segments;

  friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

struct TranscribeParams {
  std::optional<std::string> language;
  std::optional<std::uint32_t> leading_silence_ms;
  std::optional<std::uint32_t> trailing_silence_ms;
  TimestampGranularity granularity = TimestampGranularity::Token;
};

struct ModelCapabilities {
  std::string_view display_name;
  std::string_view engine_id;
  std::span<const std::string_view> languages;  // static storage
  std::uint32_t sample_rate = 16000;
  bool supports_timestamps = false;
  bool supports_streaming = false;           // false for every model
  bool supports_language_detection = false;  // false for every model
};

using TranscribeResult = error::Result<TranscriptionResult>;

// Held by pointer and shared between threads; an implementation that cannot run concurrently
// serialises its runs itself.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;

  virtual ModelCapabilities capabilities() const = 0;
  virtual std::uint32_t default_leading_silence_ms() const = 0;
  virtual std::uint32_t default_trailing_silence_ms() const { return 0; }

  // Transcribes exactly the samples given, without padding.
  virtual TranscribeResult transcribe_raw(std::span<const float> samples, const TranscribeParams& params) const = 0;

  // Pads with the requested (or default) silence, transcribes, and shifts segment times back by the
  // leading silence, clamped at 0.
  virtual TranscribeResult transcribe(std::span<const float> samples, const TranscribeParams& params) const;

  // Reads a mono 16 kHz 16-bit WAV file, then transcribe().
  virtual TranscribeResult transcribe_file(const std::filesystem::path& path, const TranscribeParams& params) const;
};

// Shifts every segment by `shift` seconds, clamping at 0; a NaN time becomes 0.
void shift_segments(std::vector<TranscriptionSegment>& segments, float shift);

}  // namespace orvane

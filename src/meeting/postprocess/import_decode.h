#pragma once
// Decoding an imported audio file: FFmpeg's decoder, the down-mix and the conversion to 16 kHz mono.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/sinc_converter.h"
#include "protocol/error.h"

namespace voxmere::meeting::import {

// Longest import, in seconds of audio at the file's own rate.
inline constexpr std::uint64_t kMaxImportSeconds = 7200;
// Converter input block.
inline constexpr std::size_t kImportBlock = 16384;

// The lower-cased extension when it is one the import takes ("mp3", "wav", "m4a"); trailing path
// separators are ignored, so "talk.wav/" names "talk.wav".
std::optional<std::string> accepted_extension(const std::filesystem::path& source_path);

// One decoded buffer, valid until the next call: `frames` frames as one plane per channel (`planes`),
// or, when `planes` is empty, interleaved frames of `channels` samples (`samples`; a trailing partial
// frame is ignored).
struct DecodedBuffer {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::span<const float> samples;
  std::span<const float* const> planes = {};
  std::size_t frames = 0;

  std::size_t frame_count() const { return planes.empty() ? (channels ? samples.size() / channels : 0) : frames; }
};

// The decoder as the import loop sees it; the FFmpeg one below, or a scripted one in tests.
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // The next buffer of the chosen track, or nothing at the end of the file.
  virtual Result<std::optional<DecodedBuffer>> next() = 0;
  // The track's declared length, when the container gives one (only used to reserve memory).
  virtual std::optional<double> duration_secs() const { return std::nullopt; }
};

// Opens `source_path` (whose accepted extension is `extension`) through FFmpeg: a regular file only,
// the mov/mp4/m4a, mp3 and wav demuxers only, and no other file or protocol opened on its behalf.
// An MP4 track is cut at its declared length only where the decoded audio runs past it by no more
// than the codec's own end padding; a declared length further off is ignored.
Result<std::unique_ptr<AudioDecoder>> open_ffmpeg_decoder(const std::filesystem::path& source_path,
                                                          const std::string& extension);

// Takes the 16 kHz samples as they come out of the conversion.
using SampleSink = std::function<Result<void>(std::span<const float>)>;

// Mono samples of the file, converted to 16 kHz in blocks as they arrive and handed on at once: memory
// does not grow with the length of the file.
class MonoAudio {
 public:
  static Result<MonoAudio> create(std::uint32_t rate);

  std::uint32_t rate() const { return rate_; }
  std::uint64_t input_frames() const { return input_frames_; }
  // Down-mixes the first `frames` frames of `buffer` straight into the converter's block, converting
  // each block as it fills; the output goes to `sink`.
  Result<void> push(const DecodedBuffer& buffer, std::size_t frames, const SampleSink& sink);
  // Converts the rest and hands on what is missing of exactly input_frames x 16000 / rate samples
  // (rounded); returns that count.
  Result<std::uint64_t> finish(const SampleSink& sink) &&;

 private:
  MonoAudio() = default;
  Result<void> process_pending(const SampleSink& sink);
  Result<void> hand_on(const SampleSink& sink, std::uint64_t target);
  std::uint64_t target() const;

  std::uint32_t rate_ = 0;
  std::optional<audio::SincConverter> converter_;
  std::vector<float> pending_;      // one converter block; its first `filled_` samples are input
  std::size_t filled_ = 0;
  std::vector<float> output_;       // converted samples not handed on yet
  std::uint64_t handed_on_ = 0;
  std::uint64_t input_frames_ = 0;
};

// The mean of one frame's samples: 0 when not finite, else clamped to [-1, 1].
float downmix_frame(std::span<const float> frame);

// Reads the decoder to its end: down-mix, the length limit (`max_seconds` at the file's rate) and the
// conversion to 16 kHz, whose samples go to `sink` as they are made. Returns their count.
Result<std::uint64_t> decode_to_16k(AudioDecoder& decoder, const SampleSink& sink,
                                    std::uint64_t max_seconds = kMaxImportSeconds);
// The same into memory.
Result<std::vector<float>> decode_to_16k(AudioDecoder& decoder, std::uint64_t max_seconds = kMaxImportSeconds);

}  // namespace voxmere::meeting::import

#pragma once
// Import of an audio file as a meeting recording.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/sinc_converter.h"
#include "meeting/dir_claim.h"
#include "protocol/error.h"
#include "protocol/model_id.h"
#include "protocol/protocol.h"

namespace voxmere::meeting::import {

struct ImportResult {
  std::string transcript_path;
  bool transcript_empty = false;
  std::uint64_t duration_ms = 0;
};

// Refuses paths that `checked_path_field` / `check_recording_dir` refuse, and a directory that another
// writer holds ("busy"), before anything is read or written.
Result<ImportResult> import_recording(const std::filesystem::path& source_path, const std::filesystem::path& dir,
                                      const std::string& recording_id, const std::filesystem::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events);
// The same for a caller that has checked the paths and holds `claim` on `dir` (the request handler
// takes it on the request loop, so that requests written together claim in the order written).
Result<ImportResult> import_recording(const std::filesystem::path& source_path, const std::filesystem::path& dir,
                                      const std::string& recording_id, const std::filesystem::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events, DirClaim claim);

// Longest import, in seconds of audio at the file's own rate.
inline constexpr std::uint64_t kMaxImportSeconds = 7200;
// Converter input block.
inline constexpr std::size_t kImportBlock = 16384;

// The lower-cased extension when it is one the import takes ("mp3", "wav", "m4a"); trailing path
// separators are ignored, so "talk.wav/" names "talk.wav".
std::optional<std::string> accepted_extension(const std::filesystem::path& source_path);

// One decoded buffer: interleaved frames of `channels` samples. `samples` stays valid until the next call.
struct DecodedBuffer {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::span<const float> samples;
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
Result<std::unique_ptr<AudioDecoder>> open_ffmpeg_decoder(const std::filesystem::path& source_path,
                                                          const std::string& extension);

// Mono samples of the file, converted to 16 kHz in blocks as they arrive.
class MonoAudio {
 public:
  static Result<MonoAudio> create(std::uint32_t rate);

  std::uint32_t rate() const { return rate_; }
  std::uint64_t input_frames() const { return input_frames_; }
  // Takes one down-mixed sample.
  Result<void> push(float sample);
  // The 16 kHz samples, exactly input_frames x 16000 / rate of them (rounded).
  Result<std::vector<float>> finish() &&;
  // Room for the output of `frames` input frames (a hint; never past the two-hour bound).
  void reserve(std::uint64_t frames);

 private:
  MonoAudio() = default;
  Result<void> process_pending();

  std::uint32_t rate_ = 0;
  std::optional<audio::SincConverter> converter_;
  std::vector<float> pending_;
  std::vector<float> output_;
  std::uint64_t input_frames_ = 0;
};

// The mean of one frame's samples: 0 when not finite, else clamped to [-1, 1].
float downmix_frame(std::span<const float> frame);

// Reads the decoder to its end: down-mix, the length limit (`max_seconds` at the file's rate) and
// the conversion to 16 kHz.
Result<std::vector<float>> decode_to_16k(AudioDecoder& decoder, std::uint64_t max_seconds = kMaxImportSeconds);

}  // namespace voxmere::meeting::import

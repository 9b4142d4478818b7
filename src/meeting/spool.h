#pragma once
// The spool of a meeting recording (60 s WAV segments per channel, 16 kHz mono 16-bit) and the audio
// files made from it: joined channel files and the mix of both channels.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "meeting/transcript.h"
#include "orvane/wav.h"
#include "protocol/error.h"
#include "util/fd_io.h"

namespace voxmere::meeting::spool {

// 60 s at 16 kHz.
inline constexpr std::size_t kSegmentSamples = 960000;
inline constexpr std::uint32_t kSampleRate = 16000;

// Clamp to [-1, 1], scale by 32767, truncate toward zero; NaN gives 0.
std::int16_t to_i16(float sample);
// value / 32768.
inline float from_i16(std::int16_t value) { return static_cast<float>(value) / 32768.0f; }

// dir/spool/<channel>/
std::filesystem::path spool_dir(const std::filesystem::path& dir, transcript::Channel channel);
// dir/spool/<channel>/{:06}.wav
std::filesystem::path segment_path(const std::filesystem::path& dir, transcript::Channel channel, std::uint32_t index);
// dir/audio/<channel>.wav
std::filesystem::path final_audio_path(const std::filesystem::path& dir, transcript::Channel channel);

class SegmentFile;

// Writes one channel's spool. Every segment on disk is a complete WAV file at every moment: the
// header's sizes are patched after each append, so a crash or an abandoned writer loses nothing that
// was written. Owned by one thread.
class SpoolWriter {
 public:
  // Creates dir/spool/<channel>/ with its parents; opens no file.
  // Error: "audioError" "Failed to create spool dir: {}".
  static Result<SpoolWriter> create(const std::filesystem::path& dir, transcript::Channel channel);

  SpoolWriter(SpoolWriter&&) noexcept;
  SpoolWriter& operator=(SpoolWriter&&) noexcept;
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;
  // Closes the open segment, ignoring failures.
  ~SpoolWriter();

  // Appends 16 kHz samples, opening and closing segments as needed. Errors: "Failed to open spool
  // segment: {}", "Spool write failed: {}", "Failed to finalize spool segment: {}".
  Result<void> write(std::span<const float> samples);
  // Completes and closes the open segment, if any; the segment is released either way.
  Result<void> close_current_segment();
  // Closes the current segment and returns every segment path in order.
  Result<std::vector<std::filesystem::path>> finish() &&;

  const std::vector<std::filesystem::path>& segments() const { return segments_; }
  std::size_t samples_in_segment() const { return samples_in_segment_; }

 private:
  SpoolWriter(std::filesystem::path dir, transcript::Channel channel);

  std::filesystem::path dir_;
  std::vector<std::filesystem::path> segments_;
  std::unique_ptr<SegmentFile> current_;
  std::size_t samples_in_segment_ = 0;
  std::uint32_t next_index_ = 0;
  transcript::Channel channel_;
};

// Joins the segments into one WAV file `out` (parents created), copying their data in large blocks.
// The file is written under a temporary name and synced before it takes its name, so `out` never
// shows a partial file; on failure nothing is left of it.
Result<void> concat_segments(std::span<const std::filesystem::path> segments, const std::filesystem::path& out);
// Every sample of the segments in order, as floats.
Result<std::vector<float>> concat_segments_to_samples(std::span<const std::filesystem::path> segments);
// A WAV file's samples as floats; unreadable sample slots read as 0.0.
Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path);
// A WAV file's samples as floats, as read_wav_samples gives them, read in steps for callers that never
// hold a whole recording.
class WavSampleStream {
 public:
  // Error: "Failed to open {}: {}".
  static Result<WavSampleStream> open(const std::filesystem::path& path);

  // Samples in the file (all channels counted).
  std::uint64_t total() const { return total_; }
  // Fills `out` with the next samples; fewer than out.size() only at the end. Slots that cannot be
  // read (deeper than 16 bits, a failed read) give 0.0, so the stream always yields total() samples.
  std::size_t read(std::span<float> out);

 private:
  enum class Kind { Int16, Int8, Float32, Zeros };
  explicit WavSampleStream(orvane::wav::WavReader reader, Kind kind);

  orvane::wav::WavReader reader_;
  Kind kind_;
  std::uint64_t total_ = 0;
  std::uint64_t given_ = 0;
  std::vector<std::int16_t> raw_;
};

// Writes dir/audio/mixed.wav from one channel's samples as they arrive: the bytes that
// write_mixed_audio(dir, samples, none) writes for the same samples, without holding them.
class MixedAudioWriter {
 public:
  // Errors: "Failed to create audio dir: {}", "Failed to create {}: {}".
  static Result<MixedAudioWriter> create(const std::filesystem::path& dir);

  // Error: "Failed to write {}: {}".
  Result<void> write(std::span<const float> samples);
  // Completes the header and flushes; returns the path. Error: "Failed to finalize {}: {}".
  Result<std::filesystem::path> finish() &&;

 private:
  MixedAudioWriter(std::filesystem::path path, orvane::wav::WavWriter writer);

  std::filesystem::path path_;
  orvane::wav::WavWriter writer_;
};

// Writes dir/audio/mixed.wav as the plain sum of the present channels; none when both are absent.
// Written, synced and named as concat_segments writes its file.
Result<std::optional<std::filesystem::path>> write_mixed_audio(const std::filesystem::path& dir,
                                                               std::optional<std::span<const float>> me,
                                                               std::optional<std::span<const float>> them);
// The same from the channel files (read as read_wav_samples reads them), a block at a time.
Result<std::optional<std::filesystem::path>> write_mixed_audio_from_files(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& me,
    const std::optional<std::filesystem::path>& them);
// The audio a stop keeps: each channel that has segments joined for dir/audio/<channel>.wav, then
// the mix of those files, all complete and synced under temporary names and none in place yet (see
// util::commit_together), in the order me, them, mixed. On an error every temporary is gone.
Result<std::vector<util::AtomicFile>> stage_kept_audio(const std::filesystem::path& dir,
                                                       std::span<const std::filesystem::path> me_segments,
                                                       std::span<const std::filesystem::path> them_segments);
// The same put in place together once all are whole; an error leaves the earlier files as they were.
// Gives the paths made: me, them, mixed.
Result<std::vector<std::filesystem::path>> write_kept_audio(const std::filesystem::path& dir,
                                                            std::span<const std::filesystem::path> me_segments,
                                                            std::span<const std::filesystem::path> them_segments);
// The *.wav files now in the channel's spool directory, sorted by path; empty when unreadable.
std::vector<std::filesystem::path> list_existing_segments(const std::filesystem::path& dir,
                                                          transcript::Channel channel);
// Removes dir/spool with everything in it; succeeds when there is none.
tl::expected<void, std::error_code> delete_spool(const std::filesystem::path& dir);

}  // namespace voxmere::meeting::spool

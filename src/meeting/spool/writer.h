#pragma once
// The spool's layer: a meeting recording's audio as 60 s WAV segments per channel, 16 kHz mono 16-bit.
// Writing the spool, and the names of its folders and segments.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "meeting/spool/held_audio.h"
#include "meeting/transcript/transcript.h"
#include "protocol/error.h"

namespace voxmere::meeting {
class FolderFd;
}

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
// was written. A write that finds no room holds what it could not write (see HeldAudio) and writes it
// first once the disk takes data again. Owned by one thread.
class SpoolWriter {
 public:
  // Creates dir/spool/<channel>/ with its parents (the spool's folders never through a link, each
  // synced into its parent when made); opens no file. `hold_limit` bounds the held audio, in samples.
  // Error: "audioError" "Failed to create spool dir: {}".
  static Result<SpoolWriter> create(const std::filesystem::path& dir, transcript::Channel channel,
                                    std::size_t hold_limit = kHeldAudioLimit);
  // The same inside the recording folder `recording` as it was opened; `dir` names it in paths.
  static Result<SpoolWriter> create(const FolderFd& recording, const std::filesystem::path& dir,
                                    transcript::Channel channel, std::size_t hold_limit = kHeldAudioLimit);

  SpoolWriter(SpoolWriter&&) noexcept;
  SpoolWriter& operator=(SpoolWriter&&) noexcept;
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;
  // Closes the open segment, ignoring failures.
  ~SpoolWriter();

  // Appends 16 kHz samples after any held ones, opening and closing segments as needed. A failure
  // for want of room holds what was not written, up to the bound, and succeeds. Errors (a failure
  // that does not pass, or the bound reached): "Failed to open spool segment: {}", "Spool write
  // failed: {}", "Failed to finalize spool segment: {}".
  Result<void> write(std::span<const float> samples);
  // Completes and closes the open segment, if any; the segment is released either way.
  Result<void> close_current_segment();
  // Writes what is held, closes the current segment and returns every segment path in order. Audio
  // still held then is lost with the writer: the write's error, saying how much.
  Result<std::vector<std::filesystem::path>> finish() &&;

  const std::vector<std::filesystem::path>& segments() const { return segments_; }
  std::size_t samples_in_segment() const { return samples_in_segment_; }
  // Samples that wait for room, and the failure they wait out.
  std::size_t held_samples() const { return held_.held(); }
  const std::optional<TranscriptionError>& hold_cause() const { return held_.cause(); }
  std::size_t hold_limit() const { return held_.limit(); }
  // Forgets the held audio (a cancelled recording keeps none of it).
  void discard_held() { held_.clear(); }
  // The spool folders this writer made (dir/spool, dir/spool/<channel>), outermost first.
  const std::vector<std::filesystem::path>& made_folders() const { return made_folders_; }

 private:
  SpoolWriter(std::filesystem::path dir, transcript::Channel channel, FolderFd folder, std::size_t hold_limit);
  // Appends without holding anything: how many samples reached the spool, and why not all.
  WriteOutcome write_through(std::span<const float> samples);

  std::filesystem::path dir_;
  // dir/spool/<channel>/, opened when the writer was made: every segment is made relative to it.
  std::unique_ptr<FolderFd> folder_;
  std::vector<std::filesystem::path> segments_;
  std::unique_ptr<SegmentFile> current_;
  std::size_t samples_in_segment_ = 0;
  std::uint32_t next_index_ = 0;
  transcript::Channel channel_;
  HeldAudio held_;
  std::vector<std::filesystem::path> made_folders_;
};

}  // namespace voxmere::meeting::spool

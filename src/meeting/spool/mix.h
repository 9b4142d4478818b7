#pragma once
// The mixed file of a recording, dir/audio/mixed.wav: the plain sum of its channels.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "protocol/error.h"

namespace voxmere::meeting {
class FolderFd;
}

namespace voxmere::meeting::spool {

// Writes dir/audio/mixed.wav from one channel's samples as they arrive: the bytes that
// write_mixed_audio(dir, samples, none) writes for the same samples, through the same writer (under a
// temporary name until finish()), without holding them.
class MixedAudioWriter {
 public:
  // In dir/audio/ (made when missing, never through a link). Errors: "Failed to create audio dir:
  // {}", "Failed to create {}: {}".
  static Result<MixedAudioWriter> create(const std::filesystem::path& dir);
  // As mixed.wav in the open folder `audio`.
  static Result<MixedAudioWriter> create(const FolderFd& audio);

  MixedAudioWriter(MixedAudioWriter&&) noexcept;
  MixedAudioWriter& operator=(MixedAudioWriter&&) noexcept;
  // Unfinished, nothing is left of the file.
  ~MixedAudioWriter();

  // Error: "Failed to write {}: {}".
  Result<void> write(std::span<const float> samples);
  // Completes the header, syncs and puts the file in place; returns the path. Error: "Failed to
  // finalize {}: {}".
  Result<std::filesystem::path> finish() &&;

 private:
  struct Output;
  explicit MixedAudioWriter(std::unique_ptr<Output> output);

  std::unique_ptr<Output> output_;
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

}  // namespace voxmere::meeting::spool

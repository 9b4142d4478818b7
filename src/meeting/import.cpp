/*
 * Imports an audio file into a recording folder: paths and extension are checked, the folder is
 * claimed, the file is decoded to 16 kHz mono, written as the folder's audio through a staging
 * folder, announced on stdout with its length, and then transcribed from disk. The claim is taken
 * by the first overload or passed in, and held as a by-value parameter until the second returns.
 */
#include "meeting/import.h"

#include <system_error>

#include <fmt/format.h>

#include "meeting/dir_claim.h"
#include "meeting/leftover_spool.h"
#include "meeting/postprocess.h"
#include "meeting/recording_dir.h"
#include "meeting/spool.h"

namespace voxmere::meeting::import {
namespace fs = std::filesystem;

namespace {

// The decoded file as 16 kHz mono samples.
Result<std::vector<float>> decode_file(const fs::path& source_path, const std::string& extension) {
  auto decoder = open_ffmpeg_decoder(source_path, extension);
  if (!decoder) return tl::make_unexpected(decoder.error());
  // decode_to_16k runs with its default length limit, kMaxImportSeconds.
  return decode_to_16k(**decoder);
}

// Writes the mixed file in a staging folder and moves its audio folder into `dir` in one rename, so
// `dir` never holds half an import. The staging folder is gone afterwards in every case.
Result<void> save_audio(const fs::path& dir, std::span<const float> samples) {
  const fs::path staging = dir / "import-audio";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return tl::make_unexpected(TranscriptionError::audio(ec.message()));
  Result<void> saved;
  if (auto mixed = spool::write_mixed_audio(staging, samples, std::nullopt); !mixed) {
    saved = tl::make_unexpected(mixed.error());
  } else {
    // The whole audio folder moves in one rename, so `dir` gets either no audio folder or a
    // complete one; a non-empty `dir/audio` already there makes the rename fail and its error is
    // returned.
    fs::rename(staging / "audio", dir / "audio", ec);
    if (ec) {
      saved = tl::make_unexpected(
          TranscriptionError::audio(fmt::format("Could not save imported audio: {}", ec.message())));
    }
  }
  // Errors removing the staging folder are ignored; the error from writing or renaming, if any, is
  // what returns.
  fs::remove_all(staging, ec);
  return saved;
}

}  // namespace

Result<ImportResult> import_recording(const fs::path& source_path, const fs::path& dir,
                                      const std::string& recording_id, const fs::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events) {
  if (auto source = checked_path_field("sourcePath", source_path.native(), TranscriptionError::audio); !source) {
    return tl::make_unexpected(source.error());
  }
  if (auto checked = check_recording_dir(dir, TranscriptionError::audio); !checked) {
    return tl::make_unexpected(checked.error());
  }
  const auto extension = accepted_extension(source_path);
  if (!extension) return tl::make_unexpected(TranscriptionError::audio("Choose an MP3, WAV or M4A audio file"));
  // Claimed only after every check, so a refused request never holds the folder; a folder claimed
  // elsewhere comes back as acquire's error.
  auto claim = DirClaim::acquire(dir);
  if (!claim) return tl::make_unexpected(claim.error());
  return import_recording(source_path, dir, recording_id, model_dir, model, events, std::move(*claim));
}

Result<ImportResult> import_recording(const fs::path& source_path, const fs::path& dir,
                                      const std::string& recording_id, const fs::path& model_dir,
                                      models::ModelId model, const protocol::EventSender& events,
                                      [[maybe_unused]] DirClaim claim /* held until the import returns */) {
  const auto extension = accepted_extension(source_path);
  if (!extension) return tl::make_unexpected(TranscriptionError::audio("Choose an MP3, WAV or M4A audio file"));
  // Leftover spool in the folder refuses the import before anything is decoded or written.
  if (auto clean = recovery::refuse_unrecovered_spool(dir); !clean) return tl::make_unexpected(clean.error());

  std::uint64_t duration_ms = 0;
  {
    auto samples = decode_file(source_path, *extension);
    if (!samples) return tl::make_unexpected(samples.error());
    if (auto saved = save_audio(dir, *samples); !saved) return tl::make_unexpected(saved.error());
    // Example: 48,000 samples give 48000 × 1000 / 16000 = 3000 ms; multiplying first keeps integer
    // division from dropping whole seconds' fractions.
    duration_ms = static_cast<std::uint64_t>(samples->size()) * 1000 / 16000;
  }  // the samples are on disk now; the transcription reads them back from there

  protocol::write_stdout(protocol::to_line(protocol::Json{
      {"durationMs", duration_ms}, {"event", "meeting-audio-import-prepared"}, {"recordingId", recording_id}}));

  // Runs under the claim still held here; its transcript path and emptiness are returned together
  // with the duration.
  auto transcribed = postprocess::retranscribe_claimed(dir, recording_id, model_dir, model, events);
  if (!transcribed) return tl::make_unexpected(transcribed.error());
  return ImportResult{transcribed->transcript_path, transcribed->transcript_empty, duration_ms};
}

}  // namespace voxmere::meeting::import

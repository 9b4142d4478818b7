#pragma once
// After a meeting stop could not finish a channel: keep what the spool holds as audio files.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "meeting/transcript/transcript.h"

namespace voxmere::meeting {
class FolderFd;
}

namespace voxmere::meeting::recovery {

// What a salvage left in the recording directory.
struct SalvageResult {
  // The audio files made, in the order audio/me.wav, audio/them.wav, audio/mixed.wav.
  std::vector<std::filesystem::path> audio_paths;
  // Some file could not be made, so the spool was left where it is: it is then the only whole copy
  // of the recording's audio (every segment stays a valid WAV file).
  bool spool_kept = false;
  // A sentence for every segment skipped (no audio) or set aside (unreadable), naming it.
  std::vector<std::string> segment_notes;
};

// Joins the spool into the channel and mixed audio files when the recording keeps its audio. The
// spool is deleted only when every file it should give is complete and on disk; otherwise it stays.
// A recording that does not keep its audio keeps its spool too when it holds any: what a channel
// spooled before it ended may be in no transcript line, and a recovery can still transcribe it.
// Never fails; problems are logged. First sets `abort_flags`, those of the pipelines that failed to
// finish, so that a pipeline still running stops transcribing and leaves the spool on disk alone as
// soon as it can. Everything goes through the open recording folder `root`.
SalvageResult handle_finalize_error(const FolderFd& root, bool keep_audio,
                                    std::span<const std::shared_ptr<std::atomic<bool>>> abort_flags = {});
// The same in `dir` opened now.
SalvageResult handle_finalize_error(const std::filesystem::path& dir, bool keep_audio,
                                    std::span<const std::shared_ptr<std::atomic<bool>>> abort_flags = {});

// Both channels' segments on disk into me.wav, them.wav and mixed.wav, put in place together once all
// are whole; leaves the spool alone. They go to audio/ when it holds none of those files; otherwise
// they belong to a later take than the audio there, which they never replace: they go to a fresh
// folder audio/recovered-take-<n>/ beside it, unless they are byte for byte the files in audio/ (the
// spool of the take whose audio is in place), when nothing new is written. Every segment that holds
// audio is joined in order; ones without audio are skipped; unreadable ones are moved to
// unreadable_segments_dir/<channel>/, so they no longer count as spool and are never deleted with it.
// Each skipped or moved segment is logged and described in the result's notes. `spool_kept` of the
// result tells whether a file that should exist could not be made.
SalvageResult salvage_audio_on_finalize_error(const FolderFd& root);
SalvageResult salvage_audio_on_finalize_error(const std::filesystem::path& dir);
// The name of the folders in audio/ that hold a recovered later take, before its number.
inline constexpr const char* kRecoveredTakePrefix = "recovered-take-";
// dir/spool-unreadable: where a salvage keeps the segments it could not read.
std::filesystem::path unreadable_segments_dir(const std::filesystem::path& dir);

// The words an error gains when the audio could not be made into files: where the spool is.
std::string kept_spool_note(const std::filesystem::path& dir);

}  // namespace voxmere::meeting::recovery

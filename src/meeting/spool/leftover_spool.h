#pragma once
// A spool that no running recording writes: left by a service that ended in the middle of a meeting,
// by a stop that failed after its pipelines finished, or by a deferred pass that failed. Its segments
// are then the only complete copy of that recording's audio, so nothing may write over them, and a
// re-transcription turns them into the folder's audio files first.

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/error.h"

namespace voxmere::meeting {
class FolderFd;
}

namespace voxmere::meeting::recovery {

// Whether `dir` holds spool segments of either channel. Only meaningful while no recording of this
// service holds the folder's claim (a running one has its own segments there).
bool holds_unrecovered_spool(const FolderFd& root);
bool holds_unrecovered_spool(const std::filesystem::path& dir);

// For a new recording or an import into `dir`: "busy", naming the unrecovered recording, when the
// folder holds one.
Result<void> refuse_unrecovered_spool(const std::filesystem::path& dir);
// The same through the open folder `root` of `dir`.
Result<void> refuse_unrecovered_spool(const FolderFd& root, const std::filesystem::path& dir);

// For a re-transcription holding the folder's claim: joins a spool left in the folder into the channel
// and mixed audio files with the salvage a failed stop uses (which removes the spool once they are
// made): into audio/, so that the transcription reads them, or, when audio/ holds an earlier take's
// files, beside them in audio/recovered-take-<n>/ (see salvage_audio_on_finalize_error), leaving the
// earlier take as it is. Nothing to do without a spool. Gives a sentence for every segment skipped or
// set aside. Error ("audioError", naming those segments too) when the salvage left the segments in
// place or made no audio file. `audio_paths`, when given, receives the audio files the recovered take
// has now (me, them, mixed, those there are). With `keep_spool` the spool stays, for the caller to
// delete once it has made the take's transcript; a second recovery of it then finds its files made.
Result<std::vector<std::string>> recover_unrecovered_spool(const FolderFd& root,
                                                           std::vector<std::filesystem::path>* audio_paths = nullptr,
                                                           bool keep_spool = false);
Result<std::vector<std::string>> recover_unrecovered_spool(const std::filesystem::path& dir);

}  // namespace voxmere::meeting::recovery

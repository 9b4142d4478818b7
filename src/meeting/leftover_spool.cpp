/*
 * Detects spool segments left in a recording folder, and either refuses to work in such a folder
 * or salvages them into audio files through handle_finalize_error.
 */
#include "meeting/leftover_spool.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "meeting/recovery.h"
#include "meeting/spool.h"
#include "meeting/transcript.h"
#include "util/log.h"

namespace voxmere::meeting::recovery {
namespace fs = std::filesystem;
using transcript::Channel;

namespace {

// Checks both channels' final audio paths and audio/mixed.wav. The error_code overload makes an
// unreadable path count as absent instead of throwing.
bool any_audio_file(const fs::path& dir) {
  std::error_code ec;
  for (const fs::path& file : {spool::final_audio_path(dir, Channel::Me), spool::final_audio_path(dir, Channel::Them),
                               dir / "audio" / "mixed.wav"}) {
    if (fs::is_regular_file(file, ec)) return true;
  }
  return false;
}

}  // namespace

// Segments of either channel are enough for the spool to count.
bool holds_unrecovered_spool(const fs::path& dir) {
  return !spool::list_existing_segments(dir, Channel::Me).empty() ||
         !spool::list_existing_segments(dir, Channel::Them).empty();
}

Result<void> refuse_unrecovered_spool(const fs::path& dir) {
  if (!holds_unrecovered_spool(dir)) return {};
  return tl::make_unexpected(TranscriptionError::busy(
      fmt::format("{} holds an unrecovered recording in {}; retranscribe it to recover its audio, or record into "
                  "another folder",
                  dir.string(), (dir / "spool").string())));
}

Result<std::vector<std::string>> recover_unrecovered_spool(const fs::path& dir) {
  if (!holds_unrecovered_spool(dir)) return std::vector<std::string>{};
  log_speech("recovering the recording spooled in {}", (dir / "spool").string());
  // The spool is the newest audio of the folder (a finished stop removes it, and nothing records or
  // imports into the folder while it is there), so its files replace any older ones.
  SalvageResult salvaged = handle_finalize_error(dir, true);
  std::string segments;
  // Each note gets a "; " prefix so that the list can be appended to a message, for example "; a;
  // b".
  for (const std::string& note : salvaged.segment_notes) segments += fmt::format("; {}", note);
  // Segments still present after the salvage mean that it failed, even if it made some files.
  if (holds_unrecovered_spool(dir)) {
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Could not recover the recording spooled in {}; its segments stay there (see the log){}",
                    (dir / "spool").string(), segments)));
  }
  // The spool is gone, but no audio file came out of it.
  if (!any_audio_file(dir)) {
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Could not recover the recording spooled in {}: no audio file was made (see the log){}",
                    (dir / "spool").string(), segments)));
  }
  // On success the salvage notes go back to the caller.
  return std::move(salvaged.segment_notes);
}

}  // namespace voxmere::meeting::recovery

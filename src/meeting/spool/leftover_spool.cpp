/*
 * Finds, refuses and recovers a spool left in a recording folder. Each path overload opens the
 * folder and defers to its FolderFd twin. A folder that cannot be opened counts as holding no
 * spool, so refusal passes and recovery returns no notes. Recovery runs one of two salvage
 * routines, chosen by keep_spool, and judges the result by whether the spool is still there and
 * whether any audio file came out.
 */
#include "meeting/spool/leftover_spool.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "meeting/folder/folder_fd.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/recovery.h"
#include "meeting/transcript/transcript.h"
#include "util/log.h"

namespace voxmere::meeting::recovery {
namespace fs = std::filesystem;
using transcript::Channel;

// One listed segment in either channel is enough; a spool folder without segments counts as none.
bool holds_unrecovered_spool(const FolderFd& root) {
  return !spool::list_existing_segments(root, Channel::Me).empty() ||
         !spool::list_existing_segments(root, Channel::Them).empty();
}

bool holds_unrecovered_spool(const fs::path& dir) {
  auto root = FolderFd::open(dir);
  return root && holds_unrecovered_spool(*root);
}

Result<void> refuse_unrecovered_spool(const fs::path& dir) {
  auto root = FolderFd::open(dir);
  if (!root) return {};
  return refuse_unrecovered_spool(*root, dir);
}

Result<void> refuse_unrecovered_spool(const FolderFd& root, const fs::path& dir) {
  if (!holds_unrecovered_spool(root)) return {};
  return tl::make_unexpected(TranscriptionError::busy(
      fmt::format("{} holds an unrecovered recording in {}; retranscribe it to recover its audio, or record into "
                  "another folder",
                  dir.string(), (dir / "spool").string())));
}

Result<std::vector<std::string>> recover_unrecovered_spool(const FolderFd& root, std::vector<fs::path>* audio_paths,
                                                           bool keep_spool) {
  // Without a spool there is nothing to join: the note list is empty and audio_paths is left as it
  // was.
  if (!holds_unrecovered_spool(root)) return std::vector<std::string>{};
  const fs::path& dir = root.path();
  log_speech("recovering the recording spooled in {}", (dir / "spool").string());
  // The spool is the newest audio of the folder (a finished stop removes it, and nothing records or
  // imports into the folder while it is there); the salvage never lets it replace an earlier take's
  // audio files.
  SalvageResult salvaged = keep_spool ? salvage_audio_on_finalize_error(root) : handle_finalize_error(root, true);
  std::string segments;
  // Each note gets a leading "; " so the list can trail the error sentence; for example, notes a
  // and b give "; a; b".
  for (const std::string& note : salvaged.segment_notes) segments += fmt::format("; {}", note);
  // With keep_spool the spool stays by design, so failure is read from the salvage's own
  // spool_kept flag; otherwise any segment still listed shows that the salvage did not finish.
  if (keep_spool ? salvaged.spool_kept : holds_unrecovered_spool(root)) {
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Could not recover the recording spooled in {}; its segments stay there (see the log){}",
                    (dir / "spool").string(), segments)));
  }
  if (salvaged.audio_paths.empty()) {
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Could not recover the recording spooled in {}: no audio file was made (see the log){}",
                    (dir / "spool").string(), segments)));
  }
  if (audio_paths) *audio_paths = salvaged.audio_paths;
  return std::move(salvaged.segment_notes);
}

Result<std::vector<std::string>> recover_unrecovered_spool(const fs::path& dir) {
  auto root = FolderFd::open(dir);
  if (!root) return std::vector<std::string>{};
  return recover_unrecovered_spool(*root);
}

}  // namespace voxmere::meeting::recovery

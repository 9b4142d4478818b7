#include "meeting/recovery.h"

#include <fmt/format.h>

#include "meeting/spool.h"
#include "orvane/wav.h"
#include "util/log.h"

namespace voxmere::meeting::recovery {
using transcript::Channel;
namespace fs = std::filesystem;

std::optional<fs::path> salvage_channel(const fs::path& dir, Channel channel, bool* failed) {
  if (failed) *failed = false;
  const auto segments = spool::list_existing_segments(dir, channel);
  if (segments.empty()) return std::nullopt;
  const auto out = spool::final_audio_path(dir, channel);
  if (auto joined = spool::concat_segments(segments, out); !joined) {
    log_speech("salvage: failed to concat {} spool segments into {}: {}", transcript::channel_label(channel),
               out.string(), joined.error().message);
    if (failed) *failed = true;
    return std::nullopt;
  }
  // The mix reads the file again block by block; a file that cannot even be opened is left out.
  if (auto reader = orvane::wav::WavReader::open(out); !reader) {
    log_speech("salvage: wrote {} but failed to read it back: Failed to open {}: {}", out.string(), out.string(),
               reader.error());
    if (failed) *failed = true;
    return std::nullopt;
  }
  return out;
}

SalvageResult salvage_audio_on_finalize_error(const fs::path& dir) {
  SalvageResult result;
  bool me_failed = false, them_failed = false;
  const auto me = salvage_channel(dir, Channel::Me, &me_failed);
  const auto them = salvage_channel(dir, Channel::Them, &them_failed);
  if (me) result.audio_paths.push_back(*me);
  if (them) result.audio_paths.push_back(*them);
  result.spool_kept = me_failed || them_failed;
  auto mixed = spool::write_mixed_audio_from_files(dir, me, them);
  if (!mixed) {
    log_speech("salvage: failed to write mixed audio: {}", mixed.error().message);
    result.spool_kept = true;
  } else if (*mixed) {
    result.audio_paths.push_back(**mixed);
  }
  return result;
}

SalvageResult handle_finalize_error(const fs::path& dir, bool keep_audio,
                                    std::span<const std::shared_ptr<std::atomic<bool>>> abort_flags) {
  for (const auto& flag : abort_flags) {
    if (flag) flag->store(true);
  }
  SalvageResult result;
  if (keep_audio) result = salvage_audio_on_finalize_error(dir);
  if (result.spool_kept) {
    log_speech("salvage: keeping the spool at {}: its audio could not all be saved", (dir / "spool").string());
  } else {
    (void)spool::delete_spool(dir);
  }
  return result;
}

std::string kept_spool_note(const fs::path& dir) {
  return fmt::format("; the recorded audio is kept in {}", (dir / "spool").string());
}

}  // namespace voxmere::meeting::recovery

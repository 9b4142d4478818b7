/*
 * Salvages a meeting's spool after a stop could not finish a channel. handle_finalize_error first
 * raises the abort flags of the failed pipelines. When audio is kept,
 * salvage_audio_on_finalize_error then joins each channel's leftover segments into its audio file
 * through salvage_channel and mixes the two. The spool is deleted only when none of that went
 * wrong. Segments that cannot be read are moved to spool-unreadable rather than deleted, and each
 * step's trouble is logged and recorded in the SalvageResult instead of failing the caller.
 */
#include "meeting/recovery.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include <fmt/format.h>

#include "meeting/spool.h"
#include "orvane/wav.h"
#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting::recovery {
using transcript::Channel;
namespace fs = std::filesystem;

namespace {

// Moves an unreadable segment out of the spool to <dir>/spool-unreadable/<channel>/, under its own
// name or, when an earlier one holds it, with a number added. Gives where it went.
std::optional<fs::path> set_aside(const fs::path& dir, Channel channel, const fs::path& segment, std::string* error) {
  // Created on demand; if this fails, the segment stays in the spool and the reason goes to
  // *error.
  const fs::path folder = unreadable_segments_dir(dir) / std::string(transcript::channel_name(channel));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    *error = ec.message();
    return std::nullopt;
  }
  // RENAME_NOREPLACE makes an existing name fail with EEXIST instead of being overwritten, so the
  // loop tries the plain name, then stem-1, stem-2 and so on: with 000003.wav taken the segment
  // becomes 000003-1.wav. Any other error ends the search at once, and after 1000 tries it gives
  // up.
  for (int n = 0; n < 1000; ++n) {
    fs::path to = folder / segment.filename();
    if (n > 0) to = folder / fmt::format("{}-{}{}", segment.stem().string(), n, segment.extension().string());
    if (::renameat2(AT_FDCWD, segment.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) {
      *error = util::os_error_text(errno);
      return std::nullopt;
    }
  }
  *error = "no free name";
  return std::nullopt;
}

}  // namespace

fs::path unreadable_segments_dir(const fs::path& dir) { return dir / "spool-unreadable"; }

std::optional<fs::path> salvage_channel(const fs::path& dir, Channel channel, bool* failed,
                                        std::vector<std::string>* notes) {
  // *failed is reset first, so every return below that does not set it reports success.
  if (failed) *failed = false;
  const auto segments = spool::list_existing_segments(dir, channel);
  // An empty or missing spool folder makes no file and does not count as a failure.
  if (segments.empty()) return std::nullopt;
  const auto out = spool::final_audio_path(dir, channel);
  auto joined = spool::join_leftover_segments(segments, out);
  if (!joined) {
    log_speech("salvage: failed to concat {} spool segments into {}: {}", transcript::channel_label(channel),
               out.string(), joined.error().message);
    if (failed) *failed = true;
    return std::nullopt;
  }
  // Only NoAudio and Unreadable outcomes produce a note; every other kind is passed over. A
  // segment that cannot be moved aside sets *failed, so the caller keeps the whole spool and that
  // segment is not lost.
  for (const spool::SegmentOutcome& segment : joined->segments) {
    std::string note;
    if (segment.kind == spool::SegmentOutcome::Kind::NoAudio) {
      note = fmt::format("{}: {}; skipped", segment.path.string(), segment.reason);
    } else if (segment.kind == spool::SegmentOutcome::Kind::Unreadable) {
      // Never deleted: what could not be read now may be read by other means later.
      const std::string what = segment.samples > 0 ? fmt::format("{}; joined with silence where unreadable",
                                                                 segment.reason)
                                                   : fmt::format("{}; left out", segment.reason);
      std::string error;
      if (auto moved = set_aside(dir, channel, segment.path, &error)) {
        note = fmt::format("{}: {}; kept as {}", segment.path.string(), what, moved->string());
      } else {
        note = fmt::format("{}: {}; could not be moved aside ({}), so the spool stays", segment.path.string(), what,
                           error);
        if (failed) *failed = true;
      }
    } else {
      continue;
    }
    log_speech("salvage: spool segment {}", note);
    if (notes) notes->push_back(std::move(note));
  }
  // Notes were recorded even when no file was made, for example when every segment was skipped.
  if (!joined->made) return std::nullopt;
  // The mix reads the file again block by block; a file that cannot even be opened is left out.
  if (auto reader = orvane::wav::WavReader::open(out); !reader) {
    log_speech("salvage: wrote {} but failed to read it back: Failed to open {}: {}", out.string(), out.string(),
               reader.error());
    if (failed) *failed = true;
    return std::nullopt;
  }
  return out;
}

// Both channels are tried even when the first fails. audio_paths lists me, them and mixed in that
// order, each only if it was made. The mix is built from whichever channel files exist, and a
// failed mix also keeps the spool.
SalvageResult salvage_audio_on_finalize_error(const fs::path& dir) {
  SalvageResult result;
  bool me_failed = false, them_failed = false;
  const auto me = salvage_channel(dir, Channel::Me, &me_failed, &result.segment_notes);
  const auto them = salvage_channel(dir, Channel::Them, &them_failed, &result.segment_notes);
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
  // Flags are raised before the spool is read, so a pipeline still running lets go of it first;
  // null flags are skipped.
  for (const auto& flag : abort_flags) {
    if (flag) flag->store(true);
  }
  SalvageResult result;
  // Without keep_audio nothing is salvaged and the result stays as constructed. The delete's own
  // error is ignored.
  if (keep_audio) result = salvage_audio_on_finalize_error(dir);
  if (result.spool_kept) {
    log_speech("salvage: keeping the spool at {}: its audio could not all be saved", (dir / "spool").string());
  } else {
    (void)spool::delete_spool(dir);
  }
  return result;
}

// Starts with "; " so it can be appended to an error message.
std::string kept_spool_note(const fs::path& dir) {
  return fmt::format("; the recorded audio is kept in {}", (dir / "spool").string());
}

}  // namespace voxmere::meeting::recovery

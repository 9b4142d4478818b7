#pragma once
// The channel files made from the spool: segments joined, a leftover spool joined, and the audio a
// stop keeps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/error.h"
#include "util/fd_io.h"

namespace voxmere::meeting {
class FolderFd;
}

namespace voxmere::meeting::spool {

// Joins the segments into one WAV file `out` (parents created), copying their data in large blocks.
// The file is written under a temporary name and synced before it takes its name, so `out` never
// shows a partial file; on failure nothing is left of it.
Result<void> concat_segments(std::span<const std::filesystem::path> segments, const std::filesystem::path& out);
// What a join of leftover segments did with one of them.
struct SegmentOutcome {
  enum class Kind {
    Joined,      // every sample is in the output
    NoAudio,     // 0 bytes, or a header alone: skipped
    Unreadable,  // could not be opened (left out), or some slots not read (joined with silence there)
  };
  std::filesystem::path path;
  Kind kind;
  std::string reason;         // for NoAudio and Unreadable
  std::uint64_t samples = 0;  // samples it gave the output
};
struct LeftoverJoin {
  bool made = false;  // `out` was written: some segment held audio
  std::vector<SegmentOutcome> segments;
  // stage_leftover_segments only: the joined file, sealed and not yet in place.
  std::optional<util::AtomicFile> staged;
};
// Joins a spool that no recording finished into `out`, written as concat_segments writes it: every
// segment that holds audio in order, each for all the data its file holds (its header's sizes may lag
// behind). Segments without audio are skipped, ones that cannot be opened left out; `out` is made only
// when some segment holds audio. Fails only on the output.
Result<LeftoverJoin> join_leftover_segments(std::span<const std::filesystem::path> segments,
                                            const std::filesystem::path& out);
// The same as `name` in the open folder `folder`, the segments read through `root` when given, left
// sealed under its temporary name in `staged` (see util::commit_together).
Result<LeftoverJoin> stage_leftover_segments(std::span<const std::filesystem::path> segments, const FolderFd& folder,
                                             const std::string& name, const FolderFd* root);
// The audio a stop keeps: each channel that has segments joined for dir/audio/<channel>.wav, then
// the mix of those files, all complete and synced under temporary names and none in place yet (see
// util::commit_together), in the order me, them, mixed. On an error every temporary is gone.
Result<std::vector<util::AtomicFile>> stage_kept_audio(const std::filesystem::path& dir,
                                                       std::span<const std::filesystem::path> me_segments,
                                                       std::span<const std::filesystem::path> them_segments);
// The same in the open recording folder `root`: audio/ is made (or opened) there, never through a
// link, and the segments are read through it.
Result<std::vector<util::AtomicFile>> stage_kept_audio(const FolderFd& root,
                                                       std::span<const std::filesystem::path> me_segments,
                                                       std::span<const std::filesystem::path> them_segments);
// The same put in place together once all are whole; an error leaves the earlier files as they were.
// Gives the paths made: me, them, mixed.
Result<std::vector<std::filesystem::path>> write_kept_audio(const std::filesystem::path& dir,
                                                            std::span<const std::filesystem::path> me_segments,
                                                            std::span<const std::filesystem::path> them_segments);

}  // namespace voxmere::meeting::spool

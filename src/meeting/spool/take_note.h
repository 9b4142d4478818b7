#pragma once
// What a take's spool says about the take beside its audio, for a recovery after the process ended:
// where its lines begin in transcript.jsonl (everything before is another take's or the user's, and
// stays byte for byte), and whether its transcript was already written whole (a deferred pass that
// ended before it could delete the spool), so that the recovery keeps what it wrote.

#include <cstdint>
#include <optional>

#include "meeting/folder/folder_fd.h"

namespace voxmere::meeting::spool {

// spool/<name>: removed with the spool.
inline constexpr const char* kTakeNoteFile = "take";

struct TakeNote {
  std::uint64_t transcript_start = 0;  // transcript.jsonl's length when the take began
  bool transcribed = false;            // its lines in transcript.jsonl are complete
};

// Writes the note into the spool folder `spool` (replacing one there), synced.
FolderResult<void> write_take_note(const FolderFd& spool, const TakeNote& note);
// The note of the spool in the recording folder `root`; none when there is none or it does not read.
std::optional<TakeNote> read_take_note(const FolderFd& root);

}  // namespace voxmere::meeting::spool

/*
 * Stores a take's note in the spool folder as two text lines, the transcript start and a 0 or 1
 * flag, and parses them back; a missing spool or note, an empty note or text that does not match
 * both fields gives no note.
 */
#include "meeting/spool/take_note.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace voxmere::meeting::spool {

FolderResult<void> write_take_note(const FolderFd& spool, const TakeNote& note) {
  return spool.write_file(kTakeNoteFile, fmt::format("transcript-start {}\ntranscribed {}\n", note.transcript_start,
                                                     note.transcribed ? 1 : 0));
}

std::optional<TakeNote> read_take_note(const FolderFd& root) {
  auto spool = root.sub("spool", FolderFd::Make::No);
  if (!spool) return std::nullopt;
  const auto text = spool->read_head(kTakeNoteFile, 255);
  if (!text || text->empty()) return std::nullopt;
  unsigned long long start = 0;
  int transcribed = 0;
  // Any flag other than 1 reads as not transcribed.
  if (std::sscanf(text->c_str(), "transcript-start %llu\ntranscribed %d\n", &start, &transcribed) != 2) return std::nullopt;
  return TakeNote{start, transcribed == 1};
}

}  // namespace voxmere::meeting::spool

#pragma once
// The note a change of several files in a recording folder keeps in that folder while it runs (a
// take's commit, a recovery's join, an import's publish, a transcript rewrite): written and synced
// before its first rename and removed after its last, naming each target, the copy of its earlier
// file kept aside and its new file. A process that ends in between (a kill, a power cut, the second
// signal) leaves the note, and the next operation on the folder undoes the change from it before
// anything else, so the folder never keeps a mix of an earlier and a new set of files. Undoing is the
// way back that always exists: the new files come from something that stays until the change is
// complete (a spool, an imported file, audio to transcribe again), while the earlier files exist only
// as the copies the note names.

#include <span>
#include <string>
#include <vector>

#include "meeting/folder/folder_fd.h"
#include "util/fd_io.h"

namespace voxmere::meeting {

// The note's name in the recording folder.
inline constexpr const char* kChangeRecordFile = ".voxmere-change";

// A util::CommitRecord that keeps its note in the recording folder `root`; every file of the commit
// lies below `root`.
class FolderChangeRecord final : public util::CommitRecord {
 public:
  explicit FolderChangeRecord(const FolderFd& root) : root_(root) {}
  int planned(std::span<const util::PlannedReplacement> plan) override;
  int ended() override;

 private:
  const FolderFd& root_;
};

// commit_together with its note in `root`.
tl::expected<void, util::CommitFailure> commit_in_folder(const FolderFd& root, std::span<util::AtomicFile> files);

// Undoes the change an ended process left noted in `root`: every earlier file is put back from its
// copy, every new file that took a target that had none is removed, every new file not yet in place
// is removed, and then the note. Returns the entries (relative to `root`) that the note still needs
// because some step failed; the note then stays for the next try and none of them may be cleared.
std::vector<std::string> finish_interrupted_change(const FolderFd& root);

// The words a failed commit's error gains when it could not put the folder back: where each earlier
// file is. Empty when everything was put back.
std::string stranded_note(const util::CommitFailure& failure);

}  // namespace voxmere::meeting

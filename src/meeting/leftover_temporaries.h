#pragma once
// Temporary files that a replacement of this service leaves beside its target while it writes
// (`<name>.tmp-<pid>-<n>`, see util::AtomicFile): a process that ended in the middle of one leaves
// its temporary behind for good, so the next operation on the folder clears them.

#include <filesystem>

namespace voxmere::meeting {

// Removes from `dir` the temporaries of the files the service replaces there (transcript.jsonl,
// transcript.md, audio/me.wav, audio/them.wav, audio/mixed.wav, import-audio/audio/mixed.wav) whose
// process is gone. A live process's temporaries, other names and anything that is not a plain file
// stay. Called by an operation that holds the folder's claim.
void remove_leftover_temporaries(const std::filesystem::path& dir);

}  // namespace voxmere::meeting

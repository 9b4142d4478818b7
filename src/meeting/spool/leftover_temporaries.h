#pragma once
// Clearing a recording folder of the temporaries that ended processes left there (their names: see
// meeting/folder/temporary_name.h).

#include <filesystem>

namespace voxmere::meeting {

class FolderFd;

// Removes from the recording folder the temporaries of the files the service replaces there
// (transcript.jsonl, transcript.md, audio/me.wav, audio/them.wav, audio/mixed.wav,
// import-audio/audio/mixed.wav, and the spool's segments) whose process is gone, and finishes the
// deletion of a spool that such a process had set aside (see spool::delete_spool). A live process's
// temporaries, other names and anything that is not a plain file stay. Called by an operation that
// holds the folder's claim, through the folder it opened.
void remove_leftover_temporaries(const FolderFd& folder);
// The same for `dir` opened now.
void remove_leftover_temporaries(const std::filesystem::path& dir);

}  // namespace voxmere::meeting

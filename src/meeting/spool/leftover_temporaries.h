#pragma once
// Temporary files that a replacement of this service leaves beside its target while it writes
// (`<name>.tmp-<pid>-<n>`, see util::AtomicFile; a spool segment and a spool being deleted are named
// the same way): a process that ended in the middle of one leaves its temporary behind for good, so
// the next operation on the folder clears them. Only a name that says which process wrote it, and
// whose process is gone, is ever taken for a leftover: a user's `notes.tmp` or `000000.wav.tmp` stays.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voxmere::meeting {

class FolderFd;

// `entry` read as `<target>.tmp-<pid>-<n>`.
struct TemporaryName {
  std::string_view target;
  pid_t writer = 0;
};
std::optional<TemporaryName> parse_temporary_name(std::string_view entry);
// Whether `pid` is not this process and no process has that id.
bool writer_gone(pid_t pid);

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

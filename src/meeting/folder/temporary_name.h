#pragma once
// Temporary files that a replacement of this service leaves beside its target while it writes
// (`<name>.tmp-<pid>-<n>`, see util::AtomicFile; a spool segment and a spool being deleted are named
// the same way): a process that ended in the middle of one leaves its temporary behind for good, so
// the next operation on the folder clears them. Only a name that says which process wrote it, and
// whose process is gone, is ever taken for a leftover: a user's `notes.tmp` or `000000.wav.tmp` stays.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace voxmere::meeting {

// `entry` read as `<target>.tmp-<pid>-<n>`.
struct TemporaryName {
  std::string_view target;
  pid_t writer = 0;
};
std::optional<TemporaryName> parse_temporary_name(std::string_view entry);
// Whether `pid` is not this process and no process has that id.
bool writer_gone(pid_t pid);

}  // namespace voxmere::meeting

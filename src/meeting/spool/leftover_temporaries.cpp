#include "meeting/spool/leftover_temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "meeting/folder/folder_fd.h"
#include "meeting/folder/temporary_name.h"
#include "meeting/spool/deletion.h"
#include "meeting/spool/reader.h"
#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting {
namespace fs = std::filesystem;

namespace {

struct ReplacedFiles {
  const char* folder;  // relative to the recording folder
  std::initializer_list<const char*> names;  // empty: spool segments
};

const ReplacedFiles kReplaced[] = {
    {".", {"transcript.jsonl", "transcript.md"}},
    {"audio", {"me.wav", "them.wav", "mixed.wav"}},
    {"import-audio/audio", {"mixed.wav"}},
    {"spool/me", {}},
    {"spool/them", {}},
};

bool regular_at(const FolderFd& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void remove_leftover_temporaries(const FolderFd& root) {
  auto clear = [](const FolderFd& at, const ReplacedFiles& replaced) {
    for (const std::string& entry : at.entries()) {
      const auto temporary = parse_temporary_name(entry);
      if (!temporary || !writer_gone(temporary->writer)) continue;
      bool ours = replaced.names.size() == 0 && spool::is_segment_name(temporary->target);
      for (const char* name : replaced.names) ours = ours || temporary->target == name;
      if (!ours || !regular_at(at, entry)) continue;
      if (auto removed = at.remove_file(entry); removed) {
        log_speech("removed {}, left by process {} which is gone", (at.path() / entry).string(), temporary->writer);
      } else {
        log_speech("could not remove {}: {}", (at.path() / entry).string(), removed.error().text());
      }
    }
  };
  for (const ReplacedFiles& replaced : kReplaced) {
    if (std::string_view(replaced.folder) == ".") {
      clear(root, replaced);
      continue;
    }
    // A folder reached through a link is none of the recording's.
    if (auto folder = root.descend(replaced.folder, FolderFd::Make::No)) clear(*folder, replaced);
  }
  // A spool set aside for deletion by a process that ended before it was gone.
  for (const std::string& entry : root.entries()) {
    const auto temporary = parse_temporary_name(entry);
    if (!temporary || temporary->target != "spool" || !writer_gone(temporary->writer)) continue;
    log_speech("finishing the deletion of {}, left by process {} which is gone", (root.path() / entry).string(),
               temporary->writer);
    spool::finish_spool_deletion(root, entry);
  }
}

void remove_leftover_temporaries(const fs::path& dir) {
  if (auto root = FolderFd::open(dir)) remove_leftover_temporaries(*root);
}

}  // namespace voxmere::meeting

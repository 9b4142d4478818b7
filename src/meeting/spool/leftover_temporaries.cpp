#include "meeting/spool/leftover_temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "meeting/folder/change_record.h"
#include "meeting/folder/folder_fd.h"
#include "meeting/folder/temporary_name.h"
#include "meeting/spool/deletion.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/recovery.h"
#include "meeting/spool/take_note.h"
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
    {".", {"transcript.jsonl", "transcript.md", kChangeRecordFile}},
    {"audio", {"me.wav", "them.wav", "mixed.wav"}},
    {"import-audio/audio", {"mixed.wav"}},
    {"spool", {spool::kTakeNoteFile}},
    {"spool/me", {}},
    {"spool/them", {}},
};

bool regular_at(const FolderFd& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void remove_leftover_temporaries(const FolderFd& root) {
  // A change that an ended process left half done is undone first: until then its copies aside are
  // the only copies of the earlier files, and they look like any other leftover.
  const std::vector<std::string> needed = finish_interrupted_change(root);
  auto clear = [&](const FolderFd& at, const ReplacedFiles& replaced) {
    const fs::path below = at.path().lexically_relative(root.path());
    for (const std::string& entry : at.entries()) {
      const auto temporary = parse_temporary_name(entry);
      if (!temporary || !writer_gone(temporary->writer)) continue;
      bool ours = replaced.names.size() == 0 && spool::is_segment_name(temporary->target);
      for (const char* name : replaced.names) ours = ours || temporary->target == name;
      if (!ours || !regular_at(at, entry)) continue;
      const std::string relative = (below == "." ? fs::path(entry) : below / entry).string();
      if (std::find(needed.begin(), needed.end(), relative) != needed.end()) continue;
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
  // A recovery that ended while it joined a later take leaves that take's folder with temporaries
  // alone (its spool is still there): they go, and the folder with them when nothing else is in it.
  if (auto audio = root.sub("audio", FolderFd::Make::No)) {
    for (const std::string& entry : audio->entries()) {
      const std::string_view prefix = recovery::kRecoveredTakePrefix;
      if (entry.size() <= prefix.size() || entry.rfind(prefix, 0) != 0 ||
          entry.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        continue;
      }
      auto take = audio->sub(entry, FolderFd::Make::No);
      if (!take) continue;
      clear(*take, ReplacedFiles{"", {"me.wav", "them.wav", "mixed.wav"}});
      if (take->entries().empty()) (void)audio->remove_folder_if_empty(entry);
    }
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

// Deleting the spool in one step: set aside under a temporary name, then emptied.
#include "meeting/spool/deletion.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "meeting/folder/folder_fd.h"
#include "meeting/folder/temporary_name.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/take_note.h"
#include "meeting/transcript/transcript.h"
#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting::spool {
namespace fs = std::filesystem;

namespace {

tl::expected<void, std::error_code> failure(int error) {
  return tl::make_unexpected(std::error_code(error, std::generic_category()));
}

// A segment, or the temporary of one whose writer cannot be writing any more: in a spool set aside,
// this process is done with it too.
bool spool_file(std::string_view entry) {
  if (is_segment_name(entry)) return true;
  const auto temporary = parse_temporary_name(entry);
  return temporary && is_segment_name(temporary->target) &&
         (temporary->writer == ::getpid() || writer_gone(temporary->writer));
}

}  // namespace

tl::expected<void, std::error_code> finish_spool_deletion(const FolderFd& root, const std::string& aside) {
  auto spool = root.sub(aside, FolderFd::Make::No);
  if (!spool) return {};
  for (transcript::Channel channel : {transcript::Channel::Me, transcript::Channel::Them}) {
    const std::string name(transcript::channel_name(channel));
    auto folder = spool->sub(name, FolderFd::Make::No);
    if (!folder) continue;
    for (const std::string& entry : folder->entries()) {
      if (!spool_file(entry)) continue;
      if (auto removed = folder->remove_file(entry); !removed) return failure(removed.error().error);
    }
    (void)folder->sync();
    // A file the service did not write keeps its folder.
    if (auto removed = spool->remove_folder_if_empty(name); !removed) return failure(removed.error().error);
  }
  if (auto removed = spool->remove_file(kTakeNoteFile); !removed) return failure(removed.error().error);
  (void)spool->sync();
  if (auto removed = root.remove_folder_if_empty(aside); !removed) return failure(removed.error().error);
  struct stat st {};
  if (::fstatat(root.fd(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The user's own files were in the spool: they go back where they were.
    if (::renameat2(root.fd(), aside.c_str(), root.fd(), "spool", RENAME_NOREPLACE) != 0) {
      const int error = errno;
      log_speech("could not put the files left in {} back as {}: {}", (root.path() / aside).string(),
                 (root.path() / "spool").string(), util::os_error_text(error));
      return failure(error);
    }
  }
  if (auto synced = root.sync(); !synced) return failure(synced.error().error);
  return {};
}

tl::expected<void, std::error_code> delete_spool(const FolderFd& root) {
  // A spool reached through a link is not the recording's: nothing of it is removed.
  struct stat st {};
  if (::fstatat(root.fd(), "spool", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return {};
  // One rename takes the whole spool away, so that nothing later finds half of it: what is left under
  // the temporary name is never recovered, and removed as a leftover should this process end first.
  const std::string aside = util::temporary_name("spool");
  if (auto moved = root.rename_to("spool", root, aside); !moved) return failure(moved.error().error);
  return finish_spool_deletion(root, aside);
}

tl::expected<void, std::error_code> delete_spool(const fs::path& dir) {
  auto root = FolderFd::open(dir);
  if (!root) return {};
  return delete_spool(*root);
}

}  // namespace voxmere::meeting::spool

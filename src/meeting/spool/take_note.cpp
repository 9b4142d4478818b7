#include "meeting/spool/take_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace voxmere::meeting::spool {

FolderResult<void> write_take_note(const FolderFd& spool, const TakeNote& note) {
  auto file = spool.replace(kTakeNoteFile);
  if (!file) return tl::make_unexpected(file.error());
  const std::string text =
      fmt::format("transcript-start {}\ntranscribed {}\n", note.transcript_start, note.transcribed ? 1 : 0);
  int error = file->write(text);
  if (error == 0) {
    if (auto committed = file->commit(); !committed) error = committed.error();
  }
  if (error != 0) return tl::make_unexpected(FolderError{error, spool.path() / kTakeNoteFile, false});
  return {};
}

std::optional<TakeNote> read_take_note(const FolderFd& root) {
  auto spool = root.sub("spool", FolderFd::Make::No);
  if (!spool) return std::nullopt;
  int fd;
  do {
    fd = ::openat(spool->fd(), kTakeNoteFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  unsigned long long start = 0;
  int transcribed = 0;
  if (std::sscanf(buffer, "transcript-start %llu\ntranscribed %d\n", &start, &transcribed) != 2) return std::nullopt;
  return TakeNote{start, transcribed == 1};
}

}  // namespace voxmere::meeting::spool

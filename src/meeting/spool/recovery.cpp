#include "meeting/spool/recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "meeting/folder/change_record.h"
#include "meeting/folder/folder_fd.h"
#include "meeting/spool/deletion.h"
#include "meeting/spool/output.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/spool_wav.h"
#include "orvane/wav.h"
#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting::recovery {
using transcript::Channel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAudioNames[] = {"me.wav", "them.wav", "mixed.wav"};

std::string file_name(Channel channel) { return fmt::format("{}.wav", transcript::channel_name(channel)); }

// Moves an unreadable segment out of the spool to spool-unreadable/<channel>/ of the folder, under its
// own name or, when an earlier one holds it, with a number added. Gives where it went.
std::optional<fs::path> set_aside(const FolderFd& root, Channel channel, const fs::path& segment, std::string* error) {
  const std::string name(transcript::channel_name(channel));
  auto from = root.descend(fs::path("spool") / name, FolderFd::Make::No);
  auto folder = root.descend(fs::path(unreadable_segments_dir(".").filename()) / name, FolderFd::Make::IfMissing);
  if (!from || !folder) {
    *error = !from ? from.error().text() : folder.error().text();
    return std::nullopt;
  }
  for (int n = 0; n < 1000; ++n) {
    std::string to = segment.filename().string();
    if (n > 0) to = fmt::format("{}-{}{}", segment.stem().string(), n, segment.extension().string());
    if (::renameat2(from->fd(), segment.filename().c_str(), folder->fd(), to.c_str(), RENAME_NOREPLACE) == 0) {
      (void)folder->sync();
      (void)from->sync();
      return folder->path() / to;
    }
    if (errno != EEXIST) {
      *error = util::os_error_text(errno);
      return std::nullopt;
    }
  }
  *error = "no free name";
  return std::nullopt;
}

bool regular_at(const FolderFd& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Whether the two open files hold the same bytes.
bool same_bytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (off_t at = 0; at < sa.st_size;) {
    const ssize_t n = ::pread(a, x.data(), x.size(), at);
    if (n <= 0 || ::pread(b, y.data(), static_cast<std::size_t>(n), at) != n) return false;
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
  return true;
}

bool same_file_content(const FolderFd& a, const std::string& a_name, const FolderFd& b, const std::string& b_name) {
  const int fa = ::openat(a.fd(), a_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fa < 0) return false;
  const int fb = ::openat(b.fd(), b_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool same = fb >= 0 && same_bytes(fa, fb);
  ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// One channel joined into `target`, sealed and not yet in place (none without audio), its segment
// notes added; `failed` when something that should be made could not be.
std::optional<util::AtomicFile> stage_channel(const FolderFd& root, const FolderFd& target, Channel channel,
                                              bool& failed, std::vector<std::string>* notes) {
  const auto segments = spool::list_existing_segments(root, channel);
  if (segments.empty()) return std::nullopt;
  const fs::path out = target.path() / file_name(channel);
  auto joined = spool::stage_leftover_segments(segments, target, file_name(channel), &root);
  if (!joined) {
    log_speech("salvage: failed to concat {} spool segments into {}: {}", transcript::channel_label(channel),
               out.string(), joined.error().message);
    failed = true;
    return std::nullopt;
  }
  for (const spool::SegmentOutcome& segment : joined->segments) {
    std::string note;
    if (segment.kind == spool::SegmentOutcome::Kind::NoAudio) {
      note = fmt::format("{}: {}; skipped", segment.path.string(), segment.reason);
    } else if (segment.kind == spool::SegmentOutcome::Kind::Unreadable) {
      // Never deleted: what could not be read now may be read by other means later.
      const std::string what = segment.samples > 0 ? fmt::format("{}; joined with silence where unreadable",
                                                                 segment.reason)
                                                   : fmt::format("{}; left out", segment.reason);
      std::string error;
      if (auto moved = set_aside(root, channel, segment.path, &error)) {
        note = fmt::format("{}: {}; kept as {}", segment.path.string(), what, moved->string());
      } else {
        note = fmt::format("{}: {}; could not be moved aside ({}), so the spool stays", segment.path.string(), what,
                           error);
        failed = true;
      }
    } else {
      continue;
    }
    log_speech("salvage: spool segment {}", note);
    if (notes) notes->push_back(std::move(note));
  }
  if (!joined->staged) return std::nullopt;
  // The mix reads the file again block by block; a file that cannot even be opened is left out.
  const fs::path staged = joined->staged->temp_path();
  if (auto reader = orvane::wav::WavReader::open(root.reach(staged)); !reader) {
    log_speech("salvage: wrote {} but failed to read it back: Failed to open {}: {}", out.string(), out.string(),
               reader.error());
    failed = true;
    return std::nullopt;
  }
  return std::move(*joined->staged);
}

}  // namespace

fs::path unreadable_segments_dir(const fs::path& dir) { return dir / "spool-unreadable"; }

SalvageResult salvage_audio_on_finalize_error(const FolderFd& root) {
  SalvageResult result;
  // Nothing spooled: no folder is made for it.
  if (spool::list_existing_segments(root, Channel::Me).empty() &&
      spool::list_existing_segments(root, Channel::Them).empty()) {
    return result;
  }
  auto audio = root.sub("audio", FolderFd::Make::IfMissing);
  if (!audio) {
    log_speech("salvage: failed to create audio dir: {}", audio.error().text());
    result.spool_kept = true;
    return result;
  }
  bool failed = false;
  std::vector<util::AtomicFile> staged;
  std::optional<fs::path> me_file, them_file;
  if (auto me = stage_channel(root, *audio, Channel::Me, failed, &result.segment_notes)) {
    me_file = me->temp_path();
    staged.push_back(std::move(*me));
  }
  if (auto them = stage_channel(root, *audio, Channel::Them, failed, &result.segment_notes)) {
    them_file = them->temp_path();
    staged.push_back(std::move(*them));
  }
  auto mixed = spool::stage_mix_from_files(*audio, me_file, them_file, &root);
  if (!mixed) {
    log_speech("salvage: failed to write mixed audio: {}", mixed.error().message);
    failed = true;
  } else if (*mixed) {
    staged.push_back(std::move(**mixed));
  }
  result.spool_kept = failed;
  // A file already in audio/ that differs from the one made here is an earlier take's: this take
  // then goes beside it, whole. The same bytes are this take's own file (its deferred pass or an
  // earlier salvage was cut short): kept as it is, and only what is missing is added.
  bool earlier_take = false;
  std::vector<util::AtomicFile> to_place;
  std::vector<fs::path> in_place;
  for (util::AtomicFile& file : staged) {
    const std::string name = file.path().filename().string();
    if (!regular_at(*audio, name)) {
      to_place.push_back(std::move(file));
      continue;
    }
    if (auto sealed = file.seal(); !sealed || !same_file_content(*audio, file.temp_path().filename().string(), *audio, name)) {
      earlier_take = true;
    }
    in_place.push_back(audio->path() / name);
    to_place.push_back(std::move(file));
  }
  staged.clear();
  std::optional<FolderFd> beside;
  if (earlier_take) {
    // A recovery that ended after this take's folder was made whole (before its spool was gone)
    // left this very take there: it is kept, not made a second time.
    for (int n = 1; n < 1000; ++n) {
      auto there = audio->sub(fmt::format("{}{}", kRecoveredTakePrefix, n), FolderFd::Make::No);
      if (!there) {
        if (there.error().error == ENOENT) break;
        continue;
      }
      bool same = !to_place.empty();
      for (util::AtomicFile& file : to_place) {
        const std::string name = file.path().filename().string();
        same = same && file.seal() && regular_at(*there, name) &&
               same_file_content(*audio, file.temp_path().filename().string(), *there, name);
      }
      if (!same) continue;
      log_speech("salvage: {} already holds this take", there->path().string());
      in_place.clear();
      for (const util::AtomicFile& file : to_place) in_place.push_back(there->path() / file.path().filename());
      to_place.clear();
      earlier_take = false;
      break;
    }
  }
  if (earlier_take) {
    in_place.clear();
    for (int n = 1; !beside && n < 1000; ++n) {
      auto fresh = audio->sub(fmt::format("{}{}", kRecoveredTakePrefix, n), FolderFd::Make::Fresh);
      if (fresh) {
        beside.emplace(std::move(*fresh));
      } else if (fresh.error().error != EEXIST) {
        log_speech("salvage: failed to create a folder beside the earlier take in {}: {}", audio->path().string(),
                   fresh.error().text());
        break;
      }
    }
    bool moved = beside.has_value();
    for (util::AtomicFile& file : to_place) {
      if (!moved) break;
      const fs::path to = beside->path() / file.path().filename();
      if (auto done = file.move_to(beside->fd(), to); !done) {
        log_speech("salvage: failed to move {} to {}: {}", file.temp_path().string(), to.string(),
                   util::os_error_text(done.error()));
        moved = false;
      }
    }
    if (!moved) {
      // Never over the earlier take: the spool stays instead.
      to_place.clear();
      if (beside) (void)audio->remove_folder_if_empty(beside->path().filename().string());
      result.spool_kept = true;
      return result;
    }
    log_speech("salvage: {} holds the audio of an earlier take; the recovered take goes to {}",
               audio->path().string(), beside->path().string());
    in_place.clear();
  } else {
    // Identical files stay untouched.
    std::erase_if(to_place, [&](const util::AtomicFile& file) { return regular_at(*audio, file.path().filename().string()); });
  }
  std::vector<fs::path> paths;
  for (const util::AtomicFile& file : to_place) paths.push_back(file.path());
  if (!to_place.empty()) {
    if (auto committed = commit_in_folder(root, to_place); !committed) {
      log_speech("salvage: failed to write {}: {}{}", paths[committed.error().index].string(),
                 util::os_error_text(committed.error().error), stranded_note(committed.error()));
      result.spool_kept = true;
      paths.clear();
    }
  }
  if (beside && paths.empty()) (void)audio->remove_folder_if_empty(beside->path().filename().string());
  if (!beside && paths.empty() && in_place.empty() && audio->made()) (void)root.remove_folder_if_empty("audio");
  // In the order me, them, mixed: those put in place and those that were already.
  for (const char* name : kAudioNames) {
    for (const auto* list : {&paths, &in_place}) {
      for (const fs::path& path : *list) {
        if (path.filename() == name) result.audio_paths.push_back(path);
      }
    }
  }
  return result;
}

SalvageResult salvage_audio_on_finalize_error(const fs::path& dir) {
  auto root = FolderFd::open(dir);
  if (!root) {
    log_speech("salvage: failed to open {}: {}", dir.string(), root.error().text());
    return SalvageResult{{}, true, {}};
  }
  return salvage_audio_on_finalize_error(*root);
}

SalvageResult handle_finalize_error(const FolderFd& root, bool keep_audio,
                                    std::span<const std::shared_ptr<std::atomic<bool>>> abort_flags) {
  for (const auto& flag : abort_flags) {
    if (flag) flag->store(true);
  }
  SalvageResult result;
  if (keep_audio) {
    result = salvage_audio_on_finalize_error(root);
  } else if (!spool::list_existing_segments(root, Channel::Me).empty() ||
             !spool::list_existing_segments(root, Channel::Them).empty()) {
    // Audio that is not kept may still be what no transcript line covers (a channel that ended
    // before it was transcribed): the spool stays for a recovery to transcribe.
    result.spool_kept = true;
  }
  if (result.spool_kept) {
    log_speech("salvage: keeping the spool at {}: {}", (root.path() / "spool").string(),
               keep_audio ? "its audio could not all be saved" : "its audio may not all be transcribed");
  } else {
    (void)spool::delete_spool(root);
  }
  return result;
}

SalvageResult handle_finalize_error(const fs::path& dir, bool keep_audio,
                                    std::span<const std::shared_ptr<std::atomic<bool>>> abort_flags) {
  auto root = FolderFd::open(dir);
  if (!root) {
    for (const auto& flag : abort_flags) {
      if (flag) flag->store(true);
    }
    log_speech("salvage: failed to open {}: {}", dir.string(), root.error().text());
    return SalvageResult{{}, true, {}};
  }
  return handle_finalize_error(*root, keep_audio, abort_flags);
}

std::string kept_spool_note(const fs::path& dir) {
  return fmt::format("; the recorded audio is kept in {}", (dir / "spool").string());
}

}  // namespace voxmere::meeting::recovery

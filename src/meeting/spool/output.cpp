// The channel files made from the spool: the one 16-bit writer (under a temporary name, synced,
// then renamed into place) and the joins of segments into it.
#include "meeting/spool/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "meeting/folder/folder_fd.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/spool_wav.h"

namespace voxmere::meeting::spool {
namespace fs = std::filesystem;

using util::os_error_text;

// For a path such as dir/audio/mixed.wav, this opens dir (made when missing) and then audio inside
// it, so at most two levels are made; then mixed.wav is created there.
Result<Pcm16Output> Pcm16Output::create(const fs::path& out) {
  const fs::path folder_path = out.parent_path();
  auto folder = FolderFd::open(folder_path.parent_path(), FolderFd::Make::IfMissing).and_then([&](const FolderFd& root) {
    return root.sub(folder_path.filename().string(), FolderFd::Make::IfMissing);
  });
  if (!folder) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to create audio dir: {}", folder.error().text())));
  }
  return create(*folder, out.filename().string());
}

Result<Pcm16Output> Pcm16Output::create(const FolderFd& folder, const std::string& name) {
  const fs::path out = folder.path() / name;
  // replace gives a file under a temporary name that takes `name` only on commit; its error
  // carries the errno named in the message.
  auto file = folder.replace(name);
  if (!file) {
    return tl::make_unexpected(
        audio_error(fmt::format("Failed to create {}: {}", out.string(), os_error_text(file.error().error))));
  }
  Pcm16Output output(out, std::move(*file));
  // A header claiming 0 data bytes goes first so the samples follow it; seal later rewrites it
  // with the real size.
  const auto header = pcm_header(0);
  if (int error = output.file_.write(header.data(), header.size()); error != 0) {
    return tl::make_unexpected(output.write_error(error));
  }
  return output;
}

Result<void> Pcm16Output::append(const unsigned char* bytes, std::size_t size) {
  if (int error = file_.write(bytes, size); error != 0) return tl::make_unexpected(write_error(error));
  // The count grows only after a successful write, so data_bytes_ matches what the file holds.
  appended(size);
  return {};
}

void Pcm16Output::appended(std::uint64_t bytes) {
  data_bytes_ += bytes;
  // Start writing back what is there while the rest is made, so the sync at the end has little
  // left to wait for. Only a hint: a failure here shows again in that sync.
  const std::uint64_t end = kHeaderBytes + data_bytes_;
  // The hint is given once kWritebackBytes have built up since the last one, covering the range
  // from written_back_ to the current end. The first range starts at 0 and so includes the header.
  if (end - written_back_ >= kWritebackBytes) {
    (void)::sync_file_range(file_.fd(), static_cast<off_t>(written_back_), static_cast<off_t>(end - written_back_),
                            SYNC_FILE_RANGE_WRITE);
    written_back_ = end;
  }
}

TranscriptionError Pcm16Output::write_error(int error) const {
  return audio_error(fmt::format("Failed to write {}: {}", path_.string(), os_error_text(error)));
}

Result<util::AtomicFile> Pcm16Output::seal() && {
  // The RIFF size field holds the data plus 36 in 32 bits. For example, 4294967260 data bytes plus
  // 36 give 4294967296, one past the maximum, so the file is refused.
  if (data_bytes_ + 36 > std::numeric_limits<std::uint32_t>::max()) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to finalize {}: WAV data too large", path_.string())));
  }
  const auto header = pcm_header(static_cast<std::uint32_t>(data_bytes_));
  // The header is rewritten at offset 0 by a positioned write; a failure there skips the seal, and
  // either errno ends up in the same message.
  int error = util::pwrite_all(file_.fd(), header.data(), header.size(), 0);
  if (error == 0) {
    if (auto sealed = file_.seal(); !sealed) error = sealed.error();
  }
  if (error != 0) {
    return tl::make_unexpected(
        audio_error(fmt::format("Failed to finalize {}: {}", path_.string(), os_error_text(error))));
  }
  // The file is handed over still under its temporary name; this output is left moved from.
  return std::move(file_);
}

// Seals, then commits. Afterwards the object has been moved from and is not to be written again.
Result<void> Pcm16Output::finish() {
  auto sealed = std::move(*this).seal();
  if (!sealed) return tl::make_unexpected(std::move(sealed.error()));
  auto committed = commit_staged(std::move(*sealed));
  if (!committed) return tl::make_unexpected(std::move(committed.error()));
  return {};
}

Result<fs::path> commit_staged(util::AtomicFile file) {
  // The path is taken before commit because commit consumes the file.
  const fs::path path = file.path();
  if (auto committed = file.commit(); !committed) {
    return tl::make_unexpected(
        audio_error(fmt::format("Failed to finalize {}: {}", path.string(), os_error_text(committed.error()))));
  }
  return path;
}

namespace {

// Appends every sample of `segment` to the output: its 16-bit data copied inside the kernel where the
// file systems allow it, else (or after any failure there, so that the error names the right side)
// through a buffer. Slots that cannot be read are written as silence, so the output keeps the
// segment's length, and noted in the segment's short_read().
Result<void> append_segment(WavSampleStream& segment, Pcm16Output& out) {
  // The in-kernel copy is tried only when the segment exposes its raw 16-bit data as a descriptor
  // and offset.
  bool in_kernel = segment.raw16().has_value();
  std::vector<std::int16_t> samples;
  std::vector<unsigned char> bytes;
  while (segment.remaining() > 0) {
    if (in_kernel) {
      const auto [in, offset] = *segment.raw16();
      loff_t from = static_cast<loff_t>(offset);
      // Each call asks for all remaining bytes, capped at 1 GiB. For example, 10 million samples
      // left give a request of 20,000,000 bytes.
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(2 * segment.remaining(), 1u << 30));
      // Reads from an explicit offset, so the input descriptor's own position is untouched; writes
      // at the output's current position.
      const ssize_t n = ::copy_file_range(in, &from, out.fd(), nullptr, step, 0);
      if (n > 0) {
        auto copied = static_cast<std::uint64_t>(n);
        out.appended(copied);
        // For example, 7 bytes copied: the byte at offset+7 is read and appended, copied becomes
        // 8, and 4 samples are skipped.
        if (copied % 2 != 0) {
          // The copy stopped inside a sample: complete it from the file (0 if it cannot be read).
          unsigned char last = 0;
          if (::pread(in, &last, 1, static_cast<off_t>(offset + copied)) != 1) last = 0;
          if (auto ok = out.append(&last, 1); !ok) return ok;
          ++copied;
        }
        segment.skip(copied / 2);
        continue;
      }
      // An interrupted call is retried. A copy of 0 bytes or any other error sends the rest of the
      // segment through the buffer.
      if (n < 0 && errno == EINTR) continue;
      in_kernel = false;
      continue;
    }
    samples.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSamples, segment.remaining())));
    // Only the n samples returned are converted and appended.
    const std::size_t n = segment.read_i16(samples);
    bytes.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
    if (auto ok = out.append(bytes.data(), bytes.size()); !ok) return ok;
  }
  return {};
}

// Nothing of the segment reached the disk. Anything more that cannot be read is kept: it may be read
// by other means later.
bool holds_nothing(const fs::path& path) {
  // True only for a size of 0 that was actually read; a failed stat counts as holding something,
  // so the segment is reported unreadable and kept.
  std::error_code ec;
  return fs::file_size(path, ec) == 0 && !ec;
}

// The segments (read through `root` when given) joined into one sealed file.
Result<util::AtomicFile> stage_segments(std::span<const fs::path> segments, Result<Pcm16Output> output,
                                        const FolderFd* root) {
  // A failed creation passes straight through, like in stage_mix.
  if (!output) return tl::make_unexpected(std::move(output.error()));
  for (const fs::path& path : segments) {
    auto segment = WavSampleStream::open_segment(path, root);
    if (!segment) return tl::make_unexpected(std::move(segment.error()));
    if (auto ok = append_segment(*segment, *output); !ok) return tl::make_unexpected(std::move(ok.error()));
    // Here a short read fails the whole join, whereas join_leftover_into joins such a segment with
    // silence and reports it.
    if (segment->short_read()) return tl::make_unexpected(segment->read_error(*segment->short_read()));
  }
  return std::move(*output).seal();
}

}  // namespace

Result<void> concat_segments(std::span<const fs::path> segments, const fs::path& out) {
  auto staged = stage_segments(segments, Pcm16Output::create(out), nullptr);
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  auto committed = commit_staged(std::move(*staged));
  if (!committed) return tl::make_unexpected(std::move(committed.error()));
  return {};
}

namespace {

Result<LeftoverJoin> join_leftover_into(std::span<const fs::path> segments,
                                        const std::function<Result<Pcm16Output>()>& create, const FolderFd* root) {
  LeftoverJoin join;
  std::optional<Pcm16Output> output;
  for (const fs::path& path : segments) {
    // Every segment starts as Joined with 0 samples; the checks below may change its kind and give
    // a reason.
    SegmentOutcome outcome{path, SegmentOutcome::Kind::Joined, {}, 0};
    auto segment = WavSampleStream::open_segment(path, root);
    if (!segment) {
      // The size is checked through `root` when one is given, matching how the segment was opened.
      if (holds_nothing(root ? root->reach(path) : path)) {
        outcome.kind = SegmentOutcome::Kind::NoAudio;
        outcome.reason = "0 bytes, no audio";
      } else {
        outcome.kind = SegmentOutcome::Kind::Unreadable;
        outcome.reason = segment.error().message;
      }
      join.segments.push_back(std::move(outcome));
      continue;
    }
    // The segment opened but holds a header only; it is reported and never makes an output.
    if (segment->total() == 0) {
      outcome.kind = SegmentOutcome::Kind::NoAudio;
      outcome.reason = "a header without samples";
      join.segments.push_back(std::move(outcome));
      continue;
    }
    // The output is created at the first segment with samples, so a spool of only empty or
    // unreadable segments makes no file and `made` stays false.
    if (!output) {
      auto created = create();
      if (!created) return tl::make_unexpected(std::move(created.error()));
      output.emplace(std::move(*created));
    }
    if (auto ok = append_segment(*segment, *output); !ok) return tl::make_unexpected(std::move(ok.error()));
    outcome.samples = segment->total();
    // The samples were still appended, with silence in the slots that failed, so outcome.samples
    // stays the full total.
    if (segment->short_read()) {
      // Joined with silence where it could not be read; the file itself is kept for another try.
      outcome.kind = SegmentOutcome::Kind::Unreadable;
      outcome.reason = segment->read_error(*segment->short_read()).message;
    }
    join.segments.push_back(std::move(outcome));
  }
  // Segments were joined: the file is sealed and held as staged for the caller to commit.
  if (output) {
    auto sealed = std::move(*output).seal();
    if (!sealed) return tl::make_unexpected(std::move(sealed.error()));
    join.staged.emplace(std::move(*sealed));
    join.made = true;
  }
  return join;
}

}  // namespace

Result<LeftoverJoin> join_leftover_segments(std::span<const fs::path> segments, const fs::path& out) {
  auto join = join_leftover_into(segments, [&] { return Pcm16Output::create(out); }, nullptr);
  // Errors and joins that made no file are returned as they are.
  if (!join || !join->staged) return join;
  auto committed = commit_staged(std::move(*join->staged));
  // The staged file was moved into the commit, so it is dropped here; the returned join has made
  // set and nothing staged.
  join->staged.reset();
  if (!committed) return tl::make_unexpected(std::move(committed.error()));
  return join;
}

Result<LeftoverJoin> stage_leftover_segments(std::span<const fs::path> segments, const FolderFd& folder,
                                             const std::string& name, const FolderFd* root) {
  // Leaves committing to the caller, so the file can be put in place together with others.
  return join_leftover_into(segments, [&] { return Pcm16Output::create(folder, name); }, root);
}

Result<std::vector<util::AtomicFile>> stage_kept_audio(const FolderFd& root, std::span<const fs::path> me_segments,
                                                       std::span<const fs::path> them_segments) {
  // audio/ is made when missing; every channel file and the mix are staged in it.
  auto audio = root.sub("audio", FolderFd::Make::IfMissing);
  if (!audio) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to create audio dir: {}", audio.error().text())));
  }
  std::vector<util::AtomicFile> staged;
  std::optional<fs::path> me, them;
  // The mix reads the channel files where they are staged.
  auto channel = [&](std::span<const fs::path> segments, transcript::Channel which,
                     std::optional<fs::path>& file) -> Result<void> {
    // A channel without segments stages no file and leaves its path empty, so the mix then uses
    // only the other channel.
    if (segments.empty()) return {};
    auto joined = stage_segments(
        segments, Pcm16Output::create(*audio, fmt::format("{}.wav", transcript::channel_name(which))), &root);
    if (!joined) return tl::make_unexpected(std::move(joined.error()));
    // The mix reads the channel files under their temporary names, before anything is committed.
    file = joined->temp_path();
    staged.push_back(std::move(*joined));
    return {};
  };
  // Me is staged before them, so the list comes out in the order me, them, mixed, for whichever
  // are present.
  if (auto ok = channel(me_segments, transcript::Channel::Me, me); !ok) return tl::make_unexpected(ok.error());
  if (auto ok = channel(them_segments, transcript::Channel::Them, them); !ok) return tl::make_unexpected(ok.error());
  auto mixed = stage_mix_from_files(*audio, me, them, &root);
  if (!mixed) return tl::make_unexpected(std::move(mixed.error()));
  if (*mixed) staged.push_back(std::move(**mixed));
  return staged;
}

Result<std::vector<util::AtomicFile>> stage_kept_audio(const fs::path& dir, std::span<const fs::path> me_segments,
                                                       std::span<const fs::path> them_segments) {
  auto root = FolderFd::open(dir);
  // A folder that cannot be opened is reported with the same audio dir message that create uses.
  if (!root) return tl::make_unexpected(audio_error(fmt::format("Failed to create audio dir: {}", root.error().text())));
  return stage_kept_audio(*root, me_segments, them_segments);
}

Result<std::vector<fs::path>> write_kept_audio(const fs::path& dir, std::span<const fs::path> me_segments,
                                               std::span<const fs::path> them_segments) {
  auto staged = stage_kept_audio(dir, me_segments, them_segments);
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  std::vector<fs::path> made;
  // The final names are recorded from the staged files before they are committed.
  for (const util::AtomicFile& file : *staged) made.push_back(file.path());
  // With no segments in either channel, nothing is staged and nothing is committed.
  if (made.empty()) return made;
  // The files are committed as one step; a failure reports the file at the index commit_together
  // gives, together with its errno.
  if (auto committed = util::commit_together(*staged); !committed) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to finalize {}: {}", made[committed.error().index].string(),
                                                       os_error_text(committed.error().error))));
  }
  return made;
}

}  // namespace voxmere::meeting::spool

// Writing the spool: its segments and their names.
#include "meeting/spool/writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "meeting/folder/folder_fd.h"
#include "meeting/spool/spool_wav.h"
#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting::spool {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIoBlock = 16384;

using util::os_error_text;

}  // namespace

std::array<unsigned char, kHeaderBytes> pcm_header(std::uint32_t data_bytes) {
  std::array<unsigned char, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);  // PCM
  put16(h.data() + 22, 1);  // mono
  put32(h.data() + 24, kSampleRate);
  put32(h.data() + 28, kSampleRate * 2);
  put16(h.data() + 32, 2);
  put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data_bytes);
  return h;
}

// Why a segment could not be made: the errno (ELOOP for a link in the way) and its text.
struct SegmentError {
  int error = 0;
  std::string text;
};

// One open segment: a raw descriptor whose header always describes the whole samples written so far.
class SegmentFile {
 public:
  // Writes the header under a temporary name, syncs it and renames it into place (the folder synced
  // after), so the segment name never shows a file without a header, also after a power cut.
  static tl::expected<std::unique_ptr<SegmentFile>, SegmentError> create(const FolderFd& folder,
                                                                         const std::string& name) {
    // The temporary says which process wrote it, so that only a leftover of a process that is gone
    // is ever taken for one (a user's file of a like name stays).
    std::string temp = util::temporary_name(name);
    auto opened = folder.create_file(temp, O_RDWR);
    for (int tries = 0; !opened && opened.error().error == EEXIST && !opened.error().link && tries < 8; ++tries) {
      temp = util::temporary_name(name);
      opened = folder.create_file(temp, O_RDWR);
    }
    if (!opened) {
      const FolderError& failed = opened.error();
      return tl::make_unexpected(SegmentError{failed.error, failed.link ? failed.text() : os_error_text(failed.error)});
    }
    const int fd = *opened;
    const auto header = pcm_header(0);
    int error = util::write_all(fd, header.data(), header.size());
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error == 0 && ::renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) != 0) error = errno;
    if (error != 0) {
      ::close(fd);
      (void)folder.remove_file(temp);
      return tl::make_unexpected(SegmentError{error, os_error_text(error)});
    }
    if (auto synced = folder.sync(); !synced) {
      ::close(fd);
      return tl::make_unexpected(SegmentError{synced.error().error, os_error_text(synced.error().error)});
    }
    return std::unique_ptr<SegmentFile>(new SegmentFile(fd));
  }

  ~SegmentFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  // Appends the samples right after the whole samples written so far, then patches both sizes for
  // what reached the file; 0 or the errno. After a short write the file holds whole samples only, so
  // the next append goes on exactly where this one stopped.
  int append(std::span<const float> samples) {
    std::array<unsigned char, 2 * kIoBlock> bytes;
    int error = 0;
    // Written at the end of the counted data: a torn sample cut off below must not leave the file
    // position one byte further on, or every later sample would be shifted by a byte.
    if (::lseek(fd_, static_cast<off_t>(kHeaderBytes + data_bytes_), SEEK_SET) < 0) error = errno;
    for (std::size_t pos = 0; pos < samples.size() && error == 0; pos += kIoBlock) {
      const std::size_t n = std::min(kIoBlock, samples.size() - pos);
      for (std::size_t i = 0; i < n; ++i) put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(to_i16(samples[pos + i])));
      std::size_t written = 0;
      error = util::write_all(fd_, bytes.data(), 2 * n, &written);
      data_bytes_ += static_cast<std::uint32_t>(written);
    }
    if (data_bytes_ % 2 != 0) {
      // A torn sample: cut the file back to whole samples.
      --data_bytes_;
      if (::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + data_bytes_)) != 0 && error == 0) error = errno;
    }
    const int patch = patch_sizes();
    if (error == 0) error = patch;
    return error;
  }

  std::size_t samples() const { return data_bytes_ / 2; }

  // Completes the header and syncs the finished segment before closing it; 0 or the errno.
  int close() {
    int error = patch_sizes();
    if (error == 0 && ::fdatasync(fd_) != 0) error = errno;
    if (::close(fd_) != 0 && error == 0 && errno != EINTR) error = errno;
    fd_ = -1;
    return error;
  }

 private:
  explicit SegmentFile(int fd) : fd_(fd) {}

  int patch_sizes() {
    unsigned char b[4];
    put32(b, 36 + data_bytes_);
    if (int e = util::pwrite_all(fd_, b, 4, 4); e != 0) return e;
    put32(b, data_bytes_);
    return util::pwrite_all(fd_, b, 4, 40);
  }

  int fd_;
  std::uint32_t data_bytes_ = 0;
};

std::int16_t to_i16(float sample) {
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  const float scaled = clamped * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

fs::path spool_dir(const fs::path& dir, transcript::Channel channel) {
  return dir / "spool" / std::string(transcript::channel_name(channel));
}

fs::path segment_path(const fs::path& dir, transcript::Channel channel, std::uint32_t index) {
  return spool_dir(dir, channel) / fmt::format("{:06}.wav", index);
}

fs::path final_audio_path(const fs::path& dir, transcript::Channel channel) {
  return dir / "audio" / fmt::format("{}.wav", transcript::channel_name(channel));
}

SpoolWriter::SpoolWriter(fs::path dir, transcript::Channel channel, FolderFd folder, std::size_t hold_limit)
    : dir_(std::move(dir)),
      folder_(std::make_unique<FolderFd>(std::move(folder))),
      channel_(channel),
      held_(hold_limit) {}
SpoolWriter::SpoolWriter(SpoolWriter&&) noexcept = default;
SpoolWriter& SpoolWriter::operator=(SpoolWriter&&) noexcept = default;
SpoolWriter::~SpoolWriter() {
  if (current_) (void)current_->close();
}

Result<SpoolWriter> SpoolWriter::create(const fs::path& dir, transcript::Channel channel, std::size_t hold_limit) {
  auto root = FolderFd::open(dir, FolderFd::Make::IfMissing);
  if (!root) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to create spool dir: {}", root.error().text())));
  }
  return create(*root, dir, channel, hold_limit);
}

Result<SpoolWriter> SpoolWriter::create(const FolderFd& recording, const fs::path& dir, transcript::Channel channel,
                                        std::size_t hold_limit) {
  auto failed = [](const FolderError& error) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to create spool dir: {}", error.text())));
  };
  auto spool = recording.sub("spool", FolderFd::Make::IfMissing);
  if (!spool) return failed(spool.error());
  const std::string name(transcript::channel_name(channel));
  auto folder = spool->sub(name, FolderFd::Make::IfMissing);
  if (!folder) return failed(folder.error());
  SpoolWriter writer(dir, channel, std::move(*folder), hold_limit);
  if (spool->made()) writer.made_folders_.push_back(dir / "spool");
  if (writer.folder_->made()) writer.made_folders_.push_back(dir / "spool" / name);
  return writer;
}

WriteOutcome SpoolWriter::write_through(std::span<const float> samples) {
  WriteOutcome outcome;
  auto failed = [&](int error, std::string message) {
    outcome.os_error = error;
    outcome.error = audio_error(std::move(message));
    return outcome;
  };
  while (!samples.empty()) {
    if (!current_) {
      const fs::path path = segment_path(dir_, channel_, next_index_);
      auto file = SegmentFile::create(*folder_, path.filename().string());
      if (!file) return failed(file.error().error, fmt::format("Failed to open spool segment: {}", file.error().text));
      current_ = std::move(*file);
      segments_.push_back(path);
      ++next_index_;
      samples_in_segment_ = 0;
    }
    const std::size_t n = std::min(kSegmentSamples - samples_in_segment_, samples.size());
    const std::size_t before = current_->samples();
    const int error = current_->append(samples.first(n));
    // What reached the file counts, also after a failure, so the segment never outgrows its size
    // and a later write goes on right after it.
    samples_in_segment_ = current_->samples();
    const std::size_t appended = samples_in_segment_ - before;
    outcome.written += appended;
    samples = samples.subspan(appended);
    if (error != 0) return failed(error, fmt::format("Spool write failed: {}", os_error_text(error)));
    if (samples_in_segment_ >= kSegmentSamples) {
      // Its samples are in the file whether or not the close succeeds: they count as written.
      std::unique_ptr<SegmentFile> file = std::move(current_);
      if (const int closed = file->close(); closed != 0) {
        return failed(closed, fmt::format("Failed to finalize spool segment: {}", os_error_text(closed)));
      }
      samples_in_segment_ = 0;
    }
  }
  return outcome;
}

Result<void> SpoolWriter::write(std::span<const float> samples) {
  return held_.write(samples, [this](std::span<const float> part) { return write_through(part); });
}

Result<void> SpoolWriter::close_current_segment() {
  if (!current_) return {};
  std::unique_ptr<SegmentFile> file = std::move(current_);
  if (const int error = file->close(); error != 0) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to finalize spool segment: {}", os_error_text(error))));
  }
  samples_in_segment_ = 0;
  return {};
}

Result<std::vector<fs::path>> SpoolWriter::finish() && {
  std::optional<TranscriptionError> lost;
  if (held_.held() > 0) {
    // A last try; the channel ends here, so audio that still finds no room is lost with the writer.
    auto written = write({});
    if (held_.held() > 0) {
      TranscriptionError error = written ? held_.cause().value_or(audio_error("Spool write failed")) : written.error();
      error.message += fmt::format("; {:.1f} s of audio could not be written",
                                   static_cast<double>(held_.held()) / kSampleRate);
      lost = std::move(error);
    } else if (!written) {
      lost = std::move(written.error());
    }
  }
  auto closed = close_current_segment();
  if (lost) return tl::make_unexpected(std::move(*lost));
  if (!closed) return tl::make_unexpected(std::move(closed.error()));
  return std::move(segments_);
}

}  // namespace voxmere::meeting::spool

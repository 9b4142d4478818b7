// Spool segments and the channel and mixed audio files.
#include "meeting/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <functional>

#include <fmt/format.h>

#include "orvane/wav.h"

namespace voxmere::meeting::spool {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kIoBlock = 16384;

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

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

// Writes all of `size` bytes at the file's end; returns the bytes written and the error, if any.
std::pair<std::size_t, int> write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (n == 0) return {done, EIO};
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

int pwrite_all(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}


orvane::wav::WavSpec output_spec() { return orvane::wav::WavSpec{1, kSampleRate, 16, orvane::wav::SampleFormat::Int}; }

TranscriptionError audio_error(std::string message) { return TranscriptionError::audio(message); }

}  // namespace

// One open segment: a raw descriptor whose header always describes the whole samples written so far.
class SegmentFile {
 public:
  // Writes the header under a temporary name and renames it into place, so the segment name never
  // shows a file without a header.
  static tl::expected<std::unique_ptr<SegmentFile>, std::string> create(const fs::path& path) {
    fs::path temp = path;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    const auto header = pcm_header(0);
    auto [written, error] = write_all(fd, header.data(), header.size());
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return tl::make_unexpected(os_error_text(error));
    }
    return std::unique_ptr<SegmentFile>(new SegmentFile(fd));
  }

  ~SegmentFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  // Appends the samples, then patches both sizes for what reached the file.
  tl::expected<void, std::string> append(std::span<const float> samples) {
    std::array<unsigned char, 2 * kIoBlock> bytes;
    int error = 0;
    for (std::size_t pos = 0; pos < samples.size() && error == 0; pos += kIoBlock) {
      const std::size_t n = std::min(kIoBlock, samples.size() - pos);
      for (std::size_t i = 0; i < n; ++i) put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(to_i16(samples[pos + i])));
      auto [written, err] = write_all(fd_, bytes.data(), 2 * n);
      data_bytes_ += static_cast<std::uint32_t>(written);
      error = err;
    }
    if (data_bytes_ % 2 != 0) {
      // A torn sample: cut the file back to whole samples.
      --data_bytes_;
      if (::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + data_bytes_)) != 0 && error == 0) error = errno;
    }
    const int patch = patch_sizes();
    if (error == 0) error = patch;
    if (error != 0) return tl::make_unexpected(os_error_text(error));
    return {};
  }

  std::size_t samples() const { return data_bytes_ / 2; }

  tl::expected<void, std::string> close() {
    int error = patch_sizes();
    if (::close(fd_) != 0 && error == 0 && errno != EINTR) error = errno;
    fd_ = -1;
    if (error != 0) return tl::make_unexpected(os_error_text(error));
    return {};
  }

 private:
  explicit SegmentFile(int fd) : fd_(fd) {}

  int patch_sizes() {
    unsigned char b[4];
    put32(b, 36 + data_bytes_);
    if (int e = pwrite_all(fd_, b, 4, 4); e != 0) return e;
    put32(b, data_bytes_);
    return pwrite_all(fd_, b, 4, 40);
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

SpoolWriter::SpoolWriter(fs::path dir, transcript::Channel channel) : dir_(std::move(dir)), channel_(channel) {}
SpoolWriter::SpoolWriter(SpoolWriter&&) noexcept = default;
SpoolWriter& SpoolWriter::operator=(SpoolWriter&&) noexcept = default;
SpoolWriter::~SpoolWriter() {
  if (current_) (void)current_->close();
}

Result<SpoolWriter> SpoolWriter::create(const fs::path& dir, transcript::Channel channel) {
  std::error_code ec;
  fs::create_directories(spool_dir(dir, channel), ec);
  if (ec) return tl::make_unexpected(audio_error(fmt::format("Failed to create spool dir: {}", ec.message())));
  return SpoolWriter(dir, channel);
}

Result<void> SpoolWriter::write(std::span<const float> samples) {
  while (!samples.empty()) {
    if (!current_) {
      const fs::path path = segment_path(dir_, channel_, next_index_);
      auto file = SegmentFile::create(path);
      if (!file) return tl::make_unexpected(audio_error(fmt::format("Failed to open spool segment: {}", file.error())));
      current_ = std::move(*file);
      segments_.push_back(path);
      ++next_index_;
      samples_in_segment_ = 0;
    }
    const std::size_t n = std::min(kSegmentSamples - samples_in_segment_, samples.size());
    auto appended = current_->append(samples.first(n));
    // What reached the file counts, also after a failure, so the segment never outgrows its size.
    samples_in_segment_ = current_->samples();
    if (!appended) return tl::make_unexpected(audio_error(fmt::format("Spool write failed: {}", appended.error())));
    samples = samples.subspan(n);
    if (samples_in_segment_ >= kSegmentSamples) {
      if (auto ok = close_current_segment(); !ok) return ok;
    }
  }
  return {};
}

Result<void> SpoolWriter::close_current_segment() {
  if (!current_) return {};
  std::unique_ptr<SegmentFile> file = std::move(current_);
  if (auto ok = file->close(); !ok) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to finalize spool segment: {}", ok.error())));
  }
  samples_in_segment_ = 0;
  return {};
}

Result<std::vector<fs::path>> SpoolWriter::finish() && {
  if (auto ok = close_current_segment(); !ok) return tl::make_unexpected(std::move(ok.error()));
  return std::move(segments_);
}

namespace {

// Hands every 16-bit sample of the segments, in order, to `take`; `on_segment` learns each segment's
// sample count first.
Result<void> for_each_segment_sample(std::span<const fs::path> segments,
                                     const std::function<Result<void>(std::int16_t)>& take,
                                     const std::function<void(std::uint32_t)>& on_segment = {}) {
  for (const fs::path& segment : segments) {
    auto reader = orvane::wav::WavReader::open(segment);
    if (!reader) {
      return tl::make_unexpected(
          audio_error(fmt::format("Failed to open spool segment {}: {}", segment.string(), reader.error())));
    }
    const auto& spec = reader->spec();
    const bool readable = spec.sample_format == orvane::wav::SampleFormat::Int && spec.bits_per_sample <= 16;
    if (on_segment) on_segment(reader->remaining());
    while (reader->remaining() > 0) {
      if (!readable) {
        return tl::make_unexpected(audio_error(fmt::format("Failed to read spool segment {}: {}", segment.string(),
                                                           "sample does not fit in 16 bits")));
      }
      auto value = reader->next_int();
      if (!value) {
        return tl::make_unexpected(
            audio_error(fmt::format("Failed to read spool segment {}: {}", segment.string(), value.error())));
      }
      if (auto ok = take(static_cast<std::int16_t>(*value)); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

Result<void> concat_segments(std::span<const fs::path> segments, const fs::path& out) {
  std::error_code ec;
  if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
  if (ec) return tl::make_unexpected(audio_error(fmt::format("Failed to create audio dir: {}", ec.message())));
  auto writer = orvane::wav::WavWriter::create(out, output_spec());
  if (!writer) return tl::make_unexpected(audio_error(fmt::format("Failed to create {}: {}", out.string(), writer.error())));
  auto joined = for_each_segment_sample(segments, [&](std::int16_t sample) -> Result<void> {
    if (auto ok = writer->write_i16(sample); !ok) {
      return tl::make_unexpected(audio_error(fmt::format("Failed to write {}: {}", out.string(), ok.error())));
    }
    return {};
  });
  if (!joined) return joined;
  if (auto ok = writer->finalize(); !ok) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to finalize {}: {}", out.string(), ok.error())));
  }
  return {};
}

Result<std::vector<float>> concat_segments_to_samples(std::span<const fs::path> segments) {
  std::vector<float> samples;
  auto read = for_each_segment_sample(
      segments,
      [&](std::int16_t sample) -> Result<void> {
        samples.push_back(from_i16(sample));
        return {};
      },
      [&](std::uint32_t count) { samples.reserve(samples.size() + count); });
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return samples;
}

Result<std::vector<float>> read_wav_samples(const fs::path& path) {
  auto reader = orvane::wav::WavReader::open(path);
  if (!reader) return tl::make_unexpected(audio_error(fmt::format("Failed to open {}: {}", path.string(), reader.error())));
  const auto& spec = reader->spec();
  const std::uint32_t total = reader->len();
  std::vector<float> samples(total, 0.0f);
  if (spec.sample_format == orvane::wav::SampleFormat::Int) {
    if (spec.bits_per_sample > 16) return samples;  // deeper than 16 bits: every slot reads as 0.0
    for (std::uint32_t i = 0; i < total; ++i) {
      auto value = reader->next_int();
      if (!value) break;  // truncated: the rest stays 0.0
      samples[i] = from_i16(static_cast<std::int16_t>(*value));
    }
  } else if (spec.bits_per_sample == 32) {
    for (std::uint32_t i = 0; i < total; ++i) {
      auto value = reader->next_float();
      if (!value) break;
      samples[i] = *value;
    }
  }
  return samples;
}

Result<std::optional<fs::path>> write_mixed_audio(const fs::path& dir, std::optional<std::span<const float>> me,
                                                  std::optional<std::span<const float>> them) {
  if (!me && !them) return std::optional<fs::path>{};
  const fs::path path = dir / "audio" / "mixed.wav";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return tl::make_unexpected(audio_error(fmt::format("Failed to create audio dir: {}", ec.message())));
  auto writer = orvane::wav::WavWriter::create(path, output_spec());
  if (!writer) return tl::make_unexpected(audio_error(fmt::format("Failed to create {}: {}", path.string(), writer.error())));
  const std::span<const float> a = me.value_or(std::span<const float>{});
  const std::span<const float> b = them.value_or(std::span<const float>{});
  const std::size_t length = std::max(a.size(), b.size());
  std::vector<float> block;
  block.reserve(kIoBlock);
  for (std::size_t pos = 0; pos < length; pos += kIoBlock) {
    const std::size_t n = std::min(kIoBlock, length - pos);
    block.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = pos + i;
      block[i] = (k < a.size() ? a[k] : 0.0f) + (k < b.size() ? b[k] : 0.0f);
    }
    if (auto ok = writer->write_floats(block.data(), block.size()); !ok) {
      return tl::make_unexpected(audio_error(fmt::format("Failed to write {}: {}", path.string(), ok.error())));
    }
  }
  if (auto ok = writer->finalize(); !ok) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to finalize {}: {}", path.string(), ok.error())));
  }
  return std::optional<fs::path>(path);
}

std::vector<fs::path> list_existing_segments(const fs::path& dir, transcript::Channel channel) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(spool_dir(dir, channel), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".wav") out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  return out;
}

tl::expected<void, std::error_code> delete_spool(const fs::path& dir) {
  const fs::path spool = dir / "spool";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(spool, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  fs::remove_all(spool, ec);
  if (ec) return tl::make_unexpected(ec);
  return {};
}

}  // namespace voxmere::meeting::spool

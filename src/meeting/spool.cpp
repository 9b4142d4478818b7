// Spool segments and the channel and mixed audio files.
#include "meeting/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "orvane/wav.h"
#include "util/fd_io.h"

namespace voxmere::meeting::spool {
namespace fs = std::filesystem;

namespace {

// The PCM WAV header with only RIFF, fmt and data chunks as pcm_header lays it out; patch_sizes
// rewrites its offsets 4 and 40.
constexpr std::size_t kHeaderBytes = 44;
// Samples converted per write in SegmentFile::append, so its stack buffer is 2 * 16384 = 32768
// bytes.
constexpr std::size_t kIoBlock = 16384;
// Samples per block when joining, mixing and reading back: large reads and writes, little memory.
constexpr std::size_t kBlockSamples = 1 << 18;

using util::os_error_text;

// WAV fields are little-endian whatever the host is: put16(p, 0x1234) stores 0x34 and then 0x12.
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
// Reassembles a little-endian sample and takes the bits as signed: bytes 0xFF 0xFF give -1.
std::int16_t get16(const unsigned char* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// The RIFF size is 36 + data_bytes because it counts everything after its own 8 bytes. One 2-byte
// sample per frame gives block align 2 and byte rate kSampleRate * 2. The header is written with 0
// when a file is opened and patched later.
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
    // O_TRUNC discards any leftover .tmp of the same name. On a failed write or rename, the
    // descriptor is closed and the .tmp unlinked.
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return tl::make_unexpected(os_error_text(errno));
    const auto header = pcm_header(0);
    int error = util::write_all(fd, header.data(), header.size());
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
    // Samples go out in chunks of kIoBlock, and the loop stops at the first failed write.
    // data_bytes_ still grows by whatever part of that chunk reached the file.
    std::array<unsigned char, 2 * kIoBlock> bytes;
    int error = 0;
    for (std::size_t pos = 0; pos < samples.size() && error == 0; pos += kIoBlock) {
      const std::size_t n = std::min(kIoBlock, samples.size() - pos);
      for (std::size_t i = 0; i < n; ++i) put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(to_i16(samples[pos + i])));
      std::size_t written = 0;
      error = util::write_all(fd_, bytes.data(), 2 * n, &written);
      data_bytes_ += static_cast<std::uint32_t>(written);
    }
    // Example: a write that stops after 32767 of 32768 bytes leaves data_bytes_ odd, so it is cut
    // back by one byte and both file and header hold whole 2-byte samples.
    if (data_bytes_ % 2 != 0) {
      // A torn sample: cut the file back to whole samples.
      --data_bytes_;
      if (::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + data_bytes_)) != 0 && error == 0) error = errno;
    }
    // Sizes are patched even after a failure, so the header matches the bytes kept. The error
    // returned is the first one in the order write, truncate, patch.
    const int patch = patch_sizes();
    if (error == 0) error = patch;
    if (error != 0) return tl::make_unexpected(os_error_text(error));
    return {};
  }

  std::size_t samples() const { return data_bytes_ / 2; }

  // An EINTR from close is not reported. fd_ becomes -1 either way, so the destructor does not
  // close the descriptor a second time.
  tl::expected<void, std::string> close() {
    int error = patch_sizes();
    if (::close(fd_) != 0 && error == 0 && errno != EINTR) error = errno;
    fd_ = -1;
    if (error != 0) return tl::make_unexpected(os_error_text(error));
    return {};
  }

 private:
  explicit SegmentFile(int fd) : fd_(fd) {}

  // Writes the RIFF size at offset 4 and the data size at offset 40 through pwrite_all; the first
  // error is returned.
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

// NaN becomes silence. Anything else is clamped to [-1, 1], scaled by 32767 and truncated toward
// zero: 0.5 gives 16383, -1.0 gives -32767 and 3.0 gives 32767. The second clamp keeps the cast in
// range.
std::int16_t to_i16(float sample) {
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  const float scaled = clamped * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

fs::path spool_dir(const fs::path& dir, transcript::Channel channel) {
  return dir / "spool" / std::string(transcript::channel_name(channel));
}

// Zero-padded to six digits, so index 7 is 000007.wav, and a plain string sort in
// list_existing_segments is also index order up to 999999.
fs::path segment_path(const fs::path& dir, transcript::Channel channel, std::uint32_t index) {
  return spool_dir(dir, channel) / fmt::format("{:06}.wav", index);
}

fs::path final_audio_path(const fs::path& dir, transcript::Channel channel) {
  return dir / "audio" / fmt::format("{}.wav", transcript::channel_name(channel));
}

SpoolWriter::SpoolWriter(fs::path dir, transcript::Channel channel) : dir_(std::move(dir)), channel_(channel) {}
SpoolWriter::SpoolWriter(SpoolWriter&&) noexcept = default;
SpoolWriter& SpoolWriter::operator=(SpoolWriter&&) noexcept = default;
// A segment still open is closed here and any error is dropped; finish() reports it instead.
SpoolWriter::~SpoolWriter() {
  if (current_) (void)current_->close();
}

// The channel folder is made here, so each later segment only has to create its own file.
Result<SpoolWriter> SpoolWriter::create(const fs::path& dir, transcript::Channel channel) {
  std::error_code ec;
  fs::create_directories(spool_dir(dir, channel), ec);
  if (ec) return tl::make_unexpected(audio_error(fmt::format("Failed to create spool dir: {}", ec.message())));
  return SpoolWriter(dir, channel);
}

// Fills the current segment up to kSegmentSamples, closes it when full and opens the next index on
// the following pass, so one call may span several segments. A segment's path joins segments_ only
// once its file exists. Example: with room for 10 more samples and 25 given, 10 fill the segment,
// it is closed, and the other 15 start the next one.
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
    // A full segment is closed straight away, so samples_in_segment_ is below kSegmentSamples here
    // and n is at least 1 while samples remain.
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

// current_ is moved out before closing, so even a failed close leaves no open segment and the next
// write starts a new index.
Result<void> SpoolWriter::close_current_segment() {
  if (!current_) return {};
  std::unique_ptr<SegmentFile> file = std::move(current_);
  if (auto ok = file->close(); !ok) {
    return tl::make_unexpected(audio_error(fmt::format("Failed to finalize spool segment: {}", ok.error())));
  }
  samples_in_segment_ = 0;
  return {};
}

// Rvalue-qualified: the writer is used up. It closes the last open segment and then hands over the
// path of every segment it created.
Result<std::vector<fs::path>> SpoolWriter::finish() && {
  if (auto ok = close_current_segment(); !ok) return tl::make_unexpected(std::move(ok.error()));
  return std::move(segments_);
}

namespace {

// Move-only owner of a descriptor; -1 means none.
struct UniqueFd {
  explicit UniqueFd(int value = -1) : fd(value) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Retries only on EINTR; for any other failure the errno is returned.
tl::expected<UniqueFd, int> open_for_reading(const fs::path& path) {
  int fd;
  do {
    // Never blocks: the reader has refused anything but a regular file already, and a FIFO put in
    // its place since then fails here instead of waiting for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::make_unexpected(errno);
  return UniqueFd(fd);
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file. Error: the errno.
tl::expected<std::size_t, int> pread_full(int fd, unsigned char* out, std::size_t size, std::uint64_t offset) {
  // Loops because pread may return fewer bytes than asked; a 0 return means end of file and stops
  // with what was read so far.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// One spool segment opened for its samples: 16-bit data is taken as bytes straight from the file,
// narrower integer samples one at a time through the reader.
class SegmentSamples {
 public:
  // Samples that are not integers of at most 16 bits are refused, but only when there are any, so
  // an empty segment of any format opens. Only 16-bit files get a second descriptor for raw reads;
  // narrower ones go through the reader.
  static Result<SegmentSamples> open(const fs::path& segment) {
    auto reader = orvane::wav::WavReader::open(segment);
    if (!reader) {
      return tl::make_unexpected(
          audio_error(fmt::format("Failed to open spool segment {}: {}", segment.string(), reader.error())));
    }
    const auto& spec = reader->spec();
    const bool readable = spec.sample_format == orvane::wav::SampleFormat::Int && spec.bits_per_sample <= 16;
    if (!readable && reader->len() > 0) {
      return tl::make_unexpected(audio_error(
          fmt::format("Failed to read spool segment {}: {}", segment.string(), "sample does not fit in 16 bits")));
    }
    UniqueFd fd;
    if (spec.bits_per_sample == 16) {
      auto opened = open_for_reading(segment);
      if (!opened) {
        return tl::make_unexpected(audio_error(
            fmt::format("Failed to open spool segment {}: {}", segment.string(), os_error_text(opened.error()))));
      }
      fd = std::move(*opened);
    }
    return SegmentSamples(segment, std::move(*reader), std::move(fd));
  }

  std::uint32_t samples() const { return reader_.len(); }
  // The file and byte offset of the 16-bit data, when the segment holds 16-bit samples.
  std::optional<std::pair<int, std::uint64_t>> raw16() const {
    if (fd_.fd < 0) return std::nullopt;
    return std::pair{fd_.fd, reader_.data_offset()};
  }
  const fs::path& path() const { return path_; }

  // The next samples (at most out.size()), as 16-bit values; fails on a sample that cannot be read.
  Result<std::size_t> next(std::span<std::int16_t> out) {
    // Callers size `out` from remaining(). On the raw path bytes are read at data_offset + 2 *
    // consumed_, so with consumed_ at 1000 the read starts 2000 bytes into the data, and a short
    // read is an error rather than a truncation.
    const std::size_t n = std::min<std::size_t>(out.size(), reader_.remaining());
    if (auto raw = raw16()) {
      std::vector<unsigned char>& bytes = scratch_;
      bytes.resize(2 * n);
      auto got = pread_full(raw->first, bytes.data(), bytes.size(), raw->second + 2 * std::uint64_t{consumed_});
      if (!got) return tl::make_unexpected(read_error(os_error_text(got.error())));
      if (*got < bytes.size()) return tl::make_unexpected(read_error("unexpected end of file"));
      for (std::size_t i = 0; i < n; ++i) out[i] = get16(bytes.data() + 2 * i);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        auto value = reader_.next_int();
        if (!value) return tl::make_unexpected(read_error(value.error()));
        out[i] = static_cast<std::int16_t>(*value);
      }
    }
    // consumed_ advances only after every sample of the block has arrived.
    consumed_ += static_cast<std::uint32_t>(n);
    return n;
  }
  std::uint32_t remaining() const { return reader_.len() - consumed_; }

  TranscriptionError read_error(const std::string& text) const {
    return audio_error(fmt::format("Failed to read spool segment {}: {}", path_.string(), text));
  }

 private:
  SegmentSamples(fs::path path, orvane::wav::WavReader reader, UniqueFd fd)
      : path_(std::move(path)), reader_(std::move(reader)), fd_(std::move(fd)) {}
  fs::path path_;
  orvane::wav::WavReader reader_;
  UniqueFd fd_;
  std::uint32_t consumed_ = 0;
  std::vector<unsigned char> scratch_;
};

// A 16 kHz mono 16-bit WAV file being written under a temporary name: the header first, the data
// after it, then the sizes patched and the file synced and renamed into place. Dropped unfinished,
// nothing is left under the name.
class Pcm16Output {
 public:
  // The parent folder, such as dir/audio, is made first. The placeholder header is written at
  // once, so appended data starts at byte 44.
  static Result<Pcm16Output> create(const fs::path& out) {
    std::error_code ec;
    if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
    if (ec) return tl::make_unexpected(audio_error(fmt::format("Failed to create audio dir: {}", ec.message())));
    auto file = util::AtomicFile::create(out);
    if (!file) {
      return tl::make_unexpected(
          audio_error(fmt::format("Failed to create {}: {}", out.string(), os_error_text(file.error()))));
    }
    Pcm16Output output(out, std::move(*file));
    const auto header = pcm_header(0);
    if (int error = output.file_.write(header.data(), header.size()); error != 0) {
      return tl::make_unexpected(output.write_error(error));
    }
    return output;
  }

  int fd() const { return file_.fd(); }
  Result<void> append(const unsigned char* bytes, std::size_t size) {
    if (int error = file_.write(bytes, size); error != 0) return tl::make_unexpected(write_error(error));
    appended(size);
    return {};
  }
  // Counts data that reached the file by other means (a copy in the kernel).
  void appended(std::uint64_t bytes) {
    // Example: with 524288-byte blocks, the 16th append brings end to 8388652, which is at least
    // kWritebackBytes (8 MiB) past 0. Write-back of the first 8388652 bytes then starts, and
    // written_back_ moves to that point.
    data_bytes_ += bytes;
    // Start writing back what is there while the rest is made, so the sync at the end has little
    // left to wait for. Only a hint: a failure here shows again in that sync.
    const std::uint64_t end = kHeaderBytes + data_bytes_;
    if (end - written_back_ >= kWritebackBytes) {
      (void)::sync_file_range(file_.fd(), static_cast<off_t>(written_back_), static_cast<off_t>(end - written_back_),
                              SYNC_FILE_RANGE_WRITE);
      written_back_ = end;
    }
  }
  TranscriptionError write_error(int error) const {
    return audio_error(fmt::format("Failed to write {}: {}", path_.string(), os_error_text(error)));
  }

  // Completes the header and seals the file: whole on disk under its temporary name.
  Result<util::AtomicFile> seal() && {
    // The RIFF size field holds data + 36 in 32 bits, so data beyond 4294967259 bytes cannot be
    // described and the file is refused.
    if (data_bytes_ + 36 > std::numeric_limits<std::uint32_t>::max()) {
      return tl::make_unexpected(audio_error(fmt::format("Failed to finalize {}: WAV data too large", path_.string())));
    }
    const auto header = pcm_header(static_cast<std::uint32_t>(data_bytes_));
    // The final header overwrites the placeholder at offset 0 before the seal; a failure in either
    // step is reported as a failed finalize.
    int error = util::pwrite_all(file_.fd(), header.data(), header.size(), 0);
    if (error == 0) {
      if (auto sealed = file_.seal(); !sealed) error = sealed.error();
    }
    if (error != 0) {
      return tl::make_unexpected(
          audio_error(fmt::format("Failed to finalize {}: {}", path_.string(), os_error_text(error))));
    }
    return std::move(file_);
  }

 private:
  Pcm16Output(fs::path path, util::AtomicFile file) : path_(std::move(path)), file_(std::move(file)) {}

  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

  fs::path path_;
  util::AtomicFile file_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t written_back_ = 0;
};

// Appends `bytes` of `in` from `offset` to the output: copied inside the kernel where the file
// systems allow it, else (or after any failure there, so that the error names the right side) through
// a buffer.
Result<void> copy_data(const SegmentSamples& segment, int in, std::uint64_t offset, std::uint64_t bytes,
                       Pcm16Output& out) {
  // Tries copy_file_range first. A return of 0, or any error but EINTR, switches to the buffered
  // path for the rest of the copy.
  bool in_kernel = true;
  std::vector<unsigned char> buffer;
  while (bytes > 0) {
    if (in_kernel) {
      loff_t from = static_cast<loff_t>(offset);
      // Each kernel copy asks for at most 1 GiB. The output descriptor's own position advances
      // because no output offset is passed.
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30));
      const ssize_t n = ::copy_file_range(in, &from, out.fd(), nullptr, step, 0);
      if (n > 0) {
        offset += static_cast<std::uint64_t>(n);
        bytes -= static_cast<std::uint64_t>(n);
        out.appended(static_cast<std::uint64_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      in_kernel = false;
      continue;
    }
    // The buffer is allocated only when first needed: 2 * kBlockSamples bytes, that is 524288.
    if (buffer.empty()) buffer.resize(2 * kBlockSamples);
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buffer.size()));
    auto got = pread_full(in, buffer.data(), step, offset);
    if (!got) return tl::make_unexpected(segment.read_error(os_error_text(got.error())));
    if (*got < step) return tl::make_unexpected(segment.read_error("unexpected end of file"));
    if (auto ok = out.append(buffer.data(), step); !ok) return ok;
    offset += step;
    bytes -= step;
  }
  return {};
}

// A WAV file's samples as read_wav_samples gives them, a block at a time: 16-bit files are read in
// large blocks, anything else through the reader one sample at a time. Samples that cannot be read
// are 0.0, so there are always as many as the header announces.
class FloatBlocks {
 public:
  static Result<FloatBlocks> open(const fs::path& path) {
    auto reader = orvane::wav::WavReader::open(path);
    if (!reader) {
      return tl::make_unexpected(audio_error(fmt::format("Failed to open {}: {}", path.string(), reader.error())));
    }
    UniqueFd fd;
    if (reader->spec().sample_format == orvane::wav::SampleFormat::Int && reader->spec().bits_per_sample == 16) {
      auto opened = open_for_reading(path);
      if (!opened) {
        return tl::make_unexpected(
            audio_error(fmt::format("Failed to open {}: {}", path.string(), os_error_text(opened.error()))));
      }
      fd = std::move(*opened);
    }
    return FloatBlocks(std::move(*reader), std::move(fd));
  }

  std::uint32_t size() const { return total_; }

  // Fills `out` with the next samples, 0.0 past the end.
  void next(std::span<float> out) {
    // Zeroing first is what makes unread slots, slots past the end and slots after a failure all
    // read as 0.0.
    std::fill(out.begin(), out.end(), 0.0f);
    // n falls below out.size() only near the end: with 100 samples in total, position 90 and 16
    // slots, n is 10 and slots 10 to 15 stay 0.0.
    const std::size_t n = std::min<std::size_t>(out.size(), total_ - position_);
    if (fd_.fd >= 0) {
      bytes_.resize(2 * n);
      auto got = failed_ ? tl::expected<std::size_t, int>(0)
                         : pread_full(fd_.fd, bytes_.data(), bytes_.size(),
                                      reader_.data_offset() + 2 * std::uint64_t{position_});
      // An odd trailing byte is dropped. Once failed_ is set no more reads are tried, but
      // position_ still advances, so size() samples are delivered in total.
      const std::size_t whole = got ? *got / 2 : 0;
      if (whole < n) failed_ = true;  // the rest reads as 0.0
      for (std::size_t i = 0; i < whole; ++i) out[i] = from_i16(get16(bytes_.data() + 2 * i));
    } else if (!failed_) {
      // Reached for integers narrower or deeper than 16 bits and for floats. Float data is read
      // only when it is 32 bits wide; other widths stay 0.0.
      const auto& spec = reader_.spec();
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.sample_format == orvane::wav::SampleFormat::Int) {
          if (spec.bits_per_sample > 16) break;  // deeper than 16 bits: every slot reads as 0.0
          auto value = reader_.next_int();
          if (!value) {
            failed_ = true;
            break;
          }
          out[i] = from_i16(static_cast<std::int16_t>(*value));
        } else {
          if (spec.bits_per_sample != 32) break;
          auto value = reader_.next_float();
          if (!value) {
            failed_ = true;
            break;
          }
          out[i] = *value;
        }
      }
    }
    position_ += static_cast<std::uint32_t>(n);
  }

 private:
  // total_ is read from reader_ after the reader is moved in; members initialise in declaration
  // order and reader_ comes first.
  FloatBlocks(orvane::wav::WavReader reader, UniqueFd fd)
      : reader_(std::move(reader)), fd_(std::move(fd)), total_(reader_.len()) {}

  orvane::wav::WavReader reader_;
  UniqueFd fd_;
  std::uint32_t total_;
  std::uint32_t position_ = 0;
  bool failed_ = false;
  std::vector<unsigned char> bytes_;
};

// The plain sum of the two sources for dir/audio/mixed.wav, block by block, sealed under its
// temporary name. `fill_a` and `fill_b` put the next samples of each source into their block (0.0 past
// its end).
template <typename FillA, typename FillB>
Result<util::AtomicFile> stage_mix(const fs::path& dir, std::size_t length, FillA&& fill_a, FillB&& fill_b) {
  const fs::path path = dir / "audio" / "mixed.wav";
  auto out = Pcm16Output::create(path);
  if (!out) return tl::make_unexpected(std::move(out.error()));
  // A length of 0 still gives a one-sample block, so the vectors are not empty; the loop then
  // writes nothing and the file holds only a header. With length 600000 the blocks are 262144,
  // 262144 and 75712.
  const std::size_t block = std::min(kBlockSamples, std::max<std::size_t>(length, 1));
  std::vector<float> a(block), b(block);
  std::vector<unsigned char> bytes(2 * block);
  for (std::size_t pos = 0; pos < length; pos += block) {
    const std::size_t n = std::min(block, length - pos);
    fill_a(std::span<float>(a.data(), n));
    fill_b(std::span<float>(b.data(), n));
    // The sum goes through to_i16's clamp, so 0.8 + 0.7 = 1.5 becomes 32767 rather than wrapping.
    for (std::size_t i = 0; i < n; ++i) put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(to_i16(a[i] + b[i])));
    if (auto ok = out->append(bytes.data(), 2 * n); !ok) return tl::make_unexpected(std::move(ok.error()));
  }
  return std::move(*out).seal();
}

// Puts a staged file in place; the error as its writer words a failed finish.
Result<fs::path> commit_staged(util::AtomicFile file) {
  // The path is copied out before commit, which takes the file by value.
  const fs::path path = file.path();
  if (auto committed = file.commit(); !committed) {
    return tl::make_unexpected(
        audio_error(fmt::format("Failed to finalize {}: {}", path.string(), os_error_text(committed.error()))));
  }
  return path;
}

template <typename FillA, typename FillB>
Result<std::optional<fs::path>> write_mix(const fs::path& dir, std::size_t length, FillA&& fill_a, FillB&& fill_b) {
  auto staged = stage_mix(dir, length, std::forward<FillA>(fill_a), std::forward<FillB>(fill_b));
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  auto path = commit_staged(std::move(*staged));
  if (!path) return tl::make_unexpected(std::move(path.error()));
  return std::optional<fs::path>(*path);
}

// The segments joined into one sealed file for `out`.
Result<util::AtomicFile> stage_segments(std::span<const fs::path> segments, const fs::path& out) {
  auto output = Pcm16Output::create(out);
  if (!output) return tl::make_unexpected(std::move(output.error()));
  std::vector<std::int16_t> samples;
  std::vector<unsigned char> bytes;
  for (const fs::path& path : segments) {
    auto segment = SegmentSamples::open(path);
    if (!segment) return tl::make_unexpected(std::move(segment.error()));
    // Only 16-bit segments have a raw descriptor; narrower ones are decoded and re-encoded below.
    // Any failing segment fails the whole join, and the unsealed output is dropped.
    if (auto raw = segment->raw16()) {
      // The segment's data is the output's data, byte for byte.
      if (auto ok = copy_data(*segment, raw->first, raw->second, 2 * std::uint64_t{segment->samples()}, *output); !ok) {
        return tl::make_unexpected(std::move(ok.error()));
      }
      continue;
    }
    while (segment->remaining() > 0) {
      samples.resize(std::min<std::size_t>(kBlockSamples, segment->remaining()));
      auto n = segment->next(samples);
      if (!n) return tl::make_unexpected(std::move(n.error()));
      bytes.resize(2 * *n);
      // The cast to uint16 keeps the two's-complement bits, so put16 writes the same bytes a
      // 16-bit file would hold.
      for (std::size_t i = 0; i < *n; ++i) put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
      if (auto ok = output->append(bytes.data(), bytes.size()); !ok) return tl::make_unexpected(std::move(ok.error()));
    }
  }
  return std::move(*output).seal();
}

// The mix of the channel files `me` and `them` (either may be absent), sealed; none without either.
Result<std::optional<util::AtomicFile>> stage_mix_from_files(const fs::path& dir, const std::optional<fs::path>& me,
                                                             const std::optional<fs::path>& them) {
  // With neither channel, nothing is staged and there is no error.
  if (!me && !them) return std::optional<util::AtomicFile>{};
  std::optional<FloatBlocks> a, b;
  if (me) {
    auto opened = FloatBlocks::open(*me);
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    a = std::move(*opened);
  }
  if (them) {
    auto opened = FloatBlocks::open(*them);
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    b = std::move(*opened);
  }
  // The mix is as long as the longer channel; the shorter one's FloatBlocks gives 0.0 past its
  // end.
  const std::size_t length = std::max(a ? a->size() : 0u, b ? b->size() : 0u);
  // The lambdas keep references to a and b, which live until stage_mix returns.
  auto from = [](std::optional<FloatBlocks>& source) {
    return [&source](std::span<float> out) {
      if (source) {
        source->next(out);
      } else {
        std::fill(out.begin(), out.end(), 0.0f);
      }
    };
  };
  auto staged = stage_mix(dir, length, from(a), from(b));
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  return std::optional<util::AtomicFile>(std::move(*staged));
}

}  // namespace

// Staging and commit are separate steps, so nothing appears under `out` unless every segment was
// joined and sealed.
Result<void> concat_segments(std::span<const fs::path> segments, const fs::path& out) {
  auto staged = stage_segments(segments, out);
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  auto committed = commit_staged(std::move(*staged));
  if (!committed) return tl::make_unexpected(std::move(committed.error()));
  return {};
}

// All samples of every segment are held in memory at once, with capacity reserved per segment as
// its length becomes known. Any unreadable segment fails the whole call.
Result<std::vector<float>> concat_segments_to_samples(std::span<const fs::path> segments) {
  std::vector<float> out;
  std::vector<std::int16_t> block;
  for (const fs::path& path : segments) {
    auto segment = SegmentSamples::open(path);
    if (!segment) return tl::make_unexpected(std::move(segment.error()));
    out.reserve(out.size() + segment->samples());
    while (segment->remaining() > 0) {
      block.resize(std::min<std::size_t>(kBlockSamples, segment->remaining()));
      auto n = segment->next(block);
      if (!n) return tl::make_unexpected(std::move(n.error()));
      for (std::size_t i = 0; i < *n; ++i) out.push_back(from_i16(block[i]));
    }
  }
  return out;
}

// Slots start at 0.0 and reading stops at the first failure, so the vector always has the header's
// sample count. Integer files deeper than 16 bits, and floats of any width but 32, come back as
// all silence.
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
  // An absent channel becomes an empty span, and every read from it gives 0.0; with both absent no
  // file is made.
  if (!me && !them) return std::optional<fs::path>{};
  const std::span<const float> a = me.value_or(std::span<const float>{});
  const std::span<const float> b = them.value_or(std::span<const float>{});
  std::size_t at_a = 0, at_b = 0;
  // Each lambda advances its own counter by reference, so each block continues where the last one
  // stopped and yields zeros past the end.
  auto from = [](std::span<const float> source, std::size_t& at) {
    return [source, &at](std::span<float> out) {
      for (float& v : out) {
        v = at < source.size() ? source[at] : 0.0f;
        ++at;
      }
    };
  };
  return write_mix(dir, std::max(a.size(), b.size()), from(a, at_a), from(b, at_b));
}

Result<std::optional<fs::path>> write_mixed_audio_from_files(const fs::path& dir,
                                                             const std::optional<fs::path>& me,
                                                             const std::optional<fs::path>& them) {
  auto staged = stage_mix_from_files(dir, me, them);
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  if (!*staged) return std::optional<fs::path>{};
  auto path = commit_staged(std::move(**staged));
  if (!path) return tl::make_unexpected(std::move(path.error()));
  return std::optional<fs::path>(*path);
}

// Joins each channel that has segments into its audio file under a temporary name, then mixes from
// those temporary files, because the final names do not exist yet. The staged list is me, them,
// mixed, each only when made; with no segments at all it is empty.
Result<std::vector<util::AtomicFile>> stage_kept_audio(const fs::path& dir, std::span<const fs::path> me_segments,
                                                       std::span<const fs::path> them_segments) {
  std::vector<util::AtomicFile> staged;
  std::optional<fs::path> me, them;
  // The mix reads the channel files where they are staged.
  auto channel = [&](std::span<const fs::path> segments, transcript::Channel which,
                     std::optional<fs::path>& file) -> Result<void> {
    if (segments.empty()) return {};
    auto joined = stage_segments(segments, final_audio_path(dir, which));
    if (!joined) return tl::make_unexpected(std::move(joined.error()));
    // temp_path is where the sealed data can be read before commit.
    file = joined->temp_path();
    staged.push_back(std::move(*joined));
    return {};
  };
  if (auto ok = channel(me_segments, transcript::Channel::Me, me); !ok) return tl::make_unexpected(ok.error());
  if (auto ok = channel(them_segments, transcript::Channel::Them, them); !ok) return tl::make_unexpected(ok.error());
  auto mixed = stage_mix_from_files(dir, me, them);
  if (!mixed) return tl::make_unexpected(std::move(mixed.error()));
  if (*mixed) staged.push_back(std::move(**mixed));
  return staged;
}

Result<std::vector<fs::path>> write_kept_audio(const fs::path& dir, std::span<const fs::path> me_segments,
                                               std::span<const fs::path> them_segments) {
  // Paths are collected before commit_together, which commits every staged file in one step.
  auto staged = stage_kept_audio(dir, me_segments, them_segments);
  if (!staged) return tl::make_unexpected(std::move(staged.error()));
  std::vector<fs::path> made;
  for (const util::AtomicFile& file : *staged) made.push_back(file.path());
  if (auto committed = util::commit_together(*staged); !committed) {
    return tl::make_unexpected(audio_error(
        fmt::format("Failed to finalize {}: {}", made.front().string(), os_error_text(committed.error()))));
  }
  return made;
}

// A missing or unreadable spool folder gives an empty list, and an error partway through keeps
// what was found so far. Only .wav names count, so a leftover 000004.wav.tmp from
// SegmentFile::create is ignored.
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
  // Directory order is unspecified, so the names are sorted; because they are zero-padded, they
  // come out in segment index order.
  std::stable_sort(out.begin(), out.end(), [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  return out;
}

tl::expected<void, std::error_code> delete_spool(const fs::path& dir) {
  const fs::path spool = dir / "spool";
  std::error_code ec;
  // symlink_status does not follow a link, so a spool that is a link is seen as one, and
  // remove_all then removes the link, not its target. A missing spool, or one whose status cannot
  // be read, counts as deleted.
  const fs::file_status status = fs::symlink_status(spool, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  fs::remove_all(spool, ec);
  if (ec) return tl::make_unexpected(ec);
  return {};
}

}  // namespace voxmere::meeting::spool

// Reading the recording's WAV files and spool segments back: the one sample reader and what is
// built on it, and the segments a spool holds.
#include "meeting/spool/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "meeting/folder/folder_fd.h"
#include "meeting/spool/spool_wav.h"
#include "meeting/spool/writer.h"

namespace voxmere::meeting::spool {
namespace fs = std::filesystem;

namespace {

using util::os_error_text;

// Opens with EINTR retried and gives the errno on failure; only 16-bit streams use this
// descriptor, so those samples can be read by pread at any offset without going through the WAV
// reader.
tl::expected<util::UniqueFd, int> open_for_reading(const fs::path& path) {
  int fd;
  do {
    // Never blocks: the reader has refused anything but a regular file already, and a FIFO put in
    // its place since then fails here instead of waiting for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::make_unexpected(errno);
  return util::UniqueFd(fd);
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file. Error: the errno.
tl::expected<std::size_t, int> pread_full(int fd, unsigned char* out, std::size_t size, std::uint64_t offset) {
  // pread may return fewer bytes than asked, so it loops until `size` is reached or pread returns
  // 0. For example, asking 8 bytes with 5 left in the file returns 5.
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

}  // namespace

WavSampleStream::WavSampleStream(fs::path path, bool segment, orvane::wav::WavReader reader, util::UniqueFd fd,
                                 Kind kind, std::uint64_t total)
    : path_(std::move(path)),
      segment_(segment),
      reader_(std::move(reader)),
      fd_(std::move(fd)),
      kind_(kind),
      total_(total) {}

// The sample kind is chosen from the header. Integer 16-bit becomes Int16, integer below 16 bits
// becomes IntNarrow, and 32-bit float becomes Float32. Anything else, such as 24-bit integer or
// 64-bit float, stays Zeros and reads as 0.0 for its whole header length.
Result<WavSampleStream> WavSampleStream::open(const fs::path& path, const FolderFd* root) {
  const fs::path access = root ? root->reach(path) : path;
  auto reader = orvane::wav::WavReader::open(access);
  if (!reader) return tl::make_unexpected(audio_error(fmt::format("Failed to open {}: {}", path.string(), reader.error())));
  const auto& spec = reader->spec();
  Kind kind = Kind::Zeros;
  if (spec.sample_format == orvane::wav::SampleFormat::Int) {
    if (spec.bits_per_sample == 16) kind = Kind::Int16;
    if (spec.bits_per_sample < 16) kind = Kind::IntNarrow;
  } else if (spec.bits_per_sample == 32) {
    kind = Kind::Float32;
  }
  util::UniqueFd fd;
  // Only Int16 needs its own descriptor, because the other kinds read through reader_ in order.
  if (kind == Kind::Int16) {
    auto opened = open_for_reading(access);
    if (!opened) {
      return tl::make_unexpected(
          audio_error(fmt::format("Failed to open {}: {}", path.string(), os_error_text(opened.error()))));
    }
    fd = std::move(*opened);
  }
  // A plain file's count is the header's, and segment_ is false, so read_error gives the plain
  // message.
  const std::uint64_t total = reader->len();
  return WavSampleStream(path, false, std::move(*reader), std::move(fd), kind, total);
}

Result<WavSampleStream> WavSampleStream::open_segment(const fs::path& segment, const FolderFd* root) {
  const fs::path access = root ? root->reach(segment) : segment;
  auto reader = orvane::wav::WavReader::open(access);
  if (!reader) {
    return tl::make_unexpected(
        audio_error(fmt::format("Failed to open spool segment {}: {}", segment.string(), reader.error())));
  }
  const auto& spec = reader->spec();
  // A segment with zero samples is accepted whatever its format and reads as nothing. One with
  // samples must be integer of at most 16 bits.
  const bool readable = spec.sample_format == orvane::wav::SampleFormat::Int && spec.bits_per_sample <= 16;
  if (!readable && reader->len() > 0) {
    return tl::make_unexpected(audio_error(
        fmt::format("Failed to read spool segment {}: {}", segment.string(), "sample does not fit in 16 bits")));
  }
  util::UniqueFd fd;
  std::uint64_t samples = reader->len();
  Kind kind = readable ? Kind::IntNarrow : Kind::Zeros;
  // Only 16-bit segments get their count from the file size, because the narrower ones are read
  // through the reader, which follows the header.
  if (spec.bits_per_sample == 16) {
    kind = Kind::Int16;
    auto opened = open_for_reading(access);
    if (!opened) {
      return tl::make_unexpected(audio_error(
          fmt::format("Failed to open spool segment {}: {}", segment.string(), os_error_text(opened.error()))));
    }
    fd = std::move(*opened);
    // The header's sizes are patched after each append, so a crash can leave them behind the data
    // (or at 0): a segment's data runs to the end of its file.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > reader->data_offset()) {
      // For example, a 1044-byte file with a 44-byte data offset holds 500 samples even if the
      // header says 0; an odd trailing byte is dropped by the division. The count only grows, so a
      // header claiming more than the file holds keeps its count, and the missing slots read as
      // zero with short_read set. The result is capped at the 32-bit maximum.
      const std::uint64_t on_disk = (static_cast<std::uint64_t>(st.st_size) - reader->data_offset()) / 2;
      samples = std::min<std::uint64_t>(std::max(samples, on_disk), std::numeric_limits<std::uint32_t>::max());
    }
  }
  return WavSampleStream(segment, true, std::move(*reader), std::move(fd), kind, samples);
}

// Only the first reason is kept, since that is where the data first fell short.
void WavSampleStream::fell_short(std::string reason) {
  if (!short_read_) short_read_ = std::move(reason);
}

// The offset comes from given_, not from a file position, so each read is independent and skip()
// can move by counting alone. On a read error no samples are taken. On a short read only whole
// samples count, so a trailing odd byte is ignored.
std::size_t WavSampleStream::read_raw(std::size_t n) {
  bytes_.resize(2 * n);
  auto got = pread_full(fd_.get(), bytes_.data(), bytes_.size(), reader_.data_offset() + 2 * given_);
  if (!got) {
    fell_short(os_error_text(got.error()));
    return 0;
  }
  if (*got < bytes_.size()) fell_short("unexpected end of file");
  return *got / 2;
}

std::size_t WavSampleStream::read_i16(std::span<std::int16_t> out) {
  // n never exceeds remaining(), and given_ moves by n even when fewer were read. The slots past
  // `done` are zero-filled, which is what makes the stream yield exactly total() samples.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining()));
  std::size_t done = 0;
  switch (kind_) {
    case Kind::Int16:
      done = read_raw(n);
      for (std::size_t i = 0; i < done; ++i) out[i] = get16(bytes_.data() + 2 * i);
      break;
    case Kind::IntNarrow:
      for (; done < n; ++done) {
        auto value = reader_.next_int();
        if (!value) {
          // The reader goes through the file in order: after a failed read the rest reads as 0.
          fell_short(value.error());
          // Switching to Zeros stops later calls from asking the reader again after it has failed.
          kind_ = Kind::Zeros;
          break;
        }
        out[done] = static_cast<std::int16_t>(*value);
      }
      break;
    case Kind::Float32:
    case Kind::Zeros:
      break;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.begin() + static_cast<std::ptrdiff_t>(n), 0);
  given_ += n;
  return n;
}

std::size_t WavSampleStream::read(std::span<float> out) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining()));
  // read_i16 always fills ints_ completely, because each block is at most n - done and n is within
  // remaining(). Each pass therefore advances `done` by the block size and given_ stays in step.
  if (kind_ != Kind::Float32) {
    // Through 16-bit values a block at a time, so a whole file read at once costs no second copy.
    for (std::size_t done = 0; done < n;) {
      ints_.resize(std::min(n - done, kBlockSamples));
      read_i16(ints_);
      for (std::size_t i = 0; i < ints_.size(); ++i) out[done + i] = from_i16(ints_[i]);
      done += ints_.size();
    }
    return n;
  }
  // Float32 samples come straight from the reader. On an error or an early end, the rest of this
  // call and every later one read as 0.0.
  auto got = reader_.read_f32(out.first(n));
  const std::size_t done = got ? *got : 0;
  if (done < n) {
    fell_short(got ? std::string("unexpected end of file") : got.error());
    kind_ = Kind::Zeros;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  given_ += n;
  return n;
}

void WavSampleStream::skip(std::uint64_t count) {
  // Int16 and Zeros move by counting alone, because their reads are positional or produce nothing.
  // The kinds read through reader_ must read and discard, since the reader goes in order. The loop
  // ends because each read gives min(size, remaining) samples, and that is greater than 0 while
  // count is.
  count = std::min(count, remaining());
  if (kind_ == Kind::Int16 || kind_ == Kind::Zeros) {
    given_ += count;
    return;
  }
  std::vector<float> discard(static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlockSamples)));
  while (count > 0) {
    count -= read(std::span(discard).first(static_cast<std::size_t>(std::min<std::uint64_t>(count, discard.size()))));
  }
}

std::optional<std::pair<int, std::uint64_t>> WavSampleStream::raw16() const {
  // For example, with a data offset of 44 after 100 samples were given, this returns byte 244.
  if (kind_ != Kind::Int16) return std::nullopt;
  return std::pair{fd_.get(), reader_.data_offset() + 2 * given_};
}

TranscriptionError WavSampleStream::read_error(const std::string& reason) const {
  if (segment_) return audio_error(fmt::format("Failed to read spool segment {}: {}", path_.string(), reason));
  return audio_error(fmt::format("Failed to read {}: {}", path_.string(), reason));
}

// Each part starts at the running total, so segments of 500 and 300 samples start at 0 and 500
// with a total of 800. Any segment that fails to open fails the whole call. The streams opened
// here are dropped, and read() reopens them.
Result<SpoolSamples> SpoolSamples::open(std::span<const fs::path> segments, const FolderFd* root) {
  SpoolSamples out;
  out.root_ = root;
  for (const fs::path& path : segments) {
    auto segment = WavSampleStream::open_segment(path, root);
    if (!segment) return tl::make_unexpected(std::move(segment.error()));
    out.parts_.push_back(Part{path, out.total_, segment->total()});
    out.total_ += segment->total();
  }
  return out;
}

void SpoolSamples::seek(std::uint64_t position) {
  position_ = std::min(position, total_);
  // Dropping the open segment makes the next read reopen the right one and skip to the position.
  open_.reset();
}

// Position 600 with starts 0 and 500 finds part 1 and skips 100 samples into it. An empty segment
// shares its start with the next, and upper_bound passes both, so the nonempty one is picked.
// position_ < total_ keeps parts_ nonempty, and with part 0 at start 0, prev is always valid.
Result<std::size_t> SpoolSamples::read(std::span<float> out) {
  std::size_t done = 0;
  while (done < out.size() && position_ < total_) {
    // The segment holding position_: the last one starting at or before it.
    const auto part = std::prev(std::upper_bound(parts_.begin(), parts_.end(), position_,
                                                 [](std::uint64_t at, const Part& p) { return at < p.start; }));
    const auto index = static_cast<std::size_t>(part - parts_.begin());
    if (!open_ || open_index_ != index) {
      auto segment = WavSampleStream::open_segment(part->path, root_);
      if (!segment) return tl::make_unexpected(std::move(segment.error()));
      // Comparing against the count from open() catches a segment that grew or shrank in between.
      if (segment->total() != part->samples) {
        return tl::make_unexpected(segment->read_error("the segment changed while it was read"));
      }
      segment->skip(position_ - part->start);
      open_.emplace(std::move(*segment));
      open_index_ = index;
    }
    const std::size_t n = open_->read(out.subspan(done));
    // Unlike a lone stream, which fills the gap with zeros, any slot the file did not give becomes
    // an error here.
    if (open_->short_read()) return tl::make_unexpected(open_->read_error(*open_->short_read()));
    done += n;
    position_ += n;
    // Reset once the segment is used up, so the next pass opens the following part.
    if (open_->remaining() == 0) open_.reset();
  }
  return done;
}

Result<std::vector<float>> concat_segments_to_samples(std::span<const fs::path> segments, const FolderFd* root) {
  std::vector<float> out;
  for (const fs::path& path : segments) {
    auto segment = WavSampleStream::open_segment(path, root);
    if (!segment) return tl::make_unexpected(std::move(segment.error()));
    const std::size_t at = out.size();
    // The output grows by each segment's total, and one read fills it, with any short read turned
    // into an error.
    out.resize(at + static_cast<std::size_t>(segment->total()));
    segment->read(std::span(out).subspan(at));
    if (segment->short_read()) return tl::make_unexpected(segment->read_error(*segment->short_read()));
  }
  return out;
}

Result<std::vector<float>> read_wav_samples(const fs::path& path) {
  auto stream = WavSampleStream::open(path);
  if (!stream) return tl::make_unexpected(std::move(stream.error()));
  // The vector is sized to total() and filled in one read, so slots the file does not give are
  // left as 0.0.
  std::vector<float> samples(static_cast<std::size_t>(stream->total()));
  stream->read(samples);
  return samples;
}

std::vector<fs::path> list_existing_segments(const FolderFd& root, transcript::Channel channel) {
  std::vector<fs::path> out;
  const std::string name(transcript::channel_name(channel));
  // A missing or unopenable spool folder gives an empty list. Only the .wav extension is checked
  // here, not is_segment_name.
  auto folder = root.descend(fs::path("spool") / name, FolderFd::Make::No);
  if (!folder) return out;
  for (const std::string& entry : folder->entries()) {
    if (fs::path(entry).extension() == ".wav") out.push_back(root.path() / "spool" / name / entry);
  }
  // The order is the byte order of the native paths. Every path shares the same prefix, so entry
  // names decide it; equal-length digit names therefore sort in numeric order.
  std::stable_sort(out.begin(), out.end(), [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  return out;
}

std::vector<fs::path> list_existing_segments(const fs::path& dir, transcript::Channel channel) {
  auto root = FolderFd::open(dir);
  // A folder that cannot be opened gives an empty list, the same as an empty spool.
  if (!root) return {};
  return list_existing_segments(*root, channel);
}

bool is_segment_name(std::string_view name) {
  if (!name.ends_with(".wav")) return false;
  name.remove_suffix(4);
  // "000012.wav" passes. "12.wav" fails because it has too few digits, and "00001a.wav" fails
  // because it holds a non-digit.
  return name.size() >= 6 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace voxmere::meeting::spool

/*
 * Reads and writes RIFF WAVE files through C stdio. WavReader::open checks the RIFF/WAVE header,
 * walks the chunks to the data chunk, records the format and a sample count clamped to what the
 * file holds, and leaves the file at the first sample. The single-sample and bulk readers then
 * advance read_samples_ until total_samples_ is reached. WavWriter::create writes a 44-byte header
 * with zero sizes; the write methods append little-endian samples and count them, and finalize
 * patches both size fields and closes the file, which the destructor does if nobody else did.
 */
#include "orvane/wav.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace orvane::wav {
namespace {

// Standard WAVE format tags: 1 is integer PCM, 3 is IEEE float, and 0xFFFE is the extensible form
// whose real tag sits in its sub-format.
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Assembled byte by byte, so results do not depend on the host byte order; bytes 0x34 0x12 give
// 0x1234.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Inverse of le16 and le32: the low byte is written first.
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads errno, so it must run straight after the failing call, before anything else can change
// errno.
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Any value other than Int is named "Float".
const char* sample_format_name(SampleFormat format) { return format == SampleFormat::Int ? "Int" : "Float"; }

tl::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  // A FIFO would block the open and a device such as /dev/zero never ends: only regular files are read.
  std::error_code status_error;
  auto status = std::filesystem::status(path, status_error);
  // A failed status or a missing path is not reported here; fopen below then gives the system's
  // reason.
  if (!status_error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return tl::make_unexpected(std::string("not a regular file"));
  }
  WavReader reader;
  reader.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!reader.file_) return tl::make_unexpected(std::string(std::strerror(errno)));
  std::FILE* f = reader.file_.get();

  unsigned char riff[12];
  // Bytes 4 to 7, the RIFF size, are read but not checked.
  if (std::fread(riff, 1, 12, f) != 12) return tl::make_unexpected(std::string("failed to read RIFF header"));
  if (std::memcmp(riff, "RIFF", 4) != 0) return tl::make_unexpected(std::string("no RIFF tag found"));
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return tl::make_unexpected(std::string("no WAVE tag found"));

  bool have_fmt = false;
  // The loop ends only by returning: at the data chunk, or with an error at end of file or on a
  // bad chunk.
  for (;;) {
    unsigned char chunk[8];
    if (std::fread(chunk, 1, 8, f) != 8) {
      return tl::make_unexpected(std::string(have_fmt ? "no data chunk found" : "no fmt chunk found"));
    }
    std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // 16 bytes hold every field read below (40 for extensible); the 1024 cap bounds the buffer
      // allocated from an untrusted size.
      if (size < 16 || size > 1024) return tl::make_unexpected(std::string("invalid fmt chunk size"));
      std::vector<unsigned char> fmt(size);
      if (std::fread(fmt.data(), 1, size, f) != size) return tl::make_unexpected(std::string("truncated fmt chunk"));
      // An odd-sized chunk is followed by one pad byte, which is read and discarded.
      if (size % 2 == 1) std::fgetc(f);
      std::uint16_t tag = le16(fmt.data());
      std::uint16_t channels = le16(fmt.data() + 2);
      std::uint32_t rate = le32(fmt.data() + 4);
      std::uint16_t block_align = le16(fmt.data() + 12);
      std::uint16_t bits = le16(fmt.data() + 14);
      if (tag == kFormatExtensible) {
        // The extensible layout adds 2 bytes of extension size, 2 of valid bits and 4 of channel
        // mask after the 16 base bytes, so the sub-format starts at byte 24.
        if (size < 40) return tl::make_unexpected(std::string("invalid extensible fmt chunk"));
        tag = le16(fmt.data() + 24);  // the sub-format GUID starts with the plain format tag
      }
      SampleFormat format;
      if (tag == kFormatPcm) {
        format = SampleFormat::Int;
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
          return tl::make_unexpected("unsupported bits per sample: " + std::to_string(bits));
        }
      } else if (tag == kFormatFloat) {
        format = SampleFormat::Float;
        if (bits != 32) return tl::make_unexpected("unsupported float bits per sample: " + std::to_string(bits));
      } else {
        return tl::make_unexpected("unsupported WAV format tag: " + std::to_string(tag));
      }
      if (channels == 0) return tl::make_unexpected(std::string("invalid channel count 0"));
      if (rate == 0) return tl::make_unexpected(std::string("invalid sample rate 0"));
      // One frame must hold one whole-byte sample per channel; stereo 24-bit needs 2 × 3 = 6. A
      // second fmt chunk overwrites the first.
      if (block_align != channels * ((bits + 7) / 8)) {
        return tl::make_unexpected(std::string("invalid block align"));
      }
      reader.spec_ = WavSpec{channels, rate, bits, format};
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return tl::make_unexpected(std::string("data chunk before fmt chunk"));
      // The declared size is never trusted beyond what the file holds; 0 and 0xFFFFFFFF are what
      // streaming writers leave when the length was unknown, and mean "to the end of the file".
      long data_start = std::ftell(f);
      // The file's real size is taken from its descriptor so the declared data size can be capped
      // by it.
      struct stat info {};
      if (data_start < 0 || ::fstat(::fileno(f), &info) != 0) return tl::make_unexpected(os_error("failed to size file"));
      std::uint64_t available =
          info.st_size > data_start ? static_cast<std::uint64_t>(info.st_size - data_start) : 0;
      bool to_end = size == 0 || size == 0xFFFFFFFFu;
      std::uint64_t bytes = to_end ? available : std::min<std::uint64_t>(size, available);
      // Set only when an explicit size claims more than the file holds: size 1000 with 600 bytes
      // left reads 600 bytes and marks the file truncated.
      reader.truncated_ = !to_end && size > available;
      reader.data_offset_ = static_cast<std::uint64_t>(data_start);
      std::uint32_t bytes_per_sample = (reader.spec_.bits_per_sample + 7) / 8;
      // Counts are in samples, not frames: 16-bit stereo with 1003 bytes gives 501 samples, cut to
      // 500 so no frame is partial.
      std::uint64_t samples = bytes / bytes_per_sample;
      samples -= samples % reader.spec_.channels;  // whole frames only
      reader.total_samples_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(samples, 0xFFFFFFFFu));
      // The file is still at data_start, so the first read returns the first sample.
      return reader;
    } else {
      // Skip unknown chunks (LIST, fact, ...), which are padded to an even size.
      long skip = static_cast<long>(size) + static_cast<long>(size % 2);
      if (std::fseek(f, skip, SEEK_CUR) != 0) return tl::make_unexpected(os_error("failed to skip chunk"));
    }
  }
}

// Counts one sample per call whatever count is, and refuses before reading once total_samples_ is
// reached.
tl::expected<void, std::string> WavReader::read_bytes(unsigned char* out, std::size_t count) {
  if (read_samples_ >= total_samples_) return tl::make_unexpected(std::string("no more samples"));
  if (std::fread(out, 1, count, file_.get()) != count) {
    return tl::make_unexpected(std::string("unexpected end of file"));
  }
  ++read_samples_;
  return {};
}

tl::expected<std::int32_t, std::string> WavReader::next_int() {
  if (spec_.sample_format != SampleFormat::Int) return tl::make_unexpected(std::string("not an integer file"));
  unsigned char b[4] = {0, 0, 0, 0};
  // open allows only 8, 16, 24 or 32 bits for integers, so width is 1 to 4.
  std::size_t width = spec_.bits_per_sample / 8;
  if (auto ok = read_bytes(b, width); !ok) return tl::make_unexpected(ok.error());
  switch (width) {
    case 1:
      return static_cast<std::int32_t>(b[0]) - 128;  // 8-bit WAV is unsigned
    case 2:
      // Reinterpreting as int16 restores the sign: 0xFFFF becomes -1.
      return static_cast<std::int16_t>(le16(b));
    case 3: {
      std::uint32_t v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                        (static_cast<std::uint32_t>(b[2]) << 16);
      // Sign-extends the 24-bit value: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608.
      if (v & 0x800000u) v |= 0xFF000000u;
      return static_cast<std::int32_t>(v);
    }
    default:
      return static_cast<std::int32_t>(le32(b));
  }
}

tl::expected<float, std::string> WavReader::next_float() {
  if (spec_.sample_format != SampleFormat::Float) return tl::make_unexpected(std::string("not a float file"));
  unsigned char b[4];
  if (auto ok = read_bytes(b, 4); !ok) return tl::make_unexpected(ok.error());
  std::uint32_t bits = le32(b);
  float value;
  // memcpy carries the bit pattern into a float without breaking aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

tl::expected<std::size_t, std::string> WavReader::read_i16(std::span<std::int16_t> out) {
  if (spec_.sample_format != SampleFormat::Int || spec_.bits_per_sample != 16) {
    return tl::make_unexpected(std::string("not a 16-bit integer file"));
  }
  // A short file yields fewer samples than asked without an error, unlike read_bytes; at the end
  // this returns 0.
  const std::size_t want = std::min<std::size_t>(out.size(), remaining());
  // The file's little-endian samples land in place; only a big-endian host reorders them.
  const std::size_t got = std::fread(out.data(), 2, want, file_.get());
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < got; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(&out[i]);
      out[i] = static_cast<std::int16_t>(le16(b));
    }
  }
  // Adds only what fread returned, so remaining() stays in step with the file position.
  read_samples_ += static_cast<std::uint32_t>(got);
  return got;
}

tl::expected<std::size_t, std::string> WavReader::read_f32(std::span<float> out) {
  // Bit depth is not checked here because open accepts floats only at 32 bits.
  if (spec_.sample_format != SampleFormat::Float) return tl::make_unexpected(std::string("not a float file"));
  const std::size_t want = std::min<std::size_t>(out.size(), remaining());
  const std::size_t got = std::fread(out.data(), 4, want, file_.get());
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < got; ++i) {
      const std::uint32_t bits = le32(reinterpret_cast<const unsigned char*>(&out[i]));
      std::memcpy(&out[i], &bits, sizeof bits);
    }
  }
  read_samples_ += static_cast<std::uint32_t>(got);
  return got;
}

tl::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, const WavSpec& spec) {
  // Only 16-bit integers and 32-bit floats can be written, matching the two sample paths below.
  bool int16 = spec.sample_format == SampleFormat::Int && spec.bits_per_sample == 16;
  bool float32 = spec.sample_format == SampleFormat::Float && spec.bits_per_sample == 32;
  if (!int16 && !float32) return tl::make_unexpected(std::string("unsupported WAV writer format"));
  if (spec.channels == 0 || spec.sample_rate == 0) return tl::make_unexpected(std::string("invalid WAV spec"));
  WavWriter writer;
  writer.spec_ = spec;
  writer.file_.reset(std::fopen(path.c_str(), "wb"));
  if (!writer.file_) return tl::make_unexpected(std::string(std::strerror(errno)));
  // The RIFF size at byte 4 and the data size at byte 40 stay zero until finalize; a file never
  // finalized keeps zeros, which WavReader::open reads as "to the end of the file".
  unsigned char header[44] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  put32(header + 16, 16);
  put16(header + 20, float32 ? kFormatFloat : kFormatPcm);
  put16(header + 22, spec.channels);
  put32(header + 24, spec.sample_rate);
  // Stereo 16-bit gives a block of 2 × 2 = 4 bytes and, at 48000 Hz, a byte rate of 192000.
  std::uint16_t block = static_cast<std::uint16_t>(spec.channels * (spec.bits_per_sample / 8));
  put32(header + 28, spec.sample_rate * block);
  put16(header + 32, block);
  put16(header + 34, spec.bits_per_sample);
  std::memcpy(header + 36, "data", 4);
  if (auto ok = writer.write_raw(header, sizeof header); !ok) return tl::make_unexpected(ok.error());
  return writer;
}

WavWriter::~WavWriter() {
  // Any finalize error is dropped here; call finalize directly to see it.
  if (file_ && !finalized_) (void)finalize();
}

tl::expected<void, std::string> WavWriter::write_raw(const void* data, std::size_t size) {
  // Also stops writes after finalize, which may have closed the file.
  if (!file_ || finalized_) return tl::make_unexpected(std::string("WAV writer is finished"));
  if (size == 0) return {};  // an empty block has no buffer to hand to fwrite
  if (std::fwrite(data, 1, size, file_.get()) != size) return tl::make_unexpected(os_error("write failed"));
  return {};
}

tl::expected<void, std::string> WavWriter::write_i16(std::int16_t sample) {
  if (spec_.sample_format != SampleFormat::Int) return tl::make_unexpected(std::string("not an integer writer"));
  unsigned char b[2];
  put16(b, static_cast<std::uint16_t>(sample));
  // The sample is counted only after its bytes were written, so the header sizes match the data.
  if (auto ok = write_raw(b, 2); !ok) return ok;
  ++samples_written_;
  return {};
}

tl::expected<void, std::string> WavWriter::write_f32(float sample) {
  if (spec_.sample_format != SampleFormat::Float) return tl::make_unexpected(std::string("not a float writer"));
  std::uint32_t bits;
  std::memcpy(&bits, &sample, sizeof bits);
  unsigned char b[4];
  put32(b, bits);
  if (auto ok = write_raw(b, 4); !ok) return ok;
  ++samples_written_;
  return {};
}

// Builds the whole block first and writes it in one call; on failure none of these samples is
// counted.
tl::expected<void, std::string> WavWriter::write_floats(const float* samples, std::size_t count) {
  std::vector<unsigned char> bytes;
  bool is_float = spec_.sample_format == SampleFormat::Float;
  bytes.resize(count * (is_float ? 4 : 2));
  for (std::size_t i = 0; i < count; ++i) {
    if (is_float) {
      std::uint32_t bits;
      std::memcpy(&bits, &samples[i], sizeof bits);
      put32(bytes.data() + 4 * i, bits);
    } else {
      float v = samples[i];
      // A NaN is the only value not equal to itself, and is written as silence.
      if (!(v == v)) v = 0.0f;
      v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
      // Clamped to [-1, 1], then scaled and truncated toward zero: 0.5 becomes 16383 and -1
      // becomes -32767, so -32768 is never written.
      put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0f)));
    }
  }
  if (auto ok = write_raw(bytes.data(), bytes.size()); !ok) return ok;
  samples_written_ += static_cast<std::uint32_t>(count);
  return {};
}

tl::expected<void, std::string> WavWriter::finalize() {
  if (!file_) return tl::make_unexpected(std::string("WAV writer is finished"));
  if (finalized_) return {};
  std::FILE* f = file_.get();
  // 1000 int16 samples give 2000 data bytes and a RIFF size of 2036.
  std::uint64_t data_bytes = static_cast<std::uint64_t>(samples_written_) * (spec_.bits_per_sample / 8);
  // 36 is the header after the RIFF size field: "WAVE", the 24-byte fmt chunk and the 8-byte data
  // header.
  if (data_bytes + 36 > std::numeric_limits<std::uint32_t>::max()) {
    // Marked finished so later writes and the destructor stop; the header keeps its zero sizes.
    finalized_ = true;
    return tl::make_unexpected(std::string("WAV data too large"));
  }
  unsigned char b[4];
  bool ok = true;
  put32(b, static_cast<std::uint32_t>(36 + data_bytes));
  // Each step runs only if the previous succeeded, but the file is still closed below whatever
  // failed.
  ok = ok && std::fseek(f, 4, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f) == 4;
  put32(b, static_cast<std::uint32_t>(data_bytes));
  ok = ok && std::fseek(f, 40, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f) == 4;
  ok = ok && std::fflush(f) == 0;
  finalized_ = true;
  // release hands the file to fclose so file_ no longer holds it; a later finalize then reports
  // the writer as finished.
  int close_result = std::fclose(file_.release());
  if (!ok || close_result != 0) return tl::make_unexpected(os_error("failed to finalize WAV file"));
  return {};
}

}  // namespace orvane::wav

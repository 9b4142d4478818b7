#pragma once
// A small WAV (RIFF/WAVE) container reader and writer: PCM integer samples of 8, 16, 24 or 32 bits and
// 32-bit IEEE float samples, interleaved. Callers decide how samples become floats.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace orvane::wav {

enum class SampleFormat { Int, Float };

// "Int" / "Float", as the format's name appears in messages.
const char* sample_format_name(SampleFormat format);

struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits_per_sample = 16;
  SampleFormat sample_format = SampleFormat::Int;
};

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class WavReader {
 public:
  // Reads and checks the header up to the start of the data chunk; a path that exists but is not a
  // regular file (FIFO, device) is refused without opening it. The error is a description.
  static tl::expected<WavReader, std::string> open(const std::filesystem::path& path);

  const WavSpec& spec() const { return spec_; }
  // Samples (all channels counted) in the data chunk: as declared, but never more than the file holds,
  // and all that it holds when the declared size is 0 or 0xFFFFFFFF (a streaming writer's "unknown").
  std::uint32_t len() const { return total_samples_; }
  std::uint32_t remaining() const { return total_samples_ - read_samples_; }
  // The header declared more data than the file holds (len() counts only what is there).
  bool truncated() const { return truncated_; }
  // Byte offset of the first sample in the file, for callers that copy the data in blocks.
  std::uint64_t data_offset() const { return data_offset_; }

  // The next sample as a signed integer at the file's own width (integer files only).
  tl::expected<std::int32_t, std::string> next_int();
  // The next sample of a 32-bit float file.
  tl::expected<float, std::string> next_float();
  // The next samples of a 16-bit integer file, or of a 32-bit float file, in one read: out.size() of
  // them, or all that remain when fewer do. A short count with samples remaining means the read failed.
  tl::expected<std::size_t, std::string> read_i16(std::span<std::int16_t> out);
  tl::expected<std::size_t, std::string> read_f32(std::span<float> out);

 private:
  WavReader() = default;
  tl::expected<void, std::string> read_bytes(unsigned char* out, std::size_t count);

  FilePtr file_;
  WavSpec spec_;
  std::uint32_t total_samples_ = 0;
  std::uint32_t read_samples_ = 0;
  std::uint64_t data_offset_ = 0;
  bool truncated_ = false;
};

class WavWriter {
 public:
  // Supports 16-bit integer and 32-bit float samples.
  static tl::expected<WavWriter, std::string> create(const std::filesystem::path& path, const WavSpec& spec);

  WavWriter(WavWriter&&) noexcept = default;
  WavWriter& operator=(WavWriter&&) noexcept = default;
  // Finalises when not finalised yet (errors are then lost: call finalize to see them).
  ~WavWriter();

  tl::expected<void, std::string> write_i16(std::int16_t sample);
  tl::expected<void, std::string> write_f32(float sample);
  // Writes a block of float samples in the writer's format (16-bit: scaled by 32767, clamped).
  tl::expected<void, std::string> write_floats(const float* samples, std::size_t count);
  // Patches the chunk sizes and flushes; the writer is finished afterwards.
  tl::expected<void, std::string> finalize();

  std::uint32_t samples_written() const { return samples_written_; }

 private:
  WavWriter() = default;
  tl::expected<void, std::string> write_raw(const void* data, std::size_t size);

  FilePtr file_;
  WavSpec spec_;
  std::uint32_t samples_written_ = 0;
  bool finalized_ = false;
};

}  // namespace orvane::wav
